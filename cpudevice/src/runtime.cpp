// Runtime calls of the CPU device: devices, per-thread state, memory, copies, faults, trace.
#include <cpudevice/testing.h>
#include <cuda_runtime.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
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

namespace {

struct ErrorInfo {
  cudaError_t code;
  const char* name;
  const char* text;
};

constexpr ErrorInfo kErrors[] = {
    {cudaSuccess, "cudaSuccess", "no error"},
    {cudaErrorInvalidValue, "cudaErrorInvalidValue", "an argument is outside its valid range"},
    {cudaErrorMemoryAllocation, "cudaErrorMemoryAllocation", "device memory could not be allocated"},
    {cudaErrorInvalidConfiguration, "cudaErrorInvalidConfiguration",
     "the launch configuration is not valid for the device"},
    {cudaErrorInvalidSymbol, "cudaErrorInvalidSymbol", "the symbol or its byte range is not valid"},
    {cudaErrorInvalidDevicePointer, "cudaErrorInvalidDevicePointer", "not a pointer into a live device allocation"},
    {cudaErrorInvalidMemcpyDirection, "cudaErrorInvalidMemcpyDirection", "the copy direction is not valid"},
    {cudaErrorNoDevice, "cudaErrorNoDevice", "no CPU device is configured"},
    {cudaErrorIllegalAddress, "cudaErrorIllegalAddress", "a kernel accessed memory outside its device allocations"},
    {cudaErrorLaunchOutOfResources, "cudaErrorLaunchOutOfResources",
     "the launch needs more resources (fiber stacks) than the device can map"},
    {cudaErrorMisalignedAddress, "cudaErrorMisalignedAddress", "a kernel accessed a misaligned address"},
    {cudaErrorInvalidDevice, "cudaErrorInvalidDevice", "the device index is out of range"},
    {cudaErrorNoKernelImageForDevice, "cudaErrorNoKernelImageForDevice",
     "no kernel image is available for execution on the device"},
    {cudaErrorLaunchFailure, "cudaErrorLaunchFailure", "a kernel failed while it ran"},
    {cudaErrorUnknown, "cudaErrorUnknown", "an unknown error occurred"},
};

struct Device {
  int clockRateKHz;
  int multiProcessorCount;
  int major = 7, minor = 5;  // compute capability
};

// The lowest compute capability that device code is built for (__CUDA_ARCH_LIST__), in the
// same units: 750 is 7.5.
constexpr int kLowestArchitecture = __CUDA_ARCH_LIST__;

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
};

// What the runtime keeps per host thread; everything else (memory, kernels) is the device's.
struct HostThreadState {
  int device = 0;
  cudaError_t lastError = cudaSuccess;
  cudaError_t kernelFault = cudaSuccess;
  Traffic traffic{};
};

thread_local HostThreadState hostThread;

constexpr unsigned kMaxWorkers = 1024;

std::mutex configMutex;
std::atomic<Configuration*> config{nullptr};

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
Memory& memory = *new Memory;

