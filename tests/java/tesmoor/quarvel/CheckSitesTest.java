package tesmoor.quarvel;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;

import java.util.Map;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;
import tesmoor.quarvel.testing.ChildJvm;
import tesmoor.quarvel.testing.ChildJvm.Result;

/**
 * Every check site of the library, made to fail in each form it can take: the process ends
 * with status 255 and the site's line on stderr, nothing follows it, and no later runtime
 * call is made (a blur's image never receives a result).
 */
public class CheckSitesTest {
    private static final String SAFE_CALL = "cudaSafeCall() Runtime API error in file <%s>, line %d : %s.\n";
    private static final String REFUSED = "cutilCheckMsg() CUTIL CUDA error: Kernel execution failed in file <%s>, line %d : %s.\n";
    private static final String SYNCHRONIZE =
            "cutilCheckMsg cudaThreadSynchronize error: Kernel execution failed in file <%s>, line %d : %s.\n";

    public static String expectedLine(String form, String source, int line, String text) {
        String format = switch (form) {
            case "safeCall" -> SAFE_CALL;
            case "refused" -> REFUSED;
            case "synchronize" -> SYNCHRONIZE;
            default -> throw new IllegalArgumentException(form);
        };
        return String.format(format, source, line, text);
    }

    @ParameterizedTest(name = "{0} {1} ({2}) fails through {3}")
    @CsvSource(delimiter = ';', value = {
        "quarvel_cuda; 32; safeCall; cudaMalloc:1=cudaErrorMemoryAllocation; malloc 64; "
            + "device memory could not be allocated",
        "quarvel_cuda; 39; safeCall; cudaFree:1=cudaErrorInvalidDevicePointer; mallocFree 64; "
            + "not a pointer into a live device allocation",
        "cudaGaussianBlur; 23; safeCall; cudaMemcpy2D:1=cudaErrorInvalidValue; blur 3 20 10 2 2 8 18; "
            + "an argument is outside its valid range",
        "cudaGaussianBlur; 24; safeCall; cudaMemcpy2D:3=cudaErrorInvalidValue; blur 3 20 10 2 2 8 18; "
            + "an argument is outside its valid range",
        "cudaGaussianBlur; 23; safeCall; cudaMemcpy2D:2=cudaErrorInvalidValue; blur 3 20 10 2 2 8 18; "
            + "an argument is outside its valid range",
        "cudaGaussianBlur; 24; safeCall; cudaLaunchKernel:2=cudaErrorInvalidConfiguration; blur 3 20 10 2 2 8 18; "
            + "the launch configuration is not valid for the device",
        "cudaGaussianBlur; 26; safeCall; cudaMemcpyToSymbol:1=cudaErrorInvalidSymbol; blur 3 20 10 2 2 8 18; "
            + "the symbol or its byte range is not valid",
        "cudaGaussianBlur; 37; refused; cudaLaunchKernel:1=cudaErrorInvalidConfiguration; blur 3 20 10 2 2 8 18; "
            + "the launch configuration is not valid for the device",
        "cudaGaussianBlur; 37; synchronize; cudaDeviceSynchronize:1=cudaErrorLaunchFailure; blur 3 20 10 2 2 8 18; "
            + "a kernel failed while it ran",
        "cudaGaussianBlur; 40; safeCall; cudaMemset:1=cudaErrorInvalidValue; blur 3 20 10 2 2 8 18; "
            + "an argument is outside its valid range",
        "cudaGaussianBlur; 51; refused; cudaLaunchKernel:3=cudaErrorInvalidConfiguration; blur 3 20 10 2 2 8 18; "
            + "the launch configuration is not valid for the device",
        "cudaGaussianBlur; 51; synchronize; cudaDeviceSynchronize:2=cudaErrorLaunchFailure; blur 3 20 10 2 2 8 18; "
            + "a kernel failed while it ran",
        "cudaGaussianBlur; 54; safeCall; cudaMemcpy2D:4=cudaErrorUnknown; blur 3 20 10 2 2 8 18; "
            + "an unknown error occurred",
    })
    void aFailedCheckEndsTheProcessWithItsLineAndNothingAfter(String source, int line, String form, String fault,
            String scenario, String text) {
        Result r = ChildJvm.run(Map.of("CPUDEVICE_FAULTS", fault), scenario.split(" "));
        assertEquals(255, r.exitCode(), r.stderr());
        assertEquals("", r.stdout(), "nothing after the failed check");
        assertEquals(expectedLine(form, source, line, text), r.stderr());
        String last = r.trace().get(r.trace().size() - 1);
        assertFalse(last.endsWith(" -> 0"), "the failed call is the last one made: " + r.trace());
    }
}
