// The blur pass's rows in AVX2 (see pass_rows.h), in a function built for AVX2 alone, so
// that the rest of the library runs on any x86-64 processor.
#if defined(__x86_64__)
#include <immintrin.h>

#include <algorithm>

#include "cudaGaussianBlur_pixel.cuh"
#include "pass_rows.h"

namespace quarvel {

namespace {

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
// store, masked to the rows that exist and, in the second pass, to the pixels not opaque
// (unless it writes the skipped ones too).
}  // namespace

AVX2 void avx2Rows(const HostPass& p, int32_t y0, int32_t rows) {
  const int32_t g = p.gaussRange, taps = 2 * g + 1;
  const bool paired = !p.weightPairs.empty();
  const int32_t pairs = static_cast<int32_t>(p.weightPairs.size());
  // Columns past the last tap of the region are never read (nor checked); columns outside
  // the image count as zeros. (On the stack: a thread-local with a destructor would keep
  // the library from unloading.)
  const int64_t readEnd = std::min<int64_t>(p.width, int64_t{p.xEnd} + g);
  constexpr int32_t kPlaneWords = (kTileColumns + kGaussTableEntries + 8 + 7) / 8 * 8;  // whole vectors, each plane aligned
  alignas(32) int32_t words[kPlaneWords + 8];
  alignas(32) int32_t planes[3][kPlaneWords];
  alignas(32) int32_t results[kAvx2GroupRows][kTileColumns] = {};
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
      if (p.keyFillSource)
        std::transform(row + first + insideBegin, row + first + insideEnd, words + insideBegin,
                       [key = p.keyColor](int32_t w) { return (static_cast<uint32_t>(w) & kOpaqueAlpha) ? w : key; });
      else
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
          // Four pairs of taps a step: their plane words come from two aligned vectors a
          // channel, shifted into place in registers rather than loaded across cache lines;
          // the last pairs, fewer than four, loaded as they lie.
          for (int32_t q = 0; q < pairs / 4; ++q) {
            const int32_t* w = p.weightPairs.data() + 4 * q;
            __m256i shifted[3][4];
            for (int channel = 0; channel < 3; ++channel) {
              const __m256i a = _mm256_load_si256(reinterpret_cast<const __m256i*>(planes[channel] + i + 8 * q));
              const __m256i b = _mm256_load_si256(reinterpret_cast<const __m256i*>(planes[channel] + i + 8 * q + 8));
              const __m256i middle = _mm256_permute2x128_si256(a, b, 0x21);  // words 4 to 11
              shifted[channel][0] = a;
              shifted[channel][1] = _mm256_alignr_epi8(middle, a, 8);
              shifted[channel][2] = middle;
              shifted[channel][3] = _mm256_alignr_epi8(b, middle, 8);
            }
            for (int m = 0; m < 4; ++m) {
              const __m256i weight = _mm256_set1_epi32(w[m]);
              red = _mm256_add_epi32(red, _mm256_madd_epi16(shifted[0][m], weight));
              green = _mm256_add_epi32(green, _mm256_madd_epi16(shifted[1][m], weight));
              blue = _mm256_add_epi32(blue, _mm256_madd_epi16(shifted[2][m], weight));
            }
          }
          for (int32_t t = pairs / 4 * 4; t < pairs; ++t) {
            const __m256i w = _mm256_set1_epi32(p.weightPairs[t]);
            const int32_t k = i + 2 * t;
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
      for (int32_t r = 0; r < kAvx2GroupRows; ++r) out[r] = _mm256_load_si256(reinterpret_cast<const __m256i*>(results[r] + i));
      transpose8(out);
      for (int32_t k = 0; k < 8; ++k)
        keep[k] = p.secondPass && !p.writeSkipped ? _mm256_andnot_si256(_mm256_cmpeq_epi32(out[k], _mm256_setzero_si256()), rowsInRegion)
                               : rowsInRegion;
      const int32_t x = tileStart + i;
      // Masked stores are slow on many processors: with all eight rows in the region, a
      // column's cells are written whole, the skipped ones with what they already hold.
      for (int32_t k = 0; k < 8 && x + k < p.xEnd; ++k) {
        int32_t* cells = p.dst + int64_t{x + k} * p.height + y0;
        if (rows == kAvx2GroupRows) {
          __m256i value = out[k];
          if (p.secondPass && !p.writeSkipped)
            value = _mm256_blendv_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(cells)), value, keep[k]);
          _mm256_storeu_si256(reinterpret_cast<__m256i*>(cells), value);
        } else {
          _mm256_maskstore_epi32(cells, keep[k], out[k]);
        }
      }
    }
  }
}

}  // namespace quarvel
#endif
