// What the CPU device needs of the operating system, one file per system: linux/platform.cpp
// (and linux/cpus.cpp), windows/platform.cpp. The rest of the device is the same everywhere.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace cpudevice {

// The CPUs this process may use, as the JVM's availableProcessors() counts them.
unsigned usableCpus();

// Waits while `word` holds `expected`: returns when woken, at once when it holds another
// value, or spuriously.
void waitOnWord(std::atomic<uint32_t>& word, uint32_t expected);
// The same with a timeout; whether the wait ended for lack of a wake-up within it.
bool waitOnWordFor(std::atomic<uint32_t>& word, uint32_t expected, std::chrono::milliseconds timeout);
// Wakes up to `count` threads waiting on `word`.
void wakeOnWord(std::atomic<uint32_t>& word, int count);

// The device's own threads (its workers), named "cpudevice". They take none of the signals
// meant for the process, only the faults of their own code (a handler would run on a small
// fiber stack); each keeps the library loaded until it has exited, so that unloading it
// never waits for one of them. False when no thread could be started.
using DeviceThread = uintptr_t;
bool startDeviceThread(void (*body)(void* argument), void* argument, DeviceThread* thread);
void joinDeviceThread(DeviceThread thread);
void detachDeviceThread(DeviceThread thread);
// Whether a library that is being unloaded must stop its idle workers itself (they would be
// left in code about to go); false where each worker keeps the library loaded until it ends.
extern const bool kUnloadStopsWorkers;

// While one lives, the calling thread takes no asynchronous signals (a caller that runs
// device code on fibers itself).
class SignalsBlocked {
 public:
  SignalsBlocked();
  ~SignalsBlocked();
  SignalsBlocked(const SignalsBlocked&) = delete;
  SignalsBlocked& operator=(const SignalsBlocked&) = delete;

 private:
  [[maybe_unused]] alignas(8) unsigned char saved_[128];  // what the thread took before
};

// The calling thread's own stack: its lowest address and size (0 where unknown).
void currentThreadStack(const void** bottom, size_t* bytes);

// Address space for fiber stacks, not usable until each stack is readied; null when none
// can be had.
char* reserveStacks(size_t bytes);
void releaseStacks(char* region, size_t bytes);
// Makes [guard + guardBytes, guard + guardBytes + stackBytes) a usable stack with `guard`
// below it, a range that no access may touch; false when the system refuses (the process
// is out of mappings or memory).
bool readyStack(char* guard, size_t guardBytes, size_t stackBytes);

// The calling thread's instance of the static __shared__ arrays (their own section of the
// library's thread-local storage), empty where the device code has none.
struct ByteRange {
  unsigned char* begin = nullptr;
  size_t size = 0;
};
ByteRange staticSharedMemory();

// Device memory: host memory with the alignment a GPU's allocations have.
void* allocateAligned(size_t bytes, size_t alignment);  // null when it cannot
void freeAligned(void* p);
size_t physicalMemoryBytes();

// A new file of this user's alone (never an existing file, a link or a pipe), open for
// appending; -1 when it cannot be made.
int createPrivateFile(const char* path);
void appendToFile(int file, const std::string& text);
void closeFile(int file);

// Takes the C library's lock on stderr, which every copy of the library in the process
// shares, and never gives it back (its owner is about to end the process).
void lockStderrForGood();

}  // namespace cpudevice
