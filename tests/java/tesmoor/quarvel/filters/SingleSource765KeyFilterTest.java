package tesmoor.quarvel.filters;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;

import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Map;
import java.util.Random;
import java.util.stream.Stream;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.CsvSource;
import org.junit.jupiter.params.provider.MethodSource;
import tesmoor.quarvel.gpgpu.CudaMem;
import tesmoor.quarvel.gpgpu.CudaThread;
import tesmoor.quarvel.testing.ChildJvm;
import tesmoor.quarvel.testing.ChildJvm.Result;

public class SingleSource765KeyFilterTest {
    private static final int MAX_PIXELS = 600_000;
    private static long devImage;
    private static long devTransposed;

    /** One blur call's arguments and the inputs it gets. */
    record Blur(int gaussRange, int[] table, int[] image, int[] transposed, int width, int height, int top,
            int left, int bottom, int right, int keyColor, int blend) {
        Blur copy() {
            return new Blur(gaussRange, table.clone(), image.clone(), transposed.clone(), width, height, top, left,
                    bottom, right, keyColor, blend);
        }

        void run(long image, long transposed) {
            SingleSource765KeyFilter.cudaGaussianBlur(gaussRange, table, this.image, this.transposed, width,
                    height, top, left, bottom, right, keyColor, blend, image, transposed);
        }

        void runGold() {
            GaussianBlurGold.blur(gaussRange, table, image, transposed, width, height, top, left, bottom, right,
                    keyColor, blend);
        }
    }

    // One thread does all the in-process GPU work, as the library requires, and reuses one
    // pair of buffers large enough for every blur here.
    @BeforeAll
    static void allocate() {
        CudaThread.initialize();
        devImage = CudaMem.malloc(SingleSource765KeyFilter.imageBufferBytes(MAX_PIXELS, 1));
        devTransposed = CudaMem.malloc(SingleSource765KeyFilter.transposedBufferBytes(1, MAX_PIXELS));
    }

    @AfterAll
    static void release() {
        CudaMem.free(devImage);
        CudaMem.free(devTransposed);
        CudaThread.exit();
    }

    /** In a child JVM: one whole-image blur on this thread, checked against the reference. */
    public static void blurOnceAgainstTheReference(long seed, int gaussRange, int width, int height) {
        allocate();
        assertMatchesGold(randomBlur(new Random(seed), gaussRange, width, height, 0, 0, height, width, 500));
        release();
    }

    /** Pixels with every kind of alpha: 0, 1, 254, 255 and any other. */
    public static int[] randomPixels(Random rng, int count) {
        int[] pixels = new int[count];
        for (int i = 0; i < count; i++) {
            int rgb = rng.nextInt() & 0xFFFFFF;
            int alpha = switch (rng.nextInt(6)) {
                case 0 -> 0;
                case 1 -> 255;
                case 2 -> 254;
                case 3 -> 1;
                default -> rng.nextInt(256);
            };
            pixels[i] = alpha << 24 | rgb;
        }
        return pixels;
    }

    /** An integer Gaussian of the given radius, as an application builds one. */
    public static int[] gaussianTable(int gaussRange) {
        int[] table = new int[2 * gaussRange + 1];
        double sigma = Math.max(gaussRange, 1) / 3.0;
        for (int i = -gaussRange; i <= gaussRange; i++) {
            table[gaussRange + i] = (int) Math.round(1000 * Math.exp(-i * i / (2 * sigma * sigma)));
        }
        return table;
    }

    static Blur randomBlur(Random rng, int gaussRange, int width, int height, int top, int left, int bottom,
            int right, int blend) {
        return new Blur(gaussRange, gaussianTable(gaussRange), randomPixels(rng, width * height),
                randomPixels(rng, width * height), width, height, top, left, bottom, right, rng.nextInt(), blend);
    }

