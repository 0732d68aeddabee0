package tesmoor.quarvel.gpgpu;

import tesmoor.quarvel.NativeLibrary;

/**
 * Device memory owned by Java and known by its device address. A failed allocation or
 * release prints one line on standard error and ends the process with status 255, at once:
 * no exception is thrown, {@code finally} blocks and shutdown hooks do not run. So every
 * address that {@link #malloc(int)} returns is valid until it is freed. Allocate, use and
 * free a buffer on the thread that called {@link CudaThread#initialize()}.
 */
public final class CudaMem {
    static {
        NativeLibrary.load();
    }

    private CudaMem() {}

    /**
     * Allocates {@code bytes} bytes on the calling thread's device and returns their address.
     * Ends the process (line 32) when the device cannot allocate them, a negative count
     * among the causes.
     *
     * @param bytes the size of the buffer
     * @return its device address
     */
    public static native long malloc(int bytes);

    /**
     * Releases a buffer that {@link #malloc(int)} returned; 0 is accepted and does nothing.
     * Ends the process (line 39) for any other address that is not a live buffer, one freed
     * twice among them.
     *
     * @param address a device address from {@link #malloc(int)}, or 0
     */
    public static native void free(long address);
}
