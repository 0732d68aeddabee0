// Device code of the key-region blur: one pass blurs the rows of a region of src and
// writes them transposed into dst. The driver runs it over the image and then over its
// transpose, which blurs the columns, mixes in the key colour and comes back row-major.
#pragma once

#include <cstdint>

#include "cudaGaussianBlur_pixel.cuh"
#include "sharedmem.cuh"

// Tap weights: entry gaussRange + i weighs the tap at offset i.
__constant__ int32_t c_gaussTable[kGaussTableEntries];

// A block covers blockDim.x columns of blockDim.y region rows at a time, and steps down the
// region by gridDim.y such row groups, so that a grid of at most 65,535 block rows covers any
// region. Each row's tile is loaded once; the results are staged in shared memory and go out
// column by column, each thread of a warp writing the next word of a column's run of
// blockDim.y rows, so that the transposed stores are whole runs rather than a word a column.
__global__ void cudaGaussianBlurKernel(int32_t gaussRange, uint8_t secondPass, const int32_t* src, int32_t* dst,
                                       int32_t width, int32_t height, int32_t top, int32_t left, int32_t bottom,
                                       int32_t right, int32_t keyColor, int32_t blend) {
  const int32_t blockWidth = blockDim.x, blockRows = blockDim.y;
  const int32_t tileWords = blurTileWords(blockWidth, gaussRange);
  const int32_t blockStart = left + blockIdx.x * blockWidth;
  const int32_t x = blockStart + threadIdx.x;
  // Shared memory: blockRows row tiles, then blockRows results for each of the block's
  // columns, a word apart, so that a warp's row of results lands in as many banks.
  int32_t* tile = s_long + threadIdx.y * tileWords;
  int32_t* staged = s_long + blockRows * tileWords;
  const int32_t stagedStride = blockRows + 1;
  const int32_t thread = threadIdx.y * blockWidth + threadIdx.x;
  const int32_t outColumn = thread / blockRows, outRow = thread % blockRows;

  for (int32_t rowGroup = blockIdx.y; rowGroup < (bottom - top + blockRows - 1) / blockRows; rowGroup += gridDim.y) {
    const int32_t groupTop = top + rowGroup * blockRows;
    const int32_t y = groupTop + threadIdx.y;
    // Tile word k holds column blockStart - gaussRange + k of the row. Columns outside the
    // image are never used and never read, so the buffers need no room around the image.
    if (y < bottom) {
      const int32_t* row = src + y * width;
      for (int32_t k = threadIdx.x; k < blockWidth + 2 * gaussRange; k += blockWidth) {
        const int32_t column = blockStart - gaussRange + k;
        tile[k] = column >= 0 && column < width ? __ldg(row + column) : 0;
      }
    }
    __syncthreads();

    // 0 stands for "write nothing" in the second pass, whose every word has alpha 255.
    int32_t result = 0;
    if (y < bottom && x < right) {
      const int32_t* centre = tile + gaussRange + threadIdx.x;
      const uint32_t alpha = static_cast<uint32_t>(*centre) & kOpaqueAlpha;
      if (!secondPass || alpha != kOpaqueAlpha) {
        const ColourSums sums = sumTaps(centre, c_gaussTable + gaussRange, tapsInsideRow(x, width, gaussRange));
        result = blurredPixel(sums, alpha, secondPass, keyColor, blend);
      }
    }
    if (blockRows == 1) {  // a row of its own: each thread's word is the only one of its column
      if (y < bottom && x < right && (!secondPass || result != 0)) __stcs(dst + x * height + y, result);
      continue;
    }
    staged[threadIdx.x * stagedStride + threadIdx.y] = result;
    __syncthreads();

    const int32_t outX = blockStart + outColumn, outY = groupTop + outRow;
    const int32_t word = staged[outColumn * stagedStride + outRow];
    if (outX < right && outY < bottom && (!secondPass || word != 0)) __stcs(dst + outX * height + outY, word);
  }
}
