package tesmoor.quarvel;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Arrays;
import java.util.List;
import java.util.Map;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.provider.CsvSource;
import org.junit.jupiter.params.provider.ValueSource;
import tesmoor.quarvel.testing.ChildJvm;
import tesmoor.quarvel.testing.ChildJvm.Result;

/** Both builds of the library, as the JVM and the dynamic linker see them. */
class LibraryTest {
    private static final List<String> EXPORTS = List.of(
            "Java_tesmoor_quarvel_filters_SingleSource765KeyFilter_cudaGaussianBlur",
            "Java_tesmoor_quarvel_gpgpu_CudaMem_free",
            "Java_tesmoor_quarvel_gpgpu_CudaMem_malloc",
            "Java_tesmoor_quarvel_gpgpu_CudaThread_exit",
            "Java_tesmoor_quarvel_gpgpu_CudaThread_initialize");

    private static Path libraryDir(String build) {
        Path dir = Path.of(System.getProperty("quarvel." + build + "LibraryDir", "missing"));
        assumeTrue(Files.exists(dir.resolve("libquarvel_cuda.so")), "no " + build + " build");
        return dir;
    }

    private static String run(String... command) throws IOException, InterruptedException {
        Process p = new ProcessBuilder(command).redirectErrorStream(true).start();
        String out = new String(p.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
        assertEquals(0, p.waitFor(), out);
        return out;
    }

    @ParameterizedTest
    @ValueSource(strings = {"cpu", "cuda"})
    void exportsOnlyTheFiveNatives(String build) throws Exception {
        String symbols = run("nm", "-D", "--defined-only", libraryDir(build).resolve("libquarvel_cuda.so").toString());
        List<String> names = Arrays.stream(symbols.split("\n")).map(line -> line.substring(line.lastIndexOf(' ') + 1))
                .sorted().toList();
        assertEquals(EXPORTS, names, symbols);
    }

    @ParameterizedTest
    @ValueSource(strings = {"cpu", "cuda"})
    void loadsSilently(String build) {
        Result r = ChildJvm.run(libraryDir(build) + ":" + System.getProperty("java.library.path"), Map.of(), "load");
        assertEquals(0, r.exitCode(), r.stderr());
        assertEquals("", r.stdout());
        assertEquals("", r.stderr());
    }

    /** The library's classes, in a class loader of their own that sees nothing else. */
    static ClassLoader freshLoader() throws Exception {
        String jar = Arrays.stream(System.getProperty("java.class.path").split(java.io.File.pathSeparator))
                .filter(p -> p.endsWith("quarvel-nonative.jar")).findFirst().orElseThrow();
        return new java.net.URLClassLoader(new java.net.URL[] {Path.of(jar).toUri().toURL()},
                ClassLoader.getPlatformClassLoader());
    }

    /** The CPU device's worker threads in this process, by their name. */
    static long deviceWorkers() throws IOException {
        try (var tasks = Files.list(Path.of("/proc/self/task"))) {
            return tasks.filter(task -> {
                try {
                    return Files.readString(task.resolve("comm")).strip().equals("cpudevice");
                } catch (IOException gone) {
                    return false;
                }
            }).count();
        }
    }

    static long addressSpaceKb() throws IOException {
        return Files.readAllLines(Path.of("/proc/self/status")).stream().filter(l -> l.startsWith("VmSize:"))
                .mapToLong(l -> Long.parseLong(l.replaceAll("[^0-9]", ""))).findFirst().orElseThrow();
    }

    /** Loads the library in a fresh class loader, blurs once, and lets the loader go. */
    static java.lang.ref.WeakReference<ClassLoader> loadBlurAndDrop() throws Exception {
        ClassLoader loader = freshLoader();
        Class<?> thread = Class.forName("tesmoor.quarvel.gpgpu.CudaThread", true, loader);
        Class<?> mem = Class.forName("tesmoor.quarvel.gpgpu.CudaMem", true, loader);
        Class<?> filter = Class.forName("tesmoor.quarvel.filters.SingleSource765KeyFilter", true, loader);
        thread.getMethod("initialize").invoke(null);
        // An image whose passes the CPU device shares out among its workers.
        int width = 256, height = 256;
        long devImage = (long) mem.getMethod("malloc", int.class).invoke(null,
                (int) filter.getMethod("imageBufferBytes", int.class, int.class).invoke(null, width, height));
        long devTransposed = (long) mem.getMethod("malloc", int.class).invoke(null,
                (int) filter.getMethod("transposedBufferBytes", int.class, int.class).invoke(null, width, height));
        filter.getMethod("cudaGaussianBlur", int.class, int[].class, int[].class, int[].class, int.class, int.class,
                int.class, int.class, int.class, int.class, int.class, int.class, long.class, long.class)
                .invoke(null, 2, new int[] {1, 1, 1, 1, 1}, new int[width * height], new int[width * height], width,
                        height, 0, 0, height, width, 0, 500, devImage, devTransposed);
        mem.getMethod("free", long.class).invoke(null, devImage);
        mem.getMethod("free", long.class).invoke(null, devTransposed);
        thread.getMethod("exit").invoke(null);
        return new java.lang.ref.WeakReference<>(loader);
    }

    /** cycles: load, blur and unload the library again and again in one JVM. */
    static void unloadCycles(String[] args) throws Exception {
        int cycles = Integer.parseInt(args[0]);
        long before = deviceWorkers();
        long addressSpaceBefore = addressSpaceKb();
        long whileLoaded = 0;
        for (int i = 0; i < cycles; i++) {
            var loader = loadBlurAndDrop();
            whileLoaded = Math.max(whileLoaded, deviceWorkers());
            awaitUnload(loader);
        }
        System.out.println("workers " + before + " " + whileLoaded + " " + deviceWorkers() + ", address space grew "
                + (addressSpaceKb() - addressSpaceBefore) / 1024 + " MB");
    }

    /** Collects until the loader is gone and the library with it (the next load needs that). */
    static void awaitUnload(java.lang.ref.WeakReference<ClassLoader> loader) throws Exception {
        for (int i = 0; i < 500 && loader.get() != null; i++) {
            System.gc();
            Thread.sleep(10);
        }
        if (loader.get() != null) throw new AssertionError("the class loader was never collected");
        // Libraries are unloaded after their loader, by the JVM's cleaner.
        for (int i = 0; Files.readString(Path.of("/proc/self/maps")).contains("libquarvel_cuda.so"); i++) {
            if (i == 500) throw new AssertionError("the library was never unloaded");
            System.gc();
            Thread.sleep(10);
        }
    }

    @Test
    void unloadingEndsTheDeviceWorkers() {
        // JDK 17 logs an unloaded library's name after it has freed it, which AddressSanitizer
        // reports inside the JVM.
        assumeTrue(!String.valueOf(System.getenv("LD_PRELOAD")).contains("asan"), "the JVM under AddressSanitizer");
        // No trace: each copy of the library would open the trace file anew, which a trace
        // that is only ever a new file refuses.
        Result r = ChildJvm.run(Map.of("CPUDEVICE_WORKERS", "4", "CPUDEVICE_TRACE", ""), "call",
                LibraryTest.class.getName(), "unloadCycles", "40");
        assertEquals("", r.stderr());
        assertEquals(0, r.exitCode());
        String[] words = r.stdout().split("[ ,]+");
        assertEquals(List.of("0", "4", "0"), List.of(words[1], words[2], words[3]),
                "workers before, while loaded and after the cycles: " + r.stdout());
        // Each cycle's worker stacks (about 50 MB a worker) are unmapped; what the JVM itself
        // keeps of each class loader stays.
        assertTrue(Long.parseLong(words[7]) < 40 * 50, "the stacks are unmapped: " + r.stdout());
    }

    /**
     * The CUDA build's static runtime finds the driver through the dynamic loader, as
     * libcuda.so.1: with none here every call answers "insufficient driver" (35); with the
     * toolkit's stub library in its place, "stub library" (34). Either way initialize says
     * false under -Xcheck:jni with nothing on stderr, and the first checked call ends the
     * process with the runtime's own text, as a program of the toolkit's sees it.
     */
    @ParameterizedTest(name = "driver: {0}")
    @CsvSource({"none, 35", "the toolkit's stub, 34"})
    void cudaBuildFindsTheDriverAsLibcudaAndEndsAtTheFirstCheckedCall(String driver, int status,
            @TempDir Path scratch) throws Exception {
        String libraryPath = libraryDir("cuda").toString();
        Map<String, String> environment = Map.of();
        if (!driver.equals("none")) {
            Path stub = Path.of(System.getProperty("quarvel.cudaStub", "missing"));
            assumeTrue(Files.exists(stub), "no stub library of the toolkit's");
            Files.createSymbolicLink(scratch.resolve("libcuda.so.1"), stub);
            environment = Map.of("LD_LIBRARY_PATH", scratch.toString());
        }
        ProcessBuilder probe = new ProcessBuilder(System.getProperty("quarvel.cudaMallocProbe")).redirectErrorStream(true);
        probe.environment().putAll(environment);
        Process p = probe.start();
        String[] answer = new String(p.getInputStream().readAllBytes(), StandardCharsets.UTF_8).strip().split(" ", 2);
        assertEquals(0, p.waitFor());
        assumeTrue(!answer[0].equals("0"), "this machine has a usable GPU");
        assertEquals(status, Integer.parseInt(answer[0]), String.join(" ", answer));

        Result init = ChildJvm.run(List.of("-Xcheck:jni", "-Djava.library.path=" + libraryPath), environment,
                "initialize");
        assertEquals("initialize=false\n", init.stdout());
        assertEquals("", init.stderr());
        Result malloc = ChildJvm.run(libraryPath, environment, "malloc", "64");
        assertEquals(255, malloc.exitCode());
        assertEquals("", malloc.stdout());
        assertEquals("cudaSafeCall() Runtime API error in file <quarvel_cuda>, line 32 : " + answer[1] + ".\n",
                malloc.stderr());
    }
}