    /**
     * Leaves the first {@code words} words after each buffer's first in both device buffers as
     * an earlier user's blur of random pixels leaves them, so that a blur that reads what it
     * did not upload reads that.
     */
    static void leaveJunkInTheBuffers(Random rng, int words) {
        int[] table = gaussianTable(1);
        SingleSource765KeyFilter.cudaGaussianBlur(1, table, randomPixels(rng, words), randomPixels(rng, words), 1,
                words, 0, 0, words, 1, rng.nextInt(), 500, devImage, devTransposed);
        SingleSource765KeyFilter.cudaGaussianBlur(1, table, randomPixels(rng, words), randomPixels(rng, words),
                words, 1, 0, 0, 1, words, rng.nextInt(), 500, devImage, devTransposed);
    }

    /** Runs the library and the reference on copies of the same inputs; both must agree bit for bit. */
    static Blur assertMatchesGold(Blur input) {
        Blur actual = input.copy();
        Blur expected = input.copy();
        actual.run(devImage, devTransposed);
        expected.runGold();
        assertArrayEquals(expected.image, actual.image, "image");
        assertArrayEquals(expected.transposed, actual.transposed, "transposedImage");
        assertArrayEquals(input.table, actual.table, "gaussTable");
        return actual;
    }

    static Stream<Arguments> edgeCases() {
        return Stream.of(
                // name, gaussRange, width, height, top, left, bottom, right, blend
                Arguments.of("interior region reads taps outside it", 5, 60, 40, 10, 12, 30, 48, 700),
                Arguments.of("region on the left and top edges", 7, 50, 30, 0, 0, 12, 20, 500),
                Arguments.of("region on the right and bottom edges", 7, 50, 30, 18, 30, 30, 50, 500),
                Arguments.of("whole image", 9, 83, 47, 0, 0, 47, 83, 900),
                Arguments.of("last block partly beyond the region", 5, 150, 20, 2, 3, 18, 73, 600),
                Arguments.of("one-pixel region", 4, 20, 20, 7, 9, 8, 10, 800),
                Arguments.of("one-pixel image", 3, 1, 1, 0, 0, 1, 1, 800),
                Arguments.of("radius 0", 0, 30, 20, 3, 4, 17, 26, 1000),
                Arguments.of("radius 1", 1, 40, 30, 5, 5, 25, 35, 250),
                Arguments.of("radius 16, the widest 32 block", 16, 100, 60, 3, 5, 57, 97, 500),
                Arguments.of("radius 17, the first 64 block", 17, 100, 60, 0, 0, 60, 100, 500),
                Arguments.of("radius 40, beyond half a 64 block", 40, 200, 120, 10, 20, 110, 180, 500),
                Arguments.of("radius 64, the widest 64 block", 64, 300, 150, 5, 7, 140, 290, 500),
                Arguments.of("radius 65, the first 256 block", 65, 256, 150, 0, 0, 150, 256, 500),
                Arguments.of("radius 100", 100, 260, 240, 20, 10, 230, 250, 500),
                Arguments.of("radius wider than the image", 100, 37, 23, 0, 0, 23, 37, 500),
                Arguments.of("blend 1000", 6, 70, 50, 5, 5, 45, 65, 1000),
                Arguments.of("blend 0", 6, 70, 50, 5, 5, 45, 65, 0),
                Arguments.of("radius 101 does no GPU work", 101, 50, 40, 10, 10, 30, 40, 500),
                Arguments.of("radius far above 100", Integer.MAX_VALUE, 50, 40, 10, 10, 30, 40, 500),
                Arguments.of("region 70000 rows high, past one grid's rows", 3, 1, 70000, 0, 0, 70000, 1, 500),
                Arguments.of("region 70000 columns wide, past one grid's rows", 3, 70000, 1, 0, 0, 1, 70000, 500),
                Arguments.of("region 600000 rows high, the grid's blocks step down it", 1, 1, 600000, 5, 0, 599990, 1,
                        500),
                Arguments.of("region 599990 rows high at r = 65, past one grid's rows", 65, 1, 600000, 3, 0,
                        599993, 1, 500));
    }

