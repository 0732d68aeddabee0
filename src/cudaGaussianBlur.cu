// The blur's Java entry, its host-side preparation and the driver of its two passes.
#include "cudaGaussianBlur_steps.h"

#include <cuda_runtime.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "cudaGaussianBlur_kernel.cuh"
#include "cuda_checks.h"
#include "host_driver.h"
#include "host_rows.h"
#include "quarvel_cuda.h"
#include "tesmoor_quarvel_filters_SingleSource765KeyFilter.h"

namespace quarvel {

namespace {

// Check sites: the source name and line numbers that the error lines carry.
constexpr const char* kSource = "cudaGaussianBlur";
constexpr int kUploadImageLine = 23;
constexpr int kUploadTransposedLine = 24;
constexpr int kUploadWeightsLine = 26;
constexpr int kFirstPassLine = 37;
constexpr int kClearLine = 40;
constexpr int kSecondPassLine = 51;
constexpr int kDownloadLine = 54;
constexpr const char* kKernelFailed = "Kernel execution failed";

constexpr uint32_t kMaxGridRows = 65535;  // a grid's second extent on every GPU

void launchBlurPass(uint8_t secondPass, int32_t gaussRange, const int32_t* src, int32_t* dst, int32_t width,
                    int32_t height, int32_t top, int32_t left, int32_t bottom, int32_t right, int32_t keyColor,
                    int32_t blend) {
  // An empty or inverted region gives a grid of 0, which the runtime refuses; any other is
  // covered whatever its size, by at most kMaxGridRows block rows that step down it.
  const uint32_t columns = right > left ? static_cast<uint32_t>(right - left) : 0;
  const uint32_t rows = bottom > top ? static_cast<uint32_t>(bottom - top) : 0;
  const int32_t regionColumns = static_cast<int32_t>(columns);
  const int32_t blockWidth = blurBlockWidth(gaussRange, regionColumns);
  const uint32_t blockRows = static_cast<uint32_t>(blurBlockRows(gaussRange, regionColumns));
  const dim3 grid((columns + blockWidth - 1) / blockWidth, std::min<uint32_t>((rows + blockRows - 1) / blockRows, kMaxGridRows));
  void* args[] = {&gaussRange, &secondPass, &src, &dst, &width, &height, &top, &left, &bottom, &right, &keyColor, &blend};
  // A refused launch shows in the cudaGetLastError of the check that follows.
  (void)cudaLaunchKernel(cudaGaussianBlurKernel, grid, dim3(blockWidth / kBlurPixelsPerThread, blockRows), args,
                         blurSharedBytes(gaussRange, regionColumns), nullptr);
}

}  // namespace

// 32 columns a block up to r = 16, where a block's work is small and the last wave of a
// grid's blocks runs nearly alone, then 64, and 256 beyond r = 64, where a 64-wide tile would
// read four words a pixel. But a region no wider than 32 columns takes blocks of 32, and
// beyond r = 64 one whose columns fill 256-wide blocks less well than 64-wide ones takes
// those: on the simulated GPU a column costs about the same in either shape at r = 100
// (a 256-column region: 86,406 cycles in blocks of 64, 87,494 in blocks of 256), so what
// counts is the columns a shape leaves idle (a 64-column region: 29,564 against 83,398).
int32_t blurBlockWidth(int32_t gaussRange, int32_t regionColumns) {
  if (gaussRange <= 16 || regionColumns <= 32) return 32;
  if (gaussRange <= 64) return 64;
  const int64_t columns = regionColumns;
  return (columns + 255) / 256 * 256 == (columns + 63) / 64 * 64 ? 256 : 64;
}

// Eight rows a block up to 64 columns: whole runs of eight words go out to each transposed
// column. Blocks of 256 columns have two rows (128 threads, their tiles 1.8 words a pixel at
// r = 100): eight would make blocks too few on a small image to keep every multiprocessor
// busy, and one would store a word a memory request.
int32_t blurBlockRows(int32_t gaussRange, int32_t regionColumns) {
  return blurBlockWidth(gaussRange, regionColumns) <= 64 ? 8 : 2;
}

int32_t blurBlockThreads(int32_t gaussRange, int32_t regionColumns) {
  return blurBlockWidth(gaussRange, regionColumns) / kBlurPixelsPerThread * blurBlockRows(gaussRange, regionColumns);
}

size_t blurSharedBytes(int32_t gaussRange, int32_t regionColumns) {
  return blurSharedBytes(blurBlockWidth(gaussRange, regionColumns), blurBlockRows(gaussRange, regionColumns),
                         gaussRange);
}

void keyFillSource(int32_t* image, int32_t gaussRange, int32_t width, int32_t top, int32_t left, int32_t bottom,
                   int32_t right, int32_t keyColor) {
  const int64_t xStart = std::max<int64_t>(0, int64_t{left} - gaussRange);
  const int64_t xEnd = std::min<int64_t>(width, int64_t{right} + gaussRange);
  if (xStart >= xEnd) return;
  const struct Fill {
    int32_t* image;
    int64_t width, xStart, xEnd;
    int32_t keyColor;
  } fill{image, width, xStart, xEnd, keyColor};
  forRowParts(top, bottom, xEnd - xStart, [](const void* context, int64_t yBegin, int64_t yEnd) {
    const Fill& f = *static_cast<const Fill*>(context);
    const int32_t key = f.keyColor;
    for (int64_t y = yBegin; y < yEnd; ++y) {
      int32_t* row = f.image + y * f.width;
      // A select rather than a branch, so that the loop runs vectorised.
      for (int64_t x = f.xStart; x < f.xEnd; ++x) row[x] = (static_cast<uint32_t>(row[x]) & kOpaqueAlpha) ? row[x] : key;
    }
  }, &fill);
}

void fillKeyMargins(int32_t* transposedImage, int32_t gaussRange, int32_t height, int32_t top, int32_t left,
                    int32_t bottom, int32_t right, int32_t keyColor) {
  const struct Fill {
    int32_t* transposedImage;
    int64_t height, upperStart, top, bottom, lowerEnd;
    int32_t keyColor;
  } fill{transposedImage, height, std::max<int64_t>(0, int64_t{top} - gaussRange), top, bottom,
         std::min<int64_t>(height, int64_t{bottom} + gaussRange), keyColor};
  const int64_t marginCells = (fill.top - fill.upperStart) + (fill.lowerEnd - fill.bottom);
  if (marginCells == 0) return;
  // Column by column: each column's margin cells lie together in the transposed image.
  forRowParts(left, right, marginCells, [](const void* context, int64_t xBegin, int64_t xEnd) {
    const Fill& f = *static_cast<const Fill*>(context);
    for (int64_t x = xBegin; x < xEnd; ++x) {
      int32_t* column = f.transposedImage + x * f.height;
      std::fill(column + f.upperStart, column + f.top, f.keyColor);
      std::fill(column + f.bottom, column + f.lowerEnd, f.keyColor);
    }
  }, &fill);
}

void clearOutsideRegion(int32_t* image, int32_t width, int32_t height, int32_t top, int32_t left, int32_t bottom,
                        int32_t right) {
  const struct Region {
    int32_t* image;
    int64_t width, top, left, bottom, right;
  } region{image, width, top, left, bottom, right};
  forRowParts(0, height, width, [](const void* context, int64_t yBegin, int64_t yEnd) {
    const Region& r = *static_cast<const Region*>(context);
    for (int64_t y = yBegin; y < yEnd; ++y) {
      int32_t* row = r.image + y * r.width;
      if (y < r.top || y >= r.bottom) {
        std::fill(row, row + r.width, 0);
      } else {
        std::fill(row, row + r.left, 0);
        std::fill(row + r.right, row + r.width, 0);
      }
    }
  }, &region);
}

namespace {

// rows runs of widthBytes bytes, pitchBytes apart on both sides, as one 2D copy.
cudaError_t copyRows(void* dst, const void* src, size_t pitchBytes, size_t widthBytes, size_t rows,
                     cudaMemcpyKind kind) {
#ifdef QUARVEL_GPUSIM
  // The simulator's cudaMemcpy2D copies whole pitches whatever the width: row by row there.
  if (widthBytes < pitchBytes) {
    for (size_t row = 0; row < rows; ++row)
      if (const cudaError_t status = cudaMemcpy(static_cast<char*>(dst) + row * pitchBytes,
                                                static_cast<const char*>(src) + row * pitchBytes, widthBytes, kind))
        return status;
    return cudaSuccess;
  }
#endif
  return cudaMemcpy2D(dst, pitchBytes, src, pitchBytes, widthBytes, rows, kind);
}

// The first and last words of an image, as one copy whose span is the whole image: the
// runtime refuses it unless the device buffer holds all of the image, as the buffers' layout
// requires, though the blur moves only the parts of it that it reads and writes.
// (Images of 2 GiB and more exceed a copy's largest pitch: their two words go one by one.)
cudaError_t copyImageEnds(int32_t* dst, const int32_t* src, size_t words) {
  constexpr size_t kMaxPitch = 2147483647;
  if (words == 0) return cudaSuccess;
  const size_t pitchBytes = sizeof(int32_t) * std::max<size_t>(1, words - 1);
  if (pitchBytes > kMaxPitch) {
    if (const cudaError_t status = cudaMemcpy(dst, src, sizeof(int32_t), cudaMemcpyHostToDevice)) return status;
    return cudaMemcpy(dst + words - 1, src + words - 1, sizeof(int32_t), cudaMemcpyHostToDevice);
  }
  return copyRows(dst, src, pitchBytes, sizeof(int32_t), words < 2 ? 1 : 2, cudaMemcpyHostToDevice);
}

cudaError_t launchKeyMargins(int32_t* transposedStart, int32_t height, int32_t top, int32_t left, int32_t bottom,
                             int32_t right, int32_t gaussRange, int32_t keyColor) {
  constexpr uint32_t kColumnsPerBlock = 8;
  const uint32_t columns = static_cast<uint32_t>(right - left);
  void* args[] = {&transposedStart, &height, &top, &left, &bottom, &right, &gaussRange, &keyColor};
  return cudaLaunchKernel(cudaGaussianBlurKeyMarginsKernel, dim3((columns + kColumnsPerBlock - 1) / kColumnsPerBlock),
                          dim3(32, kColumnsPerBlock), args, 0, nullptr);
}

}  // namespace

void runGaussianBlur(int32_t gaussRange, const int32_t* gaussTable, int32_t* image, const int32_t* transposedImage,
                     int32_t width, int32_t height, int32_t top, int32_t left, int32_t bottom, int32_t right,
                     int32_t keyColor, int32_t blend, int32_t* devImage, int32_t* devTransposed) {
  if (gaussRange > kMaxGaussRange || gaussRange < 0) return;

  int32_t* imageStart = devImage + imageLeadRowWords(width, height);
  int32_t* transposedStart = devTransposed + transposedLeadRowWords(width, height);
  const size_t pixels = static_cast<size_t>(width) * static_cast<size_t>(height);
  const size_t pitchBytes = sizeof(int32_t) * static_cast<size_t>(width);
  // Only the region's rows cross the bus, up in the columns that the row pass's taps reach
  // and down in the region's: the kernels read nothing else of the images but what the
  // margin kernel writes, and the result is 0 outside the region, which the host clears.
  const size_t rows = bottom > top ? static_cast<size_t>(bottom - top) : 0;
  const size_t columns = right > left ? static_cast<size_t>(right - left) : 0;
  const int64_t tapsBegin = std::max<int64_t>(0, int64_t{left} - gaussRange);
  const int64_t tapsEnd = std::max(tapsBegin, std::min<int64_t>(width, int64_t{right} + gaussRange));
  const size_t regionStart = static_cast<size_t>(top) * width;
  const bool tapsCoverImage = rows == size_t(height) && tapsBegin == 0 && tapsEnd == width;

  if (!tapsCoverImage) cudaSafeCall(copyImageEnds(imageStart, image, pixels), kSource, kUploadImageLine);
  cudaSafeCall(copyRows(imageStart + regionStart + tapsBegin, image + regionStart + tapsBegin, pitchBytes,
                        sizeof(int32_t) * static_cast<size_t>(tapsEnd - tapsBegin), rows, cudaMemcpyHostToDevice),
               kSource, kUploadImageLine);
  cudaSafeCall(copyImageEnds(transposedStart, transposedImage, pixels), kSource, kUploadTransposedLine);
  cudaSafeCall(cudaMemcpyToSymbol(c_gaussTable, gaussTable, sizeof(int32_t) * (2 * gaussRange + 1)), kSource,
               kUploadWeightsLine);

  launchBlurPass(0, gaussRange, imageStart, transposedStart, width, height, top, left, bottom, right, keyColor, blend);
  // On the host while the GPU runs the first pass: the result's cells that no pass writes.
  clearOutsideRegion(image, width, height, top, left, bottom, right);
  cutilCheckMsg(kKernelFailed, kSource, kFirstPassLine);

  // The margins go in after the first pass, so that its checks meet what they always met
  // (a device without the module's code, an error pending from before the call) first.
  const bool margins = columns != 0 && gaussRange != 0 && (top != 0 || bottom != height);
  if (margins)
    cudaSafeCall(launchKeyMargins(transposedStart, height, top, left, bottom, right, gaussRange, keyColor), kSource,
                 kUploadTransposedLine);
  // From the region's first cell to its last: every cell the download reads.
  const size_t regionCells = rows && columns ? (rows - 1) * width + columns : 0;
  if (regionCells != 0)
    cudaSafeCall(cudaMemset(imageStart + regionStart + left, 0, sizeof(int32_t) * regionCells), kSource, kClearLine);
  launchBlurPass(1, gaussRange, transposedStart, imageStart, height, width, left, top, right, bottom, keyColor, blend);
  cutilCheckMsg(kKernelFailed, kSource, kSecondPassLine);

  cudaSafeCall(copyRows(image + regionStart + left, imageStart + regionStart + left, pitchBytes,
                        sizeof(int32_t) * columns, rows, cudaMemcpyDeviceToHost),
               kSource, kDownloadLine);
}

// ---- Checked entry ----

namespace {

BlurRefusal refuse(BlurRefusal::Kind kind, const char* format, ...) {
  BlurRefusal refusal{kind, {}};
  va_list args;
  va_start(args, format);
  std::vsnprintf(refusal.message, sizeof refusal.message, format, args);
  va_end(args);
  return refusal;
}

constexpr auto kIllegal = BlurRefusal::kIllegalArgument;

}  // namespace

bool overlaps(uintptr_t a, uint64_t aBytes, uintptr_t b, uint64_t bBytes) {
  if (aBytes == 0 || bBytes == 0) return false;
  return a >= b ? a - b < bBytes : b - a < aBytes;
}

BlurRefusal checkGaussianBlur(const BlurCall& c) {
  if (c.width < 0) return refuse(kIllegal, "width is %d, below 0", c.width);
  if (c.height < 0) return refuse(kIllegal, "height is %d, below 0", c.height);
  if (c.top < 0 || c.top > c.height) return refuse(kIllegal, "top is %d, outside 0 to height %d", c.top, c.height);
  if (c.bottom < c.top || c.bottom > c.height)
    return refuse(kIllegal, "bottom is %d, outside top %d to height %d", c.bottom, c.top, c.height);
  if (c.left < 0 || c.left > c.width) return refuse(kIllegal, "left is %d, outside 0 to width %d", c.left, c.width);
  if (c.right < c.left || c.right > c.width)
    return refuse(kIllegal, "right is %d, outside left %d to width %d", c.right, c.left, c.width);
  const int64_t pixels = int64_t{c.width} * c.height;
  const struct {
    const char* name;
    int64_t length;
  } images[] = {{"image", c.imageLength}, {"transposedImage", c.transposedImageLength}};
  for (const auto& a : images)
    if (a.length < pixels)
      return refuse(kIllegal, "%s has %lld elements, fewer than width * height = %lld", a.name,
                    static_cast<long long>(a.length), static_cast<long long>(pixels));
  if (c.gaussRange < 0) return refuse(kIllegal, "gaussRange is %d, below 0", c.gaussRange);
  if (c.gaussRange > kMaxGaussRange) return {};  // the driver does nothing and reads no weight

  const int32_t taps = 2 * c.gaussRange + 1;
  if (c.gaussTableLength < taps)
    return refuse(kIllegal, "gaussTable has %lld elements, fewer than 2 * gaussRange + 1 = %d",
                  static_cast<long long>(c.gaussTableLength), taps);
  int64_t total = 0;
  for (int32_t i = 0; i < taps; ++i) {
    if (c.gaussTable[i] < 0) return refuse(kIllegal, "gaussTable[%d] is %d, a negative weight", i, c.gaussTable[i]);
    total += c.gaussTable[i];
  }
  if (c.gaussTable[c.gaussRange] == 0)
    return refuse(kIllegal, "gaussTable[%d] is 0, a zero centre weight", c.gaussRange);
  if (total * 255 > INT32_MAX)
    return refuse(kIllegal, "gaussTable sums to %lld; 255 times that overflows 32 bits", static_cast<long long>(total));

  // What the driver copies and clears: a lead row and the image, in each buffer.
  const uint64_t imageBufferBytes = sizeof(int32_t) * imageBufferWords(c.width, c.height);
  const uint64_t transposedBufferBytes = sizeof(int32_t) * transposedBufferWords(c.width, c.height);
  if (overlaps(reinterpret_cast<uintptr_t>(c.devImage), imageBufferBytes, reinterpret_cast<uintptr_t>(c.devTransposed),
               transposedBufferBytes))
    return refuse(kIllegal, "devImage and devTransposed overlap within the %llu and %llu bytes that the blur uses",
                  static_cast<unsigned long long>(imageBufferBytes),
                  static_cast<unsigned long long>(transposedBufferBytes));
  return {};
}

std::mutex& deviceBlurLock() {
  // Devices beyond the table share a lock: correct, only less parallel.
  static std::mutex locks[64];
  return locks[static_cast<unsigned>(threadDevice()) % 64];
}

void prepareAndBlur(const BlurCall& c) {
  if (blurInHostMemory(c)) return;
  keyFillSource(c.image, c.gaussRange, c.width, c.top, c.left, c.bottom, c.right, c.keyColor);
  fillKeyMargins(c.transposedImage, c.gaussRange, c.height, c.top, c.left, c.bottom, c.right, c.keyColor);
  runGaussianBlur(c.gaussRange, c.gaussTable, c.image, c.transposedImage, c.width, c.height, c.top, c.left, c.bottom,
                  c.right, c.keyColor, c.blend, c.devImage, c.devTransposed);
}

BlurRefusal refuseMissingOrRepeated(const BlurArrays& arrays) {
  static const char* const kNames[] = {"gaussTable", "image", "transposedImage"};
  for (int i = 0; i < 3; ++i)
    if (arrays.array[i] == nullptr) return refuse(BlurRefusal::kNullArgument, "%s is null", kNames[i]);
  for (int i = 0; i < 3; ++i)
    for (int j = i + 1; j < 3; ++j)
      if (arrays.same(arrays.context, i, j))
        return refuse(kIllegal, "%s and %s %s", kNames[i], kNames[j], arrays.sharedWords);
  return {};
}

BlurRefusal checkOnCopiedWeights(BlurCall& call, const BlurArrays& arrays, int32_t* weights) {
  if (call.gaussRange >= 0 && call.gaussRange <= kMaxGaussRange)
    arrays.copyWeights(arrays.context, weights, std::min<int64_t>(call.gaussTableLength, 2 * call.gaussRange + 1));
  call.gaussTable = weights;
  return checkGaussianBlur(call);
}

BlurRefusal gaussianBlur(BlurCall call) {
  const BlurCall given = call;
  const BlurArrays arrays{
      {given.gaussTable, given.image, given.transposedImage},
      [](const void* c, int i, int j) {
        const BlurCall& k = *static_cast<const BlurCall*>(c);
        const void* elements[] = {k.gaussTable, k.image, k.transposedImage};
        const int64_t lengths[] = {k.gaussTableLength, k.imageLength, k.transposedImageLength};
        return overlaps(reinterpret_cast<uintptr_t>(elements[i]), 4 * static_cast<uint64_t>(lengths[i]),
                        reinterpret_cast<uintptr_t>(elements[j]), 4 * static_cast<uint64_t>(lengths[j]));
      },
      [](const void* c, int32_t* to, int64_t count) {
        std::copy_n(static_cast<const BlurCall*>(c)->gaussTable, count, to);
      },
      &given, "overlap"};
  if (const BlurRefusal refusal = refuseMissingOrRepeated(arrays)) return refusal;
  int32_t weights[2 * kMaxGaussRange + 1];
  if (const BlurRefusal refusal = checkOnCopiedWeights(call, arrays, weights)) return refusal;
  const std::lock_guard<std::mutex> lock(deviceBlurLock());
  prepareAndBlur(call);
  return {};
}

// ---- Java entry ----

namespace {

static_assert(sizeof(jint) == sizeof(int32_t), "jint is the kernel's 32-bit word (a long on Windows)");

void throwJava(JNIEnv* env, const BlurRefusal& refusal) {
  const char* type = refusal.kind == BlurRefusal::kNullArgument ? "java/lang/NullPointerException"
                                                                : "java/lang/IllegalArgumentException";
  if (jclass exception = env->FindClass(type)) env->ThrowNew(exception, refusal.message);
}

int32_t* devicePointer(jlong address) { return reinterpret_cast<int32_t*>(static_cast<uintptr_t>(address)); }

}  // namespace

}  // namespace quarvel

