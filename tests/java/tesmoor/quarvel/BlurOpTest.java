package tesmoor.quarvel;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertSame;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.awt.AlphaComposite;
import java.awt.Graphics2D;
import java.awt.Rectangle;
import java.awt.image.BufferedImage;
import java.awt.image.DataBufferInt;
import java.util.Random;
import org.junit.jupiter.api.Test;
import tesmoor.quarvel.filters.SingleSource765KeyFilterTest;

/** Images through a session and through its BufferedImageOp: the int[] path's bits. */
class BlurOpTest {
    static final int WIDTH = 83, HEIGHT = 47, RADIUS = 6, KEY = 0x2060C0, BLEND = 800;
    // x, y, width, height: the radius's rows above and below it inside the image too
    static final Rectangle REGION = new Rectangle(5, 9, 70, 30);

    /** A TYPE_INT_ARGB image that fails any pixel access but through its array. */
    static final class ArrayOnlyImage extends BufferedImage {
        ArrayOnlyImage(int[] pixels) {
            super(WIDTH, HEIGHT, TYPE_INT_ARGB);
            System.arraycopy(pixels, 0, ((DataBufferInt) getRaster().getDataBuffer()).getData(), 0, pixels.length);
        }

        @Override
        public int getRGB(int x, int y) {
            throw new AssertionError("getRGB");
        }

        @Override
        public int[] getRGB(int x, int y, int w, int h, int[] rgb, int offset, int scansize) {
            throw new AssertionError("getRGB");
        }

        @Override
        public void setRGB(int x, int y, int rgb) {
            throw new AssertionError("setRGB");
        }

        @Override
        public void setRGB(int x, int y, int w, int h, int[] rgb, int offset, int scansize) {
            throw new AssertionError("setRGB");
        }

        int[] pixels() {
            return ((DataBufferInt) getRaster().getDataBuffer()).getData().clone();
        }
    }

    static int[] pixels() {
        return SingleSource765KeyFilterTest.randomPixels(new Random(2812), WIDTH * HEIGHT);
    }

    /** The int[] path's blur of the region, and that blur put over the image where it wrote. */
    static int[] viaArrays(BlurSession session, int[] pixels, Rectangle r, boolean over) {
        int[] blurred = pixels.clone();
        session.blur(blurred, WIDTH, HEIGHT, r.y, r.x, r.y + r.height, r.x + r.width, RADIUS, KEY, BLEND);
        if (!over) return blurred;
        int[] result = pixels.clone();
        for (int i = 0; i < result.length; i++) {
            if (blurred[i] != 0) result[i] = blurred[i];
        }
        int[] viaBlurOver = pixels.clone();
        session.blurOver(viaBlurOver, WIDTH, HEIGHT, r.y, r.x, r.y + r.height, r.x + r.width, RADIUS, KEY, BLEND);
        assertArrayEquals(result, viaBlurOver, "blurOver(int[]) is the blur put over the image");
        int[] byRectangle = pixels.clone();
        session.blurOver(byRectangle, WIDTH, HEIGHT, r, RADIUS, KEY, BLEND);
        assertArrayEquals(result, byRectangle, "the region as a Rectangle");
        int[] blurredByRectangle = pixels.clone();
        session.blur(blurredByRectangle, WIDTH, HEIGHT, r, RADIUS, KEY, BLEND);
        assertArrayEquals(blurred, blurredByRectangle, "the blur's region as a Rectangle");
        return result;
    }

    static int[] rgbOf(BufferedImage image) {
        return image.getRGB(0, 0, image.getWidth(), image.getHeight(), null, 0, image.getWidth());
    }

