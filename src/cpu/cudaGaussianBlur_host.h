// The blur kernel's pass as host code, for the CPU build: in one call, what the whole grid
// of a launch of cudaGaussianBlurKernel computes, bit for bit, with the work split over the
// CPU device's workers. The CPU device runs it in place of the kernel's GPU threads.
#pragma once

#include <cpudevice/host_kernel.h>

#include <cstdint>

#include "cudaGaussianBlur_pixel.cuh"

// The kernel and its weight table, which cudaGaussianBlur.cu defines (by way of
// cudaGaussianBlur_kernel.cuh): nvcc keeps them to that translation unit, and in the CPU
// build they are plain symbols that this declares for the host implementation.
__global__ void cudaGaussianBlurKernel(int32_t gaussRange, uint8_t secondPass, const int32_t* src, int32_t* dst,
                                       int32_t width, int32_t height, int32_t top, int32_t left, int32_t bottom,
                                       int32_t right, int32_t keyColor, int32_t blend);
__global__ void cudaGaussianBlurKeyMarginsKernel(int32_t* dst, int32_t height, int32_t top, int32_t left,
                                                 int32_t bottom, int32_t right, int32_t gaussRange, int32_t keyColor);
extern __constant__ int32_t c_gaussTable[quarvel::kGaussTableEntries];

namespace quarvel {

cudaError_t cudaGaussianBlurHost(const cpudevice::HostLaunch& launch, int32_t gaussRange, uint8_t secondPass,
                                 const int32_t* src, int32_t* dst, int32_t width, int32_t height, int32_t top,
                                 int32_t left, int32_t bottom, int32_t right, int32_t keyColor, int32_t blend);

// The key margins' kernel as host code: the same cells, the same fault.
cudaError_t cudaGaussianBlurKeyMarginsHost(const cpudevice::HostLaunch& launch, int32_t* dst, int32_t height,
                                           int32_t top, int32_t left, int32_t bottom, int32_t right,
                                           int32_t gaussRange, int32_t keyColor);

struct HostPass;
// A pass on the CPU device's workers, in the code chosen below.
void runHostPass(const HostPass& pass);

// Which code computes the pixels: at load, AVX-512 VNNI where the processor has it (for
// weights of 15 bits; AVX2 for the others), else AVX2, else plain loops. Tests set it to
// compare them; kAvx512VnniPortable, the AVX-512 code compiled against SIMDe, runs on any
// processor where a test build links it (quarvel_avx512_portable).
enum class HostBlurCode : uint8_t { kPlain, kAvx2, kAvx512Vnni, kAvx512VnniPortable };
bool hostBlurCodeAvailable(HostBlurCode code);
void setHostBlurCode(HostBlurCode code);
HostBlurCode defaultHostBlurCode();

// Which driver runs a blur: by default the one that computes it in host memory wherever
// the CPU device would run the runtime calls as plain host work (host_driver.h), else the
// runtime calls; tests set it to compare the two.
enum class HostBlurDriver : uint8_t { kRuntimeCalls, kInHostMemory };
void setHostBlurDriver(HostBlurDriver driver);
HostBlurDriver hostBlurDriver();

}  // namespace quarvel
