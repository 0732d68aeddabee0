// The driver and the host preparation, called directly on CPU device buffers and checked
// bit for bit against the reference, over a seeded sweep of shapes, regions and weights.
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include <cpudevice/testing.h>
#include <stdlib.h>

#include "../system.h"

#include "cudaGaussianBlur_steps.h"
#include "cudaGaussianBlur_gold.h"
#include "cudaGaussianBlur_pixel.cuh"
#include "cudaGaussianBlur_host.h"

using namespace quarvel;

namespace {

// The ways the CPU build can run a blur: the kernel's GPU threads on fibers, or its host
// implementation in each of its codes, under the runtime calls or the driver in host memory.
struct Engine {
  const char* name;
  const char* variable;  // CPUDEVICE_ENGINE
  HostBlurCode code;
  HostBlurDriver driver;
};
constexpr auto kCalls = HostBlurDriver::kRuntimeCalls, kInHostMemory = HostBlurDriver::kInHostMemory;
const Engine kEngines[] = {{"threads", "threads", HostBlurCode::kPlain, kCalls},
                           {"hostPlain", "host", HostBlurCode::kPlain, kCalls},
                           {"hostAvx2", "host", HostBlurCode::kAvx2, kCalls},
                           {"hostAvx512Vnni", "host", HostBlurCode::kAvx512Vnni, kCalls},
                           {"hostAvx512VnniPortable", "host", HostBlurCode::kAvx512VnniPortable, kCalls},
                           {"hostPlainInHostMemory", "host", HostBlurCode::kPlain, kInHostMemory},
                           {"hostAvx2InHostMemory", "host", HostBlurCode::kAvx2, kInHostMemory},
                           {"hostAvx512VnniInHostMemory", "host", HostBlurCode::kAvx512Vnni, kInHostMemory},
                           {"hostAvx512VnniPortableInHostMemory", "host", HostBlurCode::kAvx512VnniPortable,
                            kInHostMemory}};

void PrintTo(const Engine& engine, std::ostream* out) { *out << engine.name; }

class OnEachEngine : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    if (!hostBlurCodeAvailable(GetParam().code))
      GTEST_SKIP() << (GetParam().code == HostBlurCode::kAvx512Vnni ? "this processor lacks AVX-512 F, BW or VNNI"
                                                                      : "this build or processor lacks the code");
    setenv("CPUDEVICE_ENGINE", GetParam().variable, 1);
    cpudevice::reconfigure();
    setHostBlurCode(GetParam().code);
    setHostBlurDriver(GetParam().driver);
  }
  void TearDown() override {
    unsetenv("CPUDEVICE_ENGINE");
    cpudevice::reconfigure();
    setHostBlurCode(defaultHostBlurCode());
    setHostBlurDriver(kInHostMemory);
  }
};

struct Blur {
  int32_t gaussRange, width, height, top, left, bottom, right, keyColor, blend;
};

// Small weights, or, when heavy, weights whose total comes near the largest the entry allows.
std::vector<int32_t> randomWeights(std::mt19937& rng, int32_t gaussRange, bool heavy) {
  std::vector<int32_t> table(2 * gaussRange + 1);
  const int32_t largest = heavy ? INT32_MAX / 255 / (2 * gaussRange + 1) - 1 : 5000;
  for (int32_t& w : table) w = std::uniform_int_distribution<int32_t>(0, largest)(rng);
  table[gaussRange] += 1;
  return table;
}

