package tesmoor.quarvel;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import java.io.File;
import java.io.IOException;
import java.net.URL;
import java.net.URLClassLoader;
import java.nio.channels.FileChannel;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.StandardOpenOption;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Map;
import java.util.Set;
import java.util.concurrent.TimeUnit;
import java.util.stream.Collectors;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import tesmoor.quarvel.filters.SingleSource765KeyFilter;
import tesmoor.quarvel.gpgpu.CudaMem;
import tesmoor.quarvel.gpgpu.CudaThread;
import tesmoor.quarvel.testing.ChildJvm;
import tesmoor.quarvel.testing.ChildJvm.Result;

/** The jar that carries both builds, used as an application uses it: with nothing else set. */
class NativeLibraryTest {
    static final Path JAR = Path.of(System.getProperty("quarvel.jar", "missing"));
    static final Path CPU_BUILD = Path.of(System.getProperty("quarvel.cpuLibraryDir", "missing"), "libquarvel_cuda.so");

    /** The test class path with the full jar in place of the classes-only one. */
    static String classPathWithTheJar() {
        assumeTrue(Files.exists(JAR), "no quarvel.jar");
        return Arrays.stream(System.getProperty("java.class.path").split(File.pathSeparator))
                .map(p -> p.endsWith("quarvel-nonative.jar") ? JAR.toString() : p)
                .collect(Collectors.joining(File.pathSeparator));
    }

    static void availability(String[] args) {
        System.out.println(BlurSession.isAvailable() + " " + NativeLibrary.isAvailable());
        System.out.println(NativeLibrary.availability());
    }

    @Test
    void availabilityIsAValueThatSaysWhichBuildOrWhyNone() {
        Result none = ChildJvm.run(List.of("-Djava.library.path="), Map.of(), "call", NativeLibraryTest.class.getName(),
                "availability");
        assertEquals(0, none.exitCode(), none.stderr());
        String[] lines = none.stdout().split("\n");
        assertEquals("false false", lines[0], "no natives in the classes-only jar, none on the path");
        assertTrue(lines[1].startsWith("unavailable: quarvel_cuda ") && none.stdout().contains("java.library.path"),
                none.stdout());
        Result jar = ChildJvm.run(classPathWithTheJar(), List.of("-Djava.library.path="), Map.of(), "call",
                NativeLibraryTest.class.getName(), "availability");
        assertEquals(0, jar.exitCode(), jar.stderr());
        lines = jar.stdout().split("\n");
        assertEquals("true true", lines[0]);
        assertTrue(lines[1].startsWith("quarvel_cuda ") && lines[1].contains("the cpu build from "), lines[1]);
    }

    /** What the child loaded, whether its device answers, and whether a one-colour blur is exact. */
    static void describe(String[] args) {
        long start = System.nanoTime();
        NativeLibrary.Info info = NativeLibrary.info();
        System.out.println("loadMillis=" + (System.nanoTime() - start) / 1_000_000);
        System.out.println("available=" + NativeLibrary.isAvailable());
        System.out.println("build=" + info.build());
        System.out.println("path=" + info.path());
        System.out.println("reason=" + info.reason());
        boolean initialized = CudaThread.initialize();
        System.out.println("initialize=" + initialized);
        if (!initialized) return;
        int width = 70, height = 9;
        int[] image = new int[width * height];
        Arrays.fill(image, 0x80102030);
        long devImage = CudaMem.malloc(SingleSource765KeyFilter.imageBufferBytes(width, height));
        long devTransposed = CudaMem.malloc(SingleSource765KeyFilter.transposedBufferBytes(width, height));
        SingleSource765KeyFilter.cudaGaussianBlur(2, new int[] {1, 2, 4, 2, 1}, image, new int[width * height], width,
                height, 0, 0, height, width, 0, 1000, devImage, devTransposed);
        int[] expected = new int[width * height];
        Arrays.fill(expected, 0xFF102030);
        System.out.println("blur=" + (Arrays.equals(expected, image) ? "exact" : "wrong"));
    }

    /** A child JVM with only the jar: no library path, its own temporary and home folders. */
    static Result fromTheJar(Path scratch, String... options) throws IOException {
        return fromTheJar(List.of(), classPathWithTheJar(), Map.of(), scratch, options);
    }

    /** The same, started through a launcher, on another class path, with these environment variables. */
    static Result fromTheJar(List<String> launcher, String classPath, Map<String, String> environment, Path scratch,
            String... options) throws IOException {
        return fromTheJarRunning(launcher, classPath, environment, scratch, "describe", options);
    }

    /** The same, running another of this class's scenarios. */
    static Result fromTheJarRunning(List<String> launcher, String classPath, Map<String, String> environment,
            Path scratch, String scenario, String... options) throws IOException {
        Path logging = scratch.resolve("logging.properties");
        Files.writeString(logging, "handlers=java.util.logging.ConsoleHandler\n.level=FINE\n"
                + "java.util.logging.ConsoleHandler.level=FINE\n");
        List<String> jvm = new ArrayList<>(List.of("-Djava.library.path=",
                "-Djava.util.logging.config.file=" + logging,
                "-Djava.io.tmpdir=" + Files.createDirectories(scratch.resolve("tmp")),
                "-Duser.home=" + Files.createDirectories(scratch.resolve("home"))));
        jvm.addAll(List.of(options));
        return ChildJvm.run(launcher, classPath, jvm, environment, "call", NativeLibraryTest.class.getName(),
                scenario);
    }

