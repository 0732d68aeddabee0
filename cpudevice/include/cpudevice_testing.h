// Hooks for tests that link the CPU device directly.
#pragma once

namespace cpudevice {

// Reads the CPUDEVICE_* environment again and restarts the fault counters, so that one test
// process can try several device lists and fault plans. Call it while no runtime call runs.
void reconfigure();

}  // namespace cpudevice
