// The blur's arithmetic for one pixel, as the kernel and the CPU build's plain host pass
// both compute it: the taps that lie inside the row, the weighted colour sums over them (the
// kernel's for four pixels at once), and the word either pass writes; and the layout of a
// block's shared memory, which the driver and the host pass check launches by. 32-bit
// integers only; divisions truncate toward zero; no channel is clamped or masked before it
// is packed.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

namespace quarvel {

// The weight table's entries: radii up to 128, of which the driver admits up to 100.
constexpr int32_t kGaussTableEntries = 257;
// A pixel's alpha bits, all set where it is fully opaque.
constexpr uint32_t kOpaqueAlpha = 0xFF000000u;

// Pixels a GPU thread blurs: four neighbours in a row, which share the loads of their taps
// and the split of each tap into channels.
constexpr int32_t kBlurPixelsPerThread = 4;
// The most threads a block of the kernel has, and how many such blocks ptxas is to leave
// registers for on one multiprocessor: as many as each architecture allows without spilling
// (docs/performance.md): all 32 warps of sm_75, 40 of the 64 of sm_80 and sm_90, 36 of the 48
// of sm_86 to sm_89 and sm_120, and 36 of the 64 of sm_100 to sm_110.
constexpr int32_t kBlurBlockThreadsMax = 128;
#if !defined(__CUDA_ARCH__) || __CUDA_ARCH__ == 750
constexpr int32_t kBlurBlocksPerMultiprocessor = 8;
#elif __CUDA_ARCH__ == 800 || __CUDA_ARCH__ == 900
constexpr int32_t kBlurBlocksPerMultiprocessor = 10;
#else
constexpr int32_t kBlurBlocksPerMultiprocessor = 9;
#endif

// A thread's taps go in groups of four tile words, read as one 16-byte load: its four pixels
// reach 2 * gaussRange + 4 words, rounded up to whole groups.
__host__ __device__ inline int32_t blurTapGroups(int32_t gaussRange) { return (gaussRange + 3) >> 1; }

// Words of the row tile of one row of a block: its own columns and gaussRange more on each
// side, so that every tap comes from shared memory, rounded up to whole groups (the words
// past the row's span are left unwritten: only the table's zeros ever weigh them).
__host__ __device__ inline int32_t blurTileWords(int32_t blockWidth, int32_t gaussRange) {
  return (blockWidth + 2 * gaussRange + 3) & ~3;
}

// Where a block's dynamic shared memory holds what, in words from its start, each part on
// a 16-byte boundary:
//   weights  the table behind four zeros, zeros after it: weights[4 + m] is entry m, so that
//            the eight weights that group q's words take, entries 4q - 4 to 4q + 3, are two
//            aligned loads
//   prefix   prefix[n], the sum of entries 0 to n - 1, from which a column near an edge of
//            the image takes the sum of the weights of its taps inside it
//   totals   the total of each group of four entries
//   tiles    blockRows row tiles
//   staged   the results of the block's rows, a column's a word apart
struct BlurSharedLayout {
  int32_t weights, prefix, totals, tiles, staged, words;
};
__host__ __device__ inline BlurSharedLayout blurSharedLayout(int32_t blockWidth, int32_t blockRows,
                                                            int32_t gaussRange) {
  const int32_t groups = blurTapGroups(gaussRange);
  BlurSharedLayout l;
  l.weights = 0;
  l.prefix = l.weights + 4 * (groups + 1);
  l.totals = l.prefix + 4 * (groups + 1);
  l.tiles = l.totals + ((groups + 3) & ~3);
  l.staged = l.tiles + blockRows * blurTileWords(blockWidth, gaussRange);
  l.words = l.staged + (blockRows + 1) * blockWidth;
  return l;
}

// A block's dynamic shared memory, as above. The driver launches with it, and the host pass
// refuses a launch given less.
inline size_t blurSharedBytes(int32_t blockWidth, int32_t blockRows, int32_t gaussRange) {
  return sizeof(int32_t) * size_t(blurSharedLayout(blockWidth, blockRows, gaussRange).words);
}

// The taps of column x, as offsets first to last from it, that lie inside a row of width
// columns: those outside the image are left out, and so are their weights.
struct TapRange {
  int32_t first, last;
};
__host__ __device__ inline TapRange tapsInsideRow(int32_t x, int32_t width, int32_t gaussRange) {
  return {x < gaussRange ? -x : -gaussRange, width - 1 - x < gaussRange ? width - 1 - x : gaussRange};
}

struct ColourSums {
  int32_t red, green, blue, weight;
};

// The weighted sums of the three channels over the taps, and of their weights; centre is
// the pixel, centreWeight its weight, and both run on with the offset.
__host__ __device__ inline ColourSums sumTaps(const int32_t* centre, const int32_t* centreWeight, TapRange taps) {
  // Walked by pointer: a loop counter that may wrap would hide from the compiler that the
  // taps are contiguous.
  const int32_t* tap = centre + taps.first;
  const int32_t* const tapsEnd = centre + taps.last + 1;
  const int32_t* weight = centreWeight + taps.first;
  ColourSums s{0, 0, 0, 0};
  for (; tap != tapsEnd; ++tap, ++weight) {
    const int32_t p = *tap, w = *weight;
    s.red += w * ((p >> 16) & 255);
    s.green += w * ((p >> 8) & 255);
    s.blue += w * (p & 255);
    s.weight += w;
  }
  return s;
}

// A word of a kernel's row tile: the colour channels of an image pixel, or 0 for a column
// outside the image, which then adds nothing to the sums. With the alpha byte clear, red is
// one shift.
__host__ __device__ inline int32_t tileWord(int32_t pixel) { return pixel & 0x00FFFFFF; }

// The green byte of a word, as one byte-permute instruction rather than a shift and a mask.
// On the GPU the zero and the selector are immediates: nvcc's PTX otherwise moves both into
// registers before each use.
__device__ inline int32_t greenOf(int32_t word) {
#ifdef __CUDA_ARCH__
  int32_t green;
  asm("prmt.b32 %0, %1, 0, 0x4441;" : "=r"(green) : "r"(word));
  return green;
#else
  return static_cast<int32_t>(__byte_perm(static_cast<unsigned>(word), 0, 0x4441));
#endif
}

// The colour sums of a thread's four pixels.
struct FourPixelSums {
  int32_t red[4], green[4], blue[4];
};

// Adds a group of four tile words to the sums of the thread's four pixels: word j of the
// group weighs weight[4 + j - i] into pixel i, where weight[0..7] are entries 4q - 4 to
// 4q + 3 of the table. Each word is split into its channels once, and a tap costs three
// multiply-adds a pixel; the zeros around the table stand for taps that a pixel does not
// have, and the tile's zeros for columns outside the image.
__device__ inline void addTapGroup(FourPixelSums& s, int4 words, int4 weightsBefore, int4 weightsFrom) {
  const int32_t word[4] = {words.x, words.y, words.z, words.w};
  const int32_t weight[8] = {weightsBefore.x, weightsBefore.y, weightsBefore.z, weightsBefore.w,
                             weightsFrom.x,   weightsFrom.y,   weightsFrom.z,   weightsFrom.w};
  for (int j = 0; j < 4; ++j) {
    const int32_t red = word[j] >> 16, green = greenOf(word[j]), blue = word[j] & 255;
    for (int i = 0; i < 4; ++i) {
      s.red[i] += weight[4 + j - i] * red;
      s.green[i] += weight[4 + j - i] * green;
      s.blue[i] += weight[4 + j - i] * blue;
    }
  }
}

// A channel average mixed with the key colour's channel, blend thousandths to the average.
__host__ __device__ inline int32_t mixWithKey(int32_t channel, int32_t keyChannel, int32_t blend) {
  return (channel * blend + (1000 - blend) * keyChannel) / 1000;
}

__host__ __device__ inline int32_t packPixel(uint32_t alpha, int32_t r, int32_t g, int32_t b) {
  return static_cast<int32_t>(alpha | static_cast<uint32_t>(r) << 16 | static_cast<uint32_t>(g) << 8 |
                              static_cast<uint32_t>(b));
}

// The word a pass writes for a pixel with these sums: the averages with the pixel's own
// alpha bits in the first pass; mixed with the key colour and fully opaque in the second.
__host__ __device__ inline int32_t blurredPixel(ColourSums s, uint32_t alpha, bool secondPass, int32_t keyColor,
                                                int32_t blend) {
  int32_t r = s.red / s.weight, g = s.green / s.weight, b = s.blue / s.weight;
  if (!secondPass) return packPixel(alpha, r, g, b);
  return packPixel(kOpaqueAlpha, mixWithKey(r, (keyColor >> 16) & 255, blend),
                   mixWithKey(g, (keyColor >> 8) & 255, blend), mixWithKey(b, keyColor & 255, blend));
}

}  // namespace quarvel
