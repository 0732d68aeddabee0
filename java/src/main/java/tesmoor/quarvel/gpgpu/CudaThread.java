package tesmoor.quarvel.gpgpu;

import tesmoor.quarvel.NativeLibrary;

/**
 * The calling thread's use of the GPU. Neither method ends the process or throws. Call {@link #initialize()} on the thread that will do
 * the GPU work, before it allocates device buffers or blurs, and {@link #exit()} when that
 * thread is done. Device buffers and blurs belong to the thread that chose the device.
 *
 * <p>"Thread" here is the operating system's thread: call these natives from platform
 * threads. A virtual thread may run on another carrier after each call, so its device
 * choice and buffers would belong to whichever carrier it ran on; {@link
 * tesmoor.quarvel.BlurSession} runs its native calls on a platform thread of its own and may
 * be used from virtual threads.
 */
public final class CudaThread {
    static {
        NativeLibrary.load();
    }

    private CudaThread() {}

    /**
     * Picks the fastest device (clock rate times multiprocessors) among those the library has
     * device code for, and makes it this thread's device. The CUDA build has code for compute
     * capability 7.5 and newer (Turing on), as CUDA 13 builds it, so an older card is never
     * chosen, however fast. Calls nest: each successful one is ended by one {@link #exit()}.
     *
     * @return false when there is no usable device (none, none the library has code for, or
     *     a driver that cannot serve); nothing else has then changed
     */
    public static native boolean initialize();

    /**
     * Ends this thread's innermost {@link #initialize()}; only the outermost one releases the
     * thread's GPU resources: it frees the device buffers that this thread allocated and has
     * not freed, and resets the device when no thread is between an {@code initialize()} and
     * its {@code exit()} on it and no thread, whether it called {@code initialize()} or not,
     * holds a buffer on it. Other threads' buffers are left alone. A thread that ends without
     * {@code exit()} keeps its buffers until the process ends.
     */
    public static native void exit();
}
