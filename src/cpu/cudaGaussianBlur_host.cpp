// The blur kernel's pass as host code (see cudaGaussianBlur_host.h). Each region pixel gets
// what its GPU thread computes: the colour sums over the taps inside the row, each divided
// by the sum of those taps' weights, then packed with the source alpha (first pass) or mixed
// with the key colour (second pass, which skips opaque pixels). Integer addition wraps the
// same in any order, so the sums may run over every tap with zeros outside the image, and
// the weight sums come from prefix sums of the table.
#include "cudaGaussianBlur_host.h"

#if defined(__x86_64__)
#include <cpuid.h>
#endif

#include <algorithm>
#include <atomic>
#include <vector>

#include "cudaGaussianBlur_steps.h"
#include "pass_rows.h"

namespace quarvel {

// The kernel's arithmetic, a pixel at a time.
void plainRows(const HostPass& p, int32_t y0, int32_t rowCount) {
  std::vector<int32_t> keyFilled;  // the row as the key fill leaves it, where the pass does that fill
  for (int32_t y = y0; y < y0 + rowCount; ++y) {
    const int32_t* row = p.src + int64_t{y} * p.width;
    if (p.keyFillSource) {
      keyFilled.assign(row, row + p.width);
      for (int32_t& w : keyFilled) w = (static_cast<uint32_t>(w) & kOpaqueAlpha) ? w : p.keyColor;
      row = keyFilled.data();
    }
    for (int32_t x = p.xBegin; x < p.xEnd; ++x) {
      const uint32_t alpha = static_cast<uint32_t>(row[x]) & kOpaqueAlpha;
      int32_t& cell = p.dst[int64_t{x} * p.height + y];
      if (p.secondPass && alpha == kOpaqueAlpha) {
        if (p.writeSkipped) cell = 0;
        continue;
      }
      const ColourSums sums = sumTaps(row + x, p.weights + p.gaussRange, tapsInsideRow(x, p.width, p.gaussRange));
      cell = blurredPixel(sums, alpha, p.secondPass, p.keyColor, p.blend);
    }
  }
}

void preparePass(HostPass& p) {
  const int32_t g = p.gaussRange;
  // Weight sums of each column's taps inside the row, from prefix sums (wrapping, as the
  // kernel's running sum does). The 32 past the end keep vector lanes beyond the region
  // from dividing by zero.
  std::vector<uint32_t> prefix(2 * g + 2, 0);
  for (int32_t i = 0; i <= 2 * g; ++i) prefix[i + 1] = prefix[i] + static_cast<uint32_t>(p.weights[i]);
  p.weightSums.assign(static_cast<size_t>(p.xEnd - p.xBegin) + 32, 1);
  for (int32_t x = p.xBegin; x < p.xEnd; ++x) {
    const TapRange taps = tapsInsideRow(x, p.width, g);
    p.weightSums[x - p.xBegin] = static_cast<int32_t>(prefix[g + taps.last + 1] - prefix[g + taps.first]);
  }
  p.reciprocals.resize(p.weightSums.size());
  std::transform(p.weightSums.begin(), p.weightSums.end(), p.reciprocals.begin(),
                 [](int32_t sum) { return 1.0f / static_cast<float>(sum); });
  p.weightPairs.clear();
  if (std::all_of(p.weights, p.weights + 2 * g + 1, [](int32_t w) { return w >= 0 && w < 0x8000; }))
    for (int32_t t = 0; t <= 2 * g; t += 2) {
      const uint32_t second = t + 1 <= 2 * g ? static_cast<uint32_t>(p.weights[t + 1]) : 0;
      p.weightPairs.push_back(static_cast<int32_t>(static_cast<uint32_t>(p.weights[t]) | second << 16));
    }
}

namespace {

// What the processor offers (CPUID) and the operating system saves the registers of
// (XGETBV): the library's one check, whatever the compiler's runtime would say.
struct Features {
  bool avx2, avx512Vnni;
};

#if defined(__x86_64__)

Features processorFeatures() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & bit_OSXSAVE) || !(c & bit_AVX)) return {};
  unsigned xcr0 = 0, xcr0High = 0;
  __asm__("xgetbv" : "=a"(xcr0), "=d"(xcr0High) : "c"(0));
  if ((xcr0 & 6) != 6 || __get_cpuid_max(0, nullptr) < 7) return {};  // SSE and AVX state saved
  __cpuid_count(7, 0, a, b, c, d);
  const bool avx512State = (xcr0 & 0xE0) == 0xE0;  // the mask registers and all 32 of 512 bits
  return {(b & bit_AVX2) != 0,
          avx512State && (b & bit_AVX512F) && (b & bit_AVX512BW) && (c & bit_AVX512VNNI) && (b & bit_AVX2)};
}

