// The device context and device buffer natives of tesmoor.quarvel.gpgpu. The GPU modules
// register with the runtime through the code that the CUDA compiler generates, when the
// library loads, and withdraw at exit or unload.
#include "quarvel_cuda.h"

#include <cuda_runtime.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "cuda_checks.h"
#include "tesmoor_quarvel_gpgpu_CudaMem.h"
#include "tesmoor_quarvel_gpgpu_CudaThread.h"

namespace quarvel {

namespace {

// Check sites: the source name and line numbers that the error lines carry.
constexpr const char* kSource = "quarvel_cuda";
constexpr int kMallocLine = 32;
constexpr int kFreeLine = 39;

// A device's context is shared by every thread of the process, and resetting it destroys
// all of its buffers. So that one thread's exit leaves the others' work alone, the library
// remembers which thread made each buffer it has not yet freed and on which device, and how
// many threads are between an initialize and its exit on each device. One mutex guards it
// all, and it is held across the runtime calls that make, free or reset buffers, so that no
// buffer can appear between the decision to reset a device and the reset. Never destroyed:
// other threads may still be in these natives while one of them ends the process.
struct Buffer {
  uint64_t ownerSerial;
  int device;
};
struct DeviceUsers {
  std::mutex mutex;
  std::unordered_map<uintptr_t, Buffer> buffers;  // device address -> its maker and device
  std::unordered_map<int, int> activeThreads;     // device -> threads between initialize and exit
};
DeviceUsers& users = *new DeviceUsers;

std::atomic<uint64_t> threadSerials{0};
// Thread ids come back once a thread ends; these serials do not.
thread_local const uint64_t threadSerial = ++threadSerials;
thread_local int threadDeviceIndex = 0;  // the runtime's default until initialize chooses
// initialize calls not yet matched by an exit: nested uses of one thread end with the outermost.
thread_local int threadInitializations = 0;

bool deviceInUse(int device) {
  if (users.activeThreads[device] > 0) return true;
  for (const auto& [address, buffer] : users.buffers)
    if (buffer.device == device) return true;
  return false;
}

// The lowest compute capability the library has device code for, as the compiler lists the
// architectures it builds (750 for 7.5). A device below it would take the choice and then
// fail the first blur's launch; it is no candidate.
constexpr int lowestArchitectureBuilt() {
  constexpr int built[] = {__CUDA_ARCH_LIST__};
  int lowest = built[0];
  for (const int architecture : built) lowest = architecture < lowest ? architecture : lowest;
  return lowest;
}

// Score: clock rate (kHz) times multiprocessors, in 64 bits so that a large device cannot
// wrap to a low score; -1 for a device the library has no code for, or whose properties
// cannot be read (they read as compute capability 0).
int64_t deviceScore(int device) {
  cudaDeviceProp prop{};
  int clockRateKHz = 0;
  (void)cudaGetDeviceProperties(&prop, device);
  (void)cudaDeviceGetAttribute(&clockRateKHz, cudaDevAttrClockRate, device);
  if (prop.major * 100 + prop.minor * 10 < lowestArchitectureBuilt()) return -1;
  return int64_t{clockRateKHz} * prop.multiProcessorCount;
}

// The fastest device the library can run on, the lowest index among equals; -1 for none.
int findFastestDevice() {
  int count = 0;
  (void)cudaGetDeviceCount(&count);
  int64_t best = deviceScore(0);
  int bestIndex = best < 0 ? -1 : 0;
  for (int i = 1; i < count; ++i)
    if (const int64_t score = deviceScore(i); score > best) {
      best = score;
      bestIndex = i;
    }
  return bestIndex;
}

}  // namespace

int threadDevice() { return threadDeviceIndex; }

}  // namespace quarvel

using namespace quarvel;

JNIEXPORT jboolean JNICALL Java_tesmoor_quarvel_gpgpu_CudaThread_initialize(JNIEnv*, jclass) {
  int count = 0;
  if (cudaGetDeviceCount(&count) != cudaSuccess) return JNI_FALSE;
  const int device = findFastestDevice();
  if (device < 0 || cudaSetDevice(device) != cudaSuccess) return JNI_FALSE;
  const std::lock_guard<std::mutex> lock(users.mutex);
  if (threadInitializations > 0) --users.activeThreads[threadDeviceIndex];
  ++users.activeThreads[device];
  threadDeviceIndex = device;
  ++threadInitializations;
  return JNI_TRUE;
}

// Ends the calling thread's outermost initialize: releases what this thread allocated and
// has not freed, and resets the device only when no thread is between an initialize and
// its exit on it and no buffer of anyone's is left on it. An inner exit does nothing.
JNIEXPORT void JNICALL Java_tesmoor_quarvel_gpgpu_CudaThread_exit(JNIEnv*, jclass) {
  const std::lock_guard<std::mutex> lock(users.mutex);
  if (threadInitializations > 1) {
    --threadInitializations;
    return;
  }
  for (auto it = users.buffers.begin(); it != users.buffers.end();) {
    if (it->second.ownerSerial == threadSerial) {
      (void)cudaFree(reinterpret_cast<void*>(it->first));
      it = users.buffers.erase(it);
    } else {
      ++it;
    }
  }
  if (threadInitializations == 1) --users.activeThreads[threadDeviceIndex];
  threadInitializations = 0;
  if (!deviceInUse(threadDeviceIndex)) (void)cudaDeviceReset();
}

// Device pointers travel to Java and back as their 64 bits, unchanged.
JNIEXPORT jlong JNICALL Java_tesmoor_quarvel_gpgpu_CudaMem_malloc(JNIEnv*, jclass, jint bytes) {
  void* p = nullptr;
  const std::lock_guard<std::mutex> lock(users.mutex);
  cudaSafeCall(cudaMalloc(&p, static_cast<size_t>(bytes)), kSource, kMallocLine);
  if (p != nullptr) users.buffers[reinterpret_cast<uintptr_t>(p)] = {threadSerial, threadDeviceIndex};
  return static_cast<jlong>(reinterpret_cast<uintptr_t>(p));
}

JNIEXPORT void JNICALL Java_tesmoor_quarvel_gpgpu_CudaMem_free(JNIEnv*, jclass, jlong address) {
  const std::lock_guard<std::mutex> lock(users.mutex);
  cudaSafeCall(cudaFree(reinterpret_cast<void*>(static_cast<uintptr_t>(address))), kSource, kFreeLine);
  users.buffers.erase(static_cast<uintptr_t>(address));
}
