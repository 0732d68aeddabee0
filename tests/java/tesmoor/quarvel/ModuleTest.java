package tesmoor.quarvel;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import java.awt.image.BufferedImage;
import java.io.File;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.TimeUnit;
import javax.imageio.ImageIO;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/** The jar as a new user's modular application takes it: requires, compiles, runs, links. */
class ModuleTest {
    static final String APP_MODULE = "module app {\n    requires tesmoor.quarvel;\n}\n";
    static final String APP_MAIN = String.join("\n",
            "package app;",
            "",
            "import java.util.Arrays;",
            "import tesmoor.quarvel.BlurSession;",
            "",
            "public final class Main {",
            "    public static void main(String[] args) {",
            "        int width = 70, height = 9;",
            "        int[] image = new int[width * height];",
            "        Arrays.fill(image, 0x80102030);",
            "        try (BlurSession session = BlurSession.open()) {",
            "            session.blur(image, width, height, 0, 0, height, width, 4, 0, 1000);",
            "        }",
            "        int[] expected = new int[width * height];",
            "        Arrays.fill(expected, 0xFF102030);",
            "        System.out.println(Arrays.equals(expected, image) ? \"exact\" : \"wrong\");",
            "    }",
            "}",
            "");

    record Run(int exit, String output) {}

    static Run run(Path directory, List<String> command) throws Exception {
        Process p = new ProcessBuilder(command).directory(directory.toFile()).redirectErrorStream(true).start();
        String out = new String(p.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
        if (!p.waitFor(300, TimeUnit.SECONDS)) p.destroyForcibly();
        return new Run(p.exitValue(), out);
    }

    static String tool(String name) {
        return Path.of(System.getProperty("java.home"), "bin", name).toString();
    }

    @Test
    void aModularApplicationRequiresCompilesRunsAndLinksWithoutAWarning(@TempDir Path scratch) throws Exception {
        Path jar = NativeLibraryTest.JAR.toAbsolutePath();
        assumeTrue(Files.exists(jar), "no quarvel.jar");
        Path sources = Files.createDirectories(scratch.resolve("src/app/app"));
        Files.writeString(sources.getParent().resolve("module-info.java"), APP_MODULE);
        Files.writeString(sources.resolve("Main.java"), APP_MAIN);
        Path classes = scratch.resolve("classes");
        Run compiled = run(scratch, List.of(tool("javac"), "-Xlint:all", "-Werror", "--module-path", jar.toString(),
                "-d", classes.toString(), sources.getParent().resolve("module-info.java").toString(),
                sources.resolve("Main.java").toString()));
        assertEquals(new Run(0, ""), compiled, "javac");

        List<String> java = new ArrayList<>(List.of(tool("java"), "-Djava.io.tmpdir=" + scratch));
        if (Runtime.version().feature() >= 24) java.add("--enable-native-access=tesmoor.quarvel");
        java.addAll(List.of("--module-path", jar + File.pathSeparator + classes, "-m", "app/app.Main"));
        assertEquals(new Run(0, "exact\n"), run(scratch, java), "on the module path");

        Path jmods = Path.of(System.getProperty("java.home"), "jmods");
        List<String> jlink = new ArrayList<>(List.of(tool("jlink"), "--module-path",
                (Files.isDirectory(jmods) ? jmods + File.pathSeparator : "") + jar + File.pathSeparator + classes,
                "--add-modules", "app", "--output", scratch.resolve("image").toString()));
        Run linked = run(scratch, jlink);
        assumeTrue(linked.exit() == 0 || !linked.output().contains("java.base"),
                "this JDK cannot link an image (no jmods): " + linked.output());
        assertEquals(0, linked.exit(), linked.output());
        List<String> image = new ArrayList<>(List.of(scratch.resolve("image/bin/java").toString(),
                "-Djava.io.tmpdir=" + scratch));
        if (Runtime.version().feature() >= 24) image.add("--enable-native-access=tesmoor.quarvel");
        image.addAll(List.of("-m", "app/app.Main"));
        assertEquals(new Run(0, "exact\n"), run(scratch, image), "from the linked image");
    }

    /** The README's whole program, as a new user copies it: compiled, run on the sample, exact. */
    @Test
    void theReadmesProgramCompilesAndRunsOnTheClassPath(@TempDir Path scratch) throws Exception {
        Path jar = NativeLibraryTest.JAR.toAbsolutePath();
        assumeTrue(Files.exists(jar), "no quarvel.jar");
        String readme = Files.readString(Path.of(System.getProperty("quarvel.readme")));
        int start = readme.indexOf("```java\nimport java.io.File;"), end = readme.indexOf("```", start + 7);
        assertEquals(true, start >= 0 && end > start, "the README's program");
        Path source = scratch.resolve("Soften.java");
        Files.writeString(source, readme.substring(start + "```java\n".length(), end));
        Run compiled = run(scratch, List.of(tool("javac"), "-Xlint:all", "-Werror", "-cp", jar.toString(), "-d",
                scratch.toString(), source.toString()));
        assertEquals(new Run(0, ""), compiled, "javac");
        List<String> java = new ArrayList<>(List.of(tool("java"), "-Djava.io.tmpdir=" + scratch));
        if (Runtime.version().feature() >= 24) java.add("--enable-native-access=ALL-UNNAMED");
        Path out = scratch.resolve("out.png");
        java.addAll(List.of("-cp", jar + File.pathSeparator + scratch, "Soften", System.getProperty("quarvel.sample"),
                out.toString()));
        assertEquals(new Run(0, ""), run(scratch, java), "the program");
        BufferedImage sample = ImageIO.read(new File(System.getProperty("quarvel.sample")));
        BufferedImage written = ImageIO.read(out.toFile());
        int w = sample.getWidth(), h = sample.getHeight();
        try (BlurSession session = BlurSession.open()) {
            assertArrayEquals(session.blurOver(sample, 12, 0x2060C0, 850).getRGB(0, 0, w, h, null, 0, w),
                    written.getRGB(0, 0, w, h, null, 0, w));
        }
    }
}
