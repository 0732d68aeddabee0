// What the runtime calls and the launcher share inside the CPU device.
#pragma once

#include <cpudevice/host_kernel.h>

#include <cstdint>
#include <string>

namespace cpudevice {

// Worker threads to start: CPUDEVICE_WORKERS, or usableCpus().
unsigned configuredWorkers();
// How long idle workers wait for work before they end: 5 s, or CPUDEVICE_IDLE_END_MS.
unsigned idleEndMilliseconds();
// The settings were read again: running workers take the new idle spell at their next wait.
void workerSettingsChanged();

// Threads that share a host job, the caller among them: the workers started (fewer than
// configured where the process may not start that many threads), at least 1.
unsigned workerCount();
// The worker threads started, 0 where the process could start none; starts them first.
unsigned startedWorkers();
// Sleeping workers wake to look for work.
void wakeWorkers();
// A caller's use of the workers, from before it hands them work until that work is done:
// while any caller holds one, the workers do not end after an idle spell, and where they
// have ended, its constructor starts them again.
struct WorkersInUse {
  WorkersInUse();
  ~WorkersInUse();
  WorkersInUse(const WorkersInUse&) = delete;
  WorkersInUse& operator=(const WorkersInUse&) = delete;
};

// What the workers (workers.cpp) run beside host jobs: the grid engine's blocks (grid.cpp),
// which registers this as the library loads. Each worker makes a runner of its own when it
// starts and ends it when it stops.
struct BlockWork {
  void* (*workerStarts)();
  void (*workerEnds)(void* runner);
  bool (*runSome)(void* runner);  // a chunk of a queued grid's blocks; false when none is queued
  bool (*inFlight)();             // blocks queued or running (such workers outlive an unload)
  void (*workersStopped)();       // every worker has ended: what blocks kept can go
};
void setBlockWork(const BlockWork* work);

// A way out of the device's own, such as a malformed setting: the line, then exit(status),
// under the same guard as the library's failed checks (the C library's lock on stderr, taken
// and kept), so that two threads or two class loaders' copies never both end the process.
[[noreturn]] void endProcess(int status, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Whether the device code, built for the architectures of __CUDA_ARCH_LIST__, can run on the
// calling thread's device: cudaSuccess, cudaErrorNoDevice, or
// cudaErrorNoKernelImageForDevice below the lowest of them.
cudaError_t kernelImageStatus();

// The error that a configured fault gives this call of the operation, or cudaSuccess.
cudaError_t injectedFault(const char* operation);

// Ends a runtime call: a failure becomes the calling thread's last error, and the call
// goes to the trace with its details and status.
cudaError_t finish(const char* operation, cudaError_t status, const std::string& details);

// A failure seen while a kernel ran, reported by the thread's next synchronize.
void recordKernelFault(cudaError_t error);

// Accounts a finished launch's device-memory traffic to the calling host thread.
void recordKernelTraffic(unsigned long long bytesRead, unsigned long long bytesWritten);

// A live device allocation, held in use by an operation from acquireRange() to
// releaseRange(): a free or reset of it meanwhile waits for the release.
struct Allocation;
// The allocation that holds [p, p + count), now in use; null when there is none.
Allocation* acquireRange(const void* p, size_t count);
void releaseRange(Allocation* allocation);  // null is allowed
void allocationBounds(const Allocation* allocation, uintptr_t* begin, uintptr_t* end);

// Copies count bytes from src to dst, or fills them with value when src is null, sharing
// large transfers out among the workers.
void copyOrFill(void* dst, const void* src, int value, size_t count);
// Copies height rows of width bytes, each pitch bytes after the one before, sharing large
// transfers out among the workers; the two sides must not overlap.
void copyRows(void* dst, size_t dpitch, const void* src, size_t spitch, size_t width, size_t height);

constexpr size_t kMaxThreadsPerBlock = 1024;
constexpr size_t kMaxSharedBytesPerBlock = 48 * 1024;
// The largest pitch of a 2D copy, cudaDevAttrMaxPitch on every current GPU.
constexpr size_t kMaxPitch = 2147483647;

}  // namespace cpudevice
