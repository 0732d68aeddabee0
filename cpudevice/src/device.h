// What the runtime calls and the launcher share inside the CPU device.
#pragma once

#include <cuda_runtime.h>

#include <string>

namespace cpudevice {

// Number of worker threads that run blocks (CPUDEVICE_WORKERS).
unsigned workerCount();

// The error that a configured fault gives this call of the operation, or cudaSuccess.
cudaError_t injectedFault(const char* operation);

// Ends a runtime call: a failure becomes the calling thread's last error, and the call
// goes to the trace with its details and status.
cudaError_t finish(const char* operation, cudaError_t status, const std::string& details);

// A failure seen while a kernel ran, reported by the thread's next synchronize.
void recordKernelFault(cudaError_t error);

// Accounts a finished launch's device-memory traffic to the calling host thread.
void recordKernelTraffic(unsigned long long bytesRead, unsigned long long bytesWritten);

// Copies count bytes from src to dst, or fills them with value when src is null, sharing
// large transfers out among the workers.
void copyOrFill(void* dst, const void* src, int value, size_t count);

constexpr size_t kMaxThreadsPerBlock = 1024;
constexpr size_t kMaxSharedBytesPerBlock = 48 * 1024;

}  // namespace cpudevice
