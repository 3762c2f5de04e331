#pragma once
// Float32 lanes rounded to bfloat16 in registers, as bfloat16_t::fromFloat rounds one value at
// a time: to nearest even, NaN to the quiet NaN 0x7FC0. Shared by kernel files compiled with
// their own instruction-set flags, hence the internal linkage; each form exists where the
// file's flags enable its instructions.

#include <immintrin.h>

namespace mx::kernels {
namespace {

#if defined(__AVX2__)
// The bfloat16 bits of the float bits u, in the low halves of the 32-bit lanes.
inline __m256i toBf16x8(__m256i u) {
  const __m256i lsb = _mm256_and_si256(_mm256_srli_epi32(u, 16), _mm256_set1_epi32(1));
  const __m256i rounded = _mm256_srli_epi32(
      _mm256_add_epi32(_mm256_add_epi32(u, _mm256_set1_epi32(0x7FFF)), lsb), 16);
  // |u| > 0x7F800000 as signed lanes: the magnitude never has the sign bit.
  const __m256i nan = _mm256_cmpgt_epi32(_mm256_and_si256(u, _mm256_set1_epi32(0x7FFFFFFF)),
                                         _mm256_set1_epi32(0x7F800000));
  return _mm256_blendv_epi8(rounded, _mm256_set1_epi32(0x7FC0), nan);
}

// Eight 32-bit lanes of values below 2^16 as eight 16-bit ones.
inline __m128i narrow8(__m256i v) {
  return _mm_packus_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
}
#endif

#if defined(__AVX512F__)
// The bfloat16 bits of the float bits u, in the low halves of the 32-bit lanes. (The
// zero-masking forms with every lane on: GCC 12 reports the plain forms' undefined pass-through
// as uninitialized once inlined.)
inline __m512i toBf16Lanes16(__m512i u) {
  constexpr __mmask16 all = 0xFFFF;
  const __m512i lsb = _mm512_and_si512(_mm512_maskz_srli_epi32(all, u, 16), _mm512_set1_epi32(1));
  const __m512i rounded = _mm512_maskz_srli_epi32(
      all, _mm512_add_epi32(_mm512_add_epi32(u, _mm512_set1_epi32(0x7FFF)), lsb), 16);
  const __mmask16 nan = _mm512_cmpgt_epu32_mask(_mm512_and_si512(u, _mm512_set1_epi32(0x7FFFFFFF)),
                                                 _mm512_set1_epi32(0x7F800000));
  return _mm512_mask_mov_epi32(rounded, nan, _mm512_set1_epi32(0x7FC0));
}

// The sixteen bfloat16 values of the float bits u.
inline __m256i toBf16x16(__m512i u) { return _mm512_maskz_cvtepi32_epi16(0xFFFF, toBf16Lanes16(u)); }
#endif

}  // namespace
}  // namespace mx::kernels
