package tesmoor.quarvel;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;
import tesmoor.quarvel.filters.SingleSource765KeyFilterTest;
import tesmoor.quarvel.testing.ChildJvm;
import tesmoor.quarvel.testing.ChildJvm.Result;

/**
 * The CPU build where servers run it: under limits on the process's threads (a cgroup's
 * pids.max, ulimit -u of an ordinary account) and on its CPUs (an affinity mask, a cgroup's
 * CPU quota), as containers and service managers set them. Cgroups and other accounts need
 * root; elsewhere those cases are skipped with a note.
 */
class ProcessLimitsTest {
    /** In the child: a blur checked against the reference, then how many device workers run. */
    static void blurAndCountWorkers(String[] args) throws IOException {
        SingleSource765KeyFilterTest.blurOnceAgainstTheReference(7, 5, 640, 480);
        System.out.println("blur=exact");
        System.out.println("workers=" + LibraryTest.deviceWorkers());
    }

    static Result blurUnder(List<String> launcher, Map<String, String> environment) {
        return ChildJvm.run(launcher, System.getProperty("java.class.path"),
                List.of("-Djava.library.path=" + System.getProperty("java.library.path")), environment, "call",
                ProcessLimitsTest.class.getName(), "blurAndCountWorkers");
    }

    /**
     * A cgroup of its own with one setting, v2 or v1, and the launcher that runs a command in
     * it; null where this process cannot make one.
     */
    static List<String> inCgroup(String controller, String file, String value) throws IOException {
        Path v2 = Path.of("/sys/fs/cgroup");
        List<Path> parents = new ArrayList<>();
        if (Files.exists(v2.resolve("cgroup.controllers"))
                && Files.readString(v2.resolve("cgroup.controllers")).contains(controller)) {
            try {
                Files.writeString(v2.resolve("cgroup.subtree_control"), "+" + controller);
            } catch (IOException e) {
                // already enabled, or not ours to enable: the write of the setting decides
            }
            parents.add(v2);
        }
        parents.add(v2.resolve(controller));
        for (Path parent : parents) {
            if (!Files.isWritable(parent)) continue;
            Path group = parent.resolve("quarvel-test-" + ProcessHandle.current().pid() + "-" + System.nanoTime());
            try {
                Files.createDirectory(group);
                Files.writeString(group.resolve(file), value);
            } catch (IOException e) {
                Files.deleteIfExists(group);
                continue;
            }
            // The group goes once it is empty: rmdir after the child has ended.
            return List.of("sh", "-c", "echo $$ > \"$0/cgroup.procs\" && exec \"$@\"", group.toString());
        }
        System.out.println("note: no " + controller + " cgroup can be made here (needs root); that case is skipped");
        return null;
    }

    static void removeCgroup(List<String> launcher) throws IOException {
        if (launcher != null) Files.deleteIfExists(Path.of(launcher.get(3)));
    }

    /** Fewer threads than the device would start: the blur is exact all the same, never an abort. */
    @Test
    void aContainersPidsLimitLeavesTheBlurWhole() throws Exception {
        List<String> launcher = inCgroup("pids", "pids.max", "30");
        assumeTrue(launcher != null, "no pids cgroup");
        try {
            Result r = blurUnder(launcher, Map.of("CPUDEVICE_WORKERS", "64", "CPUDEVICE_TRACE", ""));
            assertEquals(0, r.exitCode(), r.stderr());
            assertEquals("exact", NativeLibraryTest.line(r, "blur"), r.stdout() + r.stderr());
            assertTrue(Integer.parseInt(NativeLibraryTest.line(r, "workers")) < 64, r.stdout());
        } finally {
            removeCgroup(launcher);
        }
    }

    /** The same with ulimit -u, which binds an ordinary account's processes (root's are exempt). */
    @Test
    void aProcessLimitOfTheAccountLeavesTheBlurWhole() throws Exception {
        if (!NativeLibraryTrustTest.isRoot()) System.out.println("note: ulimit -u binds another account only, which needs root; skipped");
        assumeTrue(NativeLibraryTrustTest.isRoot(), "needs root to run as another account");
        Result r = blurUnder(List.of("setpriv", "--reuid=" + ChildJvm.unusedUid(0), "--regid=65534", "--clear-groups", "--", "bash", "-c",
                "ulimit -u 40 && exec \"$@\"", "bash"), Map.of("CPUDEVICE_WORKERS", "64", "CPUDEVICE_TRACE", ""));
        assertEquals(0, r.exitCode(), r.stderr());
        assertEquals("exact", NativeLibraryTest.line(r, "blur"), r.stdout() + r.stderr());
        assertTrue(Integer.parseInt(NativeLibraryTest.line(r, "workers")) < 64, r.stdout());
    }

