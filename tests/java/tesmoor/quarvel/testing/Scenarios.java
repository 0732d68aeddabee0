package tesmoor.quarvel.testing;

import tesmoor.quarvel.filters.SingleSource765KeyFilter;
import tesmoor.quarvel.gpgpu.CudaMem;
import tesmoor.quarvel.gpgpu.CudaThread;

/** What a child JVM of {@link ChildJvm} does, named by its first argument. */
public final class Scenarios {
    private Scenarios() {}

    public static void main(String[] args) throws ClassNotFoundException {
        switch (args[0]) {
            case "load" -> {
                for (String name : new String[] {"tesmoor.quarvel.gpgpu.CudaThread",
                        "tesmoor.quarvel.gpgpu.CudaMem", "tesmoor.quarvel.filters.SingleSource765KeyFilter"}) {
                    Class.forName(name);
                }
            }
            case "initialize" -> System.out.println("initialize=" + CudaThread.initialize());
            case "exit" -> {
                CudaThread.exit();
                System.out.println("exit returned");
            }
            case "malloc" -> System.out.println("address=" + CudaMem.malloc(Integer.parseInt(args[1])));
            case "free" -> {
                CudaMem.free(Long.parseLong(args[1]));
                System.out.println("free returned");
            }
            case "mallocFree" -> {
                CudaMem.free(CudaMem.malloc(Integer.parseInt(args[1])));
                System.out.println("free returned");
            }
            case "blur" -> blur(args);
            case "threads" -> threads(Integer.parseInt(args[1]));
            default -> throw new IllegalArgumentException(args[0]);
        }
    }

    /** Threads that each blur many times; a thread whose initialize fails stops there. */
    private static void threads(int count) {
        java.util.concurrent.atomic.AtomicInteger failed = new java.util.concurrent.atomic.AtomicInteger();
        java.util.concurrent.atomic.AtomicInteger blurs = new java.util.concurrent.atomic.AtomicInteger();
        java.util.List<Thread> threads = new java.util.ArrayList<>();
        for (int t = 0; t < count; t++) {
            long seed = t;
            threads.add(new Thread(() -> {
                try {
                    blurs.addAndGet(tesmoor.quarvel.filters.ThreadsTest.blurMany(seed));
                } catch (AssertionError e) {
                    if (!e.getMessage().equals("no device")) throw e;
                    failed.incrementAndGet();
                }
            }));
        }
        threads.forEach(Thread::start);
        for (Thread t : threads) {
            try {
                t.join();
            } catch (InterruptedException e) {
                throw new IllegalStateException(e);
            }
        }
        System.out.println("initialize failed on " + failed + " thread" + (failed.get() == 1 ? "" : "s"));
        System.out.println("blurred " + blurs);
    }

    /**
     * blur gaussRange width height top left bottom right [imageBytes transposedBytes]: one blur
     * of a fixed image with a flat weight table, on buffers of the given sizes (by default
     * the sizes the blur needs).
     */
    private static void blur(String[] args) {
        int[] v = new int[args.length - 1];
        for (int i = 1; i < args.length; i++) v[i - 1] = Integer.parseInt(args[i]);
        int gaussRange = v[0], width = v[1], height = v[2];
        int imageBytes = v.length > 7 ? v[7] : SingleSource765KeyFilter.imageBufferBytes(width, height);
        int transposedBytes = v.length > 8 ? v[8] : SingleSource765KeyFilter.transposedBufferBytes(width, height);
        int[] table = new int[Math.max(0, 2 * gaussRange + 1)];
        java.util.Arrays.fill(table, 1);
        int[] image = new int[width * height];
        for (int i = 0; i < image.length; i++) image[i] = i * 0x01020304;
        int[] transposed = new int[width * height];
        CudaThread.initialize();
        long devImage = CudaMem.malloc(imageBytes);
        long devTransposed = CudaMem.malloc(transposedBytes);
        SingleSource765KeyFilter.cudaGaussianBlur(gaussRange, table, image, transposed, width, height,
                v[3], v[4], v[5], v[6], 0x00336699, 500, devImage, devTransposed);
        System.out.println("blur returned");
        CudaMem.free(devImage);
        CudaMem.free(devTransposed);
    }
}