    static String line(Result r, String key) {
        return r.stdout().lines().filter(l -> l.startsWith(key + "=")).findFirst()
                .map(l -> l.substring(key.length() + 1)).orElse("");
    }

    static Path extracted(Path scratch, String root, String build) {
        String user = System.getProperty("user.name").replaceAll("[^A-Za-z0-9._-]", "_");
        Path folder = root.equals("tmp") ? scratch.resolve("tmp").resolve("quarvel-" + user)
                : scratch.resolve("home").resolve(".cache").resolve("quarvel");
        return folder.resolve(System.getProperty("quarvel.version")).resolve("linux-" + platformArch()).resolve(build)
                .resolve("libquarvel_cuda.so");
    }

    static String platformArch() {
        return System.getProperty("os.arch").equals("amd64") ? "x86_64" : System.getProperty("os.arch");
    }

    @Test
    void onAMachineWithoutADriverTheJarAloneLoadsTheCpuBuildAndSaysSoOnceAtDebug(@TempDir Path scratch)
            throws Exception {
        Result r = fromTheJar(scratch);
        assertEquals(0, r.exitCode(), r.stderr());
        assertEquals("cpu", line(r, "build"));
        assertEquals(extracted(scratch, "tmp", "cpu").toString(), line(r, "path"));
        assertEquals("exact", line(r, "blur"));
        List<String> info = r.stderr().lines().filter(l -> l.startsWith("FINE: ")).collect(Collectors.toList());
        assertEquals(1, info.size(), r.stderr());
        // With the JDK's own logging set-up, a start prints nothing.
        Result quiet = fromTheJar(scratch, "-Djava.util.logging.config.file="
                + Path.of(System.getProperty("java.home"), "conf", "logging.properties"));
        assertEquals("exact", line(quiet, "blur"));
        assertEquals("", quiet.stderr());
        assertTrue(info.get(0).contains("the cpu build from " + line(r, "path")) && info.get(0).contains("no NVIDIA driver"),
                info.get(0));
    }

    @Test
    void askedForTheCudaBuildItLoadsThatOneWhoseInitializeFindsNoDevice(@TempDir Path scratch) throws Exception {
        assumeTrue(Files.exists(Path.of(System.getProperty("quarvel.cudaLibraryDir", "missing"), "libquarvel_cuda.so")),
                "no CUDA build in this jar");
        Result r = fromTheJar(scratch, "-Dquarvel.build=cuda");
        assertEquals(0, r.exitCode(), r.stderr());
        assertEquals("cuda", line(r, "build"));
        assertEquals(extracted(scratch, "tmp", "cuda").toString(), line(r, "path"));
        assertEquals("false", line(r, "initialize"));
    }

    @Test
    void anExactFileIsUsedAsGiven(@TempDir Path scratch) throws Exception {
        Result r = fromTheJar(scratch, "-Dquarvel.library=" + CPU_BUILD);
        assertEquals(0, r.exitCode(), r.stderr());
        assertEquals(CPU_BUILD.toString(), line(r, "path"));
        assertEquals("exact", line(r, "blur"));
        Result missing = fromTheJar(scratch, "-Dquarvel.library=/no/such/libquarvel_cuda.so");
        assertTrue(missing.stderr().contains("UnsatisfiedLinkError: quarvel_cuda ")
                && missing.stderr().contains("could not be loaded on Linux amd64; tried:")
                && missing.stderr().contains("quarvel.library=/no/such/libquarvel_cuda.so: "), missing.stderr());
    }

    /** Two class loaders of the jar named by quarvel.jar: each one's build, reason and device answer. */
    static void twoLoadersOfTheJar(String[] args) throws Exception {
        for (int i = 0; i < 2; i++) {
            ClassLoader loader = new URLClassLoader(new URL[] {Path.of(System.getProperty("quarvel.jar")).toUri().toURL()},
                    ClassLoader.getPlatformClassLoader());
            Class<?> library = Class.forName("tesmoor.quarvel.NativeLibrary", true, loader);
            Object info = library.getMethod("info").invoke(null);
            System.out.println("build" + i + "=" + info.getClass().getMethod("build").invoke(info));
            System.out.println("reason" + i + "=" + info.getClass().getMethod("reason").invoke(info));
            System.out.println("initialize" + i + "="
                    + Class.forName("tesmoor.quarvel.gpgpu.CudaThread", true, loader).getMethod("initialize").invoke(null));
        }
    }

