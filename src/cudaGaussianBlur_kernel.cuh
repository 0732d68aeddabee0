// Device code of the key-region blur: one pass blurs the rows of a region of src and
// writes them transposed into dst. The driver runs it over the image and then over its
// transpose, which blurs the columns, mixes in the key colour and comes back row-major.
#pragma once

#include <cstdint>

#include "cudaGaussianBlur_pixel.cuh"
#include "sharedmem.cuh"

// Tap weights: entry gaussRange + i weighs the tap at offset i.
__constant__ int32_t c_gaussTable[quarvel::kGaussTableEntries];

// A block covers blockWidth = 2 * blockDim.x columns of blockDim.y region rows at a time,
// each thread two neighbouring pixels, and steps down the region by gridDim.y such row
// groups, so that a grid of at most 65,535 block rows covers any region. Each row's tile is
// loaded once; with several rows a block, the results are staged in shared memory and go out
// column by column, each thread of a warp writing the next word of a column's run of
// blockDim.y rows, so that the transposed stores are whole runs rather than a word a column.
__global__ void cudaGaussianBlurKernel(int32_t gaussRange, uint8_t secondPass, const int32_t* src, int32_t* dst,
                                       int32_t width, int32_t height, int32_t top, int32_t left, int32_t bottom,
                                       int32_t right, int32_t keyColor, int32_t blend) {
  using namespace quarvel;
  const int32_t threadsPerRow = blockDim.x, blockRows = blockDim.y;
  const int32_t blockWidth = kBlurPixelsPerThread * threadsPerRow;
  const int32_t tileWords = blurTileWords(blockWidth, gaussRange);
  const int32_t blockStart = left + blockIdx.x * blockWidth;
  const int32_t column = kBlurPixelsPerThread * threadIdx.x;  // of the thread's first pixel, in the block
  const int32_t x = blockStart + column;
  // Shared memory: blockRows row tiles, then blockRows results for each of the block's
  // columns, a word apart, so that a warp's run of a column lands in as many banks.
  int32_t* tile = s_long + threadIdx.y * tileWords;
  int32_t* staged = s_long + blockRows * tileWords;
  const int32_t stagedStride = blockRows + 1;
  // Where the thread's two staged words go: the same row of two columns half a block apart.
  const int32_t thread = threadIdx.y * threadsPerRow + threadIdx.x;
  const int32_t outColumn = thread / blockRows, outRow = thread % blockRows;
  const int32_t rowGroups = (bottom - top + blockRows - 1) / blockRows;

  for (int32_t rowGroup = blockIdx.y; rowGroup < rowGroups; rowGroup += gridDim.y) {
    const int32_t groupTop = top + rowGroup * blockRows;
    const int32_t y = groupTop + threadIdx.y;
    const int32_t* row = src + y * width;
    // Tile word k holds column blockStart - gaussRange + k of the row. Columns outside the
    // image are never read, so the buffers need no room around the image.
    if (y < bottom) {
      for (int32_t k = threadIdx.x; k < blockWidth + 2 * gaussRange; k += threadsPerRow) {
        const int32_t tileColumn = blockStart - gaussRange + k;
        tile[k] = tileColumn >= 0 && tileColumn < width ? tileWord(__ldg(row + tileColumn)) : 0;
      }
    }
    __syncthreads();

    // 0 stands for "write nothing" in the second pass, whose every word has alpha 255.
    int32_t results[kBlurPixelsPerThread] = {0, 0};
    if (y < bottom && x < right) {
      const bool both = x + 1 < right;
      const uint32_t alpha[] = {static_cast<uint32_t>(__ldg(row + x)) & kOpaqueAlpha,
                                both ? static_cast<uint32_t>(__ldg(row + x + 1)) & kOpaqueAlpha : kOpaqueAlpha};
      const bool wanted[] = {!secondPass || alpha[0] != kOpaqueAlpha,
                             both && (!secondPass || alpha[1] != kOpaqueAlpha)};
      if (wanted[0] || wanted[1]) {
        const PixelPairSums sums = sumTapsOfPair(tile + column, c_gaussTable, gaussRange);
        if (wanted[0]) results[0] = blurredPixel(sums.first, alpha[0], secondPass, keyColor, blend);
        if (wanted[1]) results[1] = blurredPixel(sums.second, alpha[1], secondPass, keyColor, blend);
      }
    }
    if (blockRows == 1) {  // a row of its own: each word is the only one of its column
      for (int32_t i = 0; i < kBlurPixelsPerThread; ++i)
        if (y < bottom && x + i < right && (!secondPass || results[i] != 0))
          __stcs(dst + (x + i) * height + y, results[i]);
      __syncthreads();  // the next row group's tile overwrites this one
      continue;
    }
    for (int32_t i = 0; i < kBlurPixelsPerThread; ++i) staged[(column + i) * stagedStride + threadIdx.y] = results[i];
    __syncthreads();

    const int32_t outY = groupTop + outRow;
    for (int32_t i = 0; i < kBlurPixelsPerThread; ++i) {
      const int32_t c = outColumn + i * threadsPerRow, outX = blockStart + c;
      const int32_t word = staged[c * stagedStride + outRow];
      if (outX < right && outY < bottom && (!secondPass || word != 0)) __stcs(dst + outX * height + outY, word);
    }
  }
}
