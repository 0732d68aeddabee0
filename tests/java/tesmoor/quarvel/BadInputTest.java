package tesmoor.quarvel;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;

import java.util.List;
import java.util.Map;
import java.util.Random;
import java.util.TreeMap;
import java.util.function.Consumer;
import java.util.stream.Stream;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;
import org.junit.jupiter.params.provider.MethodSource;
import tesmoor.quarvel.filters.SingleSource765KeyFilter;
import tesmoor.quarvel.filters.SingleSource765KeyFilterTest;
import tesmoor.quarvel.gpgpu.CudaMem;
import tesmoor.quarvel.gpgpu.CudaThread;
import tesmoor.quarvel.testing.ChildJvm;
import tesmoor.quarvel.testing.ChildJvm.Result;

/**
 * Arguments of the five natives that a caller can get wrong, alone and in pairs. Each ends as
 * documented: an exception that leaves every array untouched, or one error line and status
 * 255. None may crash the JVM; the in-process cases would take this JVM down with them.
 */
class BadInputTest {
    private static final Map<String, Integer> OUTCOMES = new TreeMap<>();
    private static long devImage;
    private static long devTransposed;

    /** One change to a valid blur's arguments, in the native's order, and whom it blames. */
    record Change(String message, Class<? extends RuntimeException> exception, Consumer<Object[]> apply) {
        @Override
        public String toString() {
            return message;
        }
    }

    static Change npe(String message, int argument) {
        return new Change(message, NullPointerException.class, a -> a[argument] = null);
    }

    static Change iae(String message, Consumer<Object[]> apply) {
        return new Change(message, IllegalArgumentException.class, apply);
    }

    static final List<Change> CHANGES = List.of(
            npe("gaussTable is null", 1),
            npe("image is null", 2),
            npe("transposedImage is null", 3),
            iae("width is -1, below 0", a -> a[4] = -1),
            iae("height is -3, below 0", a -> a[5] = -3),
            iae("top is -1, outside 0 to height 12", a -> a[6] = -1),
            iae("top is 13, outside 0 to height 12", a -> { a[6] = 13; a[8] = 13; }),
            iae("bottom is 1, outside top 2 to height 12", a -> a[8] = 1),
            iae("bottom is 13, outside top 2 to height 12", a -> a[8] = 13),
            iae("left is -2, outside 0 to width 10", a -> a[7] = -2),
            iae("right is 2, outside left 3 to width 10", a -> a[9] = 2),
            iae("right is 11, outside left 3 to width 10", a -> a[9] = 11),
            iae("image has 119 elements, fewer than width * height = 120", a -> a[2] = new int[119]),
            iae("transposedImage has 119 elements, fewer than width * height = 120", a -> a[3] = new int[119]),
            iae("image has 120 elements, fewer than width * height = 4294967296", a -> { a[4] = 65536; a[5] = 65536; }),
            iae("image has 120 elements, fewer than width * height = 4611686014132420609",
                    a -> { a[4] = Integer.MAX_VALUE; a[5] = Integer.MAX_VALUE; }),
            iae("gaussRange is -1, below 0", a -> a[0] = -1),
            iae("gaussRange is -2147483648, below 0", a -> a[0] = Integer.MIN_VALUE),
            iae("gaussTable has 4 elements, fewer than 2 * gaussRange + 1 = 5", a -> a[1] = new int[] {1, 1, 1, 1}),
            iae("gaussTable has 0 elements, fewer than 2 * gaussRange + 1 = 201",
                    a -> { a[0] = 100; a[1] = new int[0]; }),
            iae("gaussTable[3] is -1, a negative weight", a -> a[1] = new int[] {1, 1, 1, -1, 1}),
            iae("gaussTable[0] is -2147483648, a negative weight",
                    a -> a[1] = new int[] {Integer.MIN_VALUE, 1, 1, 1, 1}),
            iae("gaussTable[2] is 0, a zero centre weight", a -> a[1] = new int[] {1, 1, 0, 1, 1}),
            iae("gaussTable sums to 8421507; 255 times that overflows 32 bits",
                    a -> a[1] = new int[] {0, 0, 8421507, 0, 0}),
            iae("gaussTable sums to 10737418235; 255 times that overflows 32 bits",
                    a -> a[1] = new int[] {Integer.MAX_VALUE, Integer.MAX_VALUE, Integer.MAX_VALUE,
                        Integer.MAX_VALUE, Integer.MAX_VALUE}),
            iae("gaussTable and image are the same array", a -> a[1] = a[2]),
            iae("gaussTable and transposedImage are the same array", a -> a[3] = a[1]),
            iae("image and transposedImage are the same array", a -> a[3] = a[2]),
            iae("devImage and devTransposed overlap within the 520 and 528 bytes that the blur uses",
                    a -> a[13] = a[12]),
            iae("devImage and devTransposed overlap within the 520 and 528 bytes that the blur uses",
                    a -> a[13] = (long) a[12] + 516),
            iae("devImage and devTransposed overlap within the 520 and 528 bytes that the blur uses",
                    a -> a[12] = (long) a[13] - 4));

