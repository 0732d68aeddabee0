package tesmoor.quarvel.testing;

import java.security.MessageDigest;
import java.util.HexFormat;
import tesmoor.quarvel.BlurSession;
import tesmoor.quarvel.NativeLibrary;
import tesmoor.quarvel.filters.SingleSource765KeyFilter;
import tesmoor.quarvel.gpgpu.CudaMem;
import tesmoor.quarvel.gpgpu.CudaThread;

/**
 * A table of blurs, each printed as its SHA-256, through the raw natives and through a
 * {@link BlurSession}, with the library that the jar's own loader chose: run in JVMs of two
 * platforms, the same jar gives the same lines. With an argument of seconds it waits that long
 * after the table (past the CPU device's idle end) and blurs once more before it exits.
 */
public final class BlurTable {
    /** width, height, top, left, bottom, right, radius, key colour, blend. */
    static final int[][] CASES = {
        {64, 48, 0, 0, 48, 64, 3, 0x00FF00, 0}, {64, 48, 5, 7, 40, 60, 1, 0x00FF00, 1},
        {97, 53, 3, 2, 50, 91, 8, 0xFF00FF, 0}, {97, 53, 0, 0, 53, 97, 30, 0xFF00FF, 1},
        {256, 256, 16, 16, 240, 240, 5, 0x0000FF, 0}, {256, 256, 0, 0, 256, 256, 100, 0x0000FF, 1},
        {300, 7, 0, 0, 7, 300, 2, 0x123456, 0}, {7, 300, 0, 0, 300, 7, 12, 0x123456, 1},
        {16, 16, 0, 0, 16, 16, 1, 0x00FF00, 0}, {640, 480, 100, 50, 380, 590, 20, 0x00FF00, 0},
        {640, 480, 0, 0, 480, 640, 60, 0xFFFFFF, 1}, {33, 65, 1, 1, 64, 32, 4, 0x00FF00, 0},
        {512, 512, 0, 0, 512, 512, 50, 0x00FF00, 1},
    };

    private BlurTable() {}

    /** A deterministic image with a key-coloured patch and transparent pixels. */
    static int[] image(int width, int height, int key) {
        int[] argb = new int[width * height];
        long seed = 0x9E3779B97F4A7C15L ^ width * 31L ^ height;
        for (int i = 0; i < argb.length; i++) {
            seed = seed * 6364136223846793005L + 1442695040888963407L;
            argb[i] = (int) (seed >>> 32);
            if (i % 7 == 0) argb[i] = 0xFF000000 | key;
            if (i % 11 == 0) argb[i] &= 0x00FFFFFF;
        }
        return argb;
    }

    static String sha256(int[] pixels) throws Exception {
        MessageDigest digest = MessageDigest.getInstance("SHA-256");
        for (int p : pixels) digest.update(new byte[] {(byte) (p >>> 24), (byte) (p >>> 16), (byte) (p >>> 8), (byte) p});
        return HexFormat.of().formatHex(digest.digest());
    }

    /** The raw natives, as the filter's callers use them: the device's buffers and both arrays. */
    static String raw(int[] c) throws Exception {
        int w = c[0], h = c[1], radius = c[6];
        int[] argb = image(w, h, c[7]);
        int[] transposed = new int[w * h];
        int[] table = BlurSession.gaussianWeights(Math.min(radius, BlurSession.MAX_RADIUS));
        long devImage = CudaMem.malloc(SingleSource765KeyFilter.imageBufferBytes(w, h));
        long devTransposed = CudaMem.malloc(SingleSource765KeyFilter.transposedBufferBytes(w, h));
        try {
            SingleSource765KeyFilter.cudaGaussianBlur(radius, table, argb, transposed, w, h, c[2], c[3], c[4], c[5],
                    c[7], c[8], devImage, devTransposed);
        } finally {
            CudaMem.free(devTransposed);
            CudaMem.free(devImage);
        }
        return sha256(argb) + " " + sha256(transposed);
    }

    static String session(BlurSession session, int[] c) throws Exception {
        int radius = Math.min(c[6], BlurSession.MAX_RADIUS);
        int[] argb = image(c[0], c[1], c[7]);
        session.blur(argb, c[0], c[1], c[2], c[3], c[4], c[5], radius, c[7], c[8]);
        return sha256(argb);
    }

    public static void main(String[] args) throws Exception {
        NativeLibrary.Info info = NativeLibrary.info();
        System.out.println("build " + info.build() + " " + info.path());
        if (!CudaThread.initialize()) throw new IllegalStateException("no device");
        StringBuilder lines = new StringBuilder();
        for (int[] c : CASES) lines.append("raw ").append(java.util.Arrays.toString(c)).append(' ').append(raw(c)).append('\n');
        try (BlurSession session = BlurSession.open()) {
            for (int[] c : CASES) {
                lines.append("session ").append(java.util.Arrays.toString(c)).append(' ').append(session(session, c))
                        .append('\n');
            }
        }
        System.out.print(lines);
        if (args.length > 0) {
            Thread.sleep(1000L * Integer.parseInt(args[0]));
            System.out.println("after the idle end " + raw(CASES[4]));
        }
        CudaThread.exit();
    }
}
