package tesmoor.quarvel;

import java.io.IOException;
import java.io.InputStream;
import java.nio.ByteBuffer;
import java.nio.channels.FileChannel;
import java.nio.channels.OverlappingFileLockException;
import java.nio.file.Files;
import java.nio.file.InvalidPathException;
import java.nio.file.LinkOption;
import java.nio.file.OpenOption;
import java.nio.file.Path;
import java.nio.file.StandardCopyOption;
import java.nio.file.StandardOpenOption;
import java.nio.file.attribute.PosixFilePermission;
import java.nio.file.attribute.PosixFilePermissions;
import java.security.MessageDigest;
import java.security.SecureRandom;
import java.util.List;
import java.util.Set;
import java.util.regex.Pattern;
import java.util.stream.Stream;
import tesmoor.quarvel.PrivateFolders.Refused;

/**
 * A build's bytes written into one of this user's folders and loaded there: reused where an
 * intact copy is found, else written under a fresh name, exclusively, locked while written
 * and loaded, and checked before it is loaded; leftovers of ended processes removed.
 */
final class Extraction {
    private static final String NAME = "quarvel_cuda";
    /** A file of this loader's own making: a random part and a suffix. */
    private static final Pattern OWN_FILE = Pattern.compile(Pattern.quote("lib" + NAME + "-") + "[0-9a-f]{16}\\.(so|tmp)");
    /** A fresh folder's name: {@link Files#createTempDirectory}'s random part is a decimal number. */
    private static final Pattern FRESH_FOLDER = Pattern.compile("quarvel-[0-9]+");
    private static final Set<PosixFilePermission> OWNER_READ_WRITE = PosixFilePermissions.fromString("rw-------");
    private static final Set<PosixFilePermission> OWNER_READ_EXECUTE = PosixFilePermissions.fromString("r-x------");

    /** Where the loader extracts: a base folder of a system property, a shared folder in it, and its own. */
    private static final class Place {
        final String baseProperty;
        final String shared;
        final String own;

        Place(String baseProperty, String shared, String own) {
            this.baseProperty = baseProperty;
            this.shared = shared;
            this.own = own;
        }
    }

    /** The places in the order they are tried, as the system properties now name them. */
    private static List<Place> places() {
        return List.of(new Place("java.io.tmpdir", "",
                        "quarvel-" + System.getProperty("user.name", "user").replaceAll("[^A-Za-z0-9._-]", "_")),
                new Place("user.home", ".cache", "quarvel"));
    }

    private Extraction() {}

