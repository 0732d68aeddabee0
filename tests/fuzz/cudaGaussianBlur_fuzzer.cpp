// libFuzzer target: arbitrary shapes, regions, radii, weights and pixels through the host
// preparation and the driver, on CPU device buffers of exactly the sizes the blur needs,
// compared bit for bit with the reference. Built with AddressSanitizer, so any read or
// write past a buffer or past the launch's shared memory is a finding too.
#include <cuda_runtime.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cudaGaussianBlur.h"
#include "cudaGaussianBlur_gold.h"

namespace {

// Reads the input a field at a time; past its end, a fixed generator fills in.
struct Input {
  const uint8_t* data;
  size_t size;
  uint32_t state = 0x9E3779B9u;

  uint32_t next(int bytes) {
    uint32_t v = 0;
    for (int i = 0; i < bytes; ++i) {
      uint8_t b;
      if (size > 0) {
        b = *data++;
        --size;
      } else {
        state ^= state << 13, state ^= state >> 17, state ^= state << 5;
        b = static_cast<uint8_t>(state);
      }
      v = v << 8 | b;
    }
    return v;
  }
};

[[noreturn]] void mismatch(const char* what, int32_t gaussRange, int32_t width, int32_t height) {
  std::fprintf(stderr, "%s differs from the reference: radius %d, %d x %d\n", what, gaussRange, width, height);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in{data, size};
  const int32_t width = 1 + in.next(1) % 72, height = 1 + in.next(1) % 48;
  const int32_t left = in.next(1) % width, right = left + 1 + in.next(1) % (width - left);
  const int32_t top = in.next(1) % height, bottom = top + 1 + in.next(1) % (height - top);
  const int32_t gaussRange = in.next(1) % 102;
  std::vector<int32_t> table(2 * gaussRange + 1);
  for (int32_t& w : table) w = in.next(2) % 40000;  // 201 * 40000 * 255 fits 32 bits
  if (table[gaussRange] == 0) table[gaussRange] = 1;
  const int32_t keyColor = static_cast<int32_t>(in.next(4));
  const int32_t blend = in.next(2) % 1001;
  const size_t pixels = size_t(width) * height;
  std::vector<int32_t> image(pixels), transposed(pixels);
  for (int32_t& p : image) p = static_cast<int32_t>(in.next(4));
  for (int32_t& p : transposed) p = static_cast<int32_t>(in.next(4));

  std::vector<int32_t> expectedImage = image, expectedTransposed = transposed;
  gaussianBlurGold(gaussRange, table.data(), expectedImage.data(), expectedTransposed.data(), width, height, top, left,
                   bottom, right, keyColor, blend);

  int32_t *devImage = nullptr, *devTransposed = nullptr;
  if (cudaMalloc(&devImage, 4 * (width + pixels)) != cudaSuccess ||
      cudaMalloc(&devTransposed, 4 * (height + pixels)) != cudaSuccess)
    std::abort();
  keyFillSource(image.data(), gaussRange, width, top, left, bottom, right, keyColor);
  fillKeyMargins(transposed.data(), gaussRange, height, top, left, bottom, right, keyColor);
  runGaussianBlur(gaussRange, table.data(), image.data(), transposed.data(), width, height, top, left, bottom, right,
                  keyColor, blend, devImage, devTransposed);
  if (cudaFree(devImage) != cudaSuccess || cudaFree(devTransposed) != cudaSuccess) std::abort();

  if (image != expectedImage) mismatch("image", gaussRange, width, height);
  if (transposed != expectedTransposed) mismatch("transposedImage", gaussRange, width, height);
  return 0;
}
