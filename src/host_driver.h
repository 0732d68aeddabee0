// The CPU build's own driver of a blur: where its device would run every runtime call of
// the driver (runGaussianBlur) as plain host work, the same results straight from the
// caller's arrays into the caller's arrays, without the copies, the clearing and the
// weight upload, which on that device only move host memory. The CUDA build has none.
#pragma once

#include "cudaGaussianBlur.h"

namespace quarvel {

// Runs what prepareAndBlur runs, leaving image and transposedImage as it leaves them, and
// returns true; or returns false having touched nothing, where the runtime calls must run
// (a device that traces, injects faults or runs GPU threads, an error pending, buffers the
// calls would refuse or fault on, an empty region or a radius above kMaxGaussRange), so
// that they end the process as they do. The device buffers are its working memory.
bool blurInHostMemory(const BlurCall& call);

}  // namespace quarvel
