// Checks on GPU runtime calls. A failure writes one line naming its check site and ends
// the process; each site passes its own source name and line number, which the lines that
// users and their log tools already know depend on.
#pragma once

#include <cuda_runtime.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

// A failed check's way out. exit() must not be entered twice, so only the first thread
// that fails goes on to print its line and exit; a thread that fails after it waits for
// the process to end and never returns into Java.
inline void beginFailure() {
  static std::atomic_flag ending = ATOMIC_FLAG_INIT;
  if (ending.test_and_set())
    for (;;) pause();
}

inline void cudaSafeCall(cudaError_t status, const char* file, int line) {
  if (status != cudaSuccess) {
    beginFailure();
    std::fprintf(stderr, "cudaSafeCall() Runtime API error in file <%s>, line %i : %s.\n", file, line,
                 cudaGetErrorString(status));
    std::exit(-1);
  }
}

// After a launch: reports a launch the runtime refused, then waits for the kernel and
// reports a fault it met while running.
inline void cutilCheckMsg(const char* message, const char* file, int line) {
  cudaError_t status = cudaGetLastError();
  if (status != cudaSuccess) {
    beginFailure();
    std::fprintf(stderr, "cutilCheckMsg() CUTIL CUDA error: %s in file <%s>, line %i : %s.\n", message, file, line,
                 cudaGetErrorString(status));
    std::exit(-1);
  }
  status = cudaDeviceSynchronize();
  if (status != cudaSuccess) {
    beginFailure();
    std::fprintf(stderr, "cutilCheckMsg cudaThreadSynchronize error: %s in file <%s>, line %i : %s.\n", message, file,
                 line, cudaGetErrorString(status));
    std::exit(-1);
  }
}
