package tesmoor.quarvel.filters;

/**
 * A key-colour-aware Gaussian blur over a region of a packed ARGB image, run on the GPU of
 * the calling thread (see {@link tesmoor.quarvel.gpgpu.CudaThread}).
 */
public final class SingleSource765KeyFilter {
    static {
        System.loadLibrary("quarvel_cuda");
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
     * @throws NullPointerException if an array is null
     * @throws IllegalArgumentException if the region is not within the image, an array is
     *     shorter than the image, {@code gaussRange} is negative, or the weights are not
     *     non-negative with a positive centre and a total whose 255-fold fits an int
     */
    public static native void cudaGaussianBlur(int gaussRange, int[] gaussTable, int[] image,
            int[] transposedImage, int width, int height, int top, int left, int bottom, int right,
            int keyColor, int blend, long devImage, long devTransposed);

    /** Bytes of the device buffer for {@code devImage}: a lead row, then the image. */
    public static int imageBufferBytes(int width, int height) {
        return Math.multiplyExact(4, Math.addExact(width, Math.multiplyExact(width, height)));
    }

    /** Bytes of the device buffer for {@code devTransposed}: a lead row, then the image. */
    public static int transposedBufferBytes(int width, int height) {
        return Math.multiplyExact(4, Math.addExact(height, Math.multiplyExact(width, height)));
    }
}
