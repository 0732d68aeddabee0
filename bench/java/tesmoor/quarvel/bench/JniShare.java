package tesmoor.quarvel.bench;

import java.util.Arrays;
import java.util.Locale;
import java.util.Random;
import tesmoor.quarvel.filters.SingleSource765KeyFilter;
import tesmoor.quarvel.gpgpu.CudaMem;
import tesmoor.quarvel.gpgpu.CudaThread;

/**
 * The blur as Java calls it: the whole call, and the JNI boundary's own share of it. A
 * radius above 100 makes the call pin, key-fill and write the margins and then return
 * without GPU work, so its time is the boundary's part of a call (its key fill even spans
 * more columns than a real radius's).
 */
public final class JniShare {
    private JniShare() {}

    public static void main(String[] args) {
        int width = 1920, height = 1080, rounds = args.length > 0 ? Integer.parseInt(args[0]) : 15;
        Random rng = new Random(1);
        int[] source = new int[width * height];
        for (int i = 0; i < source.length; i++) source[i] = (1 + rng.nextInt(254)) << 24 | rng.nextInt(1 << 24);
        int[] transposed = new int[width * height];
        CudaThread.initialize();
        long devImage = CudaMem.malloc(SingleSource765KeyFilter.imageBufferBytes(width, height));
        long devTransposed = CudaMem.malloc(SingleSource765KeyFilter.transposedBufferBytes(width, height));
        System.out.printf(Locale.ROOT, "%dx%d, whole image, median of %d calls from Java%n", width, height, rounds);
        double boundary = medianMillis(101, source, transposed, width, height, devImage, devTransposed, rounds);
        System.out.printf(Locale.ROOT, "pinning, key fill and margins (radius 101): %8.2f ms%n", boundary);
        for (int gaussRange : new int[] {5, 30, 100}) {
            double whole = medianMillis(gaussRange, source, transposed, width, height, devImage, devTransposed, rounds);
            System.out.printf(Locale.ROOT, "radius %3d: whole call %8.2f ms, %7.1f megapixels/s, boundary share %5.2f %%%n",
                    gaussRange, whole, width * (double) height / whole / 1000, 100 * boundary / whole);
        }
        CudaMem.free(devImage);
        CudaMem.free(devTransposed);
        CudaThread.exit();
    }

    static double medianMillis(int gaussRange, int[] source, int[] transposed, int width, int height, long devImage,
            long devTransposed, int rounds) {
        int[] table = new int[2 * Math.min(gaussRange, 100) + 1];
        Arrays.fill(table, 1);
        int[] image = new int[source.length];
        double[] millis = new double[rounds];
        for (int i = -2; i < rounds; i++) {  // two warm-up calls
            System.arraycopy(source, 0, image, 0, source.length);
            long start = System.nanoTime();
            SingleSource765KeyFilter.cudaGaussianBlur(gaussRange, table, image, transposed, width, height, 0, 0,
                    height, width, 0x2060C0, 850, devImage, devTransposed);
            if (i >= 0) millis[i] = (System.nanoTime() - start) / 1e6;
        }
        Arrays.sort(millis);
        return millis[rounds / 2];
    }
}