using namespace quarvel;

// Checks and throws, locks the device, pins, blurs, releases. The blur uses the copy of the
// weights that it checked, so no other thread rewriting gaussTable can change them.
JNIEXPORT void JNICALL Java_tesmoor_quarvel_filters_SingleSource765KeyFilter_cudaGaussianBlur(
    JNIEnv* env, jclass, jint gaussRange, jintArray gaussTable, jintArray image, jintArray transposedImage, jint width,
    jint height, jint top, jint left, jint bottom, jint right, jint keyColor, jint blend, jlong devImage,
    jlong devTransposed) {
  const struct Java {
    JNIEnv* env;
    jintArray arrays[3];
  } java{env, {gaussTable, image, transposedImage}};
  const BlurArrays arrays{
      {gaussTable, image, transposedImage},
      [](const void* c, int i, int j) {
        const Java& k = *static_cast<const Java*>(c);
        return k.env->IsSameObject(k.arrays[i], k.arrays[j]) == JNI_TRUE;
      },
      [](const void* c, int32_t* to, int64_t count) {
        const Java& k = *static_cast<const Java*>(c);
        k.env->GetIntArrayRegion(k.arrays[0], 0, static_cast<jsize>(count), reinterpret_cast<jint*>(to));
      },
      &java, "are the same array"};
  if (const BlurRefusal refusal = refuseMissingOrRepeated(arrays)) return throwJava(env, refusal);
  int32_t weights[2 * kMaxGaussRange + 1];
  BlurCall call{gaussRange, nullptr, env->GetArrayLength(gaussTable), nullptr, env->GetArrayLength(image), nullptr,
                env->GetArrayLength(transposedImage), width, height, top, left, bottom, right, keyColor, blend,
                devicePointer(devImage), devicePointer(devTransposed)};
  if (const BlurRefusal refusal = checkOnCopiedWeights(call, arrays, weights)) return throwJava(env, refusal);

  // Taken before pinning, so that no thread waits for it inside a critical region.
  const std::lock_guard<std::mutex> blurLock(deviceBlurLock());
  // Released in the reverse order; a pinning that fails leaves the VM's exception pending
  // and releases what was pinned before it.
  if ((call.image = static_cast<int32_t*>(env->GetPrimitiveArrayCritical(image, nullptr))) == nullptr) return;
  if ((call.transposedImage = static_cast<int32_t*>(env->GetPrimitiveArrayCritical(transposedImage, nullptr))) !=
      nullptr) {
    prepareAndBlur(call);
    env->ReleasePrimitiveArrayCritical(transposedImage, call.transposedImage, 0);
  }
  env->ReleasePrimitiveArrayCritical(image, call.image, 0);
}
