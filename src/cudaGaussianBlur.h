// The key-region blur behind its Java entry: plain functions on host pointers, device
// pointers and 32-bit integers. Images are packed ARGB; the row-major image holds pixel
// (x, y) at y * width + x, the transposed one at x * height + y.
#pragma once

#include <cstddef>
#include <cstdint>

// Radii above this are accepted and do nothing.
constexpr int32_t kMaxGaussRange = 100;

// Puts keyColor into the fully transparent pixels of the region's rows that the row pass
// reads: the region's columns widened by gaussRange on each side, within the image.
void keyFillSource(int32_t* image, int32_t gaussRange, int32_t width, int32_t top, int32_t left, int32_t bottom,
                   int32_t right, int32_t keyColor);

// Writes keyColor into the transposed image's cells of the region's columns in the
// gaussRange rows above and below the region, which the column pass reads.
void fillKeyMargins(int32_t* transposedImage, int32_t gaussRange, int32_t height, int32_t top, int32_t left,
                    int32_t bottom, int32_t right, int32_t keyColor);

// Runs both passes on the GPU and leaves the result in image: 0 outside the region and at
// its opaque pixels, elsewhere the blurred colour mixed with keyColor, fully opaque.
// devImage holds width + width * height words, devTransposed height + width * height:
// a lead row, then the image. Every runtime failure ends the process.
void runGaussianBlur(int32_t gaussRange, const int32_t* gaussTable, int32_t* image, const int32_t* transposedImage,
                     int32_t width, int32_t height, int32_t top, int32_t left, int32_t bottom, int32_t right,
                     int32_t keyColor, int32_t blend, int32_t* devImage, int32_t* devTransposed);

// Threads a block of either pass has for a radius, and the dynamic shared memory it needs.
int32_t blurBlockWidth(int32_t gaussRange);
size_t blurSharedBytes(int32_t gaussRange);
