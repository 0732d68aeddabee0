package tesmoor.quarvel.testing;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.concurrent.ExecutionException;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.TimeUnit;
import java.util.function.Consumer;
import java.util.function.Supplier;
import java.util.stream.Stream;

/**
 * Runs one {@link Scenarios} scenario in a child JVM, for what only a fresh process shows:
 * a simulated device list, injected faults, the runtime calls made, and paths that end the
 * process. A child whose JVM crashed (it wrote a fatal-error report) fails the calling test,
 * whatever its exit status.
 */
public final class ChildJvm {
    private static final int TIMEOUT_SECONDS = 300;  // a hang, not a slow run: instrumented GPU threads are slow
    private static final java.util.concurrent.atomic.AtomicInteger CPU_PAIRS = new java.util.concurrent.atomic.AtomicInteger();

    /** What the child did: its exit status, its output and its CPU device trace. */
    public record Result(int exitCode, String stdout, String stderr, List<String> trace) {
        /** The traced calls of one runtime operation. */
        public List<String> calls(String operation) {
            return trace.stream().filter(line -> line.startsWith(operation + " ")).toList();
        }
    }

    private ChildJvm() {}

    /**
     * Runs a scenario in that many fresh child JVMs, a few at a time, and checks each; fails
     * with how many runs went wrong and how the first of them did. For races, which a single
     * run may miss.
     */
    public static void assertEveryRun(int runs, Supplier<Result> child, Consumer<Result> check) throws Exception {
        ExecutorService pool = Executors.newFixedThreadPool(4);
        try {
            List<Future<?>> started = new ArrayList<>();
            for (int i = 0; i < runs; i++) started.add(pool.submit(() -> check.accept(child.get())));
            List<Throwable> failures = new ArrayList<>();
            for (Future<?> run : started) {
                try {
                    run.get();
                } catch (ExecutionException e) {
                    failures.add(e.getCause());
                }
            }
            if (!failures.isEmpty()) {
                throw new AssertionError(failures.size() + " of " + runs + " runs failed; the first:", failures.get(0));
            }
        } finally {
            pool.shutdown();
        }
    }

    /**
     * No trace, for children that load the library in several class loaders: each copy would
     * open the trace anew, and the trace is only ever a new file.
     */
    public static final Map<String, String> NO_TRACE = Map.of("CPUDEVICE_TRACE", "");

    /**
     * A user id no process has, one for each use in each test JVM (suites run at once): ulimit
     * -u counts every process of the account it binds, so two tests under one would meet.
     */
    public static int unusedUid(int use) {
        return 61000 + (int) (ProcessHandle.current().pid() % 1000) * 4 + use;
    }

    /** Runs the scenario on the library under test, with these CPUDEVICE_* variables. */
    public static Result run(Map<String, String> environment, String... scenario) {
        return run(System.getProperty("java.library.path"), environment, scenario);
    }

    public static Result run(String libraryPath, Map<String, String> environment, String... scenario) {
        return run(List.of("-Djava.library.path=" + libraryPath), environment, scenario);
    }

    /** Runs the scenario with these JVM options (the library path among them). */
    public static Result run(List<String> jvmOptions, Map<String, String> environment, String... scenario) {
        return run(System.getProperty("java.class.path"), jvmOptions, environment, scenario);
    }

    /** The same on another class path. */
    public static Result run(String classPath, List<String> jvmOptions, Map<String, String> environment,
            String... scenario) {
        return run(List.of(), classPath, jvmOptions, environment, scenario);
    }

    /**
     * The same on two processors only: threads overlap for real and also preempt one another,
     * which is where races between them show most often.
     */
    public static Result runOnTwoCpus(Map<String, String> environment, String... scenario) {
        // Children that run at once each get a pair of their own.
        int pairs = Math.max(1, Runtime.getRuntime().availableProcessors() / 2);
        int pair = CPU_PAIRS.getAndIncrement() % pairs;
        // Linux's taskset; elsewhere the child takes every CPU.
        List<String> launcher = System.getProperty("os.name", "").startsWith("Linux")
                ? List.of("taskset", "-c", (2 * pair) + "," + (2 * pair + 1)) : List.of();
        return run(launcher, System.getProperty("java.class.path"),
                List.of("-Djava.library.path=" + System.getProperty("java.library.path")), environment, scenario);
    }

