#include "cudaGaussianBlur_gold.h"

#include <algorithm>
#include <vector>

namespace {

int64_t alphaOf(int32_t pixel) { return (static_cast<uint32_t>(pixel) >> 24) & 255; }
int64_t channel(int32_t pixel, int shift) { return (static_cast<uint32_t>(pixel) >> shift) & 255; }

struct Average {
  int64_t red, green, blue;
};

// Weighted average of the taps of a line of `length` pixels around `centre`, over the taps
// that fall inside the line; at(i) reads pixel i of the line.
template <class At>
Average averageAround(int64_t centre, int64_t length, int32_t gaussRange, const int32_t* gaussTable, At at) {
  int64_t red = 0, green = 0, blue = 0, weights = 0;
  for (int64_t offset = -gaussRange; offset <= gaussRange; ++offset) {
    const int64_t i = centre + offset;
    if (i < 0 || i >= length) continue;
    const int64_t w = gaussTable[gaussRange + offset];
    const int32_t p = at(i);
    red += w * channel(p, 16);
    green += w * channel(p, 8);
    blue += w * channel(p, 0);
    weights += w;
  }
  return {red / weights, green / weights, blue / weights};
}

int32_t pack(int64_t alpha, int64_t red, int64_t green, int64_t blue) {
  return static_cast<int32_t>(static_cast<uint32_t>(alpha << 24 | red << 16 | green << 8 | blue));
}

}  // namespace

void gaussianBlurGold(int32_t gaussRange, const int32_t* gaussTable, int32_t* image, int32_t* transposedImage,
                      int32_t width, int32_t height, int32_t top, int32_t left, int32_t bottom, int32_t right,
                      int32_t keyColor, int32_t blend) {
  const int64_t w = width, h = height, g = gaussRange;

  // Key fill: fully transparent pixels of the region's rows, columns widened by the radius.
  for (int64_t y = top; y < bottom; ++y)
    for (int64_t x = std::max<int64_t>(0, left - g); x < std::min<int64_t>(w, right + g); ++x)
      if (alphaOf(image[y * w + x]) == 0) image[y * w + x] = keyColor;

  // Margins of the transposed image: the radius's rows above and below, region columns.
  for (int64_t x = left; x < right; ++x) {
    for (int64_t y = std::max<int64_t>(0, top - g); y < top; ++y) transposedImage[x * h + y] = keyColor;
    for (int64_t y = bottom; y < std::min<int64_t>(h, bottom + g); ++y) transposedImage[x * h + y] = keyColor;
  }
  if (gaussRange > 100) return;

  // Row pass into a copy of the transposed image, keeping each pixel's alpha.
  std::vector<int32_t> rowBlurred(transposedImage, transposedImage + w * h);
  for (int64_t y = top; y < bottom; ++y)
    for (int64_t x = left; x < right; ++x) {
      const Average a = averageAround(x, w, gaussRange, gaussTable, [&](int64_t i) { return image[y * w + i]; });
      rowBlurred[x * h + y] = pack(alphaOf(image[y * w + x]), a.red, a.green, a.blue);
    }

  // Column pass over the row-blurred image, mixed with the key colour; opaque pixels and
  // everything outside the region come back as 0.
  std::vector<int32_t> result(w * h, 0);
  for (int64_t x = left; x < right; ++x)
    for (int64_t y = top; y < bottom; ++y) {
      if (alphaOf(rowBlurred[x * h + y]) == 255) continue;
      const Average a =
          averageAround(y, h, gaussRange, gaussTable, [&](int64_t i) { return rowBlurred[x * h + i]; });
      auto mix = [&](int64_t blurred, int shift) { return (blurred * blend + (1000 - blend) * channel(keyColor, shift)) / 1000; };
      result[y * w + x] = pack(255, mix(a.red, 16), mix(a.green, 8), mix(a.blue, 0));
    }
  std::copy(result.begin(), result.end(), image);
}
