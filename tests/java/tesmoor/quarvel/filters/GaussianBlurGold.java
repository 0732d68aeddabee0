package tesmoor.quarvel.filters;

/** The tests' reference blur: the C++ reference that the native tests use too. */
final class GaussianBlurGold {
    static {
        System.loadLibrary("quarvel_gold_jni");
    }

    private GaussianBlurGold() {}

    /** Does to {@code image} and {@code transposedImage} what a blur call should. */
    static native void blur(int gaussRange, int[] gaussTable, int[] image, int[] transposedImage, int width,
            int height, int top, int left, int bottom, int right, int keyColor, int blend);
}
