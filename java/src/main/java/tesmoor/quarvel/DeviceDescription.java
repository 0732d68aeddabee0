package tesmoor.quarvel;

import java.io.IOException;
import java.io.InputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.DirectoryStream;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.List;
import java.util.TreeSet;

/**
 * The device a build runs on, in words, as the system names it: the processor for the CPU
 * build, the NVIDIA GPUs for the CUDA build. The natives choose the GPU and do not name it,
 * so with several GPUs this names them all; under WSL 2 Linux has no file that names them.
 * Only for people to read: anything unreadable is left out.
 */
final class DeviceDescription {
    static final Path CPU_INFO = Paths.get("/proc/cpuinfo");
    static final Path NVIDIA_GPUS = Paths.get("/proc/driver/nvidia/gpus");
    /** The kernel's files are a few kilobytes a CPU; a name is on the first CPU's lines. */
    private static final int READ_LIMIT = 64 * 1024;

    private DeviceDescription() {}

    static String of(NativeLibrary.Info library) {
        switch (library.build()) {
            case "cpu": {
                String model = firstValue(CPU_INFO, "model name");
                int cpus = Runtime.getRuntime().availableProcessors();
                return "the CPU build, on the CPU device: " + cpus + (cpus == 1 ? " CPU" : " CPUs")
                        + (model == null ? "" : " of " + model) + " (no GPU)";
            }
            case "cuda": {
                List<String> gpus = gpuModels(NVIDIA_GPUS);
                if (gpus.isEmpty()) return "the CUDA build, on the fastest GPU of this machine";
                if (gpus.size() == 1) return "the CUDA build, on the " + gpus.get(0);
                return "the CUDA build, on the fastest of this machine's GPUs: " + String.join(", ", gpus);
            }
            default:
                return "a build of quarvel_cuda without its description (" + library.path() + ")";
        }
    }

    /** The GPUs' models, one for each folder of the driver's, in bus order. */
    static List<String> gpuModels(Path gpus) {
        TreeSet<String> buses = new TreeSet<>();
        try (DirectoryStream<Path> folders = Files.newDirectoryStream(gpus)) {
            for (Path folder : folders) buses.add(folder.getFileName().toString());
        } catch (IOException | SecurityException e) {
            return List.of();
        }
        List<String> models = new ArrayList<>();
        for (String bus : buses) {
            String model = firstValue(gpus.resolve(bus).resolve("information"), "Model");
            if (model != null) models.add(model);
        }
        return models;
    }

    /** The value of the first "key: value" line with this key, printable ASCII only; null if none. */
    static String firstValue(Path file, String key) {
        byte[] bytes;
        try {
            if (!Files.isRegularFile(file)) return null;
            try (InputStream in = Files.newInputStream(file)) {
                bytes = in.readNBytes(READ_LIMIT);
            }
        } catch (IOException | SecurityException e) {
            return null;
        }
        for (String line : new String(bytes, StandardCharsets.ISO_8859_1).split("\n")) {
            int colon = line.indexOf(':');
            if (colon < 0 || !line.substring(0, colon).trim().equals(key)) continue;
            String value = line.substring(colon + 1).replaceAll("[^\\x20-\\x7E]", "").trim().replaceAll(" +", " ");
            return value.isEmpty() ? null : value;
        }
        return null;
    }
}
