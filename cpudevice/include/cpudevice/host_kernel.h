// The CPU device's extension for the CPU build's host implementations of kernels: a
// kernel registered with one runs it in place of its GPU threads (unless
// CPUDEVICE_ENGINE=threads), after the same checks, on the device's workers.
#pragma once

#include <cuda_runtime.h>

namespace cpudevice {

template <class... Params>
bool registerHostKernel(void (*kernel)(Params...), HostKernel<Params...> host) {
  registerHostKernelAddress(reinterpret_cast<const void*>(kernel), reinterpret_cast<const void*>(host));
  return true;
}

// For host implementations: the fault a GPU meets on accessing [p, p + bytes) in words of
// `alignment` bytes, or cudaSuccess.
cudaError_t checkDeviceAccess(const KernelMemory& memory, const void* p, size_t bytes, size_t alignment);

// Runs body(context, i) for each i below count on the device's workers; returns when all
// have run.
void parallelFor(unsigned count, void (*body)(const void* context, unsigned index), const void* context);

}  // namespace cpudevice
