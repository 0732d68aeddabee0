// Checks on GPU runtime calls. A failure writes one line naming its check site and ends
// the process; each site passes its own source name and line number, which the lines that
// users and their log tools already know depend on.
#pragma once

#include <cuda_runtime.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

// A failed check's way out: its one line, then exit(-1). exit() must not be entered twice,
// so only the first thread that fails prints and exits; a thread that fails after it waits
// for the process to end and never returns into Java.
[[noreturn]] __attribute__((format(printf, 1, 2))) inline void failCheck(const char* format, ...) {
  static std::atomic_flag ending = ATOMIC_FLAG_INIT;
  if (ending.test_and_set())
    for (;;) pause();
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::exit(-1);
}

inline void cudaSafeCall(cudaError_t status, const char* file, int line) {
  if (status != cudaSuccess)
    failCheck("cudaSafeCall() Runtime API error in file <%s>, line %i : %s.\n", file, line, cudaGetErrorString(status));
}

// After a launch: reports a launch the runtime refused, then waits for the kernel and
// reports a fault it met while running.
inline void cutilCheckMsg(const char* message, const char* file, int line) {
  cudaError_t status = cudaGetLastError();
  if (status != cudaSuccess)
    failCheck("cutilCheckMsg() CUTIL CUDA error: %s in file <%s>, line %i : %s.\n", message, file, line,
              cudaGetErrorString(status));
  status = cudaDeviceSynchronize();
  if (status != cudaSuccess)
    failCheck("cutilCheckMsg cudaThreadSynchronize error: %s in file <%s>, line %i : %s.\n", message, file, line,
              cudaGetErrorString(status));
}
