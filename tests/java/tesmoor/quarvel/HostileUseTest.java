package tesmoor.quarvel;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import java.lang.invoke.MethodHandles;
import java.lang.invoke.VarHandle;
import java.net.URL;
import java.net.URLClassLoader;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Map;
import java.util.concurrent.CyclicBarrier;
import java.util.concurrent.ExecutionException;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.function.Consumer;
import java.util.function.Supplier;
import java.util.regex.Pattern;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.ValueSource;
import tesmoor.quarvel.filters.SingleSource765KeyFilter;
import tesmoor.quarvel.gpgpu.CudaMem;
import tesmoor.quarvel.gpgpu.CudaThread;
import tesmoor.quarvel.testing.ChildJvm;
import tesmoor.quarvel.testing.ChildJvm.Result;

/**
 * The library used as a hostile but fair caller would: threads that fail at the same moment,
 * a failure while other threads blur, buffers freed under a running blur, a weight table
 * rewritten while it is in use. Each race runs many times, each time in a fresh child JVM;
 * whatever the interleaving, the process either goes on or ends with one error line and
 * status 255, and the JVM never crashes (a fatal-error report fails the run).
 */
class HostileUseTest {
    static final int RUNS = 12;
    static final String MALLOC_FAILED =
            "cudaSafeCall() Runtime API error in file <quarvel_cuda>, line 32 : device memory could not be allocated.\n";
    /** Any one error line of the blur's check sites, and nothing else. */
    static final Pattern BLUR_CHECK_LINE = Pattern.compile(
            "(cudaSafeCall\\(\\) Runtime API error|cutilCheckMsg\\(\\) CUTIL CUDA error: Kernel execution failed"
            + "|cutilCheckMsg cudaThreadSynchronize error: Kernel execution failed) in file <cudaGaussianBlur>,"
            + " line (23|24|26|37|40|51|54) : [^\n]+\\.\n");


    /** Runs the scenario in RUNS fresh child JVMs and checks each. */
    static void assertEveryRun(Supplier<Result> child, Consumer<Result> check) throws Exception {
        ChildJvm.assertEveryRun(RUNS, child, check);
    }

    static Result child(String... scenario) {
        List<String> args = new ArrayList<>(List.of("call", HostileUseTest.class.getName()));
        args.addAll(List.of(scenario));
        return ChildJvm.run(Map.of(), args.toArray(String[]::new));
    }

    static void assertOneLineAndStatus255(Result r, Pattern line) {
        assertEquals(255, r.exitCode(), r.stderr());
        assertTrue(line.matcher(r.stderr()).matches(), "exactly one error line: " + r.stderr());
    }

    static void join(List<Thread> threads) throws InterruptedException {
        for (Thread t : threads) t.join();
    }

    static int[] table(int gaussRange) {
        int[] table = new int[2 * gaussRange + 1];
        Arrays.fill(table, 1);
        return table;
    }

    /** A blur of a size image, on buffers of its own or given, repeated until the process ends. */
    record BlurLoop(int width, int height, int gaussRange) {
        long imageBuffer() {
            return CudaMem.malloc(SingleSource765KeyFilter.imageBufferBytes(width, height));
        }

        long transposedBuffer() {
            return CudaMem.malloc(SingleSource765KeyFilter.transposedBufferBytes(width, height));
        }

        void blurForever(long devImage, long devTransposed, AtomicInteger blurs) {
            int[] image = new int[width * height];
            int[] transposed = new int[width * height];
            int[] table = table(gaussRange);
            for (;;) {
                Arrays.fill(image, 0x80336699);
                SingleSource765KeyFilter.cudaGaussianBlur(gaussRange, table, image, transposed, width, height, 0, 0,
                        height, width, 0x00FF0000, 500, devImage, devTransposed);
                blurs.incrementAndGet();
            }
        }
    }

    /** Mostly runtime calls, hardly any kernel time. */
    static final BlurLoop SMALL = new BlurLoop(16, 8, 2);
    /** Long enough that a release lands inside a copy or a kernel. */
    static final BlurLoop LARGE = new BlurLoop(256, 128, 20);

    static void awaitBlurs(AtomicInteger blurs, int count) throws InterruptedException {
        while (blurs.get() < count) Thread.sleep(1);
    }

    // ---- several checks failing at the same moment ----

    /** threads bytes: each thread's first malloc, all released at once by a barrier. */
    static void failTogether(String[] args) throws Exception {
        int count = Integer.parseInt(args[0]);
        int bytes = Integer.parseInt(args[1]);
        CyclicBarrier start = new CyclicBarrier(count);
        List<Thread> threads = new ArrayList<>();
        for (int t = 0; t < count; t++) {
            threads.add(new Thread(() -> {
                CudaThread.initialize();
                try {
                    start.await();
                } catch (Exception e) {
                    throw new IllegalStateException(e);
                }
                CudaMem.malloc(bytes);
                System.out.println("malloc returned");
            }));
        }
        threads.forEach(Thread::start);
        join(threads);
    }

