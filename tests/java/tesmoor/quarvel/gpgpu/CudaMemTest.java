package tesmoor.quarvel.gpgpu;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;

import java.util.List;
import java.util.Map;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;
import tesmoor.quarvel.testing.ChildJvm;
import tesmoor.quarvel.testing.ChildJvm.Result;

class CudaMemTest {
    @Test
    void buffersRoundTripThroughJava() {
        CudaThread.initialize();
        long a = CudaMem.malloc(1 << 20);
        long b = CudaMem.malloc(4);
        assertNotEquals(0, a);
        assertNotEquals(a, b);
        CudaMem.free(a);
        CudaMem.free(b);
    }

    @Test
    void theAddressJavaHoldsIsTheWholePointer() {
        Result r = ChildJvm.run(Map.of(), "mallocFree", "64");
        assertEquals("free returned\n", r.stdout());
        assertEquals(List.of("cudaMalloc bytes=64 ptr=A1 -> 0"), r.calls("cudaMalloc"));
        assertEquals(List.of("cudaFree ptr=A1+0 -> 0"), r.calls("cudaFree"));
    }

    @ParameterizedTest(name = "{0}")
    @CsvSource(delimiter = ';', value = {
        "malloc fails; cudaMalloc:1=cudaErrorMemoryAllocation; malloc 64; 32; device memory could not be allocated",
        "malloc of a negative count; ; malloc -1; 32; device memory could not be allocated",
        "free fails; cudaFree:1=cudaErrorUnknown; mallocFree 64; 39; an unknown error occurred",
        "free of an address never allocated; ; free 4096; 39; not a pointer into a live device allocation",
    })
    void aFailedCallEndsTheProcessWithItsCheckSiteLine(String name, String faults, String scenario, int line,
            String text) {
        Result r = ChildJvm.run(faults == null ? Map.of() : Map.of("CPUDEVICE_FAULTS", faults), scenario.split(" "));
        assertEquals(255, r.exitCode());
        assertEquals("", r.stdout());
        assertEquals("cudaSafeCall() Runtime API error in file <quarvel_cuda>, line " + line + " : " + text + ".\n",
                r.stderr());
    }
}