// One blur of random pixels (some transparent, some opaque) through the checked entry,
// against the reference.
void expectMatchesReference(const Blur& b, const std::vector<int32_t>& table, std::mt19937& rng) {
  const size_t pixels = size_t(b.width) * b.height;
  std::vector<int32_t> image(pixels), transposed(pixels);
  for (auto* v : {&image, &transposed})
    for (int32_t& p : *v) {
      p = static_cast<int32_t>(rng());
      if (rng() % 4 == 0) p &= 0x00FFFFFF;  // fully transparent
      if (rng() % 4 == 0) p |= int32_t(0xFF000000);  // opaque
    }
  std::vector<int32_t> expectedImage = image, expectedTransposed = transposed;
  gaussianBlurGold(b.gaussRange, table.data(), expectedImage.data(), expectedTransposed.data(), b.width, b.height,
                   b.top, b.left, b.bottom, b.right, b.keyColor, b.blend);

  // Device buffers as a GPU hands them out, with whatever an earlier user left in them: the
  // blur moves only what it reads, and must read nothing else.
  int32_t *devImage = nullptr, *devTransposed = nullptr;
  ASSERT_EQ(cudaMalloc(&devImage, 4 * (b.width + pixels)), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&devTransposed, 4 * (b.height + pixels)), cudaSuccess);
  std::vector<int32_t> junk(std::max(b.width, b.height) + pixels);
  for (int32_t& w : junk) w = static_cast<int32_t>(rng());
  ASSERT_EQ(cudaMemcpy(devImage, junk.data(), 4 * (b.width + pixels), cudaMemcpyHostToDevice), cudaSuccess);
  ASSERT_EQ(cudaMemcpy(devTransposed, junk.data(), 4 * (b.height + pixels), cudaMemcpyHostToDevice), cudaSuccess);
  const BlurRefusal refusal =
      gaussianBlur({b.gaussRange, table.data(), int64_t(table.size()), image.data(), int64_t(pixels),
                    transposed.data(), int64_t(pixels), b.width, b.height, b.top, b.left, b.bottom, b.right,
                    b.keyColor, b.blend, devImage, devTransposed});
  ASSERT_FALSE(refusal) << refusal.message;
  ASSERT_EQ(cudaFree(devImage), cudaSuccess);
  ASSERT_EQ(cudaFree(devTransposed), cudaSuccess);

  ASSERT_EQ(image, expectedImage) << "radius " << b.gaussRange << ", " << b.width << "x" << b.height << ", region "
                                  << b.left << ".." << b.right << " x " << b.top << ".." << b.bottom;
  ASSERT_EQ(transposed, expectedTransposed);
}

TEST_P(OnEachEngine, MatchesTheReferenceOverASeededSweep) {
  std::mt19937 rng(20261222);
  auto pick = [&](int32_t lo, int32_t hi) { return std::uniform_int_distribution<int32_t>(lo, hi)(rng); };
  for (int round = 0; round < 150; ++round) {
    Blur b{};
    b.gaussRange = round % 10 == 0 ? pick(65, 100) : pick(0, 64);
    b.width = pick(1, 300);
    b.height = pick(1, 200);
    b.left = pick(0, b.width - 1);
    b.right = pick(b.left + 1, b.width);
    b.top = pick(0, b.height - 1);
    b.bottom = pick(b.top + 1, b.height);
    b.keyColor = static_cast<int32_t>(rng());
    b.blend = pick(0, 1000);
    const std::vector<int32_t> table = randomWeights(rng, b.gaussRange, round % 5 == 1);
    SCOPED_TRACE("round " + std::to_string(round));
    expectMatchesReference(b, table, rng);
    if (HasFatalFailure()) return;
  }
}

// Regions against every edge of the image and in its middle, of one pixel, one row, one
// column and narrower than the taps, at the radii where the launch shape changes.
TEST_P(OnEachEngine, MatchesTheReferenceAtTheImagesEdgesAndTheSmallestRegions) {
  std::mt19937 rng(20270104);
  const struct {
    int32_t width, height, top, left, bottom, right;
  } regions[] = {
      {1, 1, 0, 0, 1, 1},          {70, 50, 0, 0, 50, 70},   {70, 50, 0, 0, 1, 1},     {70, 50, 49, 69, 50, 70},
      {70, 50, 0, 0, 1, 70},       {70, 50, 49, 0, 50, 70},  {70, 50, 0, 0, 50, 1},    {70, 50, 0, 69, 50, 70},
      {70, 50, 20, 30, 21, 31},    {70, 50, 20, 0, 21, 70},  {70, 50, 0, 30, 50, 31},  {70, 50, 10, 33, 40, 36},
      {300, 40, 5, 140, 35, 143},  {300, 40, 5, 1, 35, 299}, {1, 90, 10, 0, 80, 1},    {90, 1, 0, 10, 1, 80},
  };
  for (const int32_t gaussRange : {0, 1, 16, 17, 64, 65, 100})
    for (const auto& r : regions) {
      const std::vector<int32_t> table = randomWeights(rng, gaussRange, gaussRange == 17);
      SCOPED_TRACE("radius " + std::to_string(gaussRange));
      expectMatchesReference({gaussRange, r.width, r.height, r.top, r.left, r.bottom, r.right, 0x00336699, 700},
                             table, rng);
      if (HasFatalFailure()) return;
    }
}

