package tesmoor.quarvel;

import java.awt.image.BufferedImage;
import java.awt.image.ComponentSampleModel;
import java.awt.image.DataBuffer;
import java.awt.image.DataBufferByte;
import java.awt.image.DataBufferInt;
import java.awt.image.SampleModel;
import java.awt.image.SinglePixelPackedSampleModel;
import java.awt.image.WritableRaster;
import java.lang.invoke.MethodHandles;
import java.lang.invoke.VarHandle;
import java.nio.ByteOrder;
import java.util.Arrays;

/**
 * A BufferedImage's pixels as packed ARGB, row by row: read and written through the raster's
 * own array where the image is of one of the layouts that ImageIO and Java2D make most
 * ({@code TYPE_INT_ARGB}, {@code TYPE_INT_RGB}, {@code TYPE_INT_BGR}, {@code TYPE_4BYTE_ABGR},
 * {@code TYPE_3BYTE_BGR}, subimage views of them included), with the bits that
 * {@code getRGB} and {@code setRGB} give; through those for any other image.
 */
final class ImagePixels {
    /**
     * Four bytes as one little-endian int: a 4BYTE_ABGR pixel's A, B, G, R bytes are then
     * 0xRRGGBBAA, packed ARGB rotated by a byte.
     */
    private static final VarHandle BYTES_AS_INT = MethodHandles.byteArrayViewVarHandle(int[].class, ByteOrder.LITTLE_ENDIAN);

    private ImagePixels() {}

    /** How an image's pixel (x, y) lies in its raster's array. */
    private static final class Layout {
        final int type;
        final int start;       // the array index of pixel (0, 0)
        final int rowStride;   // elements from a pixel to the one below it; the next in its row is the type's

        Layout(int type, int start, int rowStride) {
            this.type = type;
            this.start = start;
            this.rowStride = rowStride;
        }
    }

    /**
     * The pixel array of a {@code TYPE_INT_ARGB} image that holds its pixels row by row from
     * the array's start, or null for any other image (another type, or a subimage's view).
     */
    static int[] ownArgb(BufferedImage image) {
        Layout layout = layout(image);
        if (layout == null || layout.type != BufferedImage.TYPE_INT_ARGB || layout.start != 0
                || layout.rowStride != image.getWidth()) {
            return null;
        }
        int[] data = ((DataBufferInt) image.getRaster().getDataBuffer()).getData();
        return data.length >= image.getWidth() * image.getHeight() ? data : null;
    }

    /** The image's pixels into {@code argb}, {@code width * height} of them, row by row. */
    static void read(BufferedImage image, int[] argb) {
        int width = image.getWidth(), height = image.getHeight();
        Layout l = layout(image);
        if (l == null) {
            image.getRGB(0, 0, width, height, argb, 0, width);
            return;
        }
        DataBuffer buffer = image.getRaster().getDataBuffer();
        for (int y = 0; y < height; y++) {
            int from = l.start + y * l.rowStride, to = y * width;
            switch (l.type) {
                case BufferedImage.TYPE_INT_ARGB:
                    System.arraycopy(((DataBufferInt) buffer).getData(), from, argb, to, width);
                    break;
                case BufferedImage.TYPE_INT_RGB: {
                    int[] data = ((DataBufferInt) buffer).getData();
                    for (int x = 0; x < width; x++) argb[to + x] = 0xFF000000 | data[from + x];
                    break;
                }
                case BufferedImage.TYPE_INT_BGR: {
                    int[] data = ((DataBufferInt) buffer).getData();
                    for (int x = 0; x < width; x++) {
                        int bgr = data[from + x];
                        argb[to + x] = 0xFF000000 | (bgr & 0xFF) << 16 | (bgr & 0xFF00) | (bgr >> 16 & 0xFF);
                    }
                    break;
                }
                case BufferedImage.TYPE_4BYTE_ABGR: {
                    byte[] data = ((DataBufferByte) buffer).getData();
                    for (int x = 0, i = from; x < width; x++, i += 4) argb[to + x] = Integer.rotateRight((int) BYTES_AS_INT.get(data, i), 8);
                    break;
                }
                default: {  // TYPE_3BYTE_BGR
                    byte[] data = ((DataBufferByte) buffer).getData();
                    for (int x = 0, i = from; x < width; x++, i += 3) {
                        argb[to + x] = 0xFF000000 | (data[i + 2] & 0xFF) << 16 | (data[i + 1] & 0xFF) << 8
                                | (data[i] & 0xFF);
                    }
                    break;
                }
            }
        }
    }