// One write(2) a line, appended: lines from several threads never interleave, and a process
// that ends in exit() while other threads trace leaves no torn buffer behind.
void traceLine(int fd, const std::string& line) {
  for (size_t done = 0; done < line.size();) {
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

[[noreturn]] void badConfiguration(const char* variable, const char* value) {
  endProcess(2, "cpudevice: cannot read %s=\"%s\"\n", variable, value);
}

// A decimal number from 1 to `max`, digits only; false for anything else.
bool parseCount(const std::string& text, long long max, long long* number) {
  if (text.empty() || text.size() > 12 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  *number = std::stoll(text);
  return *number >= 1 && *number <= max;
}

// The operations that a fault plan can name: every runtime call the device offers.
constexpr const char* kOperations[] = {
    "cudaGetDeviceCount", "cudaGetDeviceProperties", "cudaDeviceGetAttribute", "cudaSetDevice", "cudaDeviceReset",
    "cudaMalloc", "cudaFree", "cudaMemcpy", "cudaMemcpyToSymbol", "cudaMemset", "cudaLaunchKernel",
    "cudaGetLastError", "cudaDeviceSynchronize",
    // The system calls that map the GPU-threads engine's fiber stacks and set their guards,
    // and the start of each worker thread.
    "mmap", "mprotect", "workerStart"};

cudaError_t parseError(const std::string& text, const char* value) {
  for (const ErrorInfo& e : kErrors)
    if (text == e.name && e.code != cudaSuccess) return e.code;
  long long code = 0;
  if (!parseCount(text, INT32_MAX, &code)) badConfiguration("CPUDEVICE_FAULTS", value);
  return static_cast<cudaError_t>(code);
}

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t end; (end = text.find(separator, start)) != std::string::npos; start = end + 1)
    parts.push_back(text.substr(start, end - start));
  parts.push_back(text.substr(start));
  return parts;
}

// "clock x multiprocessors", then "@major.minor" where the compute capability is given.
std::vector<Device> parseDevices(const char* value, unsigned workers) {
  if (value == nullptr) return {{1000000, static_cast<int>(workers)}};
  if (std::strcmp(value, "none") == 0) return {};
  std::vector<Device> devices;
  for (const std::string& item : split(value, ',')) {
    const size_t x = item.find('x'), at = item.find('@'), dot = item.find('.', at);
    const bool hasCapability = at != std::string::npos;
    long long clock = 0, multiprocessors = 0, major = 7, minor = 5;
    if (x == std::string::npos || (hasCapability && (at < x || dot == std::string::npos)) ||
        !parseCount(item.substr(0, x), INT32_MAX, &clock) ||
        !parseCount(item.substr(x + 1, hasCapability ? at - x - 1 : std::string::npos), INT32_MAX, &multiprocessors) ||
        (hasCapability && (!parseCount(item.substr(at + 1, dot - at - 1), 99, &major) ||
                           !parseCount("1" + item.substr(dot + 1), 19, &minor))))
      badConfiguration("CPUDEVICE_DEVICES", value);
    if (hasCapability) minor -= 10;  // one digit, 0 allowed: parsed with a leading 1
    devices.push_back({static_cast<int>(clock), static_cast<int>(multiprocessors), static_cast<int>(major),
                       static_cast<int>(minor)});
  }
  return devices;
}

std::vector<Fault> parseFaults(const char* value) {
  std::vector<Fault> faults;
  if (value == nullptr || *value == '\0') return faults;
  for (const std::string& item : split(value, ',')) {
    const size_t colon = item.find(':');
    const size_t equals = item.find('=', colon == std::string::npos ? 0 : colon);
    if (colon == std::string::npos || equals == std::string::npos) badConfiguration("CPUDEVICE_FAULTS", value);
    const std::string operation = item.substr(0, colon);
    long long call = 0;
    if (std::none_of(std::begin(kOperations), std::end(kOperations), [&](const char* o) { return operation == o; }) ||
        !parseCount(item.substr(colon + 1, equals - colon - 1), INT64_MAX / 2, &call))
      badConfiguration("CPUDEVICE_FAULTS", value);
    faults.push_back({operation, static_cast<unsigned long>(call), parseError(item.substr(equals + 1), value)});
  }
  return faults;
}

// The shipped libraries read CPUDEVICE_WORKERS alone, and a malformed count there is no
// reason to end a user's process: the default stands.
constexpr bool kTestSwitches = CPUDEVICE_TEST_SWITCHES;

Configuration* readConfiguration() {
  auto* c = new Configuration;
  c->workers = std::clamp(usableCpus(), 1u, kMaxWorkers);
  if (const char* workers = std::getenv("CPUDEVICE_WORKERS")) {
    long long n = 0;
    if (parseCount(workers, kMaxWorkers, &n))
      c->workers = static_cast<unsigned>(n);
    else if (kTestSwitches)
      badConfiguration("CPUDEVICE_WORKERS", workers);
  }
  if (!kTestSwitches) {
    c->devices = parseDevices(nullptr, c->workers);
    return c;
  }
  if (const char* engine = std::getenv("CPUDEVICE_ENGINE")) {
    if (std::strcmp(engine, "host") != 0 && std::strcmp(engine, "threads") != 0)
      badConfiguration("CPUDEVICE_ENGINE", engine);
    c->hostKernels = std::strcmp(engine, "host") == 0;
  }
  c->devices = parseDevices(std::getenv("CPUDEVICE_DEVICES"), c->workers);
  c->faults = parseFaults(std::getenv("CPUDEVICE_FAULTS"));
  // A new file of this user's alone: never an existing file, a link or a FIFO.
  if (const char* path = std::getenv("CPUDEVICE_TRACE"); path && *path) {
    c->trace = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (c->trace < 0) badConfiguration("CPUDEVICE_TRACE", path);
  }
  return c;
}

// Read once; after that a runtime call finds it without taking a lock.
const Configuration& configuration() {
  if (const Configuration* c = config.load(std::memory_order_acquire)) return *c;
  std::lock_guard<std::mutex> lock(configMutex);
  if (config.load(std::memory_order_relaxed) == nullptr) config.store(readConfiguration(), std::memory_order_release);
  return *config.load(std::memory_order_relaxed);
}

// Device memory is capped so that an allocation too large for the machine fails cleanly
// instead of being overcommitted.
size_t deviceMemoryBytes() {
  static const size_t bytes = static_cast<size_t>(sysconf(_SC_PHYS_PAGES)) * sysconf(_SC_PAGESIZE) / 2;
  return bytes;
}

// The live allocation that holds [p, p + count), or null. Caller holds memory.mutex.
Allocation* findRange(const void* p, size_t count) {
  const auto address = reinterpret_cast<uintptr_t>(p);
  auto it = memory.live.upper_bound(address);
  if (it == memory.live.begin()) return nullptr;
  Allocation* a = std::prev(it)->second;
  const size_t offset = address - a->base;
  if (offset > a->size || count > a->size - offset) return nullptr;
  return a;
}

// Takes the allocation out of the table, so that no later operation finds it. Caller
// holds memory.mutex.
Allocation* retire(std::map<uintptr_t, Allocation*>::iterator it) {
  Allocation* a = it->second;
  memory.live.erase(it);
  memory.liveBytes -= a->size;
  return a;
}

// Waits for the operations still using a retired allocation, as a GPU's free waits for the
// work in flight, then releases its memory. Caller holds memory.mutex through `lock`.
void destroyWhenUnused(std::unique_lock<std::mutex>& lock, Allocation* a) {
  memory.usersDone.wait(lock, [a] { return a->users == 0; });
  std::free(reinterpret_cast<void*>(a->base));
  delete a;
}

bool validDevice(int device) {
  return device >= 0 && static_cast<size_t>(device) < configuration().devices.size();
}

const char* kindName(cudaMemcpyKind kind) {
  switch (kind) {
    case cudaMemcpyHostToHost: return "HostToHost";
    case cudaMemcpyHostToDevice: return "HostToDevice";
    case cudaMemcpyDeviceToHost: return "DeviceToHost";
    case cudaMemcpyDeviceToDevice: return "DeviceToDevice";
    case cudaMemcpyDefault: break;
  }
  return nullptr;
}

}  // namespace

