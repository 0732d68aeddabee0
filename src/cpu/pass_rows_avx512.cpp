// The blur pass's rows in AVX-512 with VNNI (see pass_rows.h), for weights that fit 15 bits:
// sixteen columns a vector, two taps a vpdpwssd, and sixteen rows a group, so that each
// column's results leave a 16x16 transpose as one 64-byte store. Built twice from this
// source: for AVX-512 processors, in a function of its own target, and with QUARVEL_SIMDE
// against SIMDe's portable versions of the same intrinsics, which tests run on any
// processor, so that every line here is checked where AVX-512 is missing too.
#if defined(QUARVEL_SIMDE)
#define SIMDE_ENABLE_NATIVE_ALIASES
#include <simde/x86/avx512.h>

#include <cstdint>
#define AVX512
#define ROWS_NAMESPACE_BEGIN namespace portable {
#define ROWS_NAMESPACE_END }
using Mask16 = simde__mmask16;

// What SIMDe 0.7.4 lacks, lane by lane as the instructions define it.
namespace {
struct Lanes {
  alignas(64) int32_t i[16];
};
#if !defined(_mm512_cvtepi32_ps)
inline __m512 _mm512_cvtepi32_ps(__m512i a) {
  Lanes l;
  alignas(64) float f[16];
  _mm512_store_si512(l.i, a);
  for (int k = 0; k < 16; ++k) f[k] = static_cast<float>(l.i[k]);  // rounded to nearest, as vcvtdq2ps
  return _mm512_load_ps(f);
}
#endif
#if !defined(_mm512_cvttps_epi32)
inline __m512i _mm512_cvttps_epi32(__m512 a) {
  alignas(64) float f[16];
  Lanes l;
  _mm512_store_ps(f, a);
  for (int k = 0; k < 16; ++k)  // out of range or NaN: the "integer indefinite" value
    l.i[k] = f[k] >= -2147483648.0f && f[k] < 2147483648.0f ? static_cast<int32_t>(f[k]) : INT32_MIN;
  return _mm512_load_si512(l.i);
}
#endif
#if !defined(_mm512_srai_epi32)
inline __m512i _mm512_srai_epi32(__m512i a, unsigned count) {
  Lanes l;
  _mm512_store_si512(l.i, a);
  for (int32_t& v : l.i) v = count > 31 ? (v < 0 ? -1 : 0) : v >> count;
  return _mm512_load_si512(l.i);
}
#endif
#if !defined(_mm512_alignr_epi32)
inline __m512i _mm512_alignr_epi32(__m512i high, __m512i low, int count) {
  Lanes h, l, out;
  _mm512_store_si512(h.i, high);
  _mm512_store_si512(l.i, low);
  for (int k = 0; k < 16; ++k) {
    const int from = k + (count & 15);
    out.i[k] = from < 16 ? l.i[from] : h.i[from - 16];
  }
  return _mm512_load_si512(out.i);
}
#endif
#if !defined(_mm512_stream_si512)
inline void _mm512_stream_si512(__m512i* p, __m512i a) { _mm512_store_si512(p, a); }
#endif
#if !defined(_mm512_mask_storeu_epi32)
inline void _mm512_mask_storeu_epi32(void* p, Mask16 mask, __m512i a) {
  Lanes l;
  _mm512_store_si512(l.i, a);
  for (int k = 0; k < 16; ++k)
    if (mask >> k & 1) static_cast<int32_t*>(p)[k] = l.i[k];
}
#endif
}  // namespace
#elif defined(__x86_64__)
#include <immintrin.h>
// Clang 18 and later keep 512-bit registers out of a target that does not name evex512.
#if defined(__clang__) && __clang_major__ >= 18
#define AVX512 __attribute__((target("avx512f,avx512bw,avx512vnni,evex512")))
#else
#define AVX512 __attribute__((target("avx512f,avx512bw,avx512vnni")))
#endif
#define ROWS_NAMESPACE_BEGIN
#define ROWS_NAMESPACE_END
using Mask16 = __mmask16;
// GCC 12 takes the undefined pass-through operand of its own AVX-512 intrinsics for an
// uninitialised variable (its bug 105593).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#endif

#if defined(AVX512)
#include <algorithm>

#include "cudaGaussianBlur_pixel.cuh"
#include "pass_rows.h"

