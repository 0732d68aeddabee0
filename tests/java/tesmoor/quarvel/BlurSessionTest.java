package tesmoor.quarvel;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assumptions.assumeTrue;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.awt.image.BufferedImage;
import java.io.File;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.Random;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.CompletionException;
import java.util.concurrent.ExecutionException;
import java.util.function.Consumer;
import javax.imageio.ImageIO;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;
import tesmoor.quarvel.filters.SingleSource765KeyFilter;
import tesmoor.quarvel.filters.SingleSource765KeyFilterTest;
import tesmoor.quarvel.gpgpu.CudaMem;
import tesmoor.quarvel.testing.ChildJvm;
import tesmoor.quarvel.testing.ChildJvm.Result;

/** The safe API over the natives: the same bits, and every avoidable mistake refused first. */
class BlurSessionTest {
    /** The raw natives with the arguments a session passes them, on buffers of their own. */
    static int[] rawBlur(int[] pixels, int width, int height, int top, int left, int bottom, int right, int radius,
            int keyColor, int blend) {
        int[] image = pixels.clone();
        long devImage = CudaMem.malloc(SingleSource765KeyFilter.imageBufferBytes(width, height));
        long devTransposed = CudaMem.malloc(SingleSource765KeyFilter.transposedBufferBytes(width, height));
        SingleSource765KeyFilter.cudaGaussianBlur(radius, BlurSession.gaussianWeights(radius), image,
                new int[width * height], width, height, top, left, bottom, right, keyColor, blend, devImage,
                devTransposed);
        CudaMem.free(devImage);
        CudaMem.free(devTransposed);
        return image;
    }

    @ParameterizedTest(name = "{0}x{1}, region {2},{3} to {4},{5}, radius {6}")
    @CsvSource({"70, 40, 0, 0, 40, 70, 5, 850", "130, 66, 3, 7, 60, 129, 33, 1000", "240, 90, 10, 20, 80, 200, 100, 0",
        "1, 1, 0, 0, 1, 1, 0, 500"})
    void blursAsTheRawNativesAndTheReferenceDo(int width, int height, int top, int left, int bottom, int right,
            int radius, int blend) {
        int[] pixels = SingleSource765KeyFilterTest.randomPixels(new Random(width * 31 + radius), width * height);
        try (BlurSession session = BlurSession.open()) {
            int[] viaSession = pixels.clone();
            session.blur(viaSession, width, height, top, left, bottom, right, radius, 0x2060C0, blend);
            assertArrayEquals(rawBlur(pixels, width, height, top, left, bottom, right, radius, 0x2060C0, blend),
                    viaSession);
            int[] gold = pixels.clone();
            tesmoor.quarvel.filters.GaussianBlurGoldAccess.blur(radius, BlurSession.gaussianWeights(radius), gold,
                    new int[width * height], width, height, top, left, bottom, right, 0x2060C0, blend);
            assertArrayEquals(gold, viaSession, "against the reference");
        }
    }

    @Test
    void aSigmaChoosesThreeSigmasOfTapsAndItsOwnWeights() {
        int width = 90, height = 30;
        int[] pixels = SingleSource765KeyFilterTest.randomPixels(new Random(9), width * height);
        try (BlurSession session = BlurSession.open()) {
            int[] viaSession = pixels.clone();
            session.blurWithSigma(viaSession, width, height, 0, 0, height, width, 2.5, 0, 600);
            int[] gold = pixels.clone();
            tesmoor.quarvel.filters.GaussianBlurGoldAccess.blur(8, BlurSession.gaussianWeights(8, 2.5), gold,
                    new int[width * height], width, height, 0, 0, height, width, 0, 600);
            assertArrayEquals(gold, viaSession);
            assertEquals(100, BlurSession.radiusForSigma(1e6));
            assertThrows(IllegalArgumentException.class, () -> session.blurWithSigma(pixels.clone(), width, height, 0,
                    0, height, width, 0, 0, 600));
        }
    }

