// The blur's arithmetic for one pixel, as the kernel and the CPU build's plain host pass
// both compute it: the taps that lie inside the row, the weighted colour sums over them,
// and the word either pass writes; and the size of a block's row tile, which the driver and
// the host pass check launches by. 32-bit integers only; divisions truncate toward zero;
// no channel is clamped or masked before it is packed.
#pragma once

#include <cuda_runtime.h>

#include <cstdint>

namespace quarvel {

// The weight table's entries: radii up to 128, of which the driver admits up to 100.
constexpr int32_t kGaussTableEntries = 257;
// A pixel's alpha bits, all set where it is fully opaque.
constexpr uint32_t kOpaqueAlpha = 0xFF000000u;

// Words of the row tile of one row of a block: its own columns and gaussRange more on each
// side, so that every tap comes from shared memory; never fewer than two a thread.
__host__ __device__ inline int32_t blurTileWords(int32_t blockWidth, int32_t gaussRange) {
  const int32_t span = blockWidth + 2 * gaussRange;
  return span > 2 * blockWidth ? span : 2 * blockWidth;
}

// A block's dynamic shared memory: each row's tile, then its results staged for the
// transposed stores (a word of padding a column). The driver launches with it, and the
// host pass refuses a launch given less.
inline size_t blurSharedBytes(int32_t blockWidth, int32_t blockRows, int32_t gaussRange) {
  return sizeof(int32_t) * (size_t(blockRows) * blurTileWords(blockWidth, gaussRange) + size_t(blockRows + 1) * blockWidth);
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

// Pixels a GPU thread blurs: two neighbours in a row, which share the loads of their taps.
constexpr int32_t kBlurPixelsPerThread = 2;

// A word of a kernel's row tile: the colour channels of an image pixel and 1 in the alpha
// byte, or 0 for a column outside the image. The weights of the taps inside the row then sum
// as a fourth channel, with no test per tap.
__host__ __device__ inline int32_t tileWord(int32_t pixel) {
  return static_cast<int32_t>((static_cast<uint32_t>(pixel) & 0x00FFFFFFu) | 0x01000000u);
}

// Byte n of a word, as one byte-permute instruction rather than a shift and a mask.
__device__ inline int32_t byteOf(int32_t word, unsigned n) {
  return static_cast<int32_t>(__byte_perm(static_cast<unsigned>(word), 0, 0x4440 + n));
}

__device__ inline void addTap(ColourSums& s, int32_t word, int32_t w) {
  s.red += w * byteOf(word, 2);
  s.green += w * byteOf(word, 1);
  s.blue += w * (word & 255);
  s.weight += w * (word >> 24);
}

struct PixelPairSums {
  ColourSums first, second;
};

// sumTaps for two neighbours over tile words: row[0] is the first pixel's first tap, and
// weights the whole table. Word j weighs weights[j] into the first pixel and weights[j - 1]
// into the second, so each word is loaded and split into channels once.
__device__ inline PixelPairSums sumTapsOfPair(const int32_t* row, const int32_t* weights, int32_t gaussRange) {
  PixelPairSums s{{0, 0, 0, 0}, {0, 0, 0, 0}};
  int32_t before = weights[0];  // the weight the second pixel gives the next word
  addTap(s.first, row[0], before);
  for (int32_t j = 1; j < 2 * gaussRange; j += 2) {
    const int32_t a = row[j], b = row[j + 1], wa = weights[j], wb = weights[j + 1];
    addTap(s.first, a, wa);
    addTap(s.first, b, wb);
    addTap(s.second, a, before);
    addTap(s.second, b, wa);
    before = wb;
  }
  addTap(s.second, row[2 * gaussRange + 1], before);
  return s;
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
