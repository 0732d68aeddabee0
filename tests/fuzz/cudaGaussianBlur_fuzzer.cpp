// libFuzzer target: arbitrary shapes, regions, radii, weights and pixels through the checked
// host entry, on CPU device buffers of exactly the sizes the blur needs, on the kernel's GPU
// threads and on its host implementation in each code, under both drivers, compared bit for
// bit with the reference and with each other; and arguments it must refuse. Built with
// AddressSanitizer, so any read or write past a buffer or past the launch's shared memory is
// a finding too.
#include <cuda_runtime.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <cpudevice/testing.h>
#include <stdlib.h>

#include <utility>

#include "cudaGaussianBlur.h"
#include "cudaGaussianBlur_gold.h"
#include "cudaGaussianBlur_host.h"

using namespace quarvel;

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

[[noreturn]] void finding(const char* what, int32_t gaussRange, int32_t width, int32_t height) {
  std::fprintf(stderr, "%s: radius %d, %d x %d\n", what, gaussRange, width, height);
  std::abort();
}

// A value near the edges of what is valid: mostly small, sometimes just outside.
int32_t around(Input& in, int32_t limit) { return static_cast<int32_t>(in.next(1) % (limit + 6)) - 3; }

}  // namespace

// Either a valid blur, which must match the reference bit for bit, or arguments anywhere
// near the edges of validity, which the entry must refuse without touching anything or
// else run exactly as the reference does.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in{data, size};
  const bool valid = in.next(1) % 4 != 0;
  int32_t width, height, left, right, top, bottom, gaussRange;
  if (valid) {
    width = 1 + in.next(1) % 72, height = 1 + in.next(1) % 48;
    left = in.next(1) % width, right = left + 1 + in.next(1) % (width - left);
    top = in.next(1) % height, bottom = top + 1 + in.next(1) % (height - top);
    gaussRange = in.next(1) % 102;
  } else {
    width = around(in, 40), height = around(in, 30);
    left = around(in, 40), right = around(in, 40), top = around(in, 30), bottom = around(in, 30);
    gaussRange = around(in, 104);
  }
  const int32_t taps = gaussRange >= 0 ? 2 * gaussRange + 1 : 0;
  std::vector<int32_t> table(valid ? taps : std::max(0, taps + around(in, 0)));
  // Weight totals up to the largest allowed, so that every product the blur forms is reached.
  const uint32_t weightLimit = valid && taps ? static_cast<uint32_t>(INT32_MAX / 255 / taps + 1) : 0;
  for (int32_t& w : table) w = static_cast<int32_t>(weightLimit ? in.next(4) % weightLimit : in.next(4) % 70000) - (valid ? 0 : 10);
  if (valid && table[gaussRange] == 0) table[gaussRange] = 1;
  const int32_t keyColor = static_cast<int32_t>(in.next(4));
  // Now and then a blend outside 0 to 1000: the engines must still agree bit for bit.
  const int32_t blend = in.next(1) % 8 == 0 ? static_cast<int32_t>(in.next(4)) : static_cast<int32_t>(in.next(2) % 1001);
  const bool blendInContract = blend >= 0 && blend <= 1000;
  const int64_t pixels = width > 0 && height > 0 ? int64_t{width} * height : 0;
  std::vector<int32_t> image(std::max<int64_t>(0, pixels + (valid ? 0 : around(in, 0)))),
      transposed(std::max<int64_t>(0, pixels + (valid ? 0 : around(in, 0))));
  for (int32_t& p : image) p = static_cast<int32_t>(in.next(4));
  for (int32_t& p : transposed) p = static_cast<int32_t>(in.next(4));

  // Buffers of exactly the sizes the blur needs, or, now and then, one inside the other.
  const size_t imageBytes = 4 * size_t(std::max(0, width) + pixels), transposedBytes = 4 * size_t(std::max(0, height) + pixels);
  const bool sharedBuffer = !valid && in.next(1) % 2;
  int32_t *devImage = nullptr, *devTransposed = nullptr;
  if (cudaMalloc(&devImage, imageBytes + (sharedBuffer ? transposedBytes : 0)) != cudaSuccess) std::abort();
  if (sharedBuffer)
    devTransposed = devImage + in.next(1) % (imageBytes / 4 + 1);
  else if (cudaMalloc(&devTransposed, transposedBytes) != cudaSuccess)
    std::abort();

  const BlurCall call{gaussRange, table.data(), int64_t(table.size()), image.data(), int64_t(image.size()),
                      transposed.data(), int64_t(transposed.size()), width, height, top, left, bottom, right,
                      keyColor, blend, devImage, devTransposed};
  const bool refused = static_cast<bool>(checkGaussianBlur(call));
  if (valid && refused) finding("a valid call was refused", gaussRange, width, height);
  // An accepted empty region ends the process at its first launch check, as documented.
  const bool empty = left == right || top == bottom;
  if (!refused && !empty) {
    std::vector<int32_t> expectedImage = image, expectedTransposed = transposed;
    // The reference knows blends from 0 to 1000 only; the transposed image does not depend on it.
    gaussianBlurGold(gaussRange, table.data(), expectedImage.data(), expectedTransposed.data(), width, height, top,
                     left, bottom, right, keyColor, blendInContract ? blend : 0);
    // The GPU threads, then the host implementation in each of its codes, under the runtime
    // calls and under the driver in host memory.
    const struct {
      const char* engine;
      HostBlurCode code;
      HostBlurDriver driver;
    } ways[] = {{"threads", HostBlurCode::kPlain, HostBlurDriver::kRuntimeCalls},
                {"host", HostBlurCode::kPlain, HostBlurDriver::kRuntimeCalls},
                {"host", HostBlurCode::kAvx2, HostBlurDriver::kRuntimeCalls},
                {"host", HostBlurCode::kAvx512Vnni, HostBlurDriver::kRuntimeCalls},
                {"host", HostBlurCode::kAvx512VnniPortable, HostBlurDriver::kRuntimeCalls},
                {"host", HostBlurCode::kPlain, HostBlurDriver::kInHostMemory},
                {"host", HostBlurCode::kAvx2, HostBlurDriver::kInHostMemory},
                {"host", HostBlurCode::kAvx512Vnni, HostBlurDriver::kInHostMemory},
                {"host", HostBlurCode::kAvx512VnniPortable, HostBlurDriver::kInHostMemory}};
    std::vector<int32_t> firstImage;
    for (const auto& way : ways) {
      if (!hostBlurCodeAvailable(way.code)) continue;
      setenv("CPUDEVICE_ENGINE", way.engine, 1);
      cpudevice::reconfigure();
      setHostBlurCode(way.code);
      setHostBlurDriver(way.driver);
      std::vector<int32_t> engineImage = image, engineTransposed = transposed;
      BlurCall engineCall = call;
      engineCall.image = engineImage.data();
      engineCall.transposedImage = engineTransposed.data();
      if (gaussianBlur(engineCall)) finding("the entry refused what its check accepted", gaussRange, width, height);
      if (blendInContract && engineImage != expectedImage) finding("image differs from the reference", gaussRange, width, height);
      if (engineTransposed != expectedTransposed)
        finding("transposedImage differs from the reference", gaussRange, width, height);
      if (firstImage.empty()) firstImage = engineImage;
      if (engineImage != firstImage) finding("the engines or drivers differ", gaussRange, width, height);
    }
  } else if (refused) {
    const std::vector<int32_t> imageBefore = image, transposedBefore = transposed;
    if (!gaussianBlur(call)) finding("the entry ran what its check refused", gaussRange, width, height);
    if (image != imageBefore || transposed != transposedBefore)
      finding("a refused call changed its arrays", gaussRange, width, height);
  }
  if (cudaFree(devImage) != cudaSuccess || (!sharedBuffer && cudaFree(devTransposed) != cudaSuccess)) std::abort();
  return 0;
}