const Features features = processorFeatures();

#else
const Features features{};
#endif

HostBlurCode bestCode() {
  if (features.avx512Vnni) return HostBlurCode::kAvx512Vnni;
  return features.avx2 ? HostBlurCode::kAvx2 : HostBlurCode::kPlain;
}

std::atomic<HostBlurCode> code{bestCode()};
std::atomic<HostBlurDriver> driver{HostBlurDriver::kInHostMemory};
PassRows portableAvx512Rows = nullptr;

struct RowsCode {
  PassRows rows;
  int32_t groupRows;
};

// The code for a pass: the AVX-512 one takes weights of 15 bits only, and leaves the others
// to AVX2 where the processor has it.
RowsCode rowsCode(const HostPass& p) {
  const HostBlurCode chosen = code;
  const bool paired = !p.weightPairs.empty();
#if defined(__x86_64__)
  if (chosen == HostBlurCode::kAvx512Vnni && paired) return {avx512VnniRows, kAvx512GroupRows};
#endif
  if (chosen == HostBlurCode::kAvx512VnniPortable && paired) return {portableAvx512Rows, kAvx512GroupRows};
#if defined(__x86_64__)
  if (chosen != HostBlurCode::kPlain && features.avx2) return {avx2Rows, kAvx2GroupRows};
#endif
  return {plainRows, kPlainGroupRows};
}

// The CPU build runs the kernel's passes as this code, in place of its GPU threads.
const bool registered = cpudevice::registerHostKernel(cudaGaussianBlurKernel, cudaGaussianBlurHost) &&
                        cpudevice::registerHostKernel(cudaGaussianBlurKeyMarginsKernel, cudaGaussianBlurKeyMarginsHost);

}  // namespace

bool offerPortableAvx512Rows(PassRows rows) {
  portableAvx512Rows = rows;
  return true;
}

bool hostBlurCodeAvailable(HostBlurCode c) {
  switch (c) {
    case HostBlurCode::kPlain: return true;
    case HostBlurCode::kAvx2: return features.avx2;
    case HostBlurCode::kAvx512Vnni: return features.avx512Vnni;
    case HostBlurCode::kAvx512VnniPortable: return portableAvx512Rows != nullptr;
  }
  return false;
}

void setHostBlurCode(HostBlurCode c) {
  if (hostBlurCodeAvailable(c)) code = c;
}

HostBlurCode defaultHostBlurCode() { return bestCode(); }

void setHostBlurDriver(HostBlurDriver d) { driver = d; }
HostBlurDriver hostBlurDriver() { return driver; }

void runHostPass(const HostPass& p) {
  // A task takes 16 rows, so that whole cache lines of the transposed destination are
  // written by one worker rather than shared between two: counted from the row whose cells
  // start on a 64-byte line, where the destination's columns all do (the first task then
  // takes fewer rows), so that a column's 16 cells are one line rather than parts of two.
  constexpr int32_t kTaskRows = 16;
  const int32_t lineOffset =
      p.height % kTaskRows == 0 ? static_cast<int32_t>(reinterpret_cast<uintptr_t>(p.dst + p.top) / 4 % kTaskRows) : 0;
  const struct Work {
    const HostPass* pass;
    RowsCode code;
    int32_t firstTaskRow;
  } work{&p, rowsCode(p), p.top - lineOffset};
  const auto runTask = [](const void* w, unsigned task) {
    const Work& work = *static_cast<const Work*>(w);
    const HostPass& pass = *work.pass;
    const int32_t taskRow = work.firstTaskRow + static_cast<int32_t>(task) * kTaskRows;
    const int32_t first = std::max(pass.top, taskRow), end = std::min(taskRow + kTaskRows, pass.top + pass.rows);
    for (int32_t y = first; y < end; y += work.code.groupRows)
      work.code.rows(pass, y, std::min(work.code.groupRows, end - y));
  };
  const unsigned tasks = static_cast<unsigned>((p.rows + lineOffset + kTaskRows - 1) / kTaskRows);
  // A sleeping worker takes tens of microseconds to wake (more on a virtual machine), which
  // is all of a small pass's work: a pass of less than about 60 us on one thread runs on the
  // caller. Its cost, measured on the AVX-512 code, is about a pixel's fixed work of 70 taps
  // plus its taps (then 0.014 ns a unit); 128 x 128 runs here at any radius, 256 x 256 not.
  constexpr int64_t kFixedTapsPerPixel = 70, kCallerOnlyWork = int64_t{4} << 20;
  if (int64_t{p.rows} * (p.xEnd - p.xBegin) * (2 * p.gaussRange + 1 + kFixedTapsPerPixel) < kCallerOnlyWork) {
    for (unsigned task = 0; task < tasks; ++task) runTask(&work, task);
    return;
  }
  cpudevice::parallelFor(tasks, runTask, &work);
}

