// The blur kernel's pass as host code (see cudaGaussianBlur_host.h). Each region pixel gets
// what its GPU thread computes: the colour sums over the taps inside the row, each divided
// by the sum of those taps' weights, then packed with the source alpha (first pass) or mixed
// with the key colour (second pass, which skips opaque pixels). Integer addition wraps the
// same in any order, so the sums may run over every tap with zeros outside the image, and
// the weight sums come from prefix sums of the table.
#include "cudaGaussianBlur_host.h"

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <vector>

namespace quarvel {

namespace {

constexpr int32_t kRowsPerGroup = 8;  // rows of the pass's source blurred together
constexpr int32_t kGroupsPerTask = 2;

// One launch as its GPU threads see it.
struct Pass {
  int32_t gaussRange;
  bool secondPass;
  const int32_t* src;
  int32_t* dst;
  int32_t width, height, top, rows;  // rows: the region's
  int32_t xBegin, xEnd;              // the columns that threads write
  int32_t keyColor, blend;
  const int32_t* weights;
  std::vector<int32_t> weightSums;   // for each column from xBegin, and 8 more (the vector code's)
  std::vector<float> reciprocals;    // of the weight sums, rounded to nearest
  std::vector<int32_t> weightPairs;  // weights t and t + 1 as 16-bit halves, when all fit 15 bits
};

// The kernel's arithmetic, a pixel at a time.
void plainRows(const Pass& p, int32_t group) {
  const int32_t yBegin = p.top + group * kRowsPerGroup, yEnd = std::min(yBegin + kRowsPerGroup, p.top + p.rows);
  for (int32_t y = yBegin; y < yEnd; ++y) {
    const int32_t* row = p.src + int64_t{y} * p.width;
    for (int32_t x = p.xBegin; x < p.xEnd; ++x) {
      const uint32_t alpha = static_cast<uint32_t>(row[x]) & kOpaqueAlpha;
      if (p.secondPass && alpha == kOpaqueAlpha) continue;
      const ColourSums sums = sumTaps(row + x, p.weights + p.gaussRange, tapsInsideRow(x, p.width, p.gaussRange));
      p.dst[int64_t{x} * p.height + y] = blurredPixel(sums, alpha, p.secondPass, p.keyColor, p.blend);
    }
  }
}

#if defined(__x86_64__)

#define AVX2 __attribute__((target("avx2")))

// The quotient of sums that lie in 0 to 255 times their weight sum: a float estimate from
// the reciprocal (three roundings of 2^-24 each, so within 5e-5 of a quotient below 256, off
// by at most one when truncated), corrected exactly.
AVX2 inline __m256i divideBySums(__m256i sum, __m256i weightSum, __m256 reciprocal) {
  __m256i q = _mm256_cvttps_epi32(_mm256_mul_ps(_mm256_cvtepi32_ps(sum), reciprocal));
  const __m256i rest = _mm256_sub_epi32(sum, _mm256_mullo_epi32(q, weightSum));
  q = _mm256_sub_epi32(q, _mm256_cmpgt_epi32(rest, _mm256_sub_epi32(weightSum, _mm256_set1_epi32(1))));
  return _mm256_add_epi32(q, _mm256_cmpgt_epi32(_mm256_setzero_si256(), rest));
}

// n / 1000 for any 32-bit n, truncated toward zero, as the compiler divides by a constant.
AVX2 inline __m256i divideBy1000(__m256i n) {
  const __m256i magic = _mm256_set1_epi32(274877907);
  const __m256i even = _mm256_srli_epi64(_mm256_mul_epi32(n, magic), 32);
  const __m256i odd = _mm256_mul_epi32(_mm256_srli_epi64(n, 32), magic);
  const __m256i high = _mm256_blend_epi32(even, odd, 0xAA);
  return _mm256_sub_epi32(_mm256_srai_epi32(high, 6), _mm256_srai_epi32(n, 31));
}

AVX2 inline __m256i mix(__m256i channel, int32_t keyChannel, int32_t blend) {
  const __m256i keyPart = _mm256_set1_epi32(static_cast<int32_t>(static_cast<uint32_t>(1000 - blend) *
                                                                 static_cast<uint32_t>(keyChannel)));
  return divideBy1000(_mm256_add_epi32(_mm256_mullo_epi32(channel, _mm256_set1_epi32(blend)), keyPart));
}

// Rows become columns: v[k] holds element k of every input row.
AVX2 inline void transpose8(__m256i v[8]) {
  __m256 t[8], u[8];
  for (int i = 0; i < 8; i += 2) {
    t[i] = _mm256_unpacklo_ps(_mm256_castsi256_ps(v[i]), _mm256_castsi256_ps(v[i + 1]));
    t[i + 1] = _mm256_unpackhi_ps(_mm256_castsi256_ps(v[i]), _mm256_castsi256_ps(v[i + 1]));
  }
  for (int i = 0; i < 8; i += 4) {
    u[i] = _mm256_shuffle_ps(t[i], t[i + 2], _MM_SHUFFLE(1, 0, 1, 0));
    u[i + 1] = _mm256_shuffle_ps(t[i], t[i + 2], _MM_SHUFFLE(3, 2, 3, 2));
    u[i + 2] = _mm256_shuffle_ps(t[i + 1], t[i + 3], _MM_SHUFFLE(1, 0, 1, 0));
    u[i + 3] = _mm256_shuffle_ps(t[i + 1], t[i + 3], _MM_SHUFFLE(3, 2, 3, 2));
  }
  for (int i = 0; i < 4; ++i) {
    v[i] = _mm256_castps_si256(_mm256_permute2f128_ps(u[i], u[i + 4], 0x20));
    v[i + 4] = _mm256_castps_si256(_mm256_permute2f128_ps(u[i], u[i + 4], 0x31));
  }
}

// Columns of a tile of the AVX2 pass: its rows' channel planes and results stay in L1.
constexpr int32_t kTileColumns = 128;

// Eight rows at a time, a tile of columns at a time. Each row's channels are split into
// planes once for all their taps: with weights that fit 15 bits, word k of a plane holds the
// channel of tile columns k and k + 1 as 16-bit halves, so that one multiply-add takes two
// taps; otherwise the channel of column k. Each row's results then go through an 8x8
// transpose, so that each column's eight results reach the transposed destination in one
// store, masked to the rows that exist and, in the second pass, to the pixels not opaque.
AVX2 void avx2Rows(const Pass& p, int32_t group) {
  const int32_t g = p.gaussRange, taps = 2 * g + 1;
  const int32_t y0 = p.top + group * kRowsPerGroup, rows = std::min(kRowsPerGroup, p.top + p.rows - y0);
  const bool paired = !p.weightPairs.empty();
  // Columns past the last tap of the region are never read (nor checked); columns outside
  // the image count as zeros. (On the stack: a thread-local with a destructor would keep
  // the library from unloading.)
  const int64_t readEnd = std::min<int64_t>(p.width, int64_t{p.xEnd} + g);
  constexpr int32_t kPlaneWords = (kTileColumns + kGaussTableEntries + 8 + 7) / 8 * 8;  // whole vectors, each plane aligned
  alignas(32) int32_t words[kPlaneWords + 8];
  alignas(32) int32_t planes[3][kPlaneWords];
  alignas(32) int32_t results[kRowsPerGroup][kTileColumns] = {};
  const __m256i channelMask = _mm256_set1_epi32(255), opaque = _mm256_set1_epi32(static_cast<int32_t>(kOpaqueAlpha));
  const int32_t kr = (p.keyColor >> 16) & 255, kg = (p.keyColor >> 8) & 255, kb = p.keyColor & 255;
  for (int32_t tileStart = p.xBegin; tileStart < p.xEnd; tileStart += kTileColumns) {
    const int32_t tileWidth = std::min(kTileColumns, p.xEnd - tileStart);
    const int32_t chunkedWidth = (tileWidth + 7) / 8 * 8;
    const int32_t planeWords = chunkedWidth + 2 * g + 1;  // word k: column tileStart - g + k
    for (int32_t r = 0; r < rows; ++r) {
      const int32_t* row = p.src + int64_t{y0 + r} * p.width;
      const int64_t first = int64_t{tileStart} - g;
      const int64_t insideBegin = std::max<int64_t>(0, -first);
      const int64_t insideEnd = std::max(insideBegin, std::min<int64_t>(planeWords + 1, readEnd - first));
      std::fill(words, words + insideBegin, 0);
      std::copy(row + first + insideBegin, row + first + insideEnd, words + insideBegin);
      std::fill(words + insideEnd, words + planeWords + 8, 0);
      for (int32_t k = 0; k < planeWords; k += 8) {
        const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(words + k));
        __m256i red = _mm256_and_si256(_mm256_srli_epi32(a, 16), channelMask);
        __m256i green = _mm256_and_si256(_mm256_srli_epi32(a, 8), channelMask);
        __m256i blue = _mm256_and_si256(a, channelMask);
        if (paired) {
          const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(words + k + 1));
          const __m256i high = _mm256_set1_epi32(0x00FF0000);
          red = _mm256_or_si256(red, _mm256_and_si256(b, high));
          green = _mm256_or_si256(green, _mm256_and_si256(_mm256_slli_epi32(b, 8), high));
          blue = _mm256_or_si256(blue, _mm256_and_si256(_mm256_slli_epi32(b, 16), high));
        }
        _mm256_store_si256(reinterpret_cast<__m256i*>(planes[0] + k), red);
        _mm256_store_si256(reinterpret_cast<__m256i*>(planes[1] + k), green);
        _mm256_store_si256(reinterpret_cast<__m256i*>(planes[2] + k), blue);
      }
      for (int32_t i = 0; i < chunkedWidth; i += 8) {
        __m256i red = _mm256_setzero_si256(), green = red, blue = red;
        if (paired) {
          for (size_t t = 0; t < p.weightPairs.size(); ++t) {
            const __m256i w = _mm256_set1_epi32(p.weightPairs[t]);
            const size_t k = i + 2 * t;
            red = _mm256_add_epi32(red, _mm256_madd_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(planes[0] + k)), w));
            green = _mm256_add_epi32(green, _mm256_madd_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(planes[1] + k)), w));
            blue = _mm256_add_epi32(blue, _mm256_madd_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(planes[2] + k)), w));
          }
        } else {
          for (int32_t t = 0; t < taps; ++t) {
            const __m256i w = _mm256_set1_epi32(p.weights[t]);
            const int32_t k = i + t;
            red = _mm256_add_epi32(red, _mm256_mullo_epi32(w, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(planes[0] + k))));
            green = _mm256_add_epi32(green, _mm256_mullo_epi32(w, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(planes[1] + k))));
            blue = _mm256_add_epi32(blue, _mm256_mullo_epi32(w, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(planes[2] + k))));
          }
        }
        const __m256i weightSum =
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(&p.weightSums[tileStart - p.xBegin + i]));
        const __m256 reciprocal = _mm256_loadu_ps(&p.reciprocals[tileStart - p.xBegin + i]);
        __m256i rc = divideBySums(red, weightSum, reciprocal);
        __m256i gc = divideBySums(green, weightSum, reciprocal);
        __m256i bc = divideBySums(blue, weightSum, reciprocal);
        const __m256i alpha =
            _mm256_and_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(words + g + i)), opaque);
        __m256i a = alpha;
        if (p.secondPass) {
          rc = mix(rc, kr, p.blend);
          gc = mix(gc, kg, p.blend);
          bc = mix(bc, kb, p.blend);
          a = opaque;
        }
        __m256i out = _mm256_or_si256(_mm256_or_si256(a, _mm256_slli_epi32(rc, 16)),
                                      _mm256_or_si256(_mm256_slli_epi32(gc, 8), bc));
        // The second pass writes nothing over an opaque pixel; its other words are never 0.
        if (p.secondPass) out = _mm256_andnot_si256(_mm256_cmpeq_epi32(alpha, opaque), out);
        _mm256_store_si256(reinterpret_cast<__m256i*>(results[r] + i), out);
      }
    }

    const __m256i rowsInRegion = _mm256_cmpgt_epi32(_mm256_set1_epi32(rows), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    for (int32_t i = 0; i < chunkedWidth; i += 8) {
      __m256i out[8], keep[8];
      for (int32_t r = 0; r < kRowsPerGroup; ++r) out[r] = _mm256_load_si256(reinterpret_cast<const __m256i*>(results[r] + i));
      transpose8(out);
      for (int32_t k = 0; k < 8; ++k)
        keep[k] = p.secondPass ? _mm256_andnot_si256(_mm256_cmpeq_epi32(out[k], _mm256_setzero_si256()), rowsInRegion)
                               : rowsInRegion;
      const int32_t x = tileStart + i;
      // Masked stores are slow on many processors: with all eight rows in the region, a
      // column's cells are written whole, the skipped ones with what they already hold.
      for (int32_t k = 0; k < 8 && x + k < p.xEnd; ++k) {
        int32_t* cells = p.dst + int64_t{x + k} * p.height + y0;
        if (rows == kRowsPerGroup) {
          __m256i value = out[k];
          if (p.secondPass)
            value = _mm256_blendv_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(cells)), value, keep[k]);
          _mm256_storeu_si256(reinterpret_cast<__m256i*>(cells), value);
        } else {
          _mm256_maskstore_epi32(cells, keep[k], out[k]);
        }
      }
    }
  }
}