    /** The same, started through a launcher command (such as taskset) that runs the JVM. */
    public static Result run(List<String> launcher, String classPath, List<String> jvmOptions,
            Map<String, String> environment, String... scenario) {
        Path scratch = null;
        try {
            scratch = Files.createTempDirectory("quarvel-child");
            // A launcher may run the child as another account, which reads its settings there.
            if (!launcher.isEmpty()) {
                Files.setPosixFilePermissions(scratch, java.nio.file.attribute.PosixFilePermissions.fromString("rwxr-xr-x"));
            }
            Path trace = scratch.resolve("trace.txt");  // the device makes it: a new file or none
            List<String> command = new ArrayList<>(launcher);
            command.addAll(List.of(
                    Path.of(System.getProperty("java.home"), "bin", "java").toString(),
                    "-Xshare:auto", "-XX:TieredStopAtLevel=1", "-XX:-CreateCoredumpOnCrash", "-XX:-UsePerfData",
                    "-XX:ErrorFile=" + scratch.resolve("hs_err_pid%p.log")));
            // On current JDKs a child may load native code without a warning. (JNI checking
            // stays with the parent, which makes the in-process calls: with -Xcheck:jni the
            // JVM's signal checker can add a line to a process that exit() is ending.)
            if (Runtime.version().feature() >= 24 && jvmOptions.stream().noneMatch(o -> o.contains("native-access"))) {
                command.add("--enable-native-access=ALL-UNNAMED");
            }
            // The loader's INFO line stays out of the output that the scenarios check, unless a
            // test asks for logging of its own.
            if (jvmOptions.stream().noneMatch(o -> o.startsWith("-Djava.util.logging.config.file="))) {
                Path logging = scratch.resolve("logging.properties");
                Files.writeString(logging, "handlers=java.util.logging.ConsoleHandler\n.level=WARNING\n");
                command.add("-Djava.util.logging.config.file=" + logging);
            }
            command.addAll(jvmOptions);
            command.addAll(List.of("-cp", classPath, Scenarios.class.getName()));
            command.addAll(List.of(scenario));
            ProcessBuilder builder = new ProcessBuilder(command).directory(scratch.toFile());
            // The engine that runs kernels is the test run's choice; the rest is the scenario's.
            builder.environment().keySet()
                    .removeIf(name -> name.startsWith("CPUDEVICE_") && !name.equals("CPUDEVICE_ENGINE"));
            builder.environment().put("CPUDEVICE_TRACE", trace.toString());
            builder.environment().putAll(environment);
            // An empty CPUDEVICE_TRACE runs the child without a trace, whose writes slow every call.
            builder.environment().remove("CPUDEVICE_TRACE", "");
            Path out = scratch.resolve("out.txt");
            Path err = scratch.resolve("err.txt");
            builder.redirectOutput(out.toFile()).redirectError(err.toFile());
            Process process = builder.start();
            if (!process.waitFor(TIMEOUT_SECONDS, TimeUnit.SECONDS)) {
                process.destroyForcibly().waitFor();
                throw new AssertionError("child JVM did not finish in " + TIMEOUT_SECONDS + " s: " + command
                        + "\nstderr: " + Files.readString(err, StandardCharsets.UTF_8));
            }
            // A Windows JVM's lines end in \r\n, and the status of exit(-1) is -1 there: both as
            // Linux gives them, for the checks to hold on either.
            boolean windows = System.getProperty("os.name", "").startsWith("Windows");
            int status = windows && process.exitValue() == -1 ? 255 : process.exitValue();
            Result result = new Result(status, Files.readString(out, StandardCharsets.UTF_8).replace("\r\n", "\n"),
                    Files.readString(err, StandardCharsets.UTF_8).replace("\r\n", "\n"),
                    Files.exists(trace) ? Files.readAllLines(trace) : List.of());
            for (String output : List.of(result.stdout(), result.stderr())) {
                if (output.contains("A fatal error has been detected by the Java Runtime Environment")) {
                    throw new AssertionError("the child JVM crashed (" + String.join(" ", scenario) + "), exit "
                            + result.exitCode() + ":\n" + result.stderr() + "\n" + result.stdout());
                }
            }
            try (Stream<Path> files = Files.list(scratch)) {
                for (Path report : files.filter(p -> p.getFileName().toString().startsWith("hs_err")).toList()) {
                    throw new AssertionError("the child JVM crashed (" + String.join(" ", scenario) + "), exit "
                            + result.exitCode() + ":\n" + result.stderr() + "\n"
                            + Files.readString(report, StandardCharsets.UTF_8).lines().limit(40)
                                    .reduce("", (a, b) -> a + b + "\n"));
                }
            }
            return result;
        } catch (IOException e) {
            throw new AssertionError(e);
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
            throw new AssertionError(e);
        } finally {
            deleteTree(scratch);
        }
    }

    /**
     * The child's scratch folder, gone. On Windows (under Wine) an ended child's files may
     * still be held for a moment after its exit is seen: those are tried again, for up to 2 s.
     */
    private static void deleteTree(Path dir) {
        if (dir == null) return;
        try (Stream<Path> paths = Files.walk(dir)) {
            for (Path p : paths.sorted((a, b) -> b.compareTo(a)).toList()) {
                for (int attempt = 0;; attempt++) {
                    try {
                        Files.deleteIfExists(p);
                        break;
                    } catch (java.nio.file.FileSystemException held) {
                        if (!System.getProperty("os.name", "").startsWith("Windows") || attempt == 100) throw held;
                        Thread.sleep(20);
                    }
                }
            }
        } catch (IOException e) {
            throw new AssertionError(e);
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
            throw new AssertionError(e);
        }
    }
}