    /** {@code argb}, {@code width * height} pixels row by row, into the image. */
    static void write(int[] argb, BufferedImage image) {
        int width = image.getWidth(), height = image.getHeight();
        Layout l = layout(image);
        if (l == null) {
            image.setRGB(0, 0, width, height, argb, 0, width);
            return;
        }
        DataBuffer buffer = image.getRaster().getDataBuffer();
        for (int y = 0; y < height; y++) {
            int to = l.start + y * l.rowStride, from = y * width;
            switch (l.type) {
                case BufferedImage.TYPE_INT_ARGB:
                    System.arraycopy(argb, from, ((DataBufferInt) buffer).getData(), to, width);
                    break;
                case BufferedImage.TYPE_INT_RGB: {
                    int[] data = ((DataBufferInt) buffer).getData();
                    for (int x = 0; x < width; x++) data[to + x] = argb[from + x] & 0xFFFFFF;
                    break;
                }
                case BufferedImage.TYPE_INT_BGR: {
                    int[] data = ((DataBufferInt) buffer).getData();
                    for (int x = 0; x < width; x++) {
                        int p = argb[from + x];
                        data[to + x] = (p & 0xFF) << 16 | (p & 0xFF00) | (p >> 16 & 0xFF);
                    }
                    break;
                }
                case BufferedImage.TYPE_4BYTE_ABGR: {
                    byte[] data = ((DataBufferByte) buffer).getData();
                    for (int x = 0, i = to; x < width; x++, i += 4) BYTES_AS_INT.set(data, i, Integer.rotateLeft(argb[from + x], 8));
                    break;
                }
                default: {  // TYPE_3BYTE_BGR
                    byte[] data = ((DataBufferByte) buffer).getData();
                    for (int x = 0, i = to; x < width; x++, i += 3) {
                        int p = argb[from + x];
                        data[i] = (byte) p;
                        data[i + 1] = (byte) (p >> 8);
                        data[i + 2] = (byte) (p >> 16);
                    }
                    break;
                }
            }
        }
    }

    /** Where the image's pixels lie, for the layouts read and written directly; null for any other. */
    private static Layout layout(BufferedImage image) {
        int type = image.getType();
        WritableRaster raster = image.getRaster();
        DataBuffer buffer = raster.getDataBuffer();
        SampleModel model = raster.getSampleModel();
        int tx = raster.getSampleModelTranslateX(), ty = raster.getSampleModelTranslateY();
        if (buffer.getNumBanks() != 1) return null;
        switch (type) {
            case BufferedImage.TYPE_INT_ARGB:
            case BufferedImage.TYPE_INT_RGB:
            case BufferedImage.TYPE_INT_BGR: {
                if (!(buffer instanceof DataBufferInt) || !(model instanceof SinglePixelPackedSampleModel)) return null;
                SinglePixelPackedSampleModel packed = (SinglePixelPackedSampleModel) model;
                int stride = packed.getScanlineStride();
                return new Layout(type, buffer.getOffset() - ty * stride - tx, stride);
            }
            case BufferedImage.TYPE_4BYTE_ABGR:
            case BufferedImage.TYPE_3BYTE_BGR: {
                if (!(buffer instanceof DataBufferByte) || !(model instanceof ComponentSampleModel)) return null;
                ComponentSampleModel components = (ComponentSampleModel) model;
                int pixelStride = type == BufferedImage.TYPE_4BYTE_ABGR ? 4 : 3;
                // R, G, B (and A) at these offsets within a pixel: A, B, G, R in memory.
                int[] bands = type == BufferedImage.TYPE_4BYTE_ABGR ? new int[] {3, 2, 1, 0} : new int[] {2, 1, 0};
                if (components.getPixelStride() != pixelStride || !Arrays.equals(components.getBandOffsets(), bands)) {
                    return null;
                }
                int stride = components.getScanlineStride();
                return new Layout(type, buffer.getOffset() - ty * stride - tx * pixelStride, stride);
            }
            default:
                return null;
        }
    }
}
