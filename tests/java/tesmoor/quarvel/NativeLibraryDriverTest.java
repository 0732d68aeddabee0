package tesmoor.quarvel;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.security.MessageDigest;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.HexFormat;
import java.util.List;
import java.util.Map;
import java.util.jar.JarEntry;
import java.util.jar.JarFile;
import java.util.jar.JarOutputStream;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;
import tesmoor.quarvel.testing.ChildJvm.Result;

/**
 * The loader's automatic choice where an NVIDIA driver is present, in child JVMs each in a
 * private mount namespace that shows one: {@code /proc/driver/nvidia/version} stating the
 * version given, and the toolkit's stub library as {@code libcuda.so.1} on an overlay of the
 * system's library folder; or WSL 2's layout, the stub in {@code /usr/lib/wsl/lib} and no
 * {@code /proc/driver/nvidia}. Needs root (for unshare and mount); skipped with a note elsewhere.
 */
class NativeLibraryDriverTest {
    private static final String CUDA_SLOT = "tesmoor/quarvel/native/linux-x86_64/cuda/";
    /** What a driver's kernel module says of itself, the open one and the proprietary one, with the version in its place. */
    private static final Map<String, String> VERSION_FILE = Map.of(
            "open", "NVRM version: NVIDIA UNIX Open Kernel Module for x86_64  %s  Release Build  (builder@host)  2025\n"
                    + "GCC version:  gcc version 12.2.0 (Debian 12.2.0-14+deb12u1)\n",
            "proprietary", "NVRM version: NVIDIA UNIX x86_64 Kernel Module  %s  Sat May 24 07:21:28 UTC 2025\n"
                    + "GCC version:  gcc version 12.2.0 (Debian 12.2.0-14+deb12u1)\n");
    /** Shows the driver, then runs the JVM: the folders come in the environment. */
    private static final String SHOW_A_DRIVER = "set -e\n"
            + "mount --make-rprivate /\n"
            + "mount -t tmpfs -o mode=755 none /proc/driver\n"
            + "if [ -n \"$DRIVER_VERSION\" ]; then mkdir /proc/driver/nvidia; fi\n"
            + "case \"$DRIVER_VERSION\" in\n"
            + "  fifo) mkfifo /proc/driver/nvidia/version ;;\n"
            + "  large) truncate -s 200M /proc/driver/nvidia/version ;;\n"
            + "  ?*) cp \"$DRIVER_VERSION\" /proc/driver/nvidia/version ;;\n"
            + "esac\n"
            + "mount -t overlay overlay -o \"lowerdir=$LIBRARIES,upperdir=$UPPER,workdir=$WORK\" \"$LIBRARIES\"\n"
            + "exec \"$@\"\n";

    @BeforeAll
    static void needsRootAndAJarWithTheCudaBuild() throws Exception {
        boolean canShow = System.getProperty("os.arch").equals("amd64")
                && new ProcessBuilder("unshare", "-m", "true").start().waitFor() == 0;
        if (!canShow) System.out.println("note: NativeLibraryDriverTest needs root on x86-64 (unshare -m); skipped");
        assumeTrue(canShow, "a private mount namespace needs root");
        try (JarFile jar = new JarFile(NativeLibraryTest.JAR.toFile())) {
            assumeTrue(jar.getEntry(CUDA_SLOT + "libquarvel_cuda.so") != null, "no CUDA build in the jar");
        }
        assumeTrue(Files.exists(Path.of(System.getProperty("quarvel.cudaStub", "missing"))), "no stub libcuda.so");
    }

    /** The jar with its CUDA build made to need glibc 2.99, described as shipped so that only the load fails. */
    static Path jarWhoseCudaBuildCannotLoad(Path scratch) throws Exception {
        Path copy = scratch.resolve("quarvel-glibc-2.99.jar");
        try (JarFile jar = new JarFile(NativeLibraryTest.JAR.toFile());
                JarOutputStream out = new JarOutputStream(Files.newOutputStream(copy))) {
            byte[] library = jar.getInputStream(jar.getEntry(CUDA_SLOT + "libquarvel_cuda.so")).readAllBytes();
            String text = new String(library, StandardCharsets.ISO_8859_1);
            assertTrue(text.contains("GLIBC_2.17\0"), "the CUDA build names GLIBC_2.17");
            library = text.replace("GLIBC_2.17\0", "GLIBC_2.99\0").getBytes(StandardCharsets.ISO_8859_1);
            String sha256 = HexFormat.of().formatHex(MessageDigest.getInstance("SHA-256").digest(library));
            for (JarEntry entry : jar.stream().toList()) {
                out.putNextEntry(new JarEntry(entry.getName()));
                if (entry.getName().equals(CUDA_SLOT + "libquarvel_cuda.so")) {
                    out.write(library);
                } else if (entry.getName().equals(CUDA_SLOT + "quarvel-build.properties")) {
                    String description = new String(jar.getInputStream(entry).readAllBytes(), StandardCharsets.UTF_8);
                    out.write(description.replaceAll("sha256=[0-9a-f]+", "sha256=" + sha256)
                            .getBytes(StandardCharsets.UTF_8));
                } else {
                    try (InputStream in = jar.getInputStream(entry)) {
                        in.transferTo(out);
                    }
                }
                out.closeEntry();
            }
        }
        return copy;
    }

