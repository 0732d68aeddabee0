package tesmoor.quarvel;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.attribute.FileAttribute;
import java.nio.file.attribute.PosixFilePermission;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.Set;

/**
 * The loader's trust rules on Linux: the folders on the way belong to this user or to root
 * and are writable by no one else, or have the sticky bit; the loader's own are this user's,
 * mode 700, and its files mode 500.
 */
final class PosixFolders extends PrivateFolders {
    static final Set<PosixFilePermission> OWNER_ONLY = PosixFilePermissions.fromString("rwx------");
    private static final Set<PosixFilePermission> OWNER_READ_WRITE = PosixFilePermissions.fromString("rw-------");
    private static final Set<PosixFilePermission> OWNER_READ_EXECUTE = PosixFilePermissions.fromString("r-x------");
    static final int GROUP_OR_OTHERS_WRITE = 0022;
    private static final int STICKY = 01000;

    private final int me;

    PosixFolders() throws IOException, Refused {
        this.me = currentUser();
    }

    @Override
    void checkNoOtherAccountCanChange(Path folder) throws IOException, Refused {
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

    @Override
    void checkOwn(Path folder) throws IOException, Refused {
        if (!Files.isDirectory(folder, LinkOption.NOFOLLOW_LINKS)) throw new Refused(folder + " is not a folder");
        int owner = (Integer) Files.getAttribute(folder, "unix:uid", LinkOption.NOFOLLOW_LINKS);
        if (owner != me) throw new Refused(folder + " belongs to " + ownerName(folder) + ", not to this user");
        int mode = (Integer) Files.getAttribute(folder, "unix:mode", LinkOption.NOFOLLOW_LINKS);
        if ((mode & 07777) != 0700) Files.setPosixFilePermissions(folder, OWNER_ONLY);
    }

    /** A folder found: this user's, mode 700; a file: this user's, writable by no one else. */
    @Override
    boolean isOwnAndPrivate(Path path) throws IOException {
        int owner = (Integer) Files.getAttribute(path, "unix:uid", LinkOption.NOFOLLOW_LINKS);
        int mode = (Integer) Files.getAttribute(path, "unix:mode", LinkOption.NOFOLLOW_LINKS);
        if (Files.isDirectory(path, LinkOption.NOFOLLOW_LINKS)) return owner == me && (mode & 07777) == 0700;
        return owner == me && (mode & GROUP_OR_OTHERS_WRITE) == 0;
    }

    @Override
    FileAttribute<?>[] privateFolderAttributes() {
        return new FileAttribute<?>[] {PosixFilePermissions.asFileAttribute(OWNER_ONLY)};
    }

    @Override
    FileAttribute<?>[] privateFileAttributes() {
        return new FileAttribute<?>[] {PosixFilePermissions.asFileAttribute(OWNER_READ_WRITE)};
    }

    @Override
    void makeLoadable(Path file) throws IOException {
        Files.setPosixFilePermissions(file, OWNER_READ_EXECUTE);
    }

    @Override
    boolean locksFilesWhileLoading() {
        return true;
    }

    /** This process's effective user id, as the kernel states it. */
    static int currentUser() throws IOException, Refused {
        for (String line : Files.readAllLines(Paths.get("/proc/self/status"), StandardCharsets.US_ASCII)) {
            if (line.startsWith("Uid:")) return Integer.parseInt(line.substring(4).trim().split("\\s+")[1]);
        }
        throw new Refused("/proc/self/status does not say which user this process runs as");
    }
}
