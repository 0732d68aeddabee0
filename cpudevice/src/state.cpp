// The CPU device's state: the settings read from the environment, each host thread's
// state, the table of device memory, and the services on them that the runtime calls and
// the launcher share (faults, trace, ranges in use).
#include "state.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform.h"

namespace cpudevice {

thread_local HostThreadState hostThread;
// Allocated with new and bound to a reference, so no destructor is registered for it and the mutex
// and table outlive the static destructors that exit() runs.
Memory& memory = *new Memory;

namespace {

struct ErrorInfo {
  cudaError_t code;
  const char* name;
  const char* text;
};

// Searched by code in errorText and by name in parseError. A code without a row has no text,
// though a fault plan can still give it as a number.
constexpr ErrorInfo kErrors[] = {
    {cudaSuccess, "cudaSuccess", "no error"},
    {cudaErrorInvalidValue, "cudaErrorInvalidValue", "an argument is outside its valid range"},
    {cudaErrorMemoryAllocation, "cudaErrorMemoryAllocation", "device memory could not be allocated"},
    {cudaErrorInvalidConfiguration, "cudaErrorInvalidConfiguration",
     "the launch configuration is not valid for the device"},
    {cudaErrorInvalidPitchValue, "cudaErrorInvalidPitchValue",
     "a pitch is below the copy's width or above the largest the device takes"},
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

// The lowest compute capability that device code is built for (__CUDA_ARCH_LIST__), in the
// same units: 750 is 7.5.
constexpr int kLowestArchitecture = __CUDA_ARCH_LIST__;

// Caps the detected CPU count and is the largest value accepted from CPUDEVICE_WORKERS; a larger
// setting there is refused, not lowered to fit.
constexpr unsigned kMaxWorkers = 1024;

// Guards the building and replacing of the settings and also memory.callCounts. It is not
// recursive, so code that holds it may call configuration() only once the settings exist.
std::mutex configMutex;
std::atomic<Configuration*> config{nullptr};

// Does not return, so the parsers use their parsed values right after the check that calls it.
[[noreturn]] void badConfiguration(const char* variable, const char* value) {
  endProcess(2, "cpudevice: cannot read %s=\"%s\"\n", variable, value);
}

// A decimal number from 1 to `max`, digits only; false for anything else.
bool parseCount(const std::string& text, long long max, long long* number) {
  // The limit of 12 digits keeps std::stoll from overflowing whatever `max` is. The empty text
  // needs its own test, because find_first_not_of finds nothing wrong in it; signs and spaces fail
  // as non-digits.
  if (text.empty() || text.size() > 12 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  *number = std::stoll(text);
  return *number >= 1 && *number <= max;
}

// The operations that a fault plan can name: every runtime call the device offers.
constexpr const char* kOperations[] = {
    "cudaGetDeviceCount", "cudaGetDeviceProperties", "cudaDeviceGetAttribute", "cudaSetDevice", "cudaDeviceReset",
    "cudaMalloc", "cudaFree", "cudaMemcpy", "cudaMemcpy2D", "cudaMemcpyToSymbol", "cudaMemset", "cudaLaunchKernel",
    "cudaGetLastError", "cudaDeviceSynchronize",
    // The system calls that map the GPU-threads engine's fiber stacks and set their guards,
    // and the start of each worker thread.
    "mmap", "mprotect", "workerStart"};

// Tries the names first, then a plain number. Success cannot be injected: its name is skipped and
// then fails as a number, and 0 is below parseCount's minimum of 1.
cudaError_t parseError(const std::string& text, const char* value) {
  for (const ErrorInfo& e : kErrors)
    if (text == e.name && e.code != cudaSuccess) return e.code;
  long long code = 0;
  if (!parseCount(text, INT32_MAX, &code)) badConfiguration("CPUDEVICE_FAULTS", value);
  return static_cast<cudaError_t>(code);
}

// Keeps empty parts: "a,,b" gives "a", "" and "b", and an empty text gives one empty part. A stray
// comma therefore reaches the callers as an empty item, which they refuse.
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
  // With the variable unset there is one device with as many multiprocessors as workers and the
  // default compute capability of Device.
  if (value == nullptr) return {{1000000, static_cast<int>(workers)}};
  // An empty list makes validDevice false for every index, so kernelImageStatus answers
  // cudaErrorNoDevice.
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

// Each item reads operation:call=error, so "cudaMalloc:3=cudaErrorMemoryAllocation" makes the
// third counted cudaMalloc fail. Unlike the device list, an empty value is accepted and means no
// faults.
std::vector<Fault> parseFaults(const char* value) {
  std::vector<Fault> faults;
  if (value == nullptr || *value == '\0') return faults;
  for (const std::string& item : split(value, ',')) {
    const size_t colon = item.find(':');
    // Searched from the colon on, so that the call number lies between the two. Without a colon
    // the result does not matter: the next check refuses the item.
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

// Runs under configMutex with the settings possibly still unset, so nothing here may call
// configuration(): that would lock the mutex a second time.
Configuration* readConfiguration() {
  auto* c = new Configuration;
  // The worker count is settled before the devices are parsed, since the default device takes its
  // multiprocessor count from it.
  c->workers = std::clamp(usableCpus(), 1u, kMaxWorkers);
  if (const char* workers = std::getenv("CPUDEVICE_WORKERS")) {
    long long n = 0;
    if (parseCount(workers, kMaxWorkers, &n))
      c->workers = static_cast<unsigned>(n);
    else if (kTestSwitches)
      badConfiguration("CPUDEVICE_WORKERS", workers);
  }
  // Without the test switches the other fields keep their defaults: host kernels on, no faults, no
  // trace, and workers that end after 5000 idle milliseconds.
  if (!kTestSwitches) {
    c->devices = parseDevices(nullptr, c->workers);
    return c;
  }
  if (const char* engine = std::getenv("CPUDEVICE_ENGINE")) {
    if (std::strcmp(engine, "host") != 0 && std::strcmp(engine, "threads") != 0)
      badConfiguration("CPUDEVICE_ENGINE", engine);
    c->hostKernels = std::strcmp(engine, "host") == 0;
  }
  if (const char* idle = std::getenv("CPUDEVICE_IDLE_END_MS")) {
    long long ms = 0;
    // From 1 ms to one hour; 0 is refused, so the idle end cannot be switched off this way.
    if (!parseCount(idle, 3600 * 1000, &ms)) badConfiguration("CPUDEVICE_IDLE_END_MS", idle);
    c->idleEndMilliseconds = static_cast<unsigned>(ms);
  }
  c->devices = parseDevices(std::getenv("CPUDEVICE_DEVICES"), c->workers);
  c->faults = parseFaults(std::getenv("CPUDEVICE_FAULTS"));
  // A new file of this user's alone: never an existing file, a link or a FIFO.
  if (const char* path = std::getenv("CPUDEVICE_TRACE"); path && *path) {
    c->trace = createPrivateFile(path);
    if (c->trace < 0) badConfiguration("CPUDEVICE_TRACE", path);
  }
  return c;
}

// Read once; after that a runtime call finds it without taking a lock.




}  // namespace

const char* errorText(cudaError_t error) {
  for (const ErrorInfo& e : kErrors)
    if (e.code == error) return e.text;
  return nullptr;
}

void traceLine(int fd, const std::string& line) { appendToFile(fd, line); }

const Configuration& configuration() {
  // The acquire pairs with the release store below: a thread that sees the pointer also sees the
  // filled-in settings behind it.
  if (const Configuration* c = config.load(std::memory_order_acquire)) return *c;
  std::lock_guard<std::mutex> lock(configMutex);
  // Checked again under the lock, because another thread may have stored the settings while this
  // one waited. Without this they would be read twice and the trace file created twice.
  if (config.load(std::memory_order_relaxed) == nullptr) config.store(readConfiguration(), std::memory_order_release);
  return *config.load(std::memory_order_relaxed);
}

size_t deviceMemoryBytes() {
  static const size_t bytes = physicalMemoryBytes() / 2;
  return bytes;
}

// Live allocations do not overlap, so only the one with the greatest base at or below the address
// can hold it. That is the entry just before upper_bound's.
Allocation* findRange(const void* p, size_t count) {
  const auto address = reinterpret_cast<uintptr_t>(p);
  auto it = memory.live.upper_bound(address);
  if (it == memory.live.begin()) return nullptr;
  Allocation* a = std::prev(it)->second;
  const size_t offset = address - a->base;
  // Subtracting instead of adding offset and count keeps a huge count from wrapping around. With
  // size 256 and offset 240, a count of 16 fits and 17 does not; offset 256 passes only with count
  // 0.
  if (offset > a->size || count > a->size - offset) return nullptr;
  return a;
}

// The memory and the Allocation stay valid for the operations still counted as users;
// destroyWhenUnused releases both later. The iterator is dead after the erase, so the pointer is
// read first.
Allocation* retire(std::map<uintptr_t, Allocation*>::iterator it) {
  Allocation* a = it->second;
  memory.live.erase(it);
  memory.liveBytes -= a->size;
  return a;
}

void destroyWhenUnused(std::unique_lock<std::mutex>& lock, Allocation* a) {
  // The wait gives up the mutex while it sleeps, which lets releaseRange count down. The
  // allocation must be retired already, or acquireRange could still add users. The lock is held
  // again on return.
  memory.usersDone.wait(lock, [a] { return a->users == 0; });
  freeAligned(reinterpret_cast<void*>(a->base));
  delete a;
}

bool validDevice(int device) {
  return device >= 0 && static_cast<size_t>(device) < configuration().devices.size();
}

unsigned configuredWorkers() { return configuration().workers; }
unsigned idleEndMilliseconds() { return configuration().idleEndMilliseconds; }

void endProcess(int status, const char* format, ...) {
  // Taken before printing and kept through exit, so no other thread's stdio output can split or
  // follow the message. The thread that owns a stream's lock can still print to it.
  lockStderrForGood();
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::exit(status);
}

cudaError_t kernelImageStatus() {
  if (!validDevice(hostThread.device)) return cudaErrorNoDevice;
  const Device& d = configuration().devices[static_cast<size_t>(hostThread.device)];
  // Capability 8.6 becomes 8 * 100 + 6 * 10 = 860; with a lowest architecture of 750, 7.5 just
  // passes and 7.0, at 700, does not.
  return d.major * 100 + d.minor * 10 >= kLowestArchitecture ? cudaSuccess : cudaErrorNoKernelImageForDevice;
}

// Deletes the old settings, so no reference from configuration() may be in use across this call.
// Live allocations stay, and call counts start again from 1.
void reconfigure() {
  std::lock_guard<std::mutex> lock(configMutex);
  if (Configuration* old = config.exchange(readConfiguration())) {
    if (old->trace >= 0) closeFile(old->trace);
    delete old;
  }
  memory.callCounts.clear();
  // Still under configMutex: this reads the settings through configuration(), which returns
  // without locking because the new ones are already stored. Running workers take over the idle
  // time only; a new worker count waits until they are next started.
  workerSettingsChanged();
}

cudaError_t injectedFault(const char* operation) {
  // Fetched before the lock below, since configuration() may need the same mutex.
  const Configuration& c = configuration();
  if (c.faults.empty()) return cudaSuccess;
  std::lock_guard<std::mutex> lock(configMutex);
  // Counted per operation over all threads, and only while a plan exists. A new entry starts at 0,
  // so the first call is number 1, and a fault for call 2 hits that call alone.
  const unsigned long call = ++memory.callCounts[operation];
  for (const Fault& f : c.faults)
    if (f.call == call && f.operation == operation) return f.error;
  return cudaSuccess;
}

// The lookup and the count happen under one lock, so no free can come between them. Each range
// found needs one releaseRange.
Allocation* acquireRange(const void* p, size_t count) {
  std::lock_guard<std::mutex> lock(memory.mutex);
  Allocation* a = findRange(p, count);
  if (a) ++a->users;
  return a;
}

// Null, acquireRange's answer for an unknown range, is accepted. After its release a caller must
// not touch the allocation, which a waiting free may delete. All frees share usersDone, so every
// waiter is woken and checks its own count.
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

bool tracing() { return configuration().trace >= 0; }

cudaError_t finish(const char* operation, cudaError_t status, const std::string& details) {
  // Success leaves an earlier error in place, so a failure is not lost to the calls that follow
  // it.
  if (status != cudaSuccess) hostThread.lastError = status;
  if (const int trace = configuration().trace; trace >= 0) {
    // Details "A1+0" on a successful cudaFree give "cudaFree A1+0 -> 0"; empty details leave out
    // their space too.
    traceLine(trace, std::string(operation) + (details.empty() ? "" : " ") + details + " -> " +
                         std::to_string(status) + "\n");
  }
  return status;
}

void recordKernelTraffic(unsigned long long bytesRead, unsigned long long bytesWritten) {
  Traffic& t = hostThread.traffic;
  constexpr unsigned kept = sizeof t.recentLaunches / sizeof t.recentLaunches[0];
  // Once the array is full, everything moves down one place and the oldest launch drops out.
  // Copying forward is right for this overlap, as the target starts before the source. `launches`
  // goes on counting past the array's size.
  if (t.launches >= kept) std::copy(t.recentLaunches + 1, t.recentLaunches + kept, t.recentLaunches);
  t.recentLaunches[std::min(t.launches, kept - 1)] = {bytesRead, bytesWritten};
  ++t.launches;
}

Traffic takeTraffic() { return std::exchange(hostThread.traffic, Traffic{}); }

void recordKernelFault(cudaError_t error) {
  // The first fault stands; later ones, often its consequences, do not replace it.
  if (hostThread.kernelFault == cudaSuccess) hostThread.kernelFault = error;
}

std::string describePointer(const void* p) {
  if (p == nullptr) return "null";
  std::lock_guard<std::mutex> lock(memory.mutex);
  // A count of 0 also matches the address just past the end: for allocation 3 of 256 bytes that
  // reads "A3+256". The caller must not hold memory.mutex, which is locked here.
  if (const Allocation* a = findRange(p, 0))
    return "A" + std::to_string(a->serial) + "+" + std::to_string(reinterpret_cast<uintptr_t>(p) - a->base);
  return "host";
}

}  // namespace cpudevice
