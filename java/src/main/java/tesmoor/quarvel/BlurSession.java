package tesmoor.quarvel;

import java.awt.Rectangle;
import java.awt.image.BufferedImage;
import java.lang.ref.Cleaner;
import java.util.Objects;
import tesmoor.quarvel.filters.SingleSource765KeyFilter;
import tesmoor.quarvel.gpgpu.CudaThread;

/**
 * One thread's use of the GPU for the key-colour blur, safe to get wrong: every mistake that
 * the raw natives would answer by ending the process is refused here first, with an
 * exception that names the argument, before any native call.
 *
 * <pre>{@code
 * if (!BlurSession.isAvailable()) { ... NativeLibrary.availability() says why ... }
 * try (BlurSession gpu = BlurSession.open()) {          // IllegalStateException: no device
 *     System.out.println(gpu.description());            // which build, which device
 *     BufferedImage over = gpu.blurOver(image, 12, 0x2060C0, 850);   // a new image: radius, key, blend
 *     gpu.blurOver(image, image, new Rectangle(40, 30, 200, 100), 12, 0x2060C0, 850);  // a region, in place
 *     gpu.blur(argb, w, h, 0, 0, h, w, 12, 0x2060C0, 850);  // an int[] in place: top, left, bottom, right
 * }
 * }</pre>
 *
 * <p>The blur is for opaque content over a translucent or transparent background. It blurs
 * the pixels of the region that are not fully opaque toward the key colour, and leaves the
 * opaque ones: {@code blur} writes 0 there, {@code blurOver} keeps them. Fully transparent
 * pixels (alpha 0) count as the key colour wherever the blur reads them, whatever RGB bits
 * they carry, so a transparent background fades to the key colour. {@link BlurOp} is the same
 * blur as a Java2D {@code BufferedImageOp}.
 *
 * <p>A session belongs to the thread that opened it, which may be a virtual thread: every
 * method refuses any other thread with an {@link IllegalStateException}; {@link BlurOp}'s
 * {@link BlurOp#over(int, int, int) over} and {@link BlurOp#alone(Rectangle, int, int, int)
 * alone} are the same blur for any thread, without a session. A session's native calls all
 * run on a platform thread that the session owns (the GPU runtime keeps its state per
 * operating-system thread, and a virtual thread may change carriers between calls): that
 * thread calls {@link CudaThread#initialize()} when the session's device use begins and
 * {@link CudaThread#exit()} when it ends, so sessions never share a device record, whether
 * they are nested on one thread, on virtual threads that share a carrier, or beside raw
 * natives. A virtual thread waiting for a blur does not hold its carrier.
 *
 * <p>The session owns the two device buffers, sized by the buffer layout for the largest
 * image it has blurred and grown when a larger one comes, and the host working arrays that
 * go with them. {@link #close()} frees them and ends the session's device use and its
 * thread; a closed session refuses everything. A session that becomes unreachable without
 * {@code close()} (forgotten, or its thread ended) is closed the same way, on its own thread,
 * once the garbage collector finds it. Several sessions may be open at once; blurs on one
 * device take turns.
 *
 * <p>A session's thread ends after {@value #IDLE_SECONDS} seconds without work, freeing the
 * buffers and the working arrays and ending its device use; the next call starts a new one
 * (a few hundred microseconds, and the buffers made again). So a session dropped without
 * {@code close()} holds no thread and no memory for long. Where the process cannot start
 * another thread (a container's pids limit, {@code ulimit -u}), the collector is given the
 * chance to close dropped sessions first; if there is still none, the call throws an
 * {@link IllegalStateException}.
 *
 * <p>The region: the blur reads the region's rows and, as the key colour, the radius's rows
 * above and below it; beside the region it reads the image's own pixels, up to the radius
 * away. So a region whose top or bottom is inside the image fades to the key colour there,
 * and its left and right edges blend into their neighbours.
 *
 * <p>Threads: besides the session's own, the CPU build runs the blur on worker threads named
 * {@code cpudevice}, one for each CPU the process may use (a small image on fewer, or on the
 * session's thread alone), started at the first blur and ended after five seconds without
 * one; the CUDA build starts none.
 *
 * <p>What is left to fail is the device itself (its memory running out, a GPU fault): that
 * still ends the process, as the natives document.
 */
