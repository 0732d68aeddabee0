// The CPU device on Windows (8 and later, x64): Win32 threads, WaitOnAddress, reserved
// address space for fiber stacks.
#include "../platform.h"

#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <algorithm>
#include <bitset>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <malloc.h>
#include <thread>

// The static __shared__ arrays lie in .tls$CPUDEVICE_SHARED_B (cuda_runtime.h); the linker
// orders a .tls section's parts by name, so these two bracket them in every thread's copy of
// the TLS template.
__attribute__((section(".tls$CPUDEVICE_SHARED_A"), used)) static thread_local unsigned char sharedArraysBegin;
__attribute__((section(".tls$CPUDEVICE_SHARED_C"), used)) static thread_local unsigned char sharedArraysEnd;

namespace cpudevice {

unsigned usableCpus() {
  unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
  // A process in one processor group (every one but those that ask for more) has that
  // group's CPUs of its affinity mask.
  USHORT groups[4];
  USHORT groupCount = 4;
  DWORD_PTR processMask = 0, systemMask = 0;
  if (GetProcessGroupAffinity(GetCurrentProcess(), &groupCount, groups) && groupCount == 1 &&
      GetProcessAffinityMask(GetCurrentProcess(), &processMask, &systemMask) && processMask != 0)
    cpus = static_cast<unsigned>(std::bitset<64>(processMask).count());
  // A job object's hard cap on CPU time, in hundredths of a percent of all the machine's CPUs.
  JOBOBJECT_CPU_RATE_CONTROL_INFORMATION rate{};
  if (QueryInformationJobObject(nullptr, JobObjectCpuRateControlInformation, &rate, sizeof rate, nullptr) &&
      (rate.ControlFlags & JOB_OBJECT_CPU_RATE_CONTROL_ENABLE)) {
    unsigned long long hundredths = 0;
    if (rate.ControlFlags & JOB_OBJECT_CPU_RATE_CONTROL_HARD_CAP) hundredths = rate.CpuRate;
    else if (rate.ControlFlags & JOB_OBJECT_CPU_RATE_CONTROL_MIN_MAX_RATE) hundredths = HIWORD(rate.CpuRate);  // MaxRate
    const unsigned long long machine = GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
    if (hundredths != 0 && hundredths < 10000)
      cpus = std::min<unsigned>(cpus, static_cast<unsigned>(std::max(1ULL, (hundredths * machine + 9999) / 10000)));
  }
  return cpus;
}

void waitOnWord(std::atomic<uint32_t>& word, uint32_t expected) {
  WaitOnAddress(&word, &expected, sizeof expected, INFINITE);
}

bool waitOnWordFor(std::atomic<uint32_t>& word, uint32_t expected, std::chrono::milliseconds timeout) {
  return !WaitOnAddress(&word, &expected, sizeof expected, static_cast<DWORD>(timeout.count())) &&
         GetLastError() == ERROR_TIMEOUT;
}

void wakeOnWord(std::atomic<uint32_t>& word, int count) {
  if (count == INT_MAX) return WakeByAddressAll(&word);
  for (int i = 0; i < count; ++i) WakeByAddressSingle(&word);
}

namespace {

struct ThreadStart {
  void (*body)(void*);
  void* argument;
  HMODULE library;  // this library, counted once more for the thread
};

// A thread ends by giving back its count on the library and exiting in one call: when it
// holds the last one (the JVM has unloaded the library meanwhile), the library goes with it,
// after its last instruction has run. Unloading never has to wait for a thread, which under
// the loader's lock could not end.
DWORD WINAPI runDeviceThread(void* s) {
  const ThreadStart what = *static_cast<ThreadStart*>(s);
  delete static_cast<ThreadStart*>(s);
  what.body(what.argument);
  FreeLibraryAndExitThread(what.library, 0);
}

}  // namespace

bool startDeviceThread(void (*body)(void* argument), void* argument, DeviceThread* thread) {
  HMODULE library = nullptr;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&runDeviceThread),
                          &library))
    return false;
  auto* start = new ThreadStart{body, argument, library};
  HANDLE handle = CreateThread(nullptr, 0, runDeviceThread, start, 0, nullptr);
  if (handle == nullptr) {
    delete start;
    FreeLibrary(library);
    return false;
  }
  // Named where the system can (Windows 10 1607 and later).
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  if (auto describe = reinterpret_cast<SetDescription>(
          reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription"))))
    describe(handle, L"cpudevice");
  *thread = reinterpret_cast<DeviceThread>(handle);
  return true;
}

void joinDeviceThread(DeviceThread thread) {
  WaitForSingleObject(reinterpret_cast<HANDLE>(thread), INFINITE);
  CloseHandle(reinterpret_cast<HANDLE>(thread));
}

void detachDeviceThread(DeviceThread thread) { CloseHandle(reinterpret_cast<HANDLE>(thread)); }

const bool kUnloadStopsWorkers = false;

// Windows has no asynchronous signals to block.
SignalsBlocked::SignalsBlocked() {}
SignalsBlocked::~SignalsBlocked() {}

void currentThreadStack(const void** bottom, size_t* bytes) {
  ULONG_PTR low = 0, high = 0;
  GetCurrentThreadStackLimits(&low, &high);
  *bottom = reinterpret_cast<const void*>(low);
  *bytes = high - low;
}

// Reserved, not committed: a stack is committed when it is readied, and the reserved range
// below it stays a guard that faults at any access.
char* reserveStacks(size_t bytes) { return static_cast<char*>(VirtualAlloc(nullptr, bytes, MEM_RESERVE, PAGE_NOACCESS)); }

void releaseStacks(char* region, size_t) { VirtualFree(region, 0, MEM_RELEASE); }

bool readyStack(char* guard, size_t guardBytes, size_t stackBytes) {
  return VirtualAlloc(guard + guardBytes, stackBytes, MEM_COMMIT, PAGE_READWRITE) != nullptr;
}

ByteRange staticSharedMemory() {
  ByteRange range;
  const auto begin = reinterpret_cast<uintptr_t>(&sharedArraysBegin) + 1;
  const auto end = reinterpret_cast<uintptr_t>(&sharedArraysEnd);
  if (end > begin) range = {reinterpret_cast<unsigned char*>(begin), end - begin};
  return range;
}

void* allocateAligned(size_t bytes, size_t alignment) { return _aligned_malloc(bytes, alignment); }

void freeAligned(void* p) { _aligned_free(p); }

size_t physicalMemoryBytes() {
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof status;
  return GlobalMemoryStatusEx(&status) ? static_cast<size_t>(status.ullTotalPhys) : size_t{1} << 30;
}

// _O_EXCL fails on any existing name, a link's too; a new file takes the user's default ACL.
int createPrivateFile(const char* path) {
  return _open(path, _O_WRONLY | _O_APPEND | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
}

void appendToFile(int file, const std::string& text) {
  for (size_t done = 0; done < text.size();) {
    const int n = _write(file, text.data() + done, static_cast<unsigned>(std::min<size_t>(text.size() - done, INT_MAX)));
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

void closeFile(int file) { _close(file); }

void lockStderrForGood() { _lock_file(stderr); }

}  // namespace cpudevice
