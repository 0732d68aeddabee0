// What the blur needs to know of the calling thread's use of the GPU.
#pragma once

namespace quarvel {

// The device that the calling thread's CudaThread.initialize chose; 0, the runtime's
// default, before it.
int threadDevice();

}  // namespace quarvel
