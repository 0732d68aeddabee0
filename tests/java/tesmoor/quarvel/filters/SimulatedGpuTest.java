package tesmoor.quarvel.filters;

import static org.junit.jupiter.api.Assertions.assertTrue;
import static tesmoor.quarvel.filters.SingleSource765KeyFilterTest.assertMatchesGold;
import static tesmoor.quarvel.filters.SingleSource765KeyFilterTest.randomBlur;

import java.util.Random;
import java.util.stream.Stream;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;
import tesmoor.quarvel.gpgpu.CudaThread;

/**
 * The CUDA build's own code (nvcc's PTX of the kernel and the host code on the real runtime
 * calls) on a simulated GPU, bit for bit against the reference. Runs only under the
 * simulator (its own test entry), in one thread that owns the device.
 */
class SimulatedGpuTest {
    @BeforeAll
    static void initialize() {
        assertTrue(CudaThread.initialize(), "the simulated device is chosen");
        SingleSource765KeyFilterTest.allocate();
        // Device memory as a GPU hands it on: junk where the largest case's images lie, and
        // after each case what it left, never what the next one uploads.
        SingleSource765KeyFilterTest.leaveJunkInTheBuffers(new Random(11), 10_240);
    }

    @AfterAll
    static void release() {
        SingleSource765KeyFilterTest.release();
    }

    static Stream<Arguments> cases() {
        return Stream.of(
                // name, gaussRange, width, height, top, left, bottom, right, blend
                Arguments.of("radius 0", 0, 70, 9, 0, 0, 9, 70, 1000),
                Arguments.of("radius 1, top and left edges", 1, 67, 20, 0, 0, 11, 30, 500),
                Arguments.of("radius 5, bottom and right edges", 5, 83, 30, 12, 40, 30, 83, 0),
                Arguments.of("radius 5, middle, last block partly outside", 5, 150, 24, 4, 3, 20, 73, 500),
                Arguments.of("radius 16, the widest in blocks of 32", 16, 100, 40, 3, 5, 37, 97, 700),
                Arguments.of("radius 17, the first in blocks of 64", 17, 100, 40, 0, 0, 40, 100, 300),
                Arguments.of("radius 32, the widest in a tile of 2n", 32, 100, 40, 5, 10, 35, 90, 700),
                Arguments.of("radius 33, taps beyond 2n", 33, 100, 40, 0, 0, 40, 100, 300),
                Arguments.of("radius 64", 64, 140, 70, 3, 2, 69, 139, 500),
                Arguments.of("radius 65, 140 columns in blocks of 64", 65, 140, 71, 0, 0, 71, 140, 500),
                Arguments.of("radius 70, 600 columns in blocks of 64", 70, 600, 6, 0, 0, 6, 600, 500),
                Arguments.of("radius 100, 230 columns in a block of 256", 100, 230, 40, 0, 0, 40, 230, 500),
                Arguments.of("one pixel", 3, 9, 7, 3, 4, 4, 5, 800),
                Arguments.of("one row in the middle", 30, 120, 50, 25, 10, 26, 110, 500),
                Arguments.of("one column, narrower than the taps", 100, 230, 40, 5, 115, 35, 116, 500),
                Arguments.of("radius 1, one column on the left edge", 1, 50, 20, 3, 0, 17, 1, 500),
                Arguments.of("three columns on the right edge at r = 65, a block of 32", 65, 140, 30, 2, 137, 28, 140, 500),
                Arguments.of("image not a multiple of the block, 8 rows and 64 columns", 9, 131, 21, 0, 0, 21, 131, 600));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("cases")
    void matchesTheReference(String name, int gaussRange, int width, int height, int top, int left, int bottom,
            int right, int blend) {
        Random rng = new Random(name.hashCode());
        assertMatchesGold(randomBlur(rng, gaussRange, width, height, top, left, bottom, right, blend));
    }

    @Test
    void weightsAboveFifteenBitsWhoseTotalComesNearTheLargestAllowed() {
        Random rng = new Random(15);
        for (int gaussRange : new int[] {7, 70}) {
            int[] table = new int[2 * gaussRange + 1];
            int largest = Integer.MAX_VALUE / 255 / table.length;
            for (int i = 0; i < table.length; i++) table[i] = 0x8000 + rng.nextInt(largest - 0x8000);
            assertMatchesGold(new SingleSource765KeyFilterTest.Blur(gaussRange, table,
                    SingleSource765KeyFilterTest.randomPixels(rng, 150 * 20), new int[150 * 20], 150, 20, 1, 3, 19,
                    147, rng.nextInt(), 600));
        }
    }

    @Test
    void aSecondBlurOnTheSameBuffersStartsAfresh() {
        Random rng = new Random(2);
        assertMatchesGold(randomBlur(rng, 9, 96, 50, 0, 0, 50, 96, 500));
        assertMatchesGold(randomBlur(rng, 4, 61, 33, 2, 5, 31, 60, 900));
    }
}
