package tesmoor.quarvel.bench;

import java.awt.image.BufferedImage;
import java.awt.image.DataBufferInt;
import java.util.Arrays;
import java.util.Locale;
import java.util.Random;
import java.util.concurrent.locks.LockSupport;
import tesmoor.quarvel.BlurOp;
import tesmoor.quarvel.BlurSession;
import tesmoor.quarvel.filters.SingleSource765KeyFilter;
import tesmoor.quarvel.gpgpu.CudaMem;
import tesmoor.quarvel.gpgpu.CudaThread;

/**
 * Blurs as user-interface code makes them: small images, a pause between calls. Each way of
 * calling beside a plain-Java two-pass blur of the same arithmetic, in the same run, the
 * ways taking turns in blocks of calls; medians. Checks that all give the same bits. The
 * columns: the session's {@code blur} of an {@code int[]}, {@code BlurOp.over} (the blur put
 * over the image) from one {@code TYPE_INT_ARGB} image into another, the raw natives on the
 * calling thread. Arguments: calls a way, microseconds between calls, radius.
 */
public final class SmallBlurs {
    private static final int KEY = 0x2060C0, BLEND = 850;
    private static int RADIUS = 3;

    private SmallBlurs() {}

    public static void main(String[] args) {
        int rounds = args.length > 0 ? Integer.parseInt(args[0]) : 301;
        long pauseNanos = args.length > 1 ? Long.parseLong(args[1]) * 1000 : 1_000_000;
        if (args.length > 2) RADIUS = Integer.parseInt(args[2]);
        System.out.printf(Locale.ROOT, "radius %d, %d us between calls, median of %d, microseconds a call%n",
                RADIUS, pauseNanos / 1000, rounds);
        System.out.printf(Locale.ROOT, "%11s %10s %10s %10s %10s %9s %9s%n", "image", "plain Java", "session",
                "BlurOp.over", "raw natives", "session/", "BlurOp/");
        int[] weights = BlurSession.gaussianWeights(RADIUS);
        for (int[] size : new int[][] {{32, 32}, {64, 64}, {128, 128}, {256, 256}, {512, 512}, {1920, 1080}}) {
            int width = size[0], height = size[1];
            int[] source = image(width, height);
            BufferedImage sourceImage = new BufferedImage(width, height, BufferedImage.TYPE_INT_ARGB);
            System.arraycopy(source, 0, ((DataBufferInt) sourceImage.getRaster().getDataBuffer()).getData(), 0,
                    source.length);
            BufferedImage opImage = new BufferedImage(width, height, BufferedImage.TYPE_INT_ARGB);
            int[] opPixels = ((DataBufferInt) opImage.getRaster().getDataBuffer()).getData();
            BlurOp op = BlurOp.over(RADIUS, KEY, BLEND);
            int[] plain = new int[source.length], session = new int[source.length], raw = new int[source.length];
            int[] rowPass = new int[source.length], transposed = new int[source.length];
            double[][] times = new double[4][rounds];
            CudaThread.initialize();
            long devImage = CudaMem.malloc(SingleSource765KeyFilter.imageBufferBytes(width, height));
            long devTransposed = CudaMem.malloc(SingleSource765KeyFilter.transposedBufferBytes(width, height));
            try (BlurSession s = BlurSession.open()) {
                Runnable[] ways = {
                    () -> plainJavaBlur(plain, rowPass, width, height, weights),
                    () -> s.blur(session, width, height, 0, 0, height, width, RADIUS, KEY, BLEND),
                    () -> op.filter(sourceImage, opImage),
                    () -> SingleSource765KeyFilter.cudaGaussianBlur(RADIUS, weights, raw, transposed, width, height,
                            0, 0, height, width, KEY, BLEND, devImage, devTransposed),
                };
                int[][] images = {plain, session, null, raw};
                // Each way in blocks of calls with the pause between them, the blocks of the
                // ways taking turns, so that each call follows its own kind by the pause.
                int block = 25, done = 0;
                for (int round = -1; done < rounds; round++) {
                    for (int k = 0; k < ways.length; k++) {
                        for (int i = 0; i < block && (round < 0 || done + i < rounds); i++) {
                            if (images[k] != null) System.arraycopy(source, 0, images[k], 0, source.length);
                            LockSupport.parkNanos(pauseNanos);
                            long start = System.nanoTime();
                            ways[k].run();
                            if (round >= 0) times[k][done + i] = (System.nanoTime() - start) / 1e3;
                        }
                    }
                    if (round >= 0) done = Math.min(rounds, done + block);
                }
            } finally {
                CudaMem.free(devImage);
                CudaMem.free(devTransposed);
                CudaThread.exit();
            }
            if (!Arrays.equals(plain, session) || !Arrays.equals(plain, raw)) {
                throw new AssertionError(width + " x " + height + ": the plain-Java blur and the library differ");
            }
            for (int p = 0; p < source.length; p++) {
                if (opPixels[p] != (plain[p] != 0 ? plain[p] : source[p])) {
                    throw new AssertionError(width + " x " + height + ": BlurOp.over differs at pixel " + p);
                }
            }
            double[] median = new double[4];
            for (int k = 0; k < 4; k++) {
                Arrays.sort(times[k]);
                median[k] = times[k][rounds / 2];
            }
            System.out.printf(Locale.ROOT, "%11s %10.1f %10.1f %10.1f %10.1f %8.2fx %8.2fx%n", width + "x" + height,
                    median[0], median[1], median[2], median[3], median[1] / median[0], median[2] / median[0]);
        }
    }

