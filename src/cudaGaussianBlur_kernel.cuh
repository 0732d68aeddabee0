// Device code of the key-region blur: one pass blurs the rows of a region of src and
// writes them transposed into dst. The driver runs it over the image and then over its
// transpose, which blurs the columns, mixes in the key colour and comes back row-major.
#pragma once

#include <cstdint>

#include "cudaGaussianBlur_pixel.cuh"
#include "sharedmem.cuh"

// Tap weights: entry gaussRange + i weighs the tap at offset i.
__constant__ int32_t c_gaussTable[kGaussTableEntries];

// Words of the row tile of a block: its own columns and gaussRange more on each side, so
// that every tap comes from shared memory; never fewer than two a thread.
__host__ __device__ inline int32_t blurTileWords(int32_t blockWidth, int32_t gaussRange) {
  const int32_t span = blockWidth + 2 * gaussRange;
  return span > 2 * blockWidth ? span : 2 * blockWidth;
}

__global__ void cudaGaussianBlurKernel(int32_t gaussRange, uint8_t secondPass, const int32_t* src, int32_t* dst,
                                       int32_t width, int32_t height, int32_t top, int32_t left, int32_t bottom,
                                       int32_t right, int32_t keyColor, int32_t blend) {
  (void)bottom;  // one block row per region row: the grid's height is the region's
  const int32_t blockWidth = blockDim.x;
  const int32_t y = top + blockIdx.y;
  const int32_t blockStart = left + blockIdx.x * blockWidth;
  const int32_t x = blockStart + threadIdx.x;
  const int32_t* row = src + y * width;

  // Tile word k holds column tileStart + k of the row. Columns outside the image are
  // never used and never read, so the buffers need no room around the image.
  int32_t* tile = s_long;
  const int32_t tileStart = blockStart - gaussRange;
  for (int32_t k = threadIdx.x; k < blockWidth + 2 * gaussRange; k += blockWidth) {
    const int32_t column = tileStart + k;
    tile[k] = column >= 0 && column < width ? __ldg(row + column) : 0;
  }
  __syncthreads();
  if (x >= right) return;

  const int32_t* centre = tile + gaussRange + threadIdx.x;
  const uint32_t alpha = static_cast<uint32_t>(*centre) & kOpaqueAlpha;
  if (secondPass && alpha == kOpaqueAlpha) return;
  const ColourSums sums = sumTaps(centre, c_gaussTable + gaussRange, tapsInsideRow(x, width, gaussRange));
  __stcs(dst + x * height + y, blurredPixel(sums, alpha, secondPass, keyColor, blend));
}
