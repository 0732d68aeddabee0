// Runtime calls of the CPU device: devices, per-thread state, memory, copies, error texts.
#include <cpudevice/host_kernel.h>
#include <cpudevice/testing.h>
#include <cuda_runtime.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>


#include "platform.h"
#include "state.h"

namespace cpudevice {
namespace {

// Null stands for a direction that is not accepted: cudaMemcpyDefault and values outside the enum
// alike. cudaMemcpy and cudaMemcpy2D test for that null to return cudaErrorInvalidMemcpyDirection,
// and print "invalid" in its place.
const char* kindName(cudaMemcpyKind kind) {
  switch (kind) {
    case cudaMemcpyHostToHost: return "HostToHost";
    case cudaMemcpyHostToDevice: return "HostToDevice";
    case cudaMemcpyDeviceToHost: return "DeviceToHost";
    case cudaMemcpyDeviceToDevice: return "DeviceToDevice";
    case cudaMemcpyDefault: break;
  }
  return nullptr;
}

// A copy in a valid direction whose device sides each lie in one live allocation, held in
// use while copy() runs; its bytes count as traffic where they cross between host and device.
template <class Copy>
cudaError_t checkedCopy(void* dst, size_t dstSpan, const void* src, size_t srcSpan, size_t bytes, cudaMemcpyKind kind,
                        Copy copy) {
  const bool dstOnDevice = kind == cudaMemcpyHostToDevice || kind == cudaMemcpyDeviceToDevice;
  const bool srcOnDevice = kind == cudaMemcpyDeviceToHost || kind == cudaMemcpyDeviceToDevice;
  // Only device sides are looked up; a host side keeps a null allocation and goes unchecked. Both
  // sides are acquired before a byte moves, so a bad source leaves the destination unwritten.
  Allocation* dstAllocation = dstOnDevice ? acquireRange(dst, dstSpan) : nullptr;
  Allocation* srcAllocation = srcOnDevice ? acquireRange(src, srcSpan) : nullptr;
  const bool inside = (!dstOnDevice || dstAllocation) && (!srcOnDevice || srcAllocation);
  if (inside) copy();
  // Released on the failing path too, since one side may have been acquired when the other was
  // not.
  releaseRange(dstAllocation);
  releaseRange(srcAllocation);
  if (!inside) return cudaErrorInvalidValue;
  // Counts `bytes`, not the spans: for a pitched copy the gaps between rows are no traffic.
  // Host-to-host and device-to-device copies count nothing.
  if (dstOnDevice && !srcOnDevice) hostThread.traffic.hostToDeviceBytes += bytes;
  if (srcOnDevice && !dstOnDevice) hostThread.traffic.deviceToHostBytes += bytes;
  return cudaSuccess;
}

}  // namespace

namespace {
// Kernels with a host implementation, registered while the library loads.
struct HostKernelEntry {
  std::atomic<const void*> kernel, host;
};
// Static storage starts zeroed, and a null `kernel` marks a free slot.
HostKernelEntry hostKernels[16];
}  // namespace

// Registering a kernel again replaces its host function in the slot it has. Otherwise the exchange
// claims the first free slot, so two threads cannot take the same one. A 17th distinct kernel ends
// the process.
void registerHostKernelAddress(const void* kernel, const void* host) {
  for (HostKernelEntry& e : hostKernels) {
    // Fresh for each slot, because a failed exchange overwrites it with the kernel found there.
    const void* empty = nullptr;
    if (e.kernel.load() == kernel || e.kernel.compare_exchange_strong(empty, kernel)) {
      e.host = host;
      return;
    }
  }
  std::fprintf(stderr, "cpudevice: too many host kernels\n");
  std::abort();
}

// Null means that the kernel has no host implementation or that the configuration turns them off.
// A lookup that falls between the claim of a slot and the store of its host function also gets
// null.
const void* hostKernelAddress(const void* kernel) {
  if (!configuration().hostKernels) return nullptr;
  for (const HostKernelEntry& e : hostKernels)
    if (e.kernel.load(std::memory_order_acquire) == kernel) return e.host.load();
  return nullptr;
}

// Runs body(context) with the allocation of each range held in use, or returns false without
// having run it. It calls neither injectedFault() nor finish(), so it declines whenever tracing,
// configured faults or a pending error would make that difference visible.
bool runInPlaceOfDeviceCalls(const DeviceRange* ranges, unsigned count, void (*body)(const void*),
                             const void* context) {
  const Configuration& c = configuration();
  // The test of `count` must come before the loop, which indexes an array of kMaxRanges entries.
  if (!c.hostKernels || c.trace >= 0 || !c.faults.empty() || hostThread.lastError != cudaSuccess ||
      hostThread.kernelFault != cudaSuccess || kernelImageStatus() != cudaSuccess || count > KernelMemory::kMaxRanges)
    return false;
  Allocation* used[KernelMemory::kMaxRanges] = {};
  bool usable = true;
  for (unsigned i = 0; i < count && usable; ++i) {
    // Each range must be non-empty and start on a multiple of 4: an address ending in 0x2 is
    // refused without being looked up.
    used[i] = reinterpret_cast<uintptr_t>(ranges[i].p) % 4 == 0 && ranges[i].bytes != 0
                  ? acquireRange(ranges[i].p, ranges[i].bytes)
                  : nullptr;
    // A range on another device is refused after it was acquired; it stays in `used`, so the loop
    // below still releases it.
    usable = used[i] != nullptr && used[i]->device == hostThread.device;
  }
  if (usable) body(context);
  // Goes over the whole array: entries that were never reached, or whose lookup failed, are null.
  // An allocation that two ranges share was acquired twice and is released twice.
  for (Allocation* a : used) releaseRange(a);
  return usable;
}

// The bounds test subtracts only once `offset` is known to fit, so nothing wraps. With 16 symbol
// bytes, offset 12 and count 8 fail (8 > 4), and offset 20 fails before 16 - 20 is computed.
// Offset 16 with count 0 succeeds.
cudaError_t memcpyToSymbol(const void* symbol, size_t symbolBytes, const void* src, size_t count, size_t offset,
                           cudaMemcpyKind kind) {
  cudaError_t status = injectedFault("cudaMemcpyToSymbol");
  if (status == cudaSuccess) {
    if (kind != cudaMemcpyHostToDevice)
      status = cudaErrorInvalidMemcpyDirection;
    else if (offset > symbolBytes || count > symbolBytes - offset)
      status = cudaErrorInvalidSymbol;
    else if (count != 0)
      std::memmove(static_cast<char*>(const_cast<void*>(symbol)) + offset, src, count);
    if (status == cudaSuccess) hostThread.traffic.hostToDeviceBytes += count;
  }
  return finish("cudaMemcpyToSymbol",
                status,
                "symbolBytes=" + std::to_string(symbolBytes) + " bytes=" + std::to_string(count) +
                    " offset=" + std::to_string(offset));
}

}  // namespace cpudevice

