// Device code of the key-region blur: one pass blurs the rows of a region of src and
// writes them transposed into dst. The driver runs it over the image and then over its
// transpose, which blurs the columns, mixes in the key colour and comes back row-major.
#pragma once

#include <cstdint>

#include "cudaGaussianBlur_pixel.cuh"
#include "sharedmem.cuh"

// Tap weights: entry gaussRange + i weighs the tap at offset i.
__constant__ int32_t c_gaussTable[quarvel::kGaussTableEntries];

// Fills the block's weight table and prefix table (blurSharedLayout) from c_gaussTable.
// Thread q < groups takes entries 4q to 4q + 3, and its share of the prefix table from the
// totals of the groups before it, which the threads leave in totals: two barriers, rather
// than one for each doubling of a scan.
__device__ inline void fillWeightTables(int32_t* weights, int32_t* prefix, int32_t* totals, int32_t gaussRange,
                                        int32_t thread) {
  using namespace quarvel;
  const int32_t groups = blurTapGroups(gaussRange);
  const int32_t first = 4 * thread;
  int32_t entry[4];
  if (thread < groups) {
    for (int32_t j = 0; j < 4; ++j) {
      entry[j] = first + j <= 2 * gaussRange ? c_gaussTable[first + j] : 0;  // entries above 2g are stale
      weights[4 + first + j] = entry[j];
    }
    totals[thread] = entry[0] + entry[1] + entry[2] + entry[3];
  }
  if (thread == 0) weights[0] = weights[1] = weights[2] = weights[3] = prefix[0] = 0;
  __syncthreads();
  if (thread < groups) {
    int32_t sum = 0, q = 0;  // of the entries before the group
    for (; q + 4 <= thread; q += 4) {
      const int4 four = *reinterpret_cast<const int4*>(totals + q);
      sum += four.x + four.y + four.z + four.w;
    }
    for (; q < thread; ++q) sum += totals[q];
    for (int32_t j = 0; j < 4; ++j) prefix[first + j + 1] = sum += entry[j];
  }
  // The row loop's first barrier orders these writes before any read.
}

