// The steps behind the blur's two entries (Java's and cudaGaussianBlur.h's): the key fill,
// the driver of the two passes, their launch shape, and what the entries share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "cudaGaussianBlur.h"

namespace quarvel {

// Puts keyColor into the fully transparent pixels of the region's rows that the row pass
// reads: the region's columns widened by gaussRange on each side, within the image.
void keyFillSource(int32_t* image, int32_t gaussRange, int32_t width, int32_t top, int32_t left, int32_t bottom,
                   int32_t right, int32_t keyColor);

// Writes keyColor into the transposed image's cells of the region's columns in the
// gaussRange rows above and below the region, which the column pass reads.
void fillKeyMargins(int32_t* transposedImage, int32_t gaussRange, int32_t height, int32_t top, int32_t left,
                    int32_t bottom, int32_t right, int32_t keyColor);

// Writes 0 into the row-major image's cells outside the region, which the result holds there.
void clearOutsideRegion(int32_t* image, int32_t width, int32_t height, int32_t top, int32_t left, int32_t bottom,
                        int32_t right);

// Runs both passes on the GPU and leaves the result in image: 0 outside the region and at
// its opaque pixels, elsewhere the blurred colour mixed with keyColor, fully opaque. The
// buffers are laid out as above. Every runtime failure ends the process.
void runGaussianBlur(int32_t gaussRange, const int32_t* gaussTable, int32_t* image, const int32_t* transposedImage,
                     int32_t width, int32_t height, int32_t top, int32_t left, int32_t bottom, int32_t right,
                     int32_t keyColor, int32_t blend, int32_t* devImage, int32_t* devTransposed);

// The arrays of a blur call as its entry holds them (Java arrays or host pointers), for the
// steps that both entries take before they blur.
struct BlurArrays {
  const void* array[3];                               // gaussTable, image, transposedImage; null if missing
  bool (*same)(const void* context, int i, int j);    // whether two of them are, or share, one array
  void (*copyWeights)(const void* context, int32_t* to, int64_t count);  // the first count of gaussTable
  const void* context;
  const char* sharedWords;  // how a refusal says that two are one: "overlap", "are the same array"
};

// Whether [a, a + aBytes) and [b, b + bBytes) share a byte, without overflow.
bool overlaps(uintptr_t a, uint64_t aBytes, uintptr_t b, uint64_t bBytes);

// Refuses a missing array, or one passed as two of them, by name.
BlurRefusal refuseMissingOrRepeated(const BlurArrays& arrays);

// Copies the weights the blur will use into weights (2 * kMaxGaussRange + 1 entries), points
// the call at them, and checks it, so that what is checked is what runs.
BlurRefusal checkOnCopiedWeights(BlurCall& call, const BlurArrays& arrays, int32_t* weights);

// Serialises the blurs on the calling thread's device: c_gaussTable is one per device, so
// one blur's weight upload and its two passes must not interleave with another's there.
std::mutex& deviceBlurLock();

// Key fill, margins and both passes, on arguments that checkGaussianBlur accepts, by the
// CPU build's driver in host memory where it can, else the runtime calls; the caller holds
// deviceBlurLock().
void prepareAndBlur(const BlurCall& call);

// A block of a pass over a region regionColumns wide in the pass's source (the image's
// columns in the first pass, its rows in the second): blurBlockWidth columns of
// blurBlockRows rows, a thread for each kBlurPixelsPerThread of a row, and the dynamic shared
// memory it needs (blurSharedLayout: the weight tables, the row tiles and their staged results).
int32_t blurBlockWidth(int32_t gaussRange, int32_t regionColumns);
int32_t blurBlockRows(int32_t gaussRange, int32_t regionColumns);
int32_t blurBlockThreads(int32_t gaussRange, int32_t regionColumns);
size_t blurSharedBytes(int32_t gaussRange, int32_t regionColumns);

}  // namespace quarvel