using cpudevice::configuration;
using cpudevice::finish;
using cpudevice::hostThread;
using cpudevice::injectedFault;

// The calls below share this pattern, save cudaGetLastError and cudaGetErrorString:
// injectedFault() gives the starting status, the work is done only if that is success, and
// finish() gets the result with the details. An injected fault therefore leaves the outputs
// untouched.
cudaError_t cudaGetDeviceCount(int* count) {
  cudaError_t status = injectedFault("cudaGetDeviceCount");
  const int devices = static_cast<int>(configuration().devices.size());
  if (status == cudaSuccess) {
    *count = devices;
    // The count of 0 has been stored by now, so the caller gets it along with the error.
    if (devices == 0) status = cudaErrorNoDevice;
  }
  return finish("cudaGetDeviceCount", status, "count=" + std::to_string(devices));
}

// Properties not set here read as zero. On an error `*prop` keeps what it held.
cudaError_t cudaGetDeviceProperties(cudaDeviceProp* prop, int device) {
  cudaError_t status = injectedFault("cudaGetDeviceProperties");
  if (status == cudaSuccess) {
    if (!cpudevice::validDevice(device)) {
      status = cudaErrorInvalidDevice;
    } else {
      *prop = cudaDeviceProp{};
      std::snprintf(prop->name, sizeof prop->name, "CPU device %d", device);
      const auto& d = configuration().devices[device];
      prop->major = d.major;
      prop->minor = d.minor;
      prop->multiProcessorCount = d.multiProcessorCount;
    }
  }
  return finish("cudaGetDeviceProperties", status, "device=" + std::to_string(device));
}

