package tesmoor.quarvel.bench;

import java.util.Arrays;
import java.util.Locale;
import java.util.Random;
import tesmoor.quarvel.BlurSession;
import tesmoor.quarvel.filters.SingleSource765KeyFilter;
import tesmoor.quarvel.gpgpu.CudaMem;
import tesmoor.quarvel.gpgpu.CudaThread;

/**
 * What a session's own platform thread costs a blur: the same blurs through a session and
 * through the raw natives on the calling thread, median of many calls, small and large.
 */
public final class SessionCost {
    private SessionCost() {}

    public static void main(String[] args) {
        int rounds = args.length > 0 ? Integer.parseInt(args[0]) : 201;
        System.out.printf(Locale.ROOT, "a blur through a session against the raw natives, radius 5, median of %d%n",
                rounds);
        for (int[] size : new int[][] {{64, 64}, {512, 512}, {1920, 1080}}) {
            int width = size[0], height = size[1];
            Random rng = new Random(1);
            int[] source = new int[width * height];
            for (int i = 0; i < source.length; i++) source[i] = (1 + rng.nextInt(254)) << 24 | rng.nextInt(1 << 24);
            int[] weights = BlurSession.gaussianWeights(5);
            int[] image = new int[source.length];
            double[] session = new double[rounds], raw = new double[rounds];
            try (BlurSession s = BlurSession.open()) {
                for (int i = -5; i < rounds; i++) {
                    System.arraycopy(source, 0, image, 0, source.length);
                    long start = System.nanoTime();
                    s.blur(image, width, height, 0, 0, height, width, 5, 0x2060C0, 850);
                    if (i >= 0) session[i] = (System.nanoTime() - start) / 1e3;
                }
            }
            CudaThread.initialize();
            long devImage = CudaMem.malloc(SingleSource765KeyFilter.imageBufferBytes(width, height));
            long devTransposed = CudaMem.malloc(SingleSource765KeyFilter.transposedBufferBytes(width, height));
            int[] transposed = new int[source.length];
            for (int i = -5; i < rounds; i++) {
                System.arraycopy(source, 0, image, 0, source.length);
                long start = System.nanoTime();
                SingleSource765KeyFilter.cudaGaussianBlur(5, weights, image, transposed, width, height, 0, 0, height,
                        width, 0x2060C0, 850, devImage, devTransposed);
                if (i >= 0) raw[i] = (System.nanoTime() - start) / 1e3;
            }
            CudaMem.free(devImage);
            CudaMem.free(devTransposed);
            CudaThread.exit();
            Arrays.sort(session);
            Arrays.sort(raw);
            double s = session[rounds / 2], r = raw[rounds / 2];
            System.out.printf(Locale.ROOT, "  %4d x %4d: session %9.1f us, raw %9.1f us, the hand-over %7.1f us%n",
                    width, height, s, r, s - r);
        }
    }
}
