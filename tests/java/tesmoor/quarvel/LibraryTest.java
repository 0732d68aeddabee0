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

    @Test
    void cudaBuildWithoutADriverReportsNoDeviceAndEndsAtTheFirstCheckedCall() throws Exception {
        String libraryPath = libraryDir("cuda").toString();
        Result init = ChildJvm.run(libraryPath, Map.of(), "initialize");
        assumeTrue(init.stdout().equals("initialize=false\n"), "this machine has a usable GPU");
        assertEquals("", init.stderr());

        Result malloc = ChildJvm.run(libraryPath, Map.of(), "malloc", "64");
        String runtimeText = run(System.getProperty("quarvel.cudaMallocProbe")).strip();
        assertTrue(!runtimeText.isEmpty());
        assertEquals(255, malloc.exitCode());
        assertEquals("", malloc.stdout());
        assertEquals("cudaSafeCall() Runtime API error in file <quarvel_cuda>, line 32 : " + runtimeText + ".\n",
                malloc.stderr());
    }
}