    @Test
    void withoutADeviceASessionDoesNotOpen() {
        Result r = ChildJvm.run(Map.of("CPUDEVICE_DEVICES", "none"), "call", BlurSessionTest.class.getName(), "openOnly");
        assertTrue(r.stderr().contains("IllegalStateException: no usable device: CudaThread.initialize() found none"),
                r.stderr());
        assertEquals(List.of("cudaGetDeviceCount count=0 -> 100"), r.trace());
    }

    static void openOnly(String[] args) {
        BlurSession.open().close();
    }

    @Test
    void theDemosSampleRoundTripsThroughABufferedImage() throws Exception {
        BufferedImage sample = ImageIO.read(new File(System.getProperty("quarvel.sample")));
        int width = sample.getWidth(), height = sample.getHeight();
        try (BlurSession session = BlurSession.open()) {
            BufferedImage blurred = session.blur(sample, 8, 0x2060C0, 850);
            assertEquals(BufferedImage.TYPE_INT_ARGB, blurred.getType());
            int[] expected = rawBlur(sample.getRGB(0, 0, width, height, null, 0, width), width, height, 0, 0, height,
                    width, 8, 0x2060C0, 850);
            assertArrayEquals(expected, blurred.getRGB(0, 0, width, height, null, 0, width));
        }
    }

    @Test
    void anotherThreadAndAClosedSessionAreRefused() throws Exception {
        BlurSession session = BlurSession.open();
        int[] image = new int[64];
        CompletableFuture<Void> elsewhere = CompletableFuture.runAsync(
                () -> session.blur(image, 8, 8, 0, 0, 8, 8, 1, 0, 500));
        ExecutionException thrown = assertThrows(ExecutionException.class, elsewhere::get);
        assertTrue(thrown.getCause() instanceof IllegalStateException, thrown.toString());
        assertTrue(thrown.getCause().getMessage().contains("cannot be used from"), thrown.getCause().getMessage());
        CompletionException closing =
                assertThrows(CompletionException.class, () -> CompletableFuture.runAsync(session::close).join());
        assertTrue(closing.getCause() instanceof IllegalStateException, closing.toString());
        session.close();
        session.close();  // twice is harmless
        assertEquals("this session is closed",
                assertThrows(IllegalStateException.class, () -> session.blur(image, 8, 8, 0, 0, 8, 8, 1, 0, 500))
                        .getMessage());
    }

    /** Each call a caller could get wrong, and what it must raise. */
    static final List<Consumer<BlurSession>> MISTAKES = List.of(
            s -> s.blur(new int[64], 8, 8, 0, 0, 8, 8, -1, 0, 500),
            s -> s.blur(new int[64], 8, 8, 0, 0, 8, 8, 101, 0, 500),
            s -> s.blur(new int[64], 8, 8, 0, 0, 8, 8, 3, 0, -1),
            s -> s.blur(new int[64], 8, 8, 0, 0, 8, 8, 3, 0, 1001),
            s -> s.blur(new int[64], 8, 8, 0, 0, 9, 8, 3, 0, 500),
            s -> s.blur(new int[64], 8, 8, 4, 0, 4, 8, 3, 0, 500),
            s -> s.blur(new int[64], 8, 8, 0, -1, 8, 8, 3, 0, 500),
            s -> s.blur(new int[64], 8, 8, 0, 3, 8, 3, 3, 0, 500),
            s -> s.blur(new int[63], 8, 8, 0, 0, 8, 8, 3, 0, 500),
            s -> s.blur(new int[64], 0, 8, 0, 0, 8, 0, 3, 0, 500),
            s -> s.blur(null, 8, 8, 0, 0, 8, 8, 3, 0, 500),
            s -> s.blur(new int[1], 65536, 32768, 0, 0, 1, 1, 3, 0, 500));

