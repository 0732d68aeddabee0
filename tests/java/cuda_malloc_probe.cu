// Prints the real runtime's status for a small cudaMalloc on this machine, as its number and
// its text: what the CUDA build's first checked call meets here.
#include <cuda_runtime.h>

#include <cstdio>

int main() {
  void* p = nullptr;
  const cudaError_t status = cudaMalloc(&p, 64);
  std::printf("%d %s\n", static_cast<int>(status), cudaGetErrorString(status));
  return 0;
}
