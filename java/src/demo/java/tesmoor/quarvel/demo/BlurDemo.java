package tesmoor.quarvel.demo;

import java.awt.image.BufferedImage;
import java.io.File;
import java.io.IOException;
import java.io.InputStream;
import java.util.Locale;
import javax.imageio.ImageIO;
import tesmoor.quarvel.BlurSession;

/**
 * Blurs a PNG with transparency the way the application does: its non-opaque pixels are
 * blurred and mixed with a key colour, everything else comes back transparent. Beside the
 * output it writes the same blur put over the original ({@code <output>-over.png}).
 *
 * <pre>BlurDemo input.png|- output.png [radius] [keyColor as RRGGBB] [blend per mille]</pre>
 *
 * <p>Without arguments it says so and writes nothing.
 */
public final class BlurDemo {
    private BlurDemo() {}

    public static void main(String[] args) throws IOException {
        if (args.length < 2) {
            System.err.println("usage: java -jar quarvel-demo.jar input.png|- output.png [radius] [keyColor RRGGBB]"
                    + " [blend per mille]\n  \"-\" is the sample image; writes output.png and output-over.png"
                    + " (the blur put over the input); radius 8, key colour 2060C0 and blend 850 unless given");
            System.exit(2);
        }
        String input = args[0];
        File output = new File(args[1]).getAbsoluteFile();
        int gaussRange = args.length > 2 ? Integer.parseInt(args[2]) : 8;
        int keyColor = args.length > 3 ? Integer.parseInt(args[3], 16) : 0x2060C0;
        int blend = args.length > 4 ? Integer.parseInt(args[4]) : 850;

        BufferedImage source = read(input);
        int width = source.getWidth(), height = source.getHeight();
        int[] argb = source.getRGB(0, 0, width, height, null, 0, width);
        BufferedImage over;
        double firstMillis, millis;
        String device;
        try (BlurSession gpu = BlurSession.open()) {
            device = gpu.description();
            // The first call also starts the device; the second shows what each further call costs.
            int[] first = argb.clone();
            long start = System.nanoTime();
            gpu.blur(first, width, height, 0, 0, height, width, gaussRange, keyColor, blend);
            firstMillis = (System.nanoTime() - start) / 1e6;
            start = System.nanoTime();
            gpu.blur(argb, width, height, 0, 0, height, width, gaussRange, keyColor, blend);
            millis = (System.nanoTime() - start) / 1e6;
            over = gpu.blurOver(source, gaussRange, keyColor, blend);
        } catch (IllegalStateException noDevice) {
            System.err.println(noDevice.getMessage());
            System.exit(1);
            return;
        }
        BufferedImage result = new BufferedImage(width, height, BufferedImage.TYPE_INT_ARGB);
        result.setRGB(0, 0, width, height, argb, 0, width);
        ImageIO.write(result, "png", output);
        File overOutput = new File(output.getPath().replaceFirst("(\\.png)?$", "-over.png"));
        ImageIO.write(over, "png", overOutput);
        System.out.printf(Locale.ROOT, "blurred %s (%d x %d) with radius %d, key colour %06X, blend %d/1000, on %s%n",
                input.equals("-") ? "the sample image" : input, width, height, gaussRange, keyColor, blend, device);
        System.out.printf(Locale.ROOT, "blur took %.2f ms (%.1f megapixels/s; the first call, with the device's "
                + "start-up, %.2f ms); wrote %s and %s%n", millis, width * (double) height / millis / 1000, firstMillis,
                output.getPath(), overOutput.getPath());
    }

    private static BufferedImage read(String input) throws IOException {
        if (!input.equals("-")) return ImageIO.read(new File(input));
        try (InputStream in = BlurDemo.class.getResourceAsStream("/sample.png")) {
            return ImageIO.read(in);
        }
    }
}
