// Fibers for the GPU threads of a block: a stack and a saved context each, switched on the
// worker thread that runs the block.
#pragma once

#include <cstddef>

namespace cpudevice {

using FiberContext = void*;

// A context that starts `entry` on the given stack at the first switch into it. The entry
// never returns; it switches away for good instead.
FiberContext makeFiber(char* stackBottom, size_t stackBytes, void (*entry)());

// Saves the running context into *from and resumes `to`; returns when something switches
// back to *from.
void switchFiber(FiberContext* from, FiberContext to);

}  // namespace cpudevice