    static Object[] validBlur(long image, long transposed) {
        Random rng = new Random(7);
        return new Object[] {2, SingleSource765KeyFilterTest.gaussianTable(2),
            SingleSource765KeyFilterTest.randomPixels(rng, 120), SingleSource765KeyFilterTest.randomPixels(rng, 120),
            10, 12, 2, 3, 9, 8, 0x00FF00FF, 500, image, transposed};
    }

    @BeforeAll
    static void allocate() {
        CudaThread.initialize();
        devImage = CudaMem.malloc(SingleSource765KeyFilter.imageBufferBytes(10, 12));
        devTransposed = CudaMem.malloc(SingleSource765KeyFilter.transposedBufferBytes(10, 12));
    }

    @AfterAll
    static void report() {
        CudaMem.free(devImage);
        CudaMem.free(devTransposed);
        int total = OUTCOMES.values().stream().mapToInt(Integer::intValue).sum();
        StringBuilder line = new StringBuilder("bad input: " + total + " cases tried;");
        OUTCOMES.forEach((outcome, count) -> line.append(' ').append(count).append(" ended in ").append(outcome)
                .append(';'));
        System.out.println(line.substring(0, line.length() - 1));
    }

    static synchronized void record(String outcome) {
        OUTCOMES.merge(outcome, 1, Integer::sum);
    }

    /** Runs the blur with the arguments changed, expects the exception and unchanged arrays. */
    static Throwable assertRefused(List<Change> changes, long image, long transposed) {
        Object[] a = validBlur(image, transposed);
        changes.forEach(c -> c.apply().accept(a));
        // A null array is refused before anything else is looked at.
        Class<? extends Throwable> exception = a[1] == null || a[2] == null || a[3] == null
                ? NullPointerException.class : IllegalArgumentException.class;
        int[][] before = Stream.of(a[1], a[2], a[3]).map(x -> x == null ? null : ((int[]) x).clone())
                .toArray(int[][]::new);
        Throwable thrown = assertThrows(exception, () -> SingleSource765KeyFilter.cudaGaussianBlur((int) a[0],
                (int[]) a[1], (int[]) a[2], (int[]) a[3], (int) a[4], (int) a[5], (int) a[6], (int) a[7],
                (int) a[8], (int) a[9], (int) a[10], (int) a[11], (long) a[12], (long) a[13]), changes.toString());
        for (int i = 0; i < 3; i++) assertArrayEquals(before[i], (int[]) a[i + 1], "array " + (i + 1) + " changed");
        record(exception.getSimpleName());
        return thrown;
    }