    /** Loads the library in two class loaders of the classes alone; prints each one's file and answer. */
    static void twoLoadersOfTheClasses(String[] args) throws Exception {
        for (int i = 0; i < 2; i++) {
            ClassLoader loader = LibraryTest.freshLoader();
            Class<?> library = Class.forName("tesmoor.quarvel.NativeLibrary", true, loader);
            Object info = library.getMethod("info").invoke(null);
            System.out.println("path" + i + "=" + info.getClass().getMethod("path").invoke(info));
            System.out.println("build" + i + "=" + info.getClass().getMethod("build").invoke(info));
            System.out.println("initialize" + i + "="
                    + Class.forName("tesmoor.quarvel.gpgpu.CudaThread", true, loader).getMethod("initialize").invoke(null));
        }
        System.out.println("mapped=" + Files.readAllLines(Path.of("/proc/self/maps")).stream()
                .filter(l -> l.contains("libquarvel_cuda")).map(l -> l.substring(l.indexOf('/'))).distinct()
                .sorted().collect(Collectors.joining(",")));
    }

    /**
     * A file named exactly, or found on java.library.path, serves a second class loader too:
     * through a private copy of its bytes, gone once loaded, never the jar's build instead.
     */
    @ParameterizedTest(name = "{0}")
    @org.junit.jupiter.params.provider.ValueSource(strings = {"quarvel.library", "java.library.path"})
    void aGivenFileServesASecondClassLoaderThroughAPrivateCopy(String how, @TempDir Path scratch) throws Exception {
        List<String> options = new ArrayList<>(List.of(
                "-Djava.io.tmpdir=" + Files.createDirectories(scratch.resolve("tmp")),
                "-Duser.home=" + Files.createDirectories(scratch.resolve("home"))));
        options.add(how.equals("quarvel.library") ? "-Dquarvel.library=" + CPU_BUILD
                : "-Djava.library.path=" + CPU_BUILD.getParent());
        Result r = ChildJvm.run(options, ChildJvm.NO_TRACE, "call", NativeLibraryTest.class.getName(),
                "twoLoadersOfTheClasses");
        assertEquals(0, r.exitCode(), r.stderr());
        assertEquals(CPU_BUILD.toString(), line(r, "path0"));
        Path copy = Path.of(line(r, "path1"));
        assertTrue(copy.startsWith(scratch.resolve("tmp")) && !copy.equals(CPU_BUILD), copy.toString());
        assertEquals("cpu", line(r, "build1"));
        assertEquals("true", line(r, "initialize0"));
        assertEquals("true", line(r, "initialize1"));
        assertTrue(!Files.exists(copy), "the copy goes once loaded");
        assertEquals(java.util.Set.of(copy + " (deleted)", CPU_BUILD.toString()),
                java.util.Set.of(line(r, "mapped").split(",")), "the file and its copy are what is mapped");
    }

    /**
     * An empty entry of java.library.path (LD_LIBRARY_PATH=:/opt/x) is no reason to load
     * whatever the working folder holds: the file loaded is the file info() names.
     */
    @Test
    void theFileFoundOnTheLibraryPathIsTheFileLoaded(@TempDir Path scratch) throws Exception {
        Path workingFolder = Files.createDirectories(scratch.resolve("work"));
        Files.copy(Path.of(System.getProperty("quarvel.intruder")), workingFolder.resolve("libquarvel_cuda.so"));
        Result r = ChildJvm.run(List.of("sh", "-c", "cd \"$0\" && exec \"$@\"", workingFolder.toString()),
                System.getProperty("java.class.path"), List.of("-Djava.library.path=:" + CPU_BUILD.getParent()), Map.of(),
                "call", NativeLibraryTest.class.getName(), "describe");
        assertEquals(0, r.exitCode(), r.stderr());
        assertEquals(CPU_BUILD.toString(), line(r, "path"));
        assertEquals("exact", line(r, "blur"));
    }

    /** A folder as Files.createTempDirectory names one, mode 700, holding a file of this name, written long ago. */
    static Path freshFolderHolding(Path tmp, String folder, String file) throws IOException {
        Path made = Files.createDirectory(tmp.resolve(folder), PosixFilePermissions.asFileAttribute(
                PosixFilePermissions.fromString("rwx------")));
        return writtenAnHourAgo(Files.write(made.resolve(file), new byte[] {0x7f, 'E', 'L', 'F'}));
    }

    /** The file, its last write set an hour back: the loader takes a younger one for another start's. */
    static Path writtenAnHourAgo(Path file) throws IOException {
        Files.setLastModifiedTime(file, java.nio.file.attribute.FileTime.fromMillis(System.currentTimeMillis() - 3_600_000));
        return file;
    }