    /**
     * The library's bytes, extracted into the first of this user's folders that serves
     * ({@code <place>/<version>/<platform>/<build>}) and loaded, reused there when an intact
     * copy is found ({@code reuse}; otherwise a private copy in {@code <build>-copies}, gone
     * once loaded); or, where every such folder is refused, into a fresh private folder of an
     * unpredictable name, which goes once the library is loaded. Null, with why in
     * {@code tried}, when none serves.
     */
    static NativeLibrary.Info load(JarBuild jarBuild, boolean reuse, String reason, Attempts tried, Loader loader) {
        String build = jarBuild.build;
        byte[] library = jarBuild.library;
        String folderName = reuse ? build : build + "-copies";
        int extractionsBefore = tried.mark();
        int me;
        try {
            me = PrivateFolders.currentUser();
        } catch (Refused | IOException e) {
            tried.add("extraction: " + (e instanceof Refused ? e.getMessage() : e.toString()));
            return null;
        }
        for (Place place : places()) {
            String where = "extraction under " + place.baseProperty + " (" + System.getProperty(place.baseProperty) + ")";
            try {
                Path folder = PrivateFolders.privateFolder(me, place.baseProperty, place.shared, place.own,
                        NativeLibrary.version(), NativeLibrary.platform(), folderName);
                where = "extraction to " + folder;
                StringBuilder notes = new StringBuilder();
                Path path = extractAndLoad(me, folder, library, jarBuild.sha256, reuse, loader, notes);
                return new NativeLibrary.Info(build, path, NativeLibrary.version(),
                        reason + tried.after(extractionsBefore) + notes);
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
            Path base = PrivateFolders.privateFolder(me, "java.io.tmpdir", "");
            fresh = Files.createTempDirectory(base, "quarvel-",
                    PosixFilePermissions.asFileAttribute(PrivateFolders.OWNER_ONLY));
            where = "extraction to " + fresh;
            PrivateFolders.checkOwn(fresh, me);
            removeFreshLeftovers(base, fresh, me);
            Path copy = ownFile(fresh, ".so");
            StringBuilder notes = new StringBuilder();
            FileChannel held = writeLocked(copy, library, notes);
            try {
                loader.load(copy);
            } finally {
                removeHeld(copy, held);
            }
            return new NativeLibrary.Info(build, copy, NativeLibrary.version(), reason + tried.after(extractionsBefore)
                    + "; the folder removed once loaded" + notes);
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
    private static void failedAt(String where, Throwable e, Attempts tried) {
        boolean linking = e instanceof UnsatisfiedLinkError || e instanceof IllegalCallerException;
        tried.add(where + ": " + (linking ? Attempts.why(e) : e instanceof Refused ? e.getMessage() : e.toString()));
        if (e instanceof IllegalCallerException) throw tried.failure();
    }

    /**
     * Loads the folder's copy of the library, written first unless an intact one is there
     * (with {@code reuse}; otherwise a private copy, removed once loaded). Only this user can
     * change the folder, so the file checked is the file loaded.
     */
    private static Path extractAndLoad(int me, Path folder, byte[] library, byte[] sha256, boolean reuse,
            Loader loader, StringBuilder notes) throws IOException {
        removeLeftovers(folder);
        Path target = folder.resolve(JarBuild.LIBRARY_FILE);
        if (reuse) {
            if (!isIntactCopy(target, library.length, sha256, me)) {
                Path written = ownFile(folder, ".tmp");
                FileChannel held = writeLocked(written, library, notes);
                try {
                    Files.move(written, target, StandardCopyOption.ATOMIC_MOVE);
                } finally {
                    removeHeld(written, held);
                }
            }
            try {
                loader.load(target);
                return target;
            } catch (UnsatisfiedLinkError e) {
                if (!isHeldByAnotherClassLoader(e)) throw e;
            }
        }
        // Another class loader of this JVM holds that file. Once loaded, a copy is mapped
        // and needs no name, so it goes at once.
        Path copy = ownFile(folder, ".so");
        FileChannel held = writeLocked(copy, library, notes);
        try {
            loader.load(copy);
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
        if (owner != me || (mode & PrivateFolders.GROUP_OR_OTHERS_WRITE) != 0 || Files.size(file) != size) return false;
        try (InputStream in = Files.newInputStream(file, LinkOption.NOFOLLOW_LINKS)) {
            return MessageDigest.isEqual(JarBuild.sha256(in.readAllBytes()), sha256);
        }
    }

    /** A name in the folder that no one has used: of this loader's naming, with a random part. */
    private static Path ownFile(Path folder, String suffix) {
        byte[] random = new byte[8];
        new SecureRandom().nextBytes(random);
        return folder.resolve("lib" + NAME + "-" + JarBuild.hex(random) + suffix);
    }

    /**
     * The bytes in a new file, created exclusively (never through an existing name or link),
     * mode 500, and locked for as long as the returned channel is open: a process that finds
     * such a file unlocked knows its maker has ended, in whatever PID namespace it ran, since
     * the kernel drops an ended process's locks. On a file system that keeps no locks (NFS
     * without its lock service answers ENOLCK, some others EOPNOTSUPP or ENOSYS) the file
     * stays unlocked, which {@code notes} says: it is still made exclusively, in a folder
     * only this user can change, and checked before it loads; and since no later start can
     * take a lock there either, none removes it as a leftover.
     */
    private static FileChannel writeLocked(Path file, byte[] bytes, StringBuilder notes) throws IOException {
        FileChannel out = FileChannel.open(file,
                Set.<OpenOption>of(StandardOpenOption.CREATE_NEW, StandardOpenOption.WRITE, StandardOpenOption.READ),
                PosixFilePermissions.asFileAttribute(OWNER_READ_WRITE));
        try {
            try {
                out.lock(0, Long.MAX_VALUE, false);
            } catch (IOException locksRefused) {
                if (notes.length() == 0) {
                    notes.append("; the copy unlocked: the file system keeps no locks (")
                            .append(locksRefused.getMessage()).append(')');
                }
            }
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
     * Fresh folders that their makers left when they ended abruptly, beside the one just made:
     * folders of {@link Files#createTempDirectory}'s naming ({@code quarvel-} and digits)
     * that are this user's, mode 700, and hold nothing but leftovers of this loader's naming
     * that no live process holds locked; those go, then the folder. Anything else is left alone.
     */
    private static void removeFreshLeftovers(Path base, Path made, int me) throws IOException {
        try (Stream<Path> folders = Files.list(base)) {
            for (Path folder : (Iterable<Path>) folders::iterator) {
                if (folder.equals(made) || !FRESH_FOLDER.matcher(folder.getFileName().toString()).matches()
                        || !Files.isDirectory(folder, LinkOption.NOFOLLOW_LINKS)) {
                    continue;
                }
                try {
                    int owner = (Integer) Files.getAttribute(folder, "unix:uid", LinkOption.NOFOLLOW_LINKS);
                    int mode = (Integer) Files.getAttribute(folder, "unix:mode", LinkOption.NOFOLLOW_LINKS);
                    if (owner != me || (mode & 07777) != 0700) continue;
                    removeLeftovers(folder);
                    Files.deleteIfExists(folder);  // only if nothing else is left in it
                } catch (IOException e) {
                    // in use, not empty, or gone meanwhile
                }
            }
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

    /** How a file found or extracted is loaded: for the loader's class loader, or in a probe's. */
    interface Loader {
        void load(Path file);
    }

    /** Whether the JVM refused a file because another class loader of it holds the file. */
    static boolean isHeldByAnotherClassLoader(UnsatisfiedLinkError e) {
        return e.getMessage() != null && e.getMessage().contains("already loaded in another classloader");
    }
}
