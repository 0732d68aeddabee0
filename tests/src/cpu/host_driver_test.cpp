// The CPU build's driver in host memory: where it may run (no runtime call, no byte moved),
// where it leaves the blur to the runtime calls, and that either way a blur gives the same
// results and ends the process, where it does, with the same line.
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <cpudevice/testing.h>
#include <stdlib.h>

#include "../../system.h"

#include "cudaGaussianBlur_gold.h"
#include "cudaGaussianBlur_host.h"
#include "cudaGaussianBlur_steps.h"

using namespace quarvel;

namespace {

constexpr int32_t kWidth = 40, kHeight = 30, kPixels = kWidth * kHeight;
// Five weights, as radius 2 needs: 2 * 2 + 1.
const std::vector<int32_t> kTable = {1, 3, 9, 3, 1};

struct Images {
  std::vector<int32_t> image = std::vector<int32_t>(kPixels), transposed = std::vector<int32_t>(kPixels);
  Images() {
    for (int32_t i = 0; i < kPixels; ++i) {
      // The product is formed in uint32_t because it is meant to wrap, which would be undefined
      // for a signed type. The values depend on i alone, so every Images starts out equal and the
      // results of separate runs can be compared.
      image[i] = static_cast<int32_t>(0x9E3779B9u * static_cast<uint32_t>(i + 1));
      if (i % 5 == 0) image[i] &= 0x00FFFFFF;  // transparent: the key fill's
      transposed[i] = static_cast<int32_t>(0x85EBCA6Bu * static_cast<uint32_t>(i + 7));
    }
  }
};

BlurCall callOn(Images& images, int32_t* devImage, int32_t* devTransposed) {
  // Top 3, left 5, bottom 27 and right 33 give a region 28 wide and 24 high, strictly inside the
  // 40 x 30 image, so pixels outside it are compared too. The call holds pointers into images,
  // which must outlive it.
  return {2, kTable.data(), int64_t(kTable.size()), images.image.data(), kPixels, images.transposed.data(), kPixels,
          kWidth, kHeight, 3, 5, 27, 33, 0x00336699, 650, devImage, devTransposed};
}

struct DeviceBuffers {
  int32_t *image = nullptr, *transposed = nullptr;
  DeviceBuffers() {
    // That is 4 * (40 + 1200) = 4960 bytes, and 4920 for transposed, without slack, which the
    // fault cases below rely on. EXPECT is used because ASSERT returns from its function and
    // cannot be used in a constructor.
    EXPECT_EQ(cudaMalloc(&image, 4 * (kWidth + kPixels)), cudaSuccess);
    EXPECT_EQ(cudaMalloc(&transposed, 4 * (kHeight + kPixels)), cudaSuccess);
  }
  ~DeviceBuffers() {
    EXPECT_EQ(cudaFree(image), cudaSuccess);
    EXPECT_EQ(cudaFree(transposed), cudaSuccess);
  }
};

// Runs with the CPU device's settings changed, then restores them.
void withSettings(const std::vector<std::pair<const char*, std::string>>& settings, const std::function<void()>& run) {
  for (const auto& [name, value] : settings) setenv(name, value.c_str(), 1);
  cpudevice::reconfigure();
  // An ASSERT that fails inside run returns from run alone, so the settings are still undone
  // below.
  run();
  for (const auto& [name, value] : settings) unsetenv(name);
  cpudevice::reconfigure();
}

TEST(HostMemoryDriver, RunsWhereTheRuntimeCallsWouldOnlyMoveHostMemoryAndGivesTheirResults) {
  Images expected;
  {
    const BlurCall c = callOn(expected, nullptr, nullptr);
    gaussianBlurGold(c.gaussRange, kTable.data(), expected.image.data(), expected.transposed.data(), kWidth, kHeight,
                     c.top, c.left, c.bottom, c.right, c.keyColor, c.blend);
  }
  const std::string trace = testing::TempDir() + "host_driver_trace_" + std::to_string(getpid());
  const struct {
    const char* name;
    std::vector<std::pair<const char*, std::string>> settings;
    bool onAnotherDevice;  // the buffers allocated on device 1, the blur on device 0
    bool inHostMemory;
  } cases[] = {
      {"host implementations, nothing else", {}, false, true},
      {"GPU threads", {{"CPUDEVICE_ENGINE", "threads"}}, false, false},
      {"a trace", {{"CPUDEVICE_TRACE", trace}}, false, false},
      {"a fault plan, even one never met", {{"CPUDEVICE_FAULTS", "cudaMemcpy:1000=cudaErrorUnknown"}}, false, false},
      {"buffers of another device", {{"CPUDEVICE_DEVICES", "1500000x16,1500000x16"}}, true, false},
  };
  for (const auto& c : cases) {
    withSettings(c.settings, [&] {
      if (c.onAnotherDevice) {
        ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
      }
      DeviceBuffers buffers;
      ASSERT_EQ(cudaSetDevice(0), cudaSuccess);
      Images images;
      (void)cpudevice::takeTraffic();
      prepareAndBlur(callOn(images, buffers.image, buffers.transposed));
      const cpudevice::Traffic traffic = cpudevice::takeTraffic();
      EXPECT_EQ(images.image, expected.image) << c.name;
      EXPECT_EQ(images.transposed, expected.transposed) << c.name;
      if (c.inHostMemory) {
        EXPECT_EQ(traffic.hostToDeviceBytes + traffic.deviceToHostBytes + traffic.launches, 0u) << c.name;
      } else {
        // Up: 24 rows of the 32 columns the taps reach, each image's two ends, the weights.
        EXPECT_EQ(traffic.hostToDeviceBytes, 4u * 24 * 32 + 8 + 8 + 4 * kTable.size()) << c.name;
        EXPECT_EQ(traffic.deviceToHostBytes, 4u * 24 * 28) << c.name;
        EXPECT_EQ(traffic.launches, 3u) << c.name << ": the passes and the key margins";
      }
    });
  }
  std::remove(trace.c_str());
}

// A regular expression that matches exactly this text.
std::string exactly(const std::string& text) {
  std::string pattern = "^";
  for (char ch : text) {
    // Without the backslash, the "()" in "cudaSafeCall()" would be an empty group and a full stop
    // would match any character.
    if (std::string("\\^$.|?*+()[]{}").find(ch) != std::string::npos) pattern += '\\';
    pattern += ch;
  }
  return pattern + "$";
}

class OnEachDriver : public ::testing::TestWithParam<HostBlurDriver> {
 protected:
  void SetUp() override {
    // The CPU device's workers do not survive a fork; under qemu, where a child cannot be
    // executed afresh, each test runs alone in its process, before any worker starts.
    GTEST_FLAG_SET(death_test_style, std::getenv("QUARVEL_EMULATED") ? "fast" : "threadsafe");
    // Chosen in SetUp so that a child which runs the test afresh gets the same driver.
    setHostBlurDriver(GetParam());
  }
  // The test above expects the driver in host memory without choosing it, so the choice must not
  // outlast this test.
  void TearDown() override { setHostBlurDriver(HostBlurDriver::kInHostMemory); }
};

// What the runtime calls meet, each in a process of its own: the same status and line
// whichever driver was chosen, since the driver in host memory leaves all of it to them.
TEST_P(OnEachDriver, EndsTheProcessWithTheLineOfTheCheckSiteThatMeetsTheFault) {
  const std::string site = "in file <cudaGaussianBlur>, line ";
  const std::string safeCall = "cudaSafeCall() Runtime API error " + site;
  const std::string refused = "cutilCheckMsg() CUTIL CUDA error: Kernel execution failed " + site;
  const std::string synchronize = "cutilCheckMsg cudaThreadSynchronize error: Kernel execution failed " + site;
  const struct {
    const char* name;
    void (*blur)();
    std::string line;
  } cases[] = {
      {"devImage freed",
       [] {
         DeviceBuffers b;
         ASSERT_EQ(cudaFree(b.image), cudaSuccess);
         Images images;
         prepareAndBlur(callOn(images, b.image, b.transposed));
       },
       safeCall + "23 : an argument is outside its valid range.\n"},
      {"devTransposed a word short",
       [] {
         DeviceBuffers b;
         Images images;
         prepareAndBlur(callOn(images, b.image, b.transposed + 1));
       },
       safeCall + "24 : an argument is outside its valid range.\n"},
      {"devImage misaligned",
       [] {
         int32_t* image = nullptr;
         ASSERT_EQ(cudaMalloc(&image, 4 * (kWidth + kPixels) + 4), cudaSuccess);
         DeviceBuffers b;
         Images images;
         prepareAndBlur(callOn(images, reinterpret_cast<int32_t*>(reinterpret_cast<char*>(image) + 2), b.transposed));
       },
       synchronize + "37 : a kernel accessed a misaligned address.\n"},
      {"an empty region",
       [] {
         DeviceBuffers b;
         Images images;
         BlurCall c = callOn(images, b.image, b.transposed);
         c.right = c.left;
         prepareAndBlur(c);
       },
       refused + "37 : the launch configuration is not valid for the device.\n"},
      {"an error pending on the thread",
       [] {
         DeviceBuffers b;
         void* tooMuch = nullptr;
         ASSERT_EQ(cudaMalloc(&tooMuch, ~size_t{0} >> 1), cudaErrorMemoryAllocation);
         Images images;
         prepareAndBlur(callOn(images, b.image, b.transposed));
       },
       refused + "37 : device memory could not be allocated.\n"},
      {"a device below compute capability 7.5",
       [] {
         setenv("CPUDEVICE_DEVICES", "1500000x16@7.0", 1);
         cpudevice::reconfigure();
         DeviceBuffers b;
         Images images;
         prepareAndBlur(callOn(images, b.image, b.transposed));
       },
       refused + "37 : no kernel image is available for execution on the device.\n"},
  };
  for (const auto& c : cases) EXPECT_EXIT(c.blur(), ::testing::ExitedWithCode(kExitMinusOne), exactly(c.line)) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Drivers, OnEachDriver,
                         ::testing::Values(HostBlurDriver::kRuntimeCalls, HostBlurDriver::kInHostMemory),
                         [](const ::testing::TestParamInfo<HostBlurDriver>& info) {
                           // The text becomes the suffix of the test's name, where gtest accepts
                           // only letters, digits and underscores.
                           return info.param == HostBlurDriver::kRuntimeCalls ? "runtimeCalls" : "inHostMemory";
                         });

}  // namespace