    @Test
    void intArgbImagesAreReadAndWrittenThroughTheirPixelArraysOnly() {
        int[] pixels = pixels();
        try (BlurSession session = BlurSession.open()) {
            for (boolean over : new boolean[] {false, true}) {
                int[] expected = viaArrays(session, pixels, REGION, over);
                ArrayOnlyImage src = new ArrayOnlyImage(pixels), dst = new ArrayOnlyImage(new int[WIDTH * HEIGHT]);
                BufferedImage result = over ? session.blurOver(src, dst, REGION, RADIUS, KEY, BLEND)
                                            : session.blur(src, dst, REGION, RADIUS, KEY, BLEND);
                assertSame(dst, result);
                assertArrayEquals(expected, dst.pixels(), over ? "blurOver" : "blur");
                assertArrayEquals(pixels, src.pixels(), "the source is left as it was");
                BufferedImage inPlace = over ? session.blurOver(src, src, REGION, RADIUS, KEY, BLEND)
                                             : session.blur(src, src, REGION, RADIUS, KEY, BLEND);
                assertSame(src, inPlace);
                assertArrayEquals(expected, src.pixels(), "in place");
            }
        }
    }

    /** An image of the type holding these pixels as that type holds them, inside a larger one when a view. */
    static BufferedImage imageOf(int type, int[] pixels, boolean view) {
        if (!view) {
            BufferedImage image = new BufferedImage(WIDTH, HEIGHT, type);
            image.setRGB(0, 0, WIDTH, HEIGHT, pixels, 0, WIDTH);
            return image;
        }
        BufferedImage whole = new BufferedImage(WIDTH + 5, HEIGHT + 3, type);
        BufferedImage part = whole.getSubimage(3, 2, WIDTH, HEIGHT);
        part.setRGB(0, 0, WIDTH, HEIGHT, pixels, 0, WIDTH);
        return part;
    }

    /** The raster's own elements, as the image's type stores them. */
    static Object elements(BufferedImage image) {
        return image.getRaster().getDataElements(0, 0, image.getWidth(), image.getHeight(), null);
    }

    /**
     * Every type of BufferedImage, whole and as a subimage view, in place and into another
     * image of its type, by blur and blurOver: what the raster holds afterwards is what
     * setRGB would store of the int[] path's result on what getRGB gives of the source.
     */
    @Test
    void everyImageTypeHoldsTheIntArrayPathsResultAsItsTypeStoresIt() {
        int[] pixels = pixels();
        try (BlurSession session = BlurSession.open()) {
            for (int type = BufferedImage.TYPE_INT_RGB; type <= BufferedImage.TYPE_BYTE_INDEXED; type++) {
                for (boolean view : new boolean[] {false, true}) {
                    for (boolean over : new boolean[] {false, true}) {
                        for (boolean inPlace : new boolean[] {false, true}) {
                            String name = "type " + type + (view ? ", a view" : "") + (over ? ", blurOver" : ", blur")
                                    + (inPlace ? ", in place" : ", into another");
                            BufferedImage src = imageOf(type, pixels, view);
                            int[] read = rgbOf(src);
                            Object before = elements(src);
                            BufferedImage expected = imageOf(type, viaArrays(session, read, REGION, over), false);
                            BufferedImage dst = inPlace ? src : imageOf(type, new int[WIDTH * HEIGHT], view);
                            BufferedImage result = over ? session.blurOver(src, dst, REGION, RADIUS, KEY, BLEND)
                                    : session.blur(src, dst, REGION, RADIUS, KEY, BLEND);
                            assertSame(dst, result, name);
                            assertTrue(java.util.Objects.deepEquals(elements(expected), elements(result)), name);
                            if (!inPlace) assertTrue(java.util.Objects.deepEquals(before, elements(src)), name + ": the source");
                            // The same through the ops for any thread, which run on the library's own device use.
                            BufferedImage opSrc = imageOf(type, pixels, view);
                            BufferedImage opDst = inPlace ? opSrc : imageOf(type, new int[WIDTH * HEIGHT], view);
                            BlurOp op = over ? BlurOp.over(RADIUS, KEY, BLEND).inRegion(REGION)
                                             : BlurOp.alone(REGION, RADIUS, KEY, BLEND);
                            assertSame(opDst, op.filter(opSrc, opDst), name);
                            assertTrue(java.util.Objects.deepEquals(elements(expected), elements(opDst)), name + ", BlurOp");
                        }
                    }
                }
            }
        }
    }

