package tesmoor.quarvel;

import java.io.IOException;
import java.io.InputStream;
import java.lang.System.Logger.Level;
import java.nio.ByteBuffer;
import java.nio.channels.FileChannel;
import java.nio.channels.OverlappingFileLockException;
import java.nio.charset.StandardCharsets;
import java.nio.file.FileAlreadyExistsException;
import java.nio.file.Files;
import java.nio.file.InvalidPathException;
import java.nio.file.LinkOption;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.StandardCopyOption;
import java.nio.file.OpenOption;
import java.nio.file.StandardOpenOption;
import java.nio.file.attribute.PosixFilePermission;
import java.nio.file.attribute.PosixFilePermissions;
import java.security.MessageDigest;
import java.security.NoSuchAlgorithmException;
import java.security.SecureRandom;
import java.util.ArrayList;
import java.util.List;
import java.util.Locale;
import java.util.Properties;
import java.util.Set;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import java.util.stream.Stream;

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
 *       {@code cpu} or {@code auto}, the default: the CUDA build where an NVIDIA driver new
 *       enough for CUDA 13 (580 or newer, as {@code /proc/driver/nvidia/version} states it)
 *       is present and its {@code libcuda.so.1} loads, the CPU build otherwise, and also where
 *       the CUDA build then cannot be loaded or this jar has none for the platform;
 *       {@link Info#reason()} says what was passed over and why. {@code cuda} is strict: no
 *       fallback), extracted from this jar into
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
 * that no live process holds (its maker ended abruptly, in any PID namespace) is removed at
 * the next start.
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

    private static final String NAME = "quarvel_cuda";
    private static final String LIBRARY_FILE = System.mapLibraryName(NAME);
    /** Written beside each library at build time: its build, platform and SHA-256. */
    private static final String DESCRIPTION_FILE = "quarvel-build.properties";
    /** CUDA 13's runtime needs a driver of this major version or newer. */
    private static final int CUDA_13_LOWEST_DRIVER = 580;
    /** A version such as 580.65.06, standing alone on the driver's NVRM line. */
    private static final Pattern DRIVER_VERSION = Pattern.compile("(?<=\\s)([0-9]{1,6}\\.[0-9]+(?:\\.[0-9]+)?)(?=\\s|$)");
    private static final Pattern GLIBC_NEEDED = Pattern.compile("GLIBC_([0-9.]+)' not found");
    /** A file of this loader's own making: a random part and a suffix. */
    private static final Pattern OWN_FILE = Pattern.compile(Pattern.quote("lib" + NAME + "-") + "[0-9a-f]{16}\\.(so|tmp)");
    private static final Set<PosixFilePermission> OWNER_ONLY = PosixFilePermissions.fromString("rwx------");
    private static final Set<PosixFilePermission> OWNER_READ_WRITE = PosixFilePermissions.fromString("rw-------");
    private static final Set<PosixFilePermission> OWNER_READ_EXECUTE = PosixFilePermissions.fromString("r-x------");
    private static final int GROUP_OR_OTHERS_WRITE = 0022, STICKY = 01000;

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

    /** A place the loader will not use, and why. */
    private static final class Refused extends Exception {
        private static final long serialVersionUID = 1L;

        Refused(String why) {
            super(why);
        }
    }

    private static final String VERSION = readVersion();
    private static Info loaded;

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
     * Whether the library can be loaded here, as a value: loads it if need be and never
     * throws. {@link #availability()} says which build, or why none.
     *
     * @return true when the library is loaded
     */
    public static boolean isAvailable() {
        return loadFailure() == null;
    }

    /**
     * What {@link #isAvailable()} found, in words, without throwing: the loaded library as
     * {@link Info#toString()} gives it (which build, from where, why), or
     * {@code "unavailable: "} and every place tried with the reason it was refused.
     *
     * @return the description
     */
    public static String availability() {
        String failure = loadFailure();
        return failure == null ? info().toString() : "unavailable: " + failure;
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

    /** The build's version, which the jar carries beside this class. */
    private static String readVersion() {
        try (InputStream in = NativeLibrary.class.getResourceAsStream("quarvel-version.txt")) {
            return in == null ? "unversioned" : new String(in.readAllBytes(), StandardCharsets.US_ASCII).trim();
        } catch (IOException e) {
            return "unversioned";
        }
    }

    private static Info find() {
        List<String> tried = new ArrayList<>();
        String file = System.getProperty(FILE_PROPERTY);
        if (file != null) {
            Path path;
            try {
                path = Paths.get(file).toAbsolutePath();
            } catch (InvalidPathException e) {
                tried.add(FILE_PROPERTY + "=" + file + ": " + e.getMessage());
                throw failure(tried);
            }
            Info info = loadGivenFile(path, "named by " + FILE_PROPERTY, FILE_PROPERTY + "=" + file, tried);
            if (info == null) throw failure(tried);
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
        String[] choice = wanted.equals("auto") ? autoBuild() : new String[] {wanted, BUILD_PROPERTY + "=" + wanted};
        int before = tried.size();
        Info info = loadFromJar(platform, choice[0], choice[1], tried);
        if (info == null && wanted.equals("auto") && choice[0].equals("cuda")) {
            // Where the CUDA build cannot serve, the CPU build can.
            info = loadFromJar(platform, "cpu", choice[1] + ", but the CUDA build was passed over ("
                    + String.join("; ", tried.subList(before, tried.size()))
                    + "), so the CPU build stands in for the GPU", tried);
        }
        if (info == null) throw failure(tried);
        return info;
    }

    /**
     * Exactly this file, or, where another class loader of this JVM holds it, a private copy
     * of its bytes made as the jar's builds are; null, with why in {@code tried}.
     */
    private static Info loadGivenFile(Path path, String reason, String attempt, List<String> tried) {
        try {
            System.load(path.toString());
            return new Info(buildBeside(path), path, VERSION, reason);
        } catch (UnsatisfiedLinkError e) {
            if (!isHeldByAnotherClassLoader(e)) {
                tried.add(attempt + ": " + why(e));
                return null;
            }
        } catch (IllegalCallerException e) {
            tried.add(attempt + ": " + why(e));
            throw failure(tried);
        }
        byte[] library;
        try {
            library = Files.readAllBytes(path);
        } catch (IOException e) {
            tried.add(attempt + ": held by another class loader, and unreadable for a copy: " + e);
            return null;
        }
        return loadPrivately(library, sha256(library), buildBeside(path), false, reason, tried);
    }

    private static boolean isHeldByAnotherClassLoader(UnsatisfiedLinkError e) {
        return e.getMessage() != null && e.getMessage().contains("already loaded in another classloader");
    }

    /**
     * The jar's copy of one build, checked against its description, extracted and loaded; or
     * null, with why in {@code tried}. Native access denied ends the search: it is the same
     * for every file.
     */
    private static Info loadFromJar(String platform, String build, String reason, List<String> tried) {
        String folderInJar = "/tesmoor/quarvel/native/" + platform + "/" + build + "/";
        byte[] library;
        byte[] sha256;
        try {
            Properties description = new Properties();
            byte[] descriptionBytes = resource(folderInJar + DESCRIPTION_FILE);
            library = resource(folderInJar + LIBRARY_FILE);
            if (descriptionBytes == null || library == null) {
                byte[] carried = resource("/tesmoor/quarvel/native/builds.txt");
                tried.add("the jar: no " + build + " build for " + platform + " in it; "
                        + (carried == null ? "it carries no natives at all"
                                : "it carries " + new String(carried, StandardCharsets.US_ASCII).trim()
                                        .replace('\n', ',').replace(",", ", ")));
                return null;
            }
            description.load(new java.io.ByteArrayInputStream(descriptionBytes));
            sha256 = sha256(library);
            if (!build.equals(description.getProperty("build"))
                    || !hex(sha256).equals(description.getProperty("sha256"))) {
                tried.add("the jar: its " + folderInJar + LIBRARY_FILE + " is not the file its description names");
                return null;
            }
        } catch (IOException e) {
            tried.add("the jar: " + e);
            return null;
        }

        return loadPrivately(library, sha256, build, true, reason + "; extracted from the jar", tried);
    }

    /**
     * The library's bytes, extracted into the first of this user's folders that serves
     * ({@code <place>/<version>/<platform>/<build>}) and loaded, reused there when an intact
     * copy is found ({@code reuse}; otherwise a private copy in {@code <build>-copies}, gone
     * once loaded); or, where every such folder is refused, into a fresh private folder of an
     * unpredictable name, which goes once the library is loaded. Null, with why in
     * {@code tried}, when none serves.
     */
    private static Info loadPrivately(byte[] library, byte[] sha256, String build, boolean reuse, String reason,
            List<String> tried) {
        String folderName = reuse ? build : build + "-copies";
        int extractionsBefore = tried.size();
        String[][] places = {
            {"java.io.tmpdir", "", "quarvel-" + System.getProperty("user.name", "user").replaceAll("[^A-Za-z0-9._-]", "_")},
            {"user.home", ".cache", "quarvel"},
        };
        int me;
        try {
            me = currentUser();
        } catch (Refused | IOException e) {
            tried.add("extraction: " + (e instanceof Refused ? e.getMessage() : e.toString()));
            return null;
        }
        for (String[] place : places) {
            String where = "extraction under " + place[0] + " (" + System.getProperty(place[0]) + ")";
            try {
                Path folder = privateFolder(me, place[0], place[1], place[2], VERSION, platform(), folderName);
                where = "extraction to " + folder;
                Path path = extractAndLoad(me, folder, library, sha256, reuse);
                return new Info(build, path, VERSION, reason + after(tried, extractionsBefore));
            } catch (Refused | IOException | InvalidPathException | SecurityException | UnsatisfiedLinkError
                    | IllegalCallerException e) {
                failedAt(where, e, tried);
            }
        }
        // Names another account can squat on are all refused: a folder of a name no one can
        // foresee, made by this user alone, serves instead.
        String where = "a fresh folder under java.io.tmpdir";
        Path fresh = null;
        try {
            Path base = privateFolder(me, "java.io.tmpdir", "");
            fresh = Files.createTempDirectory(base, "quarvel-", PosixFilePermissions.asFileAttribute(OWNER_ONLY));
            where = "extraction to " + fresh;
            checkOwn(fresh, me);
            Path copy = ownFile(fresh, ".so");
            FileChannel held = writeLocked(copy, library);
            try {
                System.load(copy.toString());
            } finally {
                removeHeld(copy, held);
            }
            return new Info(build, copy, VERSION, reason + after(tried, extractionsBefore)
                    + "; the folder removed once loaded");
        } catch (Refused | IOException | InvalidPathException | SecurityException | UnsatisfiedLinkError
                | IllegalCallerException e) {
            failedAt(where, e, tried);
        } finally {
            if (fresh != null) {
                try {
                    Files.deleteIfExists(fresh);
                } catch (IOException e) {
                    // an empty private folder left behind, no one else's to use
                }
            }
        }
        return null;
    }

    /** An extraction that failed, in the list; native access denied ends the search, as it is the same everywhere. */
    private static void failedAt(String where, Throwable e, List<String> tried) {
        boolean linking = e instanceof UnsatisfiedLinkError || e instanceof IllegalCallerException;
        tried.add(where + ": " + (linking ? why(e) : e instanceof Refused ? e.getMessage() : e.toString()));
        if (e instanceof IllegalCallerException) throw failure(tried);
    }

    private static String after(List<String> tried, int from) {
        List<String> refused = tried.subList(from, tried.size());
        return refused.isEmpty() ? "" : ", after " + String.join("; ", refused);
    }

    private static byte[] resource(String name) throws IOException {
        try (InputStream in = NativeLibrary.class.getResourceAsStream(name)) {
            return in == null ? null : in.readAllBytes();
        }
    }

    /**
     * {@code <base>/<shared>/<own>/<version>/<build>}, made where missing: every folder up to
     * and including {@code shared} (which may be empty) must be one that no other account can
     * change; {@code own} and the folders below it must be this user's, and are made mode 700.
     */
    private static Path privateFolder(int me, String baseProperty, String shared, String... own)
            throws IOException, Refused {
        String base = System.getProperty(baseProperty);
        if (base == null || base.isEmpty()) throw new Refused(baseProperty + " is not set");
        Path folder = Paths.get(base).toAbsolutePath().toRealPath();
        Path walked = folder.getRoot();
        checkNoOtherAccountCanChange(walked, me);
        for (Path part : folder) checkNoOtherAccountCanChange(walked = walked.resolve(part), me);
        if (!shared.isEmpty()) {
            folder = folder.resolve(shared);
            makeFolder(folder);
            checkNoOtherAccountCanChange(folder, me);
        }
        for (String name : own) {
            folder = folder.resolve(name);
            makeFolder(folder);
            checkOwn(folder, me);
        }
        return folder;
    }

    private static void makeFolder(Path folder) throws IOException {
        try {
            Files.createDirectory(folder, PosixFilePermissions.asFileAttribute(OWNER_ONLY));
        } catch (FileAlreadyExistsException e) {
            // checked next, as a folder found there
        }
    }

    /** A folder whose entries only this user or root can replace. */
    private static void checkNoOtherAccountCanChange(Path folder, int me) throws IOException, Refused {
        if (!Files.isDirectory(folder, LinkOption.NOFOLLOW_LINKS)) throw new Refused(folder + " is not a folder");
        int owner = (Integer) Files.getAttribute(folder, "unix:uid", LinkOption.NOFOLLOW_LINKS);
        int mode = (Integer) Files.getAttribute(folder, "unix:mode", LinkOption.NOFOLLOW_LINKS);
        if (owner != me && owner != 0) {
            throw new Refused(folder + " belongs to " + ownerName(folder) + ", not to this user or root");
        }
        if ((mode & GROUP_OR_OTHERS_WRITE) != 0 && (mode & STICKY) == 0) {
            throw new Refused(folder + " is writable by others (mode " + Integer.toOctalString(mode & 07777)
                    + ") without the sticky bit");
        }
    }

    /** One of the loader's own folders: this user's, and made private if it is not yet. */
    private static void checkOwn(Path folder, int me) throws IOException, Refused {
        if (!Files.isDirectory(folder, LinkOption.NOFOLLOW_LINKS)) throw new Refused(folder + " is not a folder");
        int owner = (Integer) Files.getAttribute(folder, "unix:uid", LinkOption.NOFOLLOW_LINKS);
        if (owner != me) throw new Refused(folder + " belongs to " + ownerName(folder) + ", not to this user");
        int mode = (Integer) Files.getAttribute(folder, "unix:mode", LinkOption.NOFOLLOW_LINKS);
        if ((mode & 07777) != 0700) Files.setPosixFilePermissions(folder, OWNER_ONLY);
    }

    private static String ownerName(Path path) throws IOException {
        return Files.getOwner(path, LinkOption.NOFOLLOW_LINKS).getName();
    }

    /** This process's effective user id, as the kernel states it. */
    private static int currentUser() throws IOException, Refused {
        for (String line : Files.readAllLines(Paths.get("/proc/self/status"), StandardCharsets.US_ASCII)) {
            if (line.startsWith("Uid:")) return Integer.parseInt(line.substring(4).trim().split("\\s+")[1]);
        }
        throw new Refused("/proc/self/status does not say which user this process runs as");
    }

    /**
     * Loads the folder's copy of the library, written first unless an intact one is there
     * (with {@code reuse}; otherwise a private copy, removed once loaded). Only this user can
     * change the folder, so the file checked is the file loaded.
     */
    private static Path extractAndLoad(int me, Path folder, byte[] library, byte[] sha256, boolean reuse)
            throws IOException {
        removeLeftovers(folder);
        Path target = folder.resolve(LIBRARY_FILE);
        if (reuse) {
            if (!isIntactCopy(target, library.length, sha256, me)) {
                Path written = ownFile(folder, ".tmp");
                FileChannel held = writeLocked(written, library);
                try {
                    Files.move(written, target, StandardCopyOption.ATOMIC_MOVE);
                } finally {
                    removeHeld(written, held);
                }
            }
            try {
                System.load(target.toString());
                return target;
            } catch (UnsatisfiedLinkError e) {
                if (!isHeldByAnotherClassLoader(e)) throw e;
            }
        }
        // Another class loader of this JVM holds that file. Once loaded, a copy is mapped
        // and needs no name, so it goes at once.
        Path copy = ownFile(folder, ".so");
        FileChannel held = writeLocked(copy, library);
        try {
            System.load(copy.toString());
            return copy;
        } finally {
            removeHeld(copy, held);
        }
    }

    /** The file gone (if it is still under that name), then its lock. */
    private static void removeHeld(Path file, FileChannel held) throws IOException {
        try {
            Files.deleteIfExists(file);
        } finally {
            held.close();
        }
    }

    private static boolean isIntactCopy(Path file, int size, byte[] sha256, int me) throws IOException {
        if (!Files.isRegularFile(file, LinkOption.NOFOLLOW_LINKS)) return false;
        int owner = (Integer) Files.getAttribute(file, "unix:uid", LinkOption.NOFOLLOW_LINKS);
        int mode = (Integer) Files.getAttribute(file, "unix:mode", LinkOption.NOFOLLOW_LINKS);
        if (owner != me || (mode & GROUP_OR_OTHERS_WRITE) != 0 || Files.size(file) != size) return false;
        try (InputStream in = Files.newInputStream(file, LinkOption.NOFOLLOW_LINKS)) {
            return MessageDigest.isEqual(sha256(in.readAllBytes()), sha256);
        }
    }

    /** A name in the folder that no one has used: of this loader's naming, with a random part. */
    private static Path ownFile(Path folder, String suffix) {
        byte[] random = new byte[8];
        new SecureRandom().nextBytes(random);
        return folder.resolve("lib" + NAME + "-" + hex(random) + suffix);
    }

    /**
     * The bytes in a new file, created exclusively (never through an existing name or link),
     * mode 500, and locked for as long as the returned channel is open: a process that finds
     * such a file unlocked knows its maker has ended, in whatever PID namespace it ran, since
     * the kernel drops an ended process's locks.
     */
    private static FileChannel writeLocked(Path file, byte[] bytes) throws IOException {
        FileChannel out = FileChannel.open(file,
                Set.<OpenOption>of(StandardOpenOption.CREATE_NEW, StandardOpenOption.WRITE, StandardOpenOption.READ),
                PosixFilePermissions.asFileAttribute(OWNER_READ_WRITE));
        try {
            out.lock(0, Long.MAX_VALUE, false);
            ByteBuffer buffer = ByteBuffer.wrap(bytes);
            while (buffer.hasRemaining()) out.write(buffer);
            Files.setPosixFilePermissions(file, OWNER_READ_EXECUTE);
            return out;
        } catch (IOException e) {
            out.close();
            Files.deleteIfExists(file);
            throw e;
        }
    }

    /**
     * Copies and half-written files that their makers left when they ended abruptly: files
     * of this loader's naming that no live process holds locked. Any other name is left alone.
     */
    private static void removeLeftovers(Path folder) throws IOException {
        try (Stream<Path> files = Files.list(folder)) {
            for (Path file : (Iterable<Path>) files::iterator) {
                if (!OWN_FILE.matcher(file.getFileName().toString()).matches()) continue;
                try (FileChannel probe = FileChannel.open(file, StandardOpenOption.READ)) {
                    if (probe.tryLock(0, Long.MAX_VALUE, true) != null) Files.deleteIfExists(file);
                } catch (OverlappingFileLockException | IOException e) {
                    // in use here or elsewhere, or gone meanwhile
                }
            }
        }
    }

    private static String platform() {
        String os = System.getProperty("os.name", "").toLowerCase(Locale.ROOT);
        String arch = System.getProperty("os.arch", "").toLowerCase(Locale.ROOT);
        if (arch.equals("amd64")) arch = "x86_64";
        return (os.startsWith("linux") ? "linux" : os.replaceAll("[^a-z0-9]", "")) + "-" + arch;
    }

    /** auto, cuda or cpu; a malformed choice is a failed attempt like any other. */
    private static String wantedBuild(List<String> tried) {
        String wanted = System.getProperty(BUILD_PROPERTY, "auto").toLowerCase(Locale.ROOT);
        if (wanted.equals("auto") || wanted.equals("cuda") || wanted.equals("cpu")) return wanted;
        tried.add(BUILD_PROPERTY + "=" + wanted + ": not auto, cuda or cpu");
        throw failure(tried);
    }

    /** auto's choice, cpu or cuda, and why. */
    private static String[] autoBuild() {
        String[] driver = nvidiaDriver();
        return driver[1] == null ? new String[] {"cpu", driver[0] + ", so the CPU build stands in for the GPU"}
                : new String[] {"cuda", "an NVIDIA driver new enough for CUDA 13 is present: " + driver[0]};
    }

    /**
     * The NVIDIA driver as the kernel module states its version, and its library: {what was
     * found, the library}, the library null unless the driver can run CUDA 13's runtime.
     */
    private static String[] nvidiaDriver() {
        Path versionFile = Paths.get("/proc/driver/nvidia/version");
        String version;
        try {
            version = driverVersion(Files.readAllLines(versionFile, StandardCharsets.ISO_8859_1));
        } catch (IOException | SecurityException e) {
            return new String[] {"no NVIDIA driver is present", null};
        }
        if (version == null) return new String[] {versionFile + " does not state the NVIDIA driver's version", null};
        if (Integer.parseInt(version.replaceAll("\\..*", "")) < CUDA_13_LOWEST_DRIVER) {
            return new String[] {"the NVIDIA driver " + version + " is older than the " + CUDA_13_LOWEST_DRIVER
                    + " that CUDA 13 needs", null};
        }
        for (String dir : new String[] {"/usr/lib/x86_64-linux-gnu", "/usr/lib/aarch64-linux-gnu", "/usr/lib64",
                "/usr/lib", "/lib/x86_64-linux-gnu", "/lib/aarch64-linux-gnu"}) {
            Path library = Paths.get(dir, "libcuda.so.1");
            if (!Files.exists(library)) continue;
            try {
                System.load(library.toString());
                return new String[] {"driver " + version + ", " + library, library.toString()};
            } catch (UnsatisfiedLinkError | IllegalCallerException e) {
                return new String[] {"the NVIDIA driver " + version + "'s " + library + " does not load (" + why(e) + ")",
                        null};
            }
        }
        return new String[] {"the NVIDIA driver " + version + " has no libcuda.so.1 in the system's library folders",
                null};
    }

    /** The version on the kernel module's line ("NVRM version: ... Kernel Module  580.65.06  ..."), or null. */
    static String driverVersion(List<String> lines) {
        for (String line : lines) {
            if (!line.startsWith("NVRM version:")) continue;
            Matcher version = DRIVER_VERSION.matcher(line);
            return version.find() ? version.group(1) : null;
        }
        return null;
    }

    private static Path findOnLibraryPath(List<String> tried) {
        String libraryPath = System.getProperty("java.library.path", "");
        for (String dir : libraryPath.split(java.io.File.pathSeparator)) {
            if (dir.isEmpty()) continue;
            try {
                Path candidate = Paths.get(dir, LIBRARY_FILE).toAbsolutePath();
                if (Files.isRegularFile(candidate)) return candidate;
            } catch (InvalidPathException e) {
                tried.add("java.library.path entry " + dir + ": " + e.getMessage());
            }
        }
        tried.add("java.library.path (" + libraryPath + "): no " + LIBRARY_FILE);
        return null;
    }

    /** The build that the description written beside the file at build time names, if it is this file's. */
    private static String buildBeside(Path library) {
        try (InputStream in = Files.newInputStream(library.resolveSibling(DESCRIPTION_FILE))) {
            Properties description = new Properties();
            description.load(in);
            boolean thisFile = library.getFileName().toString().equals(description.getProperty("library"))
                    && hex(sha256(Files.readAllBytes(library))).equals(description.getProperty("sha256"));
            return thisFile ? description.getProperty("build", "unknown") : "unknown";
        } catch (IOException | IllegalArgumentException e) {
            return "unknown";
        }
    }

    private static String why(Throwable e) {
        String message = String.valueOf(e.getMessage());
        if (e instanceof IllegalCallerException) {
            return "native access is denied to " + describeModule() + " (" + message + "); allow it with "
                    + "--enable-native-access=" + (NativeLibrary.class.getModule().isNamed()
                            ? NativeLibrary.class.getModule().getName() : "ALL-UNNAMED");
        }
        Matcher glibc = GLIBC_NEEDED.matcher(message);
        return glibc.find() ? "requires glibc " + glibc.group(1) + " or newer (" + message + ")" : message;
    }

    private static String describeModule() {
        Module module = NativeLibrary.class.getModule();
        return module.isNamed() ? "module " + module.getName() : "the class path";
    }

    private static UnsatisfiedLinkError failure(List<String> tried) {
        StringBuilder message = new StringBuilder("quarvel_cuda " + VERSION + " could not be loaded on "
                + System.getProperty("os.name") + " " + System.getProperty("os.arch") + "; tried:");
        for (String attempt : tried) message.append("\n  ").append(attempt);
        return new UnsatisfiedLinkError(message.toString());
    }

    private static String hex(byte[] bytes) {
        StringBuilder hex = new StringBuilder(2 * bytes.length);
        for (byte b : bytes) hex.append(Character.forDigit((b >> 4) & 15, 16)).append(Character.forDigit(b & 15, 16));
        return hex.toString();
    }

    private static byte[] sha256(byte[] bytes) {
        try {
            return MessageDigest.getInstance("SHA-256").digest(bytes);
        } catch (NoSuchAlgorithmException e) {
            throw new IllegalStateException(e);
        }
    }
}
