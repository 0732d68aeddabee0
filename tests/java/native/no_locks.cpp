/* For the loader's tests, preloaded into a JVM: a file system that keeps no locks, as NFS
   without its lock service is (every record lock answers ENOLCK); other fcntl calls go
   through. */
#include <dlfcn.h>
#include <fcntl.h>

#include <cerrno>
#include <cstdarg>

namespace {

int lockOrForward(const char* name, int fd, int cmd, void* arg) {
  if (cmd == F_GETLK || cmd == F_SETLK || cmd == F_SETLKW || cmd == F_OFD_GETLK || cmd == F_OFD_SETLK ||
      cmd == F_OFD_SETLKW) {
    errno = ENOLCK;
    return -1;
  }
  auto real = reinterpret_cast<int (*)(int, int, ...)>(dlsym(RTLD_NEXT, name));
  return real(fd, cmd, arg);
}

}  // namespace

// Both names the C library offers; the argument, where there is one, is passed on as a word.
#define QUARVEL_FCNTL(name)                            \
  extern "C" int name(int fd, int cmd, ...) {          \
    va_list args;                                      \
    va_start(args, cmd);                               \
    void* arg = va_arg(args, void*);                   \
    va_end(args);                                      \
    return lockOrForward(#name, fd, cmd, arg);         \
  }
QUARVEL_FCNTL(fcntl)
QUARVEL_FCNTL(fcntl64)
