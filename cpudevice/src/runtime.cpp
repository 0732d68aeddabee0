// Runtime calls of the CPU device: devices, per-thread state, memory, copies, faults, trace.
#include <cpudevice_testing.h>
#include <cuda_runtime.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "device.h"

namespace cpudevice {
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
    {cudaErrorInvalidDevice, "cudaErrorInvalidDevice", "the device index is out of range"},
    {cudaErrorLaunchFailure, "cudaErrorLaunchFailure", "a kernel failed while it ran"},
    {cudaErrorUnknown, "cudaErrorUnknown", "an unknown error occurred"},
};

struct Device {
  int clockRateKHz;
  int multiProcessorCount;
};

struct Fault {
  std::string operation;
  unsigned long call;
  cudaError_t error;
};

struct Configuration {
  std::vector<Device> devices;
  std::vector<Fault> faults;
  FILE* trace = nullptr;
  unsigned workers = 1;
};

struct Allocation {
  size_t size;
  unsigned long serial;  // names the allocation in the trace
  unsigned long owner;   // HostThreadState::serial of the thread that made it
};

std::atomic<unsigned long> hostThreadSerial{0};

// Thread ids are reused once a thread ends; these serials are not.
struct HostThreadState {
  unsigned long serial = ++hostThreadSerial;
  int device = 0;
  cudaError_t lastError = cudaSuccess;
  cudaError_t kernelFault = cudaSuccess;
  Traffic traffic{};
};

thread_local HostThreadState hostThread;

std::mutex configMutex;
Configuration* config = nullptr;
std::map<std::string, unsigned long> callCounts;

std::mutex memoryMutex;
std::map<uintptr_t, Allocation> allocations;  // by base address
size_t liveBytes = 0;
unsigned long allocationSerial = 0;

std::mutex traceMutex;

[[noreturn]] void badConfiguration(const char* variable, const char* value) {
  std::fprintf(stderr, "cpudevice: cannot read %s=\"%s\"\n", variable, value);
  std::exit(2);
}

cudaError_t parseError(const std::string& text, const char* value) {
  for (const ErrorInfo& e : kErrors)
    if (text == e.name) return e.code;
  char* end = nullptr;
  const long code = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || code <= 0) badConfiguration("CPUDEVICE_FAULTS", value);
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

std::vector<Device> parseDevices(const char* value, unsigned workers) {
  if (value == nullptr) return {{1000000, static_cast<int>(workers)}};
  if (std::strcmp(value, "none") == 0) return {};
  std::vector<Device> devices;
  for (const std::string& item : split(value, ',')) {
    Device d{};
    char tail = 0;
    if (std::sscanf(item.c_str(), "%dx%d%c", &d.clockRateKHz, &d.multiProcessorCount, &tail) != 2 ||
        d.clockRateKHz <= 0 || d.multiProcessorCount <= 0)
      badConfiguration("CPUDEVICE_DEVICES", value);
    devices.push_back(d);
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
    char* end = nullptr;
    const std::string call = item.substr(colon + 1, equals - colon - 1);
    const unsigned long k = std::strtoul(call.c_str(), &end, 10);
    if (call.empty() || *end != '\0' || k == 0) badConfiguration("CPUDEVICE_FAULTS", value);
    faults.push_back({item.substr(0, colon), k, parseError(item.substr(equals + 1), value)});
  }
  return faults;
}

Configuration* readConfiguration() {
  auto* c = new Configuration;
  const char* workers = std::getenv("CPUDEVICE_WORKERS");
  c->workers = workers ? static_cast<unsigned>(std::atoi(workers)) : std::thread::hardware_concurrency();
  c->workers = std::clamp(c->workers, 1u, 1024u);
  c->devices = parseDevices(std::getenv("CPUDEVICE_DEVICES"), c->workers);
  c->faults = parseFaults(std::getenv("CPUDEVICE_FAULTS"));
  if (const char* path = std::getenv("CPUDEVICE_TRACE"); path && *path) {
    c->trace = std::fopen(path, "a");
    if (c->trace == nullptr) badConfiguration("CPUDEVICE_TRACE", path);
  }
  config = c;
  return c;
}

const Configuration& configuration() {
  std::lock_guard<std::mutex> lock(configMutex);
  if (config == nullptr) readConfiguration();
  return *config;
}

// Device memory is capped so that an allocation too large for the machine fails cleanly
// instead of being overcommitted.
size_t deviceMemoryBytes() {
  static const size_t bytes = static_cast<size_t>(sysconf(_SC_PHYS_PAGES)) * sysconf(_SC_PAGESIZE) / 2;
  return bytes;
}

// The live allocation that holds [p, p + count), or null. Caller holds memoryMutex.
const Allocation* findRange(const void* p, size_t count) {
  const auto address = reinterpret_cast<uintptr_t>(p);
  auto it = allocations.upper_bound(address);
  if (it == allocations.begin()) return nullptr;
  --it;
  const size_t offset = address - it->first;
  if (offset > it->second.size || count > it->second.size - offset) return nullptr;
  return &it->second;
}

