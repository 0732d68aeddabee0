package tesmoor.quarvel;

import java.io.ByteArrayInputStream;
import java.io.IOException;
import java.io.InputStream;
import java.nio.charset.StandardCharsets;
import java.security.MessageDigest;
import java.security.NoSuchAlgorithmException;
import java.util.Properties;

/**
 * One build of the library as bytes: the jar's copy for a platform, checked against the
 * description written beside it at build time, or a given file's.
 */
final class JarBuild {
    /** The library's file name. */
    static final String LIBRARY_FILE = System.mapLibraryName("quarvel_cuda");
    /** Written beside each library at build time: its build, platform and SHA-256. */
    static final String DESCRIPTION_FILE = "quarvel-build.properties";

    final String build;
    final byte[] library;
    final byte[] sha256;

    JarBuild(String build, byte[] library) {
        this.build = build;
        this.library = library;
        this.sha256 = sha256(library);
    }

    /** The jar's copy of the build for the platform, or null, with why in {@code tried}. */
    static JarBuild read(String platform, String build, Attempts tried) {
        String folderInJar = "/tesmoor/quarvel/native/" + platform + "/" + build + "/";
        try {
            byte[] descriptionBytes = resource(folderInJar + DESCRIPTION_FILE);
            byte[] library = resource(folderInJar + LIBRARY_FILE);
            if (descriptionBytes == null || library == null) {
                byte[] carried = resource("/tesmoor/quarvel/native/builds.txt");
                tried.add("the jar: no " + build + " build for " + platform + " in it; "
                        + (carried == null ? "it carries no natives at all"
                                : "it carries " + new String(carried, StandardCharsets.US_ASCII).trim()
                                        .replace('\n', ',').replace(",", ", ")));
                return null;
            }
            Properties description = new Properties();
            description.load(new ByteArrayInputStream(descriptionBytes));
            JarBuild carried = new JarBuild(build, library);
            if (!build.equals(description.getProperty("build"))
                    || !hex(carried.sha256).equals(description.getProperty("sha256"))) {
                tried.add("the jar: its " + folderInJar + LIBRARY_FILE + " is not the file its description names");
                return null;
            }
            return carried;
        } catch (IOException e) {
            tried.add("the jar: " + e);
            return null;
        }
    }

    /** A resource of this library's jar, or null. */
    static byte[] resource(String name) throws IOException {
        try (InputStream in = JarBuild.class.getResourceAsStream(name)) {
            return in == null ? null : in.readAllBytes();
        }
    }

    static String hex(byte[] bytes) {
        StringBuilder hex = new StringBuilder(2 * bytes.length);
        for (byte b : bytes) hex.append(Character.forDigit((b >> 4) & 15, 16)).append(Character.forDigit(b & 15, 16));
        return hex.toString();
    }

    static byte[] sha256(byte[] bytes) {
        try {
            return MessageDigest.getInstance("SHA-256").digest(bytes);
        } catch (NoSuchAlgorithmException e) {
            throw new IllegalStateException(e);
        }
    }
}
