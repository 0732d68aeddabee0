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
            assertEquals(System.getProperty("quarvel.version"),
                    manifest.getMainAttributes().getValue("Implementation-Version"));
            // A real module, with Maven's coordinates inside as Maven puts them.
            java.lang.module.ModuleDescriptor module = java.lang.module.ModuleFinder.of(NativeLibraryTest.JAR)
                    .find("tesmoor.quarvel").orElseThrow().descriptor();
            assertEquals(java.util.Set.of("tesmoor.quarvel", "tesmoor.quarvel.gpgpu", "tesmoor.quarvel.filters"),
                    module.exports().stream().map(e -> e.source()).collect(Collectors.toSet()));
            assertTrue(new String(jar.getInputStream(jar.getEntry("META-INF/maven/tesmoor/quarvel/pom.xml"))
                    .readAllBytes(), StandardCharsets.UTF_8).contains("<artifactId>quarvel</artifactId>"));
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
            Path pom = NativeLibraryTest.JAR.toAbsolutePath()
                    .resolveSibling("quarvel-" + System.getProperty("quarvel.version") + ".pom");
            assertTrue(Files.readString(pom).contains("<version>" + System.getProperty("quarvel.version") + "</version>"));
            try (JarFile demo = new JarFile(NativeLibraryTest.JAR.toAbsolutePath().resolveSibling("quarvel-demo.jar")
                    .toFile())) {
                assertEquals("ALL-UNNAMED", demo.getManifest().getMainAttributes().getValue("Enable-Native-Access"));
            }
            for (String build : List.of("cpu", "cuda")) {
                assertTrue(jar.getEntry("tesmoor/quarvel/native/linux-x86_64/" + build + "/libquarvel_cuda.so") != null
                        || !build.equals("cpu"), build);
            }
            // The sources jar: module-info.java and a source for every top-level class.
            try (JarFile sources = new JarFile(NativeLibraryTest.JAR.toAbsolutePath()
                    .resolveSibling("quarvel-sources.jar").toFile())) {
                java.util.Set<String> names = sources.stream().map(e -> e.getName()).collect(Collectors.toSet());
                assertTrue(names.contains("module-info.java"), names.toString());
                for (String name : classes) {
                    if (name.contains("$")) continue;
                    assertTrue(names.contains(name.replace(".class", ".java")), name + " has its source");
                }
            }
        }
    }

    /** What the dynamic linker sees of a library: the symbol versions it needs, its NEEDED entries, its exports. */
    record Linkage(TreeSet<String> versions, List<String> needed, List<String> exports) {
        /** The highest needed version of one set, such as GLIBC, or "none". */
        String highest(String set) {
            return versions.stream().filter(v -> v.startsWith(set + "_")).reduce((a, b) -> b).orElse("none");
        }
    }

    static String run(String... command) throws Exception {
        Process p = new ProcessBuilder(command).redirectErrorStream(true).start();
        String out = new String(p.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
        assertEquals(0, p.waitFor(), out);
        return out;
    }

    /** Read with readelf, which reads an ELF file of any processor. */
    static Linkage linkage(Path library) throws Exception {
        String symbols = run("readelf", "--dyn-syms", "-W", library.toString());
        Comparator<String> byVersion = Comparator.comparing((String v) -> v.replaceAll("_[0-9.]+$", ""))
                .thenComparing(v -> String.format("%5s%5s%5s", (Object[]) (v.replaceAll("^[A-Z_]+_", "") + ".0.0")
                        .split("\\.", 4)));
        TreeSet<String> versions = new TreeSet<>(byVersion);
        List<String> exports = new java.util.ArrayList<>();
        for (String line : symbols.lines().collect(Collectors.toList())) {
            String[] f = line.trim().split("\\s+");
            if (f.length < 8 || !f[0].endsWith(":")) continue;
            Matcher version = Pattern.compile("@+([A-Z_]+_[0-9.]+)").matcher(f[7]);
            if (f[6].equals("UND") && version.find()) versions.add(version.group(1));
            if (!f[6].equals("UND") && f[4].equals("GLOBAL")) exports.add(f[7].replaceAll("@.*", ""));
        }
        List<String> needed = run("readelf", "-d", library.toString()).lines().filter(l -> l.contains("(NEEDED)"))
                .map(l -> l.replaceAll(".*\\[(.*)\\].*", "$1")).collect(Collectors.toList());
        return new Linkage(versions, needed, exports);
    }

    /**
     * Read with binutils' objdump, which reads PE files too: the DLLs a Windows library
     * imports from, and the names of its export table.
     */
    static Linkage peLinkage(Path library) throws Exception {
        String dump = run("objdump", "-p", library.toString());
        List<String> needed = dump.lines().filter(l -> l.trim().startsWith("DLL Name:"))
                .map(l -> l.trim().substring("DLL Name:".length()).trim()).collect(Collectors.toList());
        List<String> exports = new java.util.ArrayList<>();
        boolean inNames = false;
        for (String line : dump.lines().collect(Collectors.toList())) {
            if (line.startsWith("[Ordinal/Name Pointer] Table")) inNames = true;
            else if (inNames && line.trim().isEmpty()) inNames = false;
            else if (inNames) exports.add(line.replaceAll("^\\s*\\[\\s*\\d+\\]\\s*", ""));
        }
        Matcher functions = Pattern.compile("Export Address Table\\s+([0-9a-f]+)").matcher(dump);
        assertTrue(functions.find(), library + ": no export table");
        assertEquals(exports.size(), Integer.parseInt(functions.group(1), 16), library + ": exports without names");
        return new Linkage(new TreeSet<>(), needed, exports);
    }

    static final List<String> EXPORTS = List.of("Java_tesmoor_quarvel_filters_SingleSource765KeyFilter_cudaGaussianBlur",
            "Java_tesmoor_quarvel_gpgpu_CudaMem_free", "Java_tesmoor_quarvel_gpgpu_CudaMem_malloc",
            "Java_tesmoor_quarvel_gpgpu_CudaThread_exit", "Java_tesmoor_quarvel_gpgpu_CudaThread_initialize");
    /** glibc and its companions of the glibc 2.17 era. */
    static final List<String> GLIBC_ONLY = List.of("libc.so.6", "libm.so.6", "libpthread.so.0", "libdl.so.2",
            "librt.so.1", "ld-linux-x86-64.so.2", "ld-linux-aarch64.so.1");

    static int[] version(String v) {
        return java.util.Arrays.stream(v.replaceAll("^[A-Z_]+_", "").split("\\.")).mapToInt(Integer::parseInt).toArray();
    }

    static boolean atMost(String v, String floor) {
        if (v.equals("none")) return true;
        return java.util.Arrays.compare(version(v), version(floor)) <= 0;
    }

    /** Every library in the jar, as the jar ships it: what it needs from the system, and its exports. */
    @Test
    void theShippedLibrariesLoadOnOldGlibcAndExportOnlyTheNatives(@org.junit.jupiter.api.io.TempDir Path scratch)
            throws Exception {
        assumeTrue(Files.exists(NativeLibraryTest.JAR), "no quarvel.jar");
        List<String> shipped = new java.util.ArrayList<>();
        java.util.Map<String, String> rows = new java.util.TreeMap<>(
                Comparator.comparing((String b) -> b.endsWith("/cuda")).thenComparing(b -> b.startsWith("windows-"))
                        .thenComparing(b -> !b.contains("x86_64")));
        try (JarFile jar = new JarFile(NativeLibraryTest.JAR.toFile())) {
            for (java.util.jar.JarEntry entry : jar.stream().filter(e -> e.getName().endsWith("/libquarvel_cuda.so")
                    || e.getName().endsWith("/quarvel_cuda.dll")).collect(Collectors.toList())) {
                String build = entry.getName().replaceAll(".*/native/([^/]+/[^/]+)/.*", "$1");
                String file = entry.getName().replaceAll(".*/", "");
                Path library = Files.createDirectories(scratch.resolve(build)).resolve(file);
                try (java.io.InputStream in = jar.getInputStream(entry)) {
                    Files.copy(in, library);
                }
                boolean windows = build.startsWith("windows-");
                Linkage l = windows ? peLinkage(library) : linkage(library);
                System.out.println("shipped " + build + ": " + Files.size(library) + " bytes; needs "
                        + l.highest("GLIBC") + ", " + l.highest("GLIBCXX") + ", " + l.highest("CXXABI") + "; "
                        + l.needed());
                assertEquals(EXPORTS, l.exports().stream().sorted().collect(Collectors.toList()), build);
                shipped.add(build);
                rows.put(build, platformRow(build, Files.size(library), l));
                // A jar with the tools' CPU build (an instrumented one takes its runtime from the
                // process) is checked for its exports only.
                if (!System.getProperty("quarvel.shippedNatives", "false").equals("true")) continue;
                if (windows) {
                    // Windows' own DLLs and the Universal C Runtime (part of Windows 10 and later)
                    // alone; no console output at load, so no C++ iostreams either.
                    assertTrue(l.needed().stream().allMatch(n -> n.equals("KERNEL32.dll") || n.startsWith("api-ms-win-")),
                            build + " needs " + l.needed());
                    assertTrue(Files.size(library) < 512 * 1024, build + ": " + Files.size(library));
                    continue;
                }
                // Every build, the CUDA one too, needs glibc 2.17 at most and nothing beyond
                // glibc's own libraries: no C++ runtime of the system's.
                assertTrue(atMost(l.highest("GLIBC"), "GLIBC_2.17"), build + " needs " + l.highest("GLIBC"));
                assertTrue(GLIBC_ONLY.containsAll(l.needed()), build + " needs " + l.needed());
                assertTrue(l.versions().stream().allMatch(v -> v.startsWith("GLIBC_")), build + ": " + l.versions());
                // What a CPU library carries of its C++ runtime stays small: iostreams (locales,
                // facets) would double it.
                if (build.endsWith("/cpu")) assertTrue(Files.size(library) < 512 * 1024, build + ": " + Files.size(library));
            }
        }
        if (System.getProperty("quarvel.shippedNatives", "false").equals("true")) {
            assertTrue(shipped.containsAll(List.of("linux-x86_64/cpu", "linux-aarch64/cpu", "windows-x86_64/cpu")),
                    shipped.toString());
            // The README's table of platforms is this one, which the build writes beside the jar.
            String table = "| library | size | GLIBC | C++ runtime | needs |\n|---|---|---|---|---|\n"
                    + String.join("", rows.values());
            Files.writeString(NativeLibraryTest.JAR.toAbsolutePath().resolveSibling("platforms.md"), table);
            String readme = Files.readString(Path.of(System.getProperty("quarvel.readme")));
            assertTrue(readme.contains(table), "README.md's table of platforms is not the shipped one:\n" + table);
        }
    }

    /** A row of the README's table of platforms: what a shipped library needs, read off it. */
    static String platformRow(String build, long bytes, Linkage l) {
        if (build.startsWith("windows-")) {
            boolean ucrt = l.needed().stream().anyMatch(n -> n.startsWith("api-ms-win-crt-"));
            String needs = (ucrt ? "the Universal C Runtime (`api-ms-win-crt-*`), " : "") + l.needed().stream()
                    .filter(n -> !n.startsWith("api-ms-win-crt-")).sorted(String.CASE_INSENSITIVE_ORDER)
                    .map(n -> "`" + n + "`").collect(Collectors.joining(", "));
            return String.format(java.util.Locale.ROOT, "| %s | %,d KB | – | linked in | %s |%n", build, (bytes + 512) / 1024,
                    needs);
        }
        String needs = l.needed().stream().filter(n -> !n.startsWith("ld-linux")).map(n -> n.replaceAll("\\.so.*", ""))
                .sorted(Comparator.comparing((String n) -> !n.equals("libc")).thenComparing(n -> n))
                .collect(Collectors.joining(", "));
        if (build.endsWith("/cuda")) needs += "; at run time the driver's `libcuda.so.1`, 580 or newer";
        String runtime = l.highest("GLIBCXX").equals("none") && l.needed().stream().noneMatch(n -> n.startsWith("libstdc++"))
                ? "linked in" : "the system's, " + l.highest("GLIBCXX");
        return String.format(java.util.Locale.ROOT, "| %s | %,d KB | %s | %s | %s |%n", build, (bytes + 512) / 1024,
                l.highest("GLIBC").replace("GLIBC_", ""), runtime, needs);
    }
}
