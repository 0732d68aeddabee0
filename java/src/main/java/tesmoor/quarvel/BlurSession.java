package tesmoor.quarvel;

import java.awt.image.BufferedImage;
import java.util.Objects;
import tesmoor.quarvel.filters.SingleSource765KeyFilter;
import tesmoor.quarvel.gpgpu.CudaMem;
import tesmoor.quarvel.gpgpu.CudaThread;

/**
 * One thread's use of the GPU for the key-colour blur, safe to get wrong: every mistake that
 * the raw natives would answer by ending the process is refused here first, with an
 * exception that names the argument, before any native call.
 *
 * <pre>{@code
 * try (BlurSession gpu = BlurSession.open()) {          // IllegalStateException: no device
 *     System.out.println(gpu.description());            // which build, which device
 *     int[] argb = image.getRGB(0, 0, w, h, null, 0, w);
 *     gpu.blur(argb, w, h, 0, 0, h, w, 12, 0x2060C0, 850);  // in place: region, radius, key, blend
 *     BufferedImage blurred = gpu.blur(image, 12, 0x2060C0, 850);  // or a new image, whole region
 * }
 * }</pre>
 *
 * <p>A session belongs to the thread that opened it: it calls {@link CudaThread#initialize()}
 * there, and every other method refuses any other thread with an
 * {@link IllegalStateException}. It owns the two device buffers, sized by the buffer layout
 * for the largest image it has blurred and grown when a larger one comes, and a transposed
 * working array that it reuses. {@link #close()} frees the buffers and calls
 * {@link CudaThread#exit()}; a closed session refuses everything. Several threads may each
 * have a session at once; blurs on one device take turns.
 *
 * <p>What is left to fail is the device itself (its memory running out, a GPU fault): that
 * still ends the process, as the natives document.
 */
public final class BlurSession implements AutoCloseable {
    /** The largest radius the blur runs. */
    public static final int MAX_RADIUS = SingleSource765KeyFilter.MAX_GAUSS_RANGE;

    private final Thread owner = Thread.currentThread();
    private final String description;
    private boolean closed;
    private long devImage, devTransposed;
    private long imageCapacity, transposedCapacity;
    private int[] transposed = new int[0];

    private BlurSession(String description) {
        this.description = description;
    }

    /**
     * Chooses the calling thread's device and opens a session on it.
     *
     * @return the session, to be used and closed on this thread
     * @throws IllegalStateException if there is no usable device
     */
    public static BlurSession open() {
        NativeLibrary.Info library = NativeLibrary.info();
        if (!CudaThread.initialize()) {
            throw new IllegalStateException("no usable device: CudaThread.initialize() found none for the "
                    + library.build() + " build (" + library.path() + ")");
        }
        switch (library.build()) {
            case "cpu":
                return new BlurSession("the CPU build, on the CPU device (no GPU)");
            case "cuda":
                return new BlurSession("the CUDA build, on the fastest GPU of this machine");
            default:
                return new BlurSession("a build of quarvel_cuda without its description (" + library.path() + ")");
        }
    }

    /** @return which build answers and on which device */
    public String description() {
        checkUsable();
        return description;
    }