    /**
     * A service account (home /nonexistent) whose temporary folder name another account has
     * taken: a fresh private folder of a name no one can foresee serves, and goes once loaded.
     * What an earlier start killed while it extracted there left (its fresh folder with a
     * half-written file of the loader's naming, unlocked now) goes too; a fresh folder whose
     * file a live process holds locked, and one with a file of another name, stay.
     */
    @Test
    void aSquattedFolderAndAHomeThatCannotServeLeaveAFreshPrivateFolder(@TempDir Path scratch) throws Exception {
        assumeTrue(NativeLibraryTrustTest.isRoot(), "needs root to make a folder another account's");
        Path tmp = Files.createDirectories(scratch.resolve("tmp"));
        assertEquals(0, new ProcessBuilder("chmod", "1777", tmp.toString()).start().waitFor());
        Path squatted = Files.createDirectory(tmp.resolve("quarvel-" + System.getProperty("user.name")));
        assertEquals(0, new ProcessBuilder("chown", "65534:65534", squatted.toString()).start().waitFor());
        freshFolderHolding(tmp, "quarvel-4470291866573413245", "libquarvel_cuda-00ff00ff00ff00ff.so");
        Path inUse = freshFolderHolding(tmp, "quarvel-118", "libquarvel_cuda-0123456789abcdef.so");
        Path other = freshFolderHolding(tmp, "quarvel-119", "notes.txt");
        Result r;
        try (FileChannel held = FileChannel.open(inUse, StandardOpenOption.WRITE)) {
            held.lock();
            r = ChildJvm.run(classPathWithTheJar(), List.of("-Djava.library.path=", "-Djava.io.tmpdir=" + tmp,
                    "-Duser.home=/nonexistent"), Map.of(), "call", NativeLibraryTest.class.getName(), "describe");
        }
        assertEquals(0, r.exitCode(), r.stderr());
        assertEquals("exact", line(r, "blur"));
        assertTrue(line(r, "reason").contains(squatted + " belongs to nobody, not to this user")
                && line(r, "reason").contains("the folder removed once loaded"), line(r, "reason"));
        try (var left = Files.list(tmp)) {
            assertEquals(Set.of(squatted, inUse.getParent(), other.getParent()), left.collect(Collectors.toSet()),
                    "nothing of the load stays, nor the leftover of a killed one");
        }
    }

    /**
     * The jar's CPU build reads CPUDEVICE_WORKERS alone: no trace written, no fault injected,
     * no simulated device list, and a malformed worker count leaves the default.
     */
    @Test
    void theShippedLibraryHonoursNoTestSwitch(@TempDir Path scratch) throws Exception {
        assumeTrue(System.getProperty("quarvel.shippedNatives", "false").equals("true"),
                "the jar holds the tools' build, which has the test switches");
        Path trace = scratch.resolve("trace.txt");
        Result r = ChildJvm.run(List.of("-Dquarvel.library=" + CPU_BUILD), Map.of("CPUDEVICE_TRACE", trace.toString(),
                "CPUDEVICE_FAULTS", "cudaMalloc:1=2", "CPUDEVICE_DEVICES", "none", "CPUDEVICE_WORKERS", "many"),
                "call", NativeLibraryTest.class.getName(), "describe");
        assertEquals(0, r.exitCode(), r.stderr());
        assertEquals("", r.stderr());
        assertEquals("true", line(r, "initialize"));
        assertEquals("exact", line(r, "blur"));
        assertTrue(!Files.exists(trace), "a trace was written");
    }

    @Test
    void anUnwritableFirstFolderGivesWayToTheSecond(@TempDir Path scratch) throws Exception {
        Files.writeString(scratch.resolve("tmp"), "a file, so no folder can be made under it");
        Path home = Files.createDirectories(scratch.resolve("home"));
        Path logging = scratch.resolve("logging.properties");
        Files.writeString(logging, ".level=WARNING\n");
        Result r = ChildJvm.run(classPathWithTheJar(), List.of("-Djava.library.path=",
                "-Djava.util.logging.config.file=" + logging, "-Djava.io.tmpdir=" + scratch.resolve("tmp"),
                "-Duser.home=" + home), Map.of(), "call", NativeLibraryTest.class.getName(), "describe");
        assertEquals(0, r.exitCode(), r.stderr());
        assertEquals(extracted(scratch, "home", "cpu").toString(), line(r, "path"));
        assertEquals("exact", line(r, "blur"));
    }

    @Test
    void aCorruptedExtractedFileIsReplaced(@TempDir Path scratch) throws Exception {
        Path target = extracted(scratch, "tmp", "cpu");
        Files.createDirectories(target.getParent());
        Files.writeString(target, "not a library");
        Result r = fromTheJar(scratch);
        assertEquals(0, r.exitCode(), r.stderr());
        assertEquals("exact", line(r, "blur"));
        assertArrayEquals(Files.readAllBytes(CPU_BUILD), Files.readAllBytes(target));
        Result again = fromTheJar(scratch);  // an intact copy is used as it is
        assertEquals(target.toString(), line(again, "path"));
    }

    /**
     * On a file system that keeps no locks (every record lock answers ENOLCK, as NFS without
     * its lock service does), the jar's build loads in two class loaders all the same, each
     * saying that its copy is unlocked.
     */
    @Test
    void loadsWhereTheFileSystemKeepsNoLocks(@TempDir Path scratch) throws Exception {
        // After what is preloaded already (the sanitizers' runtime, in an instrumented build);
        // no trace, whose file the test builds' device locks too.
        String preloaded = System.getenv("LD_PRELOAD"), shim = System.getProperty("quarvel.noLocks");
        Result r = fromTheJarRunning(List.of(), classPathWithTheJar(),
                Map.of("LD_PRELOAD", preloaded == null || preloaded.isEmpty() ? shim : preloaded + ":" + shim,
                        "CPUDEVICE_TRACE", ""), scratch, "twoLoadersOfTheJar", "-Dquarvel.jar=" + JAR, "-XX:-UsePerfData");
        assertEquals(0, r.exitCode(), r.stderr());
        for (int i = 0; i < 2; i++) {
            assertEquals("cpu", line(r, "build" + i), r.stdout() + r.stderr());
            assertTrue(line(r, "reason" + i).endsWith("the copy unlocked: the file system keeps no locks "
                    + "(No locks available)"), line(r, "reason" + i));
            assertEquals("true", line(r, "initialize" + i));
        }
    }

