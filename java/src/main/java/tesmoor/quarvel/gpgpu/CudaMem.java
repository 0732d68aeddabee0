package tesmoor.quarvel.gpgpu;

/**
 * Device memory owned by Java and known by its device address. A failed allocation or
 * release prints one line on standard error and ends the process: every address that
 * {@link #malloc(int)} returns is valid until it is freed.
 */
public final class CudaMem {
    static {
        System.loadLibrary("quarvel_cuda");
    }

    private CudaMem() {}

    /** Allocates {@code bytes} bytes on the calling thread's device and returns their address. */
    public static native long malloc(int bytes);

    /** Releases a buffer that {@link #malloc(int)} returned. */
    public static native void free(long address);
}