    static final String[] MESSAGES = {"radius is -1, outside 0 to 100", "radius is 101, outside 0 to 100",
        "blend is -1, outside 0 to 1000", "blend is 1001, outside 0 to 1000", "bottom is 9, outside 1 to 8",
        "bottom is 4, outside 5 to 8", "left is -1, outside 0 to 7", "right is 3, outside 4 to 8",
        "argb has 63 pixels, fewer than width * height = 64", "width is 0, not positive", "argb",
        "a 65536 x 32768 image needs 8590196736 bytes of device memory for a buffer, more than CudaMem.malloc's "
            + "int can ask for"};

    /** In a child with little heap: a 1-bit image of 576 M pixels, far past the device's limit. */
    static void blurAnImageTooLargeForTheDevice(String[] args) {
        java.awt.image.BufferedImage huge = new java.awt.image.BufferedImage(24000, 24000,
                java.awt.image.BufferedImage.TYPE_BYTE_BINARY);
        try (BlurSession session = BlurSession.open()) {
            session.blur(huge, 3, 0, 500);
            System.out.println("accepted");
        } catch (IllegalArgumentException e) {
            System.out.println("IllegalArgumentException: " + e.getMessage());
        }
    }

    @Test
    void anImageTooLargeForTheDeviceIsRefusedBeforeItIsCopied() {
        Result r = ChildJvm.run(List.of("-Xmx1g", "-Djava.library.path=" + System.getProperty("java.library.path")),
                Map.of(), "call", BlurSessionTest.class.getName(), "blurAnImageTooLargeForTheDevice");
        assertEquals(0, r.exitCode(), r.stderr());
        assertEquals("IllegalArgumentException: a 24000 x 24000 image needs 2304096000 bytes of device memory for a "
                + "buffer, more than CudaMem.malloc's int can ask for\n", r.stdout(), r.stderr());
    }

    /** Makes every mistake on a fresh session; prints what each raised. */
    static void makeMistakes(String[] args) {
        try (BlurSession session = BlurSession.open()) {
            System.out.println("opened");
            for (Consumer<BlurSession> mistake : MISTAKES) {
                try {
                    mistake.accept(session);
                    System.out.println("accepted");
                } catch (RuntimeException e) {
                    System.out.println(e.getClass().getSimpleName() + ": " + e.getMessage());
                }
            }
            System.out.println("refused");
        }
    }

    @Test
    void everyMistakeIsRefusedByNameBeforeAnyNativeCall() {
        Result r = ChildJvm.run(Map.of(), "call", BlurSessionTest.class.getName(), "makeMistakes");
        assertEquals("", r.stderr());
        List<String> lines = r.stdout().lines().toList();
        assertEquals(MISTAKES.size() + 2, lines.size(), r.stdout());
        for (int i = 0; i < MESSAGES.length; i++) {
            String expected = (i == 10 ? "NullPointerException: " : "IllegalArgumentException: ") + MESSAGES[i];
            assertEquals(expected, lines.get(i + 1));
        }
        // Only the device choice when it opened, and the release when it closed.
        List<String> calls = r.trace().stream().map(l -> l.substring(0, l.indexOf(' '))).distinct().toList();
        assertEquals(List.of("cudaGetDeviceCount", "cudaGetDeviceProperties", "cudaDeviceGetAttribute", "cudaSetDevice",
                "cudaFree", "cudaDeviceReset"), calls, r.trace().toString());
    }

    /** Blurs images of rising size, each several times, on one session. */
    static void growing(String[] args) {
        try (BlurSession session = BlurSession.open()) {
            Random rng = new Random(5);
            for (int size = 8; size <= 256; size *= 2) {
                for (int round = 0; round < 5; round++) {
                    int width = size, height = size / 2 + 1;
                    int[] image = SingleSource765KeyFilterTest.randomPixels(rng, width * height);
                    int[] expected = rawBlur(image, width, height, 0, 0, height, width, 4, 0x102030, 700);
                    session.blur(image, width, height, 0, 0, height, width, 4, 0x102030, 700);
                    if (!java.util.Arrays.equals(expected, image)) throw new AssertionError("size " + size);
                }
            }
        }
        System.out.println("done");
    }

