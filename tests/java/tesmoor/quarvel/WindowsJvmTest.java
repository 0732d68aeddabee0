package tesmoor.quarvel;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.StandardCopyOption;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.TimeUnit;
import java.util.regex.Pattern;
import org.junit.jupiter.api.Test;

/**
 * The jar on Windows: a real Windows JVM (Temurin 17 under Wine) runs the table of blurs with
 * nothing but the jar on its class path, as a user's program would; the jar's own loader
 * must choose and extract the Windows CPU build, and every blur must give the bits that this
 * Linux JVM gives from the same jar.
 */
class WindowsJvmTest {
    private static final String WINE = System.getProperty("quarvel.wine", "");
    private static final String WINDOWS_JAVA = System.getProperty("quarvel.windowsJava", "");
    private static final String PREFIX = System.getProperty("quarvel.winePrefix", "");
    private static final Path JAR = Path.of(System.getProperty("quarvel.jar", "quarvel.jar"));

    record Run(int exitCode, String stdout, String stderr) {}

    static Run run(List<String> command) throws Exception {
        return run(command, null);
    }

    static Run run(List<String> command, Path workingFolder) throws Exception {
        ProcessBuilder builder = new ProcessBuilder(command);
        if (workingFolder != null) builder.directory(workingFolder.toFile());
        Process p = builder.start();
        p.getOutputStream().close();
        var out = p.getInputStream().readAllBytes();
        var err = p.getErrorStream().readAllBytes();
        assertTrue(p.waitFor(300, TimeUnit.SECONDS), "ended");
        return new Run(p.exitValue(), new String(out, StandardCharsets.UTF_8), new String(err, StandardCharsets.UTF_8));
    }

    @Test
    void theJarsLoaderTakesTheWindowsBuildAndItBlursAsOnLinuxThenTheJvmEndsAfterTheIdleEnd() throws Exception {
        assumeTrue(!WINE.isEmpty() && !WINDOWS_JAVA.isEmpty() && !PREFIX.isEmpty(), "no Wine or Windows JVM here");
        Path testsJar = Path.of(BlurOpTest.class.getProtectionDomain().getCodeSource().getLocation().toURI());
        // On C:, Wine's own drive: Z: is the Linux root, where a Linux path would pass.
        Path drive = Files.createDirectories(Path.of(PREFIX, "drive_c"));
        Path folder = Files.createTempDirectory(drive, "quarvel-test-");
        try {
            Files.copy(JAR, folder.resolve("quarvel.jar"), StandardCopyOption.REPLACE_EXISTING);
            Files.copy(testsJar, folder.resolve("quarvel-tests.jar"), StandardCopyOption.REPLACE_EXISTING);
            String windowsFolder = "C:\\" + folder.getFileName();
            String classPath = windowsFolder + "\\quarvel.jar;" + windowsFolder + "\\quarvel-tests.jar";

            Run linux = run(List.of(Path.of(System.getProperty("java.home"), "bin", "java").toString(), "-cp",
                    JAR + java.io.File.pathSeparator + testsJar, "tesmoor.quarvel.testing.BlurTable"));
            assertEquals(0, linux.exitCode(), linux.stderr());
            List<String> expected = linux.stdout().lines().skip(1).toList();
            assertEquals(26, expected.size(), linux.stdout());

            // The first start of a fresh Wine prefix makes it, and says so on stderr.
            assertEquals(0, run(List.of(WINE, PREFIX, WINDOWS_JAVA, "-version")).exitCode(), "a Windows JVM starts");
            // Twice: the first extracts, the second takes the intact copy it finds, and passes
            // over the library that its working folder holds, which Windows' default
            // java.library.path names as "." (as it does every folder of PATH).
            for (int start = 0; start < 2; start++) {
                if (start == 1) {
                    try (var jar = new java.util.jar.JarFile(JAR.toFile());
                            var in = jar.getInputStream(jar.getEntry("tesmoor/quarvel/native/windows-x86_64/cpu/quarvel_cuda.dll"))) {
                        Files.copy(in, folder.resolve("quarvel_cuda.dll"));
                    }
                }
                List<String> command = new ArrayList<>(List.of(WINE, PREFIX, WINDOWS_JAVA, "-cp", classPath,
                        "tesmoor.quarvel.testing.BlurTable", "7"));
                Run windows = run(command, folder);
                assertEquals(0, windows.exitCode(), windows.stdout() + windows.stderr());
                assertEquals("", windows.stderr(), "nothing on the console but the program's own");
                assertTrue(windows.stdout().contains("\r\n"), "a Windows JVM's lines");
                List<String> lines = windows.stdout().lines().toList();
                assertTrue(Pattern.matches("build cpu C:\\\\users\\\\[^\\\\]+\\\\AppData\\\\Local\\\\quarvel\\\\"
                        + Pattern.quote(NativeLibrary.version()) + "\\\\windows-x86_64\\\\cpu\\\\quarvel_cuda\\.dll",
                        lines.get(0)), lines.get(0));
                assertEquals(expected, lines.subList(1, 1 + expected.size()), "the same bits as on Linux");
                // After the workers' idle end the device starts them again, and the JVM still
                // ends by itself, with every worker gone.
                assertEquals("after the idle end " + expected.get(4).replaceFirst("^raw \\[[^]]*\\] ", ""),
                        lines.get(1 + expected.size()));
            }
        } finally {
            try (var files = Files.walk(folder)) {
                files.sorted(java.util.Comparator.reverseOrder()).forEach(p -> p.toFile().delete());
            }
        }
    }
}
