// Yardsticks for the blur's passes on the simulated GPU: what moving a pass's bytes costs at
// best (a coalesced copy), and a plain tiled row blur with the same integer arithmetic, no
// key logic and row-major stores, which a pass within reach of it is not held up by its
// transposed stores.
//
//   gpusim_yardsticks WIDTH HEIGHT RADIUS
#include <cuda_runtime.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "cudaGaussianBlur_pixel.cuh"

using namespace quarvel;

__constant__ int32_t c_yardstickWeights[kGaussTableEntries];

__global__ void yardstickCopy(const int32_t* src, int32_t* dst, int32_t words) {
  for (int32_t i = blockIdx.x * blockDim.x + threadIdx.x; i < words; i += gridDim.x * blockDim.x) dst[i] = src[i];
}

// One row of 128 pixels a block, its tile in shared memory, one pixel a thread.
__global__ void yardstickRowBlur(const int32_t* src, int32_t* dst, int32_t width, int32_t gaussRange) {
  extern __shared__ int32_t tile[];
  const int32_t y = blockIdx.y, blockStart = blockIdx.x * blockDim.x, x = blockStart + threadIdx.x;
  const int32_t* row = src + y * width;
  for (int32_t k = threadIdx.x; k < static_cast<int32_t>(blockDim.x) + 2 * gaussRange; k += blockDim.x) {
    const int32_t column = blockStart - gaussRange + k;
    tile[k] = column >= 0 && column < width ? row[column] : 0;
  }
  __syncthreads();
  if (x >= width) return;
  const ColourSums s =
      sumTaps(tile + gaussRange + threadIdx.x, c_yardstickWeights + gaussRange, tapsInsideRow(x, width, gaussRange));
  dst[y * width + x] = packPixel(kOpaqueAlpha, s.red / s.weight, s.green / s.weight, s.blue / s.weight);
}

static void check(cudaError_t e, const char* what) {
  if (e == cudaSuccess) return;
  std::fprintf(stderr, "gpusim_yardsticks: %s: %s\n", what, cudaGetErrorString(e));
  std::exit(1);
}

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: gpusim_yardsticks WIDTH HEIGHT RADIUS\n");
    return 2;
  }
  const int32_t width = std::atoi(argv[1]), height = std::atoi(argv[2]), gaussRange = std::atoi(argv[3]);
  if (width <= 0 || height <= 0 || gaussRange < 0 || gaussRange > 100) {
    std::fprintf(stderr, "gpusim_yardsticks: WIDTH and HEIGHT above 0, RADIUS 0 to 100\n");
    return 2;
  }
  const int32_t words = width * height;
  std::vector<int32_t> image(words);
  uint32_t state = 12345;
  for (int32_t& p : image) p = static_cast<int32_t>(state = state * 1664525u + 1013904223u);
  std::vector<int32_t> weights(2 * gaussRange + 1);
  for (int32_t i = -gaussRange; i <= gaussRange; ++i)
    weights[i + gaussRange] = static_cast<int32_t>(4096 * std::exp(-0.5 * i * i / (0.3 * gaussRange * gaussRange + 1)));

  int32_t *src = nullptr, *dst = nullptr;
  check(cudaMalloc(&src, sizeof(int32_t) * words), "cudaMalloc");
  check(cudaMalloc(&dst, sizeof(int32_t) * words), "cudaMalloc");
  check(cudaMemcpy(src, image.data(), sizeof(int32_t) * words, cudaMemcpyHostToDevice), "cudaMemcpy");
  check(cudaMemcpyToSymbol(c_yardstickWeights, weights.data(), sizeof(int32_t) * weights.size()), "weights");

  yardstickCopy<<<(words + 255) / 256, 256>>>(src, dst, words);
  check(cudaGetLastError(), "copy");
  check(cudaDeviceSynchronize(), "copy");
  const int32_t blockWidth = 128;
  yardstickRowBlur<<<dim3((width + blockWidth - 1) / blockWidth, height), blockWidth,
                     sizeof(int32_t) * (blockWidth + 2 * gaussRange)>>>(src, dst, width, gaussRange);
  check(cudaGetLastError(), "row blur");
  check(cudaDeviceSynchronize(), "row blur");
  check(cudaFree(src), "cudaFree");
  check(cudaFree(dst), "cudaFree");
  std::printf("yardsticks done\n");
  return 0;
}
