// One pass of the blur as the CPU build's host code computes it, and the codes that compute
// its rows: plain loops, AVX2, and AVX-512 VNNI. Each code takes a group of rows of the
// pass's source and writes their results, transposed, to the destination, bit for bit what
// the kernel's GPU threads write for them.
#pragma once

#include <cstdint>
#include <vector>

namespace quarvel {

struct HostPass {
  int32_t gaussRange;
  bool secondPass;
  const int32_t* src;
  int32_t* dst;
  int32_t width, height, top, rows;  // rows: the region's
  int32_t xBegin, xEnd;              // the columns that are written
  int32_t keyColor, blend;
  const int32_t* weights;            // the table; weights[gaussRange] weighs the centre
  // Where the pass stands in for more than its kernel: the first pass reads the source's
  // fully transparent pixels as keyColor (the key fill, done on the way), and the second
  // writes 0 where the kernel writes nothing (a destination cleared beforehand).
  bool keyFillSource = false, writeSkipped = false;
  std::vector<int32_t> weightSums = {};   // for each column from xBegin, and 32 more (the vector codes')
  std::vector<float> reciprocals = {};    // of the weight sums, rounded to nearest
  std::vector<int32_t> weightPairs = {};  // weights t and t + 1 as 16-bit halves, when all fit 15 bits
};

// Fills in the weight sums, their reciprocals and the weight pairs of a pass.
void preparePass(HostPass& pass);

// Rows [firstRow, firstRow + rowCount) of the source, rowCount at most the code's group.
using PassRows = void (*)(const HostPass& pass, int32_t firstRow, int32_t rowCount);

void plainRows(const HostPass& pass, int32_t firstRow, int32_t rowCount);
constexpr int32_t kPlainGroupRows = 8;

// Wherever the processor has AVX2.
void avx2Rows(const HostPass& pass, int32_t firstRow, int32_t rowCount);
constexpr int32_t kAvx2GroupRows = 8;

// Weights in 15 bits only (weightPairs set), where the processor has AVX-512 F, BW and VNNI.
// The same source compiled against SIMDe (namespace quarvel::portable) runs on any processor,
// for tests.
void avx512VnniRows(const HostPass& pass, int32_t firstRow, int32_t rowCount);
namespace portable {
void avx512VnniRows(const HostPass& pass, int32_t firstRow, int32_t rowCount);
}
constexpr int32_t kAvx512GroupRows = 16;
// The portable copy offers itself as HostBlurCode::kAvx512VnniPortable while its build loads.
bool offerPortableAvx512Rows(PassRows rows);

}  // namespace quarvel
