// The CPU device on Linux (glibc 2.17 and later).
#include "../platform.h"

#include <fcntl.h>
#include <link.h>
#include <linux/futex.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>

// The bounds of the static __shared__ arrays' section, which the linker provides when the
// device code has any.
extern "C" __attribute__((weak)) char __start_cpudevice_shared[];
extern "C" __attribute__((weak)) char __stop_cpudevice_shared[];

namespace cpudevice {

void waitOnWord(std::atomic<uint32_t>& word, uint32_t expected) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

bool waitOnWordFor(std::atomic<uint32_t>& word, uint32_t expected, std::chrono::milliseconds timeout) {
  const timespec relative{static_cast<time_t>(timeout.count() / 1000), static_cast<long>(timeout.count() % 1000 * 1000000)};
  return syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, &relative, nullptr, 0) != 0 &&
         errno == ETIMEDOUT;
}

void wakeOnWord(std::atomic<uint32_t>& word, int count) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

namespace {
struct ThreadStart {
  void (*body)(void*);
  void* argument;
};
}  // namespace

bool startDeviceThread(void (*body)(void* argument), void* argument, DeviceThread* thread) {
  sigset_t asynchronous, previous;
  sigfillset(&asynchronous);
  for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS}) sigdelset(&asynchronous, fault);
  pthread_sigmask(SIG_BLOCK, &asynchronous, &previous);  // the new thread inherits the mask
  auto* start = new ThreadStart{body, argument};
  pthread_t handle;
  const bool started = pthread_create(&handle, nullptr, [](void* s) -> void* {
                         const ThreadStart what = *static_cast<ThreadStart*>(s);
                         delete static_cast<ThreadStart*>(s);
                         what.body(what.argument);
                         return nullptr;
                       }, start) == 0;
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  if (!started) {
    delete start;
    return false;
  }
  pthread_setname_np(handle, "cpudevice");
  *thread = static_cast<DeviceThread>(handle);
  return true;
}

void joinDeviceThread(DeviceThread thread) { pthread_join(static_cast<pthread_t>(thread), nullptr); }
void detachDeviceThread(DeviceThread thread) { pthread_detach(static_cast<pthread_t>(thread)); }

const bool kUnloadStopsWorkers = true;

static_assert(sizeof(sigset_t) <= sizeof(SignalsBlocked) && alignof(sigset_t) <= 8);
SignalsBlocked::SignalsBlocked() {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, reinterpret_cast<sigset_t*>(saved_));
}
SignalsBlocked::~SignalsBlocked() { pthread_sigmask(SIG_SETMASK, reinterpret_cast<sigset_t*>(saved_), nullptr); }

void currentThreadStack(const void** bottom, size_t* bytes) {
  *bottom = nullptr;
  *bytes = 0;
  pthread_attr_t attributes;
  if (pthread_getattr_np(pthread_self(), &attributes) != 0) return;
  void* lowest = nullptr;
  pthread_attr_getstack(&attributes, &lowest, bytes);
  *bottom = lowest;
  pthread_attr_destroy(&attributes);
}

// A mapping of its own, read and write from the start: a stack is readied by its guard.
// MAP_NORESERVE: untouched stack pages count against no commit limit.
char* reserveStacks(size_t bytes) {
  void* region = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  return region == MAP_FAILED ? nullptr : static_cast<char*>(region);
}

void releaseStacks(char* region, size_t bytes) { munmap(region, bytes); }

namespace {

#ifndef MADV_GUARD_INSTALL
#define MADV_GUARD_INSTALL 102
#endif
// Whether MADV_GUARD_INSTALL guards fault here (Linux 6.13 and later): a child process
// installs one and touches it. A user-mode emulator accepts the advice and does nothing.
bool guardInstallWorks(size_t bytes) {
  static const bool works = [bytes] {
    void* page = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (page == MAP_FAILED) return false;
    bool faults = false;
    if (madvise(page, bytes, MADV_GUARD_INSTALL) == 0) {
      const pid_t child = fork();
      if (child == 0) {
        const rlimit noCore{0, 0};
        setrlimit(RLIMIT_CORE, &noCore);  // the fault is the answer, not a crash to keep
        signal(SIGSEGV, SIG_DFL);         // not the JVM's handler, or a sanitizer's
        *static_cast<volatile char*>(page) = 1;
        _exit(0);
      }
      int status = 0;
      faults = child > 0 && waitpid(child, &status, 0) == child && WIFSIGNALED(status) && WTERMSIG(status) == SIGSEGV;
    }
    munmap(page, bytes);
    return faults;
  }();
  return works;
}

}  // namespace

// A guard installed without splitting the mapping where the kernel can, so that guards do
// not use up the process's mappings (vm.max_map_count), or else a PROT_NONE range of its own.
bool readyStack(char* guard, size_t guardBytes, size_t) {
  if (guardInstallWorks(guardBytes) && madvise(guard, guardBytes, MADV_GUARD_INSTALL) == 0) return true;
  return mprotect(guard, guardBytes, PROT_NONE) == 0;
}

// The section's place in the library's TLS template, carried over to the calling thread's
// TLS block.
ByteRange staticSharedMemory() {
  ByteRange range;
  if (__start_cpudevice_shared == nullptr || +__stop_cpudevice_shared == +__start_cpudevice_shared) return range;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        auto& r = *static_cast<ByteRange*>(data);
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& segment = info->dlpi_phdr[i];
          const char* image = reinterpret_cast<const char*>(info->dlpi_addr + segment.p_vaddr);
          if (segment.p_type != PT_TLS || info->dlpi_tls_data == nullptr || __start_cpudevice_shared < image ||
              __start_cpudevice_shared >= image + segment.p_memsz)
            continue;
          r.begin = static_cast<unsigned char*>(info->dlpi_tls_data) + (__start_cpudevice_shared - image);
          r.size = static_cast<size_t>(__stop_cpudevice_shared - __start_cpudevice_shared);
          return 1;
        }
        return 0;
      },
      &range);
  return range;
}

void* allocateAligned(size_t bytes, size_t alignment) {
  void* p = nullptr;
  return posix_memalign(&p, alignment, bytes) == 0 ? p : nullptr;
}

void freeAligned(void* p) { std::free(p); }

size_t physicalMemoryBytes() { return static_cast<size_t>(sysconf(_SC_PHYS_PAGES)) * sysconf(_SC_PAGESIZE); }

int createPrivateFile(const char* path) {
  return ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
}

void appendToFile(int file, const std::string& text) {
  for (size_t done = 0; done < text.size();) {
    const ssize_t n = ::write(file, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

void closeFile(int file) { ::close(file); }

void lockStderrForGood() { flockfile(stderr); }

}  // namespace cpudevice
