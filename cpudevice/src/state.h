// The CPU device's state, which its runtime calls and its launcher share: the settings read
// from the environment (devices, workers, faults, trace), what each host thread keeps, and
// the table of device memory. Like everything other threads may still be using while one
// of them runs exit(), none of it is ever destroyed.
#pragma once

#include <cpudevice/testing.h>
#include <cuda_runtime.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "device.h"

namespace cpudevice {

// A live device allocation. Operations that use it (copies, fills, kernels) count as its
// users while they run; a free takes it out of the table at once, so that later operations
// on it fail, and releases its memory when the last user is done.
struct Allocation {
  uintptr_t base;
  size_t size;
  unsigned long serial;  // names the allocation in the trace
  int device;            // the device it lives on
  unsigned users = 0;    // guarded by Memory::mutex
};

struct Device {
  int clockRateKHz;
  int multiProcessorCount;
  int major = 7, minor = 5;  // compute capability
};

struct Fault {
  std::string operation;
  unsigned long call;
  cudaError_t error;
};

struct Configuration {
  std::vector<Device> devices;
  std::vector<Fault> faults;
  int trace = -1;  // a file descriptor opened for appending
  unsigned workers = 1;
  bool hostKernels = true;  // CPUDEVICE_ENGINE: host implementations in place of GPU threads
  unsigned idleEndMilliseconds = 5000;  // CPUDEVICE_IDLE_END_MS: how long workers wait for work before they end
};

// What the runtime keeps per host thread; everything else (memory, kernels) is the device's.
struct HostThreadState {
  int device = 0;
  cudaError_t lastError = cudaSuccess;
  cudaError_t kernelFault = cudaSuccess;
  Traffic traffic{};
};

extern thread_local HostThreadState hostThread;

// The settings, read once; after that a runtime call finds them without taking a lock.
const Configuration& configuration();
bool validDevice(int device);

// The device's memory. Like everything other threads may still be using while one of them
// runs exit(), it is never destroyed.
struct Memory {
  std::mutex mutex;
  std::condition_variable usersDone;  // a freed allocation's last user finished
  std::map<uintptr_t, Allocation*> live;  // by base address
  size_t liveBytes = 0;
  unsigned long serial = 0;
  std::map<std::string, unsigned long> callCounts;  // for the fault plan, guarded by configMutex
};
extern Memory& memory;

// Device memory is capped so that an allocation too large for the machine fails cleanly
// instead of being overcommitted.
size_t deviceMemoryBytes();
// The live allocation that holds [p, p + count), or null. Caller holds memory.mutex.
Allocation* findRange(const void* p, size_t count);
// Takes the allocation out of the table, so that no later operation finds it. Caller
// holds memory.mutex.
Allocation* retire(std::map<uintptr_t, Allocation*>::iterator it);
// Waits for the operations still using a retired allocation, as a GPU's free waits for the
// work in flight, then releases its memory. Caller holds memory.mutex through `lock`.
void destroyWhenUnused(std::unique_lock<std::mutex>& lock, Allocation* a);

// The text of an error the device answers with, or null for another code.
const char* errorText(cudaError_t error);

// One write(2) a line, appended: lines from several threads never interleave, and a process
// that ends in exit() while other threads trace leaves no torn buffer behind.
void traceLine(int fd, const std::string& line);

}  // namespace cpudevice
