// How many CPUs the process may use, as the JVM's availableProcessors() counts them: those
// of its affinity mask, fewer where a cgroup's CPU quota allows less time than that.
#include <sched.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "device.h"

namespace cpudevice {
namespace {

// CPUs' worth of time, rounded up, that a quota of `quota` per `period` allows; 0 for none.
unsigned cpusOfQuota(long long quota, long long period) {
  if (quota <= 0 || period <= 0) return 0;
  return static_cast<unsigned>(std::min<long long>((quota + period - 1) / period, 1 << 20));
}

// The quota set on one cgroup folder: cpu.max in cgroup v2 ("max 100000" or "200000
// 100000"), cpu.cfs_quota_us over cpu.cfs_period_us in v1 (-1 for none); 0 for none.
unsigned folderQuota(const std::string& folder) {
  std::ifstream max(folder + "/cpu.max");
  std::string quota;
  long long period = 0;
  if (max >> quota >> period) return quota == "max" ? 0 : cpusOfQuota(std::atoll(quota.c_str()), period);
  long long v1Quota = 0, v1Period = 0;
  std::ifstream quotaFile(folder + "/cpu.cfs_quota_us"), periodFile(folder + "/cpu.cfs_period_us");
  if (quotaFile >> v1Quota && periodFile >> v1Period) return cpusOfQuota(v1Quota, v1Period);
  return 0;
}

// The tightest quota on the process's cgroup and its ancestors, in whichever of the usual
// places the cpu controller is mounted (inside a container the cgroup is often the mount's
// root); 0 for none.
unsigned cgroupCpuQuota() {
  std::ifstream cgroups("/proc/self/cgroup");
  unsigned tightest = 0;
  for (std::string line; std::getline(cgroups, line);) {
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
