package tesmoor.quarvel.gpgpu;

import static org.junit.jupiter.api.Assertions.assertEquals;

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
    })
    void initializeChoosesTheHighestClockTimesMultiprocessors(String devices, int chosen) {
        Result r = ChildJvm.run(Map.of("CPUDEVICE_DEVICES", devices), "initialize");
        assertEquals("initialize=true\n", r.stdout());
        assertEquals("", r.stderr());
        assertEquals(List.of("cudaSetDevice device=" + chosen + " -> 0"), r.calls("cudaSetDevice"));
        int count = devices.split(",").length;
        assertEquals(count, r.calls("cudaGetDeviceProperties").size(), "each device's properties read once");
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
}
