// What cudaLaunchKernel and cudaMemcpyToSymbol expand to on the CPU device: a launch's
// work as the workers run it, and the registry of host implementations.
#pragma once
#ifndef CPUDEVICE_DETAIL
#error "the CPU device's own header: include <cuda_runtime.h> or <cpudevice/host_kernel.h> instead"
#endif

#include <cstddef>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

namespace cpudevice {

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

// cudaLaunchKernel: the arguments copied into a closure that the workers run, as GPU
// threads or as the kernel's host implementation, and the pointers among them noted as the
// device memory the kernel may reach.
template <class... Params>
cudaError_t launchKernel(void (*kernel)(Params...), dim3 grid, dim3 block, void** args, size_t sharedMem,
                         cudaStream_t stream) {
  struct Closure {
    void (*kernel)(Params...);
    std::tuple<Params...> values;
    HostKernel<Params...> host;
  };
  const Closure closure{kernel, unpackArguments<Params...>(args, std::index_sequence_for<Params...>{}),
                        reinterpret_cast<HostKernel<Params...>>(
                            const_cast<void*>(hostKernelAddress(reinterpret_cast<const void*>(kernel))))};
  KernelLaunch work{
      [](const void* c) {
        const Closure& k = *static_cast<const Closure*>(c);
        std::apply(k.kernel, k.values);
      },
      &closure, {}};
  if (closure.host)
    work.runHost = [](const void* c, const HostLaunch& launch) {
      const Closure& k = *static_cast<const Closure*>(c);
      return std::apply([&](const auto&... value) { return k.host(launch, value...); }, k.values);
    };
  std::apply(
      [&](const auto&... value) {
        (
            [&](const auto& v) {
              using T = std::decay_t<decltype(v)>;
              if constexpr (std::is_pointer_v<T> && std::is_object_v<std::remove_pointer_t<T>>)
                if (work.pointerCount < KernelMemory::kMaxRanges) work.pointers[work.pointerCount++] = v;
            }(value),
            ...);
      },
      closure.values);
  if (tracing())
    std::apply(
        [&](const auto&... value) {
          ((work.arguments += (work.arguments.empty() ? "" : ",") + describeArgument(value)), ...);
        },
        closure.values);
  return launch(reinterpret_cast<const void*>(kernel), grid, block, sharedMem, stream, work);
}

}  // namespace cpudevice

