package tesmoor.quarvel;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.awt.EventQueue;
import java.awt.Rectangle;
import java.awt.image.BufferedImage;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.Random;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.TimeUnit;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import tesmoor.quarvel.filters.SingleSource765KeyFilterTest;
import tesmoor.quarvel.testing.ChildJvm;
import tesmoor.quarvel.testing.ChildJvm.Result;

/** The ops for any thread, on the library's own device use, and what a session says of its device. */
class SharedDeviceTest {
    static final int KEY = 0x2060C0, BLEND = 850, ROUNDS = 12;

    /** Images of several sizes, small ones and one the CPU device shares out among its workers. */
    static final int[][] SIZES = {{31, 17}, {64, 64}, {200, 120}, {512, 300}};

    static int[] pixels(int[] size) {
        return SingleSource765KeyFilterTest.randomPixels(new Random(size[0] * 1000L + size[1]), size[0] * size[1]);
    }

    static BufferedImage image(int[] size, int[] pixels) {
        BufferedImage image = new BufferedImage(size[0], size[1], BufferedImage.TYPE_4BYTE_ABGR);
        image.setRGB(0, 0, size[0], size[1], pixels, 0, size[0]);
        return image;
    }

    /** Blurs each size ROUNDS times with the shared op, each result checked; the number of mismatches. */
    static int blurAndCheck(BlurOp op, List<int[]> expected, String who) {
        int mismatches = 0;
        for (int round = 0; round < ROUNDS; round++) {
            for (int s = 0; s < SIZES.length; s++) {
                int[] size = SIZES[s];
                BufferedImage src = image(size, pixels(size));
                BufferedImage out = op.filter(src, round % 2 == 0 ? null : src);
                int[] got = out.getRGB(0, 0, size[0], size[1], null, 0, size[0]);
                if (!java.util.Arrays.equals(expected.get(s), got)) {
                    System.out.println(who + ": " + size[0] + " x " + size[1] + " differs in round " + round);
                    mismatches++;
                }
            }
        }
        return mismatches;
    }

    /** The cpudevice workers and the library's Java threads now in this process. */
    static long libraryThreads() throws Exception {
        long workers;
        try (Stream<Path> tasks = Files.list(Path.of("/proc/self/task"))) {
            workers = tasks.filter(task -> {
                try {
                    return Files.readString(task.resolve("comm")).trim().equals("cpudevice");
                } catch (java.io.IOException ended) {
                    return false;
                }
            }).count();
        }
        return workers + Thread.getAllStackTraces().keySet().stream().filter(t -> t.getName().startsWith("quarvel-")).count();
    }

    /**
     * In a child: one op shared by the event thread, a pool of 8 threads and (where the JDK
     * has them) 64 virtual threads at once, every result the session's; then the idle spell,
     * after which no thread of the library is left.
     */
    static void shareOneOp(String[] args) throws Exception {
        int radius = 5;
        Rectangle region = null;
        List<int[]> expected = new ArrayList<>();
        try (BlurSession session = BlurSession.open()) {
            for (int[] size : SIZES) {
                BufferedImage out = session.blurOver(image(size, pixels(size)), null, region, radius, KEY, BLEND);
                expected.add(out.getRGB(0, 0, size[0], size[1], null, 0, size[0]));
            }
        }
        BlurOp op = BlurOp.over(radius, KEY, BLEND);
        List<Future<Integer>> runs = new ArrayList<>();
        ExecutorService pool = Executors.newFixedThreadPool(8);
        ExecutorService virtual = virtualThreads();
        for (int t = 0; t < 8; t++) runs.add(pool.submit(() -> blurAndCheck(op, expected, "pool")));
        if (virtual != null) {
            for (int t = 0; t < 64; t++) runs.add(virtual.submit(() -> blurAndCheck(op, expected, "virtual")));
        }
        int[] onEventThread = new int[1];
        EventQueue.invokeAndWait(() -> onEventThread[0] = blurAndCheck(op, expected, "event thread"));
        int mismatches = onEventThread[0];
        for (Future<Integer> run : runs) mismatches += run.get();
        pool.shutdown();
        if (virtual != null) virtual.shutdown();
        pool.awaitTermination(1, TimeUnit.MINUTES);
        System.out.println("callers " + (runs.size() + 1) + ", mismatches " + mismatches);
        long start = System.nanoTime();
        while (libraryThreads() != 0 && System.nanoTime() - start < TimeUnit.SECONDS.toNanos(30)) Thread.sleep(100);
        System.out.println("library threads after the idle spell: " + libraryThreads());
        // The next blur starts them again.
        System.out.println("again: mismatches " + blurAndCheck(op, expected, "again"));
    }

