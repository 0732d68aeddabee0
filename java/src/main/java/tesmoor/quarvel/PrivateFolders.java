package tesmoor.quarvel;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.FileAlreadyExistsException;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.attribute.PosixFilePermission;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.Set;

/**
 * The trust rules of the loader's folders: every folder on the way to an extracted file
 * belongs to this user or to root and is writable by no one else, or has the sticky bit; the
 * loader's own folders are this user's, mode 700. All checked without following links.
 */
final class PrivateFolders {
    static final Set<PosixFilePermission> OWNER_ONLY = PosixFilePermissions.fromString("rwx------");
    static final int GROUP_OR_OTHERS_WRITE = 0022;
    private static final int STICKY = 01000;

    private PrivateFolders() {}

    /**
     * {@code <base>/<shared>/<own>/<version>/<build>}, made where missing: every folder up to
     * and including {@code shared} (which may be empty) must be one that no other account can
     * change; {@code own} and the folders below it must be this user's, and are made mode 700.
     */
    static Path privateFolder(int me, String baseProperty, String shared, String... own)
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

    static void makeFolder(Path folder) throws IOException {
        try {
            Files.createDirectory(folder, PosixFilePermissions.asFileAttribute(OWNER_ONLY));
        } catch (FileAlreadyExistsException e) {
            // checked next, as a folder found there
        }
    }

    /** A folder whose entries only this user or root can replace. */
    static void checkNoOtherAccountCanChange(Path folder, int me) throws IOException, Refused {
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
    static void checkOwn(Path folder, int me) throws IOException, Refused {
        if (!Files.isDirectory(folder, LinkOption.NOFOLLOW_LINKS)) throw new Refused(folder + " is not a folder");
        int owner = (Integer) Files.getAttribute(folder, "unix:uid", LinkOption.NOFOLLOW_LINKS);
        if (owner != me) throw new Refused(folder + " belongs to " + ownerName(folder) + ", not to this user");
        int mode = (Integer) Files.getAttribute(folder, "unix:mode", LinkOption.NOFOLLOW_LINKS);
        if ((mode & 07777) != 0700) Files.setPosixFilePermissions(folder, OWNER_ONLY);
    }

    static String ownerName(Path path) throws IOException {
        return Files.getOwner(path, LinkOption.NOFOLLOW_LINKS).getName();
    }

    /** This process's effective user id, as the kernel states it. */
    static int currentUser() throws IOException, Refused {
        for (String line : Files.readAllLines(Paths.get("/proc/self/status"), StandardCharsets.US_ASCII)) {
            if (line.startsWith("Uid:")) return Integer.parseInt(line.substring(4).trim().split("\\s+")[1]);
        }
        throw new Refused("/proc/self/status does not say which user this process runs as");
    }

    /** A place the loader will not use, and why. */
    static final class Refused extends Exception {
        private static final long serialVersionUID = 1L;

        Refused(String why) {
            super(why);
        }
    }
}