unsigned configuredWorkers() { return configuration().workers; }

void endProcess(int status, const char* format, ...) {
  flockfile(stderr);
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::exit(status);
}

cudaError_t kernelImageStatus() {
  if (!validDevice(hostThread.device)) return cudaErrorNoDevice;
  const Device& d = configuration().devices[static_cast<size_t>(hostThread.device)];
  return d.major * 100 + d.minor * 10 >= kLowestArchitecture ? cudaSuccess : cudaErrorNoKernelImageForDevice;
}

void reconfigure() {
  std::lock_guard<std::mutex> lock(configMutex);
  if (Configuration* old = config.exchange(readConfiguration())) {
    if (old->trace >= 0) ::close(old->trace);
    delete old;
  }
  memory.callCounts.clear();
}

cudaError_t injectedFault(const char* operation) {
  const Configuration& c = configuration();
  if (c.faults.empty()) return cudaSuccess;
  std::lock_guard<std::mutex> lock(configMutex);
  const unsigned long call = ++memory.callCounts[operation];
  for (const Fault& f : c.faults)
    if (f.call == call && f.operation == operation) return f.error;
  return cudaSuccess;
}

Allocation* acquireRange(const void* p, size_t count) {
  std::lock_guard<std::mutex> lock(memory.mutex);
  Allocation* a = findRange(p, count);
  if (a) ++a->users;
  return a;
}

