// The CPU build's host row work: parts of about 128 Ki words on the CPU device's workers,
// so that a large image's preparation does not take as long as a pass.
#include "host_rows.h"

#include <cpudevice/host_kernel.h>

#include <algorithm>

namespace quarvel {

void forRowParts(int64_t first, int64_t end, int64_t wordsPerRow,
                 void (*body)(const void* context, int64_t begin, int64_t end), const void* context) {
  constexpr int64_t kWordsPerPart = int64_t{1} << 17;
  const int64_t rowsPerPart = std::max<int64_t>(1, kWordsPerPart / std::max<int64_t>(1, wordsPerRow));
  if (end - first <= rowsPerPart) {
    if (first < end) body(context, first, end);
    return;
  }
  const struct Split {
    void (*body)(const void*, int64_t, int64_t);
    const void* context;
    int64_t first, end, rowsPerPart;
  } split{body, context, first, end, rowsPerPart};
  cpudevice::parallelFor(static_cast<unsigned>((end - first + rowsPerPart - 1) / rowsPerPart),
                         [](const void* c, unsigned part) {
                           const Split& s = *static_cast<const Split*>(c);
                           const int64_t begin = s.first + int64_t{part} * s.rowsPerPart;
                           s.body(s.context, begin, std::min(s.end, begin + s.rowsPerPart));
                         },
                         &split);
}

}  // namespace quarvel
