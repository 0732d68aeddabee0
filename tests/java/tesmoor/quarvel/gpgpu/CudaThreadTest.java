package tesmoor.quarvel.gpgpu;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.util.List;
import java.util.Map;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;
import tesmoor.quarvel.testing.ChildJvm;
import tesmoor.quarvel.testing.ChildJvm.Result;

class CudaThreadTest {
    @ParameterizedTest(name = "devices {0} choose {1}")
    @CsvSource(delimiter = ';', value = {
        "1500000x16,1200000x30; 1",  // 1.2 GHz x 30 beats 1.5 GHz x 16: the clock alone does not decide
        "1000x10,1000x10; 0",  // a tie goes to the lower index
        "1x10,1x20,1x20; 1",
        "1500000x16; 0",
        "2000000x2000,1000000x1; 0",  // a score beyond 32 bits does not wrap to a low one
        // Only devices the build has code for (compute capability 7.5 up) take part: a Tesla
        // P100 (6.0) beside a T4 (7.5), a V100 (7.0) first; ties and order as before.
        "1480000x56@6.0,1590000x40@7.5; 1",
        "1530000x80@7.0,1000x10@8.6,1000x10@7.5,1500000x30@12.0,1500000x30@9.0; 3",
        "1000x10@7.5,1000000x99@6.1,1000x10@8.0; 0",
    })
    void initializeChoosesTheHighestClockTimesMultiprocessors(String devices, int chosen) {
        Result r = ChildJvm.run(Map.of("CPUDEVICE_DEVICES", devices), "initialize");
        assertEquals("initialize=true\n", r.stdout());
        assertEquals("", r.stderr());
        assertEquals(List.of("cudaSetDevice device=" + chosen + " -> 0"), r.calls("cudaSetDevice"));
        int count = devices.split(",").length;
        assertEquals(count, r.calls("cudaGetDeviceProperties").size(), "each device's properties read once");
    }

    /**
     * With only devices older than the build's code, initialize says no device rather than
     * choose one whose first blur would end the process at its launch check, as it does for
     * a thread that blurs there all the same.
     */
    @Test
    void devicesTheBuildHasNoCodeForAreNotChosen() {
        Map<String, String> oldCards = Map.of("CPUDEVICE_DEVICES", "1480000x56@6.0,1380000x80@7.0");
        Result r = ChildJvm.run(oldCards, "initialize");
        assertEquals("initialize=false\n", r.stdout());
        assertEquals("", r.stderr());
        assertEquals(List.of(), r.calls("cudaSetDevice"));
        assertEquals(2, r.calls("cudaGetDeviceProperties").size());

        Result blur = ChildJvm.run(oldCards, "blur", "3", "20", "10", "2", "2", "8", "18");
        assertEquals(255, blur.exitCode());
        assertEquals(tesmoor.quarvel.CheckSitesTest.expectedLine("refused", "cudaGaussianBlur", 37,
                "no kernel image is available for execution on the device"), blur.stderr());
        Result beside = ChildJvm.run(Map.of("CPUDEVICE_DEVICES", "1480000x56@6.0,1590000x40@7.5"),
                "blur", "3", "20", "10", "2", "2", "8", "18");
        assertEquals("blur returned\n", beside.stdout(), beside.stderr());
    }

    @ParameterizedTest(name = "{0}")
    @CsvSource(delimiter = ';', value = {
        "CPUDEVICE_DEVICES; none",
        "CPUDEVICE_FAULTS; cudaGetDeviceCount:1=cudaErrorUnknown",
    })
    void initializeWithoutADeviceCountReturnsFalseAndCallsNothingElse(String variable, String value) {
        Result r = ChildJvm.run(Map.of(variable, value), "initialize");
        assertEquals("initialize=false\n", r.stdout());
        assertEquals("", r.stderr());
        assertEquals(1, r.trace().size(), r.trace().toString());
        assertEquals(r.trace(), r.calls("cudaGetDeviceCount"));
    }

    @Test
    void initializeReturnsFalseWhenTheDeviceCannotBeSet() {
        Result r = ChildJvm.run(Map.of("CPUDEVICE_FAULTS", "cudaSetDevice:1=cudaErrorInvalidDevice"), "initialize");
        assertEquals("initialize=false\n", r.stdout());
        assertEquals(0, r.exitCode());
    }

    @Test
    void exitReturnsEvenWhenTheResetFails() {
        Result r = ChildJvm.run(Map.of("CPUDEVICE_FAULTS", "cudaDeviceReset:1=cudaErrorUnknown"), "exit");
        assertEquals(List.of("cudaDeviceReset -> 999"), r.trace());
        assertEquals("exit returned\n", r.stdout());
        assertEquals("", r.stderr());
        assertEquals(0, r.exitCode());
    }