void releaseRange(Allocation* allocation) {
  if (allocation == nullptr) return;
  std::lock_guard<std::mutex> lock(memory.mutex);
  // Still in the table, or freed meanwhile and waited for by the thread that freed it.
  if (--allocation->users == 0) memory.usersDone.notify_all();
}

void allocationBounds(const Allocation* allocation, uintptr_t* begin, uintptr_t* end) {
  *begin = allocation->base;
  *end = allocation->base + allocation->size;
}

namespace {
// Kernels with a host implementation, registered while the library loads.
struct HostKernelEntry {
  std::atomic<const void*> kernel, host;
};
HostKernelEntry hostKernels[16];
}  // namespace

void registerHostKernelAddress(const void* kernel, const void* host) {
  for (HostKernelEntry& e : hostKernels) {
    const void* empty = nullptr;
    if (e.kernel.load() == kernel || e.kernel.compare_exchange_strong(empty, kernel)) {
      e.host = host;
      return;
    }
  }
  std::fprintf(stderr, "cpudevice: too many host kernels\n");
  std::abort();
}

const void* hostKernelAddress(const void* kernel) {
  if (!configuration().hostKernels) return nullptr;
  for (const HostKernelEntry& e : hostKernels)
    if (e.kernel.load(std::memory_order_acquire) == kernel) return e.host.load();
  return nullptr;
}

bool tracing() { return configuration().trace >= 0; }

cudaError_t finish(const char* operation, cudaError_t status, const std::string& details) {
  if (status != cudaSuccess) hostThread.lastError = status;
  if (const int trace = configuration().trace; trace >= 0) {
    traceLine(trace, std::string(operation) + (details.empty() ? "" : " ") + details + " -> " +
                         std::to_string(status) + "\n");
  }
  return status;
}

void recordKernelTraffic(unsigned long long bytesRead, unsigned long long bytesWritten) {
  Traffic& t = hostThread.traffic;
  constexpr unsigned kept = sizeof t.recentLaunches / sizeof t.recentLaunches[0];
  if (t.launches >= kept) std::copy(t.recentLaunches + 1, t.recentLaunches + kept, t.recentLaunches);
  t.recentLaunches[std::min(t.launches, kept - 1)] = {bytesRead, bytesWritten};
  ++t.launches;
}

Traffic takeTraffic() { return std::exchange(hostThread.traffic, Traffic{}); }

void recordKernelFault(cudaError_t error) {
  if (hostThread.kernelFault == cudaSuccess) hostThread.kernelFault = error;
}

std::string describePointer(const void* p) {
  if (p == nullptr) return "null";
  std::lock_guard<std::mutex> lock(memory.mutex);
  if (const Allocation* a = findRange(p, 0))
    return "A" + std::to_string(a->serial) + "+" + std::to_string(reinterpret_cast<uintptr_t>(p) - a->base);
  return "host";
}

cudaError_t memcpyToSymbol(const void* symbol, size_t symbolBytes, const void* src, size_t count, size_t offset,
                           cudaMemcpyKind kind) {
  cudaError_t status = injectedFault("cudaMemcpyToSymbol");
  if (status == cudaSuccess) {
    if (kind != cudaMemcpyHostToDevice)
      status = cudaErrorInvalidMemcpyDirection;
    else if (offset > symbolBytes || count > symbolBytes - offset)
      status = cudaErrorInvalidSymbol;
    else if (count != 0)
      std::memmove(static_cast<char*>(const_cast<void*>(symbol)) + offset, src, count);
    if (status == cudaSuccess) hostThread.traffic.hostToDeviceBytes += count;
  }
  return finish("cudaMemcpyToSymbol",
                status,
                "symbolBytes=" + std::to_string(symbolBytes) + " bytes=" + std::to_string(count) +
                    " offset=" + std::to_string(offset));
}

}  // namespace cpudevice

