package tesmoor.quarvel;

import java.lang.invoke.MethodHandle;
import java.lang.invoke.MethodHandles;
import java.lang.invoke.MethodType;
import java.util.concurrent.Callable;
import java.util.concurrent.ConcurrentLinkedQueue;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.concurrent.locks.LockSupport;
import tesmoor.quarvel.filters.SingleSource765KeyFilter;
import tesmoor.quarvel.gpgpu.CudaMem;
import tesmoor.quarvel.gpgpu.CudaThread;

/**
 * One use of the device, run on a platform thread of the library's: the GPU runtime keeps
 * its state per operating-system thread, and a caller may be a virtual thread, which changes
 * carriers between calls, or a thread with device uses of its own. Every native call of the
 * use runs on that thread, which holds the device buffers and the host working arrays and
 * grows them for the largest image until it ends; calls from several threads take turns.
 *
 * <p>The thread starts at the first call, with {@link CudaThread#initialize()}, and ends
 * after an idle spell, or once {@link #end()} is asked, handing the use back first: buffers
 * freed, working arrays dropped, {@link CudaThread#exit()}. The next call starts another.
 * It does not refer to what uses it, so that a session can become unreachable and the
 * cleaner end its use.
 *
 * <p>{@link #shared()} is the library's own use, for callers without a session: begun at
 * its first call, ended after a short idle spell and when the JVM shuts down.
 */
final class DeviceUse {
    /**
     * How long the use's thread polls for the next call, and a caller for its call's end,
     * before it parks. A caller parked for its result costs a wake-up of tens of
     * microseconds, more than a small blur takes (32 x 32 takes 4 us on the CPU build), so
     * it polls through any blur of up to 200 us. The use's thread polls briefly, for calls in
     * quick succession; a longer poll measured no faster at 1 ms between calls.
     */
    private static final long THREAD_POLL_NANOS = TimeUnit.MICROSECONDS.toNanos(50);
    private static final long CALLER_POLL_NANOS = TimeUnit.MICROSECONDS.toNanos(200);
    private static final AtomicInteger THREADS = new AtomicInteger();
    private static final MethodHandle IS_VIRTUAL = isVirtualHandle();

    /** The shared use's idle spell, as short as the CPU device's workers': nobody closes it. */
    static final long SHARED_IDLE_SECONDS = 5;

    private final String noDevice;
    private final String threadName;
    private volatile long idleNanos;  // read at each wait, so that a test may shorten it
    private final ConcurrentLinkedQueue<Task<?>> queue = new ConcurrentLinkedQueue<>();

    // Guarded by this.
    private Thread thread;       // the use's thread while it runs, else null
    private boolean ending;      // end() asked: the thread ends once the queue is empty
    private volatile boolean parked;

    // Only the use's thread touches these.
    private boolean begun;       // CudaThread.initialize() succeeded on the current thread
    private long devImage, devTransposed, imageCapacity, transposedCapacity;
    private int[] transposed = new int[0];
    private int[] rows = new int[0];

    /**
     * @param noDevice the exception's message when the device use cannot begin
     * @param threadName the prefix of the thread's name
     * @param idleSeconds how long the thread waits for work before it ends
     */
    DeviceUse(String noDevice, String threadName, long idleSeconds) {
        this.noDevice = noDevice;
        this.threadName = threadName;
        this.idleNanos = TimeUnit.SECONDS.toNanos(idleSeconds);
    }

    /** A call waiting for the use's thread, and its outcome. */
    private static final class Task<T> {
        final Callable<T> work;
        final Thread caller = Thread.currentThread();
        volatile boolean done;
        T result;
        Throwable failure;

        Task(Callable<T> work) {
            this.work = work;
        }
    }

    /** Runs work on the use's thread, beginning the device use there first if need be. */
    <T> T call(Callable<T> work) {
        Task<T> task = new Task<>(work);
        queue.add(task);
        synchronized (this) {
            if (ending) {
                queue.remove(task);
                throw new IllegalStateException("this device use has ended");
            }
            if (thread == null) {
                startThread(task);
            } else if (parked) {
                LockSupport.unpark(thread);
            }
        }
        awaitDone(task);
        if (task.failure instanceof RuntimeException) throw (RuntimeException) task.failure;
        if (task.failure instanceof Error) throw (Error) task.failure;
        if (task.failure != null) throw new IllegalStateException(task.failure);
        return task.result;
    }