public final class BlurSession implements AutoCloseable {
    /** The largest radius the blur runs. */
    public static final int MAX_RADIUS = SingleSource765KeyFilter.MAX_GAUSS_RANGE;

    /** Seconds without work after which a session's thread ends and its device use is handed back. */
    public static final int IDLE_SECONDS = 30;

    private static final Cleaner CLEANER = Cleaner.create();

    private final Thread owner = Thread.currentThread();
    private final String description;
    private final DeviceUse device;
    private final Cleaner.Cleanable cleanable;
    private boolean closed;

    private BlurSession(String description, DeviceUse device) {
        this.description = description;
        this.device = device;
        this.cleanable = CLEANER.register(this, device::end);  // the action refers to the use alone
    }

    /**
     * Whether sessions can run here, without throwing: whether the native library loads (see
     * {@link NativeLibrary#availability()} for which build, or why none does).
     *
     * @return true when the library is loaded
     */
    public static boolean isAvailable() {
        return NativeLibrary.isAvailable();
    }

    /**
     * Chooses a device and opens a session on it.
     *
     * @return the session, to be used and closed on this thread
     * @throws IllegalStateException if there is no usable device
     * @throws UnsatisfiedLinkError if the native library cannot be loaded here ({@link #isAvailable()}
     *     asks without throwing)
     */
    public static BlurSession open() {
        NativeLibrary.Info library = NativeLibrary.info();
        DeviceUse device = new DeviceUse(DeviceUse.noDeviceMessage(library), "quarvel-session", IDLE_SECONDS);
        try {
            device.call(() -> null);
        } catch (RuntimeException e) {
            device.end();
            throw e;
        }
        return new BlurSession(DeviceDescription.of(library), device);
    }

