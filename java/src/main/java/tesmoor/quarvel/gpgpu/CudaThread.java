package tesmoor.quarvel.gpgpu;

import tesmoor.quarvel.NativeLibrary;

/**
 * The calling thread's use of the GPU. Neither method ends the process or throws. Call {@link #initialize()} on the thread that will do
 * the GPU work, before it allocates device buffers or blurs, and {@link #exit()} when that
 * thread is done. Device buffers and blurs belong to the thread that chose the device.
 */
public final class CudaThread {
    static {
        NativeLibrary.load();
    }

    private CudaThread() {}

    /**
     * Picks the fastest device (clock rate times multiprocessors) and makes it this
     * thread's device.
     *
     * @return false when there is no usable device; nothing else has then changed
     */
    public static native boolean initialize();

    /**
     * Releases this thread's GPU resources: frees the device buffers it allocated and has not
     * freed, and resets the device when no other thread is between its {@link #initialize()}
     * and its {@code exit()} on it. Other threads' buffers are left alone.
     */
    public static native void exit();
}