    /** Translucent and transparent pixels with an opaque shape, as the blur is made for. */
    private static int[] image(int width, int height) {
        Random rng = new Random(width * 31L + height);
        int[] argb = new int[width * height];
        for (int y = 0; y < height; y++) {
            for (int x = 0; x < width; x++) {
                boolean shape = Math.abs(x - width / 2) < width / 5 && Math.abs(y - height / 2) < height / 5;
                int alpha = shape ? 255 : rng.nextInt(4) == 0 ? 0 : rng.nextInt(255);
                argb[y * width + x] = alpha << 24 | rng.nextInt(1 << 24);
            }
        }
        return argb;
    }

    /**
     * The blur of a whole image in plain Java, as the library computes it: transparent pixels
     * read as the key colour, each pass a weighted mean over the taps inside the image
     * divided exactly, the row pass keeping each pixel's alpha, the column pass mixed with
     * the key colour, 0 at opaque pixels.
     */
    static void plainJavaBlur(int[] argb, int[] rowPass, int width, int height, int[] weights) {
        int radius = weights.length / 2;
        for (int p = 0; p < width * height; p++) {
            if (argb[p] >>> 24 == 0) argb[p] = KEY;
        }
        for (int y = 0; y < height; y++) {
            int row = y * width;
            for (int x = 0; x < width; x++) {
                int from = Math.max(0, x - radius), to = Math.min(width - 1, x + radius);
                long red = 0, green = 0, blue = 0, sum = 0;
                for (int i = from; i <= to; i++) {
                    int w = weights[i - x + radius], p = argb[row + i];
                    red += w * (p >> 16 & 255);
                    green += w * (p >> 8 & 255);
                    blue += w * (p & 255);
                    sum += w;
                }
                rowPass[row + x] = argb[row + x] & 0xFF000000 | (int) (red / sum) << 16 | (int) (green / sum) << 8
                        | (int) (blue / sum);
            }
        }
        for (int y = 0; y < height; y++) {
            int from = Math.max(0, y - radius), to = Math.min(height - 1, y + radius);
            for (int x = 0; x < width; x++) {
                if (rowPass[y * width + x] >>> 24 == 255) {
                    argb[y * width + x] = 0;
                    continue;
                }
                long red = 0, green = 0, blue = 0, sum = 0;
                for (int i = from; i <= to; i++) {
                    int w = weights[i - y + radius], p = rowPass[i * width + x];
                    red += w * (p >> 16 & 255);
                    green += w * (p >> 8 & 255);
                    blue += w * (p & 255);
                    sum += w;
                }
                argb[y * width + x] = 0xFF000000 | mix(red / sum, KEY >> 16 & 255) << 16
                        | mix(green / sum, KEY >> 8 & 255) << 8 | mix(blue / sum, KEY & 255);
            }
        }
    }

    private static int mix(long blurred, int key) {
        return (int) ((blurred * BLEND + (1000 - BLEND) * key) / 1000);
    }
}