    /** A sigma's weights on the image entries and on the ops: the int[] entry's bits. */
    @Test
    void aSigmaBlursImagesAsItBlursArrays() {
        int[] pixels = pixels();
        double sigma = 1.7;
        try (BlurSession session = BlurSession.open()) {
            int[] blurred = pixels.clone(), over = pixels.clone();
            int top = REGION.y, left = REGION.x, bottom = REGION.y + REGION.height, right = REGION.x + REGION.width;
            session.blurWithSigma(blurred, WIDTH, HEIGHT, top, left, bottom, right, sigma, KEY, BLEND);
            session.blurOverWithSigma(over, WIDTH, HEIGHT, top, left, bottom, right, sigma, KEY, BLEND);
            for (int i = 0; i < pixels.length; i++) {
                assertEquals(blurred[i] != 0 ? blurred[i] : pixels[i], over[i], "blurOverWithSigma is the blur put over");
            }
            BufferedImage src = imageOf(BufferedImage.TYPE_INT_ARGB, pixels, false);
            assertArrayEquals(blurred, rgbOf(session.blurWithSigma(src, null, REGION, sigma, KEY, BLEND)));
            assertArrayEquals(over, rgbOf(session.blurOverWithSigma(src, null, REGION, sigma, KEY, BLEND)));
            assertArrayEquals(blurred, rgbOf(BlurOp.alone(session, REGION, 99, KEY, BLEND).withSigma(sigma).filter(src, null)));
            assertArrayEquals(blurred, rgbOf(BlurOp.alone(REGION, 0, KEY, BLEND).withSigma(sigma).filter(src, null)));
            assertArrayEquals(over, rgbOf(BlurOp.over(7, KEY, BLEND).inRegion(REGION).withSigma(sigma).filter(src, null)));
            assertThrows(IllegalArgumentException.class, () -> BlurOp.over(1, KEY, BLEND).withSigma(0));
            assertThrows(IllegalArgumentException.class, () -> session.blurWithSigma(src, null, null, Double.NaN, KEY, BLEND));
        }
    }

    @Test
    void otherImageTypesAreConvertedOnTheWayInAndOut() {
        int[] pixels = pixels();
        BufferedImage abgr = new BufferedImage(WIDTH, HEIGHT, BufferedImage.TYPE_4BYTE_ABGR);
        abgr.setRGB(0, 0, WIDTH, HEIGHT, pixels, 0, WIDTH);
        BufferedImage subimage = new BufferedImage(WIDTH + 3, HEIGHT, BufferedImage.TYPE_INT_ARGB);
        subimage.setRGB(3, 0, WIDTH, HEIGHT, pixels, 0, WIDTH);
        try (BlurSession session = BlurSession.open()) {
            int[] expected = viaArrays(session, pixels, REGION, true);
            assertArrayEquals(expected, rgbOf(session.blurOver(abgr, null, REGION, RADIUS, KEY, BLEND)), "from ABGR");
            BufferedImage intoAbgr = new BufferedImage(WIDTH, HEIGHT, BufferedImage.TYPE_4BYTE_ABGR);
            assertArrayEquals(expected, rgbOf(session.blurOver(abgr, intoAbgr, REGION, RADIUS, KEY, BLEND)),
                    "ABGR into ABGR");
            BufferedImage view = subimage.getSubimage(3, 0, WIDTH, HEIGHT);  // shares the array at an offset
            assertArrayEquals(expected, rgbOf(session.blurOver(view, view, REGION, RADIUS, KEY, BLEND)), "a subimage");
            assertArrayEquals(pixels, rgbOf(abgr), "the source is left as it was");
        }
    }