    @Test
    void buffersGrowWithTheImagesAndNothingLeaks() {
        Result r = ChildJvm.run(Map.of(), "call", BlurSessionTest.class.getName(), "growing");
        assertEquals("done\n", r.stdout(), r.stderr());
        List<String> mallocs = r.calls("cudaMalloc");
        List<String> frees = new ArrayList<>(r.calls("cudaFree"));
        frees.removeIf(f -> f.contains("ptr=null"));
        assertEquals(mallocs.size(), frees.size(), "every buffer freed: " + r.trace());
        // 6 sizes x 5 rounds of raw blurs allocate 2 each; the session grows twice per size only.
        assertEquals(6 * 5 * 2 + 6 * 2, mallocs.size());
    }

    /** The reference blur of a copy, with the session's weights. */
    static int[] gold(int[] pixels, int width, int height, int top, int left, int bottom, int right, int radius,
            int keyColor, int blend) {
        int[] image = pixels.clone();
        tesmoor.quarvel.filters.GaussianBlurGoldAccess.blur(radius, BlurSession.gaussianWeights(radius), image,
                new int[width * height], width, height, top, left, bottom, right, keyColor, blend);
        return image;
    }

    /** A session's blur of a copy, checked against the reference; fails the child if it differs. */
    static void blurExactly(BlurSession session, long seed) {
        int width = 48, height = 20;
        int[] pixels = SingleSource765KeyFilterTest.randomPixels(new Random(seed), width * height);
        int[] image = pixels.clone();
        session.blur(image, width, height, 2, 3, 19, 45, 6, 0x2060C0, 800);
        if (!java.util.Arrays.equals(gold(pixels, width, height, 2, 3, 19, 45, 6, 0x2060C0, 800), image)) {
            throw new AssertionError("a blur differs from the reference (seed " + seed + ")");
        }
    }

    /** A helper's session inside its caller's, and raw natives beside both, on one thread. */
    static void nested(String[] args) {
        try (BlurSession outer = BlurSession.open()) {
            blurExactly(outer, 1);
            try (BlurSession inner = BlurSession.open()) {
                blurExactly(inner, 2);
                tesmoor.quarvel.gpgpu.CudaThread.initialize();
                rawBlur(new int[64], 8, 8, 0, 0, 8, 8, 2, 0, 500);
                tesmoor.quarvel.gpgpu.CudaThread.exit();
                blurExactly(inner, 3);
            }
            blurExactly(outer, 4);
        }
        System.out.println("exact");
    }

    @Test
    void nestedSessionsAndRawNativesBesideThemLeaveEachOthersBuffersAlone() {
        Result r = ChildJvm.run(Map.of(), "call", BlurSessionTest.class.getName(), "nested");
        assertEquals("exact\n", r.stdout(), r.stderr());
        assertEquals(0, r.exitCode());
    }

    /** count: sessions on virtual threads, each blurring several times and yielding between. */
    static void onVirtualThreads(String[] args) throws Exception {
        int count = Integer.parseInt(args[0]);
        java.util.concurrent.atomic.AtomicInteger exact = new java.util.concurrent.atomic.AtomicInteger();
        java.util.concurrent.ExecutorService virtual = (java.util.concurrent.ExecutorService)
                java.util.concurrent.Executors.class.getMethod("newVirtualThreadPerTaskExecutor").invoke(null);
        try {
            List<java.util.concurrent.Future<?>> sessions = new ArrayList<>();
            for (int t = 0; t < count; t++) {
                long seed = t;
                sessions.add(virtual.submit(() -> {
                    try (BlurSession session = BlurSession.open()) {
                        for (int i = 0; i < 4; i++) {
                            blurExactly(session, seed * 10 + i);
                            Thread.sleep(1);  // off its carrier, and maybe back on another
                        }
                    }
                    exact.incrementAndGet();
                    return null;
                }));
            }
            for (java.util.concurrent.Future<?> session : sessions) session.get();
        } finally {
            virtual.shutdown();
        }
        System.out.println("exact=" + exact);
    }