    @Test
    void checksFailingOnManyThreadsAtOnceEndTheProcessWithOneLine() throws Exception {
        assertEveryRun(() -> child("failTogether", "16", "-1"), r -> {
            assertEquals(255, r.exitCode(), r.stderr());
            assertEquals(MALLOC_FAILED, r.stderr());
            assertEquals("", r.stdout());
        });
    }

    @Test
    void cudaBuildWithoutADriverEndsOnceWhenEveryThreadsFirstMallocFails() throws Exception {
        Path cuda = Path.of(System.getProperty("quarvel.cudaLibraryDir", "missing"));
        assumeTrue(Files.exists(cuda.resolve("libquarvel_cuda.so")), "no CUDA build");
        assumeTrue(ChildJvm.run(cuda.toString(), Map.of(), "initialize").stdout().equals("initialize=false\n"),
                "this machine has a usable GPU");
        Pattern oneLine = Pattern.compile(
                "cudaSafeCall\\(\\) Runtime API error in file <quarvel_cuda>, line 32 : [^\n]+\\.\n");
        assertEveryRun(() -> ChildJvm.run(cuda.toString(), Map.of(), "call", HostileUseTest.class.getName(),
                "failTogether", "16", "64"), r -> {
            assertOneLineAndStatus255(r, oneLine);
            assertEquals("", r.stdout());
        });
    }

    /**
     * Eight threads in each of two class loaders (each with its own copy of the library),
     * released at once into the native that call picks out of the loader's classes.
     */
    static void atOnceInTwoLoaders(ClassLoader first, ClassLoader second,
            java.util.function.Function<ClassLoader, Runnable> call) throws Exception {
        int threadsEach = 8;
        CyclicBarrier start = new CyclicBarrier(2 * threadsEach);
        List<Thread> threads = new ArrayList<>();
        for (ClassLoader loader : List.of(first, second)) {
            Runnable nativeCall = call.apply(loader);
            for (int t = 0; t < threadsEach; t++) {
                threads.add(new Thread(() -> {
                    try {
                        start.await();
                    } catch (Exception e) {
                        throw new IllegalStateException(e);
                    }
                    nativeCall.run();
                    System.out.println("returned");  // never, where the call ends the process
                }));
            }
        }
        threads.forEach(Thread::start);
        join(threads);
    }

    /** A static method of one of the library's classes in that loader, as a call. */
    static Runnable call(ClassLoader loader, String className, String method, Class<?> parameter, Object argument) {
        try {
            java.lang.reflect.Method m = parameter == null ? Class.forName(className, true, loader).getMethod(method)
                    : Class.forName(className, true, loader).getMethod(method, parameter);
            return () -> {
                try {
                    if (parameter == null) m.invoke(null); else m.invoke(null, argument);
                } catch (ReflectiveOperationException e) {
                    throw new IllegalStateException(e);
                }
            };
        } catch (ReflectiveOperationException e) {
            throw new IllegalStateException(e);
        }
    }

    static ClassLoader jarLoader() throws Exception {
        return new URLClassLoader(new URL[] {NativeLibraryTest.JAR.toUri().toURL()}, ClassLoader.getPlatformClassLoader());
    }

    /** Two class loaders' copies of the library, whose threads' first mallocs fail at once. */
    static void failInTwoLoaders(String[] args) throws Exception {
        atOnceInTwoLoaders(jarLoader(), jarLoader(), loader -> {
            call(loader, "tesmoor.quarvel.gpgpu.CudaThread", "initialize", null, null).run();
            return call(loader, "tesmoor.quarvel.gpgpu.CudaMem", "malloc", int.class, -1);
        });
    }

    @Test
    void checksFailingAtOnceInTwoClassLoadersCopiesEndTheProcessWithOneLine(@TempDir Path scratch) throws Exception {
        NativeLibraryTest.classPathWithTheJar();
        assertEveryRun(() -> ChildJvm.run(List.of("-Djava.library.path=", "-Djava.io.tmpdir=" + scratch,
                "-Dquarvel.jar=" + NativeLibraryTest.JAR), ChildJvm.NO_TRACE, "call", HostileUseTest.class.getName(),
                "failInTwoLoaders"), r -> {
            assertEquals(255, r.exitCode(), r.stderr());
            assertEquals(MALLOC_FAILED, r.stderr());
            assertEquals("", r.stdout());
        });
    }

    /** Two class loaders' copies of the library whose threads meet the device's settings at once. */
    static void configureInTwoLoaders(String[] args) throws Exception {
        atOnceInTwoLoaders(LibraryTest.freshLoader(), LibraryTest.freshLoader(),
                loader -> call(loader, "tesmoor.quarvel.gpgpu.CudaThread", "initialize", null, null));
    }

