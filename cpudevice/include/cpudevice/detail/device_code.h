// What device code expands to on the CPU device: the running worker's block state, the
// device memory its kernel may reach, and the faults of its accesses.
#pragma once
#ifndef CPUDEVICE_DETAIL
#error "the CPU device's own header: include <cuda_runtime.h> or <cpudevice/host_kernel.h> instead"
#endif

#include <cstdint>

namespace cpudevice {
// Bytes that the running worker's kernel code has read and written in device memory.
extern CPUDEVICE_THREAD_LOCAL unsigned long long kernelBytesRead;
extern CPUDEVICE_THREAD_LOCAL unsigned long long kernelBytesWritten;
}  // namespace cpudevice

namespace cpudevice {

// The device memory that the running kernel may reach: the allocations its pointer
// arguments point into.
struct KernelMemory {
  static constexpr unsigned kMaxRanges = 16;
  unsigned count;
  uintptr_t begin[kMaxRanges], end[kMaxRanges];
};
extern CPUDEVICE_THREAD_LOCAL const KernelMemory* kernelMemory;

// Ends the running GPU thread's block with a fault that its launch reports at synchronize.
[[noreturn]] void kernelFault(cudaError_t error);

// A GPU faults on a device access that is not aligned to its size or not inside an
// allocation; so does this device.
template <class T>
inline void checkKernelAccess(const T* p) {
  const auto address = reinterpret_cast<uintptr_t>(p);
  if (address % sizeof(T) != 0) kernelFault(cudaErrorMisalignedAddress);
  const KernelMemory& m = *kernelMemory;
  for (unsigned i = 0; i < m.count; ++i)
    if (address >= m.begin[i] && address < m.end[i] && m.end[i] - address >= sizeof(T)) return;
  kernelFault(cudaErrorIllegalAddress);
}

}  // namespace cpudevice

namespace cpudevice {
// The dynamic shared memory of the block that the calling worker runs. Its address is
// fixed for the worker's lifetime; the launch decides how many of its bytes are valid.
extern CPUDEVICE_THREAD_LOCAL unsigned char* blockShared;
}  // namespace cpudevice
