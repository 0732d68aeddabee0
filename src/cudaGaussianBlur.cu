// The blur's Java entry, its host-side preparation and the driver of its two passes.
#include "cudaGaussianBlur.h"

#include <cuda_runtime.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "cudaGaussianBlur_kernel.cu"
#include "cuda_checks.h"
#include "tesmoor_quarvel_filters_SingleSource765KeyFilter.h"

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

constexpr uint32_t kAlphaMask = 0xFF000000u;

void launchBlurPass(uint8_t secondPass, int32_t gaussRange, const int32_t* src, int32_t* dst, int32_t width,
                    int32_t height, int32_t top, int32_t left, int32_t bottom, int32_t right, int32_t keyColor,
                    int32_t blend) {
  const int32_t blockWidth = blurBlockWidth(gaussRange);
  // Unsigned, so that a region the runtime must refuse gives an extent it refuses.
  const dim3 grid((static_cast<uint32_t>(right) - static_cast<uint32_t>(left) + blockWidth - 1) / blockWidth,
                  static_cast<uint32_t>(bottom) - static_cast<uint32_t>(top));
  void* args[] = {&gaussRange, &secondPass, &src, &dst, &width, &height, &top, &left, &bottom, &right, &keyColor, &blend};
  // A refused launch shows in the cudaGetLastError of the check that follows.
  (void)cudaLaunchKernel(cudaGaussianBlurKernel, grid, dim3(blockWidth), args, blurSharedBytes(gaussRange), nullptr);
}

}  // namespace

int32_t blurBlockWidth(int32_t gaussRange) { return (std::max(gaussRange, 1) + 63) / 64 * 64; }

size_t blurSharedBytes(int32_t gaussRange) {
  return sizeof(int32_t) * blurTileWords(blurBlockWidth(gaussRange), gaussRange);
}

void keyFillSource(int32_t* image, int32_t gaussRange, int32_t width, int32_t top, int32_t left, int32_t bottom,
                   int32_t right, int32_t keyColor) {
  const int64_t xStart = std::max<int64_t>(0, int64_t{left} - gaussRange);
  const int64_t xEnd = std::min<int64_t>(width, int64_t{right} + gaussRange);
  for (int64_t y = top; y < bottom; ++y) {
    int32_t* row = image + y * width;
    // A select rather than a branch, so that the loop runs vectorised.
    for (int64_t x = xStart; x < xEnd; ++x) row[x] = (static_cast<uint32_t>(row[x]) & kAlphaMask) ? row[x] : keyColor;
  }
}

void fillKeyMargins(int32_t* transposedImage, int32_t gaussRange, int32_t height, int32_t top, int32_t left,
                    int32_t bottom, int32_t right, int32_t keyColor) {
  const int64_t upperStart = std::max<int64_t>(0, int64_t{top} - gaussRange);
  const int64_t lowerEnd = std::min<int64_t>(height, int64_t{bottom} + gaussRange);
  auto fillRows = [&](int64_t yStart, int64_t yEnd) {
    for (int64_t y = yStart; y < yEnd; ++y)
      for (int64_t x = left; x < right; ++x) transposedImage[x * height + y] = keyColor;
  };
  fillRows(upperStart, top);
  fillRows(bottom, lowerEnd);
}

void runGaussianBlur(int32_t gaussRange, const int32_t* gaussTable, int32_t* image, const int32_t* transposedImage,
                     int32_t width, int32_t height, int32_t top, int32_t left, int32_t bottom, int32_t right,
                     int32_t keyColor, int32_t blend, int32_t* devImage, int32_t* devTransposed) {
  if (gaussRange > kMaxGaussRange || gaussRange < 0) return;

  int32_t* imageStart = devImage + width;
  int32_t* transposedStart = devTransposed + height;
  const size_t imageBytes = sizeof(int32_t) * static_cast<size_t>(width) * static_cast<size_t>(height);

  cudaSafeCall(cudaMemcpy(imageStart, image, imageBytes, cudaMemcpyHostToDevice), kSource, kUploadImageLine);
  cudaSafeCall(cudaMemcpy(transposedStart, transposedImage, imageBytes, cudaMemcpyHostToDevice), kSource,
               kUploadTransposedLine);
  cudaSafeCall(cudaMemcpyToSymbol(c_gaussTable, gaussTable, sizeof(int32_t) * (2 * gaussRange + 1)), kSource,
               kUploadWeightsLine);

  launchBlurPass(0, gaussRange, imageStart, transposedStart, width, height, top, left, bottom, right, keyColor, blend);
  cutilCheckMsg(kKernelFailed, kSource, kFirstPassLine);

  cudaSafeCall(cudaMemset(imageStart, 0, imageBytes), kSource, kClearLine);
  launchBlurPass(1, gaussRange, transposedStart, imageStart, height, width, left, top, right, bottom, keyColor, blend);
  cutilCheckMsg(kKernelFailed, kSource, kSecondPassLine);

  cudaSafeCall(cudaMemcpy(image, imageStart, imageBytes, cudaMemcpyDeviceToHost), kSource, kDownloadLine);
}

// ---- Java entry ----

