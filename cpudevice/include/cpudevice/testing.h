// Hooks for tests and benchmarks that link the CPU device directly.
#pragma once

namespace cpudevice {

struct KernelTraffic {
  unsigned long long bytesRead, bytesWritten;  // device memory, through __ldg and __stcs
};

struct Traffic {
  unsigned long long hostToDeviceBytes, deviceToHostBytes;
  unsigned launches;
  KernelTraffic recentLaunches[4];  // the last launches, oldest first
};

// What the calling thread's copies and launches have moved since its last call.
Traffic takeTraffic();

// Reads the CPUDEVICE_* environment again and restarts the fault counters, so that one test
// process can try several device lists and fault plans. Call it while no runtime call runs.
void reconfigure();

}  // namespace cpudevice