// Vector code takes two taps a multiply-add where every weight fits 15 bits, one otherwise,
// and works in tiles of columns: a table whose largest weight is just inside or just past
// 15 bits, over regions that start and end at every offset within a vector and a tile.
TEST_P(OnEachEngine, MatchesTheReferenceAtTheFifteenBitWeightsAndEveryAlignment) {
  std::mt19937 rng(20261224);
  for (const int32_t largest : {0x7FFF, 0x8000})
    for (const int32_t gaussRange : {3, 8}) {
      std::vector<int32_t> table(2 * gaussRange + 1);
      for (int32_t& w : table) w = std::uniform_int_distribution<int32_t>(0, largest)(rng);
      table[gaussRange] = largest;
      for (int32_t left = 0; left < 10; ++left)
        for (const int32_t right : {left + 1, left + 7, left + 8, left + 9, 127, 128, 129, 137, 150}) {
          const Blur b{gaussRange, 150, 11, 1, left, 10, right, 0x00336699, 700};
          SCOPED_TRACE("largest weight " + std::to_string(largest) + ", radius " + std::to_string(gaussRange));
          expectMatchesReference(b, table, rng);
          if (HasFatalFailure()) return;
        }
    }
}

// Destinations of 4 MiB and more take their whole lines as non-temporal stores.
TEST_P(OnEachEngine, MatchesTheReferenceOnAnImageBeyondTheCaches) {
  std::mt19937 rng(20261225);
  const std::vector<int32_t> table = {3, 40, 200, 40, 3};
  expectMatchesReference({2, 1040, 1024, 0, 16, 1024, 1040, 0x00336699, 700}, table, rng);
  expectMatchesReference({2, 1040, 1030, 3, 5, 1027, 1033, 0x00336699, 700}, table, rng);
}

// Either driver leaves the device buffers' lead rows, and any room past the images, as they
// were. The runtime calls leave the result in devImage's region and the row pass's in
// devTransposed's, the key in its margins; of the rest only the two images' first and last
// words are written (the copy that checks the buffers' sizes), since nothing else crosses.
TEST_P(OnEachEngine, LeavesTheLeadRowsAndRoomBeyondTheImagesAsTheyWere) {
  const int32_t width = 9, height = 7, pixels = width * height, room = 5, keyColor = 0x00FF0000;
  const int32_t top = 1, left = 2, bottom = 6, right = 8;
  const std::vector<int32_t> table = {1, 2, 4, 2, 1};
  int32_t *devImage = nullptr, *devTransposed = nullptr;
  ASSERT_EQ(cudaMalloc(&devImage, 4 * (width + pixels + room)), cudaSuccess);
  ASSERT_EQ(cudaMalloc(&devTransposed, 4 * (height + pixels + room)), cudaSuccess);
  for (int call = 0; call < 2; ++call) {
    std::vector<int32_t> image(pixels, 0x40112233), transposed(pixels, 0x40445566);
    ASSERT_EQ(cudaMemset(devImage, 0x5A, 4 * (width + pixels + room)), cudaSuccess);
    ASSERT_EQ(cudaMemset(devTransposed, 0x6B, 4 * (height + pixels + room)), cudaSuccess);
    prepareAndBlur({2, table.data(), 5, image.data(), pixels, transposed.data(), pixels, width, height, top, left,
                    bottom, right, keyColor, 300, devImage, devTransposed});
    std::vector<int32_t> deviceImage(width + pixels + room), deviceTransposed(height + pixels + room);
    ASSERT_EQ(cudaMemcpy(deviceImage.data(), devImage, 4 * deviceImage.size(), cudaMemcpyDeviceToHost), cudaSuccess);
    ASSERT_EQ(cudaMemcpy(deviceTransposed.data(), devTransposed, 4 * deviceTransposed.size(), cudaMemcpyDeviceToHost),
              cudaSuccess);
    for (int32_t i = 0; i < width; ++i) EXPECT_EQ(deviceImage[i], 0x5A5A5A5A) << "lead row of devImage";
    for (int32_t i = 0; i < height; ++i) EXPECT_EQ(deviceTransposed[i], 0x6B6B6B6B) << "lead row of devTransposed";
    for (int32_t i = 0; i < room; ++i) {
      EXPECT_EQ(deviceImage[width + pixels + i], 0x5A5A5A5A) << "room after the image";
      EXPECT_EQ(deviceTransposed[height + pixels + i], 0x6B6B6B6B) << "room after the transposed image";
    }
    if (GetParam().driver == kInHostMemory) continue;  // the rest is its working memory
    for (int32_t x = 0; x < width; ++x)
      for (int32_t y = 0; y < height; ++y) {
        SCOPED_TRACE(testing::Message() << "pixel " << x << ", " << y);
        const bool end = (x == 0 && y == 0) || (x == width - 1 && y == height - 1);
        const bool regionColumn = x >= left && x < right, regionRow = y >= top && y < bottom;
        const int32_t cell = deviceImage[width + y * width + x];
        if (regionColumn && regionRow) {
          EXPECT_EQ(cell, image[y * width + x]) << "devImage holds the result";
        } else if (!regionRow) {
          EXPECT_EQ(cell, end ? 0x40112233 : 0x5A5A5A5A) << "rows the row pass does not read are not uploaded";
        }
        const int32_t transposedCell = deviceTransposed[height + x * height + y];
        if (regionColumn && regionRow)
          EXPECT_EQ(static_cast<uint32_t>(transposedCell) >> 24, 0x40u) << "row pass keeps the source alpha";
        else if (regionColumn && y >= top - 2 && y < bottom + 2)
          EXPECT_EQ(transposedCell, keyColor) << "the key margins";
        else
          EXPECT_EQ(transposedCell, end ? 0x40445566 : 0x6B6B6B6B) << "nothing else of transposedImage crosses";
      }
  }
  EXPECT_EQ(cudaFree(devImage), cudaSuccess);
  EXPECT_EQ(cudaFree(devTransposed), cudaSuccess);
}

