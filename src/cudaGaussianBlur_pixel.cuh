// The blur's arithmetic for one pixel, as the kernel and the CPU build's plain host pass
// both compute it: the taps that lie inside the row, the weighted colour sums over them,
// and the word either pass writes; and the size of a block's row tile, which the driver and
// the host pass check launches by. 32-bit integers only; divisions truncate toward zero;
// no channel is clamped or masked before it is packed.
#pragma once

#include <cstdint>

// The weight table's entries: radii up to 128, of which the driver admits up to 100.
constexpr int32_t kGaussTableEntries = 257;
constexpr uint32_t kOpaqueAlpha = 0xFF000000u;

// Words of the row tile of one row of a block: its own columns and gaussRange more on each
// side, so that every tap comes from shared memory; never fewer than two a thread.
__host__ __device__ inline int32_t blurTileWords(int32_t blockWidth, int32_t gaussRange) {
  const int32_t span = blockWidth + 2 * gaussRange;
  return span > 2 * blockWidth ? span : 2 * blockWidth;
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
