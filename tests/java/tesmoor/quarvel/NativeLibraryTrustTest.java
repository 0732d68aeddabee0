package tesmoor.quarvel;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import java.io.BufferedReader;
import java.io.File;
import java.io.IOException;
import java.io.InputStreamReader;
import java.io.OutputStream;
import java.nio.ByteBuffer;
import java.nio.channels.FileChannel;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.StandardCopyOption;
import java.nio.file.StandardOpenOption;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.TimeUnit;
import java.util.stream.Collectors;
import java.util.stream.Stream;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.ValueSource;
import tesmoor.quarvel.testing.ChildJvm;
import tesmoor.quarvel.testing.Scenarios;

/**
 * The jar's loader on a machine shared with another local account that wants its own code to
 * run in a victim's JVM. The test makes two unprivileged accounts, a victim and an intruder,
 * and runs each one's JVMs as that account, the intruder's at the same time as the victim's
 * where it races. Making accounts needs root: elsewhere only the modes test runs, and the
 * rest is skipped with a note.
 */
class NativeLibraryTrustTest {
    static final int STARTS = 5;
    static final String VERSION = System.getProperty("quarvel.version");

    /**
     * An account as the kernel knows it: a bare uid and gid that no entry of /etc/passwd
     * names, so that the test adds no account to the machine. Its JVM is told its user name.
     */
    record Account(String name, int uid, int gid) {
        /** How the file system names the owner of this account's files: by number, as it has no name. */
        String ownerName() {
            return Integer.toString(uid);
        }
    }

    static Account victim, intruder;
    /** Root's, readable by all: the class path and the libraries as both accounts see them. */
    static Path shared;
    static String classPath;
    static Path genuine, intruderLibrary;

    @BeforeAll
    static void shareTheClassPath() throws Exception {
        shared = Files.createTempDirectory(Path.of("/tmp"), "quarvel-trust-");
        Files.setPosixFilePermissions(shared, PosixFilePermissions.fromString("rwxr-xr-x"));
        List<String> entries = new ArrayList<>();
        for (String entry : NativeLibraryTest.classPathWithTheJar().split(File.pathSeparator)) {
            Path copy = shared.resolve(entries.size() + "-" + Path.of(entry).getFileName());
            Files.copy(Path.of(entry), copy);
            entries.add(copy.toString());
        }
        classPath = String.join(File.pathSeparator, entries);
        genuine = Files.copy(NativeLibraryTest.CPU_BUILD, shared.resolve("genuine.so"));
        intruderLibrary = Files.copy(Path.of(System.getProperty("quarvel.intruder")), shared.resolve("intruder.so"));
        if (!isRoot()) return;
        victim = account("quarvel-victim", 2);
        intruder = account("quarvel-intruder", 3);
    }

    @AfterAll
    static void removeTheShare() throws IOException {
        deleteTree(shared);
    }

    /** Root on Linux, where the tests that need other accounts (setpriv, ulimit -u) run; never elsewhere. */
    static boolean isRoot() throws IOException {
        if (!System.getProperty("os.name", "").startsWith("Linux")) return false;
        return Files.readAllLines(Path.of("/proc/self/status")).stream()
                .anyMatch(l -> l.matches("Uid:\\s+0\\s+0\\s.*"));
    }

    static void needAccounts() {
        if (victim == null) System.out.println("NativeLibraryTrustTest: not root, so no second account to attack from; skipped");
        assumeTrue(victim != null, "needs root to run as the victim's and the intruder's uids");
    }

    static Account account(String name, int use) {
        int uid = ChildJvm.unusedUid(use);
        return new Account(name, uid, uid);
    }

    record Run(int exit, String stdout, String stderr) {}