    /** Two class loaders of one JVM, each with the jar's classes, each loading the library. */
    static void twoLoaders(String[] args) throws Exception {
        List<Object> paths = new ArrayList<>();
        for (int i = 0; i < 2; i++) {
            ClassLoader loader = new URLClassLoader(new URL[] {JAR.toUri().toURL()}, ClassLoader.getPlatformClassLoader());
            Class<?> thread = Class.forName("tesmoor.quarvel.gpgpu.CudaThread", true, loader);
            System.out.println("initialize=" + thread.getMethod("initialize").invoke(null));
            Class<?> library = Class.forName("tesmoor.quarvel.NativeLibrary", true, loader);
            Object info = library.getMethod("info").invoke(null);
            paths.add(info.getClass().getMethod("path").invoke(info));
        }
        System.out.println("distinct files=" + (paths.get(0).equals(paths.get(1)) ? "no" : "yes"));
    }

    @Test
    void twoClassLoadersEachLoadTheLibrary(@TempDir Path scratch) throws Exception {
        classPathWithTheJar();
        Result r = ChildJvm.run(List.of("-Djava.library.path=", "-Djava.io.tmpdir=" + scratch, "-Dquarvel.jar=" + JAR),
                ChildJvm.NO_TRACE, "call", NativeLibraryTest.class.getName(), "twoLoaders");
        assertEquals("", r.stderr());
        assertEquals("initialize=true\ninitialize=true\ndistinct files=yes\n", r.stdout());
    }

    @Test
    void relativeFoldersAreTakenFromTheWorkingDirectory(@TempDir Path scratch) throws Exception {
        Path logging = scratch.resolve("logging.properties");
        Files.writeString(logging, ".level=WARNING\n");
        // ChildJvm runs the child in a folder of its own under the temporary folder.
        Result fromTmp = ChildJvm.run(classPathWithTheJar(), List.of("-Djava.library.path=",
                "-Djava.util.logging.config.file=" + logging, "-Djava.io.tmpdir=.", "-Duser.home=home"), Map.of(),
                "call", NativeLibraryTest.class.getName(), "describe");
        assertEquals("exact", line(fromTmp, "blur"), fromTmp.stderr());
        Path path = Path.of(line(fromTmp, "path"));
        assertTrue(path.isAbsolute() && path.getParent().endsWith(Path.of(System.getProperty("quarvel.version"),
                "linux-" + platformArch(), "cpu"))
                && !path.toString().contains(".cache"), path.toString());
        Path home = Files.createDirectories(scratch.resolve("home"));
        String relativeHome = Path.of("..").resolve(Path.of(System.getProperty("java.io.tmpdir")).relativize(home)).toString();
        Result fromHome = ChildJvm.run(classPathWithTheJar(), List.of("-Djava.library.path=",
                "-Djava.util.logging.config.file=" + logging, "-Djava.io.tmpdir=" + openToAll(scratch.resolve("open")),
                "-Duser.home=" + relativeHome),
                Map.of(), "call", NativeLibraryTest.class.getName(), "describe");
        assertEquals("exact", line(fromHome, "blur"), fromHome.stderr());
        path = Path.of(line(fromHome, "path"));
        assertTrue(path.startsWith(home.resolve(".cache/quarvel")), path.toString());
    }

    /** A folder that anyone may change, which the loader refuses to extract into. */
    static Path openToAll(Path folder) throws IOException {
        Files.createDirectories(folder);
        Files.setPosixFilePermissions(folder, java.nio.file.attribute.PosixFilePermissions.fromString("rwxrwxrwx"));
        return folder;
    }

    /** Under the C locale a home folder with a name outside ASCII cannot even be named. */
    @Test
    void aHomeThatTheLocaleCannotNameIsOneFailedAttemptAmongOthers(@TempDir Path scratch) throws Exception {
        Map<String, String> cLocale = Map.of("LC_ALL", "C", "LANG", "C");
        Path logging = scratch.resolve("logging.properties");
        Files.writeString(logging, ".level=WARNING\n");
        List<String> options = List.of("-Djava.library.path=", "-Djava.util.logging.config.file=" + logging,
                "-Duser.home=" + scratch.resolve("h\u00f6me"));
        Path tmp = Files.createDirectories(scratch.resolve("tmp"));
        List<String> withTmp = new ArrayList<>(options);
        withTmp.add("-Djava.io.tmpdir=" + tmp);
        Result loads = ChildJvm.run(classPathWithTheJar(), withTmp, cLocale, "call", NativeLibraryTest.class.getName(),
                "describe");
        assertEquals("exact", line(loads, "blur"), loads.stderr());
        List<String> withoutTmp = new ArrayList<>(options);
        Path openToAll = openToAll(scratch.resolve("open"));
        withoutTmp.add("-Djava.io.tmpdir=" + openToAll);
        Result fails = ChildJvm.run(classPathWithTheJar(), withoutTmp, cLocale, "call", NativeLibraryTest.class.getName(),
                "describe");
        assertTrue(fails.stderr().contains("java.lang.UnsatisfiedLinkError: quarvel_cuda ")
                && fails.stderr().contains("\n  extraction under java.io.tmpdir (" + openToAll + "): " + openToAll
                        + " is writable by others (mode 777) without the sticky bit\n")
                && fails.stderr().contains("\n  extraction under user.home (")
                && fails.stderr().startsWith("Exception in thread \"main\" java.lang.UnsatisfiedLinkError"),
                fails.stderr());
    }

