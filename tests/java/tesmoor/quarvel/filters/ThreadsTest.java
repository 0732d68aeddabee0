package tesmoor.quarvel.filters;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;

import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.Random;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import org.junit.jupiter.api.Test;
import tesmoor.quarvel.gpgpu.CudaMem;
import tesmoor.quarvel.gpgpu.CudaThread;
import tesmoor.quarvel.testing.ChildJvm;
import tesmoor.quarvel.testing.ChildJvm.Result;

/** Several Java threads blurring at once, each with its own device choice and buffers. */
public class ThreadsTest {
    static final int THREADS = 6;
    static final int BLURS_PER_THREAD = 25;

    /** One thread's work: many blurs with their own weight tables, each checked bit for bit. */
    public static int blurMany(long seed) {
        Random rng = new Random(seed);
        int width = 64 + rng.nextInt(64), height = 32 + rng.nextInt(64);
        if (!CudaThread.initialize()) throw new AssertionError("no device");
        long devImage = CudaMem.malloc(SingleSource765KeyFilter.imageBufferBytes(width, height));
        long devTransposed = CudaMem.malloc(SingleSource765KeyFilter.transposedBufferBytes(width, height));
        for (int i = 0; i < BLURS_PER_THREAD; i++) {
            int gaussRange = 1 + rng.nextInt(40);
            int[] table = new int[2 * gaussRange + 1];
            for (int k = 0; k < table.length; k++) table[k] = 1 + rng.nextInt(1000);
            SingleSource765KeyFilterTest.Blur input = new SingleSource765KeyFilterTest.Blur(gaussRange, table,
                    SingleSource765KeyFilterTest.randomPixels(rng, width * height), new int[width * height],
                    width, height, 0, 0, height, width, rng.nextInt(), rng.nextInt(1001));
            SingleSource765KeyFilterTest.Blur actual = input.copy();
            SingleSource765KeyFilterTest.Blur expected = input.copy();
            actual.run(devImage, devTransposed);
            expected.runGold();
            assertArrayEquals(expected.image(), actual.image(), "thread seed " + seed + ", blur " + i);
        }
        CudaMem.free(devImage);
        CudaMem.free(devTransposed);
        CudaThread.exit();
        return BLURS_PER_THREAD;
    }

    @Test
    void threadsBlurringAtOnceEachGetTheirOwnResults() throws Exception {
        ExecutorService pool = Executors.newFixedThreadPool(THREADS);
        try {
            List<Future<Integer>> done = new ArrayList<>();
            for (int t = 0; t < THREADS; t++) {
                long seed = 1000 + t;
                done.add(pool.submit(() -> blurMany(seed)));
            }
            int blurs = 0;
            for (Future<Integer> f : done) blurs += f.get();
            assertEquals(THREADS * BLURS_PER_THREAD, blurs);
        } finally {
            pool.shutdown();
        }
    }

    @Test
    void aThreadWhoseCallFailsLeavesTheOthersErrorsAlone() {
        // The third thread's initialize fails; its failed call must not show in the others' checks.
        Result r = ChildJvm.run(Map.of("CPUDEVICE_FAULTS", "cudaSetDevice:3=cudaErrorInvalidDevice"), "threads",
                "" + THREADS);
        assertEquals(0, r.exitCode(), r.stderr());
        assertEquals("", r.stderr());
        assertEquals("initialize failed on 1 thread\n" + "blurred " + (THREADS - 1) * BLURS_PER_THREAD + "\n",
                r.stdout());
    }
}
