#pragma once
// Shared by the AVX2 and AVX-512 mat-vec kernel files (each compiles it with its own flags;
// both have AVX2 and F16C). Internal linkage, as in QmvCommon.h, so no copy built for one
// instruction set can be picked by the linker for the other.

#include <immintrin.h>

#include "platform/mlx/kernels/QmvCommon.h"

namespace mx::kernels {
namespace {

// Every cache line of x and of its digits asked for at once, the digits' for writing, before
// the digits of x are made: x is often a result other threads have just written, and the
// digits were read by all threads in the previous product, so each line comes from another
// core; asked for one at a time, as the passes over x reach them, their transfers would hardly
// overlap.
template <class In>
inline void askForLines(const In* x, int k, int8_t* digits) {
  const char* from = reinterpret_cast<const char*>(x);
  const std::size_t xBytes = static_cast<std::size_t>(k) * sizeof(In);
  for (std::size_t at = 0; at < xBytes; at += 64) _mm_prefetch(from + at, _MM_HINT_T0);
  for (std::size_t at = 0, n = static_cast<std::size_t>(k) * 3; at < n; at += 64) {
    asm volatile("prefetchw %0" : : "m"(digits[at]));
  }
}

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

// Whether scales8 reads scales of type t.
inline bool scales8Apply(Dtype t) {
  return t == Dtype::float32 || t == Dtype::float16 || t == Dtype::bfloat16;
}

// Eight scales (or biases) from element `first` as float32, as convertScales gives them; t is
// one scales8Apply holds for.
inline __m256 scales8(const void* p, Dtype t, int64_t first) {
  if (t == Dtype::float32) return _mm256_loadu_ps(static_cast<const float*>(p) + first);
  const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(static_cast<const uint16_t*>(p) + first));
  if (t == Dtype::float16) return _mm256_cvtph_ps(h);
  return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(h), 16));
}

}  // namespace
}  // namespace mx::kernels
