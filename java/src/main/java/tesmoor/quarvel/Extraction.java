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
import java.security.MessageDigest;
import java.security.SecureRandom;
import java.util.ArrayList;
import java.util.List;
import java.util.Set;
import java.util.regex.Pattern;
import java.util.stream.Stream;
import tesmoor.quarvel.PrivateFolders.Refused;

/**
 * A build's bytes written into one of this user's folders and loaded there: reused where an
 * intact copy is found, else written under a fresh name, exclusively, locked while written
 * (and, where the system allows, while loaded), and checked before it is loaded; leftovers of
 * ended processes removed.
 */
final class Extraction {
    private static final String NAME = "quarvel_cuda";
    /** The library's file name around its base name: lib….so, ….dll. */
    private static final String PREFIX = JarBuild.LIBRARY_FILE.substring(0, JarBuild.LIBRARY_FILE.indexOf(NAME));
    private static final String SUFFIX = JarBuild.LIBRARY_FILE.substring(PREFIX.length() + NAME.length());
    /** A file of this loader's own making: a random part and a suffix. */
    private static final Pattern OWN_FILE = Pattern.compile(Pattern.quote(PREFIX + NAME + "-") + "[0-9a-f]{16}("
            + Pattern.quote(SUFFIX) + "|\\.tmp)");
    /** A fresh folder's name: {@link Files#createTempDirectory}'s random part is a decimal number. */
    private static final Pattern FRESH_FOLDER = Pattern.compile("quarvel-[0-9]+");
    /**
     * A file of this loader's naming is a leftover only once it is older than this: a younger
     * one may be another start's, written and about to be loaded. Its lock alone cannot say so
     * all the way: a JVM reads a library's headers through a descriptor of its own before it
     * maps it, and closing any descriptor of a file drops the process's POSIX locks on it; and
     * on Windows files are not locked while they load at all.
     */
    private static final long LEFTOVER_AGE_MILLIS = 60_000;

    /** Where the loader extracts: a base folder (named for refusals), a shared folder in it, and its own. */
    private static final class Place {
        final String baseName;
        final String base;
        final String shared;
        final String own;

        Place(String baseName, String base, String shared, String own) {
            this.baseName = baseName;
            this.base = base;
            this.shared = shared;
            this.own = own;
        }
    }