using cpudevice::configuration;
using cpudevice::finish;
using cpudevice::hostThread;
using cpudevice::injectedFault;

cudaError_t cudaGetDeviceCount(int* count) {
  cudaError_t status = injectedFault("cudaGetDeviceCount");
  const int devices = static_cast<int>(configuration().devices.size());
  if (status == cudaSuccess) {
    *count = devices;
    if (devices == 0) status = cudaErrorNoDevice;
  }
  return finish("cudaGetDeviceCount", status, "count=" + std::to_string(devices));
}

cudaError_t cudaGetDeviceProperties(cudaDeviceProp* prop, int device) {
  cudaError_t status = injectedFault("cudaGetDeviceProperties");
  if (status == cudaSuccess) {
    if (!cpudevice::validDevice(device)) {
      status = cudaErrorInvalidDevice;
    } else {
      *prop = cudaDeviceProp{};
      std::snprintf(prop->name, sizeof prop->name, "CPU device %d", device);
      const auto& d = configuration().devices[device];
      prop->major = d.major;
      prop->minor = d.minor;
      prop->multiProcessorCount = d.multiProcessorCount;
    }
  }
  return finish("cudaGetDeviceProperties", status, "device=" + std::to_string(device));
}

cudaError_t cudaDeviceGetAttribute(int* value, cudaDeviceAttr attribute, int device) {
  cudaError_t status = injectedFault("cudaDeviceGetAttribute");
  if (status == cudaSuccess) {
    if (!cpudevice::validDevice(device))
      status = cudaErrorInvalidDevice;
    else if (attribute == cudaDevAttrClockRate)
      *value = configuration().devices[device].clockRateKHz;
    else if (attribute == cudaDevAttrMultiProcessorCount)
      *value = configuration().devices[device].multiProcessorCount;
    else
      status = cudaErrorInvalidValue;
  }
  return finish("cudaDeviceGetAttribute", status,
                "attribute=" + std::to_string(attribute) + " device=" + std::to_string(device));
}

cudaError_t cudaSetDevice(int device) {
  cudaError_t status = injectedFault("cudaSetDevice");
  if (status == cudaSuccess) {
    if (cpudevice::validDevice(device))
      hostThread.device = device;
    else
      status = cudaErrorInvalidDevice;
  }
  return finish("cudaSetDevice", status, "device=" + std::to_string(device));
}

cudaError_t cudaDeviceReset() {
  using namespace cpudevice;
  cudaError_t status = injectedFault("cudaDeviceReset");
  if (status == cudaSuccess) {
    std::unique_lock<std::mutex> lock(memory.mutex);
    std::vector<Allocation*> retired;
    for (auto it = memory.live.begin(); it != memory.live.end();) {
      auto next = std::next(it);
      if (it->second->device == hostThread.device) retired.push_back(retire(it));
      it = next;
    }
    for (Allocation* a : retired) destroyWhenUnused(lock, a);
    // The thread keeps its device choice, as with the CUDA runtime.
    hostThread.lastError = hostThread.kernelFault = cudaSuccess;
  }
  return finish("cudaDeviceReset", status, "");
}

cudaError_t cudaMalloc(void** devPtr, size_t size) {
  using namespace cpudevice;
  cudaError_t status = injectedFault("cudaMalloc");
  std::string details = "bytes=" + std::to_string(size);
  if (status == cudaSuccess) {
    std::lock_guard<std::mutex> lock(memory.mutex);
    void* p = nullptr;
    if (size == 0) {
      *devPtr = nullptr;
    } else if (size > deviceMemoryBytes() - memory.liveBytes || posix_memalign(&p, 256, size) != 0) {
      status = cudaErrorMemoryAllocation;
    } else {
      const auto base = reinterpret_cast<uintptr_t>(p);
      memory.live[base] = new Allocation{base, size, ++memory.serial, hostThread.device};
      memory.liveBytes += size;
      *devPtr = p;
      details += " ptr=A" + std::to_string(memory.serial);
    }
  }
  return finish("cudaMalloc", status, details);
}

