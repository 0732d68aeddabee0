// What the C++ tests need of the system beyond standard C++: setting environment variables,
// counting the process's threads by the name they gave themselves, and how a death test's
// child ended.
#pragma once

#include <cstdlib>
#include <string>

#if defined(_WIN32)
#include <process.h>
#include <windows.h>
#include <tlhelp32.h>

inline int getpid() { return _getpid(); }
inline int setenv(const char* name, const char* value, int) { return _putenv_s(name, value); }
inline int unsetenv(const char* name) { return _putenv_s(name, ""); }
// The C runtime removes a variable set to the empty string.
constexpr bool kEmptyVariablesExist = false;

inline int threadsNamed(const std::string& name) {
  using GetDescription = HRESULT(WINAPI*)(HANDLE, PWSTR*);
  const auto describe = reinterpret_cast<GetDescription>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetThreadDescription")));
  const std::wstring wanted(name.begin(), name.end());
  int count = 0;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
    if (entry.th32OwnerProcessID != GetCurrentProcessId()) continue;
    HANDLE thread = OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ThreadID);
    PWSTR description = nullptr;
    if (thread && describe && SUCCEEDED(describe(thread, &description)) && description) {
      count += wanted == description;
      LocalFree(description);
    }
    if (thread) CloseHandle(thread);
  }
  CloseHandle(snapshot);
  return count;
}

// A process that a fault ended exits with its NTSTATUS code, an access violation's or a
// stack overflow's.
inline bool endedByMemoryFault(int status) { return (static_cast<unsigned>(status) & 0xC0000000u) == 0xC0000000u; }

// What exit(-1) leaves as a child's exit code.
constexpr int kExitMinusOne = -1;
#else
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>

inline int threadsNamed(const std::string& name) {
  int count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    count += std::getline(comm, line) && line == name;
  }
  return count;
}

// Killed by SIGSEGV or SIGBUS, or AddressSanitizer's report of it (exit 1).
inline bool endedByMemoryFault(int status) {
  return (WIFSIGNALED(status) && (WTERMSIG(status) == SIGSEGV || WTERMSIG(status) == SIGBUS)) ||
         (WIFEXITED(status) && WEXITSTATUS(status) == 1);
}

constexpr int kExitMinusOne = 255;
constexpr bool kEmptyVariablesExist = true;
#endif
