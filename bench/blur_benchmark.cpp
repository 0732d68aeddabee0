// The whole blur below the JNI layer (host preparation and driver) on the CPU build, against
// OpenCV's GaussianBlur and the tests' reference, on the same images and thread count; then
// the kernel's device-memory traffic as the CPU device counts it, and, given the CUDA build's
// ptxas report, the kernel's registers, spills and theoretical occupancy per architecture.
//
//   blur_benchmark [--quick] [--resources=kernel_resources.txt] [benchmark flags]
//   blur_benchmark --benchmark_filter=traffic    the traffic count alone
#include <benchmark/benchmark.h>
#include <cpudevice/host_kernel.h>
#include <cpudevice/testing.h>
#include <cuda_runtime.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "cudaGaussianBlur_gold.h"
#include "cudaGaussianBlur_host.h"
#include "cudaGaussianBlur_steps.h"
#include "pass_rows.h"

using namespace quarvel;

namespace {

struct Region {
  int32_t top, left, bottom, right;
  int64_t pixels() const { return int64_t{bottom - top} * (right - left); }
};

Region regionOf(int32_t width, int32_t height, bool quarter) {
  if (!quarter) return {0, 0, height, width};
  return {height / 4, width / 4, height / 4 + height / 2, width / 4 + width / 2};  // centred, a quarter of the area
}

// Mostly translucent pixels, so that both passes do their full work, with some opaque and
// some fully transparent ones.
std::vector<int32_t> makeImage(int32_t width, int32_t height) {
  std::mt19937 rng(width * 7919 + height);
  std::vector<int32_t> image(size_t(width) * height);
  for (int32_t& p : image) {
    const uint32_t roll = rng() % 16;
    const uint32_t alpha = roll == 0 ? 0 : roll == 1 ? 255 : 1 + rng() % 254;
    p = static_cast<int32_t>(alpha << 24 | (rng() & 0xFFFFFF));
  }
  return image;
}

std::vector<int32_t> gaussianTable(int32_t gaussRange) {
  std::vector<int32_t> table(2 * gaussRange + 1);
  const double sigma = std::max(gaussRange, 1) / 3.0;
  for (int32_t i = -gaussRange; i <= gaussRange; ++i)
    table[gaussRange + i] = static_cast<int32_t>(std::lround(1024 * std::exp(-i * i / (2 * sigma * sigma))));
  return table;
}

unsigned threadCount() {
  const char* workers = std::getenv("CPUDEVICE_WORKERS");
  return workers ? static_cast<unsigned>(std::atoi(workers)) : std::thread::hardware_concurrency();
}

struct DeviceBuffers {
  int32_t* image = nullptr;
  int32_t* transposed = nullptr;
  DeviceBuffers(int32_t width, int32_t height) {
    const size_t pixels = size_t(width) * height;
    if (cudaMalloc(&image, 4 * (width + pixels)) != cudaSuccess ||
        cudaMalloc(&transposed, 4 * (height + pixels)) != cudaSuccess)
      std::abort();
  }
  ~DeviceBuffers() {
    cudaFree(image);
    cudaFree(transposed);
  }
};

// One blur through the library's checked entry, as every caller makes it.
void blur(int32_t gaussRange, const std::vector<int32_t>& table, std::vector<int32_t>& image,
          std::vector<int32_t>& transposed, int32_t width, int32_t height, const Region& r, int32_t keyColor,
          int32_t blend, const DeviceBuffers& device) {
  const BlurRefusal refusal = gaussianBlur({gaussRange, table.data(), int64_t(table.size()), image.data(),
                                            int64_t(image.size()), transposed.data(), int64_t(transposed.size()),
                                            width, height, r.top, r.left, r.bottom, r.right, keyColor, blend,
                                            device.image, device.transposed});
  if (refusal) {
    std::fprintf(stderr, "blur refused: %s\n", refusal.message);
    std::abort();
  }
}

// The CPU build as it ships (the best code for the processor, the driver in host memory);
// the same code under the runtime calls; AVX2 in place of AVX-512; the kernel's GPU threads.
enum class Impl { Quarvel, QuarvelCalls, QuarvelAvx2, QuarvelThreads, OpenCV, Reference };
const char* kImplNames[] = {"quarvel", "quarvel-calls", "quarvel-avx2", "quarvel-threads", "opencv", "reference"};

void useCodeAndDriver(Impl impl) {
  setHostBlurCode(impl == Impl::QuarvelAvx2 ? HostBlurCode::kAvx2 : defaultHostBlurCode());
  setHostBlurDriver(impl == Impl::QuarvelCalls ? HostBlurDriver::kRuntimeCalls : HostBlurDriver::kInHostMemory);
}

void useEngine(const char* engine) {
  setenv("CPUDEVICE_ENGINE", engine, 1);
  cpudevice::reconfigure();
}

void runBlur(benchmark::State& state, Impl impl, int32_t width, int32_t height, int32_t gaussRange, bool quarter) {
  const std::vector<int32_t> source = makeImage(width, height);
  const std::vector<int32_t> table = gaussianTable(gaussRange);
  const Region r = regionOf(width, height, quarter);
  const int32_t key = 0x002060C0, blend = 850;
  std::vector<int32_t> image(source.size()), transposed(source.size(), 0);

  if (impl == Impl::OpenCV) {
    cv::setNumThreads(static_cast<int>(threadCount()));
    cv::Mat src(height, width, CV_8UC4, const_cast<int32_t*>(source.data()));
    cv::Mat dst(height, width, CV_8UC4, image.data());
    const cv::Rect roi(r.left, r.top, r.right - r.left, r.bottom - r.top);
    const int taps = 2 * gaussRange + 1;
    for (auto _ : state) cv::GaussianBlur(src(roi), dst(roi), cv::Size(taps, taps), std::max(gaussRange, 1) / 3.0);
  } else {
    DeviceBuffers device(width, height);
    useEngine(impl == Impl::QuarvelThreads ? "threads" : "host");
    useCodeAndDriver(impl);
    for (auto _ : state) {
      state.PauseTiming();
      image = source;
      state.ResumeTiming();
      if (impl != Impl::Reference) {
        blur(gaussRange, table, image, transposed, width, height, r, key, blend, device);
      } else {
        gaussianBlurGold(gaussRange, table.data(), image.data(), transposed.data(), width, height, r.top, r.left,
                         r.bottom, r.right, key, blend);
      }
    }
  }
  state.counters["MP/s"] = benchmark::Counter(double(r.pixels()) * state.iterations() / 1e6, benchmark::Counter::kIsRate);
}

// One phase of the driver in host memory on its own, 1920x1080 whole image: a pass as the
// blur runs it (the row pass with the key fill on the way, the column pass writing the
// skipped pixels too), the weight sums and pairs it prepares, or the whole call.
enum class Phase { RowsPass, ColumnsPass, Prepare, WholeCall };
void runPhase(benchmark::State& state, Phase phase, int32_t gaussRange) {
  const int32_t width = 1920, height = 1080;
  const std::vector<int32_t> source = makeImage(width, height);
  const std::vector<int32_t> table = gaussianTable(gaussRange);
  std::vector<int32_t> image = source, transposed(source.size());
  useEngine("host");
  setHostBlurCode(defaultHostBlurCode());
  const bool rows = phase != Phase::ColumnsPass;
  HostPass pass{gaussRange, !rows, rows ? image.data() : transposed.data(), rows ? transposed.data() : image.data(),
                rows ? width : height, rows ? height : width, 0, rows ? height : width, 0, rows ? width : height,
                0x002060C0, 850, table.data()};
  pass.keyFillSource = rows;
  pass.writeSkipped = !rows;
  preparePass(pass);
  DeviceBuffers device(width, height);
  for (auto _ : state) {
    if (phase == Phase::Prepare)
      preparePass(pass);
    else if (phase == Phase::WholeCall)
      blur(gaussRange, table, image, transposed, width, height, {0, 0, height, width}, 0x002060C0, 850, device);
    else
      runHostPass(pass);
  }
  state.counters["MP/s"] = benchmark::Counter(double(width) * height * state.iterations() / 1e6, benchmark::Counter::kIsRate);
}

// What a host job that does nothing costs: each of a call's copies, fills and passes pays
// it before its work.
void runEmptyHostJob(benchmark::State& state) {
  const unsigned count = threadCount();
  for (auto _ : state) cpudevice::parallelFor(count, [](const void*, unsigned) {}, nullptr);
}

// A call's bus transfer on its own (a 1920x1080 image's bytes), and the same bytes copied by
// the workers in equal shares: the copy's limit on this machine.
void runUpload(benchmark::State& state, bool shares) {
  const size_t bytes = size_t{4} * 1920 * 1080;
  std::vector<int32_t> host(bytes / 4, 1);
  DeviceBuffers device(1920, 1080);
  const struct Copy {
    char* dst;
    const char* src;
    size_t bytes;
    unsigned shares;
  } copy{reinterpret_cast<char*>(device.image), reinterpret_cast<const char*>(host.data()), bytes, threadCount()};
  for (auto _ : state) {
    if (!shares) {
      if (cudaMemcpy(device.image, host.data(), bytes, cudaMemcpyHostToDevice) != cudaSuccess) std::abort();
      continue;
    }
    cpudevice::parallelFor(copy.shares, [](const void* c, unsigned i) {
      const Copy& k = *static_cast<const Copy*>(c);
      const size_t begin = k.bytes * i / k.shares / 64 * 64, end = i + 1 == k.shares ? k.bytes : k.bytes * (i + 1) / k.shares / 64 * 64;
      std::memcpy(k.dst + begin, k.src + begin, end - begin);
    }, &copy);
  }
  state.SetBytesProcessed(int64_t(bytes) * state.iterations());
}

// Collects each run's megapixels a second (the median of its repetitions, when repeated)
// for the table printed at the end.
class TableReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> megapixelsPerSecond;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      const bool median = run.run_type == Run::RT_Aggregate && run.aggregate_name == "median";
      if (!run.error_occurred && run.counters.count("MP/s") && (median || run.run_type == Run::RT_Iteration))
        megapixelsPerSecond[run.run_name.function_name] = run.counters.at("MP/s").value;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

struct Case {
  int32_t width, height, gaussRange;
  bool quarter;
  std::string name(Impl impl) const {
    return std::string(kImplNames[int(impl)]) + "/" + std::to_string(width) + "x" + std::to_string(height) + "/r" +
           std::to_string(gaussRange) + (quarter ? "/quarter" : "/whole");
  }
};

void printTable(const std::vector<Case>& cases, const TableReporter& reporter) {
  auto rate = [&](const std::string& name) {
    auto it = reporter.megapixelsPerSecond.find(name);
    return it == reporter.megapixelsPerSecond.end() ? 0.0 : it->second;
  };
  std::printf("\nMegapixels of region a second, %u threads (ratio: quarvel / OpenCV)\n", threadCount());
  std::printf("%-10s %-8s %6s %10s %7s %10s %10s %10s %10s %10s\n", "image", "region", "radius", "quarvel", "ratio",
              "calls", "avx2", "threads", "opencv", "reference");
  for (const Case& c : cases) {
    const double q = rate(c.name(Impl::Quarvel)), calls = rate(c.name(Impl::QuarvelCalls)),
                 avx2 = rate(c.name(Impl::QuarvelAvx2)), t = rate(c.name(Impl::QuarvelThreads)),
                 o = rate(c.name(Impl::OpenCV)), g = rate(c.name(Impl::Reference));
    std::printf("%-10s %-8s %6d %10.1f %7.2f %10.1f %10.1f %10.1f %10.1f %10s\n",
                (std::to_string(c.width) + "x" + std::to_string(c.height)).c_str(), c.quarter ? "quarter" : "whole",
                c.gaussRange, q, o > 0 ? q / o : 0.0, calls, avx2, t, o, g > 0 ? std::to_string(g).substr(0, 6).c_str() : "-");
  }
}

// Device-memory words each pass reads and writes per region pixel, counted by the CPU
// device from the kernel's own loads and stores, and the bytes a call moves over the bus.
void printTraffic() {
  const int32_t width = 1920, height = 1080;
  const std::vector<int32_t> source = makeImage(width, height);
  DeviceBuffers device(width, height);
  useEngine("threads");  // the counts come from the kernel's own loads and stores
  std::printf("\nDevice-memory traffic, %dx%d, counted per region pixel and pass\n", width, height);
  std::printf("%-8s %6s %12s %12s %12s %12s %14s\n", "region", "radius", "pass1 reads", "pass1 writes", "pass2 reads",
              "pass2 writes", "bus bytes/px");
  double worstReads = 0;
  for (bool quarter : {false, true})
    for (int32_t gaussRange = 0; gaussRange <= kMaxGaussRange; ++gaussRange) {
      const Region r = regionOf(width, height, quarter);
      std::vector<int32_t> image = source, transposed(source.size(), 0);
      const std::vector<int32_t> table = gaussianTable(gaussRange);
      (void)cpudevice::takeTraffic();
      blur(gaussRange, table, image, transposed, width, height, r, 0, 500, device);
      const cpudevice::Traffic t = cpudevice::takeTraffic();
      const double px = double(r.pixels());
      // The first launch and the last are the passes; between them, the key margins.
      const auto& pass1 = t.recentLaunches[0];
      const auto& pass2 = t.recentLaunches[t.launches - 1];
      const double words[4] = {pass1.bytesRead / 4 / px, pass1.bytesWritten / 4 / px, pass2.bytesRead / 4 / px,
                               pass2.bytesWritten / 4 / px};
      worstReads = std::max({worstReads, words[0], words[2]});
      if (gaussRange % 10 == 0 || gaussRange == 1 || gaussRange == 5 || gaussRange == 32 || gaussRange == 33 ||
          gaussRange == 64 || gaussRange == 65)
        std::printf("%-8s %6d %12.3f %12.3f %12.3f %12.3f %14.2f\n", quarter ? "quarter" : "whole", gaussRange,
                    words[0], words[1], words[2], words[3],
                    double(t.hostToDeviceBytes + t.deviceToHostBytes) / (double(width) * height));
    }
  std::printf("most words read per region pixel in a pass, radii 0 to 100: %.3f\n", worstReads);
}

// Registers and spills from ptxas, and the theoretical occupancy they allow.
void printResources(const std::string& path) {
  struct Limits {
    int maxWarps, maxBlocks, sharedBytes;
  };
  // Per multiprocessor: resident warps, resident blocks, shared memory; 64 K registers each.
  const std::map<std::string, Limits> limits = {
      {"sm_75", {32, 16, 65536}},  {"sm_80", {64, 32, 167936}},  {"sm_86", {48, 16, 102400}},
      {"sm_87", {48, 16, 167936}}, {"sm_88", {48, 24, 102400}},  {"sm_89", {48, 24, 102400}},
      {"sm_90", {64, 32, 233472}}, {"sm_100", {64, 32, 233472}}, {"sm_103", {64, 32, 233472}},
      {"sm_110", {64, 32, 233472}}, {"sm_120", {48, 32, 102400}}, {"sm_121", {48, 32, 102400}},
  };
  std::ifstream in(path);
  if (!in) return;
  std::printf("\nCUDA build, from ptxas (occupancy: resident warps of the maximum, per multiprocessor)\n");
  std::printf("%-8s %10s %8s %14s %14s %14s\n", "arch", "registers", "spills", "occupancy@r5", "occupancy@r100",
              "shared@r100");
  // The blur kernel's entries only, not the key margins' kernel beside it.
  const std::regex archLine(R"(Compiling entry function '_Z\d+cudaGaussianBlurKernel\w*' for '(sm_\d+)')"), regLine(R"(Used (\d+) registers)"),
      spillLine(R"((\d+) bytes spill stores, (\d+) bytes spill loads)");
  std::string line, arch;
  int spills = 0;
  std::smatch m;
  while (std::getline(in, line)) {
    if (line.find("Compiling entry function") != std::string::npos)
      arch = std::regex_search(line, m, archLine) ? std::string(m[1]) : std::string();
    if (std::regex_search(line, m, spillLine)) spills = std::stoi(m[1]) + std::stoi(m[2]);
    if (!std::regex_search(line, m, regLine) || arch.empty()) continue;
    const int registers = std::stoi(m[1]);
    const auto lim = limits.count(arch) ? limits.at(arch) : Limits{48, 16, 102400};
    auto occupancy = [&](int threads, int gaussRange) {
      const int warps = threads / 32;
      const int regsPerWarp = (registers * 32 + 255) / 256 * 256;
      // A whole image's shape: its region wider than any block.
      const int shared = static_cast<int>(blurSharedBytes(gaussRange, INT32_MAX)) + 1024;  // 1 KiB reserved per block
      const int blocks = std::min({lim.maxBlocks, lim.maxWarps / warps, 65536 / (regsPerWarp * warps),
                                   lim.sharedBytes / shared});
      return 100.0 * blocks * warps / lim.maxWarps;
    };
    std::printf("%-8s %10d %8d %13.0f%% %13.0f%% %13zuB\n", arch.c_str(), registers, spills,
                occupancy(blurBlockThreads(5, INT32_MAX), 5), occupancy(blurBlockThreads(100, INT32_MAX), 100),
                blurSharedBytes(100, INT32_MAX));
    arch.clear();
  }
}

}  // namespace

