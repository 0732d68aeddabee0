// The device context and device buffer natives of tesmoor.quarvel.gpgpu. The GPU modules
// register with the runtime through the code that the CUDA compiler generates, when the
// library loads, and withdraw at exit or unload.
#include <cuda_runtime.h>

#include <cstdint>

#include "cuda_checks.h"
#include "tesmoor_quarvel_gpgpu_CudaMem.h"
#include "tesmoor_quarvel_gpgpu_CudaThread.h"

namespace {

// Check sites: the source name and line numbers that the error lines carry.
constexpr const char* kSource = "quarvel_cuda";
constexpr int kMallocLine = 32;
constexpr int kFreeLine = 39;

// Score: clock rate (kHz) times multiprocessors, in 64 bits so that a large device cannot
// wrap to a low score. Properties that cannot be read score 0. Ties go to the lowest index.
int64_t deviceScore(int device) {
  cudaDeviceProp prop{};
  int clockRateKHz = 0;
  (void)cudaGetDeviceProperties(&prop, device);
  (void)cudaDeviceGetAttribute(&clockRateKHz, cudaDevAttrClockRate, device);
  return int64_t{clockRateKHz} * prop.multiProcessorCount;
}

int findFastestDevice() {
  int count = 0;
  (void)cudaGetDeviceCount(&count);
  int64_t best = deviceScore(0);
  int bestIndex = 0;
  for (int i = 1; i < count; ++i)
    if (const int64_t score = deviceScore(i); score > best) {
      best = score;
      bestIndex = i;
    }
  return bestIndex;
}

}  // namespace

JNIEXPORT jboolean JNICALL Java_tesmoor_quarvel_gpgpu_CudaThread_initialize(JNIEnv*, jclass) {
  int count = 0;
  if (cudaGetDeviceCount(&count) != cudaSuccess) return JNI_FALSE;
  return cudaSetDevice(findFastestDevice()) == cudaSuccess ? JNI_TRUE : JNI_FALSE;
}

JNIEXPORT void JNICALL Java_tesmoor_quarvel_gpgpu_CudaThread_exit(JNIEnv*, jclass) { (void)cudaDeviceReset(); }

// Device pointers travel to Java and back as their 64 bits, unchanged.
JNIEXPORT jlong JNICALL Java_tesmoor_quarvel_gpgpu_CudaMem_malloc(JNIEnv*, jclass, jint bytes) {
  void* p = nullptr;
  cudaSafeCall(cudaMalloc(&p, static_cast<size_t>(bytes)), kSource, kMallocLine);
  return static_cast<jlong>(reinterpret_cast<uintptr_t>(p));
}

JNIEXPORT void JNICALL Java_tesmoor_quarvel_gpgpu_CudaMem_free(JNIEnv*, jclass, jlong address) {
  cudaSafeCall(cudaFree(reinterpret_cast<void*>(static_cast<uintptr_t>(address))), kSource, kFreeLine);
}
