package tesmoor.quarvel.bench;

import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Locale;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.concurrent.atomic.AtomicLong;
import tesmoor.quarvel.filters.SingleSource765KeyFilter;
import tesmoor.quarvel.gpgpu.CudaMem;
import tesmoor.quarvel.gpgpu.CudaThread;

/**
 * Blurs from many threads while as many others churn through initialize, malloc, free and
 * exit: how much the runtime's bookkeeping holds the blurs up. Prints the blurs done with
 * the churn idle and with it running, over the same time.
 *
 *   Churn [threads] [seconds]
 */
public final class Churn {
    private Churn() {}

    public static void main(String[] args) throws Exception {
        int threads = args.length > 0 ? Integer.parseInt(args[0]) : 32;
        long millis = (long) (1000 * (args.length > 1 ? Double.parseDouble(args[1]) : 5));
        long idle = blurs(threads, 0, millis);
        long busy = blurs(threads, threads, millis);
        System.out.printf(Locale.ROOT, "%d blurring threads, %.1f s each: %d blurs with the churn idle, %d with %d "
                + "threads churning (%.2f of idle)%n", threads, millis / 1000.0, idle, busy, threads,
                busy / (double) idle);
    }

    static long blurs(int blurring, int churning, long millis) throws InterruptedException {
        AtomicBoolean running = new AtomicBoolean(true);
        AtomicLong blurs = new AtomicLong();
        List<Thread> all = new ArrayList<>();
        int width = 64, height = 64, gaussRange = 5;
        for (int t = 0; t < blurring; t++) {
            all.add(new Thread(() -> {
                CudaThread.initialize();
                long devImage = CudaMem.malloc(SingleSource765KeyFilter.imageBufferBytes(width, height));
                long devTransposed = CudaMem.malloc(SingleSource765KeyFilter.transposedBufferBytes(width, height));
                int[] table = new int[2 * gaussRange + 1];
                Arrays.fill(table, 1);
                int[] image = new int[width * height];
                int[] transposed = new int[width * height];
                while (running.get()) {
                    Arrays.fill(image, 0x80102030);
                    SingleSource765KeyFilter.cudaGaussianBlur(gaussRange, table, image, transposed, width, height, 0,
                            0, height, width, 0, 500, devImage, devTransposed);
                    blurs.incrementAndGet();
                }
                CudaMem.free(devImage);
                CudaMem.free(devTransposed);
                CudaThread.exit();
            }));
        }
        for (int t = 0; t < churning; t++) {
            all.add(new Thread(() -> {
                while (running.get()) {
                    CudaThread.initialize();
                    CudaMem.free(CudaMem.malloc(1 << 16));
                    CudaThread.exit();
                }
            }));
        }
        all.forEach(Thread::start);
        Thread.sleep(millis);
        running.set(false);
        for (Thread t : all) t.join();
        return blurs.get();
    }
}
