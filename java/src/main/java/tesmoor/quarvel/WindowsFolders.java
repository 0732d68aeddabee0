package tesmoor.quarvel;

import java.io.IOException;
import java.nio.file.FileSystems;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.Path;
import java.nio.file.attribute.AclEntry;
import java.nio.file.attribute.AclEntryFlag;
import java.nio.file.attribute.AclEntryPermission;
import java.nio.file.attribute.AclEntryType;
import java.nio.file.attribute.AclFileAttributeView;
import java.nio.file.attribute.FileAttribute;
import java.nio.file.attribute.UserPrincipal;
import java.nio.file.attribute.UserPrincipalLookupService;
import java.nio.file.attribute.UserPrincipalNotFoundException;
import java.util.ArrayList;
import java.util.EnumSet;
import java.util.List;
import java.util.Set;

/**
 * The loader's trust rules on Windows, read from owners and ACLs: a folder on the way is owned
 * by this user, SYSTEM, the Administrators or TrustedInstaller, and lets no one else delete,
 * rename or re-permit what is in it (adding new entries, as C:\ lets every user, is allowed:
 * it changes nothing of ours); the loader's own folders and files are owned by this user (or
 * by the Administrators, who own what an elevated process makes) and no one else may change
 * anything in them. %LOCALAPPDATA% is such a folder by the system's default ACLs.
 */
final class WindowsFolders extends PrivateFolders {
    /** What lets an account replace or re-permit a folder's entries. */
    private static final Set<AclEntryPermission> CHANGES_ENTRIES = EnumSet.of(AclEntryPermission.DELETE_CHILD,
            AclEntryPermission.DELETE, AclEntryPermission.WRITE_ACL, AclEntryPermission.WRITE_OWNER);
    /** What lets an account change anything at all. */
    private static final Set<AclEntryPermission> CHANGES_ANYTHING = EnumSet.of(AclEntryPermission.WRITE_DATA,
            AclEntryPermission.APPEND_DATA, AclEntryPermission.WRITE_NAMED_ATTRS, AclEntryPermission.WRITE_ATTRIBUTES,
            AclEntryPermission.DELETE_CHILD, AclEntryPermission.DELETE, AclEntryPermission.WRITE_ACL,
            AclEntryPermission.WRITE_OWNER);

    private final UserPrincipal me;
    /** Those who may own and change what the loader uses: this user and the system's own. */
    private final List<UserPrincipal> trusted = new ArrayList<>();
    /** Those who may own the loader's own folders and files. */
    private final List<UserPrincipal> owners = new ArrayList<>();

    WindowsFolders() throws IOException, Refused {
        UserPrincipalLookupService lookup = FileSystems.getDefault().getUserPrincipalLookupService();
        String name = System.getProperty("user.name", "");
        try {
            me = lookup.lookupPrincipalByName(name);
        } catch (UserPrincipalNotFoundException e) {
            throw new Refused("this user (" + name + ") is not an account the system knows");
        }
        trusted.add(me);
        owners.add(me);
        for (String system : List.of("NT AUTHORITY\\SYSTEM", "BUILTIN\\Administrators", "NT SERVICE\\TrustedInstaller")) {
            try {
                UserPrincipal account = lookup.lookupPrincipalByName(system);
                trusted.add(account);
                if (system.startsWith("BUILTIN")) owners.add(account);
            } catch (UserPrincipalNotFoundException e) {
                // not on this system
            }
        }
    }

    @Override
    void checkNoOtherAccountCanChange(Path folder) throws IOException, Refused {
        if (!Files.isDirectory(folder, LinkOption.NOFOLLOW_LINKS)) throw new Refused(folder + " is not a folder");
        UserPrincipal owner = Files.getOwner(folder, LinkOption.NOFOLLOW_LINKS);
        if (!trusted.contains(owner)) {
            throw new Refused(folder + " belongs to " + owner.getName() + ", not to this user or the system");
        }
        UserPrincipal other = otherWhoMay(folder, CHANGES_ENTRIES);
        if (other != null) throw new Refused(folder + " lets " + other.getName() + " replace what is in it");
    }

    @Override
    void checkOwn(Path folder) throws IOException, Refused {
        if (!Files.isDirectory(folder, LinkOption.NOFOLLOW_LINKS)) throw new Refused(folder + " is not a folder");
        UserPrincipal owner = Files.getOwner(folder, LinkOption.NOFOLLOW_LINKS);
        if (!owners.contains(owner)) throw new Refused(folder + " belongs to " + owner.getName() + ", not to this user");
        UserPrincipal other = otherWhoMay(folder, CHANGES_ANYTHING);
        if (other != null) throw new Refused(folder + " lets " + other.getName() + " change it");
    }

    @Override
    boolean isOwnAndPrivate(Path path) throws IOException {
        return owners.contains(Files.getOwner(path, LinkOption.NOFOLLOW_LINKS)) && otherWhoMay(path, CHANGES_ANYTHING) == null;
    }

    /** New files and folders take their folder's inherited ACL, which checkOwn has checked. */
    @Override
    FileAttribute<?>[] privateFolderAttributes() {
        return new FileAttribute<?>[0];
    }

    @Override
    FileAttribute<?>[] privateFileAttributes() {
        return new FileAttribute<?>[0];
    }

    @Override
    void makeLoadable(Path file) {
        // readable and executable as its folder's ACL makes it, for this user alone
    }

    @Override
    boolean locksFilesWhileLoading() {
        return false;
    }

    /** An account beyond the trusted ones that an entry of the path's ACL allows any of {@code changes}; or null. */
    private UserPrincipal otherWhoMay(Path path, Set<AclEntryPermission> changes) throws IOException {
        AclFileAttributeView view = Files.getFileAttributeView(path, AclFileAttributeView.class, LinkOption.NOFOLLOW_LINKS);
        if (view == null) throw new IOException(path + ": no ACL to read");
        for (AclEntry entry : view.getAcl()) {
            if (entry.type() != AclEntryType.ALLOW || entry.flags().contains(AclEntryFlag.INHERIT_ONLY)) continue;
            if (trusted.contains(entry.principal())) continue;
            for (AclEntryPermission p : entry.permissions()) if (changes.contains(p)) return entry.principal();
        }
        return null;
    }
}
