// The driver and the host preparation, called directly on CPU device buffers and checked
// bit for bit against the reference, over a seeded sweep of shapes, regions and weights.
#include <cuda_runtime.h>
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "cudaGaussianBlur.h"
#include "cudaGaussianBlur_gold.h"

namespace {

struct Blur {
  int32_t gaussRange, width, height, top, left, bottom, right, keyColor, blend;
};

std::vector<int32_t> randomWeights(std::mt19937& rng, int32_t gaussRange) {
  std::vector<int32_t> table(2 * gaussRange + 1);
  for (int32_t& w : table) w = std::uniform_int_distribution<int32_t>(0, 5000)(rng);
  table[gaussRange] += 1;
  return table;
}

TEST(RunGaussianBlur, MatchesTheReferenceOverASeededSweep) {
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
    const size_t pixels = size_t(b.width) * b.height;
    std::vector<int32_t> image(pixels), transposed(pixels);
    for (auto* v : {&image, &transposed})
      for (int32_t& p : *v) {
        p = static_cast<int32_t>(rng());
        if (rng() % 4 == 0) p &= 0x00FFFFFF;  // fully transparent
        if (rng() % 4 == 0) p |= int32_t(0xFF000000);  // opaque
      }
    const std::vector<int32_t> table = randomWeights(rng, b.gaussRange);

    std::vector<int32_t> expectedImage = image, expectedTransposed = transposed;
    gaussianBlurGold(b.gaussRange, table.data(), expectedImage.data(), expectedTransposed.data(), b.width, b.height,
                     b.top, b.left, b.bottom, b.right, b.keyColor, b.blend);

    int32_t *devImage = nullptr, *devTransposed = nullptr;
    ASSERT_EQ(cudaMalloc(&devImage, 4 * (b.width + pixels)), cudaSuccess);
    ASSERT_EQ(cudaMalloc(&devTransposed, 4 * (b.height + pixels)), cudaSuccess);
    keyFillSource(image.data(), b.gaussRange, b.width, b.top, b.left, b.bottom, b.right, b.keyColor);
    fillKeyMargins(transposed.data(), b.gaussRange, b.height, b.top, b.left, b.bottom, b.right, b.keyColor);
    runGaussianBlur(b.gaussRange, table.data(), image.data(), transposed.data(), b.width, b.height, b.top, b.left,
                    b.bottom, b.right, b.keyColor, b.blend, devImage, devTransposed);
    ASSERT_EQ(cudaFree(devImage), cudaSuccess);
    ASSERT_EQ(cudaFree(devTransposed), cudaSuccess);

    ASSERT_EQ(image, expectedImage) << "round " << round << ": radius " << b.gaussRange << ", " << b.width << "x"
                                    << b.height << ", region " << b.left << ".." << b.right << " x " << b.top << ".."
                                    << b.bottom;
    ASSERT_EQ(transposed, expectedTransposed) << "round " << round;
  }
}

}  // namespace
