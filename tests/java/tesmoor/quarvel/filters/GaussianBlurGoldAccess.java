package tesmoor.quarvel.filters;

/** The reference blur, for tests in other packages. */
public final class GaussianBlurGoldAccess {
    private GaussianBlurGoldAccess() {}

    public static void blur(int gaussRange, int[] gaussTable, int[] image, int[] transposedImage, int width,
            int height, int top, int left, int bottom, int right, int keyColor, int blend) {
        GaussianBlurGold.blur(gaussRange, gaussTable, image, transposedImage, width, height, top, left, bottom, right,
                keyColor, blend);
    }
}
