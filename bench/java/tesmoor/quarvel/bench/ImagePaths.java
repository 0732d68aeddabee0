package tesmoor.quarvel.bench;

import java.awt.image.BufferedImage;
import java.awt.image.DataBufferInt;
import java.util.Arrays;
import java.util.Locale;
import java.util.Random;
import tesmoor.quarvel.BlurSession;

/**
 * A BufferedImage's blur against the int[] one, 4000x3000 at radius 30, median of several
 * calls: a TYPE_INT_ARGB image into a given one and into a new one, a TYPE_INT_RGB one, a
 * TYPE_4BYTE_ABGR one into another (ImageIO's type for a PNG with alpha, read and written
 * through its bytes), and the array itself; blurOver throughout.
 */
public final class ImagePaths {
    private ImagePaths() {}

    public static void main(String[] args) {
        int width = 4000, height = 3000, radius = 30, rounds = args.length > 0 ? Integer.parseInt(args[0]) : 9;
        Random rng = new Random(1);
        int[] source = new int[width * height];
        for (int i = 0; i < source.length; i++) source[i] = (1 + rng.nextInt(254)) << 24 | rng.nextInt(1 << 24);
        BufferedImage argb = new BufferedImage(width, height, BufferedImage.TYPE_INT_ARGB);
        System.arraycopy(source, 0, ((DataBufferInt) argb.getRaster().getDataBuffer()).getData(), 0, source.length);
        BufferedImage rgb = new BufferedImage(width, height, BufferedImage.TYPE_INT_RGB);
        rgb.setRGB(0, 0, width, height, source, 0, width);
        BufferedImage into = new BufferedImage(width, height, BufferedImage.TYPE_INT_ARGB);
        BufferedImage abgr = new BufferedImage(width, height, BufferedImage.TYPE_4BYTE_ABGR);
        abgr.setRGB(0, 0, width, height, source, 0, width);
        BufferedImage intoAbgr = new BufferedImage(width, height, BufferedImage.TYPE_4BYTE_ABGR);
        int[] array = new int[source.length];
        double[][] times = new double[5][rounds];
        try (BlurSession session = BlurSession.open()) {
            for (int round = 0; round < rounds; round++) {
                System.arraycopy(source, 0, array, 0, source.length);
                long t0 = System.nanoTime();
                session.blurOver(array, width, height, 0, 0, height, width, radius, 0x2060C0, 850);
                long t1 = System.nanoTime();
                session.blurOver(argb, into, null, radius, 0x2060C0, 850);
                long t2 = System.nanoTime();
                session.blurOver(argb, radius, 0x2060C0, 850);
                long t3 = System.nanoTime();
                session.blurOver(rgb, into, null, radius, 0x2060C0, 850);
                long t4 = System.nanoTime();
                session.blurOver(abgr, intoAbgr, null, radius, 0x2060C0, 850);
                long t5 = System.nanoTime();
                times[4][round] = (t5 - t4) / 1e6;
                times[0][round] = (t1 - t0) / 1e6;
                times[1][round] = (t2 - t1) / 1e6;
                times[2][round] = (t3 - t2) / 1e6;
                times[3][round] = (t4 - t3) / 1e6;
            }
        }
        String[] names = {"int[]", "TYPE_INT_ARGB into a given image", "TYPE_INT_ARGB into a new image",
            "TYPE_INT_RGB into a given image", "TYPE_4BYTE_ABGR into a given one"};
        double base = median(times[0]);
        System.out.printf(Locale.ROOT, "blurOver, %dx%d, radius %d, median of %d calls%n", width, height, radius, rounds);
        for (int i = 0; i < names.length; i++) {
            double m = median(times[i]);
            System.out.printf(Locale.ROOT, "  %-34s %8.1f ms  %5.2fx the int[] path%n", names[i], m, m / base);
        }
    }

    static double median(double[] values) {
        double[] sorted = values.clone();
        Arrays.sort(sorted);
        return sorted[sorted.length / 2];
    }
}
