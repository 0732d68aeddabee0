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
            case "freeTwice" -> {
                long address = CudaMem.malloc(Integer.parseInt(args[1]));
                CudaMem.free(address);
                CudaMem.free(address);
            }
            case "mallocFree" -> {
                CudaMem.free(CudaMem.malloc(Integer.parseInt(args[1])));
                System.out.println("free returned");
            }
            case "blur" -> blur(args);
            case "threads" -> threads(Integer.parseInt(args[1]));
            case "call" -> call(args);
            default -> throw new IllegalArgumentException(args[0]);
        }
    }

    /**
     * call CLASS METHOD [ARGS...]: a static method of a test class that takes the remaining
     * arguments as a String[], for scenarios that live beside the tests that check them.
     */
    private static void call(String[] args) {
        try {
            java.lang.reflect.Method method = Class.forName(args[1]).getDeclaredMethod(args[2], String[].class);
            method.setAccessible(true);
            method.invoke(null, (Object) java.util.Arrays.copyOfRange(args, 3, args.length));
        } catch (java.lang.reflect.InvocationTargetException e) {
            if (e.getCause() instanceof RuntimeException r) throw r;
            if (e.getCause() instanceof Error r) throw r;
            throw new IllegalStateException(e.getCause());
        } catch (ReflectiveOperationException e) {
            throw new IllegalStateException(e);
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
     * blur gaussRange width height top left bottom right [imageBuffer [transposedBuffer]]: one
     * blur of a fixed image with a flat weight table. A buffer is a byte count to allocate,
     * "freed" for a buffer of the needed size freed before the blur, "misaligned" for one
     * with room to spare whose address is 2 bytes past its start, or "@address" for an
     * address never allocated; by default it is allocated with the size the blur needs.
     */
    private static void blur(String[] args) {
        int[] v = new int[7];
        for (int i = 0; i < 7; i++) v[i] = Integer.parseInt(args[i + 1]);
        int gaussRange = v[0], width = v[1], height = v[2];
        int[] table = new int[Math.max(0, 2 * gaussRange + 1)];
        java.util.Arrays.fill(table, 1);
        int[] image = new int[width * height];
        for (int i = 0; i < image.length; i++) image[i] = i * 0x01020304;
        int[] transposed = new int[width * height];
        CudaThread.initialize();
        long devImage = buffer(args.length > 8 ? args[8] : "",
                SingleSource765KeyFilter.imageBufferBytes(width, height));
        long devTransposed = buffer(args.length > 9 ? args[9] : "",
                SingleSource765KeyFilter.transposedBufferBytes(width, height));
        SingleSource765KeyFilter.cudaGaussianBlur(gaussRange, table, image, transposed, width, height,
                v[3], v[4], v[5], v[6], 0x00336699, 500, devImage, devTransposed);
        System.out.println("blur returned");
    }

    private static long buffer(String kind, int neededBytes) {
        if (kind.startsWith("@")) return Long.parseLong(kind.substring(1));
        if (kind.equals("freed")) {
            long address = CudaMem.malloc(neededBytes);
            CudaMem.free(address);
            return address;
        }
        if (kind.equals("misaligned")) return CudaMem.malloc(neededBytes + 4) + 2;
        return CudaMem.malloc(kind.isEmpty() ? neededBytes : Integer.parseInt(kind));
    }
}
