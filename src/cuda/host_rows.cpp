// The CUDA build's host row work: all rows at once, on the calling thread.
#include "host_rows.h"

namespace quarvel {

void forRowParts(int64_t first, int64_t end, int64_t, void (*body)(const void*, int64_t, int64_t),
                 const void* context) {
  if (first < end) body(context, first, end);
}

}  // namespace quarvel
