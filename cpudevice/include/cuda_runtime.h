// The CPU device: the part of the CUDA runtime API that quarvel_cuda uses, run on host
// threads. This header is only that CUDA subset, standing where the toolkit's header stands;
// <cpudevice/host_kernel.h> adds what the CPU build's host implementations of kernels use,
// and <cpudevice/testing.h> what tests use. The rest is in cpudevice/detail/, which no one
// else includes. Kernels are plain C++ functions; each GPU thread of a block is a fiber, so
// __syncthreads() is a real barrier. Memory is host memory behind a table of live
// allocations, and every runtime call checks what it is given against that table.
//
// Its settings are environment variables, read once (docs/cpu-device.md): CPUDEVICE_WORKERS
// in every build; the test switches CPUDEVICE_DEVICES, _FAULTS, _TRACE and _ENGINE in the
// test builds only.
#pragma once

#include <cstddef>
#include <cstdint>

enum cudaError : int {
  cudaSuccess = 0,
  cudaErrorInvalidValue = 1,
  cudaErrorMemoryAllocation = 2,
  cudaErrorInvalidConfiguration = 9,
  cudaErrorInvalidPitchValue = 12,
  cudaErrorInvalidSymbol = 13,
  cudaErrorInvalidDevicePointer = 17,
  cudaErrorInvalidMemcpyDirection = 21,
  cudaErrorNoDevice = 100,
  cudaErrorInvalidDevice = 101,
  cudaErrorNoKernelImageForDevice = 209,
  cudaErrorIllegalAddress = 700,
  cudaErrorLaunchOutOfResources = 701,
  cudaErrorMisalignedAddress = 716,
  cudaErrorLaunchFailure = 719,
  cudaErrorUnknown = 999,
};
typedef enum cudaError cudaError_t;

enum cudaMemcpyKind : int {
  cudaMemcpyHostToHost = 0,
  cudaMemcpyHostToDevice = 1,
  cudaMemcpyDeviceToHost = 2,
  cudaMemcpyDeviceToDevice = 3,
  cudaMemcpyDefault = 4,
};

enum cudaDeviceAttr : int {
  cudaDevAttrClockRate = 13,
  cudaDevAttrMultiProcessorCount = 16,
};

struct cudaDeviceProp {
  char name[256];
  int major, minor;  // compute capability
  int multiProcessorCount;
};

// What nvcc defines as the architectures it compiles device code for: kernels here are built
// for the devices that CUDA 13 builds code for, from compute capability 7.5 up.
#define __CUDA_ARCH_LIST__ 750

struct uint3 {
  unsigned int x, y, z;
};

// Four words that device code moves as one 16-byte load or store, from an address on a
// 16-byte boundary as on the GPU.
struct alignas(16) int4 {
  int x, y, z, w;
};

struct dim3 {
  unsigned int x, y, z;
  constexpr dim3(unsigned int vx = 1, unsigned int vy = 1, unsigned int vz = 1) : x(vx), y(vy), z(vz) {}
};

typedef struct CUstream_st* cudaStream_t;

cudaError_t cudaGetDeviceCount(int* count);
cudaError_t cudaGetDeviceProperties(cudaDeviceProp* prop, int device);
cudaError_t cudaDeviceGetAttribute(int* value, cudaDeviceAttr attribute, int device);
cudaError_t cudaSetDevice(int device);
cudaError_t cudaDeviceReset();
cudaError_t cudaMalloc(void** devPtr, size_t size);
cudaError_t cudaFree(void* devPtr);
cudaError_t cudaMemcpy(void* dst, const void* src, size_t count, cudaMemcpyKind kind);
// height rows of width bytes, each pitch bytes after the one before; the device side's span,
// from its first byte to its last, lies in one live allocation.
cudaError_t cudaMemcpy2D(void* dst, size_t dpitch, const void* src, size_t spitch, size_t width, size_t height,
                         cudaMemcpyKind kind);
cudaError_t cudaMemset(void* devPtr, int value, size_t count);
cudaError_t cudaGetLastError();
cudaError_t cudaDeviceSynchronize();
const char* cudaGetErrorString(cudaError_t error);