    /**
     * Where core dumps are on, the GPU-threads engine's check of its stack guards (a child
     * process that touches one and faults) leaves no core file behind.
     */
    @Test
    void theStackGuardCheckLeavesNoCoreFile(@org.junit.jupiter.api.io.TempDir Path folder) throws Exception {
        Result r = blurUnder(List.of("bash", "-c", "ulimit -c unlimited 2>/dev/null || ulimit -c 100000; cd \"$0\" && exec \"$@\"",
                folder.toString()), Map.of("CPUDEVICE_ENGINE", "threads", "CPUDEVICE_TRACE", ""));
        assertEquals(0, r.exitCode(), r.stderr());
        assertEquals("exact", NativeLibraryTest.line(r, "blur"));
        try (var left = Files.list(folder)) {
            assertEquals(List.of(), left.map(p -> p.getFileName().toString()).collect(java.util.stream.Collectors.toList()));
        }
    }

    /**
     * A cgroup v1 quota where the cpu hierarchy is mounted elsewhere than under
     * /sys/fs/cgroup (older distributions mount it under /cgroup): in a mount namespace of its
     * own the child joins the group, sees the hierarchy at a folder of the test's and nothing
     * at /sys/fs/cgroup, and finds the quota where the JVM looks too, in /proc/self/mountinfo.
     */
    @Test
    void aCgroupV1QuotaMountedElsewhereIsFoundWhereTheJvmFindsIt(@org.junit.jupiter.api.io.TempDir Path elsewhere)
            throws Exception {
        assumeTrue(!Files.exists(Path.of("/sys/fs/cgroup/cgroup.controllers")), "cgroup v1 only");
        // The hierarchy's controllers as it is mounted now (cpu alone, or cpu with cpuacct):
        // a second mount of it must name the same.
        String controllers = Files.readAllLines(Path.of("/proc/self/mountinfo")).stream()
                .map(l -> l.substring(l.indexOf(" - ") + 3).split(" "))
                .filter(f -> f[0].equals("cgroup") && ("," + f[2] + ",").contains(",cpu,"))
                .map(f -> java.util.Arrays.stream(f[2].split(",")).filter(o -> !o.equals("rw") && !o.equals("ro"))
                        .collect(java.util.stream.Collectors.joining(",")))
                .findFirst().orElse(null);
        assumeTrue(controllers != null, "no cgroup v1 cpu hierarchy mounted");
        List<String> inGroup = inCgroup("cpu", "cpu.cfs_quota_us", "200000");
        assumeTrue(inGroup != null, "no cpu cgroup");
        try {
            Result r = blurUnder(List.of("unshare", "-m", "sh", "-c", "echo $$ > \"$0/cgroup.procs\" && "
                    + "mount --make-rprivate / && mount -t cgroup -o \"$2\" none \"$1\" && "
                    + "mount -t tmpfs none /sys/fs/cgroup && shift 2 && exec \"$@\"", inGroup.get(3), elsewhere.toString(),
                    controllers), Map.of("CPUDEVICE_TRACE", ""));
            assertEquals(0, r.exitCode(), r.stderr());
            assertEquals("exact", NativeLibraryTest.line(r, "blur"));
            assertEquals("2", NativeLibraryTest.line(r, "workers"), r.stdout());
        } finally {
            removeCgroup(inGroup);
        }
    }

    /** The pool is as large as the CPUs the process may use, as the JVM counts them. */
    @ParameterizedTest(name = "{0}")
    @CsvSource(delimiter = ';', value = {
        "taskset to one CPU; taskset; 1; ; 1",
        "a cgroup quota of two CPUs; quota; 200000 100000; ; 2",
        "two CPUs, CPUDEVICE_WORKERS=1; quota; 200000 100000; 1; 1",
    })
    void theDeviceStartsAWorkerForEachCpuTheProcessMayUse(String name, String limit, String value, String workers,
            int expected) throws Exception {
        // cgroup v2 takes "quota period"; v1 the quota alone, over its default period of 100 ms.
        boolean v2 = Files.exists(Path.of("/sys/fs/cgroup/cgroup.controllers"));
        List<String> launcher = limit.equals("taskset") ? List.of("taskset", "-c", "0")
                : inCgroup("cpu", v2 ? "cpu.max" : "cpu.cfs_quota_us", v2 ? value : value.split(" ")[0]);
        assumeTrue(launcher != null, "no cpu cgroup");
        try {
            Map<String, String> environment = workers == null ? Map.of("CPUDEVICE_TRACE", "")
                    : Map.of("CPUDEVICE_TRACE", "", "CPUDEVICE_WORKERS", workers);
            Result r = blurUnder(launcher, environment);
            assertEquals(0, r.exitCode(), r.stderr());
            assertEquals("exact", NativeLibraryTest.line(r, "blur"));
            assertEquals(String.valueOf(expected), NativeLibraryTest.line(r, "workers"), r.stdout());
        } finally {
            if (!limit.equals("taskset")) removeCgroup(launcher);
        }
    }
}
