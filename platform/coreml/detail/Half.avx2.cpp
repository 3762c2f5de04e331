// F16C forms of the bulk conversions in Half.h; called only when the CPU has F16C and AVX2.
#include <immintrin.h>

#include "platform/coreml/detail/Half.h"

namespace coreml::detail {

// The test i + 8 <= count keeps the eight-lane loads and stores inside both arrays: a count of 19
// takes two vector steps and leaves elements 16 to 18 to the scalar loop.
void halfToFloatF16c(const std::uint16_t* source, float* destination, std::size_t count) {
  std::size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + i));
    _mm256_storeu_ps(destination + i, _mm256_cvtph_ps(h));
  }
  for (; i < count; ++i) destination[i] = halfToFloat(source[i]);
}

void floatToHalfF16c(const float* source, std::uint16_t* destination, std::size_t count) {
  std::size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    // The rounding mode is given in the instruction itself, so the thread's current rounding
    // setting does not change the result.
    const __m128i h = _mm256_cvtps_ph(_mm256_loadu_ps(source + i), _MM_FROUND_TO_NEAREST_INT);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(destination + i), h);
  }
  for (; i < count; ++i) destination[i] = floatToHalf(source[i]);
}

void roundToHalfF16c(const float* source, float* destination, std::size_t count) {
  std::size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    // Each group is loaded before its slots are written, so source may equal destination.
    const __m128i h = _mm256_cvtps_ph(_mm256_loadu_ps(source + i), _MM_FROUND_TO_NEAREST_INT);
    _mm256_storeu_ps(destination + i, _mm256_cvtph_ps(h));
  }
  for (; i < count; ++i) destination[i] = roundToHalf(source[i]);
}

}  // namespace coreml::detail
