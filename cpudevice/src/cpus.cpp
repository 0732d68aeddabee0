// How many CPUs the process may use, as the JVM's availableProcessors() counts them: those
// of its affinity mask, fewer where a cgroup's CPU quota allows less time than that.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "device.h"

namespace cpudevice {
namespace {

// A small file's text, or "" when it cannot be read. (Plain reads: the shipped library links
// no iostreams.)
std::string readSmallFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0 && text.size() < 65536;) text.append(buffer, size_t(n));
  ::close(fd);
  return text;
}

// CPUs' worth of time, rounded up, that a quota of `quota` per `period` allows; 0 for none.
unsigned cpusOfQuota(long long quota, long long period) {
  if (quota <= 0 || period <= 0) return 0;
  return static_cast<unsigned>(std::min<long long>((quota + period - 1) / period, 1 << 20));
}

// The quota set on one cgroup folder: cpu.max in cgroup v2 ("max 100000" or "200000
// 100000"), cpu.cfs_quota_us over cpu.cfs_period_us in v1 (-1 for none); 0 for none.
unsigned folderQuota(const std::string& folder) {
  char quota[32] = {};
  long long period = 0;
  if (std::sscanf(readSmallFile(folder + "/cpu.max").c_str(), "%31s %lld", quota, &period) == 2)
    return std::string(quota) == "max" ? 0 : cpusOfQuota(std::atoll(quota), period);
  const std::string v1Quota = readSmallFile(folder + "/cpu.cfs_quota_us"),
                    v1Period = readSmallFile(folder + "/cpu.cfs_period_us");
  if (!v1Quota.empty() && !v1Period.empty()) return cpusOfQuota(std::atoll(v1Quota.c_str()), std::atoll(v1Period.c_str()));
  return 0;
}

// The tightest quota on the process's cgroup and its ancestors, in whichever of the usual
// places the cpu controller is mounted (inside a container the cgroup is often the mount's
// root); 0 for none.
unsigned cgroupCpuQuota() {
  const std::string cgroups = readSmallFile("/proc/self/cgroup");
  unsigned tightest = 0;
  for (size_t start = 0, end; start < cgroups.size(); start = end + 1) {
    end = cgroups.find('\n', start);
    if (end == std::string::npos) end = cgroups.size();
    const std::string line = cgroups.substr(start, end - start);
    const size_t first = line.find(':'), second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    const std::string controllers = "," + line.substr(first + 1, second - first - 1) + ",";
    std::string path = line.substr(second + 1);
    const char* const* mounts = nullptr;
    static const char* const v2[] = {"/sys/fs/cgroup", "/sys/fs/cgroup/unified", nullptr};
    static const char* const v1[] = {"/sys/fs/cgroup/cpu", "/sys/fs/cgroup/cpu,cpuacct", "/sys/fs/cgroup/cpuacct,cpu",
                                     nullptr};
    if (controllers == ",,") mounts = v2;
    else if (controllers.find(",cpu,") != std::string::npos) mounts = v1;
    else continue;
    for (;;) {
      for (const char* const* mount = mounts; *mount; ++mount)
        if (const unsigned cpus = folderQuota(*mount + path); cpus != 0)
          tightest = tightest == 0 ? cpus : std::min(tightest, cpus);
      if (path.empty() || path == "/") break;
      path.erase(path.find_last_of('/'));
    }
  }
  return tightest;
}

}  // namespace

unsigned usableCpus() {
  unsigned cpus = std::max(1u, std::thread::hardware_concurrency());
  cpu_set_t mask;
  if (sched_getaffinity(0, sizeof mask, &mask) == 0) cpus = std::max(1, CPU_COUNT(&mask));
  if (const unsigned quota = cgroupCpuQuota(); quota != 0) cpus = std::min(cpus, quota);
  return cpus;
}

}  // namespace cpudevice