    /**
     * The blur of {@code argb}'s region, alone (as the native call does it) or put over the
     * image, with the device buffers and the working arrays of this use, grown for the image
     * if need be. The arguments are checked already; the key colour's alpha byte is dropped.
     */
    void blur(int[] argb, int width, int height, int top, int left, int bottom, int right, boolean over,
            int[] weights, int keyColor, int blend) {
        int key = keyColor & 0xFFFFFF;
        if (over) {
            blurOver(argb, width, height, top, left, bottom, right, weights, key, blend);
            return;
        }
        call(() -> {
            blurHere(argb, width, height, top, left, bottom, right, weights, key, blend);
            return null;
        });
    }

    /**
     * The blur put over the image: the region's rows and, as the key colour, the radius's
     * rows above and below it are copied into an array of this use, blurred there, and put
     * back where the blur wrote, which is where its result is not 0.
     */
    private void blurOver(int[] argb, int width, int height, int top, int left, int bottom, int right,
            int[] weights, int key, int blend) {
        int radius = weights.length / 2;
        int first = Math.max(0, top - radius), end = Math.min(height, bottom + radius), count = end - first;
        call(() -> {
            if (rows.length < count * width) rows = new int[count * width];
            int[] copy = rows;
            System.arraycopy(argb, first * width, copy, 0, count * width);
            blurHere(copy, width, count, top - first, left, bottom - first, right, weights, key, blend);
            for (int y = top; y < bottom; y++) {
                for (int i = (y - first) * width + left, rowEnd = i + right - left, to = y * width + left; i < rowEnd;
                        i++, to++) {
                    if (copy[i] != 0) argb[to] = copy[i];
                }
            }
            return null;
        });
    }

    private void blurHere(int[] argb, int width, int height, int top, int left, int bottom, int right, int[] weights,
            int key, int blend) {
        long imageBytes = SingleSource765KeyFilter.imageBufferBytes(width, height);
        long transposedBytes = SingleSource765KeyFilter.transposedBufferBytes(width, height);
        if (imageBytes > imageCapacity) {
            CudaMem.free(devImage);
            devImage = 0;
            devImage = CudaMem.malloc((int) imageBytes);
            imageCapacity = imageBytes;
        }
        if (transposedBytes > transposedCapacity) {
            CudaMem.free(devTransposed);
            devTransposed = 0;
            devTransposed = CudaMem.malloc((int) transposedBytes);
            transposedCapacity = transposedBytes;
        }
        if (transposed.length < width * height) transposed = new int[width * height];
        SingleSource765KeyFilter.cudaGaussianBlur(weights.length / 2, weights, argb, transposed, width, height, top,
                left, bottom, right, key, blend, devImage, devTransposed);
    }

    /**
     * Starts the use's thread, in the lock. Where the process has no thread to give, uses
     * dropped without an end (sessions not closed) may be holding theirs until the collector
     * finds them: it gets its chance, as it does when direct buffers run short of memory,
     * before the failure is an exception.
     */
    private void startThread(Task<?> task) {
        for (int attempt = 0;; attempt++) {
            // No inherited thread locals, no context class loader: the thread may outlive the
            // code that first called, and must not keep it loaded.
            Thread t = new Thread(null, this::serve, threadName + "-" + THREADS.incrementAndGet(), 0, false);
            t.setDaemon(true);
            t.setContextClassLoader(null);
            try {
                t.start();
                thread = t;
                return;
            } catch (OutOfMemoryError e) {  // "unable to create native thread"
                if (attempt == 9) {
                    queue.remove(task);
                    throw new IllegalStateException("the device use's thread cannot be started: " + e.getMessage(), e);
                }
                System.gc();
                try {
                    Thread.sleep(1L << attempt);
                } catch (InterruptedException interrupted) {
                    queue.remove(task);
                    Thread.currentThread().interrupt();
                    throw new IllegalStateException("interrupted while waiting for a thread", interrupted);
                }
            }
        }
    }

    /** The use's thread: runs the calls until an idle spell or an end, then hands back. */
    private void serve() {
        try {
            for (Task<?> task; (task = next()) != null;) runTask(task);
        } finally {
            synchronized (this) {
                if (thread == Thread.currentThread()) {
                    handBack();
                    thread = null;
                }
            }
        }
    }

    private <T> void runTask(Task<T> task) {
        try {
            if (!begun) {
                if (!CudaThread.initialize()) throw new IllegalStateException(noDevice);
                begun = true;
            }
            task.result = task.work.call();
        } catch (Throwable t) {  // the caller's to throw, on its own thread
            task.failure = t;
        }
        task.done = true;
        LockSupport.unpark(task.caller);
    }

