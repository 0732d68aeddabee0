package tesmoor.quarvel.testing;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.concurrent.TimeUnit;

/**
 * Runs one {@link Scenarios} scenario in a child JVM, for what only a fresh process shows:
 * a simulated device list, injected faults, the runtime calls made, and paths that end the
 * process.
 */
public final class ChildJvm {
    /** What the child did: its exit status, its output and its CPU device trace. */
    public record Result(int exitCode, String stdout, String stderr, List<String> trace) {
        /** The traced calls of one runtime operation. */
        public List<String> calls(String operation) {
            return trace.stream().filter(line -> line.startsWith(operation + " ")).toList();
        }
    }

    private ChildJvm() {}

    /** Runs the scenario on the library under test, with these CPUDEVICE_* variables. */
    public static Result run(Map<String, String> environment, String... scenario) {
        return run(System.getProperty("java.library.path"), environment, scenario);
    }

    public static Result run(String libraryPath, Map<String, String> environment, String... scenario) {
        try {
            Path trace = Files.createTempFile("quarvel-trace", ".txt");
            List<String> command = new ArrayList<>(List.of(
                    Path.of(System.getProperty("java.home"), "bin", "java").toString(),
                    "-Xshare:auto", "-XX:TieredStopAtLevel=1",
                    "-Djava.library.path=" + libraryPath,
                    "-cp", System.getProperty("java.class.path"),
                    Scenarios.class.getName()));
            command.addAll(List.of(scenario));
            ProcessBuilder builder = new ProcessBuilder(command);
            builder.environment().keySet().removeIf(name -> name.startsWith("CPUDEVICE_"));
            builder.environment().putAll(environment);
            builder.environment().put("CPUDEVICE_TRACE", trace.toString());
            Path out = Files.createTempFile("quarvel-out", ".txt");
            Path err = Files.createTempFile("quarvel-err", ".txt");
            builder.redirectOutput(out.toFile()).redirectError(err.toFile());
            Process process = builder.start();
            if (!process.waitFor(120, TimeUnit.SECONDS)) {
                process.destroyForcibly();
                throw new AssertionError("child JVM did not finish: " + command);
            }
            Result result = new Result(process.exitValue(), Files.readString(out, StandardCharsets.UTF_8),
                    Files.readString(err, StandardCharsets.UTF_8), Files.readAllLines(trace));
            for (Path p : List.of(trace, out, err)) Files.delete(p);
            return result;
        } catch (IOException e) {
            throw new AssertionError(e);
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
            throw new AssertionError(e);
        }
    }
}