INSTANTIATE_TEST_SUITE_P(Engines, OnEachEngine, ::testing::ValuesIn(kEngines),
                         [](const ::testing::TestParamInfo<Engine>& info) { return std::string(info.param.name); });

// What the GPU faults on or reads stale and the CPU device cannot see: the kernel reads its
// weights and tile words 16 bytes at a time, from parts of shared memory that must each start
// on a 16-byte boundary and hold every word a thread's groups reach, at every radius the
// weight table allows and every block shape.
TEST(GaussianBlur, KernelReadsSharedMemoryOnSixteenByteBoundariesWithinEachPart) {
  for (int32_t g = 0; 2 * g + 1 <= kGaussTableEntries; ++g)
    for (int32_t width : {32, 64, 256})
      for (int32_t rows : {1, 2, 8}) {
        const int32_t groups = blurTapGroups(g), tileWords = blurTileWords(width, g);
        const BlurSharedLayout l = blurSharedLayout(width, rows, g);
        SCOPED_TRACE(testing::Message() << "radius " << g << ", " << width << " by " << rows);
        for (int32_t start : {l.weights, l.prefix, l.totals, l.tiles, l.staged}) EXPECT_EQ(start % 4, 0);
        EXPECT_EQ(tileWords % 4, 0);
        EXPECT_GE(l.prefix - l.weights, 4 * (groups + 1));  // the last group's weights end there
        EXPECT_GE(l.totals - l.prefix, 2 * g + 2);
        EXPECT_GE(l.tiles - l.totals, groups);
        // The last thread's groups start at its first pixel, four columns before the row's end.
        EXPECT_GE(tileWords, width - 4 + 4 * groups);
        EXPECT_GE(tileWords, width + 2 * g);
        EXPECT_EQ(l.staged - l.tiles, rows * tileWords);
        EXPECT_EQ(l.words - l.staged, (rows + 1) * width);
      }
  for (int32_t g = 0; g <= kMaxGaussRange; ++g)
    for (int32_t columns : {1, 32, 33, 64, 65, INT32_MAX}) {
      SCOPED_TRACE(testing::Message() << "radius " << g << ", " << columns << " columns");
      const int32_t width = blurBlockWidth(g, columns), rows = blurBlockRows(g, columns);
      EXPECT_EQ(blurSharedBytes(g, columns), 4 * size_t(blurSharedLayout(width, rows, g).words));
      EXPECT_GE(blurBlockThreads(g, columns), blurTapGroups(g));  // a thread for each group of the tables
      EXPECT_LE(blurBlockThreads(g, columns), kBlurBlockThreadsMax);
      EXPECT_LE(blurSharedBytes(g, columns), size_t{48} * 1024);  // what every GPU gives a block unasked
    }
}

