// Runs each test on a CPU device configured from the given CPUDEVICE_* variables.
#pragma once

#include "../system.h"

#include <cpudevice/testing.h>
#include <cpudevice/host_kernel.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <initializer_list>
#include <utility>

#if defined(__SANITIZE_ADDRESS__)
#define UNDER_ADDRESS_SANITIZER true
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define UNDER_ADDRESS_SANITIZER true
#endif
#endif
// A death test re-executes the test binary, which a user-mode emulator (qemu-aarch64)
// cannot do; there it only forks, which is safe as ctest runs each test in a process of its
// own that has started no threads yet.
inline const char* deathTestStyle() { return std::getenv("QUARVEL_EMULATED") ? "fast" : "threadsafe"; }

#ifndef UNDER_ADDRESS_SANITIZER
#define UNDER_ADDRESS_SANITIZER false
#endif

class CpuDeviceTest : public ::testing::Test {
 protected:
  void TearDown() override { configure({}); }

  static void configure(std::initializer_list<std::pair<const char*, const char*>> variables) {
    // Start from a clean device: no buffers, no pending error, no fault plan.
    for (const char* name : {"CPUDEVICE_DEVICES", "CPUDEVICE_FAULTS", "CPUDEVICE_TRACE"}) unsetenv(name);
    cpudevice::reconfigure();
    (void)cudaDeviceReset();
    (void)cudaSetDevice(0);  // a test may have left the thread on a device the next list lacks
    for (const auto& [name, value] : variables) setenv(name, value, 1);
    cpudevice::reconfigure();
  }
};