// AVX2 as the processor offers it (CPUID) and the operating system saves its registers
// (XGETBV): the library's one check, whatever the compiler's runtime would say.
bool processorHasAvx2() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d) || !(c & bit_OSXSAVE) || !(c & bit_AVX)) return false;
  unsigned xcr0 = 0, xcr0High = 0;
  __asm__("xgetbv" : "=a"(xcr0), "=d"(xcr0High) : "c"(0));
  if ((xcr0 & 6) != 6 || __get_cpuid_max(0, nullptr) < 7) return false;  // SSE and AVX state saved
  __cpuid_count(7, 0, a, b, c, d);
  return (b & bit_AVX2) != 0;
}

const bool hasAvx2 = processorHasAvx2();
std::atomic<HostBlurCode> code{hasAvx2 ? HostBlurCode::kAvx2 : HostBlurCode::kPlain};

#else
std::atomic<HostBlurCode> code{HostBlurCode::kPlain};
#endif

// The CPU build runs the kernel's passes as this code, in place of its GPU threads.
const bool registered = cpudevice::registerHostKernel(cudaGaussianBlurKernel, cudaGaussianBlurHost);

}  // namespace

bool hostBlurCodeAvailable(HostBlurCode c) {
#if defined(__x86_64__)
  if (c == HostBlurCode::kAvx2) return hasAvx2;
#endif
  return c == HostBlurCode::kPlain;
}