// The row groups of one block, once its weight tables are filled; kInside says that every
// tile word of the block lies inside the image, so that no load needs a test and every pixel
// weighs all its taps.
template <bool kInside>
__device__ inline void blurRowGroups(int32_t g, uint8_t secondPass, const int32_t* src, int32_t* dst, int32_t width,
                                     int32_t height, int32_t top, int32_t left, int32_t bottom, int32_t right,
                                     int32_t keyColor, int32_t blend) {
  using namespace quarvel;
  const int32_t threadsPerRow = blockDim.x, blockRows = blockDim.y;
  const int32_t blockWidth = kBlurPixelsPerThread * threadsPerRow;
  const BlurSharedLayout layout = blurSharedLayout(blockWidth, blockRows, g);
  const int32_t tileWords = blurTileWords(blockWidth, g), span = blockWidth + 2 * g, groups = blurTapGroups(g);
  const int32_t blockStart = left + blockIdx.x * blockWidth, tileStart = blockStart - g;
  const int32_t column = kBlurPixelsPerThread * threadIdx.x;  // of the thread's first pixel, in the block
  const int32_t x = blockStart + column;
  const int4* const weights = reinterpret_cast<const int4*>(s_long + layout.weights);
  const int32_t* const prefix = s_long + layout.prefix;
  int32_t* const tile = s_long + layout.tiles + threadIdx.y * tileWords;
  // A word a column of padding, so that a warp's run of a column lands in as many banks.
  int32_t* const staged = s_long + layout.staged;
  const int32_t stagedStride = blockRows + 1;
  // Where the thread's staged words go out: the same row of columns a quarter block apart.
  const int32_t thread = threadIdx.y * threadsPerRow + threadIdx.x;
  const int32_t outColumn = thread / blockRows, outRow = thread % blockRows;
  const int32_t rowGroups = (bottom - top + blockRows - 1) / blockRows;

  for (int32_t rowGroup = blockIdx.y; rowGroup < rowGroups; rowGroup += gridDim.y) {
    const int32_t groupTop = top + rowGroup * blockRows;
    const int32_t y = groupTop + threadIdx.y;
    const int32_t* const row = src + y * width;
    // Tile word k holds column tileStart + k of the row. Columns outside the image are never
    // read, so the buffers need no room around the image.
    if (y < bottom) {
      if (kInside) {
        const int32_t* from = row + tileStart + threadIdx.x;
        for (int32_t* to = tile + threadIdx.x; to < tile + span; to += threadsPerRow, from += threadsPerRow)
          *to = tileWord(__ldg(from));
      } else {
        for (int32_t k = threadIdx.x; k < span; k += threadsPerRow) {
          const int32_t tileColumn = tileStart + k;
          tile[k] = tileColumn >= 0 && tileColumn < width ? tileWord(__ldg(row + tileColumn)) : 0;
        }
      }
    }
    __syncthreads();

    // 0 stands for "write nothing" in the second pass, whose every word has alpha 255.
    int32_t results[kBlurPixelsPerThread] = {0, 0, 0, 0};
    if (y < bottom && x < right) {
      // The thread's pixels in the region, and their alpha bits (the tile keeps none). Inside
      // the image every one can be read.
      const int32_t count = right - x < kBlurPixelsPerThread ? right - x : kBlurPixelsPerThread;
      uint32_t alpha[kBlurPixelsPerThread];
      bool any = !secondPass;
      for (int32_t i = 0; i < kBlurPixelsPerThread; ++i) {
        alpha[i] = kInside || x + i < width ? static_cast<uint32_t>(__ldg(row + x + i)) & kOpaqueAlpha : kOpaqueAlpha;
        any = any || (i < count && alpha[i] != kOpaqueAlpha);
      }
      if (any) {
        FourPixelSums sums{};
        const int4* const words = reinterpret_cast<const int4*>(tile + column);
        int4 before = weights[0];
        for (int32_t q = 0; q < groups; ++q) {
          const int4 from = weights[q + 1];
          addTapGroup(sums, words[q], before, from);
          before = from;
        }
        const int32_t allWeights = prefix[2 * g + 1];
        for (int32_t i = 0; i < count; ++i) {
          if (secondPass && alpha[i] == kOpaqueAlpha) continue;
          int32_t weightSum = allWeights;
          if (!kInside) {
            const TapRange taps = tapsInsideRow(x + i, width, g);
            weightSum = prefix[taps.last + g + 1] - prefix[taps.first + g];
          }
          results[i] = blurredPixel({sums.red[i], sums.green[i], sums.blue[i], weightSum}, alpha[i], secondPass,
                                    keyColor, blend);
        }
      }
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

// A block covers blockWidth = 4 * blockDim.x columns of blockDim.y region rows at a time, each
// thread four neighbouring pixels, and steps down the region by gridDim.y such row groups, so
// that a grid of at most 65,535 block rows covers any region. Each row's tile is loaded once;
// the results are staged in shared memory and go out column by column, each thread of a warp
// writing the next word of a column's run of blockDim.y rows, so that the transposed stores
// are whole runs rather than a word a column.
//
// A tile word is the pixel's colour (tileWord), or 0 for a column outside the image, so that
// the taps add nothing there; each pixel's weight sum, the sum of the weights of its taps
// inside the image, comes once from the prefix table instead of as a fourth channel of every
// tap.
//
// Its blocks have at most kBlurBlockThreadsMax threads, and ptxas keeps to the registers that
// let kBlurBlocksPerMultiprocessor such blocks share a multiprocessor (64 a thread on sm_75),
// where left to itself it would keep more values across the row loop.
__global__ void __launch_bounds__(quarvel::kBlurBlockThreadsMax, quarvel::kBlurBlocksPerMultiprocessor)
    cudaGaussianBlurKernel(int32_t gaussRange, uint8_t secondPass, const int32_t* src, int32_t* dst, int32_t width,
                           int32_t height, int32_t top, int32_t left, int32_t bottom, int32_t right, int32_t keyColor,
                           int32_t blend) {
  using namespace quarvel;
  const int32_t g = gaussRange;
  const int32_t blockWidth = kBlurPixelsPerThread * blockDim.x;
  const BlurSharedLayout layout = blurSharedLayout(blockWidth, blockDim.y, g);
  fillWeightTables(s_long + layout.weights, s_long + layout.prefix, s_long + layout.totals, g,
                   threadIdx.y * blockDim.x + threadIdx.x);
  const int32_t blockStart = left + blockIdx.x * blockWidth;
  if (blockStart - g >= 0 && blockStart + blockWidth + g <= width)
    blurRowGroups<true>(g, secondPass, src, dst, width, height, top, left, bottom, right, keyColor, blend);
  else
    blurRowGroups<false>(g, secondPass, src, dst, width, height, top, left, bottom, right, keyColor, blend);
}

// The column pass's key margins: keyColor into the cells of the region's columns of the
// transposed image dst in the gaussRange rows above and below the region, within the image,
// which the column pass reads and nothing else writes. A warp a column, so that its stores
// are the column's contiguous run of margin cells; blockDim.y columns a block.
__global__ void cudaGaussianBlurKeyMarginsKernel(int32_t* dst, int32_t height, int32_t top, int32_t left,
                                                 int32_t bottom, int32_t right, int32_t gaussRange,
                                                 int32_t keyColor) {
  const int32_t x = left + static_cast<int32_t>(blockIdx.x * blockDim.y + threadIdx.y);
  if (x >= right) return;
  const int32_t upperStart = top > gaussRange ? top - gaussRange : 0;
  const int32_t lowerEnd = height - bottom > gaussRange ? bottom + gaussRange : height;
  const int32_t upperCells = top - upperStart, cells = upperCells + lowerEnd - bottom;
  int32_t* const column = dst + x * height;
  for (int32_t k = threadIdx.x; k < cells; k += blockDim.x)
    __stcs(column + (k < upperCells ? upperStart + k : bottom + k - upperCells), keyColor);
}