    /**
     * Blurs the region {@code [left, right) x [top, bottom)} of {@code argb}, a row-major
     * image of packed ARGB pixels, in place: afterwards it holds 0 outside the region and at
     * its opaque pixels, and the blurred colour mixed with {@code keyColor} ({@code blend}
     * thousandths of blur) with alpha 255 elsewhere in it.
     *
     * @param argb the image, at least {@code width * height} pixels
     * @param width the image's width
     * @param height the image's height
     * @param top the region's first row
     * @param left the region's first column
     * @param bottom the row after the region's last
     * @param right the column after the region's last
     * @param radius the taps on each side, 0 to {@value #MAX_RADIUS}; the weights are a
     *     Gaussian with sigma radius / 3
     * @param keyColor the key colour, RGB
     * @param blend the blur's share against the key colour, 0 to 1000
     * @throws IllegalStateException if the session is closed or used from another thread
     * @throws NullPointerException if {@code argb} is null
     * @throws IllegalArgumentException if an argument is outside its range, the region is
     *     empty or outside the image, {@code argb} is too short, or the image needs more
     *     device memory than an {@code int} byte count can ask for
     */
    public void blur(int[] argb, int width, int height, int top, int left, int bottom, int right, int radius,
            int keyColor, int blend) {
        checkUsable();
        if (radius < 0 || radius > MAX_RADIUS) {
            throw new IllegalArgumentException("radius is " + radius + ", outside 0 to " + MAX_RADIUS);
        }
        blur(argb, width, height, top, left, bottom, right, gaussianWeights(radius), keyColor, blend);
    }

    /**
     * The same blur with the weights of a Gaussian of the given sigma, over three sigmas on
     * each side (at most {@value #MAX_RADIUS} pixels).
     *
     * @param argb the image, at least {@code width * height} pixels
     * @param width the image's width
     * @param height the image's height
     * @param top the region's first row
     * @param left the region's first column
     * @param bottom the row after the region's last
     * @param right the column after the region's last
     * @param sigma the Gaussian's standard deviation in pixels, positive
     * @param keyColor the key colour, RGB
     * @param blend the blur's share against the key colour, 0 to 1000
     */
    public void blurWithSigma(int[] argb, int width, int height, int top, int left, int bottom, int right,
            double sigma, int keyColor, int blend) {
        checkUsable();
        blur(argb, width, height, top, left, bottom, right, gaussianWeights(radiusForSigma(sigma), sigma), keyColor,
                blend);
    }

    private void blur(int[] argb, int width, int height, int top, int left, int bottom, int right, int[] weights,
            int keyColor, int blend) {
        int radius = weights.length / 2;
        Objects.requireNonNull(argb, "argb");
        if (width <= 0) throw new IllegalArgumentException("width is " + width + ", not positive");
        if (height <= 0) throw new IllegalArgumentException("height is " + height + ", not positive");
        if (top < 0 || top >= height) throw new IllegalArgumentException("top is " + top + ", outside 0 to " + (height - 1));
        if (bottom <= top || bottom > height) {
            throw new IllegalArgumentException("bottom is " + bottom + ", outside " + (top + 1) + " to " + height);
        }
        if (left < 0 || left >= width) throw new IllegalArgumentException("left is " + left + ", outside 0 to " + (width - 1));
        if (right <= left || right > width) {
            throw new IllegalArgumentException("right is " + right + ", outside " + (left + 1) + " to " + width);
        }
        if (blend < 0 || blend > 1000) throw new IllegalArgumentException("blend is " + blend + ", outside 0 to 1000");
        long imageBytes = 4L * (width + (long) width * height);
        long transposedBytes = 4L * (height + (long) width * height);
        if (Math.max(imageBytes, transposedBytes) > Integer.MAX_VALUE) {
            throw new IllegalArgumentException("a " + width + " x " + height + " image needs "
                    + Math.max(imageBytes, transposedBytes) + " bytes of device memory for a buffer, more than "
                    + "CudaMem.malloc's int can ask for");
        }
        if ((long) width * height > argb.length) {
            throw new IllegalArgumentException("argb has " + argb.length + " pixels, fewer than width * height = "
                    + (long) width * height);
        }
        if (imageBytes > imageCapacity) {
            CudaMem.free(devImage);
            devImage = 0;
            devImage = CudaMem.malloc((int) imageBytes);
            imageCapacity = imageBytes;
        }
        if (transposedBytes > transposedCapacity) {
            CudaMem.free(devTransposed);
            devTransposed = 0;
            devTransposed = CudaMem.malloc((int) transposedBytes);
            transposedCapacity = transposedBytes;
        }
        if (transposed.length < width * height) transposed = new int[width * height];
        SingleSource765KeyFilter.cudaGaussianBlur(radius, weights, argb, transposed, width, height,
                top, left, bottom, right, keyColor, blend, devImage, devTransposed);
    }