    @ParameterizedTest(name = "{0}")
    @MethodSource("edgeCases")
    void matchesTheReference(String name, int gaussRange, int width, int height, int top, int left, int bottom,
            int right, int blend) {
        Random rng = new Random(name.hashCode());
        Blur input = randomBlur(rng, Math.min(gaussRange, 101), width, height, top, left, bottom, right, blend);
        assertMatchesGold(new Blur(gaussRange, input.table, input.image, input.transposed, width, height, top, left,
                bottom, right, input.keyColor, blend));
    }

    @Test
    void matchesTheReferenceOverASeededSweepOnReusedBuffers() {
        Random rng = new Random(20261222);
        for (int round = 0; round < 300; round++) {
            int gaussRange = round % 7 == 0 ? 65 + rng.nextInt(36) : rng.nextInt(65);
            int width = 1 + rng.nextInt(round % 5 == 0 ? 400 : 90);
            int height = 1 + rng.nextInt(MAX_PIXELS / width < 300 ? MAX_PIXELS / width : 300);
            int left = rng.nextInt(width), top = rng.nextInt(height);
            int right = left + 1 + rng.nextInt(width - left), bottom = top + 1 + rng.nextInt(height - top);
            int[] table = new int[2 * gaussRange + 1 + rng.nextInt(3)];
            for (int i = 0; i < table.length; i++) table[i] = rng.nextInt(rng.nextBoolean() ? 3 : 100000);
            table[gaussRange] += 1;
            Blur blur = new Blur(gaussRange, table, randomPixels(rng, width * height),
                    randomPixels(rng, width * height), width, height, top, left, bottom, right, rng.nextInt(),
                    rng.nextInt(1001));
            assertMatchesGold(blur);
        }
    }

    /** Checks of the rules themselves, so that the reference cannot share a mistake. */
    @Test
    void opaquePixelsAndEverythingOutsideTheRegionComeBackAsZero() {
        int[] image = new int[8 * 6];
        Arrays.fill(image, 0xFF102030);
        image[2 * 8 + 3] = 0xFE102030;
        Blur blur = new Blur(1, new int[] {1, 2, 1}, image, new int[48], 8, 6, 1, 1, 4, 6, 0x00FFFFFF, 1000);
        blur.run(devImage, devTransposed);
        for (int i = 0; i < image.length; i++) {
            assertEquals(i == 2 * 8 + 3 ? 0xFF102030 : 0, blur.image[i], "pixel " + i);
        }
    }

    @ParameterizedTest(name = "blend {0}, key {1}, pixel {2} gives {3}")
    @CsvSource({
        "1000, 00000000, 80FFFFFF, FFFFFFFF",  // the blur unchanged, made opaque
        "0, 00123456, 80FFFFFF, FF123456",     // the key colour's channels alone
        "500, 00000000, 80FFFFFF, FF7F7F7F",   // 255 * 500 / 1000 truncates to 127
        "500, 00000000, 00FFFFFF, FF000000",   // alpha 0 takes the key colour before the blur
        "1000, FF000000, 01FFFFFF, FFFFFFFF",  // alpha 1 is not transparent
    })
    void mixesTheBlurWithTheKeyColour(int blend, String key, String pixel, String expected) {
        int[] image = new int[5 * 5];
        Arrays.fill(image, Integer.parseUnsignedInt(pixel, 16));
        Blur blur = new Blur(2, new int[] {1, 3, 5, 3, 1}, image, new int[25], 5, 5, 0, 0, 5, 5,
                Integer.parseUnsignedInt(key, 16), blend);
        blur.run(devImage, devTransposed);
        int[] all = new int[25];
        Arrays.fill(all, Integer.parseUnsignedInt(expected, 16));
        assertArrayEquals(all, blur.image);
    }

