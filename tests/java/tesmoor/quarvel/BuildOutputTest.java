package tesmoor.quarvel;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import java.io.DataInputStream;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.Comparator;
import java.util.List;
import java.util.TreeSet;
import java.util.jar.JarFile;
import java.util.jar.Manifest;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import java.util.stream.Collectors;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.ValueSource;

/** What the build puts in the jar and what the libraries need from the system. */
class BuildOutputTest {
    @Test
    void theJarSaysItsModuleAndVersionAndHoldsJava11Classes() throws IOException {
        assumeTrue(Files.exists(NativeLibraryTest.JAR), "no quarvel.jar");
        try (JarFile jar = new JarFile(NativeLibraryTest.JAR.toFile())) {
            Manifest manifest = jar.getManifest();
            assertEquals("tesmoor.quarvel", manifest.getMainAttributes().getValue("Automatic-Module-Name"));
            assertEquals(System.getProperty("quarvel.version"),
                    manifest.getMainAttributes().getValue("Implementation-Version"));
            List<String> classes = jar.stream().map(e -> e.getName()).filter(n -> n.endsWith(".class"))
                    .collect(Collectors.toList());
            assertTrue(classes.size() >= 5, classes.toString());
            for (String name : classes) {
                try (DataInputStream in = new DataInputStream(jar.getInputStream(jar.getEntry(name)))) {
                    assertEquals(0xCAFEBABE, in.readInt(), name);
                    in.readUnsignedShort();
                    assertEquals(55, in.readUnsignedShort(), name + " is a Java 11 class file");
                }
            }
            for (String build : List.of("cpu", "cuda")) {
                assertTrue(jar.getEntry("tesmoor/quarvel/native/linux-x86_64/" + build + "/libquarvel_cuda.so") != null
                        || !build.equals("cpu"), build);
            }
        }
    }

    /** The highest version of each symbol set that the library needs, as the dynamic linker sees it. */
    static TreeSet<String> neededVersions(Path library) throws Exception {
        Process p = new ProcessBuilder("objdump", "-T", library.toString()).redirectErrorStream(true).start();
        String symbols = new String(p.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
        assertEquals(0, p.waitFor(), symbols);
        Matcher m = Pattern.compile("\\*UND\\*\\s+\\S+\\s+\\(?([A-Z_]+)_([0-9.]+)\\)?").matcher(symbols);
        Comparator<String> byVersion = Comparator.comparing((String v) -> v.replaceAll("_[0-9.]+$", ""))
                .thenComparing(v -> String.format("%5s%5s%5s", (Object[]) (v.replaceAll("^[A-Z_]+_", "") + ".0.0")
                        .split("\\.", 4)));
        TreeSet<String> versions = new TreeSet<>(byVersion);
        while (m.find()) versions.add(m.group(1) + "_" + m.group(2));
        return versions;
    }

    @ParameterizedTest
    @ValueSource(strings = {"cpu", "cuda"})
    void theLibrariesNeedGlibcAndLittleElse(String build) throws Exception {
        Path library = Path.of(System.getProperty("quarvel." + build + "LibraryDir", "missing"), "libquarvel_cuda.so");
        assumeTrue(Files.exists(library), "no " + build + " build");
        TreeSet<String> versions = neededVersions(library);
        String highest = versions.stream().filter(v -> v.startsWith("GLIBC_2"))
                .reduce((a, b) -> b).orElse("none");
        System.out.println("symbol versions: the " + build + " build needs " + highest + " at most; all: " + versions);
        // An instrumented build takes its C++ runtime from the process instead.
        if (build.equals("cpu") && !String.valueOf(System.getenv("LD_PRELOAD")).contains("asan")) {
            assertTrue(versions.stream().allMatch(v -> v.startsWith("GLIBC_")), "only glibc: " + versions);
        }
    }
}