    /**
     * The child JVM in a namespace that shows a driver of this version ("wsl" for WSL 2's
     * layout: no /proc/driver/nvidia, the library in /usr/lib/wsl/lib), loading from this jar.
     */
    static Result withADriver(Path scratch, String version, Path jar, String scenario, String... options)
            throws IOException {
        Path driver = Files.createDirectories(scratch.resolve("driver"));
        boolean wsl = version.equals("wsl");
        boolean forged = version.equals("fifo") || version.equals("large");
        Path upper = Files.createDirectories(driver.resolve("upper"));
        Path versionFile = driver.resolve("version");
        if (wsl) {
            Files.createDirectories(upper.resolve("wsl/lib"));
            Files.createSymbolicLink(upper.resolve("wsl/lib/libcuda.so.1"), Path.of(System.getProperty("quarvel.cudaStub")));
        } else if (!forged) {
            String[] moduleAndVersion = version.split(" ");
            Files.writeString(versionFile, String.format(VERSION_FILE.get(moduleAndVersion[0]), moduleAndVersion[1]));
            Files.createSymbolicLink(upper.resolve("libcuda.so.1"), Path.of(System.getProperty("quarvel.cudaStub")));
        }
        Map<String, String> environment = new HashMap<>(Map.of("DRIVER_VERSION",
                wsl ? "" : forged ? version : versionFile.toString(),
                "LIBRARIES", wsl ? "/usr/lib" : "/usr/lib/x86_64-linux-gnu", "UPPER", upper.toString(),
                "WORK", Files.createDirectories(driver.resolve("work")).toString()));
        // As WSL's own set-up has it, the dynamic loader finds the driver's library there.
        if (wsl) environment.put("LD_LIBRARY_PATH", "/usr/lib/wsl/lib");
        String classPath = NativeLibraryTest.classPathWithTheJar().replace(NativeLibraryTest.JAR.toString(),
                jar.toString());
        List<String> jvmOptions = new ArrayList<>(List.of(options));
        jvmOptions.add("-Dquarvel.jar=" + jar);
        return NativeLibraryTest.fromTheJarRunning(List.of("unshare", "-m", "sh", "-c", SHOW_A_DRIVER, "sh"), classPath,
                environment, scratch, scenario, jvmOptions.toArray(String[]::new));
    }

    /**
     * The stub is a driver's library with no device behind it, as on a machine with only
     * older cards, CUDA_VISIBLE_DEVICES="" or a container that sees the driver but no GPU:
     * the CUDA build, asked, chooses none, and the CPU build serves instead.
     */
    @ParameterizedTest(name = "driver {0}, the CUDA build {1}: {2}")
    @CsvSource(delimiter = ';', value = {
        "proprietary 575.57.08; as shipped; the NVIDIA driver 575.57.08 is older than the 580 that CUDA 13 needs",
        "open 575.64; as shipped; the NVIDIA driver 575.64 is older than the 580",
        "open 580.65.06; needing glibc 2.99; driver 580.65.06, but the CUDA build was passed over (",
        "proprietary 580.65.06; as shipped; no device the CUDA build can use: CudaThread.initialize() found none "
            + "(driver 580.65.06), so the CPU build stands in for the GPU",
        "open 1000.1; as shipped; no device the CUDA build can use: CudaThread.initialize() found none (driver 1000.1)",
        "wsl; as shipped; no device the CUDA build can use: CudaThread.initialize() found none "
            + "(WSL 2's NVIDIA driver, /usr/lib/wsl/lib/libcuda.so.1)",
    })
    void autoTakesTheCudaBuildOnlyWhereItWouldChooseADevice(String version, String cudaBuild, String reason,
            @TempDir Path scratch) throws Exception {
        Path jar = cudaBuild.equals("as shipped") ? NativeLibraryTest.JAR : jarWhoseCudaBuildCannotLoad(scratch);
        Result r = withADriver(scratch, version, jar, "describe");
        assertEquals(0, r.exitCode(), r.stderr());
        assertEquals("cpu", NativeLibraryTest.line(r, "build"), r.stdout() + r.stderr());
        assertTrue(NativeLibraryTest.line(r, "reason").contains(reason), NativeLibraryTest.line(r, "reason"));
        assertEquals("true", NativeLibraryTest.line(r, "available"));
        assertEquals("exact", NativeLibraryTest.line(r, "blur"));
        if (!cudaBuild.equals("as shipped")) {
            assertTrue(NativeLibraryTest.line(r, "reason").contains("requires glibc 2.99 or newer"),
                    NativeLibraryTest.line(r, "reason"));
        }
        System.out.println("auto with driver " + version + ", the CUDA build " + cudaBuild + ": loaded in "
                + NativeLibraryTest.line(r, "loadMillis") + " ms");
    }

