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
#include <vector>

#include "../platform.h"

namespace cpudevice {
namespace {

// A small file's text, at most about `limit` bytes, or "" when it cannot be read. (Plain
// reads: the shipped library links no iostreams.)
std::string readSmallFile(const std::string& path, size_t limit = 65536) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0 && text.size() < limit;) text.append(buffer, size_t(n));
  ::close(fd);
  return text;
}

// The text's lines, each passed to line(begin, end).
template <class Line>
void forEachLine(const std::string& text, Line line) {
  for (size_t start = 0, end; start < text.size(); start = end + 1) {
    end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    line(text.substr(start, end - start));
  }
}

// The fields of a line that spaces separate.
std::vector<std::string> fields(const std::string& line) {
  std::vector<std::string> out;
  for (size_t start = 0, end; start < line.size(); start = end + 1) {
    end = line.find(' ', start);
    if (end == std::string::npos) end = line.size();
    if (end > start) out.push_back(line.substr(start, end - start));
  }
  return out;
}

// A path as mountinfo writes it, with its octal escapes (\040 for a space) undone.
std::string unescaped(const std::string& path) {
  std::string out;
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '\\' && i + 3 < path.size() && path.find_first_not_of("01234567", i + 1) >= i + 4) {
      out += static_cast<char>(std::strtol(path.substr(i + 1, 3).c_str(), nullptr, 8));
      i += 3;
    } else {
      out += path[i];
    }
  }
  return out;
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

// A mounted cgroup hierarchy that holds the cpu controller, as /proc/self/mountinfo states
// it: the cgroup folder at its root and where it is mounted.
struct CpuHierarchy {
  bool v2;
  std::string root, mountPoint;
};

// Every such mount, wherever it is (older distributions mount v1's under /cgroup), as the
// JVM finds them for its own count.
std::vector<CpuHierarchy> cpuHierarchies() {
  std::vector<CpuHierarchy> found;
  forEachLine(readSmallFile("/proc/self/mountinfo", 1 << 20), [&](const std::string& line) {
    // id parent major:minor root mount-point options [optional...] - type source super-options
    const std::vector<std::string> f = fields(line);
    size_t dash = 6;
    while (dash < f.size() && f[dash] != "-") ++dash;
    if (f.size() < 5 || dash + 3 >= f.size()) return;
    const std::string& type = f[dash + 1];
    const std::string options = "," + f[dash + 3] + ",";
    if (type == "cgroup2" || (type == "cgroup" && options.find(",cpu,") != std::string::npos))
      found.push_back({type == "cgroup2", unescaped(f[3]), unescaped(f[4])});
  });
  return found;
}

// The tightest quota on the process's cgroup and its ancestors within each mount of its
// hierarchy (inside a container the cgroup is often the mount's root); 0 for none.
unsigned cgroupCpuQuota() {
  const std::vector<CpuHierarchy> hierarchies = cpuHierarchies();
  unsigned tightest = 0;
  forEachLine(readSmallFile("/proc/self/cgroup"), [&](const std::string& line) {
    const size_t first = line.find(':'), second = line.find(':', first + 1);
    if (first == std::string::npos || second == std::string::npos) return;
    const std::string controllers = "," + line.substr(first + 1, second - first - 1) + ",";
    const bool v2 = controllers == ",,";
    if (!v2 && controllers.find(",cpu,") == std::string::npos) return;
    const std::string path = line.substr(second + 1);
    for (const CpuHierarchy& h : hierarchies) {
      if (h.v2 != v2) continue;
      // The cgroup's folder under the mount: the mount shows the part of the tree below its root.
      std::string below;
      if (h.root == "/") below = path == "/" ? "" : path;
      else if (path == h.root) below = "";
      else if (path.compare(0, h.root.size() + 1, h.root + "/") == 0) below = path.substr(h.root.size());
      else continue;
      for (;;) {
        if (const unsigned cpus = folderQuota(h.mountPoint + below); cpus != 0)
          tightest = tightest == 0 ? cpus : std::min(tightest, cpus);
        if (below.empty()) break;
        below.erase(below.find_last_of('/'));
      }
    }
  });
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
