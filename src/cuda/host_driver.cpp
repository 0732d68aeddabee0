// The CUDA build runs every blur through the runtime calls.
#include "host_driver.h"

namespace quarvel {

bool blurInHostMemory(const BlurCall&) { return false; }

}  // namespace quarvel
