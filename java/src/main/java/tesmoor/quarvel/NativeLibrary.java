package tesmoor.quarvel;

import java.io.IOException;
import java.io.InputStream;
import java.lang.System.Logger.Level;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.InvalidPathException;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.Locale;
import java.util.Properties;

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
 *       {@code cpu} or {@code auto}, the default: the CUDA build where it would choose a
 *       device, the CPU build otherwise; {@link Info#reason()} says what was passed over and
 *       why. {@code auto} asks the CUDA build only where an NVIDIA driver may run CUDA 13:
 *       one whose kernel module states version 580 or newer in
 *       {@code /proc/driver/nvidia/version}, or WSL 2's, whose {@code /usr/lib/wsl/lib}
 *       holds the driver's library and which states no version. It then loads a private
 *       copy of the CUDA build in a class loader of its own, on a thread of its own, and
 *       takes the CUDA build only where that copy's {@code CudaThread.initialize()} chooses a
 *       device, its GPU runtime finding the driver's {@code libcuda.so.1} as the dynamic
 *       loader does; the copy is dropped, and the device is chosen again by the caller's own
 *       {@code initialize()}. Every class loader of a process gets the same answer. The CPU
 *       build also stands in where the CUDA build cannot be loaded or this jar has none for
 *       the platform. {@code cuda} is strict: no fallback), extracted from this jar into
 *       {@code <java.io.tmpdir>/quarvel-<user>/<version>/<platform>/<build>}, or, where that
 *       folder is refused, cannot be written or its files cannot be mapped executable, into
 *       {@code <user.home>/.cache/quarvel/<version>/<platform>/<build>}, or, where both are
 *       refused, into a fresh folder of an unpredictable name under {@code java.io.tmpdir},
 *       removed once the library is loaded.</li>
 * </ol>
 * The first two load exactly the file they found (an empty entry of the library path is
 * skipped); a second class loader gets a private copy of that file's bytes.
 *
 * <p>No other local account can change what is extracted or loaded. Every folder on the way
 * to an extracted file belongs to this user or to root and is writable by no one else, or
 * has the sticky bit as {@code /tmp} does; the folders the loader makes for itself
 * ({@code quarvel-<user>}, {@code quarvel} and those below them) are this user's, mode
 * {@code 700} whatever the umask, and a folder of that name that belongs to anyone else is
 * refused. All of this is checked without following links. Files are created under fresh
 * names that no existing file or link can stand for, mode {@code 500}. A file already there
 * is used again only when it is this user's, writable by no one else, and its SHA-256 is that
 * of the jar's copy. A second class loader of the same JVM loads a copy of its own (a JVM
 * lets a file belong to one class loader only), which is removed as soon as it is loaded.
 * Each file the loader writes is locked while it is written and loaded; one of its naming
 * that no live process holds and that is more than a minute old (its maker ended abruptly, in
 * any PID namespace) is removed at the next start.
 *
 * <p>On Windows the platform is {@code windows-x86_64}, and the build is extracted into
 * {@code %LOCALAPPDATA%\quarvel\<version>\windows-x86_64\<build>}, the same rules read
 * from owners and ACLs; a library on {@code java.library.path} counts only from an absolute
 * folder that no other account can change (the default path ends with {@code PATH} and the
 * working folder).
 *
 * <p>The choice is made once and logged at {@code DEBUG} through {@link System.Logger} (not
 * shown by default); {@link #info()} returns it. When nothing can be loaded, an
 * {@link UnsatisfiedLinkError} lists what was tried and why each attempt failed, refused
 * folders among them.
 *
 * <p>On JDK 24 and later, grant native access to the module that loads the library, or the
 * JVM prints a warning: {@code --enable-native-access=ALL-UNNAMED} with the jar on the class
 * path, {@code --enable-native-access=tesmoor.quarvel} with it on the module path (or
 * {@code Enable-Native-Access: ALL-UNNAMED} in an executable jar's manifest). Where native
 * access is denied, the {@link UnsatisfiedLinkError} says so.
 */
public final class NativeLibrary {
    /** System property: an exact library file to load. */
    public static final String FILE_PROPERTY = "quarvel.library";
    /** System property: {@code auto} (the default), {@code cuda} or {@code cpu}. */
    public static final String BUILD_PROPERTY = "quarvel.build";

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

        /** @return {@code cuda}, {@code cpu}, or {@code unknown} for a file without its description */
        public String build() {
            return build;
        }

        /**
         * @return the library file loaded (a second class loader's private copy is removed
         *     once loaded, so that file no longer exists)
         */
        public Path path() {
            return path;
        }

        /** @return the version of these classes and of the builds they carry */
        public String version() {
            return version;
        }

        /** @return why this file and this build, with the attempts refused before it */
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
    /** The CUDA build's answer where it is loaded and was asked; null before. */
    private static CudaProbe.Answer cudaAnswer;

    private NativeLibrary() {}

    /**
     * Loads the library unless this class loader already has.
     *
     * @throws UnsatisfiedLinkError if no place holds a library that loads here; its message
     *     lists each place tried and why it was refused ({@link #isAvailable()} asks without
     *     throwing)
     */
    public static synchronized void load() {
        if (loaded != null) return;
        loaded = find();
        System.getLogger(NativeLibrary.class.getName()).log(Level.DEBUG, loaded.toString());
    }

    /**
     * The library this class loader uses, loaded first if need be.
     *
     * @return the build, file, version and reason
     * @throws UnsatisfiedLinkError as {@link #load()} does
     */
    public static Info info() {
        load();
        return loaded;
    }

    /**
     * Whether a session can open here, as a value: loads the library if need be and never
     * throws. It can where the CPU build is loaded, and where the CUDA build is and would
     * choose a device (asked once, of a private copy as {@code auto} asks it, unless
     * {@code auto} chose it on that answer). {@link #availability()} says which build, or why
     * none.
     *
     * @return true when the library is loaded and can serve
     */
    public static boolean isAvailable() {
        return unavailability() == null;
    }

    /**
     * What {@link #isAvailable()} found, in words, without throwing: the loaded library as
     * {@link Info#toString()} gives it (which build, from where, why), or
     * {@code "unavailable: "} and every place tried with the reason it was refused.
     *
     * @return the description
     */
    public static String availability() {
        String failure = unavailability();
        return failure == null ? info().toString() : "unavailable: " + failure;
    }

    /** Null where a session can open, else why not. */
    private static String unavailability() {
        String failure = loadFailure();
        if (failure != null) return failure;
        synchronized (NativeLibrary.class) {
            if (loaded.build.equals("cuda") && cudaAnswer == null) cudaAnswer = askLoadedCudaBuild();
            return cudaAnswer == CudaProbe.Answer.NO_DEVICE ? "no device the CUDA build can use: "
                    + "CudaThread.initialize() found none for " + loaded : null;
        }
    }

    /** What a private copy of the CUDA build that is loaded here answers. */
    private static CudaProbe.Answer askLoadedCudaBuild() {
        try {
            CudaProbe.Answer answer = askCopyOf(new JarBuild("cuda", Files.readAllBytes(loaded.path)), new Attempts());
            if (answer != null) return answer;
        } catch (IOException | RuntimeException | LinkageError e) {
            // not to be asked: the session's own initialize() answers
        }
        return CudaProbe.Answer.NOT_ASKED;
    }

    /** What a private copy of this CUDA build answers (CudaProbe); null, with why in {@code tried}, where none loads. */
    private static CudaProbe.Answer askCopyOf(JarBuild cuda, Attempts tried) {
        CudaProbe.Answer[] answer = {null};
        Extraction.load(cuda, false, "the CUDA build asked", tried, file -> answer[0] = CudaProbe.ask(file));
        return answer[0];
    }

    /** Loads the library if need be: null once it is loaded, else why it cannot be. */
    private static String loadFailure() {
        try {
            load();
            return null;
        } catch (LinkageError | SecurityException e) {  // UnsatisfiedLinkError above all
            return e.getMessage();
        }
    }

    /** The version of these classes and of the builds they carry. */
    static String version() {
        return VERSION;
    }

    /** The build's version, which the jar carries beside this class. */
    private static String readVersion() {
        try (InputStream in = NativeLibrary.class.getResourceAsStream("quarvel-version.txt")) {
            return in == null ? "unversioned" : new String(in.readAllBytes(), StandardCharsets.US_ASCII).trim();
        } catch (IOException e) {
            return "unversioned";
        }
    }

    private static Info find() {
        Path probed = CudaProbe.probedFile();
        if (probed != null) {  // a probe's copy of these classes: its copy of the CUDA build
            systemLoad(probed);
            return new Info("cuda", probed, VERSION, "a probe of the CUDA build");
        }
        Attempts tried = new Attempts();
        String file = System.getProperty(FILE_PROPERTY);
        if (file != null) {
            Path path;
            try {
                path = Paths.get(file).toAbsolutePath();
            } catch (InvalidPathException e) {
                tried.add(FILE_PROPERTY + "=" + file + ": " + e.getMessage());
                throw tried.failure();
            }
            Info info = loadGivenFile(path, "named by " + FILE_PROPERTY, FILE_PROPERTY + "=" + file, tried);
            if (info == null) throw tried.failure();
            return info;
        }

        Path onLibraryPath = findOnLibraryPath(tried);
        if (onLibraryPath != null) {
            Info info = loadGivenFile(onLibraryPath, "found on java.library.path",
                    onLibraryPath + " on java.library.path", tried);
            if (info != null) return info;
        }

        String platform = platform();
        String wanted = wantedBuild(tried);
        Info info;
        if (wanted.equals("auto")) {
            info = loadAuto(platform, tried);
        } else {
            JarBuild build = JarBuild.read(platform, wanted, tried);
            info = build == null ? null : loadExtracted(build, BUILD_PROPERTY + "=" + wanted, tried);
        }
        if (info == null) throw tried.failure();
        return info;
    }

    /**
     * The CUDA build where its own copy, asked first, would choose a device (or cannot be
     * asked and the driver may serve), else the CPU build, with why.
     */
    private static Info loadAuto(String platform, Attempts tried) {
        NvidiaDriver driver = NvidiaDriver.find();
        if (!driver.canRunCuda13) return loadCpu(platform, driver.description, tried);
        int before = tried.mark();
        JarBuild cuda = JarBuild.read(platform, "cuda", tried);
        CudaProbe.Answer answer = cuda == null ? null : askCopyOf(cuda, tried);
        if (answer == CudaProbe.Answer.NO_DEVICE) {
            return loadCpu(platform, "no device the CUDA build can use: CudaThread.initialize() found none ("
                    + driver.description + ")", tried);
        }
        if (answer != null) {
            String why = "an NVIDIA driver new enough for CUDA 13 is present: " + driver.description
                    + (answer == CudaProbe.Answer.SERVES ? ", and the CUDA build chooses a device there"
                            : ", and the CUDA build could not be asked (native access denied to its copy)");
            Info info = loadExtracted(cuda, why, tried);
            if (info != null) {
                cudaAnswer = answer;
                return info;
            }
        }
        // Where the CUDA build cannot serve, the CPU build can.
        return loadCpu(platform, "an NVIDIA driver new enough for CUDA 13 is present: " + driver.description
                + ", but the CUDA build was passed over (" + tried.since(before)
                + ")", tried);
    }

    private static Info loadCpu(String platform, String why, Attempts tried) {
        JarBuild cpu = JarBuild.read(platform, "cpu", tried);
        return cpu == null ? null : loadExtracted(cpu, why + ", so the CPU build stands in for the GPU", tried);
    }

    /** The jar's build, extracted (or an intact extraction reused) and loaded; null, with why in {@code tried}. */
    private static Info loadExtracted(JarBuild build, String why, Attempts tried) {
        return Extraction.load(build, true, why + "; extracted from the jar", tried, NativeLibrary::systemLoad);
    }

    /** Loads the file for this class's class loader (System.load binds it to its caller's). */
    private static void systemLoad(Path file) {
        System.load(file.toString());
    }

    /**
     * Exactly this file, or, where another class loader of this JVM holds it, a private copy
     * of its bytes made as the jar's builds are; null, with why in {@code tried}.
     */
    private static Info loadGivenFile(Path path, String reason, String attempt, Attempts tried) {
        try {
            System.load(path.toString());
            return new Info(buildBeside(path), path, VERSION, reason);
        } catch (UnsatisfiedLinkError e) {
            if (!Extraction.isHeldByAnotherClassLoader(e)) {
                tried.add(attempt + ": " + Attempts.why(e));
                return null;
            }
        } catch (IllegalCallerException e) {
            tried.add(attempt + ": " + Attempts.why(e));
            throw tried.failure();
        }
        byte[] library;
        try {
            library = Files.readAllBytes(path);
        } catch (IOException e) {
            tried.add(attempt + ": held by another class loader, and unreadable for a copy: " + e);
            return null;
        }
        return Extraction.load(new JarBuild(buildBeside(path), library), false, reason, tried, NativeLibrary::systemLoad);
    }


    /** This platform as the jar's folders name it: linux-x86_64, linux-aarch64, windows-x86_64. */
    static String platform() {
        String os = System.getProperty("os.name", "").toLowerCase(Locale.ROOT);
        String arch = System.getProperty("os.arch", "").toLowerCase(Locale.ROOT);
        if (arch.equals("amd64")) arch = "x86_64";
        String system = os.startsWith("linux") ? "linux" : os.startsWith("windows") ? "windows" : os.replaceAll("[^a-z0-9]", "");
        return system + "-" + arch;
    }

    /** auto, cuda or cpu; a malformed choice is a failed attempt like any other. */
    private static String wantedBuild(Attempts tried) {
        String wanted = System.getProperty(BUILD_PROPERTY, "auto").toLowerCase(Locale.ROOT);
        if (wanted.equals("auto") || wanted.equals("cuda") || wanted.equals("cpu")) return wanted;
        tried.add(BUILD_PROPERTY + "=" + wanted + ": not auto, cuda or cpu");
        throw tried.failure();
    }

    /**
     * The first library on java.library.path. On Windows the default path ends with every
     * folder of PATH and the working folder ({@code .}), which may be anyone's: there only an
     * absolute folder that no other account can change counts, as Linux's default path holds
     * only system folders.
     */
    private static Path findOnLibraryPath(Attempts tried) {
        String libraryPath = System.getProperty("java.library.path", "");
        for (String dir : libraryPath.split(java.io.File.pathSeparator)) {
            if (dir.isEmpty()) continue;
            try {
                Path candidate = Paths.get(dir, JarBuild.LIBRARY_FILE).toAbsolutePath();
                if (!Files.isRegularFile(candidate)) continue;
                if (PrivateFolders.isWindows()) {
                    if (!Paths.get(dir).isAbsolute()) {
                        tried.add(candidate + " on java.library.path: passed over, its folder (" + dir
                                + ") is relative to the working folder");
                        continue;
                    }
                    PrivateFolders.ofThisSystem().checkTheWay(candidate.getParent());
                }
                return candidate;
            } catch (InvalidPathException e) {
                tried.add("java.library.path entry " + dir + ": " + e.getMessage());
            } catch (PrivateFolders.Refused | IOException e) {
                tried.add("java.library.path entry " + dir + ": passed over: "
                        + (e instanceof PrivateFolders.Refused ? e.getMessage() : e.toString()));
            }
        }
        tried.add("java.library.path (" + libraryPath + "): no " + JarBuild.LIBRARY_FILE);
        return null;
    }

    /** The build that the description written beside the file at build time names, if it is this file's. */
    private static String buildBeside(Path library) {
        try (InputStream in = Files.newInputStream(library.resolveSibling(JarBuild.DESCRIPTION_FILE))) {
            Properties description = new Properties();
            description.load(in);
            boolean thisFile = library.getFileName().toString().equals(description.getProperty("library"))
                    && JarBuild.hex(JarBuild.sha256(Files.readAllBytes(library))).equals(description.getProperty("sha256"));
            return thisFile ? description.getProperty("build", "unknown") : "unknown";
        } catch (IOException | IllegalArgumentException e) {
            return "unknown";
        }
    }
}
