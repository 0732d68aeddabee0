package tesmoor.quarvel;

import java.io.IOException;
import java.io.InputStream;
import java.io.UncheckedIOException;
import java.lang.System.Logger.Level;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.StandardCopyOption;
import java.security.MessageDigest;
import java.security.NoSuchAlgorithmException;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Locale;
import java.util.regex.Matcher;
import java.util.regex.Pattern;

/**
 * Loads the native library {@code quarvel_cuda} once for the class loader that holds this
 * class, before any native method of {@code CudaThread}, {@code CudaMem} or
 * {@code SingleSource765KeyFilter} runs, and tells which build it loaded and why.
 *
 * <p>Where it looks, in this order:
 * <ol>
 *   <li>the file named by the system property {@value #FILE_PROPERTY}, exactly, with no
 *       fallback;</li>
 *   <li>{@code libquarvel_cuda.so} on {@code java.library.path}, as set-ups without this
 *       loader find it;</li>
 *   <li>the build chosen by the system property {@value #BUILD_PROPERTY} ({@code cuda},
 *       {@code cpu} or {@code auto}, the default: the CUDA build where an NVIDIA driver is
 *       present and loadable, the CPU build otherwise), extracted from this jar into
 *       {@code <java.io.tmpdir>/quarvel-<user>/<version>/<build>}, or, where that folder is
 *       not writable or its files cannot be mapped executable, into
 *       {@code <user.home>/.cache/quarvel/<version>/<build>}. Files already there are used
 *       again when their SHA-256 matches the jar's.</li>
 * </ol>
 * The choice is made once and logged at {@code INFO} through {@link System.Logger}. When
 * nothing can be loaded, an {@link UnsatisfiedLinkError} says what was tried and why each
 * attempt failed.
 *
 * <p>On JDK 24 and later, start the JVM with {@code --enable-native-access=ALL-UNNAMED} (or
 * the application's module) to load it without a warning.
 */
public final class NativeLibrary {
    /** System property: an exact library file to load. */
    public static final String FILE_PROPERTY = "quarvel.library";
    /** System property: {@code auto} (the default), {@code cuda} or {@code cpu}. */
    public static final String BUILD_PROPERTY = "quarvel.build";

    private static final String NAME = "quarvel_cuda";
    private static final String PLATFORM = "linux-x86_64";
    private static final Pattern GLIBC_NEEDED = Pattern.compile("GLIBC_([0-9.]+)' not found");

    /** What was loaded: the build, the file, the library's version, and why. */
    public static final class Info {
        private final String build;
        private final Path path;
        private final String version;
        private final String reason;

        Info(String build, Path path, String version, String reason) {
            this.build = build;
            this.path = path;
            this.version = version;
            this.reason = reason;
        }

        /** @return {@code cuda} or {@code cpu} */
        public String build() {
            return build;
        }

        /** @return the library file loaded */
        public Path path() {
            return path;
        }

        /** @return the version of these classes and of the builds they carry */
        public String version() {
            return version;
        }

        /** @return why this file and this build */
        public String reason() {
            return reason;
        }

        @Override
        public String toString() {
            return "quarvel_cuda " + version + ": the " + build + " build from " + path + " (" + reason + ")";
        }
    }

    private static final String VERSION = readVersion();
    private static Info loaded;

    private NativeLibrary() {}

    /** Loads the library unless this class loader already has. */
    public static synchronized void load() {
        if (loaded != null) return;
        loaded = find();
        System.getLogger(NativeLibrary.class.getName()).log(Level.INFO, loaded.toString());
    }

    /**
     * The library this class loader uses, loaded first if need be.
     *
     * @return the build, file, version and reason
     */
    public static Info info() {
        load();
        return loaded;
    }

    private static String version() {
        return VERSION;
    }

    /** The build's version, which the jar carries beside this class. */
    private static String readVersion() {
        try (InputStream in = NativeLibrary.class.getResourceAsStream("quarvel-version.txt")) {
            return in == null ? "unversioned" : new String(in.readAllBytes(), java.nio.charset.StandardCharsets.US_ASCII).trim();
        } catch (IOException e) {
            return "unversioned";
        }
    }

    private static Info find() {
        List<String> tried = new ArrayList<>();
        String file = System.getProperty(FILE_PROPERTY);
        if (file != null) {
            Path path = Paths.get(file).toAbsolutePath();
            try {
                System.load(path.toString());
                return new Info(buildOf(path), path, version(), "named by " + FILE_PROPERTY);
            } catch (UnsatisfiedLinkError e) {
                tried.add(FILE_PROPERTY + "=" + file + ": " + why(e));
                throw failure(tried);
            }
        }

        Path onLibraryPath = findOnLibraryPath();
        if (onLibraryPath != null) {
            try {
                System.loadLibrary(NAME);
                return new Info(buildOf(onLibraryPath), onLibraryPath, version(), "found on java.library.path");
            } catch (UnsatisfiedLinkError e) {
                tried.add(onLibraryPath + " on java.library.path: " + why(e));
            }
        } else {
            tried.add("java.library.path (" + System.getProperty("java.library.path") + "): no "
                    + System.mapLibraryName(NAME));
        }

        String[] choice = chooseBuild();
        String build = choice[0], reason = choice[1];
        String resource = "/tesmoor/quarvel/native/" + PLATFORM + "/" + build + "/" + System.mapLibraryName(NAME);
        if (!isThisPlatform()) {
            tried.add("the jar: it carries builds for " + PLATFORM + " only");
            throw failure(tried);
        }
        byte[] library;
        try (InputStream in = NativeLibrary.class.getResourceAsStream(resource)) {
            if (in == null) {
                tried.add("the jar: no " + resource + " in it (a jar without natives?)");
                throw failure(tried);
            }
            library = in.readAllBytes();
        } catch (IOException e) {
            tried.add("the jar: " + e.getMessage());
            throw failure(tried);
        }
        String user = System.getProperty("user.name", "user").replaceAll("[^A-Za-z0-9._-]", "_");
        List<Path> folders = Arrays.asList(
                Paths.get(System.getProperty("java.io.tmpdir"), "quarvel-" + user, version(), build),
                Paths.get(System.getProperty("user.home"), ".cache", "quarvel", version(), build));
        for (Path folder : folders) {
            try {
                Path path = extract(library, folder);
                return new Info(build, path, version(), reason + "; extracted from the jar");
            } catch (IOException | UncheckedIOException e) {
                tried.add("extraction to " + folder + ": " + e.getMessage());
            } catch (UnsatisfiedLinkError e) {
                tried.add("extraction to " + folder + ": " + why(e));
            }
        }
        throw failure(tried);
    }

