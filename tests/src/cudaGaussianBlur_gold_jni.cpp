// tesmoor.quarvel.filters.GaussianBlurGold.blur: the reference, for the Java tests.
#include <jni.h>

#include "cudaGaussianBlur_gold.h"

extern "C" JNIEXPORT void JNICALL Java_tesmoor_quarvel_filters_GaussianBlurGold_blur(
    JNIEnv* env, jclass, jint gaussRange, jintArray gaussTable, jintArray image, jintArray transposedImage, jint width,
    jint height, jint top, jint left, jint bottom, jint right, jint keyColor, jint blend) {
  jint* table = env->GetIntArrayElements(gaussTable, nullptr);
  jint* pixels = env->GetIntArrayElements(image, nullptr);
  jint* transposed = env->GetIntArrayElements(transposedImage, nullptr);
  static_assert(sizeof(jint) == sizeof(int32_t), "a jint is 32 bits (a long on Windows)");
  gaussianBlurGold(gaussRange, reinterpret_cast<const int32_t*>(table), reinterpret_cast<int32_t*>(pixels),
                   reinterpret_cast<int32_t*>(transposed), width, height, top, left, bottom, right, keyColor, blend);
  env->ReleaseIntArrayElements(transposedImage, transposed, 0);
  env->ReleaseIntArrayElements(image, pixels, 0);
  env->ReleaseIntArrayElements(gaussTable, table, JNI_ABORT);
}
