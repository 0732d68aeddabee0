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

// For a library's host code that stands in for a run of runtime calls on the calling
// thread's device (copies, fills, and launches of kernels with host implementations) and
// computes what they would: runs body(context) and returns true only where the device would
// run those calls as plain host work with nothing else to show for them. That is: host
// implementations in place of GPU threads, nothing traced, no fault plan, no error pending
// on the thread, a device that runs kernels, and each range 4-byte aligned inside a live
// allocation of that device. Otherwise returns false at once, and the calls must run. The
// ranges' allocations stay in use while body runs, so a free meanwhile waits, as on a GPU.
struct DeviceRange {
  const void* p;
  size_t bytes;
};
bool runInPlaceOfDeviceCalls(const DeviceRange* ranges, unsigned count, void (*body)(const void* context),
                             const void* context);

// Runs body(context, i) for each i below count on the device's workers; returns when all
// have run.
void parallelFor(unsigned count, void (*body)(const void* context, unsigned index), const void* context);

}  // namespace cpudevice