cudaError_t cudaFree(void* devPtr) {
  using namespace cpudevice;
  cudaError_t status = injectedFault("cudaFree");
  const std::string details = "ptr=" + describePointer(devPtr);
  if (status == cudaSuccess && devPtr != nullptr) {
    std::unique_lock<std::mutex> lock(memory.mutex);
    auto it = memory.live.find(reinterpret_cast<uintptr_t>(devPtr));
    if (it == memory.live.end())
      status = cudaErrorInvalidDevicePointer;
    else
      destroyWhenUnused(lock, retire(it));
  }
  return finish("cudaFree", status, details);
}

cudaError_t cudaMemcpy(void* dst, const void* src, size_t count, cudaMemcpyKind kind) {
  using namespace cpudevice;
  cudaError_t status = injectedFault("cudaMemcpy");
  const char* direction = kindName(kind);
  const std::string details = "dst=" + describePointer(dst) + " src=" + describePointer(src) +
                              " bytes=" + std::to_string(count) + " kind=" + (direction ? direction : "invalid");
  if (status == cudaSuccess && count != 0) {
    const bool dstOnDevice = kind == cudaMemcpyHostToDevice || kind == cudaMemcpyDeviceToDevice;
    const bool srcOnDevice = kind == cudaMemcpyDeviceToHost || kind == cudaMemcpyDeviceToDevice;
    Allocation* dstAllocation = dstOnDevice ? acquireRange(dst, count) : nullptr;
    Allocation* srcAllocation = srcOnDevice ? acquireRange(src, count) : nullptr;
    if (direction == nullptr)
      status = cudaErrorInvalidMemcpyDirection;
    else if ((dstOnDevice && !dstAllocation) || (srcOnDevice && !srcAllocation))
      status = cudaErrorInvalidValue;
    else
      copyOrFill(dst, src, 0, count);
    releaseRange(dstAllocation);
    releaseRange(srcAllocation);
    if (status == cudaSuccess) {
      if (dstOnDevice && !srcOnDevice) hostThread.traffic.hostToDeviceBytes += count;
      if (srcOnDevice && !dstOnDevice) hostThread.traffic.deviceToHostBytes += count;
    }
  }
  return finish("cudaMemcpy", status, details);
}

cudaError_t cudaMemset(void* devPtr, int value, size_t count) {
  using namespace cpudevice;
  cudaError_t status = injectedFault("cudaMemset");
  const std::string details =
      "dst=" + describePointer(devPtr) + " value=" + std::to_string(value) + " bytes=" + std::to_string(count);
  if (status == cudaSuccess && count != 0) {
    if (Allocation* a = acquireRange(devPtr, count)) {
      copyOrFill(devPtr, nullptr, value, count);
      releaseRange(a);
    } else {
      status = cudaErrorInvalidValue;
    }
  }
  return finish("cudaMemset", status, details);
}

cudaError_t cudaGetLastError() {
  cudaError_t status = injectedFault("cudaGetLastError");
  if (status == cudaSuccess) status = hostThread.lastError;
  hostThread.lastError = cudaSuccess;
  // Not through finish(): reading the last error must not set it again.
  if (const int trace = configuration().trace; trace >= 0) {
    cpudevice::traceLine(trace, "cudaGetLastError -> " + std::to_string(status) + "\n");
  }
  return status;
}

cudaError_t cudaDeviceSynchronize() {
  cudaError_t status = injectedFault("cudaDeviceSynchronize");
  if (status == cudaSuccess) status = hostThread.kernelFault;
  hostThread.kernelFault = cudaSuccess;
  return finish("cudaDeviceSynchronize", status, "");
}

const char* cudaGetErrorString(cudaError_t error) {
  for (const cpudevice::ErrorInfo& e : cpudevice::kErrors)
    if (e.code == error) return e.text;
  return "unrecognized error code";
}