// Answers two attributes and refuses others with cudaErrorInvalidValue. The device is checked
// first, so a bad device with an unknown attribute gives cudaErrorInvalidDevice.
cudaError_t cudaDeviceGetAttribute(int* value, cudaDeviceAttr attribute, int device) {
  cudaError_t status = injectedFault("cudaDeviceGetAttribute");
  if (status == cudaSuccess) {
    if (!cpudevice::validDevice(device))
      status = cudaErrorInvalidDevice;
    else if (attribute == cudaDevAttrClockRate)
      *value = configuration().devices[device].clockRateKHz;
    else if (attribute == cudaDevAttrMultiProcessorCount)
      *value = configuration().devices[device].multiProcessorCount;
    else
      status = cudaErrorInvalidValue;
  }
  return finish("cudaDeviceGetAttribute", status,
                "attribute=" + std::to_string(attribute) + " device=" + std::to_string(device));
}

// The choice belongs to the calling host thread: cudaMalloc stamps it on new allocations and
// cudaDeviceReset frees by it. A refused device leaves the earlier choice in place.
cudaError_t cudaSetDevice(int device) {
  cudaError_t status = injectedFault("cudaSetDevice");
  if (status == cudaSuccess) {
    if (cpudevice::validDevice(device))
      hostThread.device = device;
    else
      status = cudaErrorInvalidDevice;
  }
  return finish("cudaSetDevice", status, "device=" + std::to_string(device));
}

cudaError_t cudaDeviceReset() {
  using namespace cpudevice;
  cudaError_t status = injectedFault("cudaDeviceReset");
  if (status == cudaSuccess) {
    std::unique_lock<std::mutex> lock(memory.mutex);
    std::vector<Allocation*> retired;
    for (auto it = memory.live.begin(); it != memory.live.end();) {
      // Taken before retire(), so that the walk does not depend on `it` afterwards.
      auto next = std::next(it);
      if (it->second->device == hostThread.device) retired.push_back(retire(it));
      it = next;
    }
    // Destroyed only after the walk, so no iterator into memory.live is held while
    // destroyWhenUnused() has the lock.
    for (Allocation* a : retired) destroyWhenUnused(lock, a);
    // The thread keeps its device choice, as with the CUDA runtime.
    hostThread.lastError = hostThread.kernelFault = cudaSuccess;
  }
  return finish("cudaDeviceReset", status, "");
}

// A size of 0 succeeds with a null pointer, which cudaFree accepts. On failure `*devPtr` is not
// written.
cudaError_t cudaMalloc(void** devPtr, size_t size) {
  using namespace cpudevice;
  cudaError_t status = injectedFault("cudaMalloc");
  std::string details = "bytes=" + std::to_string(size);
  if (status == cudaSuccess) {
    std::lock_guard<std::mutex> lock(memory.mutex);
    void* p = nullptr;
    if (size == 0) {
      *devPtr = nullptr;
    } else if (size > deviceMemoryBytes() - memory.liveBytes || (p = allocateAligned(size, 256)) == nullptr) {
      status = cudaErrorMemoryAllocation;
    } else {
      const auto base = reinterpret_cast<uintptr_t>(p);
      memory.live[base] = new Allocation{base, size, ++memory.serial, hostThread.device};
      memory.liveBytes += size;
      *devPtr = p;
      details += " ptr=A" + std::to_string(memory.serial);
    }
  }
  return finish("cudaMalloc", status, details);
}

cudaError_t cudaFree(void* devPtr) {
  using namespace cpudevice;
  cudaError_t status = injectedFault("cudaFree");
  // Described before the block is retired, while the pointer can still be matched to it.
  const std::string details = "ptr=" + describePointer(devPtr);
  if (status == cudaSuccess && devPtr != nullptr) {
    std::unique_lock<std::mutex> lock(memory.mutex);
    // Only an allocation's first address is found; a pointer into its middle is an invalid device
    // pointer. The block may belong to a device other than the thread's current one.
    auto it = memory.live.find(reinterpret_cast<uintptr_t>(devPtr));
    if (it == memory.live.end())
      status = cudaErrorInvalidDevicePointer;
    else
      destroyWhenUnused(lock, retire(it));
  }
  return finish("cudaFree", status, details);
}

cudaError_t cudaMemcpy(void* dst, const void* src, size_t count, cudaMemcpyKind kind) {
  using namespace cpudevice;
  cudaError_t status = injectedFault("cudaMemcpy");
  const char* direction = kindName(kind);
  const std::string details = "dst=" + describePointer(dst) + " src=" + describePointer(src) +
                              " bytes=" + std::to_string(count) + " kind=" + (direction ? direction : "invalid");
  // A count of 0 succeeds whatever the kind and pointers are; cudaMemcpy2D, in contrast, checks
  // kind and pitches of an empty copy too.
  if (status == cudaSuccess && count != 0)
    status = direction == nullptr ? cudaErrorInvalidMemcpyDirection
                                  : checkedCopy(dst, count, src, count, count, kind, [&] { copyOrFill(dst, src, 0, count); });
  return finish("cudaMemcpy", status, details);
}

