package tesmoor.quarvel;

import java.io.IOException;
import java.io.InputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.Arrays;
import java.util.List;
import java.util.regex.Matcher;
import java.util.regex.Pattern;

/**
 * The NVIDIA driver as the system shows it, before any of its code is loaded: whether one is
 * there that could run CUDA 13's runtime, and what was found. Whether it has a device the
 * CUDA build can use is the CUDA build's own answer ({@link CudaProbe}).
 */
final class NvidiaDriver {
    /** CUDA 13's runtime needs a driver of this major version or newer. */
    static final int CUDA_13_LOWEST_DRIVER = 580;
    /** Where Linux's kernel module states its version. */
    static final Path VERSION_FILE = Paths.get("/proc/driver/nvidia/version");
    /** Where WSL 2 maps the Windows driver's CUDA library into Linux; it has no version file. */
    static final Path WSL_LIBRARY = Paths.get("/usr/lib/wsl/lib/libcuda.so.1");
    /** The kernel writes a few hundred bytes there: more is no version file. */
    private static final int VERSION_FILE_LIMIT = 4096;
    /** A version such as 580.65.06, standing alone on the driver's NVRM line. */
    private static final Pattern VERSION = Pattern.compile("(?<=\\s)([0-9]{1,6}\\.[0-9]+(?:\\.[0-9]+)?)(?=\\s|$)");

    /** Whether a driver new enough for CUDA 13 may be there. */
    final boolean canRunCuda13;
    /** What was found, in words. */
    final String description;

    private NvidiaDriver(boolean canRunCuda13, String description) {
        this.canRunCuda13 = canRunCuda13;
        this.description = description;
    }

    /** The driver of this machine: Linux's kernel module, else WSL 2's, else none. */
    static NvidiaDriver find() {
        return find(VERSION_FILE, WSL_LIBRARY);
    }

    static NvidiaDriver find(Path versionFile, Path wslLibrary) {
        if (Files.exists(versionFile, LinkOption.NOFOLLOW_LINKS)) {
            String version;
            try {
                version = version(readVersionFile(versionFile));
            } catch (IOException | SecurityException e) {
                return new NvidiaDriver(false, versionFile + " cannot be read (" + e.getMessage() + ")");
            }
            if (version == null) return new NvidiaDriver(false, versionFile + " does not state the NVIDIA driver's version");
            if (Integer.parseInt(version.replaceAll("\\..*", "")) < CUDA_13_LOWEST_DRIVER) {
                return new NvidiaDriver(false, "the NVIDIA driver " + version + " is older than the "
                        + CUDA_13_LOWEST_DRIVER + " that CUDA 13 needs");
            }
            return new NvidiaDriver(true, "driver " + version);
        }
        // WSL 2 states no version: the CUDA build's runtime says whether the driver is new enough.
        if (Files.exists(wslLibrary)) return new NvidiaDriver(true, "WSL 2's NVIDIA driver, " + wslLibrary);
        return new NvidiaDriver(false, "no NVIDIA driver is present");
    }

    /**
     * The file as the kernel writes it: a regular file (the kernel's files in /proc are, a FIFO
     * or device put there is not) and small, read without blocking on anything else.
     */
    private static List<String> readVersionFile(Path file) throws IOException {
        if (!Files.isRegularFile(file)) throw new IOException("not a regular file");
        try (InputStream in = Files.newInputStream(file)) {
            byte[] bytes = in.readNBytes(VERSION_FILE_LIMIT + 1);
            if (bytes.length > VERSION_FILE_LIMIT) throw new IOException("larger than " + VERSION_FILE_LIMIT + " bytes");
            return Arrays.asList(new String(bytes, StandardCharsets.ISO_8859_1).split("\n"));
        }
    }

    /** The version on the kernel module's line ("NVRM version: ... Kernel Module  580.65.06  ..."), or null. */
    static String version(List<String> lines) {
        for (String line : lines) {
            if (!line.startsWith("NVRM version:")) continue;
            Matcher version = VERSION.matcher(line);
            return version.find() ? version.group(1) : null;
        }
        return null;
    }
}
