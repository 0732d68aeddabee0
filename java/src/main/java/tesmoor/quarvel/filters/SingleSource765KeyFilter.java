package tesmoor.quarvel.filters;

import tesmoor.quarvel.NativeLibrary;

/**
 * A key-colour-aware Gaussian blur over a region of a packed ARGB image, run on the GPU of
 * the calling thread (see {@link tesmoor.quarvel.gpgpu.CudaThread}).
 */
public final class SingleSource765KeyFilter {
    static {
        NativeLibrary.load();
    }

    /** Radii above this are accepted and leave the image without a blur result. */
    public static final int MAX_GAUSS_RANGE = 100;

    private SingleSource765KeyFilter() {}

    /**
     * Blurs the region {@code [left, right) x [top, bottom)} of {@code image} along its rows
     * and then its columns, with the weights {@code gaussTable[gaussRange + i]} for the tap at
     * offset {@code i}, normalised over the taps inside the image. Fully transparent pixels
     * that the row pass reads are first given {@code keyColor}, and so are the cells of
     * {@code transposedImage} in the {@code gaussRange} rows above and below the region,
     * which the column pass reads. The blurred colour is mixed with {@code keyColor},
     * {@code blend} thousandths to the blur.
     *
     * <p>On return {@code image} holds 0 outside the region and at its opaque pixels, and the
     * mixed colour with alpha 255 at its other pixels. {@code transposedImage} is a column-major
     * working image of the same size. {@code devImage} and {@code devTransposed} come from
     * {@link tesmoor.quarvel.gpgpu.CudaMem#malloc(int)} on this thread, sized by
     * {@link #imageBufferBytes(int, int)} and {@link #transposedBufferBytes(int, int)}.
     *
     * <p>Call it on the thread that allocated the buffers. Blurs on the same device take one
     * lock (the device holds one weight table), blurs on different devices run at once. The
     * arrays stay pinned for the whole call, which may hold back the garbage collector.
     *
     * <p>A failing GPU runtime call prints one line on standard error and ends the process
     * with status 255 at once (no exception, no {@code finally} block, no shutdown hook): a
     * buffer that is too small, freed or not the caller's, or a GPU fault.
     *
     * @param gaussRange the radius of the taps, 0 to 100; above 100 only the key fill and the
     *     margins are done
     * @param gaussTable {@code 2 * gaussRange + 1} weights
     * @param image the row-major image, ARGB; on return the result
     * @param transposedImage a column-major working image of the same size
     * @param width the image's width
     * @param height the image's height
     * @param top the region's first row
     * @param left the region's first column
     * @param bottom the row after the region's last
     * @param right the column after the region's last
     * @param keyColor the key colour, {@code 0x00RRGGBB}: its red, green and blue are what the
     *     blur mixes in, but the key fill writes all 32 bits into the transparent pixels and
     *     margins, so alpha bits make those pixels count as opaque or partly so (with alpha
     *     255 they are left out of the result as 0); pass the alpha as 0, as
     *     {@code color.getRGB() & 0xFFFFFF} does
     * @param blend the blur's share against the key colour, in thousandths
     * @param devImage the device buffer for the image
     * @param devTransposed the device buffer for the transposed image
     * @throws NullPointerException if an array is null
     * @throws IllegalArgumentException if the region is not within the image, an array is
     *     shorter than the image, {@code gaussRange} is negative, the weights are not
     *     non-negative with a positive centre and a total whose 255-fold fits an int, an array
     *     is passed twice, or the device buffers overlap
     */
    public static native void cudaGaussianBlur(int gaussRange, int[] gaussTable, int[] image,
            int[] transposedImage, int width, int height, int top, int left, int bottom, int right,
            int keyColor, int blend, long devImage, long devTransposed);

    /**
     * Bytes of the device buffer for {@code devImage}: a lead row, then the image.
     *
     * @param width the image's width
     * @param height the image's height
     * @return {@code 4 * (width + width * height)}
     * @throws ArithmeticException if that does not fit an int
     */
    public static int imageBufferBytes(int width, int height) {
        return Math.toIntExact(bufferBytes(width, width, height));
    }

    /**
     * Bytes of the device buffer for {@code devTransposed}: a lead row, then the image.
     *
     * @param width the image's width
     * @param height the image's height
     * @return {@code 4 * (height + width * height)}
     * @throws ArithmeticException if that does not fit an int
     */
    public static int transposedBufferBytes(int width, int height) {
        return Math.toIntExact(bufferBytes(height, width, height));
    }

    /**
     * Bytes of the larger of the two device buffers, however large: what an image of this
     * size needs {@link tesmoor.quarvel.gpgpu.CudaMem#malloc(int)} to give at most.
     *
     * @param width the image's width, not negative
     * @param height the image's height, not negative
     * @return {@code 4 * (max(width, height) + width * height)}, in a long
     */
    public static long largerBufferBytes(int width, int height) {
        return bufferBytes(Math.max(width, height), width, height);
    }

    /** A buffer's layout: its lead row, then the image. */
    private static long bufferBytes(int leadRow, int width, int height) {
        return 4L * (leadRow + (long) width * height);
    }
}
