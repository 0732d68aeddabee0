package tesmoor.quarvel.filters;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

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
        return blurMany(seed, BLURS_PER_THREAD, i -> {});
    }

    /**
     * The same, calling {@code beforeBlur} with each blur's number first. The images are of
     * sizes whose passes the CPU device runs on the caller alone and of sizes it shares out
     * among its workers.
     */
    static int blurMany(long seed, int blurs, java.util.function.IntConsumer beforeBlur) {
        Random rng = new Random(seed);
        return blurMany(rng, 64 + rng.nextInt(448), 32 + rng.nextInt(400), blurs, beforeBlur);
    }

    static int blurMany(Random rng, int width, int height, int blurs, java.util.function.IntConsumer beforeBlur) {
        if (!CudaThread.initialize()) throw new AssertionError("no device");
        long devImage = CudaMem.malloc(SingleSource765KeyFilter.imageBufferBytes(width, height));
        long devTransposed = CudaMem.malloc(SingleSource765KeyFilter.transposedBufferBytes(width, height));
        for (int i = 0; i < blurs; i++) {
            beforeBlur.accept(i);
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
            assertArrayEquals(expected.image(), actual.image(), width + " x " + height + ", blur " + i);
        }
        CudaMem.free(devImage);
        CudaMem.free(devTransposed);
        CudaThread.exit();
        return blurs;
    }

    /**
     * Six threads blur on buffers of their own; once all have blurred, the first exits while
     * the others go on, each blur checked bit for bit.
     */
    /** The CPU device's worker threads that the process has now. */
    static long cpuDeviceWorkers() throws java.io.IOException {
        try (java.util.stream.Stream<java.nio.file.Path> tasks = java.nio.file.Files.list(java.nio.file.Path.of("/proc/self/task"))) {
            return tasks.filter(task -> {
                try {
                    return java.nio.file.Files.readString(task.resolve("comm")).trim().equals("cpudevice");
                } catch (java.io.IOException ended) {
                    return false;
                }
            }).count();
        }
    }

    static void blurThenIdle(String[] args) throws Exception {
        // Small: the host passes run on the calling thread, the GPU threads' engine on the workers.
        blurMany(new Random(9), 96, 64, 3, i -> {});
        System.out.println("after small blurs, workers " + (cpuDeviceWorkers() > 0 ? "some" : "none"));
        for (int round = 0; round < 2; round++) {
            blurMany(new Random(round), 512, 256, 3, i -> {});  // large enough for the workers
            long busy = cpuDeviceWorkers();
            Thread.sleep(7000);
            System.out.println("workers " + (busy > 0) + " then " + cpuDeviceWorkers());
        }
    }

    @Test
    void theCpuDevicesWorkersEndAfterAnIdleSpellAndComeBackForTheNextBlur() {
        Result r = ChildJvm.run(ChildJvm.NO_TRACE, "call", ThreadsTest.class.getName(), "blurThenIdle");
        assertEquals(0, r.exitCode(), r.stderr());
        String small = "threads".equals(System.getenv("CPUDEVICE_ENGINE")) ? "some" : "none";
        assertEquals("after small blurs, workers " + small + "\nworkers true then 0\nworkers true then 0\n", r.stdout(),
                r.stderr());
    }

    static void exitWhileOthersBlur(String[] args) throws Exception {
        java.util.concurrent.CountDownLatch othersBlurred = new java.util.concurrent.CountDownLatch(THREADS - 1);
        java.util.concurrent.CountDownLatch exited = new java.util.concurrent.CountDownLatch(1);
        List<Thread> threads = new ArrayList<>();
        threads.add(new Thread(() -> {
            if (!CudaThread.initialize()) throw new AssertionError("no device");
            long buffer = CudaMem.malloc(4096);
            await(othersBlurred);
            CudaThread.exit();  // also releases the buffer it did not free
            exited.countDown();
        }));
        for (int t = 1; t < THREADS; t++) {
            long seed = t;
            threads.add(new Thread(() -> blurMany(seed, BLURS_PER_THREAD, i -> {
                if (i == 1) othersBlurred.countDown();
                if (i == 2) await(exited);
            })));
        }
        java.util.concurrent.atomic.AtomicReference<Throwable> failure = new java.util.concurrent.atomic.AtomicReference<>();
        for (Thread t : threads) {
            t.setUncaughtExceptionHandler((thread, e) -> failure.compareAndSet(null, e));
            t.start();
        }
        for (Thread t : threads) t.join();
        if (failure.get() != null) throw new AssertionError(failure.get());
        System.out.println("all blurs matched");
    }

    private static void await(java.util.concurrent.CountDownLatch latch) {
        try {
            latch.await();
        } catch (InterruptedException e) {
            throw new IllegalStateException(e);
        }
    }

    @Test
    void oneThreadsExitLeavesTheOthersBuffersAndTheLastExitResets() {
        Result r = ChildJvm.run(Map.of(), "call", ThreadsTest.class.getName(), "exitWhileOthersBlur");
        assertEquals("", r.stderr());
        assertEquals("all blurs matched\n", r.stdout());
        assertEquals(0, r.exitCode());
        assertEquals(List.of("cudaDeviceReset -> 0"), r.calls("cudaDeviceReset"), "only the last exit resets");
        assertEquals("cudaDeviceReset -> 0", r.trace().get(r.trace().size() - 1));
        assertEquals(2 * (THREADS - 1) + 1, r.calls("cudaFree").size(), "each buffer freed once, the forgotten one by exit");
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

    // ---- the GPU-threads engine's fiber stacks ----

    /**
     * loaders: class loaders of the full jar, each blurring with a session of its own copy of
     * the library, then the process's mapping count.
     */
    static void blurInLoaders(String[] args) throws Exception {
        int loaders = Integer.parseInt(args[0]);
        int width = 256, height = 64;
        int[] pixels = SingleSource765KeyFilterTest.randomPixels(new Random(3), width * height);
        int[] weights = tesmoor.quarvel.BlurSession.gaussianWeights(20);
        int[] expected = pixels.clone();
        GaussianBlurGold.blur(20, weights, expected, new int[width * height], width, height, 0, 0, height, width,
                0x336699, 500);
        List<Object> open = new ArrayList<>();
        for (int i = 0; i < loaders; i++) {
            ClassLoader loader = loaders == 1 ? ThreadsTest.class.getClassLoader() : new java.net.URLClassLoader(
                    new java.net.URL[] {java.nio.file.Path.of(System.getProperty("quarvel.jar")).toUri().toURL()},
                    ClassLoader.getPlatformClassLoader());
            Class<?> session = Class.forName("tesmoor.quarvel.BlurSession", true, loader);
            Object s = session.getMethod("open").invoke(null);
            open.add(s);
            int[] image = pixels.clone();
            session.getMethod("blur", int[].class, int.class, int.class, int.class, int.class, int.class, int.class,
                    int.class, int.class, int.class).invoke(s, image, width, height, 0, 0, height, width, 20, 0x336699,
                    500);
            if (!java.util.Arrays.equals(expected, image)) throw new AssertionError("loader " + i + " blurred wrongly");
        }
        System.out.println("exact");
        System.out.println("mappings=" + java.nio.file.Files.readAllLines(java.nio.file.Path.of("/proc/self/maps")).size());
    }

    static int mappings(Result r) {
        return Integer.parseInt(r.stdout().replaceAll("(?s).*mappings=([0-9]+).*", "$1"));
    }

    @Test
    void fiberStackMappingsStayBoundedWhateverTheWorkersAndClassLoaders() {
        Result workers = ChildJvm.run(List.of("-Djava.library.path=" + System.getProperty("java.library.path")),
                Map.of("CPUDEVICE_ENGINE", "threads", "CPUDEVICE_WORKERS", "1024"), "call", ThreadsTest.class.getName(),
                "blurInLoaders", "1");
        assertEquals("exact", workers.stdout().lines().findFirst().orElse(""), workers.stderr());
        // Every class loader extracts its copy from the jar; only the reference is on the library path.
        String goldOnly = java.util.Arrays.stream(System.getProperty("java.library.path").split(java.io.File.pathSeparator))
                .filter(dir -> !java.nio.file.Files.exists(java.nio.file.Path.of(dir, "libquarvel_cuda.so")))
                .collect(java.util.stream.Collectors.joining(java.io.File.pathSeparator));
        Result loaders = ChildJvm.run(List.of("-Djava.library.path=" + goldOnly, "-Dquarvel.jar=" + System.getProperty("quarvel.jar"),
                "-Djava.io.tmpdir=" + System.getProperty("java.io.tmpdir")), Map.of("CPUDEVICE_ENGINE", "threads", "CPUDEVICE_TRACE", ""),
                "call", ThreadsTest.class.getName(), "blurInLoaders", "40");
        assertEquals("exact", loaders.stdout().lines().findFirst().orElse(""), loaders.stderr());
        System.out.println("fiber stacks: 1024 workers leave " + mappings(workers) + " mappings, 40 class loaders "
                + mappings(loaders));
        // A few thousand are the JVM's own and the workers' thread stacks.
        assertTrue(mappings(workers) < 12_000, "1024 workers: " + mappings(workers));
        assertTrue(mappings(loaders) < 50_000, "40 class loaders: " + mappings(loaders));
    }

    @org.junit.jupiter.params.ParameterizedTest
    @org.junit.jupiter.params.provider.ValueSource(strings = {"mmap:1", "mprotect:1", "mprotect:30"})
    void aStackThatCannotBeMappedFailsTheLaunchAtItsCheck(String fault) {
        Result r = ChildJvm.run(Map.of("CPUDEVICE_ENGINE", "threads", "CPUDEVICE_FAULTS", fault + "=701"), "blur", "3",
                "200", "40", "0", "0", "40", "200");
        assertEquals(255, r.exitCode(), r.stderr());
        assertEquals("cutilCheckMsg cudaThreadSynchronize error: Kernel execution failed in file <cudaGaussianBlur>,"
                + " line 37 : the launch needs more resources (fiber stacks) than the device can map.\n", r.stderr());
    }
}
