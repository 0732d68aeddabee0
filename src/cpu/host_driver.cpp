// The CPU build's driver in host memory (see host_driver.h): the steps of prepareAndBlur and
// runGaussianBlur, less what only moves bytes. The key fill is done by the first pass as it
// reads, the transposed image goes to the working buffer directly, and the second pass
// writes the caller's image, 0 where the runtime calls' clearing would have left it so.
#include "host_driver.h"

#include <cpudevice/host_kernel.h>

#include <algorithm>

#include "cudaGaussianBlur_host.h"
#include "cudaGaussianBlur_steps.h"
#include "host_rows.h"
#include "pass_rows.h"

namespace quarvel {

namespace {

struct Blur {
  const BlurCall* call;
  int32_t* transposedStart;  // the transposed image in devTransposed
};

void blur(const void* context) {
  const Blur& b = *static_cast<const Blur*>(context);
  const BlurCall& c = *b.call;
  const int32_t g = c.gaussRange;
  // The caller's transposed image as the runtime calls leave it, and the working one as
  // the second pass reads it: the key colour in the margins above and below the region.
  fillKeyMargins(c.transposedImage, g, c.height, c.top, c.left, c.bottom, c.right, c.keyColor);
  fillKeyMargins(b.transposedStart, g, c.height, c.top, c.left, c.bottom, c.right, c.keyColor);

  HostPass rows{g, false, c.image, b.transposedStart, c.width, c.height, c.top, c.bottom - c.top,
                c.left, c.right, c.keyColor, c.blend, c.gaussTable};
  rows.keyFillSource = true;
  preparePass(rows);
  runHostPass(rows);

  clearOutsideRegion(c.image, c.width, c.height, c.top, c.left, c.bottom, c.right);
  HostPass columns{g, true, b.transposedStart, c.image, c.height, c.width, c.left, c.right - c.left,
                   c.top, c.bottom, c.keyColor, c.blend, c.gaussTable};
  columns.writeSkipped = true;
  preparePass(columns);
  runHostPass(columns);
}

}  // namespace

bool blurInHostMemory(const BlurCall& c) {
  if (hostBlurDriver() != HostBlurDriver::kInHostMemory || c.gaussRange < 0 || c.gaussRange > kMaxGaussRange ||
      c.left >= c.right || c.top >= c.bottom)
    return false;
  int32_t* imageStart = c.devImage + imageLeadRowWords(c.width, c.height);
  int32_t* transposedStart = c.devTransposed + transposedLeadRowWords(c.width, c.height);
  const uint64_t imageBytes = sizeof(int32_t) * uint64_t(c.width) * uint64_t(c.height);
  // The copies' ranges, which the runtime calls would refuse or fault on unless each lies in
  // a live allocation. Device memory is host memory here, so a caller could pass it as an
  // array too: then the copies' order matters, and the runtime calls keep it.
  const uintptr_t arrays[] = {reinterpret_cast<uintptr_t>(c.image), reinterpret_cast<uintptr_t>(c.transposedImage)};
  const uintptr_t buffers[] = {reinterpret_cast<uintptr_t>(imageStart), reinterpret_cast<uintptr_t>(transposedStart)};
  for (uintptr_t array : arrays)
    for (uintptr_t buffer : buffers)
      if (overlaps(array, imageBytes, buffer, imageBytes)) return false;
  const cpudevice::DeviceRange ranges[] = {{imageStart, imageBytes}, {transposedStart, imageBytes}};
  const Blur blurContext{&c, transposedStart};
  return cpudevice::runInPlaceOfDeviceCalls(ranges, 2, blur, &blurContext);
}

}  // namespace quarvel