void setHostBlurCode(HostBlurCode c) {
  if (hostBlurCodeAvailable(c)) code = c;
}

cudaError_t cudaGaussianBlurHost(const cpudevice::HostLaunch& launch, int32_t gaussRange, uint8_t secondPass,
                                 const int32_t* src, int32_t* dst, int32_t width, int32_t height, int32_t top,
                                 int32_t left, int32_t bottom, int32_t right, int32_t keyColor, int32_t blend) {
  const int32_t g = gaussRange, blockWidth = kBlurPixelsPerThread * static_cast<int32_t>(launch.block.x);
  // Outside the kernel's contract: a table entry beyond the constant table, or tiles and
  // staged results larger than the launch's shared memory.
  if (g < 0 || 2 * g + 1 > kGaussTableEntries ||
      launch.sharedBytes < blurSharedBytes(blockWidth, static_cast<int32_t>(launch.block.y), g))
    return cudaErrorLaunchFailure;
  // The kernel's blocks step down the region by the grid's rows, so any grid covers all of
  // its rows; its columns are those the grid's blocks span.
  const int64_t covered = int64_t{left} + int64_t{launch.grid.x} * blockWidth;
  Pass p{g, secondPass != 0, src, dst, width, height, top, bottom - top, left,
         static_cast<int32_t>(std::min<int64_t>(right, covered)), keyColor, blend, c_gaussTable, {}, {}, {}};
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

  // Weight sums of each column's taps inside the row, from prefix sums (wrapping, as the
  // kernel's running sum does). The 8 past the end keep vector lanes beyond the region
  // from dividing by zero.
  std::vector<uint32_t> prefix(2 * g + 2, 0);
  for (int32_t i = 0; i <= 2 * g; ++i) prefix[i + 1] = prefix[i] + static_cast<uint32_t>(c_gaussTable[i]);
  p.weightSums.assign(static_cast<size_t>(p.xEnd - p.xBegin) + 8, 1);
  for (int32_t x = p.xBegin; x < p.xEnd; ++x) {
    const TapRange taps = tapsInsideRow(x, width, g);
    p.weightSums[x - p.xBegin] = static_cast<int32_t>(prefix[g + taps.last + 1] - prefix[g + taps.first]);
  }
  p.reciprocals.resize(p.weightSums.size());
  std::transform(p.weightSums.begin(), p.weightSums.end(), p.reciprocals.begin(),
                 [](int32_t sum) { return 1.0f / static_cast<float>(sum); });

  if (std::all_of(c_gaussTable, c_gaussTable + 2 * g + 1, [](int32_t w) { return w >= 0 && w < 0x8000; }))
    for (int32_t t = 0; t <= 2 * g; t += 2) {
      const uint32_t second = t + 1 <= 2 * g ? static_cast<uint32_t>(c_gaussTable[t + 1]) : 0;
      p.weightPairs.push_back(static_cast<int32_t>(static_cast<uint32_t>(c_gaussTable[t]) | second << 16));
    }

  // A task takes a few groups in a row, so that whole cache lines of the transposed
  // destination are written by one worker rather than shared between two.
  const int32_t groups = (p.rows + kRowsPerGroup - 1) / kRowsPerGroup;
  const auto tasks = static_cast<unsigned>((groups + kGroupsPerTask - 1) / kGroupsPerTask);
  struct Work {
    const Pass* pass;
    int32_t groups;
    void (*rows)(const Pass&, int32_t);
  } work{&p, groups, plainRows};
#if defined(__x86_64__)
  if (code == HostBlurCode::kAvx2) work.rows = avx2Rows;
#endif
  cpudevice::parallelFor(tasks, [](const void* w, unsigned task) {
    const Work& work = *static_cast<const Work*>(w);
    const int32_t first = static_cast<int32_t>(task) * kGroupsPerTask;
    for (int32_t group = first; group < std::min(first + kGroupsPerTask, work.groups); ++group) work.rows(*work.pass, group);
  }, &work);
  return cudaSuccess;
}

}  // namespace quarvel
