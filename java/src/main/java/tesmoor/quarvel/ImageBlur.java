package tesmoor.quarvel;

import java.awt.Rectangle;
import java.awt.image.BufferedImage;
import java.util.Objects;

/**
 * The blur of a BufferedImage: its pixels read as packed ARGB, blurred on a device use, and
 * written to the destination. A {@code TYPE_INT_ARGB} destination that holds its pixels
 * from its array's start is blurred in its own array; any other is written once at the end.
 */
final class ImageBlur {
    private ImageBlur() {}

    /**
     * The blur of {@code src}'s region into {@code dst} (a new {@code TYPE_INT_ARGB} image
     * when null), the blur alone or put over the source; the checks that name the argument
     * come before any image is made or copied.
     */
    static BufferedImage blur(DeviceUse device, BufferedImage src, BufferedImage dst, Rectangle region, boolean over,
            int[] weights, int keyColor, int blend) {
        Objects.requireNonNull(src, "src");
        int width = src.getWidth(), height = src.getHeight();
        if (dst != null && (dst.getWidth() != width || dst.getHeight() != height)) {
            throw new IllegalArgumentException("dst is " + dst.getWidth() + " x " + dst.getHeight() + ", src "
                    + width + " x " + height);
        }
        Rectangle r = region == null ? new Rectangle(0, 0, width, height) : region;
        if (r.isEmpty() || r.x < 0 || r.y < 0 || (long) r.x + r.width > width || (long) r.y + r.height > height) {
            throw new IllegalArgumentException("region " + r + " is empty or not inside the " + width + " x "
                    + height + " image");
        }
        // One too large for the device is refused as such, not by running out of memory for its copy.
        BlurSession.checkBlend(blend);
        BlurSession.checkDeviceSize(width, height);
        if (dst == null) dst = new BufferedImage(width, height, BufferedImage.TYPE_INT_ARGB);
        int[] into = ImagePixels.ownArgb(dst);
        int[] pixels = into != null ? into : new int[width * height];
        if (ImagePixels.ownArgb(src) != pixels) ImagePixels.read(src, pixels);
        device.blur(pixels, width, height, r.y, r.x, r.y + r.height, r.x + r.width, over, weights, keyColor, blend);
        if (into == null) ImagePixels.write(pixels, dst);
        return dst;
    }
}