    /** As ConvolveOp's: a destination like the source (its type, for the standard ones), ARGB for an indexed one. */
    @Test
    void aCompatibleDestinationIsLikeTheSource() {
        int[] pixels = pixels();
        try (BlurSession session = BlurSession.open()) {
            BlurOp over = BlurOp.over(session, RADIUS, KEY, BLEND);
            for (int type = BufferedImage.TYPE_INT_RGB; type <= BufferedImage.TYPE_BYTE_INDEXED; type++) {
                BufferedImage src = imageOf(type, pixels, false);
                int expected = type == BufferedImage.TYPE_BYTE_BINARY || type == BufferedImage.TYPE_BYTE_INDEXED
                        ? BufferedImage.TYPE_INT_ARGB : type;
                assertEquals(expected, over.createCompatibleDestImage(src, null).getType(), "type " + type);
                BufferedImage created = over.filter(src, null);
                assertEquals(expected, created.getType(), "filter, type " + type);
                BufferedImage given = imageOf(expected, new int[WIDTH * HEIGHT], false);
                assertTrue(java.util.Objects.deepEquals(elements(over.filter(src, given)), elements(created)),
                        "filter into a new image as into a given one, type " + type);
            }
        }
    }

    @Test
    void theOpRunsInAJava2dPipelineWithTheSameBits() {
        int[] pixels = pixels();
        BufferedImage src = new BufferedImage(WIDTH, HEIGHT, BufferedImage.TYPE_INT_ARGB);
        src.setRGB(0, 0, WIDTH, HEIGHT, pixels, 0, WIDTH);
        try (BlurSession session = BlurSession.open()) {
            int[] whole = viaArrays(session, pixels, new Rectangle(0, 0, WIDTH, HEIGHT), true);
            BlurOp over = BlurOp.over(session, RADIUS, KEY, BLEND);
            BufferedImage created = over.filter(src, null);
            assertEquals(BufferedImage.TYPE_INT_ARGB, created.getType());
            assertArrayEquals(whole, rgbOf(created), "into a new image");
            BufferedImage given = over.createCompatibleDestImage(src, null);
            assertSame(given, over.filter(src, given));
            assertArrayEquals(whole, rgbOf(given), "into a given image");
            assertArrayEquals(viaArrays(session, pixels, REGION, true), rgbOf(over.inRegion(REGION).filter(src, null)),
                    "a region");
            assertArrayEquals(viaArrays(session, pixels, REGION, false),
                    rgbOf(BlurOp.alone(session, REGION, RADIUS, KEY, BLEND).filter(src, null)), "the blur alone");

            // Graphics2D.drawImage(image, op, x, y) filters and draws; Src keeps the bits.
            BufferedImage canvas = new BufferedImage(WIDTH, HEIGHT, BufferedImage.TYPE_INT_ARGB);
            Graphics2D g = canvas.createGraphics();
            g.setComposite(AlphaComposite.Src);
            g.drawImage(src, over, 0, 0);
            g.dispose();
            assertArrayEquals(whole, rgbOf(canvas), "drawn through Graphics2D");
            assertEquals(new Rectangle(0, 0, WIDTH, HEIGHT), over.getBounds2D(src));
        }
    }

    @Test
    void aDestinationOfAnotherSizeOrARegionOutsideTheImageIsRefused() {
        BufferedImage src = new BufferedImage(WIDTH, HEIGHT, BufferedImage.TYPE_INT_ARGB);
        try (BlurSession session = BlurSession.open()) {
            IllegalArgumentException wrongSize = assertThrows(IllegalArgumentException.class, () -> session.blur(src,
                    new BufferedImage(WIDTH, HEIGHT + 1, BufferedImage.TYPE_INT_ARGB), null, RADIUS, KEY, BLEND));
            assertEquals("dst is 83 x 48, src 83 x 47", wrongSize.getMessage());
            IllegalArgumentException outside = assertThrows(IllegalArgumentException.class,
                    () -> session.blurOver(src, null, new Rectangle(80, 0, 4, 10), RADIUS, KEY, BLEND));
            assertEquals("region java.awt.Rectangle[x=80,y=0,width=4,height=10] is empty or not inside the 83 x 47 image",
                    outside.getMessage());
            assertThrows(IllegalArgumentException.class, () -> BlurOp.over(session, 101, KEY, BLEND));
            assertThrows(NullPointerException.class, () -> BlurOp.over(session, RADIUS, KEY, BLEND).filter(null, null));
        }
    }
}