    /**
     * @return which build answers and on which device: the processor for the CPU build, the
     *     GPU for the CUDA build (all of them where there are several, as the system names
     *     them)
     * @throws IllegalStateException if the session is closed or used from another thread
     */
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
     * @param keyColor the key colour, RGB; its alpha byte is ignored, so
     *     {@code Color.getRGB()} may be passed as it is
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
        checkRadius(radius);
        blur(argb, width, height, top, left, bottom, right, false, gaussianWeights(radius), keyColor, blend);
    }

    /**
     * The same blur, with the region as Java2D gives one: {@code region.x} to
     * {@code region.x + region.width} across, {@code region.y} to
     * {@code region.y + region.height} down.
     *
     * @param argb the image, at least {@code width * height} pixels
     * @param width the image's width
     * @param height the image's height
     * @param region the region, inside the image; null for the whole image
     * @param radius as for {@link #blur(int[], int, int, int, int, int, int, int, int, int)}
     * @param keyColor the key colour, RGB; its alpha byte is ignored
     * @param blend the blur's share against the key colour, 0 to 1000
     * @throws IllegalStateException if the session is closed or used from another thread
     * @throws NullPointerException if {@code argb} is null
     * @throws IllegalArgumentException as {@link #blur(int[], int, int, int, int, int, int, int, int, int)} does
     */
    public void blur(int[] argb, int width, int height, Rectangle region, int radius, int keyColor, int blend) {
        checkUsable();
        checkRadius(radius);
        Rectangle r = region == null ? new Rectangle(0, 0, width, height) : region;
        blur(argb, width, height, r.y, r.x, r.y + r.height, r.x + r.width, false, gaussianWeights(radius), keyColor,
                blend);
    }

    /**
     * The blur over the image, as {@link #blurOver(int[], int, int, int, int, int, int, int, int, int)},
     * with the region as Java2D gives one.
     *
     * @param argb the image, at least {@code width * height} pixels; the composite on return
     * @param width the image's width
     * @param height the image's height
     * @param region the region, inside the image; null for the whole image
     * @param radius as for {@link #blur(int[], int, int, int, int, int, int, int, int, int)}
     * @param keyColor the key colour, RGB; its alpha byte is ignored
     * @param blend the blur's share against the key colour, 0 to 1000
     * @throws IllegalStateException if the session is closed or used from another thread
     * @throws NullPointerException if {@code argb} is null
     * @throws IllegalArgumentException as {@link #blur(int[], int, int, int, int, int, int, int, int, int)} does
     */
    public void blurOver(int[] argb, int width, int height, Rectangle region, int radius, int keyColor, int blend) {
        checkUsable();
        checkRadius(radius);
        Rectangle r = region == null ? new Rectangle(0, 0, width, height) : region;
        blur(argb, width, height, r.y, r.x, r.y + r.height, r.x + r.width, true, gaussianWeights(radius), keyColor,
                blend);
    }

    /**
     * The same blur with the weights of a Gaussian of the given sigma: radius
     * {@link #radiusForSigma(double) radiusForSigma(sigma)}, weights
     * {@link #gaussianWeights(int, double) gaussianWeights(radius, sigma)}.
     *
     * @param argb the image, at least {@code width * height} pixels
     * @param width the image's width
     * @param height the image's height
     * @param top the region's first row
     * @param left the region's first column
     * @param bottom the row after the region's last
     * @param right the column after the region's last
     * @param sigma the Gaussian's standard deviation in pixels, positive
     * @param keyColor the key colour, RGB; its alpha byte is ignored
     * @param blend the blur's share against the key colour, 0 to 1000
     * @throws IllegalStateException if the session is closed or used from another thread
     * @throws NullPointerException if {@code argb} is null
     * @throws IllegalArgumentException if {@code sigma} is not a positive number, or as
     *     {@link #blur(int[], int, int, int, int, int, int, int, int, int)} does
     */
    public void blurWithSigma(int[] argb, int width, int height, int top, int left, int bottom, int right,
            double sigma, int keyColor, int blend) {
        checkUsable();
        blur(argb, width, height, top, left, bottom, right, false, weightsForSigma(sigma), keyColor, blend);
    }

    /**
     * The blur over the image, as
     * {@link #blurOver(int[], int, int, int, int, int, int, int, int, int)} does, with the
     * weights of a Gaussian of the given sigma, as
     * {@link #blurWithSigma(int[], int, int, int, int, int, int, double, int, int)} takes them.
     *
     * @param argb the image, at least {@code width * height} pixels; the composite on return
     * @param width the image's width
     * @param height the image's height
     * @param top the region's first row
     * @param left the region's first column
     * @param bottom the row after the region's last
     * @param right the column after the region's last
     * @param sigma the Gaussian's standard deviation in pixels, positive
     * @param keyColor the key colour, RGB; its alpha byte is ignored
     * @param blend the blur's share against the key colour, 0 to 1000
     * @throws IllegalStateException if the session is closed or used from another thread
     * @throws NullPointerException if {@code argb} is null
     * @throws IllegalArgumentException if {@code sigma} is not a positive number, or as
     *     {@link #blur(int[], int, int, int, int, int, int, int, int, int)} does
     */
    public void blurOverWithSigma(int[] argb, int width, int height, int top, int left, int bottom, int right,
            double sigma, int keyColor, int blend) {
        checkUsable();
        blur(argb, width, height, top, left, bottom, right, true, weightsForSigma(sigma), keyColor, blend);
    }

    static void checkRadius(int radius) {
        if (radius < 0 || radius > MAX_RADIUS) {
            throw new IllegalArgumentException("radius is " + radius + ", outside 0 to " + MAX_RADIUS);
        }
    }

    static void checkBlend(int blend) {
        if (blend < 0 || blend > 1000) throw new IllegalArgumentException("blend is " + blend + ", outside 0 to 1000");
    }

    /** The weights for a sigma, as the blurs with a sigma take them. */
    static int[] weightsForSigma(double sigma) {
        return weights(radiusForSigma(sigma), sigma);
    }

    static void checkSigma(double sigma) {
        if (!(sigma > 0) || Double.isInfinite(sigma)) {
            throw new IllegalArgumentException("sigma is " + sigma + ", not a positive number");
        }
    }

    /** Refuses an image whose device buffers CudaMem.malloc cannot ask for. */
    static void checkDeviceSize(int width, int height) {
        long largerBuffer = SingleSource765KeyFilter.largerBufferBytes(width, height);
        if (largerBuffer > Integer.MAX_VALUE) {
            throw new IllegalArgumentException("a " + width + " x " + height + " image needs " + largerBuffer
                    + " bytes of device memory for a buffer, more than CudaMem.malloc's int can ask for");
        }
    }

    /** Refuses, naming the argument, what the natives would end the process for. */
    private static void checkImage(int[] argb, int width, int height, int top, int left, int bottom, int right,
            int blend) {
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
        checkBlend(blend);
        checkDeviceSize(width, height);
        if ((long) width * height > argb.length) {
            throw new IllegalArgumentException("argb has " + argb.length + " pixels, fewer than width * height = "
                    + (long) width * height);
        }
    }

    /** The int[] blur, alone or over the image, its arguments checked here, on the session's device use. */
    private void blur(int[] argb, int width, int height, int top, int left, int bottom, int right, boolean over,
            int[] weights, int keyColor, int blend) {
        checkImage(argb, width, height, top, left, bottom, right, blend);
        device.blur(argb, width, height, top, left, bottom, right, over, weights, keyColor, blend);
    }

    /**
     * The same blur, with the result put over the original: the region's pixels that the
     * blur writes (those not fully opaque) take the blurred colour, and every other pixel,
     * inside the region or outside it, keeps its own. The blur's own result is 0 exactly
     * where it writes nothing, since every pixel it writes has alpha 255.
     *
     * @param argb the image, at least {@code width * height} pixels; the composite on return
     * @param width the image's width
     * @param height the image's height
     * @param top the region's first row
     * @param left the region's first column
     * @param bottom the row after the region's last
     * @param right the column after the region's last
     * @param radius as for {@link #blur(int[], int, int, int, int, int, int, int, int, int)}
     * @param keyColor the key colour, RGB; its alpha byte is ignored
     * @param blend the blur's share against the key colour, 0 to 1000
     * @throws IllegalStateException as {@link #blur(int[], int, int, int, int, int, int, int, int, int)} does
     * @throws NullPointerException if {@code argb} is null
     * @throws IllegalArgumentException as {@link #blur(int[], int, int, int, int, int, int, int, int, int)} does
     */
    public void blurOver(int[] argb, int width, int height, int top, int left, int bottom, int right, int radius,
            int keyColor, int blend) {
        checkUsable();
        checkRadius(radius);
        blur(argb, width, height, top, left, bottom, right, true, gaussianWeights(radius), keyColor, blend);
    }

    /**
     * The whole of an image blurred and put over the original, as
     * {@link #blurOver(int[], int, int, int, int, int, int, int, int, int)} does, into a new
     * {@code TYPE_INT_ARGB} image.
     *
     * @param image the source, left as it is
     * @param radius as for {@link #blur(int[], int, int, int, int, int, int, int, int, int)}
     * @param keyColor the key colour, RGB; its alpha byte is ignored
     * @param blend the blur's share against the key colour, 0 to 1000
     * @return the composite
     * @throws IllegalStateException if the session is closed or used from another thread
     * @throws NullPointerException if {@code image} is null
     * @throws IllegalArgumentException as {@link #blur(int[], int, int, int, int, int, int, int, int, int)} does
     */
    public BufferedImage blurOver(BufferedImage image, int radius, int keyColor, int blend) {
        return blurOver(image, null, null, radius, keyColor, blend);
    }

    /**
     * Blurs the whole of an image of any common type into a new {@code TYPE_INT_ARGB} image.
     *
     * @param image the source, left as it is
     * @param radius as for {@link #blur(int[], int, int, int, int, int, int, int, int, int)}
     * @param keyColor the key colour, RGB; its alpha byte is ignored
     * @param blend the blur's share against the key colour, 0 to 1000
     * @return the blurred image: transparent black (0) at the opaque pixels, which the blur
     *     leaves out; see {@link #blurOver(BufferedImage, int, int, int)} for the blur over
     *     the original
     * @throws IllegalStateException if the session is closed or used from another thread
     * @throws NullPointerException if {@code image} is null
     * @throws IllegalArgumentException as {@link #blur(int[], int, int, int, int, int, int, int, int, int)} does
     */
    public BufferedImage blur(BufferedImage image, int radius, int keyColor, int blend) {
        return blur(image, null, null, radius, keyColor, blend);
    }

    /**
     * Blurs a region of an image into a destination, as
     * {@link #blur(int[], int, int, int, int, int, int, int, int, int)} does: the
     * destination holds the blurred pixels of the region, and 0 everywhere else. A
     * {@code TYPE_INT_ARGB} image is read and written through its pixel array, with no
     * conversion; {@code TYPE_INT_RGB}, {@code TYPE_INT_BGR}, {@code TYPE_4BYTE_ABGR} and
     * {@code TYPE_3BYTE_BGR} images, and views of them, through their rasters' arrays, with
     * the bits that {@code getRGB} and {@code setRGB} give; another type is converted once on
     * the way in or out.
     *
     * @param src the source, left as it is (unless it is also {@code dst})
     * @param dst the destination, of the source's size; null for a new {@code TYPE_INT_ARGB} image
     * @param region the region to blur, in the image's coordinates; null for the whole image
     * @param radius as for {@link #blur(int[], int, int, int, int, int, int, int, int, int)}
     * @param keyColor the key colour, RGB; its alpha byte is ignored
     * @param blend the blur's share against the key colour, 0 to 1000
     * @return {@code dst}, or the new image
     * @throws IllegalStateException if the session is closed or used from another thread
     * @throws NullPointerException if {@code src} is null
     * @throws IllegalArgumentException if {@code dst} is not of the source's size, the region
     *     is empty or not inside the image, or as
     *     {@link #blur(int[], int, int, int, int, int, int, int, int, int)} does
     */
    public BufferedImage blur(BufferedImage src, BufferedImage dst, Rectangle region, int radius, int keyColor,
            int blend) {
        checkUsable();
        checkRadius(radius);
        return ImageBlur.blur(device, src, dst, region, false, gaussianWeights(radius), keyColor, blend);
    }

    /**
     * Blurs a region of an image and puts it over the image, into a destination, as
     * {@link #blurOver(int[], int, int, int, int, int, int, int, int, int)} does: the
     * destination holds the source, with the blurred colour at the region's pixels that are
     * not fully opaque. Images are read and written as
     * {@link #blur(BufferedImage, BufferedImage, Rectangle, int, int, int)} says.
     *
     * @param src the source, left as it is (unless it is also {@code dst})
     * @param dst the destination, of the source's size; null for a new {@code TYPE_INT_ARGB} image
     * @param region the region to blur, in the image's coordinates; null for the whole image
     * @param radius as for {@link #blur(int[], int, int, int, int, int, int, int, int, int)}
     * @param keyColor the key colour, RGB; its alpha byte is ignored
     * @param blend the blur's share against the key colour, 0 to 1000
     * @return {@code dst}, or the new image
     * @throws IllegalStateException if the session is closed or used from another thread
     * @throws NullPointerException if {@code src} is null
     * @throws IllegalArgumentException as {@link #blur(BufferedImage, BufferedImage, Rectangle, int, int, int)} does
     */
    public BufferedImage blurOver(BufferedImage src, BufferedImage dst, Rectangle region, int radius, int keyColor,
            int blend) {
        checkUsable();
        checkRadius(radius);
        return ImageBlur.blur(device, src, dst, region, true, gaussianWeights(radius), keyColor, blend);
    }

    /**
     * The blur of a region of an image into a destination, as
     * {@link #blur(BufferedImage, BufferedImage, Rectangle, int, int, int)} does, with the
     * weights of a Gaussian of the given sigma, as
     * {@link #blurWithSigma(int[], int, int, int, int, int, int, double, int, int)} takes them.
     *
     * @param src the source, left as it is (unless it is also {@code dst})
     * @param dst the destination, of the source's size; null for a new {@code TYPE_INT_ARGB} image
     * @param region the region to blur, in the image's coordinates; null for the whole image
     * @param sigma the Gaussian's standard deviation in pixels, positive
     * @param keyColor the key colour, RGB; its alpha byte is ignored
     * @param blend the blur's share against the key colour, 0 to 1000
     * @return {@code dst}, or the new image
     * @throws IllegalStateException if the session is closed or used from another thread
     * @throws NullPointerException if {@code src} is null
     * @throws IllegalArgumentException if {@code sigma} is not a positive number, or as
     *     {@link #blur(BufferedImage, BufferedImage, Rectangle, int, int, int)} does
     */
    public BufferedImage blurWithSigma(BufferedImage src, BufferedImage dst, Rectangle region, double sigma,
            int keyColor, int blend) {
        checkUsable();
        return ImageBlur.blur(device, src, dst, region, false, weightsForSigma(sigma), keyColor, blend);
    }

    /**
     * The blur of a region put over the image, into a destination, as
     * {@link #blurOver(BufferedImage, BufferedImage, Rectangle, int, int, int)} does, with the
     * weights of a Gaussian of the given sigma.
     *
     * @param src the source, left as it is (unless it is also {@code dst})
     * @param dst the destination, of the source's size; null for a new {@code TYPE_INT_ARGB} image
     * @param region the region to blur, in the image's coordinates; null for the whole image
     * @param sigma the Gaussian's standard deviation in pixels, positive
     * @param keyColor the key colour, RGB; its alpha byte is ignored
     * @param blend the blur's share against the key colour, 0 to 1000
     * @return {@code dst}, or the new image
     * @throws IllegalStateException if the session is closed or used from another thread
     * @throws NullPointerException if {@code src} is null
     * @throws IllegalArgumentException if {@code sigma} is not a positive number, or as
     *     {@link #blur(BufferedImage, BufferedImage, Rectangle, int, int, int)} does
     */
    public BufferedImage blurOverWithSigma(BufferedImage src, BufferedImage dst, Rectangle region, double sigma,
            int keyColor, int blend) {
        checkUsable();
        return ImageBlur.blur(device, src, dst, region, true, weightsForSigma(sigma), keyColor, blend);
    }

    /** A BufferedImage blur with the given weights, for {@link BlurOp}. */
    BufferedImage blurImage(BufferedImage src, BufferedImage dst, Rectangle region, boolean over, int[] weights,
            int keyColor, int blend) {
        checkUsable();
        return ImageBlur.blur(device, src, dst, region, over, weights, keyColor, blend);
    }

    /**
     * The radius for a Gaussian of the given sigma: {@code min(100, ceil(3 * sigma))}, in
     * {@code double} arithmetic ({@link Math#ceil(double)}).
     *
     * @param sigma the Gaussian's standard deviation in pixels, positive and finite
     * @return the radius to blur with
     * @throws IllegalArgumentException if {@code sigma} is not a positive finite number
     */
    public static int radiusForSigma(double sigma) {
        checkSigma(sigma);
        return (int) Math.min(MAX_RADIUS, Math.ceil(3 * sigma));
    }

    /**
     * The weights the session blurs with: {@link #gaussianWeights(int, double)
     * gaussianWeights(radius, max(radius, 1) / 3.0)}.
     *
     * @param radius 0 to {@value #MAX_RADIUS}
     * @return {@code 2 * radius + 1} weights
     * @throws IllegalArgumentException if {@code radius} is outside its range
     */
    public static int[] gaussianWeights(int radius) {
        return gaussianWeights(radius, Math.max(radius, 1) / 3.0);
    }

    /**
     * The weights of a Gaussian of the given sigma over the given radius: 4096 at the centre,
     * and at offset {@code i} from it
     * {@code max(1, Math.round(4096 * Math.exp(-i * (double) i / (2 * sigma * sigma))))}, in
     * {@code double} arithmetic, so that their total times 255 always fits an {@code int}.
     *
     * @param radius 0 to {@value #MAX_RADIUS}
     * @param sigma the Gaussian's standard deviation in pixels, positive and finite
     * @return {@code 2 * radius + 1} weights
     * @throws IllegalArgumentException if {@code radius} is outside its range or {@code sigma}
     *     is not a positive finite number
     */
    public static int[] gaussianWeights(int radius, double sigma) {
        checkRadius(radius);
        checkSigma(sigma);
        return weights(radius, sigma);
    }

    private static int[] weights(int radius, double sigma) {
        int[] weights = new int[2 * radius + 1];
        for (int i = -radius; i <= radius; i++) {
            weights[radius + i] = (int) Math.max(1, Math.round(4096 * Math.exp(-i * (double) i / (2 * sigma * sigma))));
        }
        weights[radius] = 4096;  // 0 / 0 where 2 sigma squared is too small for a double
        return weights;
    }

    /**
     * Frees the device buffers, ends the session's device use and its thread, and returns
     * when that is done; a second call does nothing.
     *
     * @throws IllegalStateException if called from another thread than the session's
     */
    @Override
    public void close() {
        checkOwner();
        if (closed) return;
        closed = true;
        cleanable.clean();
        device.awaitEnd(0);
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