    /** A malformed setting is one line and status 2, however many copies meet it at once. */
    @Test
    void aMalformedSettingMetByTwoClassLoadersAtOnceEndsTheProcessWithOneLine() throws Exception {
        String library = System.getProperty("java.library.path").split(":")[0] + "/libquarvel_cuda.so";
        assertEveryRun(() -> ChildJvm.run(List.of("-Dquarvel.library=" + library, "-Djava.library.path="),
                Map.of("CPUDEVICE_DEVICES", "1500000x16,fast", "CPUDEVICE_TRACE", ""), "call",
                HostileUseTest.class.getName(), "configureInTwoLoaders"), r -> {
            assertEquals(2, r.exitCode(), r.stderr());
            assertEquals("cpudevice: cannot read CPUDEVICE_DEVICES=\"1500000x16,fast\"\n", r.stderr());
            assertEquals("", r.stdout());
        });
    }

    // ---- one failure while other threads work ----

    /**
     * threads: each blurs on its own buffers, or allocates and frees in a loop; once all are
     * busy, main's malloc fails.
     */
    static void failAmongBlurs(String[] args) throws Exception {
        int count = Integer.parseInt(args[0]);
        AtomicInteger blurs = new AtomicInteger();
        for (int i = 0; i < count; i++) {
            int t = i;
            Thread blurring = new Thread(() -> {
                CudaThread.initialize();
                if (t % 3 == 2) {
                    for (;;) {
                        CudaMem.free(CudaMem.malloc(64 + t));
                        blurs.incrementAndGet();
                    }
                }
                BlurLoop loop = t % 3 == 0 ? SMALL : LARGE;
                loop.blurForever(loop.imageBuffer(), loop.transposedBuffer(), blurs);
            });
            blurring.setDaemon(true);
            blurring.start();
        }
        awaitBlurs(blurs, 2 * count);
        CudaThread.initialize();
        CudaMem.malloc(-1);
        System.out.println("malloc returned");
    }

    @Test
    void aFailureWhileOtherThreadsBlurEndsTheProcessWithItsLineOnly() throws Exception {
        assertEveryRun(() -> child("failAmongBlurs", "16"), r -> {
            assertEquals(255, r.exitCode(), r.stderr());
            assertEquals(MALLOC_FAILED, r.stderr());
            assertEquals("", r.stdout());
        });
    }

    // ---- buffers released under a running blur ----

    /** free|exit: main allocates the buffers that another thread blurs on, then releases them. */
    static void releaseWhileBlurring(String[] args) throws Exception {
        CudaThread.initialize();
        long devImage = LARGE.imageBuffer();
        long devTransposed = LARGE.transposedBuffer();
        AtomicInteger blurs = new AtomicInteger();
        Thread blurring = new Thread(() -> {
            CudaThread.initialize();
            LARGE.blurForever(devImage, devTransposed, blurs);
        });
        blurring.start();
        awaitBlurs(blurs, 2);
        if (args[0].equals("free")) {
            CudaMem.free(devImage);
        } else {
            CudaThread.exit();
        }
        blurring.join();
    }

    @ParameterizedTest(name = "{0}")
    @ValueSource(strings = {"free", "exit"})
    void buffersReleasedUnderARunningBlurEndItAtACheckLine(String release) throws Exception {
        assertEveryRun(() -> child("releaseWhileBlurring", release), r -> assertOneLineAndStatus255(r, BLUR_CHECK_LINE));
    }

    // ---- the weights rewritten while a blur runs ----

    private static final VarHandle ELEMENT = MethodHandles.arrayElementVarHandle(int[].class);

    /** blurs: one thread blurs with a table that another keeps zeroing and restoring. */
    static void rewriteTable(String[] args) throws Exception {
        int count = Integer.parseInt(args[0]);
        int width = 1024, height = 512, gaussRange = 2;
        int[] table = table(gaussRange);
        CudaThread.initialize();
        long devImage = CudaMem.malloc(SingleSource765KeyFilter.imageBufferBytes(width, height));
        long devTransposed = CudaMem.malloc(SingleSource765KeyFilter.transposedBufferBytes(width, height));
        Thread rewriting = new Thread(() -> {
            for (;;) {
                for (int i = 0; i < table.length; i++) ELEMENT.setVolatile(table, i, 0);
                for (int i = 0; i < table.length; i++) ELEMENT.setVolatile(table, i, 1);
            }
        });
        rewriting.setDaemon(true);
        rewriting.start();
        int[] image = new int[width * height];
        int[] transposed = new int[width * height];
        int blurred = 0, refused = 0;
        for (int i = 0; i < count; i++) {
            Arrays.fill(image, 0x40102030);
            try {
                SingleSource765KeyFilter.cudaGaussianBlur(gaussRange, table, image, transposed, width, height, 0, 0,
                        height, width, 0, 1000, devImage, devTransposed);
                blurred++;
                for (int p : image) {
                    if (p != 0xFF102030) throw new AssertionError("a blur of one colour gave " + Integer.toHexString(p));
                }
            } catch (IllegalArgumentException e) {
                refused++;
            }
        }
        System.out.println("blurred or refused " + (blurred + refused));
    }

    @Test
    void aWeightTableRewrittenDuringBlursIsUsedAsChecked() throws Exception {
        assertEveryRun(() -> child("rewriteTable", "40"), r -> {
            assertEquals(0, r.exitCode(), r.stderr());
            assertEquals("blurred or refused 40\n", r.stdout());
            assertEquals("", r.stderr());
        });
    }
}