    /** Nested initialize and exit, with a buffer made inside the inner pair and freed after it. */
    static void nested(String[] args) {
        CudaThread.initialize();
        CudaThread.initialize();
        long buffer = CudaMem.malloc(64);
        CudaThread.exit();
        System.out.println("inner exit returned");
        CudaMem.free(buffer);
        System.out.println("free returned");
        CudaThread.exit();
    }

    @Test
    void initializeCallsNestAndOnlyTheOutermostExitReleases() {
        Result r = ChildJvm.run(Map.of(), "call", CudaThreadTest.class.getName(), "nested");
        assertEquals("inner exit returned\nfree returned\n", r.stdout(), r.stderr());
        List<String> calls = r.trace().stream().map(l -> l.substring(0, l.indexOf(' ')))
                .filter(c -> !c.startsWith("cudaGetDevice") && !c.equals("cudaDeviceGetAttribute")).toList();
        assertEquals(List.of("cudaSetDevice", "cudaSetDevice", "cudaMalloc", "cudaFree", "cudaDeviceReset"), calls);
    }

    /** A thread that allocates without initialize, while another initializes and exits. */
    static void exitBesideAThreadWithoutInitialize(String[] args) throws Exception {
        long[] buffer = new long[1];
        Thread maker = new Thread(() -> buffer[0] = CudaMem.malloc(64));
        maker.start();
        maker.join();
        Thread other = new Thread(() -> {
            CudaThread.initialize();
            CudaThread.exit();
        });
        other.start();
        other.join();
        Thread user = new Thread(() -> CudaMem.free(buffer[0]));
        user.start();
        user.join();
        System.out.println("free returned");
        CudaThread.exit();
    }

    @Test
    void anExitLeavesTheBuffersOfAThreadThatNeverInitializedAlone() {
        Result r = ChildJvm.run(Map.of(), "call", CudaThreadTest.class.getName(), "exitBesideAThreadWithoutInitialize");
        assertEquals("free returned\n", r.stdout(), r.stderr());
        List<String> trace = r.trace();
        assertEquals(List.of("cudaDeviceReset -> 0"), r.calls("cudaDeviceReset"));
        assertTrue(trace.indexOf(r.calls("cudaDeviceReset").get(0)) > trace.indexOf(r.calls("cudaFree").get(0)),
                "the reset comes only once the buffer is freed: " + trace);
    }

    /**
     * millis: threads that only open and close their device use, beside threads that
     * allocate and blur between their own initialize and exit, for that long.
     */
    static void racingReset(String[] args) throws Exception {
        long end = System.nanoTime() + Long.parseLong(args[0]) * 1_000_000;
        int closers = args.length > 1 ? Integer.parseInt(args[1]) : 3;
        int users = args.length > 2 ? Integer.parseInt(args[2]) : 3;
        List<Thread> threads = new java.util.ArrayList<>();
        for (int t = 0; t < closers; t++) {
            threads.add(new Thread(() -> {
                while (System.nanoTime() < end) {
                    CudaThread.initialize();
                    CudaThread.exit();
                }
            }));
        }
        for (int t = 0; t < users; t++) {
            threads.add(new Thread(() -> {
                while (System.nanoTime() < end) {
                    CudaThread.initialize();
                    long devImage = CudaMem.malloc(tesmoor.quarvel.filters.SingleSource765KeyFilter.imageBufferBytes(8, 8));
                    long devTransposed =
                            CudaMem.malloc(tesmoor.quarvel.filters.SingleSource765KeyFilter.transposedBufferBytes(8, 8));
                    tesmoor.quarvel.filters.SingleSource765KeyFilter.cudaGaussianBlur(1, new int[] {1, 2, 1},
                            new int[64], new int[64], 8, 8, 0, 0, 8, 8, 0, 500, devImage, devTransposed);
                    CudaMem.free(devImage);
                    CudaMem.free(devTransposed);
                    CudaThread.exit();
                }
            }));
        }
        threads.forEach(Thread::start);
        for (Thread t : threads) t.join();
        System.out.println("done");
    }

    @Test
    void aResetNeverLandsBetweenAnotherThreadsInitializeAndItsExit() throws Exception {
        ChildJvm.assertEveryRun(12, 
                () -> ChildJvm.runOnTwoCpus(Map.of("CPUDEVICE_TRACE", ""), "call", CudaThreadTest.class.getName(), "racingReset", "1500"), r -> {
                    assertEquals("done\n", r.stdout(), r.stderr());
                    assertEquals(0, r.exitCode());
                });
    }
}
