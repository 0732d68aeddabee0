// Prints the real runtime's text for the status of a small cudaMalloc on this machine.
#include <cuda_runtime.h>

#include <cstdio>

int main() {
  void* p = nullptr;
  std::puts(cudaGetErrorString(cudaMalloc(&p, 64)));
  return 0;
}