    /**
     * The next call, polled for a moment and then waited for; null when the thread is to end.
     * The decision to end and the hand-back are made in the lock, so that a call coming
     * meanwhile starts a new thread only once this one's device use is handed back.
     */
    private Task<?> next() {
        long idleStart = System.nanoTime(), pollEnd = idleStart + THREAD_POLL_NANOS;
        for (;;) {
            Task<?> task = queue.poll();
            if (task != null) return task;
            long now = System.nanoTime(), idleEnd = idleStart + idleNanos;
            if (now - pollEnd < 0) {
                Thread.onSpinWait();
                continue;
            }
            synchronized (this) {
                if (!queue.isEmpty()) continue;
                if (ending || now - idleEnd >= 0) {
                    handBack();
                    thread = null;
                    return null;
                }
                parked = true;
            }
            LockSupport.parkNanos(this, idleEnd - now);
            parked = false;
        }
    }

    /** On the use's thread, in the lock: frees what the use holds and ends it. */
    private void handBack() {
        transposed = rows = new int[0];
        if (!begun) return;
        CudaMem.free(devImage);
        CudaMem.free(devTransposed);
        devImage = devTransposed = imageCapacity = transposedCapacity = 0;
        CudaThread.exit();
        begun = false;
    }

    /**
     * Waits for the call's end: a platform thread polls for a moment first, a virtual one
     * parks at once (it does not hold its carrier). The native call runs to its end either
     * way, so an interrupt is kept for the caller, not acted on.
     */
    private static void awaitDone(Task<?> task) {
        if (!isVirtual(Thread.currentThread())) {
            for (long pollEnd = System.nanoTime() + CALLER_POLL_NANOS; !task.done && System.nanoTime() - pollEnd < 0;) {
                Thread.onSpinWait();
            }
        }
        boolean interrupted = false;
        while (!task.done) {
            LockSupport.park(task);
            if (Thread.interrupted()) interrupted = true;
        }
        if (interrupted) Thread.currentThread().interrupt();
    }

    /** Asks the use's thread to end once its queued calls are done; later calls are refused. */
    void end() {
        synchronized (this) {
            ending = true;
            if (thread != null) LockSupport.unpark(thread);
        }
    }

    /**
     * Waits for the use's thread to end, which has handed the use back by then, or for the
     * given time (0 for no limit).
     */
    void awaitEnd(long millis) {
        Thread t;
        synchronized (this) {
            t = thread;
        }
        long deadline = System.nanoTime() + TimeUnit.MILLISECONDS.toNanos(millis);
        boolean interrupted = false;
        while (t != null && t.isAlive()) {
            long left = TimeUnit.NANOSECONDS.toMillis(deadline - System.nanoTime());
            if (millis != 0 && left <= 0) break;
            try {
                t.join(millis == 0 ? 0 : Math.max(1, left));
            } catch (InterruptedException e) {
                interrupted = true;
            }
        }
        if (interrupted) Thread.currentThread().interrupt();
    }

    private static final class Shared {
        static final DeviceUse USE = startShared();

        private static DeviceUse startShared() {
            NativeLibrary.Info library = NativeLibrary.info();
            DeviceUse use = new DeviceUse(noDeviceMessage(library), "quarvel-shared", SHARED_IDLE_SECONDS);
            Thread hook = new Thread(null, () -> {
                use.end();
                use.awaitEnd(TimeUnit.SECONDS.toMillis(2));  // a blur that runs on is left to the exit
            }, "quarvel-shared-shutdown", 0, false);
            hook.setContextClassLoader(null);
            Runtime.getRuntime().addShutdownHook(hook);
            return use;
        }
    }

    /**
     * The library's own device use, which any thread may call: begun at the first call; its
     * thread ends after {@value #SHARED_IDLE_SECONDS} seconds without one, and at shutdown.
     *
     * @throws UnsatisfiedLinkError if the native library cannot be loaded here
     */
    static DeviceUse shared() {
        return Shared.USE;
    }

    /** The exception's message where no device can be used. */
    static String noDeviceMessage(NativeLibrary.Info library) {
        return "no usable device: CudaThread.initialize() found none for the " + library.build() + " build ("
                + library.path() + ")";
    }

    private static boolean isVirtual(Thread t) {
        if (IS_VIRTUAL == null) return false;
        try {
            return (boolean) IS_VIRTUAL.invokeExact(t);
        } catch (Throwable e) {
            return false;
        }
    }

    /** Thread.isVirtual(), from Java 21; null before. */
    private static MethodHandle isVirtualHandle() {
        try {
            return MethodHandles.publicLookup().findVirtual(Thread.class, "isVirtual", MethodType.methodType(boolean.class));
        } catch (ReflectiveOperationException e) {
            return null;
        }
    }
}
