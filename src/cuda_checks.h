// Checks on GPU runtime calls. A failure writes one line naming its check site and ends
// the process; each site passes its own source name and line number, which the lines that
// users and their log tools already know depend on.
#pragma once

#include <cuda_runtime.h>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

// A failed check's way out: its one line, then exit(-1). exit() must not be entered twice,
// and each class loader of a JVM loads a copy of this library with statics of its own, so
// the flag that all copies see is the C library's lock on stderr: the first failing thread
// takes it and keeps it while the process ends, and any later one, from any copy, waits
// there for the end and never returns into Java. The lock is recursive, so the exiting
// thread can still write to stderr.
#if defined(_WIN32)
#define flockfile _lock_file  // the Universal C Runtime's, shared by every DLL of the process
#endif
[[noreturn]] __attribute__((format(printf, 1, 2))) inline void failCheck(const char* format, ...) {
  flockfile(stderr);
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