// What one blur through the runtime calls moves over the bus: up, the region's rows in the
// columns its taps reach (and the first and last words of each image, the copy that checks
// the buffers' sizes), and the weights; down, the region. Whole, a centred quarter, a strip,
// a small patch of a 4K image and a column, each at r = 5, 30 and 100.
TEST(GaussianBlur, MovesOnlyTheRowsItReadsAndTheRegionItWrites) {
  const struct {
    const char* name;
    int32_t width, height, top, left, bottom, right, gaussRange;
    uint64_t up, down, launches;
  } cases[] = {
      {"whole 1920x1080", 1920, 1080, 0, 0, 1080, 1920, 5, 8294452, 8294400, 2},
      {"whole 1920x1080", 1920, 1080, 0, 0, 1080, 1920, 30, 8294652, 8294400, 2},
      {"whole 1920x1080", 1920, 1080, 0, 0, 1080, 1920, 100, 8295212, 8294400, 2},
      {"centred quarter of 1920x1080", 1920, 1080, 270, 480, 810, 1440, 5, 2095260, 2073600, 3},
      {"centred quarter of 1920x1080", 1920, 1080, 270, 480, 810, 1440, 30, 2203460, 2073600, 3},
      {"centred quarter of 1920x1080", 1920, 1080, 270, 480, 810, 1440, 100, 2506420, 2073600, 3},
      {"1920x64 strip of 1920x1080", 1920, 1080, 508, 0, 572, 1920, 5, 491580, 491520, 3},
      {"1920x64 strip of 1920x1080", 1920, 1080, 508, 0, 572, 1920, 30, 491780, 491520, 3},
      {"1920x64 strip of 1920x1080", 1920, 1080, 508, 0, 572, 1920, 100, 492340, 491520, 3},
      {"64x64 of 3840x2160", 3840, 2160, 1048, 1888, 1112, 1952, 5, 19004, 16384, 3},
      {"64x64 of 3840x2160", 3840, 2160, 1048, 1888, 1112, 1952, 30, 32004, 16384, 3},
      {"64x64 of 3840x2160", 3840, 2160, 1048, 1888, 1112, 1952, 100, 68404, 16384, 3},
      {"64x1080 column of 1920x1080", 1920, 1080, 0, 928, 1080, 992, 5, 319740, 276480, 2},
      {"64x1080 column of 1920x1080", 1920, 1080, 0, 928, 1080, 992, 30, 535940, 276480, 2},
      {"64x1080 column of 1920x1080", 1920, 1080, 0, 928, 1080, 992, 100, 1141300, 276480, 2},
  };
  setHostBlurDriver(HostBlurDriver::kRuntimeCalls);
  for (const auto& c : cases) {
    const size_t pixels = size_t(c.width) * c.height;
    std::vector<int32_t> image(pixels, 0x40112233), transposed(pixels, 0x40445566);
    const std::vector<int32_t> table(2 * c.gaussRange + 1, 1);
    int32_t *devImage = nullptr, *devTransposed = nullptr;
    ASSERT_EQ(cudaMalloc(&devImage, 4 * (c.width + pixels)), cudaSuccess);
    ASSERT_EQ(cudaMalloc(&devTransposed, 4 * (c.height + pixels)), cudaSuccess);
    (void)cpudevice::takeTraffic();
    prepareAndBlur({c.gaussRange, table.data(), int64_t(table.size()), image.data(), int64_t(pixels),
                    transposed.data(), int64_t(pixels), c.width, c.height, c.top, c.left, c.bottom, c.right, 0, 500,
                    devImage, devTransposed});
    const cpudevice::Traffic traffic = cpudevice::takeTraffic();
    EXPECT_EQ(traffic.hostToDeviceBytes, c.up) << c.name << ", r=" << c.gaussRange;
    EXPECT_EQ(traffic.deviceToHostBytes, c.down) << c.name << ", r=" << c.gaussRange;
    EXPECT_EQ(traffic.launches, c.launches) << c.name << ", r=" << c.gaussRange << ": margins only above or below";
    ASSERT_EQ(cudaFree(devImage), cudaSuccess);
    ASSERT_EQ(cudaFree(devTransposed), cudaSuccess);
  }
  setHostBlurDriver(HostBlurDriver::kInHostMemory);
}