    /**
     * The places in the order they are tried, as the system properties (on Windows the user's
     * %LOCALAPPDATA%, which is this user's alone) now name them.
     */
    private static List<Place> places() {
        if (PrivateFolders.isWindows()) {
            return List.of(new Place("%LOCALAPPDATA%", System.getenv("LOCALAPPDATA"), "", "quarvel"));
        }
        return List.of(new Place("java.io.tmpdir", System.getProperty("java.io.tmpdir"), "",
                        "quarvel-" + System.getProperty("user.name", "user").replaceAll("[^A-Za-z0-9._-]", "_")),
                new Place("user.home", System.getProperty("user.home"), ".cache", "quarvel"));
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
        PrivateFolders folders;
        try {
            folders = PrivateFolders.ofThisSystem();
        } catch (Refused | IOException e) {
            tried.add("extraction: " + (e instanceof Refused ? e.getMessage() : e.toString()));
            return null;
        }
        for (Place place : places()) {
            String where = "extraction under " + place.baseName + " (" + place.base + ")";
            try {
                Path folder = folders.privateFolder(place.baseName, place.base, place.shared, place.own,
                        NativeLibrary.version(), NativeLibrary.platform(), folderName);
                where = "extraction to " + folder;
                StringBuilder notes = new StringBuilder();
                Path path = extractAndLoad(folders, folder, library, jarBuild.sha256, reuse, loader, notes);
                if (!folders.locksFilesWhileLoading()) removeEarlierVersions(folders, folder.getParent().getParent());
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
            Path base = folders.privateFolder("java.io.tmpdir", System.getProperty("java.io.tmpdir"), "");
            fresh = Files.createTempDirectory(base, "quarvel-", folders.privateFolderAttributes());
            where = "extraction to " + fresh;
            folders.checkOwn(fresh);
            removeFreshLeftovers(folders, base, fresh);
            Path copy = ownFile(fresh, SUFFIX);
            StringBuilder notes = new StringBuilder();
            FileChannel held = writeLocked(folders, copy, library, notes);
            try {
                loader.load(copy);
            } finally {
                removeHeld(folders, copy, held);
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
                    // a private folder left behind (on Windows with the loaded library), no one else's to use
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
    private static Path extractAndLoad(PrivateFolders folders, Path folder, byte[] library, byte[] sha256,
            boolean reuse, Loader loader, StringBuilder notes) throws IOException {
        removeLeftovers(folders, folder);
        Path target = folder.resolve(JarBuild.LIBRARY_FILE);
        if (reuse) {
            if (!isIntactCopy(folders, target, library.length, sha256)) {
                Path written = ownFile(folder, ".tmp");
                FileChannel held = writeLocked(folders, written, library, notes);
                try {
                    Files.move(written, target, StandardCopyOption.ATOMIC_MOVE);
                } finally {
                    removeHeld(folders, written, held);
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
        Path copy = ownFile(folder, SUFFIX);
        FileChannel held = writeLocked(folders, copy, library, notes);
        try {
            loader.load(copy);
            return copy;
        } finally {
            removeHeld(folders, copy, held);
        }
    }

    /**
     * The file gone (if it is still under that name), then its lock. A loaded library that
     * cannot be deleted (Windows) stays until a later start finds it unused.
     */
    private static void removeHeld(PrivateFolders folders, Path file, FileChannel held) throws IOException {
        try {
            Files.deleteIfExists(file);
        } catch (IOException e) {
            if (folders.locksFilesWhileLoading()) throw e;
        } finally {
            if (held != null) held.close();
        }
    }

    private static boolean isIntactCopy(PrivateFolders folders, Path file, int size, byte[] sha256) throws IOException {
        if (!Files.isRegularFile(file, LinkOption.NOFOLLOW_LINKS)) return false;
        if (!folders.isOwnAndPrivate(file) || Files.size(file) != size) return false;
        try (InputStream in = Files.newInputStream(file, LinkOption.NOFOLLOW_LINKS)) {
            return MessageDigest.isEqual(JarBuild.sha256(in.readAllBytes()), sha256);
        }
    }

    /** A name in the folder that no one has used: of this loader's naming, with a random part. */
    private static Path ownFile(Path folder, String suffix) {
        byte[] random = new byte[8];
        new SecureRandom().nextBytes(random);
        return folder.resolve(PREFIX + NAME + "-" + JarBuild.hex(random) + suffix);
    }

    /**
     * The bytes in a new file, created exclusively (never through an existing name or link),
     * mode 500, and locked for as long as the returned channel is open: a process that finds
     * such a file unlocked knows its maker has ended, in whatever PID namespace it ran, since
     * the kernel drops an ended process's locks. On a file system that keeps no locks (NFS
     * without its lock service answers ENOLCK, some others EOPNOTSUPP or ENOSYS) the file
     * stays unlocked, which {@code notes} says: it is still made exclusively, in a folder
     * only this user can change, and checked before it loads; and since no later start can
     * take a lock there either, none removes it as a leftover. Where a file must be closed
     * before it loads (Windows), it is closed once written and null is returned.
     */
    private static FileChannel writeLocked(PrivateFolders folders, Path file, byte[] bytes, StringBuilder notes)
            throws IOException {
        FileChannel out = FileChannel.open(file,
                Set.<OpenOption>of(StandardOpenOption.CREATE_NEW, StandardOpenOption.WRITE, StandardOpenOption.READ),
                folders.privateFileAttributes());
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
            folders.makeLoadable(file);
            if (folders.locksFilesWhileLoading()) return out;
            out.close();
            return null;
        } catch (IOException e) {
            out.close();
            Files.deleteIfExists(file);
            throw e;
        }
    }

    /**
     * Fresh folders that their makers left when they ended abruptly, beside the one just made:
     * folders of {@link Files#createTempDirectory}'s naming ({@code quarvel-} and digits)
     * that are this user's and private, and hold nothing but leftovers of this loader's naming
     * that no live process uses; those go, then the folder. Anything else is left alone.
     */
    private static void removeFreshLeftovers(PrivateFolders folders, Path base, Path made) throws IOException {
        try (Stream<Path> found = Files.list(base)) {
            for (Path folder : (Iterable<Path>) found::iterator) {
                if (folder.equals(made) || !FRESH_FOLDER.matcher(folder.getFileName().toString()).matches()
                        || !Files.isDirectory(folder, LinkOption.NOFOLLOW_LINKS)) {
                    continue;
                }
                try {
                    if (!folders.isOwnAndPrivate(folder)) continue;
                    removeLeftovers(folders, folder);
                    Files.deleteIfExists(folder);  // only if nothing else is left in it
                } catch (IOException e) {
                    // in use, not empty, or gone meanwhile
                }
            }
        }
    }

    /**
     * Copies and half-written files that their makers left when they ended abruptly (or, on
     * Windows, copies that were loaded and could not be removed then): files of this loader's
     * naming, older than a minute, that no live process holds locked, or where files are not
     * locked while they load, that can be deleted. Any other name is left alone.
     */
    private static void removeLeftovers(PrivateFolders folders, Path folder) throws IOException {
        try (Stream<Path> files = Files.list(folder)) {
            for (Path file : (Iterable<Path>) files::iterator) {
                if (!OWN_FILE.matcher(file.getFileName().toString()).matches() || isYoung(file)) continue;
                if (!folders.locksFilesWhileLoading()) {
                    removeIfUnused(file);
                    continue;
                }
                try (FileChannel probe = FileChannel.open(file, StandardOpenOption.READ)) {
                    if (probe.tryLock(0, Long.MAX_VALUE, true) != null) Files.deleteIfExists(file);
                } catch (OverlappingFileLockException | IOException e) {
                    // in use here or elsewhere, or gone meanwhile
                }
            }
        }
    }

    /** Whether a file was written too recently to be anyone's leftover (or is gone). */
    private static boolean isYoung(Path file) {
        try {
            long age = System.currentTimeMillis() - Files.getLastModifiedTime(file, LinkOption.NOFOLLOW_LINKS).toMillis();
            return age <= LEFTOVER_AGE_MILLIS;
        } catch (IOException e) {
            return true;
        }
    }

    /** Where a loaded library cannot be deleted: the file gone, unless it is in use. */
    private static void removeIfUnused(Path file) {
        try {
            Files.deleteIfExists(file);
        } catch (IOException e) {
            // loaded by a live process, or gone meanwhile
        }
    }

    /**
     * Where a loaded library cannot be deleted (Windows), what earlier versions of this loader
     * extracted beside this version's folder goes once no process uses it: their libraries
     * and copies, then each folder that is left empty. Only the loader's own names, in this
     * user's private folders, are touched.
     */
    private static void removeEarlierVersions(PrivateFolders folders, Path versions) {
        try (Stream<Path> entries = Files.list(versions)) {
            for (Path version : (Iterable<Path>) entries::iterator) {
                if (version.getFileName().toString().equals(NativeLibrary.version())) continue;
                removeOwnTree(folders, version);
            }
        } catch (IOException e) {
            // tried again at the next start
        }
    }

    /** A private folder's libraries, copies and emptied folders below it, then itself, all that can go. */
    private static void removeOwnTree(PrivateFolders folders, Path folder) throws IOException {
        if (!Files.isDirectory(folder, LinkOption.NOFOLLOW_LINKS) || !folders.isOwnAndPrivate(folder)) return;
        List<Path> entries = new ArrayList<>();
        try (Stream<Path> list = Files.list(folder)) {
            list.forEach(entries::add);
        }
        for (Path entry : entries) {
            String name = entry.getFileName().toString();
            if (Files.isDirectory(entry, LinkOption.NOFOLLOW_LINKS)) {
                removeOwnTree(folders, entry);
            } else if (name.equals(JarBuild.LIBRARY_FILE) || name.equals(JarBuild.DESCRIPTION_FILE)
                    || OWN_FILE.matcher(name).matches()) {
                try {
                    Files.deleteIfExists(entry);
                } catch (IOException e) {
                    // loaded by a live process
                }
            }
        }
        try {
            Files.deleteIfExists(folder);
        } catch (IOException e) {
            // not empty: something in use, or not ours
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
