package tesmoor.quarvel.demo;

import java.awt.image.BufferedImage;
import java.io.File;
import java.io.IOException;
import java.io.InputStream;
import java.util.Locale;
import javax.imageio.ImageIO;
import tesmoor.quarvel.filters.SingleSource765KeyFilter;
import tesmoor.quarvel.gpgpu.CudaMem;
import tesmoor.quarvel.gpgpu.CudaThread;

/**
 * Blurs a PNG with transparency the way the application does: its non-opaque pixels are
 * blurred and mixed with a key colour, everything else comes back transparent.
 *
 * <pre>BlurDemo [input.png|-] [output.png] [radius] [keyColor as RRGGBB] [blend per mille]</pre>
 */
public final class BlurDemo {
    private BlurDemo() {}

    public static void main(String[] args) throws IOException {
        String input = args.length > 0 ? args[0] : "-";
        File output = new File(args.length > 1 ? args[1] : "blurred.png");
        int gaussRange = args.length > 2 ? Integer.parseInt(args[2]) : 8;
        int keyColor = args.length > 3 ? Integer.parseInt(args[3], 16) : 0x2060C0;
        int blend = args.length > 4 ? Integer.parseInt(args[4]) : 850;

        BufferedImage source = read(input);
        int width = source.getWidth(), height = source.getHeight();
        int[] image = source.getRGB(0, 0, width, height, null, 0, width);
        int[] transposed = new int[width * height];
        int[] gaussTable = gaussianTable(gaussRange);

        if (!CudaThread.initialize()) {
            System.err.println("no usable GPU device");
            System.exit(1);
        }
        long devImage = CudaMem.malloc(SingleSource765KeyFilter.imageBufferBytes(width, height));
        long devTransposed = CudaMem.malloc(SingleSource765KeyFilter.transposedBufferBytes(width, height));
        // The first call also starts the device; the second shows what each further call costs.
        int[] pixels = image.clone();
        double firstMillis = timedBlur(gaussRange, gaussTable, image, transposed, width, height, keyColor, blend,
                devImage, devTransposed);
        image = pixels;
        double millis = timedBlur(gaussRange, gaussTable, image, transposed, width, height, keyColor, blend,
                devImage, devTransposed);
        CudaMem.free(devImage);
        CudaMem.free(devTransposed);
        CudaThread.exit();

        BufferedImage result = new BufferedImage(width, height, BufferedImage.TYPE_INT_ARGB);
        result.setRGB(0, 0, width, height, image, 0, width);
        ImageIO.write(result, "png", output);
        System.out.printf(Locale.ROOT, "blurred %s (%d x %d) with radius %d, key colour %06X, blend %d/1000%n",
                input.equals("-") ? "the sample image" : input, width, height, gaussRange, keyColor, blend);
        System.out.printf(Locale.ROOT, "blur took %.2f ms (%.1f megapixels/s; the first call, with the device's "
                + "start-up, %.2f ms); wrote %s%n", millis, width * (double) height / millis / 1000, firstMillis,
                output.getPath());
    }

    private static double timedBlur(int gaussRange, int[] gaussTable, int[] image, int[] transposed, int width,
            int height, int keyColor, int blend, long devImage, long devTransposed) {
        long start = System.nanoTime();
        SingleSource765KeyFilter.cudaGaussianBlur(gaussRange, gaussTable, image, transposed, width, height,
                0, 0, height, width, keyColor, blend, devImage, devTransposed);
        return (System.nanoTime() - start) / 1e6;
    }

    private static BufferedImage read(String input) throws IOException {
        if (!input.equals("-")) return ImageIO.read(new File(input));
        try (InputStream in = BlurDemo.class.getResourceAsStream("/sample.png")) {
            return ImageIO.read(in);
        }
    }

    /** Integer weights of a Gaussian with sigma = radius / 3, the centre weight 1024. */
    static int[] gaussianTable(int gaussRange) {
        int[] table = new int[2 * gaussRange + 1];
        double sigma = Math.max(gaussRange, 1) / 3.0;
        for (int i = -gaussRange; i <= gaussRange; i++) {
            table[gaussRange + i] = (int) Math.round(1024 * Math.exp(-i * i / (2 * sigma * sigma)));
        }
        return table;
    }
}
