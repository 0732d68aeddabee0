// The key-region blur for C++ callers, as its Java entry offers it: one call on host
// pointers, device pointers and 32-bit integers, checked before anything is touched.
// Images are packed ARGB; the row-major image holds pixel (x, y) at y * width + x, the
// transposed one at x * height + y. cudaGaussianBlur_steps.h has the steps behind it.
#pragma once

#include <cstdint>

namespace quarvel {

// Radii above this are accepted and do nothing.
constexpr int32_t kMaxGaussRange = 100;

// The device buffers' layout: a lead row of the image's rows (devImage) or of the transposed
// image's (devTransposed), then the image. Sizes not negative.
inline uint64_t imageLeadRowWords(int32_t width, int32_t) { return uint64_t(width); }
inline uint64_t transposedLeadRowWords(int32_t, int32_t height) { return uint64_t(height); }
inline uint64_t imageBufferWords(int32_t width, int32_t height) {
  return imageLeadRowWords(width, height) + uint64_t(width) * uint64_t(height);
}
inline uint64_t transposedBufferWords(int32_t width, int32_t height) {
  return transposedLeadRowWords(width, height) + uint64_t(width) * uint64_t(height);
}

// One blur call below the JNI layer: the three arrays as host pointers with their lengths
// in elements, the two device buffers as device pointers, the rest as Java gives it.
struct BlurCall {
  int32_t gaussRange;
  const int32_t* gaussTable;
  int64_t gaussTableLength;
  int32_t* image;
  int64_t imageLength;
  int32_t* transposedImage;
  int64_t transposedImageLength;
  int32_t width, height, top, left, bottom, right, keyColor, blend;
  int32_t* devImage;
  int32_t* devTransposed;
};

// Why a blur call is refused, in words that name the arguments at fault.
struct BlurRefusal {
  enum Kind : uint8_t { kNone, kNullArgument, kIllegalArgument } kind;
  char message[200];
  explicit operator bool() const { return kind != kNone; }
};

// Refuses what would make the blur read or write outside its arrays or device buffers, or
// divide by zero: a negative size, a region outside the image, an array shorter than the
// image, a negative radius, a weight table too short, with a negative weight, a zero
// centre weight or a total whose 255-fold overflows 32 bits, and device buffers that
// overlap. Reads the weights (not the images, which need not be set yet); they must stay
// as they are until the blur has run.
BlurRefusal checkGaussianBlur(const BlurCall& call);

// The whole blur for C++ callers: refuses null or overlapping arrays and what
// checkGaussianBlur refuses, then runs under the device's lock with a copy of the weights
// it checked, whatever happens to the caller's table meanwhile.
BlurRefusal gaussianBlur(BlurCall call);

}  // namespace quarvel