    @Test
    void radiusAbove100KeyFillsAndWritesMarginsOnly() {
        Random rng = new Random(101);
        Blur blur = randomBlur(rng, 101, 240, 30, 10, 5, 12, 7, 500);
        int[] source = blur.image.clone();
        int[] transposed = blur.transposed.clone();
        blur.run(devImage, devTransposed);
        for (int y = 0; y < 30; y++) {
            for (int x = 0; x < 240; x++) {
                int i = y * 240 + x;
                boolean filled = y >= 10 && y < 12 && x < 7 + 101 && (source[i] >>> 24) == 0;
                assertEquals(filled ? blur.keyColor : source[i], blur.image[i], "pixel " + x + "," + y);
                int t = x * 30 + y;
                boolean margin = x >= 5 && x < 7 && (y < 10 || y >= 12);
                assertEquals(margin ? blur.keyColor : transposed[t], blur.transposed[t], "cell " + x + "," + y);
            }
        }
    }

    @Test
    void acceptsTablesLongerThanTheRadiusNeedsWhateverTheyHoldBeyondIt() {
        Blur blur = randomBlur(new Random(3), 2, 30, 20, 2, 3, 18, 27, 500);
        assertMatchesGold(new Blur(2, new int[] {1, 4, 6, 4, 1, -5, 0, Integer.MAX_VALUE}, blur.image,
                blur.transposed, 30, 20, 2, 3, 18, 27, blur.keyColor, 500));
        assertMatchesGold(new Blur(101, new int[0], blur.image, blur.transposed, 30, 20, 2, 3, 18, 27,
                blur.keyColor, 500));
    }

    // ---- what the driver asks of the runtime ----

    static List<String> launches(Result r) {
        return r.calls("cudaLaunchKernel").stream()
                .map(line -> line.substring(0, line.indexOf(" args="))).toList();
    }

    @ParameterizedTest(name = "radius {0}, region {3}x{4}")
    @CsvSource(delimiter = ';', value = {
        // gaussRange; width; height; region width; region height; first pass; key margins' grid; second pass; weights
        // blocks of 32 columns by 8 rows up to r = 16, 64 by 8 up to r = 64, 256 by 2 beyond where
        // the region's columns fill them as well as blocks of 64, and 32 by 8 for a region of
        // 32 columns or fewer; a thread for four pixels of a row. In shared memory the weights
        // behind four zeros, their prefix sums, the groups' totals, the row tiles and the
        // staged results. The key margins, where the region leaves rows above or below it: a
        // warp for each of 8 columns.
        "5; 40; 200; 10; 130; 1,17,1 block=8,8,1 shared=2736; 2,1,1; 5,2,1 block=8,8,1 shared=2736; 44",
        "10; 100; 20; 65; 1; 3,1,1 block=8,8,1 shared=3072; 9,1,1; 1,9,1 block=8,8,1 shared=3072; 84",
        "1; 8; 8; 1; 1; 1,1,1 block=8,8,1 shared=2416; 1,1,1; 1,1,1 block=8,8,1 shared=2416; 12",
        "16; 70; 70; 70; 70; 3,9,1 block=8,8,1 shared=3568; none; 3,9,1 block=8,8,1 shared=3568; 132",
        "17; 70; 70; 70; 70; 2,9,1 block=16,8,1 shared=5904; none; 2,9,1 block=16,8,1 shared=5904; 140",
        "64; 70; 70; 70; 70; 2,9,1 block=16,8,1 shared=9680; none; 2,9,1 block=16,8,1 shared=9680; 516",
        "65; 70; 70; 70; 70; 2,9,1 block=16,8,1 shared=9840; none; 2,9,1 block=16,8,1 shared=9840; 524",
        "65; 256; 70; 256; 70; 1,35,1 block=64,2,1 shared=7440; none; 2,32,1 block=16,8,1 shared=9840; 524",
        "100; 512; 40; 512; 40; 2,20,1 block=64,2,1 shared=8592; none; 1,64,1 block=16,8,1 shared=12624; 804",
        "100; 300; 10; 300; 10; 5,2,1 block=16,8,1 shared=12624; none; 1,38,1 block=8,8,1 shared=10448; 804",
        "0; 8; 8; 8; 8; 1,1,1 block=8,8,1 shared=2256; none; 1,1,1 block=8,8,1 shared=2256; 4",
        "0; 8; 8; 3; 3; 1,1,1 block=8,8,1 shared=2256; none; 1,1,1 block=8,8,1 shared=2256; 4",
        // past 65,535 block rows the grid stops there, and its blocks step down the region
        "65; 1; 600000; 1; 600000; 1,65535,1 block=8,8,1 shared=7664; none; 9375,1,1 block=16,8,1 shared=9840; 524",
    })
    void launchesBothPassesWithTheirShapes(int gaussRange, int width, int height, int regionWidth,
            int regionHeight, String firstPass, String marginsGrid, String secondPass, int weightBytes) {
        Result r = ChildJvm.run(Map.of(), "blur", "" + gaussRange, "" + width, "" + height, "0", "0",
                "" + regionHeight, "" + regionWidth);
        assertEquals("blur returned\n", r.stdout(), r.stderr());
        List<String> expected = new ArrayList<>(List.of("cudaLaunchKernel grid=" + firstPass));
        if (!marginsGrid.equals("none")) expected.add("cudaLaunchKernel grid=" + marginsGrid + " block=32,8,1 shared=0");
        expected.add("cudaLaunchKernel grid=" + secondPass);
        assertEquals(expected, launches(r));
        assertEquals(List.of("cudaMemcpyToSymbol symbolBytes=1028 bytes=" + weightBytes + " offset=0 -> 0"),
                r.calls("cudaMemcpyToSymbol"));
    }

