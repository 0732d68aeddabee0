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
 * The key-colour blur as a Java2D {@link BufferedImageOp}: the blur put over the image
 * ({@link BlurSession#blurOver(BufferedImage, BufferedImage, Rectangle, int, int, int)
 * blurOver}), or the blur alone, of the whole image or of a region.
 *
 * <p>{@link #over(int, int, int)} and {@link #alone(Rectangle, int, int, int)} may be used
 * from any thread, several at once (the event thread, a pool, virtual threads): they run on
 * the library's own device use, which begins at the first blur and ends after
 * {@value DeviceUse#SHARED_IDLE_SECONDS} seconds without one, and at shutdown; their blurs
 * take turns on the device, while each caller reads and writes its own images. The factories
 * that take a {@link BlurSession} run on that session instead, and like it may be used only
 * on its thread while it is open.
 *
 * <pre>{@code
 * BufferedImageOp soften = BlurOp.over(12, 0x2060C0, 850);   // radius, key colour, blend
 * BufferedImage out = soften.filter(image, null);           // a new image like the source
 * soften.filter(image, existing);                           // into an image of the same size
 * g2d.drawImage(image, soften, 0, 0);                       // on the event thread, say
 * BlurOp.over(0, 0x2060C0, 850).withSigma(2.5);              // the weights of a Gaussian of sigma 2.5
 * }</pre>
 */
public final class BlurOp implements BufferedImageOp {
    private final BlurSession session;  // null: the library's own device use
    private final boolean over;
    private final Rectangle region;
    private final int[] weights;
    private final int keyColor, blend;

    private BlurOp(BlurSession session, boolean over, Rectangle region, int[] weights, int keyColor, int blend) {
        BlurSession.checkBlend(blend);
        this.session = session;
        this.over = over;
        this.region = region == null ? null : new Rectangle(region);
        this.weights = weights;
        this.keyColor = keyColor;
        this.blend = blend;
    }

    /**
     * The blur of the whole image put over it, for any thread.
     *
     * @param radius 0 to {@value BlurSession#MAX_RADIUS}; the weights are
     *     {@link BlurSession#gaussianWeights(int)}
     * @param keyColor the key colour, RGB; its alpha byte is ignored
     * @param blend the blur's share against the key colour, 0 to 1000
     * @return the operation
     * @throws IllegalArgumentException if {@code radius} or {@code blend} is outside its range
     */
    public static BlurOp over(int radius, int keyColor, int blend) {
        return new BlurOp(null, true, null, BlurSession.gaussianWeights(radius), keyColor, blend);
    }

    /**
     * The blur alone, for any thread: the blurred pixels of the region, 0 everywhere else.
     *
     * @param region the region, in the source's coordinates; null for the whole image
     * @param radius 0 to {@value BlurSession#MAX_RADIUS}
     * @param keyColor the key colour, RGB; its alpha byte is ignored
     * @param blend the blur's share against the key colour, 0 to 1000
     * @return the operation
     * @throws IllegalArgumentException if {@code radius} or {@code blend} is outside its range
     */
    public static BlurOp alone(Rectangle region, int radius, int keyColor, int blend) {
        return new BlurOp(null, false, region, BlurSession.gaussianWeights(radius), keyColor, blend);
    }

    /**
     * The blur of the whole image put over it, on a session.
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
        Objects.requireNonNull(session, "session");
        return new BlurOp(session, true, null, BlurSession.gaussianWeights(radius), keyColor, blend);
    }

    /**
     * The blur alone, on a session: the blurred pixels of the region, 0 everywhere else.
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
        Objects.requireNonNull(session, "session");
        return new BlurOp(session, false, region, BlurSession.gaussianWeights(radius), keyColor, blend);
    }

    /**
     * The same operation on a region of the image only.
     *
     * @param region the region, in the source's coordinates; null for the whole image
     * @return the operation
     */
    public BlurOp inRegion(Rectangle region) {
        return new BlurOp(session, over, region, weights, keyColor, blend);
    }

    /**
     * The same operation with the weights of a Gaussian of the given sigma, over its radius:
     * {@link BlurSession#gaussianWeights(int, double) gaussianWeights}({@link
     * BlurSession#radiusForSigma(double) radiusForSigma(sigma)}, sigma).
     *
     * @param sigma the Gaussian's standard deviation in pixels, positive
     * @return the operation
     * @throws IllegalArgumentException if {@code sigma} is not a positive number
     */
    public BlurOp withSigma(double sigma) {
        return new BlurOp(session, over, region, BlurSession.weightsForSigma(sigma), keyColor, blend);
    }

    /**
     * Runs the blur from {@code src} into {@code dst}.
     *
     * @param src the source, left as it is (unless it is also {@code dst})
     * @param dst the destination, of the source's size; null for
     *     {@link #createCompatibleDestImage(BufferedImage, ColorModel) a new one}
     * @return {@code dst}, or the new image
     * @throws IllegalStateException if the op's session is closed or used from another thread
     *     than its own, or where no device can be used
     * @throws NullPointerException if {@code src} is null
     * @throws IllegalArgumentException if {@code dst} is not of the source's size or the
     *     region is not inside the image
     */
    @Override
    public BufferedImage filter(BufferedImage src, BufferedImage dst) {
        Objects.requireNonNull(src, "src");
        if (dst == null) dst = createCompatibleDestImage(src, null);
        if (session != null) return session.blurImage(src, dst, region, over, weights, keyColor, blend);
        return ImageBlur.blur(DeviceUse.shared(), src, dst, region, over, weights, keyColor, blend);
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