    /** Executors.newVirtualThreadPerTaskExecutor() where the JDK has it (21 on), else null. */
    static ExecutorService virtualThreads() {
        try {
            return (ExecutorService) Executors.class.getMethod("newVirtualThreadPerTaskExecutor").invoke(null);
        } catch (ReflectiveOperationException e) {
            return null;
        }
    }

    @Test
    void oneOpServesTheEventThreadAPoolAndVirtualThreadsAtOnceThenLeavesNoThread() {
        Result r = ChildJvm.run(ChildJvm.NO_TRACE, "call", SharedDeviceTest.class.getName(), "shareOneOp");
        assertEquals(0, r.exitCode(), r.stderr());
        int callers = virtualThreads() != null ? 73 : 9;
        assertEquals("callers " + callers + ", mismatches 0\nlibrary threads after the idle spell: 0\nagain: mismatches 0\n",
                r.stdout(), r.stderr());
    }

    /** In a child: a blur on the shared use, then the end of main with its thread still there. */
    static void blurThenEnd(String[] args) {
        int[] size = SIZES[3];
        BlurOp.alone(new Rectangle(3, 4, 100, 80), 9, KEY, BLEND).filter(image(size, pixels(size)), null);
        System.out.println("blurred");
    }

    @Test
    void theJvmEndsCleanlyWithTheSharedUseStillOpen() {
        Result r = ChildJvm.run(ChildJvm.NO_TRACE, "call", SharedDeviceTest.class.getName(), "blurThenEnd");
        assertEquals(0, r.exitCode(), r.stderr());
        assertEquals("blurred\n", r.stdout());
        assertEquals("", r.stderr());
    }

    @Test
    void aSessionNamesTheProcessorOrTheGpus(@TempDir Path scratch) throws Exception {
        try (BlurSession session = BlurSession.open()) {
            int cpus = Runtime.getRuntime().availableProcessors();
            String model = DeviceDescription.firstValue(DeviceDescription.CPU_INFO, "model name");
            assertTrue(session.description().startsWith("the CPU build, on the CPU device: " + cpus + " CPU"),
                    session.description());
            if (model != null) assertTrue(session.description().contains(" of " + model), session.description());
        }
        // The driver's folders, as its kernel module writes them, in bus order; a folder
        // without a readable model is left out, and control characters never pass.
        for (String[] gpu : new String[][] {{"0000:41:00.0", "Model: \t NVIDIA RTX A6000\nIRQ:  145\n"},
                {"0000:01:00.0", "Model: \t NVIDIA GeForce RTX 4090\u001b[2J\nIRQ:  144\n"}, {"0000:81:00.0", "IRQ: 1\n"}}) {
            Files.createDirectories(scratch.resolve(gpu[0]));
            Files.writeString(scratch.resolve(gpu[0]).resolve("information"), gpu[1]);
        }
        assertEquals(List.of("NVIDIA GeForce RTX 4090[2J", "NVIDIA RTX A6000"), DeviceDescription.gpuModels(scratch));
        assertEquals(List.of(), DeviceDescription.gpuModels(scratch.resolve("absent")));
    }
}