    @Test
    void sixtyFourSessionsOnVirtualThreadsThatShareCarriersEachBlurExactly() throws Exception {
        org.junit.jupiter.api.Assumptions.assumeTrue(Runtime.version().feature() >= 21, "no virtual threads before JDK 21");
        ChildJvm.assertEveryRun(12, () -> ChildJvm.run(List.of("-Djava.library.path=" + System.getProperty(
                "java.library.path"), "-Djdk.virtualThreadScheduler.parallelism=2"), Map.of(), "call",
                BlurSessionTest.class.getName(), "onVirtualThreads", "64"), r -> {
            assertEquals("exact=64\n", r.stdout(), r.stderr());
            assertEquals(0, r.exitCode());
        });
    }

    /** Sessions never closed: half forgotten by a live thread, half left by threads that ended. */
    static void abandon(String[] args) throws Exception {
        int count = Integer.parseInt(args[0]);
        for (int i = 0; i < count; i++) blurExactly(BlurSession.open(), i);
        for (int i = 0; i < count; i++) {
            long seed = 100 + i;
            Thread t = new Thread(() -> blurExactly(BlurSession.open(), seed));
            t.start();
            t.join();
        }
        java.nio.file.Path trace = java.nio.file.Path.of(System.getenv("CPUDEVICE_TRACE"));
        for (int wait = 0; wait < 500; wait++) {
            System.gc();
            Thread.sleep(20);
            if (java.nio.file.Files.readAllLines(trace).stream().filter(l -> l.startsWith("cudaDeviceReset")).count() > 0) {
                break;
            }
        }
        System.out.println("done");
    }

    /** A session that blurs, waits longer than its thread's idle time, and blurs again. */
    static void idleBetweenBlurs(String[] args) throws Exception {
        try (BlurSession session = BlurSession.open()) {
            blurExactly(session, 1);
            Thread.sleep(33_000);
            System.out.println("idle threads: " + Thread.getAllStackTraces().keySet().stream()
                    .filter(t -> t.getName().startsWith("quarvel-session-")).count());
            blurExactly(session, 2);
        }
        System.out.println("done");
    }

    /**
     * An idle session's thread hands its device use back (buffers freed, device released)
     * before it ends, and the next blur begins it again on a new thread, exactly.
     */
    @Test
    void anIdleSessionsThreadHandsItsDeviceBackAndTheNextBlurBeginsAgain() {
        Result r = ChildJvm.run(Map.of(), "call", BlurSessionTest.class.getName(), "idleBetweenBlurs");
        assertEquals("idle threads: 0\ndone\n", r.stdout(), r.stderr());
        List<String> calls = r.trace().stream().filter(l -> !l.contains("ptr=null"))
                .map(l -> l.substring(0, l.indexOf(' ')))
                .filter(c -> List.of("cudaSetDevice", "cudaMalloc", "cudaFree", "cudaDeviceReset").contains(c))
                .collect(java.util.stream.Collectors.toList());
        List<String> oneUse = List.of("cudaSetDevice", "cudaMalloc", "cudaMalloc", "cudaFree", "cudaFree",
                "cudaDeviceReset");
        List<String> twice = new ArrayList<>(oneUse);
        twice.addAll(oneUse);
        assertEquals(twice, calls);
    }

    /** count: sessions opened, used once and dropped, one after another. */
    static void dropMany(String[] args) {
        int count = Integer.parseInt(args[0]);
        for (int i = 0; i < count; i++) blurExactly(BlurSession.open(), i);
        System.out.println("done");
    }