    /**
     * Blurs the whole of an image of any common type into a new {@code TYPE_INT_ARGB} image.
     *
     * @param image the source, left as it is
     * @param radius as for {@link #blur(int[], int, int, int, int, int, int, int, int, int)}
     * @param keyColor the key colour, RGB
     * @param blend the blur's share against the key colour, 0 to 1000
     * @return the blurred image
     */
    public BufferedImage blur(BufferedImage image, int radius, int keyColor, int blend) {
        checkUsable();
        Objects.requireNonNull(image, "image");
        int width = image.getWidth(), height = image.getHeight();
        int[] argb = image.getRGB(0, 0, width, height, null, 0, width);
        blur(argb, width, height, 0, 0, height, width, radius, keyColor, blend);
        BufferedImage result = new BufferedImage(width, height, BufferedImage.TYPE_INT_ARGB);
        result.setRGB(0, 0, width, height, argb, 0, width);
        return result;
    }

    /**
     * The radius for a Gaussian of the given sigma: three sigmas, at most {@value #MAX_RADIUS}.
     *
     * @param sigma the Gaussian's standard deviation in pixels, positive
     * @return the radius to blur with
     */
    public static int radiusForSigma(double sigma) {
        if (!(sigma > 0) || Double.isInfinite(sigma)) {
            throw new IllegalArgumentException("sigma is " + sigma + ", not a positive number");
        }
        return (int) Math.min(MAX_RADIUS, Math.ceil(3 * sigma));
    }

    /**
     * The weights the session blurs with: a Gaussian of sigma radius / 3 in units of 1/4096
     * at the centre, so that their total times 255 always fits an {@code int}.
     *
     * @param radius 0 to {@value #MAX_RADIUS}
     * @return {@code 2 * radius + 1} weights
     */
    public static int[] gaussianWeights(int radius) {
        return gaussianWeights(radius, Math.max(radius, 1) / 3.0);
    }

    /**
     * The weights of a Gaussian of the given sigma over the given radius, 4096 at the centre
     * and at least 1 each, so that their total times 255 always fits an {@code int}.
     *
     * @param radius 0 to {@value #MAX_RADIUS}
     * @param sigma the Gaussian's standard deviation in pixels, positive
     * @return {@code 2 * radius + 1} weights
     */
    public static int[] gaussianWeights(int radius, double sigma) {
        if (radius < 0 || radius > MAX_RADIUS) {
            throw new IllegalArgumentException("radius is " + radius + ", outside 0 to " + MAX_RADIUS);
        }
        if (!(sigma > 0) || Double.isInfinite(sigma)) {
            throw new IllegalArgumentException("sigma is " + sigma + ", not a positive number");
        }
        int[] weights = new int[2 * radius + 1];
        for (int i = -radius; i <= radius; i++) {
            weights[radius + i] = (int) Math.max(1, Math.round(4096 * Math.exp(-i * (double) i / (2 * sigma * sigma))));
        }
        return weights;
    }

    /** Frees the device buffers and releases the thread's device; a second call does nothing. */
    @Override
    public void close() {
        checkOwner();
        if (closed) return;
        closed = true;
        CudaMem.free(devImage);
        CudaMem.free(devTransposed);
        devImage = devTransposed = 0;
        CudaThread.exit();
    }

    private void checkOwner() {
        if (Thread.currentThread() != owner) {
            throw new IllegalStateException("this session belongs to thread \"" + owner.getName()
                    + "\"; it cannot be used from \"" + Thread.currentThread().getName() + "\"");
        }
    }

    private void checkUsable() {
        checkOwner();
        if (closed) throw new IllegalStateException("this session is closed");
    }
}
