package tesmoor.quarvel;

import java.awt.Rectangle;
import java.awt.RenderingHints;
import java.awt.geom.Point2D;
import java.awt.geom.Rectangle2D;
import java.awt.image.BufferedImage;
import java.awt.image.BufferedImageOp;
import java.awt.image.ColorModel;
import java.awt.image.IndexColorModel;
import java.util.Objects;

/**
 * The key-colour blur as a Java2D {@link BufferedImageOp}, over a {@link BlurSession}: the
 * blur put over the image ({@link BlurSession#blurOver(BufferedImage, BufferedImage,
 * Rectangle, int, int, int) blurOver}), or the blur alone, of the whole image or of a region.
 * Like its session, it may be used only on the session's thread, and only while the session
 * is open.
 *
 * <pre>{@code
 * try (BlurSession gpu = BlurSession.open()) {
 *     BufferedImageOp soften = BlurOp.over(gpu, 12, 0x2060C0, 850);
 *     BufferedImage out = soften.filter(image, null);       // a new image like the source
 *     soften.filter(image, existing);                        // into an image of the same size
 * }
 * }</pre>
 */
public final class BlurOp implements BufferedImageOp {
    private final BlurSession session;
    private final boolean over;
    private final Rectangle region;
    private final int radius, keyColor, blend;

    private BlurOp(BlurSession session, boolean over, Rectangle region, int radius, int keyColor, int blend) {
        this.session = Objects.requireNonNull(session, "session");
        this.over = over;
        this.region = region == null ? null : new Rectangle(region);
        BlurSession.checkRadius(radius);
        BlurSession.checkBlend(blend);
        this.radius = radius;
        this.keyColor = keyColor;
        this.blend = blend;
    }

    /**
     * The blur of the whole image put over it.
     *
     * @param session the session that runs it
     * @param radius 0 to {@value BlurSession#MAX_RADIUS}
     * @param keyColor the key colour, RGB; its alpha byte is ignored
     * @param blend the blur's share against the key colour, 0 to 1000
     * @return the operation
     * @throws NullPointerException if {@code session} is null
     * @throws IllegalArgumentException if {@code radius} or {@code blend} is outside its range
     */
    public static BlurOp over(BlurSession session, int radius, int keyColor, int blend) {
        return new BlurOp(session, true, null, radius, keyColor, blend);
    }

    /**
     * The blur alone: the blurred pixels of the region, 0 everywhere else.
     *
     * @param session the session that runs it
     * @param region the region, in the source's coordinates; null for the whole image
     * @param radius 0 to {@value BlurSession#MAX_RADIUS}
     * @param keyColor the key colour, RGB; its alpha byte is ignored
     * @param blend the blur's share against the key colour, 0 to 1000
     * @return the operation
     * @throws NullPointerException if {@code session} is null
     * @throws IllegalArgumentException if {@code radius} or {@code blend} is outside its range
     */
    public static BlurOp alone(BlurSession session, Rectangle region, int radius, int keyColor, int blend) {
        return new BlurOp(session, false, region, radius, keyColor, blend);
    }

    /**
     * The same operation on a region of the image only.
     *
     * @param region the region, in the source's coordinates; null for the whole image
     * @return the operation
     */
    public BlurOp inRegion(Rectangle region) {
        return new BlurOp(session, over, region, radius, keyColor, blend);
    }

    /**
     * Runs the blur from {@code src} into {@code dst}.
     *
     * @param src the source, left as it is (unless it is also {@code dst})
     * @param dst the destination, of the source's size; null for
     *     {@link #createCompatibleDestImage(BufferedImage, ColorModel) a new one}
     * @return {@code dst}, or the new image
     * @throws IllegalStateException if the session is closed or used from another thread
     * @throws NullPointerException if {@code src} is null
     * @throws IllegalArgumentException if {@code dst} is not of the source's size or the
     *     region is not inside the image
     */
    @Override
    public BufferedImage filter(BufferedImage src, BufferedImage dst) {
        Objects.requireNonNull(src, "src");
        if (dst == null) dst = createCompatibleDestImage(src, null);
        return over ? session.blurOver(src, dst, region, radius, keyColor, blend)
                    : session.blur(src, dst, region, radius, keyColor, blend);
    }

    /**
     * A destination for {@code src}, of its size, as Java2D's own ops make one: when
     * {@code destCM} is null, like the source (its colour model and a raster of its layout),
     * or {@code TYPE_INT_ARGB} for an indexed source; else of that colour model.
     *
     * @param src the source
     * @param destCM the destination's colour model, or null
     * @return the new, empty image
     */
    @Override
    public BufferedImage createCompatibleDestImage(BufferedImage src, ColorModel destCM) {
        int width = src.getWidth(), height = src.getHeight();
        if (destCM == null) {
            if (src.getColorModel() instanceof IndexColorModel) {
                return new BufferedImage(width, height, BufferedImage.TYPE_INT_ARGB);
            }
            ColorModel model = src.getColorModel();
            return new BufferedImage(model, src.getRaster().createCompatibleWritableRaster(width, height),
                    model.isAlphaPremultiplied(), null);
        }
        return new BufferedImage(destCM, destCM.createCompatibleWritableRaster(width, height),
                destCM.isAlphaPremultiplied(), null);
    }

    /**
     * The blur keeps the image's bounds.
     *
     * @param src the source
     * @return the source's bounds
     */
    @Override
    public Rectangle2D getBounds2D(BufferedImage src) {
        return new Rectangle(0, 0, src.getWidth(), src.getHeight());
    }

    /**
     * The blur moves no pixel.
     *
     * @param srcPt a point of the source
     * @param dstPt where to put the result, or null
     * @return the same point in the destination
     */
    @Override
    public Point2D getPoint2D(Point2D srcPt, Point2D dstPt) {
        Point2D result = dstPt == null ? new Point2D.Double() : dstPt;
        result.setLocation(srcPt);
        return result;
    }

    /**
     * The blur has no rendering hints: its result is the same bits everywhere.
     *
     * @return null
     */
    @Override
    public RenderingHints getRenderingHints() {
        return null;
    }
}