    /**
     * Thousands of sessions dropped without close(), under a process limit of an ordinary
     * account far below their number: each holds a thread only until the collector finds it,
     * so every open still gets one. (ulimit -u binds accounts other than root.)
     */
    @Test
    void droppedSessionsNeverRunTheProcessOutOfThreads() throws Exception {
        if (!NativeLibraryTrustTest.isRoot()) System.out.println("note: ulimit -u needs another account (root); skipped");
        assumeTrue(NativeLibraryTrustTest.isRoot(), "ulimit -u binds another account only");
        Result r = ChildJvm.run(List.of("setpriv", "--reuid=" + ChildJvm.unusedUid(1), "--regid=65534", "--clear-groups", "--", "bash",
                "-c", "ulimit -u 120 && exec \"$@\"", "bash"), System.getProperty("java.class.path"),
                List.of("-Djava.library.path=" + System.getProperty("java.library.path")),
                Map.of("CPUDEVICE_TRACE", "", "CPUDEVICE_WORKERS", "2"), "call", BlurSessionTest.class.getName(),
                "dropMany", "3000");
        assertEquals(0, r.exitCode(), r.stderr());
        // The end, and besides it only what the JVM itself says of each thread it could not
        // start, which it may print after the end too.
        List<String> lines = r.stdout().lines().collect(java.util.stream.Collectors.toList());
        assertEquals(1, lines.stream().filter(l -> l.equals("done")).count(), r.stdout());
        assertTrue(lines.stream().allMatch(l -> l.equals("done") || l.contains("[warning][os,thread] Failed to start")),
                r.stdout());
    }

    /**
     * In a child: a session whose thread has ended on its idle timer (shortened here) is
     * closed while the process can start no thread; close() returns, and says so.
     */
    static void closeWhileNoThreadCanStart(String[] args) throws Exception {
        BlurSession session = BlurSession.open();
        blurExactly(session, 0);
        java.lang.reflect.Field deviceField = BlurSession.class.getDeclaredField("device");
        deviceField.setAccessible(true);
        Object device = deviceField.get(session);
        java.lang.reflect.Field threadField = device.getClass().getDeclaredField("thread");
        threadField.setAccessible(true);
        java.lang.reflect.Field idleField = device.getClass().getDeclaredField("idleNanos");
        idleField.setAccessible(true);
        idleField.setLong(device, 10_000_000);
        Thread thread = (Thread) threadField.get(device);
        java.util.concurrent.locks.LockSupport.unpark(thread);  // to wait again, for the shorter spell
        thread.join();
        java.util.concurrent.CountDownLatch release = new java.util.concurrent.CountDownLatch(1);
        List<Thread> held = new ArrayList<>();
        try {
            for (;;) {
                Thread t = new Thread(() -> {
                    try {
                        release.await();
                    } catch (InterruptedException e) {
                        // ends
                    }
                });
                t.setDaemon(true);
                t.start();
                held.add(t);
            }
        } catch (OutOfMemoryError e) {
            System.out.println("threads taken: " + held.size());
        }
        session.close();
        System.out.println("closed");
        release.countDown();
    }

    @Test
    void closeReturnsWhenTheSessionsThreadHasEndedAndNoneCanStart() throws Exception {
        if (!NativeLibraryTrustTest.isRoot()) System.out.println("note: ulimit -u needs another account (root); skipped");
        assumeTrue(NativeLibraryTrustTest.isRoot(), "ulimit -u binds another account only");
        Result r = ChildJvm.run(List.of("setpriv", "--reuid=" + ChildJvm.unusedUid(1), "--regid=65534", "--clear-groups", "--",
                "bash", "-c", "ulimit -u 120 && exec \"$@\"", "bash"), System.getProperty("java.class.path"),
                List.of("-Djava.library.path=" + System.getProperty("java.library.path")),
                Map.of("CPUDEVICE_TRACE", "", "CPUDEVICE_WORKERS", "2"), "call", BlurSessionTest.class.getName(),
                "closeWhileNoThreadCanStart");
        assertEquals(0, r.exitCode(), r.stderr());
        assertTrue(r.stdout().lines().anyMatch(l -> l.startsWith("threads taken: ")), r.stdout());
        assertTrue(r.stdout().lines().anyMatch(l -> l.equals("closed")), r.stdout());
    }

