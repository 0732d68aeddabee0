package tesmoor.quarvel.gpgpu;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;

import java.util.List;
import java.util.Map;
import org.junit.jupiter.api.Test;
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
}