bool isDeviceRange(const void* p, size_t count) {
  std::lock_guard<std::mutex> lock(memoryMutex);
  return findRange(p, count) != nullptr;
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

unsigned workerCount() { return configuration().workers; }

void reconfigure() {
  std::lock_guard<std::mutex> lock(configMutex);
  if (config && config->trace) std::fclose(config->trace);
  delete config;
  readConfiguration();
  callCounts.clear();
}

cudaError_t injectedFault(const char* operation) {
  const Configuration& c = configuration();
  if (c.faults.empty()) return cudaSuccess;
  std::lock_guard<std::mutex> lock(configMutex);
  const unsigned long call = ++callCounts[operation];
  for (const Fault& f : c.faults)
    if (f.call == call && f.operation == operation) return f.error;
  return cudaSuccess;
}

bool tracing() { return configuration().trace != nullptr; }

cudaError_t finish(const char* operation, cudaError_t status, const std::string& details) {
  if (status != cudaSuccess) hostThread.lastError = status;
  if (FILE* trace = configuration().trace) {
    std::lock_guard<std::mutex> lock(traceMutex);
    std::fprintf(trace, "%s%s%s -> %d\n", operation, details.empty() ? "" : " ", details.c_str(), status);
    std::fflush(trace);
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
  std::lock_guard<std::mutex> lock(memoryMutex);
  const auto address = reinterpret_cast<uintptr_t>(p);
  auto it = allocations.upper_bound(address);
  if (it != allocations.begin()) {
    --it;
    const size_t offset = address - it->first;
    if (offset <= it->second.size) return "A" + std::to_string(it->second.serial) + "+" + std::to_string(offset);
  }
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
      prop->multiProcessorCount = configuration().devices[device].multiProcessorCount;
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
  cudaError_t status = injectedFault("cudaDeviceReset");
  if (status == cudaSuccess) {
    std::lock_guard<std::mutex> lock(cpudevice::memoryMutex);
    for (auto it = cpudevice::allocations.begin(); it != cpudevice::allocations.end();) {
      if (it->second.owner == hostThread.serial) {
        cpudevice::liveBytes -= it->second.size;
        std::free(reinterpret_cast<void*>(it->first));
        it = cpudevice::allocations.erase(it);
      } else {
        ++it;
      }
    }
    hostThread.device = 0;
    hostThread.lastError = hostThread.kernelFault = cudaSuccess;
  }
  return finish("cudaDeviceReset", status, "");
}

cudaError_t cudaMalloc(void** devPtr, size_t size) {
  using namespace cpudevice;
  cudaError_t status = injectedFault("cudaMalloc");
  std::string details = "bytes=" + std::to_string(size);
  if (status == cudaSuccess) {
    std::lock_guard<std::mutex> lock(memoryMutex);
    void* p = nullptr;
    if (size == 0) {
      *devPtr = nullptr;
    } else if (size > deviceMemoryBytes() - liveBytes || posix_memalign(&p, 256, size) != 0) {
      status = cudaErrorMemoryAllocation;
    } else {
      allocations[reinterpret_cast<uintptr_t>(p)] = {size, ++allocationSerial, hostThread.serial};
      liveBytes += size;
      *devPtr = p;
      details += " ptr=A" + std::to_string(allocationSerial);
    }
  }
  return finish("cudaMalloc", status, details);
}

cudaError_t cudaFree(void* devPtr) {
  using namespace cpudevice;
  cudaError_t status = injectedFault("cudaFree");
  const std::string details = "ptr=" + describePointer(devPtr);
  if (status == cudaSuccess && devPtr != nullptr) {
    std::lock_guard<std::mutex> lock(memoryMutex);
    auto it = allocations.find(reinterpret_cast<uintptr_t>(devPtr));
    if (it == allocations.end()) {
      status = cudaErrorInvalidDevicePointer;
    } else {
      liveBytes -= it->second.size;
      allocations.erase(it);
      std::free(devPtr);
    }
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
    if (direction == nullptr)
      status = cudaErrorInvalidMemcpyDirection;
    else if ((dstOnDevice && !isDeviceRange(dst, count)) || (srcOnDevice && !isDeviceRange(src, count)))
      status = cudaErrorInvalidValue;
    else
      copyOrFill(dst, src, 0, count);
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
    if (isDeviceRange(devPtr, count))
      copyOrFill(devPtr, nullptr, value, count);
    else
      status = cudaErrorInvalidValue;
  }
  return finish("cudaMemset", status, details);
}

cudaError_t cudaGetLastError() {
  cudaError_t status = injectedFault("cudaGetLastError");
  if (status == cudaSuccess) status = hostThread.lastError;
  hostThread.lastError = cudaSuccess;
  // Not through finish(): reading the last error must not set it again.
  if (FILE* trace = configuration().trace) {
    std::lock_guard<std::mutex> lock(cpudevice::traceMutex);
    std::fprintf(trace, "cudaGetLastError -> %d\n", status);
    std::fflush(trace);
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
