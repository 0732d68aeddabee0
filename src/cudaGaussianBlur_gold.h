// Reference of one whole blur call, written from the filter's rules pixel by pixel and
// sharing no code with the library: key fill, margins, the row pass and the column pass.
#pragma once

#include <cstdint>

// Does to image and transposedImage what the Java entry does to them; transposedImage
// receives only its margins. A radius above 100 leaves the key-filled image.
void gaussianBlurGold(int32_t gaussRange, const int32_t* gaussTable, int32_t* image, int32_t* transposedImage,
                      int32_t width, int32_t height, int32_t top, int32_t left, int32_t bottom, int32_t right,
                      int32_t keyColor, int32_t blend);