    /**
     * A version file that is no file the kernel writes (only root can put one there): a FIFO
     * that no one writes, a file of 200 MB. The loader reads neither, and the CPU build serves.
     */
    @ParameterizedTest(name = "a version file that is {0}")
    @CsvSource(delimiter = ';', value = {"fifo; not a regular file", "large; larger than 4096 bytes"})
    void aForgedVersionFileNeitherBlocksNorExhaustsTheLoader(String form, String why, @TempDir Path scratch)
            throws Exception {
        Result r = withADriver(scratch, form, NativeLibraryTest.JAR, "describe", "-Xmx64m");
        assertEquals(0, r.exitCode(), r.stderr());
        assertEquals("cpu", NativeLibraryTest.line(r, "build"), r.stdout() + r.stderr());
        assertTrue(NativeLibraryTest.line(r, "reason").startsWith("/proc/driver/nvidia/version cannot be read (" + why
                + "), so the CPU build stands in"), NativeLibraryTest.line(r, "reason"));
        assertEquals("true", NativeLibraryTest.line(r, "available"));
    }

    /** Every class loader of the process asks and gets the same answer: none loads the driver's library itself. */
    @Test
    void twoClassLoadersGetTheSameBuild(@TempDir Path scratch) throws Exception {
        Result r = withADriver(scratch, "proprietary 580.65.06", NativeLibraryTest.JAR, "twoLoadersOfTheJar");
        assertEquals(0, r.exitCode(), r.stderr());
        for (int i = 0; i < 2; i++) {
            assertEquals("cpu", NativeLibraryTest.line(r, "build" + i), r.stdout());
            assertTrue(NativeLibraryTest.line(r, "reason" + i).startsWith("no device the CUDA build can use: "),
                    r.stdout());
            assertEquals("true", NativeLibraryTest.line(r, "initialize" + i), r.stdout());
        }
    }

    @ParameterizedTest(name = "driver {0}")
    @CsvSource({"open 580.65.06", "proprietary 575.57.08"})
    void askedForTheCudaBuildItFailsWhereThatCannotLoadAndNeverFallsBack(String version, @TempDir Path scratch)
            throws Exception {
        Result r = withADriver(scratch, version, jarWhoseCudaBuildCannotLoad(scratch), "describe",
                "-Dquarvel.build=cuda");
        assertNotEquals(0, r.exitCode());
        assertEquals("", NativeLibraryTest.line(r, "build"), "nothing loaded");
        assertTrue(r.stderr().contains("java.lang.UnsatisfiedLinkError: quarvel_cuda "), r.stderr());
        assertTrue(r.stderr().contains("requires glibc 2.99 or newer"), r.stderr());
    }

    /** Asked for, the CUDA build loads where it has no device, and availability says no session can open. */
    @Test
    void askedForTheCudaBuildWithoutADeviceItLoadsAndSaysItCannotServe(@TempDir Path scratch) throws Exception {
        Result r = withADriver(scratch, "open 580.65.06", NativeLibraryTest.JAR, "describe", "-Dquarvel.build=cuda");
        assertEquals(0, r.exitCode(), r.stderr());
        assertEquals("cuda", NativeLibraryTest.line(r, "build"));
        assertEquals("false", NativeLibraryTest.line(r, "available"));
        assertEquals("false", NativeLibraryTest.line(r, "initialize"), "the stub is no driver");
    }
}