    @Test
    void whatALibraryIsComesFromTheDescriptionWrittenBesideIt(@TempDir Path scratch) throws Exception {
        Path bare = Files.createDirectories(scratch.resolve("bare")).resolve("libquarvel_cuda.so");
        Files.copy(CPU_BUILD, bare);
        assertEquals("unknown", line(fromTheJar(scratch, "-Dquarvel.library=" + bare), "build"));
        Path described = Files.createDirectories(scratch.resolve("described")).resolve("libquarvel_cuda.so");
        Files.copy(CPU_BUILD, described);
        Files.copy(CPU_BUILD.resolveSibling("quarvel-build.properties"), described.resolveSibling("quarvel-build.properties"));
        assertEquals("cpu", line(fromTheJar(scratch, "-Dquarvel.library=" + described), "build"));
        Files.write(described, new byte[] {1}, java.nio.file.StandardOpenOption.APPEND);  // no longer the file described
        assertEquals("unknown", line(fromTheJar(scratch, "-Dquarvel.library=" + described), "build"));
        Result malformed = fromTheJar(scratch, "-Dquarvel.build=gpu");
        assertTrue(malformed.stderr().contains("java.lang.UnsatisfiedLinkError: quarvel_cuda ")
                && malformed.stderr().contains("\n  quarvel.build=gpu: not auto, cuda or cpu"), malformed.stderr());
    }

