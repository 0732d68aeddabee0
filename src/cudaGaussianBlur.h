// The key-region blur behind its Java entry: plain functions on host pointers, device
// pointers and 32-bit integers. Images are packed ARGB; the row-major image holds pixel
// (x, y) at y * width + x, the transposed one at x * height + y.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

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

// The device buffers' layout: a lead row of the image's rows (devImage) or of the transposed
// image's (devTransposed), then the image. Sizes not negative.
inline uint64_t imageLeadRowWords(int32_t width, int32_t) { return uint64_t(width); }
inline uint64_t transposedLeadRowWords(int32_t, int32_t height) { return uint64_t(height); }
inline uint64_t imageBufferWords(int32_t width, int32_t height) {
  return imageLeadRowWords(width, height) + uint64_t(width) * uint64_t(height);
}
inline uint64_t transposedBufferWords(int32_t width, int32_t height) {
  return transposedLeadRowWords(width, height) + uint64_t(width) * uint64_t(height);
}

// Runs both passes on the GPU and leaves the result in image: 0 outside the region and at
// its opaque pixels, elsewhere the blurred colour mixed with keyColor, fully opaque. The
// buffers are laid out as above. Every runtime failure ends the process.
void runGaussianBlur(int32_t gaussRange, const int32_t* gaussTable, int32_t* image, const int32_t* transposedImage,
                     int32_t width, int32_t height, int32_t top, int32_t left, int32_t bottom, int32_t right,
                     int32_t keyColor, int32_t blend, int32_t* devImage, int32_t* devTransposed);

// One blur call below the JNI layer: the three arrays as host pointers with their lengths
// in elements, the two device buffers as device pointers, the rest as Java gives it.
struct BlurCall {
  int32_t gaussRange;
  const int32_t* gaussTable;
  int64_t gaussTableLength;
  int32_t* image;
  int64_t imageLength;
  int32_t* transposedImage;
  int64_t transposedImageLength;
  int32_t width, height, top, left, bottom, right, keyColor, blend;
  int32_t* devImage;
  int32_t* devTransposed;
};

// Why a blur call is refused, in words that name the arguments at fault.
struct BlurRefusal {
  enum Kind : uint8_t { kNone, kNullArgument, kIllegalArgument } kind;
  char message[200];
  explicit operator bool() const { return kind != kNone; }
};

// Refuses what would make the blur read or write outside its arrays or device buffers, or
// divide by zero: a negative size, a region outside the image, an array shorter than the
// image, a negative radius, a weight table too short, with a negative weight, a zero
// centre weight or a total whose 255-fold overflows 32 bits, and device buffers that
// overlap. Reads the weights (not the images, which need not be set yet); they must stay
// as they are until the blur has run.
BlurRefusal checkGaussianBlur(const BlurCall& call);

// The arrays of a blur call as its entry holds them (Java arrays or host pointers), for the
// steps that both entries take before they blur.
struct BlurArrays {
  const void* array[3];                               // gaussTable, image, transposedImage; null if missing
  bool (*same)(const void* context, int i, int j);    // whether two of them are, or share, one array
  void (*copyWeights)(const void* context, int32_t* to, int64_t count);  // the first count of gaussTable
  const void* context;
  const char* sharedWords;  // how a refusal says that two are one: "overlap", "are the same array"
};

// Refuses a missing array, or one passed as two of them, by name.
BlurRefusal refuseMissingOrRepeated(const BlurArrays& arrays);

// Copies the weights the blur will use into weights (2 * kMaxGaussRange + 1 entries), points
// the call at them, and checks it, so that what is checked is what runs.
BlurRefusal checkOnCopiedWeights(BlurCall& call, const BlurArrays& arrays, int32_t* weights);

// Serialises the blurs on the calling thread's device: c_gaussTable is one per device, so
// one blur's weight upload and its two passes must not interleave with another's there.
std::mutex& deviceBlurLock();

// Key fill, margins and both passes, on arguments that checkGaussianBlur accepts; the
// caller holds deviceBlurLock().
void prepareAndBlur(const BlurCall& call);

// The whole blur for C++ callers: refuses null or overlapping arrays and what
// checkGaussianBlur refuses, then runs under the device's lock with a copy of the weights
// it checked, whatever happens to the caller's table meanwhile.
BlurRefusal gaussianBlur(BlurCall call);

// A block of either pass: blurBlockWidth(gaussRange) columns of blurBlockRows(gaussRange)
// rows, a thread for each kBlurPixelsPerThread of a row, and the dynamic shared memory it
// needs (their row tiles and their staged results).
int32_t blurBlockWidth(int32_t gaussRange);
int32_t blurBlockRows(int32_t gaussRange);
int32_t blurBlockThreads(int32_t gaussRange);
size_t blurSharedBytes(int32_t gaussRange);
