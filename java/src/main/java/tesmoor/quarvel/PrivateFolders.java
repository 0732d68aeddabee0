package tesmoor.quarvel;

import java.io.IOException;
import java.nio.file.FileAlreadyExistsException;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.attribute.FileAttribute;
import java.util.Locale;

/**
 * The trust rules of the loader's folders, the same on every system: every folder on the way
 * to an extracted file is one that no other account can change, and the loader's own folders
 * and files are this user's alone. How a system says who owns a file and who may change it is
 * its subclass's: {@link PosixFolders} (owner and mode), {@link WindowsFolders} (owner and ACL).
 * All checked without following links.
 */
abstract class PrivateFolders {
    /** The rules of this system, for the account this process runs as. */
    static PrivateFolders ofThisSystem() throws IOException, Refused {
        return isWindows() ? new WindowsFolders() : new PosixFolders();
    }

    static boolean isWindows() {
        return System.getProperty("os.name", "").toLowerCase(Locale.ROOT).startsWith("windows");
    }

    /**
     * {@code <base>/<shared>/<own>/<version>/<build>}, made where missing: every folder up to
     * and including {@code shared} (which may be empty) must be one that no other account can
     * change; {@code own} and the folders below it must be this user's, and are made private.
     *
     * @param baseName what names the base, for the refusal where it is unset
     */
    Path privateFolder(String baseName, String base, String shared, String... own) throws IOException, Refused {
        if (base == null || base.isEmpty()) throw new Refused(baseName + " is not set");
        Path folder = checkTheWay(Paths.get(base));
        if (!shared.isEmpty()) {
            folder = folder.resolve(shared);
            makeFolder(folder);
            checkNoOtherAccountCanChange(folder);
        }
        for (String name : own) {
            folder = folder.resolve(name);
            makeFolder(folder);
            checkOwn(folder);
        }
        return folder;
    }

    /**
     * The folder's real path, once it and every folder on the way to it are found to be none
     * that another account can change.
     */
    Path checkTheWay(Path folder) throws IOException, Refused {
        Path real = folder.toAbsolutePath().toRealPath();
        Path walked = real.getRoot();
        checkNoOtherAccountCanChange(walked);
        for (Path part : real) checkNoOtherAccountCanChange(walked = walked.resolve(part));
        return real;
    }

    void makeFolder(Path folder) throws IOException {
        try {
            Files.createDirectory(folder, privateFolderAttributes());
        } catch (FileAlreadyExistsException e) {
            // checked next, as a folder found there
        }
    }

    /** A folder whose entries only this user or the system's administrators can replace. */
    abstract void checkNoOtherAccountCanChange(Path folder) throws IOException, Refused;

    /** One of the loader's own folders: this user's, and made private if it is not yet. */
    abstract void checkOwn(Path folder) throws IOException, Refused;

    /** Whether a file or folder found is this user's and no one else's to change. */
    abstract boolean isOwnAndPrivate(Path path) throws IOException;

    /** What a folder of the loader's own is made with. */
    abstract FileAttribute<?>[] privateFolderAttributes();

    /** What a file the loader writes is made with. */
    abstract FileAttribute<?>[] privateFileAttributes();

    /** A file written, made what a library to load is: readable and executable by this user alone. */
    abstract void makeLoadable(Path file) throws IOException;

    /**
     * Whether a file the loader writes stays open and locked while it loads, which tells other
     * processes that it is in use (POSIX, where a loaded file may be removed); or is closed
     * first, as Windows loads no file that a handle holds for writing, and a loaded one is in
     * use for as long as it cannot be deleted.
     */
    abstract boolean locksFilesWhileLoading();

    static String ownerName(Path path) throws IOException {
        return Files.getOwner(path, LinkOption.NOFOLLOW_LINKS).getName();
    }

    /** A place the loader will not use, and why. */
    static final class Refused extends Exception {
        private static final long serialVersionUID = 1L;

        Refused(String why) {
            super(why);
        }
    }
}
