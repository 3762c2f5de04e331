#pragma once
// Shared by the AVX2 and AVX-512 mat-vec kernel files (each compiles it with its own flags;
// both have AVX2 and F16C). Internal linkage, as in QmvCommon.h, so no copy built for one
// instruction set can be picked by the linker for the other.

#include <immintrin.h>

#include "platform/mlx/kernels/QmvCommon.h"

namespace mx::kernels {
namespace {

// Converts `count` scales (or biases) starting at element `first` to float32.
inline void convertScales(const void* p, Dtype t, int64_t first, int count, float* out) {
  int i = 0;
  if (t == Dtype::float16) {
    const uint16_t* h = static_cast<const uint16_t*>(p) + first;
    for (; i + 8 <= count; i += 8) {
      _mm256_storeu_ps(out + i,
                       _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i))));
    }
  } else if (t == Dtype::bfloat16) {
    const uint16_t* h = static_cast<const uint16_t*>(p) + first;
    for (; i + 8 <= count; i += 8) {
      __m256i w = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i)));
      _mm256_storeu_ps(out + i, _mm256_castsi256_ps(_mm256_slli_epi32(w, 16)));
    }
  }
  for (; i < count; ++i) out[i] = qcScale(p, t, first + i);
}

}  // namespace
}  // namespace mx::kernels
