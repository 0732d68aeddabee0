// Host-side work over the rows of an image, shared out as each build can: the CPU build
// over the CPU device's workers (idle while the host prepares), the CUDA build in one go on
// the calling thread (the library starts no threads of its own).
#pragma once

#include <cstdint>

namespace quarvel {

// Runs body(context, begin, end) over parts [begin, end) that together make the rows
// [first, end) of an image with wordsPerRow words a row; returns when all have run.
void forRowParts(int64_t first, int64_t end, int64_t wordsPerRow,
                 void (*body)(const void* context, int64_t begin, int64_t end), const void* context);

}  // namespace quarvel