namespace {

static_assert(sizeof(jint) == sizeof(int32_t), "jint is the kernel's 32-bit word");

bool throwJava(JNIEnv* env, const char* exceptionClass, const char* format, ...) {
  char message[200];
  va_list args;
  va_start(args, format);
  std::vsnprintf(message, sizeof message, format, args);
  va_end(args);
  if (jclass type = env->FindClass(exceptionClass)) env->ThrowNew(type, message);
  return false;
}

constexpr const char* kIllegalArgument = "java/lang/IllegalArgumentException";

// Refuses, with a Java exception, arguments that would make the blur read or write outside
// the arrays or divide by zero. False when one was thrown.
bool checkBlurArguments(JNIEnv* env, jint gaussRange, jintArray gaussTable, jintArray image,
                        jintArray transposedImage, jint width, jint height, jint top, jint left, jint bottom,
                        jint right) {
  const struct {
    const char* name;
    jintArray array;
  } arrays[] = {{"gaussTable", gaussTable}, {"image", image}, {"transposedImage", transposedImage}};
  for (const auto& a : arrays)
    if (a.array == nullptr) return throwJava(env, "java/lang/NullPointerException", "%s is null", a.name);
  if (width < 0) return throwJava(env, kIllegalArgument, "width is %d, below 0", width);
  if (height < 0) return throwJava(env, kIllegalArgument, "height is %d, below 0", height);
  if (top < 0 || top > height) return throwJava(env, kIllegalArgument, "top is %d, outside 0 to height %d", top, height);
  if (bottom < top || bottom > height)
    return throwJava(env, kIllegalArgument, "bottom is %d, outside top %d to height %d", bottom, top, height);
  if (left < 0 || left > width) return throwJava(env, kIllegalArgument, "left is %d, outside 0 to width %d", left, width);
  if (right < left || right > width)
    return throwJava(env, kIllegalArgument, "right is %d, outside left %d to width %d", right, left, width);
  const int64_t pixels = int64_t{width} * height;
  for (const auto& a : {arrays[1], arrays[2]})
    if (const jsize length = env->GetArrayLength(a.array); length < pixels)
      return throwJava(env, kIllegalArgument, "%s has %d elements, fewer than width * height = %lld", a.name, length,
                       static_cast<long long>(pixels));
  if (gaussRange < 0) return throwJava(env, kIllegalArgument, "gaussRange is %d, below 0", gaussRange);
  if (gaussRange > kMaxGaussRange) return true;  // the driver does nothing and reads no weight

  const jsize taps = 2 * gaussRange + 1;
  if (const jsize length = env->GetArrayLength(gaussTable); length < taps)
    return throwJava(env, kIllegalArgument, "gaussTable has %d elements, fewer than 2 * gaussRange + 1 = %d", length,
                     taps);
  jint weights[2 * kMaxGaussRange + 1];
  env->GetIntArrayRegion(gaussTable, 0, taps, weights);
  int64_t total = 0;
  for (jsize i = 0; i < taps; ++i) {
    if (weights[i] < 0) return throwJava(env, kIllegalArgument, "gaussTable[%d] is %d, a negative weight", i, weights[i]);
    total += weights[i];
  }
  if (weights[gaussRange] == 0)
    return throwJava(env, kIllegalArgument, "gaussTable[%d] is 0, a zero centre weight", gaussRange);
  if (total * 255 > INT32_MAX)
    return throwJava(env, kIllegalArgument, "gaussTable sums to %lld; 255 times that overflows 32 bits",
                     static_cast<long long>(total));
  return true;
}

int32_t* devicePointer(jlong address) { return reinterpret_cast<int32_t*>(static_cast<uintptr_t>(address)); }

// c_gaussTable exists once per process (the GPU's context is shared by all host threads),
// so one blur's weight upload and its two passes must not interleave with another's.
std::mutex oneBlurAtATime;

}  // namespace

JNIEXPORT void JNICALL Java_tesmoor_quarvel_filters_SingleSource765KeyFilter_cudaGaussianBlur(
    JNIEnv* env, jclass, jint gaussRange, jintArray gaussTable, jintArray image, jintArray transposedImage, jint width,
    jint height, jint top, jint left, jint bottom, jint right, jint keyColor, jint blend, jlong devImage,
    jlong devTransposed) {
  if (!checkBlurArguments(env, gaussRange, gaussTable, image, transposedImage, width, height, top, left, bottom, right))
    return;

  // Taken before pinning, so that no thread waits for it inside a critical region.
  const std::lock_guard<std::mutex> blurLock(oneBlurAtATime);

  // Pinned in this order and released in the reverse one; a pinning that fails leaves the
  // VM's exception pending and releases what was pinned before it.
  jint* weights = nullptr;
  jint* pixels = nullptr;
  jint* transposed = nullptr;
  if ((weights = static_cast<jint*>(env->GetPrimitiveArrayCritical(gaussTable, nullptr))) == nullptr) return;
  if ((pixels = static_cast<jint*>(env->GetPrimitiveArrayCritical(image, nullptr))) == nullptr) goto releaseWeights;
  if ((transposed = static_cast<jint*>(env->GetPrimitiveArrayCritical(transposedImage, nullptr))) == nullptr)
    goto releasePixels;

  keyFillSource(pixels, gaussRange, width, top, left, bottom, right, keyColor);
  fillKeyMargins(transposed, gaussRange, height, top, left, bottom, right, keyColor);
  runGaussianBlur(gaussRange, weights, pixels, transposed, width, height, top, left, bottom, right, keyColor, blend,
                  devicePointer(devImage), devicePointer(devTransposed));

  env->ReleasePrimitiveArrayCritical(transposedImage, transposed, 0);
releasePixels:
  env->ReleasePrimitiveArrayCritical(image, pixels, 0);
releaseWeights:
  env->ReleasePrimitiveArrayCritical(gaussTable, weights, 0);
}