    @Test
    void makesTheRuntimeCallsOfOneBlurInOrderAndNoOthers() {
        Result r = ChildJvm.run(Map.of(), "blur", "3", "5", "4", "1", "1", "3", "4");
        List<String> blurCalls = r.trace().subList(r.trace().indexOf(r.calls("cudaMalloc").get(1)) + 1,
                r.trace().size());
        assertEquals(List.of(
                // the two ends of each image: the copy that checks each buffer's size
                "cudaMemcpy2D dst=A1+20 dpitch=76 src=host spitch=76 width=4 height=2 bytes=8 kind=HostToDevice -> 0",
                // the region's two rows, in the columns the taps reach (here all five)
                "cudaMemcpy2D dst=A1+40 dpitch=20 src=host spitch=20 width=20 height=2 bytes=40 kind=HostToDevice -> 0",
                "cudaMemcpy2D dst=A2+16 dpitch=76 src=host spitch=76 width=4 height=2 bytes=8 kind=HostToDevice -> 0",
                "cudaMemcpyToSymbol symbolBytes=1028 bytes=28 offset=0 -> 0",
                "cudaLaunchKernel grid=1,1,1 block=8,8,1 shared=2576 args=3,0,A1+20,A2+16,5,4,1,1,3,4,3368601,500 -> 0",
                "cudaGetLastError -> 0",
                "cudaDeviceSynchronize -> 0",
                "cudaLaunchKernel grid=1,1,1 block=32,8,1 shared=0 args=A2+16,4,1,1,3,4,3,3368601 -> 0",
                // from the region's first cell to its last
                "cudaMemset dst=A1+44 value=0 bytes=32 -> 0",
                "cudaLaunchKernel grid=1,1,1 block=8,8,1 shared=2576 args=3,1,A2+16,A1+20,4,5,1,1,4,3,3368601,500 -> 0",
                "cudaGetLastError -> 0",
                "cudaDeviceSynchronize -> 0",
                "cudaMemcpy2D dst=host dpitch=20 src=A1+44 spitch=20 width=12 height=2 bytes=24 kind=DeviceToHost -> 0"),
                blurCalls);
    }

    @Test
    void radiusAbove100MakesNoRuntimeCall() {
        Result r = ChildJvm.run(Map.of(), "blur", "101", "20", "10", "2", "2", "8", "18");
        assertEquals("blur returned\n", r.stdout());
        for (String op : List.of("cudaMemcpy", "cudaMemcpy2D", "cudaMemcpyToSymbol", "cudaMemset", "cudaLaunchKernel")) {
            assertEquals(List.of(), r.calls(op), op);
        }
    }
}