cudaError_t cudaGaussianBlurHost(const cpudevice::HostLaunch& launch, int32_t gaussRange, uint8_t secondPass,
                                 const int32_t* src, int32_t* dst, int32_t width, int32_t height, int32_t top,
                                 int32_t left, int32_t bottom, int32_t right, int32_t keyColor, int32_t blend) {
  const int32_t g = gaussRange, blockWidth = kBlurPixelsPerThread * static_cast<int32_t>(launch.block.x);
  // Outside the kernel's contract: a table entry beyond the constant table, fewer threads a
  // block than groups of taps (each fills a group of the weight tables), or tables, tiles and
  // staged results larger than the launch's shared memory.
  if (g < 0 || 2 * g + 1 > kGaussTableEntries ||
      int64_t{launch.block.x} * launch.block.y < blurTapGroups(g) ||
      launch.sharedBytes < blurSharedBytes(blockWidth, static_cast<int32_t>(launch.block.y), g))
    return cudaErrorLaunchFailure;
  // The kernel's blocks step down the region by the grid's rows, so any grid covers all of
  // its rows; its columns are those the grid's blocks span.
  const int64_t covered = int64_t{left} + int64_t{launch.grid.x} * blockWidth;
  HostPass p{g, secondPass != 0, src, dst, width, height, top, bottom - top, left,
             static_cast<int32_t>(std::min<int64_t>(right, covered)), keyColor, blend, c_gaussTable};
  if (p.xEnd <= p.xBegin || p.rows <= 0) return cudaSuccess;

  // The device memory the GPU threads would touch: every row's tile within the image, and
  // the region's cells of the destination.
  const int64_t tileBegin = std::max<int64_t>(0, int64_t{left} - g), tileEnd = std::min<int64_t>(width, covered + g);
  if (tileBegin < tileEnd) {
    const int32_t* first = src + int64_t{top} * width + tileBegin;
    const int32_t* end = src + (int64_t{top} + p.rows - 1) * width + tileEnd;
    if (cudaError_t fault = cpudevice::checkDeviceAccess(*launch.memory, first, sizeof(int32_t) * (end - first), 4))
      return fault;
  }
  const int32_t* firstCell = dst + int64_t{p.xBegin} * height + top;
  const int32_t* endCell = dst + int64_t{p.xEnd - 1} * height + top + p.rows;
  if (cudaError_t fault =
          cpudevice::checkDeviceAccess(*launch.memory, firstCell, sizeof(int32_t) * (endCell - firstCell), 4))
    return fault;

  preparePass(p);
  runHostPass(p);
  return cudaSuccess;
}

cudaError_t cudaGaussianBlurKeyMarginsHost(const cpudevice::HostLaunch& launch, int32_t* dst, int32_t height,
                                           int32_t top, int32_t left, int32_t bottom, int32_t right,
                                           int32_t gaussRange, int32_t keyColor) {
  // The columns that the grid's blocks reach, and in each its margin cells, which lie from
  // the first column's first to the last column's last.
  const int32_t covered =
      static_cast<int32_t>(std::min<int64_t>(right, int64_t{left} + int64_t{launch.grid.x} * launch.block.y));
  const int64_t upperStart = std::max<int64_t>(0, int64_t{top} - gaussRange);
  const int64_t lowerEnd = std::min<int64_t>(height, int64_t{bottom} + gaussRange);
  if (covered <= left || (upperStart == top && lowerEnd == bottom)) return cudaSuccess;
  const int32_t* first = dst + int64_t{left} * height + (upperStart < top ? upperStart : bottom);
  const int32_t* end = dst + int64_t{covered - 1} * height + (lowerEnd > bottom ? lowerEnd : top);
  if (cudaError_t fault = cpudevice::checkDeviceAccess(*launch.memory, first, sizeof(int32_t) * (end - first), 4))
    return fault;
  fillKeyMargins(dst, gaussRange, height, top, left, bottom, covered, keyColor);
  return cudaSuccess;
}

}  // namespace quarvel