    static Stream<Change> changes() {
        return CHANGES.stream();
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("changes")
    void oneBadArgumentIsRefusedByName(Change change) {
        Throwable thrown = assertRefused(List.of(change), devImage, devTransposed);
        assertEquals(change.exception(), thrown.getClass());
        assertEquals(change.message(), thrown.getMessage());
    }

    @Test
    void everyPairOfBadArgumentsIsRefused() {
        for (int i = 0; i < CHANGES.size(); i++) {
            for (int j = i + 1; j < CHANGES.size(); j++) {
                assertRefused(List.of(CHANGES.get(i), CHANGES.get(j)), devImage, devTransposed);
            }
        }
    }

    @Test
    void badArgumentsAreRefusedBeforeAnyBadDeviceAddressIsUsed() {
        for (Change change : CHANGES) assertRefused(List.of(change), 4096, -1);
    }

    @ParameterizedTest(name = "{0}")
    @CsvSource(delimiter = ';', value = {
        "malloc of a negative count; malloc -1; quarvel_cuda; 32; safeCall; device memory could not be allocated",
        "free of an address never allocated; free 4096; quarvel_cuda; 39; safeCall; "
            + "not a pointer into a live device allocation",
        "free of address 0; free 0; ; 0; ; ",
        "free twice; freeTwice 64; quarvel_cuda; 39; safeCall; not a pointer into a live device allocation",
        "blur on addresses never allocated; blur 3 20 10 2 2 8 18 @4096 @8192; cudaGaussianBlur; 23; safeCall; "
            + "an argument is outside its valid range",
        "blur on freed buffers; blur 3 20 10 2 2 8 18 freed freed; cudaGaussianBlur; 23; safeCall; "
            + "an argument is outside its valid range",
        "devImage a word short; blur 3 20 10 2 2 8 18 876 840; cudaGaussianBlur; 23; safeCall; "
            + "an argument is outside its valid range",
        "devTransposed a word short; blur 3 20 10 2 2 8 18 880 836; cudaGaussianBlur; 24; safeCall; "
            + "an argument is outside its valid range",
        "devTransposed never allocated; blur 3 20 10 2 2 8 18 880 @-4096; cudaGaussianBlur; 24; safeCall; "
            + "an argument is outside its valid range",
        "devImage misaligned; blur 3 20 10 2 2 8 18 misaligned; cudaGaussianBlur; 37; synchronize; "
            + "a kernel accessed a misaligned address",
        "devTransposed misaligned; blur 3 20 10 2 2 8 18 880 misaligned; cudaGaussianBlur; 37; synchronize; "
            + "a kernel accessed a misaligned address",
        "no region rows; blur 3 20 10 4 2 4 18; cudaGaussianBlur; 37; refused; "
            + "the launch configuration is not valid for the device",
        "no region columns; blur 3 20 10 2 5 8 5; cudaGaussianBlur; 37; refused; "
            + "the launch configuration is not valid for the device",
        "no region at all, on a buffer too small; blur 3 20 10 4 5 4 5 876 836; cudaGaussianBlur; 23; safeCall; "
            + "an argument is outside its valid range",
        "region 70000 rows high, past one grid's 65535; blur 1 1 70000 0 0 70000 1; ; 0; ; ",
        "region 70000 columns wide, past one grid's 65535; blur 1 70000 1 0 0 1 70000; ; 0; ; ",
    })
    void badDeviceUseEndsWithItsCheckSiteLine(String name, String scenario, String source, int line, String form,
            String text) {
        Result r = ChildJvm.run(Map.of(), scenario.split(" "));
        if (source == null) {
            assertEquals(0, r.exitCode(), r.stderr());
            assertEquals("", r.stderr());
            record("a normal return");
            return;
        }
        assertEquals(255, r.exitCode(), r.stderr());
        assertEquals("", r.stdout());
        assertEquals(CheckSitesTest.expectedLine(form, source, line, text), r.stderr());
        record("exit 255 at " + source + " line " + line);
    }
}