cudaError_t cudaMemcpy2D(void* dst, size_t dpitch, const void* src, size_t spitch, size_t width, size_t height,
                         cudaMemcpyKind kind) {
  using namespace cpudevice;
  cudaError_t status = injectedFault("cudaMemcpy2D");
  const char* direction = kindName(kind);
  const std::string details = "dst=" + describePointer(dst) + " dpitch=" + std::to_string(dpitch) +
                              " src=" + describePointer(src) + " spitch=" + std::to_string(spitch) +
                              " width=" + std::to_string(width) + " height=" + std::to_string(height) +
                              " bytes=" + std::to_string(width * height) + " kind=" + (direction ? direction : "invalid");
  // What each side spans, from its first byte to its last.
  size_t dstSpan = 0, srcSpan = 0;
  const bool empty = width == 0 || height == 0;
  // The last row counts without its padding: 3 rows of 10 bytes at pitch 16 span 2 * 16 + 10 = 42
  // bytes, not 48, so a 42-byte allocation is enough. An empty copy skips this, as height - 1
  // would wrap at height 0.
  const bool spansFit = empty || (!__builtin_mul_overflow(height - 1, dpitch, &dstSpan) &&
                                  !__builtin_add_overflow(dstSpan, width, &dstSpan) &&
                                  !__builtin_mul_overflow(height - 1, spitch, &srcSpan) &&
                                  !__builtin_add_overflow(srcSpan, width, &srcSpan));
  if (status == cudaSuccess) {
    if (direction == nullptr)
      status = cudaErrorInvalidMemcpyDirection;
    else if (width > dpitch || width > spitch || dpitch > kMaxPitch || spitch > kMaxPitch)
      status = cudaErrorInvalidPitchValue;
    else if (!spansFit)
      status = cudaErrorInvalidValue;
  }
  // width * height cannot overflow here: width is at most dpitch, so the product is at most
  // dstSpan, which was computed without overflow.
  if (status == cudaSuccess && !empty)
    status = checkedCopy(dst, dstSpan, src, srcSpan, width * height, kind,
                         [&] { copyRows(dst, dpitch, src, spitch, width, height); });
  return finish("cudaMemcpy2D", status, details);
}

cudaError_t cudaMemset(void* devPtr, int value, size_t count) {
  using namespace cpudevice;
  cudaError_t status = injectedFault("cudaMemset");
  const std::string details =
      "dst=" + describePointer(devPtr) + " value=" + std::to_string(value) + " bytes=" + std::to_string(count);
  if (status == cudaSuccess && count != 0) {
    if (Allocation* a = acquireRange(devPtr, count)) {
      // The null source asks for a fill with `value`; cudaMemcpy passes a source and a value of 0.
      copyOrFill(devPtr, nullptr, value, count);
      releaseRange(a);
    } else {
      status = cudaErrorInvalidValue;
    }
  }
  return finish("cudaMemset", status, details);
}

cudaError_t cudaGetLastError() {
  cudaError_t status = injectedFault("cudaGetLastError");
  if (status == cudaSuccess) status = hostThread.lastError;
  // Cleared even when an injected fault is returned in its place, so the stored error is then
  // lost. kernelFault stays for cudaDeviceSynchronize.
  hostThread.lastError = cudaSuccess;
  // Not through finish(): reading the last error must not set it again.
  if (const int trace = configuration().trace; trace >= 0) {
    cpudevice::traceLine(trace, "cudaGetLastError -> " + std::to_string(status) + "\n");
  }
  return status;
}

cudaError_t cudaDeviceSynchronize() {
  cudaError_t status = injectedFault("cudaDeviceSynchronize");
  if (status == cudaSuccess) status = hostThread.kernelFault;
  // A kernel's fault is reported by one synchronize only; the next returns success unless another
  // fault came up. finish() records it as the last error, so cudaGetLastError can still return it.
  hostThread.kernelFault = cudaSuccess;
  return finish("cudaDeviceSynchronize", status, "");
}

// Never null, so a caller can print the result for any code.
const char* cudaGetErrorString(cudaError_t error) {
  const char* text = cpudevice::errorText(error);
  return text ? text : "unrecognized error code";
}
