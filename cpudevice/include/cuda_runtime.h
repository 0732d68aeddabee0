// The CPU device: the part of the CUDA runtime API that quarvel_cuda uses, run on host
// threads. Kernels are plain C++ functions; each GPU thread of a block is a fiber, so
// __syncthreads() is a real barrier. Memory is host memory behind a table of live
// allocations, and every runtime call checks what it is given against that table.
//
// Environment (read once, at first use):
//   CPUDEVICE_DEVICES  simulated devices, "clockKHz x multiprocessors" each, comma separated
//                      ("1500000x16,1200000x30"); "none" for no device. Default: one device.
//   CPUDEVICE_FAULTS   injected failures, "operation:k=error" each, comma separated: the k-th
//                      call of the operation (counted process-wide, from 1) answers the error,
//                      given by number or name ("cudaMemcpy:2=cudaErrorInvalidValue").
//   CPUDEVICE_TRACE    a file that receives one line per runtime call, with its arguments.
//   CPUDEVICE_WORKERS  worker threads that run blocks. Default: the machine's hardware threads.
//   CPUDEVICE_ENGINE   "host" (default): a kernel registered with a host implementation runs
//                      that instead of its GPU threads; "threads": every kernel runs as GPU
//                      threads on fibers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

enum cudaError : int {
  cudaSuccess = 0,
  cudaErrorInvalidValue = 1,
  cudaErrorMemoryAllocation = 2,
  cudaErrorInvalidConfiguration = 9,
  cudaErrorInvalidSymbol = 13,
  cudaErrorInvalidDevicePointer = 17,
  cudaErrorInvalidMemcpyDirection = 21,
  cudaErrorNoDevice = 100,
  cudaErrorInvalidDevice = 101,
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
  int multiProcessorCount;
};

struct uint3 {
  unsigned int x, y, z;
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
// Static shared arrays: one instance per worker, and a worker runs one block at a time. Their
// own section lets the worker fill them with garbage before each block, as a GPU leaves them;
// "used" keeps the optimiser from splitting an array into scalars outside that section.
#define __shared__ __attribute__((section("cpudevice_shared"), used)) static thread_local

// A block runs on one worker thread, so these are per worker, set by the scheduler before
// it resumes each GPU thread. Device code reads them at every GPU thread: thread-locals of
// the library's own, reached through one lookup of its TLS block per function, where
// exported ones cost one apiece.
#define CPUDEVICE_THREAD_LOCAL __thread __attribute__((visibility("hidden"), tls_model("local-dynamic")))
extern CPUDEVICE_THREAD_LOCAL uint3 threadIdx;
extern CPUDEVICE_THREAD_LOCAL uint3 blockIdx;
extern CPUDEVICE_THREAD_LOCAL dim3 blockDim;
extern CPUDEVICE_THREAD_LOCAL dim3 gridDim;

void __syncthreads();
// Ends the calling kernel's launch with cudaErrorLaunchFailure, as a device-side trap does.
[[noreturn]] void __trap();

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

namespace cpudevice {

// The dynamic shared memory of the block that the calling worker runs. Its address is
// fixed for the worker's lifetime; the launch decides how many of its bytes are valid.
extern CPUDEVICE_THREAD_LOCAL unsigned char* blockShared;
inline void* blockSharedMemory() { return blockShared; }

// What a kernel's host implementation is told of its launch.
struct HostLaunch {
  dim3 grid, block;
  size_t sharedBytes;
  const KernelMemory* memory;  // what the kernel's pointer arguments may reach
};

// A host implementation computes in one call what the whole grid of its kernel would, bit
// for bit, and returns the fault the grid would have met (cudaSuccess when none). The CPU
// device runs it in place of the GPU threads, unless CPUDEVICE_ENGINE=threads.
template <class... Params>
using HostKernel = cudaError_t (*)(const HostLaunch& launch, Params... arguments);
void registerHostKernelAddress(const void* kernel, const void* host);
const void* hostKernelAddress(const void* kernel);  // null when none, or when the GPU threads run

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

struct KernelLaunch {
  void (*runThread)(const void* closure);
  const void* closure;
  std::string arguments;  // for the trace only
  unsigned pointerCount = 0;  // the kernel's pointer arguments: the device memory it may use
  const void* pointers[KernelMemory::kMaxRanges] = {};
  cudaError_t (*runHost)(const void* closure, const HostLaunch& launch) = nullptr;  // set when it has one
};
cudaError_t launch(const void* kernel, dim3 grid, dim3 block, size_t sharedBytes, cudaStream_t stream,
                   const KernelLaunch& work);
cudaError_t memcpyToSymbol(const void* symbol, size_t symbolBytes, const void* src, size_t count, size_t offset,
                           cudaMemcpyKind kind);
bool tracing();
std::string describePointer(const void* p);

template <class T>
std::string describeArgument(const T& value) {
  if constexpr (std::is_pointer_v<T>)
    return describePointer(value);
  else
    return std::to_string(+value);
}

template <class... Params, size_t... I>
std::tuple<Params...> unpackArguments(void** args, std::index_sequence<I...>) {
  return std::tuple<Params...>(*static_cast<std::remove_reference_t<Params>*>(args[I])...);
}

}  // namespace cpudevice

// Arguments are copied at the launch, as the GPU runtime does; the call returns when the
// whole grid has run.
template <class... Params>
cudaError_t cudaLaunchKernel(void (*kernel)(Params...), dim3 grid, dim3 block, void** args, size_t sharedMem = 0,
                             cudaStream_t stream = nullptr) {
  struct Closure {
    void (*kernel)(Params...);
    std::tuple<Params...> values;
    cpudevice::HostKernel<Params...> host;
  };
  const Closure closure{kernel, cpudevice::unpackArguments<Params...>(args, std::index_sequence_for<Params...>{}),
                        reinterpret_cast<cpudevice::HostKernel<Params...>>(
                            const_cast<void*>(cpudevice::hostKernelAddress(reinterpret_cast<const void*>(kernel))))};
  cpudevice::KernelLaunch work{
      [](const void* c) {
        const Closure& k = *static_cast<const Closure*>(c);
        std::apply(k.kernel, k.values);
      },
      &closure, {}};
  if (closure.host)
    work.runHost = [](const void* c, const cpudevice::HostLaunch& launch) {
      const Closure& k = *static_cast<const Closure*>(c);
      return std::apply([&](const auto&... value) { return k.host(launch, value...); }, k.values);
    };
  std::apply(
      [&](const auto&... value) {
        (
            [&](const auto& v) {
              using T = std::decay_t<decltype(v)>;
              if constexpr (std::is_pointer_v<T> && std::is_object_v<std::remove_pointer_t<T>>)
                if (work.pointerCount < cpudevice::KernelMemory::kMaxRanges) work.pointers[work.pointerCount++] = v;
            }(value),
            ...);
      },
      closure.values);
  if (cpudevice::tracing())
    std::apply(
        [&](const auto&... value) {
          ((work.arguments += (work.arguments.empty() ? "" : ",") + cpudevice::describeArgument(value)), ...);
        },
        closure.values);
  return cpudevice::launch(reinterpret_cast<const void*>(kernel), grid, block, sharedMem, stream, work);
}

template <class T>
cudaError_t cudaMemcpyToSymbol(const T& symbol, const void* src, size_t count, size_t offset = 0,
                               cudaMemcpyKind kind = cudaMemcpyHostToDevice) {
  return cpudevice::memcpyToSymbol(&symbol, sizeof(T), src, count, offset, kind);
}
