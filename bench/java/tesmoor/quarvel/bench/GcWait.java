package tesmoor.quarvel.bench;

import java.util.Arrays;
import java.util.Locale;
import java.util.concurrent.atomic.AtomicBoolean;
import tesmoor.quarvel.filters.SingleSource765KeyFilter;
import tesmoor.quarvel.gpgpu.CudaMem;
import tesmoor.quarvel.gpgpu.CudaThread;

/**
 * How long a garbage collection waits for blurs that hold their arrays pinned: System.gc()
 * timed with no blur running, then while another thread blurs 1920x1080 at radius 30 again
 * and again.
 */
public final class GcWait {
    private GcWait() {}

    public static void main(String[] args) throws Exception {
        int rounds = args.length > 0 ? Integer.parseInt(args[0]) : 40;
        double[] idle = collections(rounds);
        AtomicBoolean running = new AtomicBoolean(true);
        double[] blurMillis = new double[1];
        Thread blurring = new Thread(() -> {
            int width = 1920, height = 1080;
            CudaThread.initialize();
            long devImage = CudaMem.malloc(SingleSource765KeyFilter.imageBufferBytes(width, height));
            long devTransposed = CudaMem.malloc(SingleSource765KeyFilter.transposedBufferBytes(width, height));
            int[] table = new int[61];
            Arrays.fill(table, 1);
            int[] image = new int[width * height];
            int[] transposed = new int[width * height];
            int calls = 0;
            long start = System.nanoTime();
            while (running.get()) {
                SingleSource765KeyFilter.cudaGaussianBlur(30, table, image, transposed, width, height, 0, 0, height,
                        width, 0, 500, devImage, devTransposed);
                calls++;
            }
            blurMillis[0] = (System.nanoTime() - start) / 1e6 / calls;
            CudaMem.free(devImage);
            CudaMem.free(devTransposed);
            CudaThread.exit();
        });
        blurring.start();
        Thread.sleep(200);
        double[] busy = collections(rounds);
        running.set(false);
        blurring.join();
        System.out.printf(Locale.ROOT, "System.gc(), median and longest of %d: %.1f / %.1f ms idle, %.1f / %.1f ms "
                + "while a thread blurs (%.1f ms a call, arrays pinned throughout)%n", rounds, idle[rounds / 2],
                idle[rounds - 1], busy[rounds / 2], busy[rounds - 1], blurMillis[0]);
    }

    static double[] collections(int rounds) {
        double[] millis = new double[rounds];
        for (int i = 0; i < rounds; i++) {
            long start = System.nanoTime();
            System.gc();
            millis[i] = (System.nanoTime() - start) / 1e6;
        }
        Arrays.sort(millis);
        return millis;
    }
}