namespace quarvel {
ROWS_NAMESPACE_BEGIN

namespace {

// As the AVX2 code's: a float estimate of the quotient from the reciprocal, corrected exactly.
AVX512 inline __m512i divideBySums(__m512i sum, __m512i weightSum, __m512 reciprocal) {
  const __m512i q = _mm512_cvttps_epi32(_mm512_mul_ps(_mm512_cvtepi32_ps(sum), reciprocal));
  const __m512i rest = _mm512_sub_epi32(sum, _mm512_mullo_epi32(q, weightSum));
  const __m512i one = _mm512_set1_epi32(1);
  const __m512i raised = _mm512_mask_add_epi32(q, _mm512_cmpge_epi32_mask(rest, weightSum), q, one);
  return _mm512_mask_sub_epi32(raised, _mm512_cmpgt_epi32_mask(_mm512_setzero_si512(), rest), raised, one);
}

// n / 1000 for any 32-bit n, truncated toward zero, as the compiler divides by a constant.
AVX512 inline __m512i divideBy1000(__m512i n) {
  const __m512i magic = _mm512_set1_epi32(274877907);
  const __m512i even = _mm512_srli_epi64(_mm512_mul_epi32(n, magic), 32);
  const __m512i odd = _mm512_mul_epi32(_mm512_srli_epi64(n, 32), magic);
  const __m512i high = _mm512_mask_blend_epi32(0xAAAA, even, odd);
  return _mm512_sub_epi32(_mm512_srai_epi32(high, 6), _mm512_srai_epi32(n, 31));
}

AVX512 inline __m512i mix(__m512i channel, int32_t keyChannel, int32_t blend) {
  const __m512i keyPart = _mm512_set1_epi32(static_cast<int32_t>(static_cast<uint32_t>(1000 - blend) *
                                                                 static_cast<uint32_t>(keyChannel)));
  return divideBy1000(_mm512_add_epi32(_mm512_mullo_epi32(channel, _mm512_set1_epi32(blend)), keyPart));
}

// Rows become columns: v[k] holds element k of every input row.
AVX512 inline void transpose16(__m512i v[16]) {
  __m512i t[16];
  for (int j = 0; j < 16; j += 2) {  // per 128-bit lane: rows j, j + 1 of columns 0, 1 and 2, 3
    t[j] = _mm512_unpacklo_epi32(v[j], v[j + 1]);
    t[j + 1] = _mm512_unpackhi_epi32(v[j], v[j + 1]);
  }
  for (int j = 0; j < 16; j += 4) {  // per lane L: column 4L + m of rows j to j + 3 in v[j + m]
    v[j] = _mm512_unpacklo_epi64(t[j], t[j + 2]);
    v[j + 1] = _mm512_unpackhi_epi64(t[j], t[j + 2]);
    v[j + 2] = _mm512_unpacklo_epi64(t[j + 1], t[j + 3]);
    v[j + 3] = _mm512_unpackhi_epi64(t[j + 1], t[j + 3]);
  }
  for (int m = 0; m < 4; ++m) {  // the lanes of one column, from four groups of rows
    const __m512i lowLanes = _mm512_shuffle_i32x4(v[m], v[4 + m], 0x44);
    const __m512i highLanes = _mm512_shuffle_i32x4(v[m], v[4 + m], 0xEE);
    const __m512i lowLanesBelow = _mm512_shuffle_i32x4(v[8 + m], v[12 + m], 0x44);
    const __m512i highLanesBelow = _mm512_shuffle_i32x4(v[8 + m], v[12 + m], 0xEE);
    t[m] = _mm512_shuffle_i32x4(lowLanes, lowLanesBelow, 0x88);
    t[4 + m] = _mm512_shuffle_i32x4(lowLanes, lowLanesBelow, 0xDD);
    t[8 + m] = _mm512_shuffle_i32x4(highLanes, highLanesBelow, 0x88);
    t[12 + m] = _mm512_shuffle_i32x4(highLanes, highLanesBelow, 0xDD);
  }
  for (int k = 0; k < 16; ++k) v[k] = t[k];
}

constexpr int32_t kTileColumns = 128;
constexpr int32_t kLanes = 16;

// Pair m of a step of eight into both vectors of columns: the plane words 2m on from each.
template <int m>
AVX512 inline void accumulatePairs(__m512i sums[2][3], const __m512i v[3][3], const int32_t* weightPairs) {
  const __m512i w = _mm512_set1_epi32(weightPairs[m]);
  for (int channel = 0; channel < 3; ++channel)
    for (int c = 0; c < 2; ++c)
      sums[c][channel] = _mm512_dpwssd_epi32(sums[c][channel], _mm512_alignr_epi32(v[channel][c + 1], v[channel][c], 2 * m), w);
}

}  // namespace

// As the AVX2 code, a tile of columns at a time: each row's channels split into planes of
// 16-bit column pairs, then per vector of columns one vpdpwssd per pair of taps and channel,
// two vectors at once so that the multiply-adds overlap.
AVX512 void avx512VnniRows(const HostPass& p, int32_t y0, int32_t rows) {
  const int32_t g = p.gaussRange;
  const int64_t readEnd = std::min<int64_t>(p.width, int64_t{p.xEnd} + g);
  // Planes of whole vectors, as far as the last step of eight pairs reaches.
  constexpr int32_t kPlaneWords = kTileColumns + (kGaussTableEntries + 15) / 16 * 16 + 3 * kLanes;
  alignas(64) int32_t words[kPlaneWords + kLanes];
  alignas(64) int32_t planes[3][kPlaneWords];
  alignas(64) int32_t results[kAvx512GroupRows][kTileColumns] = {};
  const __m512i channelMask = _mm512_set1_epi32(255), high = _mm512_set1_epi32(0x00FF0000);
  const __m512i opaque = _mm512_set1_epi32(static_cast<int32_t>(kOpaqueAlpha));
  const int32_t kr = (p.keyColor >> 16) & 255, kg = (p.keyColor >> 8) & 255, kb = p.keyColor & 255;
  const int32_t pairs = static_cast<int32_t>(p.weightPairs.size()), pairGroups = (pairs + 7) / 8;
  // A destination larger than a core's caches takes its whole aligned lines as
  // non-temporal stores, which need not read the line first (measured: 5 % faster at
  // 1920x1080, r = 5, 15 % at 3840x2160).
  const bool stream = int64_t{p.width} * p.height * sizeof(int32_t) >= (int64_t{4} << 20);
  alignas(64) int32_t pairsPadded[(kGaussTableEntries + 1) / 2 + 8] = {};  // zero weights past the last pair
  std::copy(p.weightPairs.begin(), p.weightPairs.end(), pairsPadded);
  for (int32_t tileStart = p.xBegin; tileStart < p.xEnd; tileStart += kTileColumns) {
    const int32_t tileWidth = std::min(kTileColumns, p.xEnd - tileStart);
    const int32_t chunkedWidth = (tileWidth + 2 * kLanes - 1) / (2 * kLanes) * (2 * kLanes);
    const int32_t planeWords = chunkedWidth - 2 * kLanes + kLanes * (pairGroups + 2);  // word k: column tileStart - g + k
    for (int32_t r = 0; r < rows; ++r) {
      const int32_t* row = p.src + int64_t{y0 + r} * p.width;
      const int64_t first = int64_t{tileStart} - g;
      const int64_t insideBegin = std::max<int64_t>(0, -first);
      const int64_t insideEnd = std::max(insideBegin, std::min<int64_t>(planeWords + 1, readEnd - first));
      std::fill(words, words + insideBegin, 0);
      if (p.keyFillSource)
        std::transform(row + first + insideBegin, row + first + insideEnd, words + insideBegin,
                       [key = p.keyColor](int32_t w) { return (static_cast<uint32_t>(w) & kOpaqueAlpha) ? w : key; });
      else
        std::copy(row + first + insideBegin, row + first + insideEnd, words + insideBegin);
      std::fill(words + insideEnd, words + planeWords + kLanes, 0);
      for (int32_t k = 0; k < planeWords; k += kLanes) {
        const __m512i a = _mm512_loadu_si512(words + k), b = _mm512_loadu_si512(words + k + 1);
        const __m512i red = _mm512_or_si512(_mm512_and_si512(_mm512_srli_epi32(a, 16), channelMask),
                                            _mm512_and_si512(b, high));
        const __m512i green = _mm512_or_si512(_mm512_and_si512(_mm512_srli_epi32(a, 8), channelMask),
                                              _mm512_and_si512(_mm512_slli_epi32(b, 8), high));
        const __m512i blue = _mm512_or_si512(_mm512_and_si512(a, channelMask),
                                             _mm512_and_si512(_mm512_slli_epi32(b, 16), high));
        _mm512_store_si512(planes[0] + k, red);
        _mm512_store_si512(planes[1] + k, green);
        _mm512_store_si512(planes[2] + k, blue);
      }
      for (int32_t i = 0; i < chunkedWidth; i += 2 * kLanes) {
        __m512i sums[2][3];
        for (auto& chunk : sums)
          for (__m512i& s : chunk) s = _mm512_setzero_si512();
        // Eight pairs of taps a step: their plane words come from three aligned vectors a
        // channel, shifted into place in registers rather than loaded across cache lines.
        // The last step runs only the pairs the radius has (r = 1 has two), not eight.
        for (int32_t q = 0; q < pairGroups; ++q) {
          __m512i v[3][3];
          for (int channel = 0; channel < 3; ++channel)
            for (int j = 0; j < 3; ++j) v[channel][j] = _mm512_load_si512(planes[channel] + i + kLanes * (q + j));
          const int32_t* w = pairsPadded + 8 * q;
          switch (std::min(8, pairs - 8 * q)) {  // wrapping integer sums: any order gives the same bits
            case 8: accumulatePairs<7>(sums, v, w); [[fallthrough]];
            case 7: accumulatePairs<6>(sums, v, w); [[fallthrough]];
            case 6: accumulatePairs<5>(sums, v, w); [[fallthrough]];
            case 5: accumulatePairs<4>(sums, v, w); [[fallthrough]];
            case 4: accumulatePairs<3>(sums, v, w); [[fallthrough]];
            case 3: accumulatePairs<2>(sums, v, w); [[fallthrough]];
            case 2: accumulatePairs<1>(sums, v, w); [[fallthrough]];
            default: accumulatePairs<0>(sums, v, w);
          }
        }
        for (int c = 0; c < 2; ++c) {
          const int32_t column = i + c * kLanes;  // in the tile
          const __m512i weightSum = _mm512_loadu_si512(&p.weightSums[tileStart - p.xBegin + column]);
          const __m512 reciprocal = _mm512_loadu_ps(&p.reciprocals[tileStart - p.xBegin + column]);
          __m512i rc = divideBySums(sums[c][0], weightSum, reciprocal);
          __m512i gc = divideBySums(sums[c][1], weightSum, reciprocal);
          __m512i bc = divideBySums(sums[c][2], weightSum, reciprocal);
          const __m512i alpha = _mm512_and_si512(_mm512_loadu_si512(words + g + column), opaque);
          __m512i a = alpha;
          if (p.secondPass) {
            rc = mix(rc, kr, p.blend);
            gc = mix(gc, kg, p.blend);
            bc = mix(bc, kb, p.blend);
            a = opaque;
          }
          __m512i out = _mm512_or_si512(_mm512_or_si512(a, _mm512_slli_epi32(rc, 16)),
                                        _mm512_or_si512(_mm512_slli_epi32(gc, 8), bc));
          // The second pass writes nothing over an opaque pixel; its other words are never 0.
          if (p.secondPass) out = _mm512_mask_mov_epi32(out, _mm512_cmpeq_epi32_mask(alpha, opaque), _mm512_setzero_si512());
          _mm512_store_si512(results[r] + column, out);
        }
      }
    }

    const Mask16 rowsInRegion = static_cast<Mask16>((1u << rows) - 1);
    const bool skipZeros = p.secondPass && !p.writeSkipped;

    for (int32_t i = 0; i < tileWidth; i += kLanes) {
      __m512i out[kAvx512GroupRows];
      for (int32_t r = 0; r < kAvx512GroupRows; ++r) out[r] = _mm512_load_si512(results[r] + i);
      transpose16(out);
      const int32_t x = tileStart + i;
      for (int32_t k = 0; k < kLanes && x + k < p.xEnd; ++k) {
        int32_t* cells = p.dst + int64_t{x + k} * p.height + y0;
        const Mask16 keep = skipZeros ? _mm512_test_epi32_mask(out[k], out[k]) & rowsInRegion : rowsInRegion;
        if (keep == 0xFFFF && stream && reinterpret_cast<uintptr_t>(cells) % 64 == 0)
          _mm512_stream_si512(reinterpret_cast<__m512i*>(cells), out[k]);
        else if (keep == 0xFFFF)
          _mm512_storeu_si512(cells, out[k]);
        else
          _mm512_mask_storeu_epi32(cells, keep, out[k]);
      }
    }
  }
  if (stream) _mm_sfence();  // the workers' stores seen before the pass counts as done
}

#if defined(QUARVEL_SIMDE)
namespace {
const bool offered = offerPortableAvx512Rows(avx512VnniRows);
}
#endif

ROWS_NAMESPACE_END
}  // namespace quarvel
#endif