    /** Writes the library into the folder unless an intact copy is there, and loads it. */
    private static Path extract(byte[] library, Path folder) throws IOException {
        Files.createDirectories(folder);
        Path target = folder.resolve(System.mapLibraryName(NAME));
        if (!Files.isRegularFile(target) || !Arrays.equals(sha256(Files.readAllBytes(target)), sha256(library))) {
            Path temporary = Files.createTempFile(folder, NAME, ".tmp");
            try {
                Files.write(temporary, library);
                Files.move(temporary, target, StandardCopyOption.REPLACE_EXISTING, StandardCopyOption.ATOMIC_MOVE);
            } finally {
                Files.deleteIfExists(temporary);
            }
        }
        try {
            System.load(target.toString());
            return target;
        } catch (UnsatisfiedLinkError e) {
            if (e.getMessage() == null || !e.getMessage().contains("already loaded in another classloader")) throw e;
        }
        // Another class loader of this JVM holds that file: a file may belong to one only, so
        // this one loads a copy of its own, gone when the JVM ends.
        Path copy = Files.createTempFile(folder, NAME + "-", ".so");
        copy.toFile().deleteOnExit();
        Files.write(copy, library);
        System.load(copy.toString());
        return copy;
    }

    private static String[] chooseBuild() {
        String wanted = System.getProperty(BUILD_PROPERTY, "auto").toLowerCase(Locale.ROOT);
        switch (wanted) {
            case "cuda":
            case "cpu":
                return new String[] {wanted, BUILD_PROPERTY + "=" + wanted};
            case "auto":
                String driver = nvidiaDriver();
                return driver != null ? new String[] {"cuda", "an NVIDIA driver is present: " + driver}
                        : new String[] {"cpu", "no NVIDIA driver is present, so the CPU build stands in for the GPU"};
            default:
                throw new IllegalArgumentException(BUILD_PROPERTY + " is \"" + wanted + "\", not auto, cuda or cpu");
        }
    }

    /** The NVIDIA driver's library, when the kernel module is loaded and the library loads. */
    private static String nvidiaDriver() {
        if (!Files.exists(Paths.get("/proc/driver/nvidia/version"))) return null;
        for (String dir : new String[] {"/usr/lib/x86_64-linux-gnu", "/usr/lib64", "/usr/lib", "/lib/x86_64-linux-gnu"}) {
            Path driver = Paths.get(dir, "libcuda.so.1");
            if (!Files.exists(driver)) continue;
            try {
                System.load(driver.toString());
                return driver.toString();
            } catch (UnsatisfiedLinkError e) {
                return null;
            }
        }
        return null;
    }

    private static Path findOnLibraryPath() {
        String name = System.mapLibraryName(NAME);
        for (String dir : System.getProperty("java.library.path", "").split(java.io.File.pathSeparator)) {
            if (dir.isEmpty()) continue;
            Path candidate = Paths.get(dir, name).toAbsolutePath();
            if (Files.isRegularFile(candidate)) return candidate;
        }
        return null;
    }

    /** The CPU build carries its device's configuration variables; the CUDA build does not. */
    private static String buildOf(Path library) {
        try {
            byte[] bytes = Files.readAllBytes(library);
            byte[] marker = "CPUDEVICE_WORKERS".getBytes(java.nio.charset.StandardCharsets.US_ASCII);
            outer:
            for (int i = 0; i + marker.length <= bytes.length; i++) {
                for (int k = 0; k < marker.length; k++) {
                    if (bytes[i + k] != marker[k]) continue outer;
                }
                return "cpu";
            }
            return "cuda";
        } catch (IOException e) {
            return "unknown";
        }
    }

    private static boolean isThisPlatform() {
        String os = System.getProperty("os.name", "").toLowerCase(Locale.ROOT);
        String arch = System.getProperty("os.arch", "").toLowerCase(Locale.ROOT);
        return os.startsWith("linux") && (arch.equals("amd64") || arch.equals("x86_64"));
    }

    private static String why(UnsatisfiedLinkError e) {
        String message = String.valueOf(e.getMessage());
        Matcher glibc = GLIBC_NEEDED.matcher(message);
        return glibc.find() ? "requires glibc " + glibc.group(1) + " or newer (" + message + ")" : message;
    }

    private static UnsatisfiedLinkError failure(List<String> tried) {
        StringBuilder message = new StringBuilder("quarvel_cuda " + version() + " could not be loaded on "
                + System.getProperty("os.name") + " " + System.getProperty("os.arch") + "; tried:");
        for (String attempt : tried) message.append("\n  ").append(attempt);
        return new UnsatisfiedLinkError(message.toString());
    }

    private static byte[] sha256(byte[] bytes) {
        try {
            return MessageDigest.getInstance("SHA-256").digest(bytes);
        } catch (NoSuchAlgorithmException e) {
            throw new IllegalStateException(e);
        }
    }
}