int main(int argc, char** argv) {
  bool quick = false;
  std::string resources;
  std::vector<char*> rest{argv[0]};
  bool filtered = false;  // a focused run: no traffic count after it (but for --benchmark_filter=traffic)
  for (int i = 1; i < argc; ++i) {
    filtered |= std::strncmp(argv[i], "--benchmark_filter=", 19) == 0 && std::strcmp(argv[i] + 19, "traffic") != 0;
    if (std::strcmp(argv[i], "--quick") == 0)
      quick = true;
    else if (std::strncmp(argv[i], "--resources=", 12) == 0)
      resources = argv[i] + 12;
    else
      rest.push_back(argv[i]);
  }
  std::vector<Case> cases;
  const std::vector<std::pair<int32_t, int32_t>> sizes =
      quick ? std::vector<std::pair<int32_t, int32_t>>{{1920, 1080}}
            : std::vector<std::pair<int32_t, int32_t>>{{512, 512}, {1920, 1080}, {3840, 2160}};
  const std::vector<int32_t> radii = quick ? std::vector<int32_t>{5, 30, 100} : std::vector<int32_t>{1, 5, 30, 64, 65, 100};
  for (auto [w, h] : sizes)
    for (int32_t g : radii)
      for (bool quarter : {false, true}) cases.push_back({w, h, g, quarter});
  for (const Case& c : cases)
    for (Impl impl : {Impl::Quarvel, Impl::QuarvelCalls, Impl::QuarvelAvx2, Impl::QuarvelThreads, Impl::OpenCV,
                      Impl::Reference}) {
      // The reference runs on one thread; on the largest image it is left out to keep the run short.
      if (impl == Impl::Reference && (c.width > 1920 || quick)) continue;
      if (impl == Impl::QuarvelThreads && c.width > 1920) continue;  // slow, and 1920x1080 tells enough
      benchmark::RegisterBenchmark(c.name(impl).c_str(), runBlur, impl, c.width, c.height, c.gaussRange, c.quarter)
          ->Unit(benchmark::kMillisecond)
          ->MinTime(impl == Impl::Reference ? 0.01 : 0.3)
          ->UseRealTime();
    }
  for (int32_t g : radii) {
    const std::string r = "/1920x1080/r" + std::to_string(g);
    benchmark::RegisterBenchmark(("phase/rows-pass" + r).c_str(), runPhase, Phase::RowsPass, g)->Unit(benchmark::kMicrosecond)->UseRealTime();
    benchmark::RegisterBenchmark(("phase/columns-pass" + r).c_str(), runPhase, Phase::ColumnsPass, g)->Unit(benchmark::kMicrosecond)->UseRealTime();
    benchmark::RegisterBenchmark(("phase/prepare" + r).c_str(), runPhase, Phase::Prepare, g)->Unit(benchmark::kMicrosecond)->UseRealTime();
    benchmark::RegisterBenchmark(("phase/whole-call" + r).c_str(), runPhase, Phase::WholeCall, g)->Unit(benchmark::kMicrosecond)->UseRealTime();
  }
  benchmark::RegisterBenchmark("host-job/empty", runEmptyHostJob)->Unit(benchmark::kMicrosecond)->UseRealTime();
  benchmark::RegisterBenchmark("host-job/upload-1920x1080", runUpload, false)->Unit(benchmark::kMicrosecond)->UseRealTime();
  benchmark::RegisterBenchmark("host-job/copy-in-equal-shares", runUpload, true)->Unit(benchmark::kMicrosecond)->UseRealTime();
  int restCount = static_cast<int>(rest.size());
  benchmark::Initialize(&restCount, rest.data());
  TableReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  printTable(cases, reporter);
  if (!filtered) printTraffic();
  if (!resources.empty()) printResources(resources);
  return 0;
}