// Each case changes one argument of a valid call; the refusal names it and nothing is run
// (the device buffers are never allocated, so any runtime call on them would fail).
TEST(GaussianBlur, RefusesWhatWouldReachOutsideItsMemoryOrDivideByZero) {
  std::vector<int32_t> table = {1, 2, 4, 2, 1}, image(120, 0x40112233), transposed(120, 0x40445566);
  const std::vector<int32_t> imageBefore = image, transposedBefore = transposed;
  int32_t* const devImage = reinterpret_cast<int32_t*>(uintptr_t{1} << 40);
  int32_t* const devTransposed = devImage + 4096;
  const BlurCall valid{2, table.data(), 5, image.data(), 120, transposed.data(), 120, 10, 12, 2, 3, 9, 8, 0, 500,
                       devImage, devTransposed};
  const std::vector<int32_t> zeroCentre = {1, 1, 0, 1, 1}, negative = {1, -1, 4, 1, 1}, heavy = {0, 0, 8421507, 0, 0};
  const struct {
    void (*change)(BlurCall&, const std::vector<int32_t>*);
    const std::vector<int32_t>* weights;
    BlurRefusal::Kind kind;
    const char* message;
  } cases[] = {
      {[](BlurCall& c, auto) { c.image = nullptr; }, nullptr, BlurRefusal::kNullArgument, "image is null"},
      {[](BlurCall& c, auto) { c.gaussTable = nullptr; }, nullptr, BlurRefusal::kNullArgument, "gaussTable is null"},
      {[](BlurCall& c, auto) { c.width = -1; }, nullptr, BlurRefusal::kIllegalArgument, "width is -1, below 0"},
      {[](BlurCall& c, auto) { c.bottom = 13; }, nullptr, BlurRefusal::kIllegalArgument,
       "bottom is 13, outside top 2 to height 12"},
      {[](BlurCall& c, auto) { c.right = 2; }, nullptr, BlurRefusal::kIllegalArgument,
       "right is 2, outside left 3 to width 10"},
      {[](BlurCall& c, auto) { c.transposedImageLength = 119; }, nullptr, BlurRefusal::kIllegalArgument,
       "transposedImage has 119 elements, fewer than width * height = 120"},
      {[](BlurCall& c, auto) { c.width = c.height = 65536; }, nullptr, BlurRefusal::kIllegalArgument,
       "image has 120 elements, fewer than width * height = 4294967296"},
      {[](BlurCall& c, auto) { c.gaussRange = -1; }, nullptr, BlurRefusal::kIllegalArgument,
       "gaussRange is -1, below 0"},
      {[](BlurCall& c, auto) { c.gaussRange = 3; }, nullptr, BlurRefusal::kIllegalArgument,
       "gaussTable has 5 elements, fewer than 2 * gaussRange + 1 = 7"},
      {[](BlurCall& c, auto w) { c.gaussTable = w->data(); }, &negative, BlurRefusal::kIllegalArgument,
       "gaussTable[1] is -1, a negative weight"},
      {[](BlurCall& c, auto w) { c.gaussTable = w->data(); }, &zeroCentre, BlurRefusal::kIllegalArgument,
       "gaussTable[2] is 0, a zero centre weight"},
      {[](BlurCall& c, auto w) { c.gaussTable = w->data(); }, &heavy, BlurRefusal::kIllegalArgument,
       "gaussTable sums to 8421507; 255 times that overflows 32 bits"},
      {[](BlurCall& c, auto) { c.transposedImage = c.image + 119; }, nullptr, BlurRefusal::kIllegalArgument,
       "image and transposedImage overlap"},
      {[](BlurCall& c, auto) { c.devTransposed = c.devImage + 129; }, nullptr, BlurRefusal::kIllegalArgument,
       "devImage and devTransposed overlap within the 520 and 528 bytes that the blur uses"},
      {[](BlurCall& c, auto) { c.devImage = c.devTransposed + 131; }, nullptr, BlurRefusal::kIllegalArgument,
       "devImage and devTransposed overlap within the 520 and 528 bytes that the blur uses"},
  };
  for (const auto& c : cases) {
    BlurCall call = valid;
    c.change(call, c.weights);
    const BlurRefusal refusal = gaussianBlur(call);
    EXPECT_EQ(refusal.kind, c.kind) << c.message;
    EXPECT_STREQ(refusal.message, c.message);
  }
  EXPECT_EQ(image, imageBefore);
  EXPECT_EQ(transposed, transposedBefore);

  // Just clear of each other, the same buffers pass the check.
  BlurCall adjacent = valid;
  adjacent.devTransposed = adjacent.devImage + 130;
  EXPECT_FALSE(checkGaussianBlur(adjacent)) << checkGaussianBlur(adjacent).message;
}

}  // namespace