    static Run run(String... command) throws Exception {
        Process p = new ProcessBuilder(command).start();
        String out = new String(p.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
        String err = new String(p.getErrorStream().readAllBytes(), StandardCharsets.UTF_8);
        return new Run(p.waitFor(), out, err);
    }

    /** One test's machine: a temporary folder like /tmp (root's, 1777) and each account's home. */
    record Machine(Path base, Path tmp) {
        Path home(Account who) {
            return base.resolve(who == null ? "home" : who.name());
        }

        /** Where the victim's extraction goes first. */
        Path victimsFolder(Account who) {
            String user = who == null ? System.getProperty("user.name") : who.name();
            return tmp.resolve("quarvel-" + user).resolve(VERSION).resolve("linux-" + NativeLibraryTest.platformArch())
                    .resolve("cpu");
        }
    }

    static Machine machine(String name, Account... accounts) throws Exception {
        Path base = Files.createDirectory(shared.resolve(name));
        Files.setPosixFilePermissions(base, PosixFilePermissions.fromString("rwxr-xr-x"));
        Path tmp = Files.createDirectory(base.resolve("tmp"));
        assertEquals(0, run("chmod", "1777", tmp.toString()).exit());
        Machine m = new Machine(base, tmp);
        for (Account who : accounts) {
            Path home = Files.createDirectory(m.home(who));
            if (who != null) assertEquals(0, run("chown", who.uid() + ":" + who.gid(), home.toString()).exit());
        }
        return m;
    }

    /** A JVM as that account (null: this one) under that umask, running a method of this class. */
    static Process start(Account who, Machine m, String umask, Path stderr, String... call) throws IOException {
        List<String> command = new ArrayList<>();
        if (who != null) {
            command.addAll(List.of("setpriv", "--reuid=" + who.uid(), "--regid=" + who.gid(), "--clear-groups", "--"));
        }
        List<String> userName = who == null ? List.of() : List.of("-Duser.name=" + who.name());
        command.addAll(List.of("sh", "-c", "umask $0 && exec \"$@\"", umask,
                Path.of(System.getProperty("java.home"), "bin", "java").toString(), "-XX:-UsePerfData", "-Xshare:auto",
                "-XX:TieredStopAtLevel=1", "-Djava.library.path=", "-Djava.io.tmpdir=" + m.tmp(),
                "-Duser.home=" + m.home(who)));
        command.addAll(userName);
        if (Runtime.version().feature() >= 24) command.add("--enable-native-access=ALL-UNNAMED");
        command.addAll(List.of("-cp", classPath, Scenarios.class.getName(), "call", NativeLibraryTrustTest.class.getName()));
        command.addAll(List.of(call));
        ProcessBuilder builder = new ProcessBuilder(command).directory(m.home(who).toFile())
                .redirectError(stderr.toFile());
        builder.environment().keySet().removeIf(name -> name.startsWith("CPUDEVICE_") && !name.equals("CPUDEVICE_ENGINE"));
        builder.environment().put("HOME", m.home(who).toString());
        return builder.start();
    }

    static Run finish(Process p, Path stderr) throws Exception {
        String out = new String(p.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
        assertTrue(p.waitFor(120, TimeUnit.SECONDS), "a child JVM did not finish");
        return new Run(p.exitValue(), out, Files.readString(stderr));
    }

    static Run runAs(Account who, Machine m, String umask, String... call) throws Exception {
        Path stderr = Files.createTempFile(m.base(), "stderr", ".txt");
        Process p = start(who, m, umask, stderr, call);
        p.getOutputStream().close();
        return finish(p, stderr);
    }

    static String value(Run r, String key) {
        return r.stdout().lines().filter(l -> l.startsWith(key + "=")).findFirst()
                .map(l -> l.substring(key.length() + 1)).orElse("");
    }

    /** Every victim run loaded a genuine build, from a folder no other account can change, and blurred. */
    static void assertGenuine(List<Run> runs, Path intrudersFolder) {
        List<String> bad = runs.stream().filter(r -> r.exit() != 0 || !value(r, "blur").equals("exact")
                || (intrudersFolder != null && value(r, "path").startsWith(intrudersFolder.toString())))
                .map(r -> "exit " + r.exit() + ", " + r.stdout().replace('\n', ' ') + r.stderr())
                .collect(Collectors.toList());
        assertTrue(bad.isEmpty(), bad.size() + " of " + runs.size() + " victim starts went wrong; the first: "
                + (bad.isEmpty() ? "" : bad.get(0)));
    }

    // ---- what the two accounts run ----

    /** The victim: loads from the jar, says where from, waits for a line when asked, then blurs. */
    static void victim(String[] args) throws IOException {
        NativeLibrary.Info info = NativeLibrary.info();
        System.out.println("loaded=" + info.path());
        System.out.flush();
        if (args.length > 0 && args[0].equals("wait")) {
            new BufferedReader(new InputStreamReader(System.in, StandardCharsets.UTF_8)).readLine();
        }
        NativeLibraryTest.describe(args);
    }

    /** The intruder, ahead of the victim: folder [library]: the victim's folders, open to all, and a file in them. */
    static void plant(String[] args) throws IOException {
        Path folder = Path.of(args[0]);
        List<Path> chain = new ArrayList<>();  // quarvel-<user> down to the folder
        for (Path f = folder;; f = f.getParent()) {
            chain.add(0, f);
            if (f.getFileName().toString().startsWith("quarvel-")) break;
        }
        for (Path f : chain) {
            if (!Files.exists(f)) Files.createDirectory(f);
            Files.setPosixFilePermissions(f, PosixFilePermissions.fromString("rwxrwxrwx"));
        }
        if (args.length > 1) {
            Path planted = Files.copy(Path.of(args[1]), folder.resolve("libquarvel_cuda.so"),
                    StandardCopyOption.REPLACE_EXISTING);
            Files.setPosixFilePermissions(planted, PosixFilePermissions.fromString("rw-r--r--"));
        }
    }

    /** The intruder: file source: rewrites the file in place with other bytes. */
    static void overwrite(String[] args) throws IOException {
        byte[] bytes = Files.readAllBytes(Path.of(args[1]));
        try (FileChannel file = FileChannel.open(Path.of(args[0]), StandardOpenOption.WRITE)) {
            file.write(ByteBuffer.wrap(bytes), 0);
            file.truncate(bytes.length);
        }
    }

    /**
     * The intruder, racing the victim: folder genuine intruder stop: puts the genuine library
     * and its own in turn in the library's place, until the stop file appears.
     */
    static void swap(String[] args) throws IOException {
        Path folder = Path.of(args[0]);
        byte[][] bytes = {Files.readAllBytes(Path.of(args[1])), Files.readAllBytes(Path.of(args[2]))};
        Path stop = Path.of(args[3]);
        long swaps = 0, refused = 0;
        System.out.println("started");
        System.out.flush();
        for (long n = 0; !Files.exists(stop); n++) {
            try {
                Path next = Files.write(folder.resolve(".next-" + n + ".tmp"), bytes[(int) (n & 1)]);
                Files.move(next, folder.resolve("libquarvel_cuda.so"), StandardCopyOption.ATOMIC_MOVE);
                swaps++;
            } catch (IOException e) {
                refused++;
            }
        }
        System.out.println("swaps=" + swaps);
        System.out.println("refused=" + refused);
    }

    /**
     * The intruder, racing the victim: folder target stop: replaces every temporary file that
     * appears in the folder by a link to the target, until the stop file appears.
     */
    static void link(String[] args) throws IOException {
        Path folder = Path.of(args[0]);
        Path target = Path.of(args[1]);
        Path stop = Path.of(args[2]);
        long links = 0, refused = 0;
        System.out.println("started");
        System.out.flush();
        while (!Files.exists(stop)) {
            try (Stream<Path> files = Files.list(folder)) {
                for (Path file : files.filter(f -> f.toString().endsWith(".tmp")).collect(Collectors.toList())) {
                    try {
                        Files.delete(file);
                        Files.createSymbolicLink(file, target);
                        links++;
                    } catch (IOException e) {
                        refused++;
                    }
                }
            } catch (IOException e) {
                refused++;
            }
        }
        System.out.println("links=" + links);
        System.out.println("refused=" + refused);
    }

    /** The intruder's loop, started and waited for until it runs. */
    static Process startIntruder(Machine m, Path stderr, String... call) throws Exception {
        Process p = start(intruder, m, "022", stderr, call);
        String first = new BufferedReader(new InputStreamReader(p.getInputStream(), StandardCharsets.UTF_8)).readLine();
        assertEquals("started", first, Files.readString(stderr));
        return p;
    }

    // ---- the attacks ----

    @Test
    void aFolderAnotherAccountMadeIsRefusedAndRewritingItsFileReachesNothing() throws Exception {
        needAccounts();
        Machine m = machine("made-by-another", victim, intruder);
        Path folder = m.victimsFolder(victim);
        List<Run> runs = new ArrayList<>();
        for (int start = 0; start < STARTS; start++) {
            assertEquals(0, runAs(intruder, m, "022", "plant", folder.toString(), genuine.toString()).exit());
            Path stderr = Files.createTempFile(m.base(), "victim", ".txt");
            Process p = start(victim, m, "022", stderr, "victim", "wait");
            String loaded = new BufferedReader(new InputStreamReader(p.getInputStream(), StandardCharsets.UTF_8)).readLine();
            assertEquals(0, runAs(intruder, m, "022", "overwrite", folder.resolve("libquarvel_cuda.so").toString(),
                    intruderLibrary.toString()).exit());
            try (OutputStream in = p.getOutputStream()) {
                in.write('\n');
            }
            Run r = finish(p, stderr);
            runs.add(new Run(r.exit(), loaded + "\n" + r.stdout(), r.stderr()));
        }
        Path refused = m.tmp().resolve("quarvel-" + victim.name());
        assertGenuine(runs, refused);
        for (Run r : runs) {
            assertTrue(value(r, "loaded").startsWith(m.home(victim).resolve(".cache/quarvel").toString()), r.stdout());
            assertTrue(value(r, "reason").contains(refused + " belongs to " + intruder.ownerName() + ", not to this user"),
                    r.stdout());
        }
        System.out.println("a folder made by another account: " + runs.size() + " of " + STARTS
                + " victim starts loaded a genuine build from their own folder");
    }

    @ParameterizedTest
    @ValueSource(strings = {"made by the intruder", "made by the victim under umask 000"})
    void swappingTheFileBetweenCheckAndLoadNeverGetsIn(String folderKind) throws Exception {
        needAccounts();
        Machine m = machine(folderKind.replace(' ', '-'), victim, intruder);
        Path folder = m.victimsFolder(victim);
        boolean intrudersOwn = folderKind.equals("made by the intruder");
        if (intrudersOwn) {
            assertEquals(0, runAs(intruder, m, "022", "plant", folder.toString()).exit());
        } else {
            Run first = runAs(victim, m, "000", "victim");
            assertEquals("exact", value(first, "blur"), first.stderr());
        }
        Path stop = m.base().resolve("stop");
        Path intruderErr = m.base().resolve("intruder.txt");
        Process loop = startIntruder(m, intruderErr, "swap", folder.toString(), genuine.toString(),
                intruderLibrary.toString(), stop.toString());
        List<Run> runs = new ArrayList<>();
        for (int start = 0; start < STARTS; start++) runs.add(runAs(victim, m, "000", "victim"));
        Files.createFile(stop);
        Run swaps = finish(loop, intruderErr);
        assertGenuine(runs, intrudersOwn ? folder : null);
        if (!intrudersOwn) {
            assertEquals("0", value(swaps, "swaps"), "the intruder wrote into the victim's folder: " + swaps.stdout());
        }
        System.out.println("a swap in a folder " + folderKind + ": " + STARTS + " of " + STARTS
                + " victim starts genuine; the intruder swapped " + value(swaps, "swaps") + " times, refused "
                + value(swaps, "refused"));
    }

    @Test
    void aLinkInPlaceOfTheLoadersTemporaryFileWritesNothingThroughIt() throws Exception {
        needAccounts();
        Machine m = machine("link", victim, intruder);
        Path folder = m.victimsFolder(victim);
        Path precious = m.home(victim).resolve("precious.txt");
        Files.writeString(precious, "the victim's own file\n");
        assertEquals(0, run("chown", victim.uid() + ":" + victim.gid(), precious.toString()).exit());
        Run first = runAs(victim, m, "000", "victim");
        assertEquals("exact", value(first, "blur"), first.stderr());
        Path stop = m.base().resolve("stop");
        Path intruderErr = m.base().resolve("intruder.txt");
        Process loop = startIntruder(m, intruderErr, "link", folder.toString(), precious.toString(), stop.toString());
        List<Run> runs = new ArrayList<>();
        for (int start = 0; start < STARTS; start++) {
            Files.deleteIfExists(folder.resolve("libquarvel_cuda.so"));  // so that each start writes it anew
            runs.add(runAs(victim, m, "000", "victim"));
        }
        Files.createFile(stop);
        Run links = finish(loop, intruderErr);
        assertGenuine(runs, null);
        assertEquals("the victim's own file\n", new String(Files.readAllBytes(precious), StandardCharsets.ISO_8859_1),
                "the victim wrote through the intruder's link");
        assertEquals("0", value(links, "links"), links.stdout());
        System.out.println("a link for the temporary file: " + STARTS + " of " + STARTS
                + " victim starts genuine, its own file intact; the intruder was refused " + value(links, "refused")
                + " times");
    }

    /** Whatever the umask: the loader's folders 700, its file 500, and no leftovers. */
    @Test
    void whatTheLoaderMakesIsPrivateWhateverTheUmask() throws Exception {
        Machine m = machine("modes", victim);
        Run r = runAs(victim, m, "000", "victim");
        assertEquals("exact", value(r, "blur"), r.stderr());
        Path folder = m.victimsFolder(victim);
        assertEquals(folder.resolve("libquarvel_cuda.so").toString(), value(r, "loaded"));
        for (Path f = folder; !f.equals(m.tmp()); f = f.getParent()) {
            assertEquals("rwx------", PosixFilePermissions.toString(Files.getPosixFilePermissions(f)), f.toString());
        }
        assertEquals("r-x------",
                PosixFilePermissions.toString(Files.getPosixFilePermissions(folder.resolve("libquarvel_cuda.so"))));
        try (Stream<Path> files = Files.list(folder)) {
            assertEquals(List.of("libquarvel_cuda.so"),
                    files.map(f -> f.getFileName().toString()).collect(Collectors.toList()));
        }
    }

    static void deleteTree(Path dir) throws IOException {
        if (dir == null || !Files.exists(dir)) return;
        try (Stream<Path> paths = Files.walk(dir)) {
            for (Path p : paths.sorted((a, b) -> b.compareTo(a)).collect(Collectors.toList())) Files.deleteIfExists(p);
        }
    }
}