    /** The jar's loader in a JVM of this machine or, with qemu, an aarch64 one, both with these folders. */
    static Result describeOn(String arch, Path tmp, Path home) throws Exception {
        List<String> command = new ArrayList<>();
        if (arch.equals("aarch64")) {
            command.addAll(List.of(System.getProperty("quarvel.arm64Java").split(" ")));
        } else {
            command.add(Path.of(System.getProperty("java.home"), "bin", "java").toString());
        }
        command.addAll(List.of("-Xshare:auto", "-XX:-UsePerfData", "-Djava.library.path=", "-Djava.io.tmpdir=" + tmp,
                "-Duser.home=" + home, "-cp", classPathWithTheJar(), tesmoor.quarvel.testing.Scenarios.class.getName(),
                "call", NativeLibraryTest.class.getName(), "describe"));
        if (Runtime.version().feature() >= 24 && !arch.equals("aarch64")) command.add(1, "--enable-native-access=ALL-UNNAMED");
        ProcessBuilder builder = new ProcessBuilder(command);
        // An instrumented test run preloads its sanitizer, which is an x86-64 library.
        if (arch.equals("aarch64")) builder.environment().remove("LD_PRELOAD");
        Process p = builder.start();
        String out = new String(p.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
        String err = new String(p.getErrorStream().readAllBytes(), StandardCharsets.UTF_8);
        return new Result(p.waitFor(), out, err, List.of());
    }

    /**
     * An x86-64 and an aarch64 JVM taking turns with one temporary folder and home (a home
     * shared by both kinds of machine): each keeps its own platform's file, which neither
     * start rewrites.
     */
    @Test
    void jvmsOfTwoPlatformsTakingTurnsKeepTheirOwnFiles(@TempDir Path scratch) throws Exception {
        assumeTrue(!System.getProperty("quarvel.arm64Java", "").isEmpty(), "no aarch64 JVM under qemu here");
        try (java.util.jar.JarFile jar = new java.util.jar.JarFile(JAR.toFile())) {
            assumeTrue(jar.getEntry("tesmoor/quarvel/native/linux-aarch64/cpu/libquarvel_cuda.so") != null,
                    "no aarch64 build in the jar");
        }
        Path tmp = Files.createDirectories(scratch.resolve("tmp")), home = Files.createDirectories(scratch.resolve("home"));
        Map<String, Object> firstFiles = new java.util.HashMap<>();
        for (String arch : List.of("x86_64", "aarch64", "x86_64", "aarch64")) {
            Result r = describeOn(arch, tmp, home);
            assertEquals(0, r.exitCode(), arch + ": " + r.stderr());
            assertEquals("exact", line(r, "blur"), arch);
            Path path = Path.of(line(r, "path"));
            assertTrue(path.toString().contains("/linux-" + arch + "/cpu/"), path.toString());
            Object file = List.of(Files.getAttribute(path, "unix:ino"), Files.getLastModifiedTime(path));
            assertEquals(firstFiles.computeIfAbsent(arch, a -> file), file, arch + "'s file was rewritten");
        }
    }

    /** count: class loaders that each load the library, then a check that fails and ends the process. */
    static void manyLoadersThenAFailure(String[] args) throws Exception {
        Class<?> memory = null;
        for (int i = 0; i < Integer.parseInt(args[0]); i++) {
            ClassLoader loader = new URLClassLoader(new URL[] {JAR.toUri().toURL()}, ClassLoader.getPlatformClassLoader());
            Class.forName("tesmoor.quarvel.gpgpu.CudaThread", true, loader).getMethod("initialize").invoke(null);
            memory = Class.forName("tesmoor.quarvel.gpgpu.CudaMem", true, loader);
        }
        memory.getMethod("malloc", int.class).invoke(null, -1);
    }

    /** file seconds: makes the file, holds a lock on it as the loader does, then ends. */
    static void holdLocked(String[] args) throws Exception {
        try (java.nio.channels.FileChannel channel = java.nio.channels.FileChannel.open(Path.of(args[0]),
                java.nio.file.StandardOpenOption.CREATE_NEW, java.nio.file.StandardOpenOption.WRITE)) {
            channel.lock();
            System.out.println("locked");
            System.out.flush();
            Thread.sleep(1000L * Integer.parseInt(args[1]));
        }
    }

    @Test
    void copiesForMoreClassLoadersAndLeftoversOfEndedProcessesDoNotStay(@TempDir Path scratch) throws Exception {
        classPathWithTheJar();
        Path folder = extracted(scratch, "tmp", "cpu").getParent();
        Files.createDirectories(folder);
        // What a process that ended abruptly may leave, unlocked; and names that are not the
        // loader's own (an older naming with a pid beyond any number), which stay.
        writtenAnHourAgo(Files.writeString(folder.resolve("libquarvel_cuda-0123456789abcdef.so"), "a copy"));
        writtenAnHourAgo(Files.writeString(folder.resolve("libquarvel_cuda-fedcba9876543210.tmp"), "half written"));
        // A copy another start made a moment ago, which it may still be about to load, stays.
        Path young = Files.writeString(folder.resolve("libquarvel_cuda-00000000deadbeef.so"), "a new copy");
        List<String> notOurs = List.of("libquarvel_cuda-99999999999999999999999-0123abcd.so", "notes.txt");
        for (String name : notOurs) Files.writeString(folder.resolve(name), "someone's");
        Result r = ChildJvm.run(List.of("-Djava.library.path=",
                "-Djava.io.tmpdir=" + Files.createDirectories(scratch.resolve("tmp")), "-Dquarvel.jar=" + JAR),
                ChildJvm.NO_TRACE, "call", NativeLibraryTest.class.getName(), "manyLoadersThenAFailure", "50");
        assertEquals(255, r.exitCode(), r.stderr());
        assertEquals(HostileUseTest.MALLOC_FAILED, r.stderr());
        try (var files = Files.list(folder)) {
            List<String> expected = new ArrayList<>(notOurs);
            expected.add("libquarvel_cuda.so");
            expected.add(young.getFileName().toString());
            assertEquals(expected.stream().sorted().collect(Collectors.toList()),
                    files.map(f -> f.getFileName().toString()).sorted().collect(Collectors.toList()));
        }
    }

    /**
     * JVMs of one user starting at once, each loading the jar's build in several class loaders:
     * no start's sweep of leftovers may take another's copy in the making (created, not yet
     * locked) for an ended process's, or that start falls back to its home folder.
     */
    @Test
    void startsAtOnceNeverTakeEachOthersCopiesForLeftovers(@TempDir Path scratch) throws Exception {
        classPathWithTheJar();
        Path tmp = Files.createDirectories(scratch.resolve("tmp"));
        Path home = Files.createDirectories(scratch.resolve("home"));
        java.util.concurrent.ExecutorService starts = java.util.concurrent.Executors.newFixedThreadPool(12);
        try {
            List<java.util.concurrent.Future<Result>> runs = new ArrayList<>();
            for (int i = 0; i < 100; i++) {  // a broken sweep shows in about one run of 36
                runs.add(starts.submit(() -> ChildJvm.run(List.of("-Djava.library.path=", "-Djava.io.tmpdir=" + tmp,
                        "-Duser.home=" + home, "-Dquarvel.jar=" + JAR), ChildJvm.NO_TRACE, "call",
                        NativeLibraryTest.class.getName(), "manyLoadersThenAFailure", "8")));
            }
            for (java.util.concurrent.Future<Result> run : runs) {
                Result r = run.get();
                assertEquals(255, r.exitCode(), r.stderr());
                assertEquals(HostileUseTest.MALLOC_FAILED, r.stderr());
            }
        } finally {
            starts.shutdown();
        }
        assertTrue(!Files.exists(home.resolve(".cache")), "a start fell back to its home folder");
    }

    /**
     * A JVM of another PID namespace (a container sharing the temporary folder) in the middle
     * of an extraction: its file is locked, so a start here leaves it alone whatever pids
     * either namespace has; once that JVM has ended, the next start removes it.
     */
    @Test
    void anExtractionInAnotherPidNamespaceIsLeftAloneWhileItsMakerLives(@TempDir Path scratch) throws Exception {
        classPathWithTheJar();
        assumeTrue(new ProcessBuilder("unshare", "-p", "-f", "true").start().waitFor() == 0,
                "a PID namespace needs root");
        Path tmp = Files.createDirectories(scratch.resolve("tmp"));
        Path folder = Files.createDirectories(extracted(scratch, "tmp", "cpu").getParent());
        Files.setPosixFilePermissions(folder.getParent().getParent().getParent(),
                java.nio.file.attribute.PosixFilePermissions.fromString("rwx------"));
        Path inFlight = folder.resolve("libquarvel_cuda-00112233aabbccdd.tmp");
        Process holder = new ProcessBuilder("unshare", "-p", "-f",
                Path.of(System.getProperty("java.home"), "bin", "java").toString(), "-Xshare:auto", "-XX:-UsePerfData",
                "-cp", System.getProperty("java.class.path"), tesmoor.quarvel.testing.Scenarios.class.getName(),
                "call", NativeLibraryTest.class.getName(), "holdLocked", inFlight.toString(), "20")
                .redirectErrorStream(true).start();
        try {
            assertEquals("locked", new java.io.BufferedReader(new java.io.InputStreamReader(holder.getInputStream(),
                    StandardCharsets.UTF_8)).readLine());
            writtenAnHourAgo(inFlight);  // old enough to be a leftover: only its lock keeps it
            Result here = ChildJvm.run(classPathWithTheJar(), List.of("-Djava.library.path=",
                    "-Djava.io.tmpdir=" + tmp), Map.of(), "call", NativeLibraryTest.class.getName(), "describe");
            assertEquals("exact", line(here, "blur"), here.stderr());
            assertTrue(Files.exists(inFlight), "the live extraction was removed");
        } finally {
            holder.destroy();
            holder.waitFor();
        }
        Result after = ChildJvm.run(classPathWithTheJar(), List.of("-Djava.library.path=", "-Djava.io.tmpdir=" + tmp),
                Map.of(), "call", NativeLibraryTest.class.getName(), "describe");
        assertEquals("exact", line(after, "blur"), after.stderr());
        assertTrue(!Files.exists(inFlight), "the ended maker's file stays");
    }

    @Test
    void aPlatformTheJarLacksIsAFailedAttemptThatSaysWhichItCarries(@TempDir Path scratch) throws Exception {
        Result r = fromTheJar(scratch, "-Dos.arch=riscv64");
        String carried = new String(new java.util.jar.JarFile(JAR.toFile()).getInputStream(
                new java.util.zip.ZipEntry("tesmoor/quarvel/native/builds.txt")).readAllBytes(), StandardCharsets.US_ASCII)
                .trim().replace("\n", ", ");
        assertTrue(r.stderr().contains("\n  the jar: no cpu build for linux-riscv64 in it; it carries " + carried + "\n"),
                r.stderr());
    }

    @Test
    void deniedNativeAccessIsExplainedInTheError(@TempDir Path scratch) throws Exception {
        assumeTrue(Runtime.version().feature() >= 24, "native access is granted or not from JDK 24 on");
        Result r = fromTheJar(scratch, "--illegal-native-access=deny");
        assertTrue(r.stderr().contains("java.lang.UnsatisfiedLinkError: quarvel_cuda ")
                && r.stderr().contains(": native access is denied to the class path (")
                && r.stderr().contains("allow it with --enable-native-access=ALL-UNNAMED"), r.stderr());
    }

    @Test
    void theDemoRunsFromItsJarAlone(@TempDir Path scratch) throws Exception {
        Path demo = JAR.toAbsolutePath().resolveSibling("quarvel-demo.jar");
        assumeTrue(Files.exists(demo), "no demo jar");
        List<String> command = new ArrayList<>(List.of(Path.of(System.getProperty("java.home"), "bin", "java").toString()));
        if (Runtime.version().feature() >= 24) command.add("--enable-native-access=ALL-UNNAMED");
        command.addAll(List.of("-Djava.io.tmpdir=" + scratch, "-jar", demo.toString()));
        // Without arguments it says how to call it and writes nothing.
        Process usage = new ProcessBuilder(command).directory(scratch.toFile()).redirectErrorStream(true).start();
        assertTrue(usage.waitFor(60, TimeUnit.SECONDS), "the demo did not finish");
        String said = new String(usage.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
        assertEquals(2, usage.exitValue(), said);
        assertTrue(said.startsWith("usage: java -jar quarvel-demo.jar input.png|- output.png"), said);
        try (var written = Files.list(scratch)) {
            assertEquals(List.of(), written.filter(f -> f.toString().endsWith(".png")).collect(java.util.stream.Collectors.toList()));
        }
        command.addAll(List.of("-", "out.png"));
        Process p = new ProcessBuilder(command).directory(scratch.toFile()).redirectErrorStream(true).start();
        assertTrue(p.waitFor(60, TimeUnit.SECONDS), "the demo did not finish");
        String out = new String(p.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
        assertEquals(0, p.exitValue(), out);
        assertTrue(Files.size(scratch.resolve("out.png")) > 0 && Files.size(scratch.resolve("out-over.png")) > 0, out);
        assertTrue(out.contains("wrote " + scratch.toRealPath().resolve("out.png")) || out.contains("wrote " + scratch.resolve("out.png")), out);
    }
}