template <class T>
cudaError_t cudaMalloc(T** devPtr, size_t size) {
  return cudaMalloc(reinterpret_cast<void**>(devPtr), size);
}

// Device code: plain functions. (Code for wider vector units is the host implementations'
// business: a kernel's GPU threads run as they are compiled.)
#define __global__
#define __device__
#define __host__
#define __constant__
#define __forceinline__ inline __attribute__((always_inline))
#define __launch_bounds__(...)
// Static shared arrays: one instance per worker, and a worker runs one block at a time. Their
// own section lets the worker fill them with garbage before each block, as a GPU leaves them;
// "used" keeps the optimiser from splitting an array into scalars outside that section.
//
// A block runs on one worker thread, so threadIdx and the others are per worker, set by the
// scheduler before it resumes each GPU thread. Device code reads them at every GPU thread:
// thread-locals of the library's own, reached through one lookup of its TLS block per
// function, where exported ones cost one apiece. (A Windows DLL's are its own anyway, and
// the parts of its TLS section are ordered by name.)
#if defined(_WIN32)
#define __shared__ __attribute__((section(".tls$CPUDEVICE_SHARED_B"), used)) static thread_local
#define CPUDEVICE_THREAD_LOCAL __thread
#else
#define __shared__ __attribute__((section("cpudevice_shared"), used)) static thread_local
#define CPUDEVICE_THREAD_LOCAL __thread __attribute__((visibility("hidden"), tls_model("local-dynamic")))
#endif
extern CPUDEVICE_THREAD_LOCAL uint3 threadIdx;
extern CPUDEVICE_THREAD_LOCAL uint3 blockIdx;
extern CPUDEVICE_THREAD_LOCAL dim3 blockDim;
extern CPUDEVICE_THREAD_LOCAL dim3 gridDim;

void __syncthreads();
// Ends the calling kernel's launch with cudaErrorLaunchFailure, as a device-side trap does.
[[noreturn]] void __trap();

#define CPUDEVICE_DETAIL
#include "cpudevice/detail/device_code.h"
#include "cpudevice/detail/launch.h"
#undef CPUDEVICE_DETAIL

// A read-only load and a streaming store, as the GPU offers them; checked as a GPU checks
// them, and counted, so that a launch's device-memory traffic is what its kernel really did.
template <class T>
__device__ inline T __ldg(const T* p) {
  cpudevice::checkKernelAccess(p);
  cpudevice::kernelBytesRead += sizeof(T);
  return *p;
}
template <class T>
__device__ inline void __stcs(T* p, T value) {
  cpudevice::checkKernelAccess(p);
  cpudevice::kernelBytesWritten += sizeof(T);
  *p = value;
}

// Byte n of the result is byte (selector >> 4n) & 7 of the eight bytes y:x, x's first.
__device__ inline unsigned __byte_perm(unsigned x, unsigned y, unsigned selector) {
  const unsigned long long bytes = static_cast<unsigned long long>(y) << 32 | x;
  unsigned result = 0;
  for (int n = 0; n < 4; ++n) result |= static_cast<unsigned>(bytes >> 8 * ((selector >> 4 * n) & 7) & 0xFF) << 8 * n;
  return result;
}


// Dynamic shared memory: in CUDA an unsized extern __shared__ array; here the block's
// buffer, which sharedmem.cuh types as the kernel's views.
namespace cpudevice {
inline void* blockSharedMemory() { return blockShared; }
}  // namespace cpudevice

// Arguments are copied at the launch, as the GPU runtime does; the call returns when the
// whole grid has run.
template <class... Params>
cudaError_t cudaLaunchKernel(void (*kernel)(Params...), dim3 grid, dim3 block, void** args, size_t sharedMem = 0,
                             cudaStream_t stream = nullptr) {
  return cpudevice::launchKernel(kernel, grid, block, args, sharedMem, stream);
}

template <class T>
cudaError_t cudaMemcpyToSymbol(const T& symbol, const void* src, size_t count, size_t offset = 0,
                               cudaMemcpyKind kind = cudaMemcpyHostToDevice) {
  return cpudevice::memcpyToSymbol(&symbol, sizeof(T), src, count, offset, kind);
}