    @Test
    void abandonedSessionsFreeTheirBuffersOnTheirOwnThreadsOnceUnreachable() {
        Result r = ChildJvm.run(Map.of(), "call", BlurSessionTest.class.getName(), "abandon", "10");
        assertEquals("done\n", r.stdout(), r.stderr());
        List<String> mallocs = r.calls("cudaMalloc");
        assertEquals(2 * 2 * 10, mallocs.size());
        List<String> frees = new ArrayList<>(r.calls("cudaFree"));
        frees.removeIf(f -> f.contains("ptr=null"));
        for (String malloc : mallocs) {
            String address = malloc.replaceAll(".*ptr=(\\S+).*", "$1");
            assertEquals(1, frees.stream().filter(f -> f.startsWith("cudaFree ptr=" + address + "+0 ")).count(),
                    "freed once: " + malloc + "; the frees: " + frees);
        }
        assertEquals(List.of("cudaDeviceReset -> 0"), r.calls("cudaDeviceReset"), "reset by the last session only");
    }

    @Test
    void aKeyColourWithAlphaBlursAsItsRgbAlone() {
        int width = 40, height = 12;
        int[] pixels = SingleSource765KeyFilterTest.randomPixels(new Random(12), width * height);
        try (BlurSession session = BlurSession.open()) {
            int[] withAlpha = pixels.clone();
            session.blur(withAlpha, width, height, 0, 0, height, width, 3, new java.awt.Color(0x20, 0x60, 0xC0).getRGB(),
                    500);
            assertArrayEquals(gold(pixels, width, height, 0, 0, height, width, 3, 0x2060C0, 500), withAlpha);
        }
    }

    @Test
    void everySigmaGivesTheDocumentedWeights() {
        assertArrayEquals(new int[] {554, 2484, 4096, 2484, 554}, BlurSession.gaussianWeights(2, 1.0));
        assertArrayEquals(new int[] {1, 1, 1, 4096, 1, 1, 1}, BlurSession.gaussianWeights(3, 1e-200));
        assertArrayEquals(new int[] {1, 4096, 1}, BlurSession.gaussianWeights(1, Double.MIN_VALUE));
        assertArrayEquals(new int[] {4096, 4096, 4096}, BlurSession.gaussianWeights(1, 1e200));
        assertEquals(8, BlurSession.radiusForSigma(2.5));
        assertEquals(1, BlurSession.radiusForSigma(Double.MIN_VALUE));
    }

    @Test
    void blurOverKeepsTheOriginalWhereTheBlurWritesNothing() throws Exception {
        int width = 60, height = 30, top = 4, left = 5, bottom = 25, right = 50;
        int[] pixels = SingleSource765KeyFilterTest.randomPixels(new Random(30), width * height);
        int[] blurred = gold(pixels, width, height, top, left, bottom, right, 7, 0x2060C0, 700);
        int[] expected = pixels.clone();
        for (int y = top; y < bottom; y++) {
            for (int x = left; x < right; x++) {
                if (pixels[y * width + x] >>> 24 != 255) expected[y * width + x] = blurred[y * width + x];
            }
        }
        BufferedImage sample = ImageIO.read(new File(System.getProperty("quarvel.sample")));
        try (BlurSession session = BlurSession.open()) {
            int[] over = pixels.clone();
            session.blurOver(over, width, height, top, left, bottom, right, 7, 0x2060C0, 700);
            assertArrayEquals(expected, over);
            int w = sample.getWidth(), h = sample.getHeight();
            int[] original = sample.getRGB(0, 0, w, h, null, 0, w);
            int[] whole = original.clone();
            session.blurOver(whole, w, h, 0, 0, h, w, 8, 0x2060C0, 850);
            assertArrayEquals(whole, session.blurOver(sample, 8, 0x2060C0, 850).getRGB(0, 0, w, h, null, 0, w));
        }
    }
}
