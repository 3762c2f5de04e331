// One state row with 8-lane vectors: the decay, the input and the output product in one pass.
#include <immintrin.h>

#include <cmath>

#include "lm/models/SSM.h"

namespace lm::ssm {

// Updates s[j] to a * s[j] + xdt * b[j] in place and returns the sum of the new s[j] * c[j]. The
// loops take blocks of 16, then 8, then single elements: n = 27 runs one of each block and 3
// single steps. With n = 0 it returns 0 and leaves s alone. Loads are unaligned, so the pointers
// need no special alignment.
float rowAvx2(float* s, const float* b, const float* c, float a, float xdt, int n) {
  const __m256 va = _mm256_set1_ps(a), vx = _mm256_set1_ps(xdt);
  __m256 acc0 = _mm256_setzero_ps(), acc1 = _mm256_setzero_ps();
  int j = 0;
  for (; j + 16 <= n; j += 16) {
    __m256 s0 = _mm256_fmadd_ps(va, _mm256_loadu_ps(s + j), _mm256_mul_ps(vx, _mm256_loadu_ps(b + j)));
    __m256 s1 = _mm256_fmadd_ps(va, _mm256_loadu_ps(s + j + 8), _mm256_mul_ps(vx, _mm256_loadu_ps(b + j + 8)));
    _mm256_storeu_ps(s + j, s0);
    _mm256_storeu_ps(s + j + 8, s1);
    // Uses the freshly computed state, not the old one. Two accumulators keep the additions of the
    // two halves independent, so they can overlap.
    acc0 = _mm256_fmadd_ps(s0, _mm256_loadu_ps(c + j), acc0);
    acc1 = _mm256_fmadd_ps(s1, _mm256_loadu_ps(c + j + 8), acc1);
  }
  for (; j + 8 <= n; j += 8) {
    __m256 s0 = _mm256_fmadd_ps(va, _mm256_loadu_ps(s + j), _mm256_mul_ps(vx, _mm256_loadu_ps(b + j)));
    _mm256_storeu_ps(s + j, s0);
    acc0 = _mm256_fmadd_ps(s0, _mm256_loadu_ps(c + j), acc0);
  }
  acc0 = _mm256_add_ps(acc0, acc1);
  // Adds the 8 lanes by folding: 8 to 4, 4 to 2, 2 to 1.
  __m128 h = _mm_add_ps(_mm256_castps256_ps128(acc0), _mm256_extractf128_ps(acc0, 1));
  h = _mm_add_ps(h, _mm_movehl_ps(h, h));
  h = _mm_add_ss(h, _mm_shuffle_ps(h, h, 1));
  float sum = _mm_cvtss_f32(h);
  for (; j < n; ++j) {
    // std::fma rounds in the same places as the vector update: xdt * b[j] first, then the fused
    // sum.
    s[j] = std::fma(a, s[j], xdt * b[j]);
    sum = std::fma(s[j], c[j], sum);
  }
  return sum;
}

}  // namespace lm::ssm

namespace lm::ssm {

namespace {

// exp(x) for 8 lanes: x = n·ln 2 + r with |r| ≤ ln 2 / 2, a degree-6 polynomial for exp(r),
// 2^n built in the exponent bits; x is clamped to [−87.3, 88.7] (0 below, the largest finite
// power above), NaN stays NaN.
inline __m256 exp8(__m256 x) {
  const __m256 hi = _mm256_set1_ps(88.7f), lo = _mm256_set1_ps(-87.3f);
  // Taken before the clamp, because min and max return their second operand for a NaN and would
  // turn it into 88.7. The final OR with the all-ones mask restores it.
  const __m256 nan = _mm256_cmp_ps(x, x, _CMP_UNORD_Q);
  x = _mm256_max_ps(_mm256_min_ps(x, hi), lo);
  const __m256 n = _mm256_round_ps(_mm256_mul_ps(x, _mm256_set1_ps(1.44269504088896341f)), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  // ln 2 is subtracted in two parts, a short one whose product with n is exact and a small
  // correction, so r keeps its low bits.
  __m256 r = _mm256_fnmadd_ps(n, _mm256_set1_ps(0.693359375f), x);
  r = _mm256_fnmadd_ps(n, _mm256_set1_ps(-2.12194440e-4f), r);
  __m256 p = _mm256_set1_ps(1.9875691500e-4f);
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.3981999507e-3f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(8.3334519073e-3f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(4.1665795894e-2f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.6666665459e-1f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(5.0000001201e-1f));
  p = _mm256_fmadd_ps(p, _mm256_mul_ps(r, r), _mm256_add_ps(r, _mm256_set1_ps(1.0f)));
  // 2^n in two halves, so that n = 128 (x near the top) stays finite.
  const __m256i ni = _mm256_cvtps_epi32(n);
  // For n = 128 the halves are 64 and 64, for -125 they are -63 and -62; either way both biased
  // exponents stay within the normal range.
  const __m256i half = _mm256_srai_epi32(ni, 1);
  const __m256 p1 = _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_add_epi32(half, _mm256_set1_epi32(127)), 23));
  const __m256 p2 = _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_add_epi32(_mm256_sub_epi32(ni, half), _mm256_set1_epi32(127)), 23));
  return _mm256_or_ps(_mm256_mul_ps(_mm256_mul_ps(p, p1), p2), nan);
}

}  // namespace

// Like rowAvx2, but the decay is exp(delta * a[j]) and so differs per element.
float selectiveRowAvx2(float* s, const float* a, const float* b, const float* c, float delta, float du, int n) {
  const __m256 vd = _mm256_set1_ps(delta), vu = _mm256_set1_ps(du);
  __m256 acc = _mm256_setzero_ps();
  int j = 0;
  for (; j + 8 <= n; j += 8) {
    const __m256 decay = exp8(_mm256_mul_ps(vd, _mm256_loadu_ps(a + j)));
    const __m256 s0 = _mm256_fmadd_ps(decay, _mm256_loadu_ps(s + j), _mm256_mul_ps(vu, _mm256_loadu_ps(b + j)));
    _mm256_storeu_ps(s + j, s0);
    acc = _mm256_fmadd_ps(s0, _mm256_loadu_ps(c + j), acc);
  }
  if (j < n) {  // the last partial vector through a padded copy
    // Copying avoids reading past n and sends the tail through the same exp8. For n = 11, 3
    // elements are copied; the other lanes hold zeros and add nothing to the sum for finite delta
    // and du.
    alignas(32) float ta[8] = {}, ts[8] = {}, tb[8] = {}, tc[8] = {};
    const int left = n - j;
    for (int k = 0; k < left; ++k) {
      ta[k] = a[j + k];
      ts[k] = s[j + k];
      tb[k] = b[j + k];
      tc[k] = c[j + k];
    }
    const __m256 decay = exp8(_mm256_mul_ps(vd, _mm256_load_ps(ta)));
    const __m256 s0 = _mm256_fmadd_ps(decay, _mm256_load_ps(ts), _mm256_mul_ps(vu, _mm256_load_ps(tb)));
    _mm256_store_ps(ts, s0);
    acc = _mm256_fmadd_ps(s0, _mm256_load_ps(tc), acc);
    // Only the real elements go back, so nothing beyond s[n - 1] is written.
    for (int k = 0; k < left; ++k) s[j + k] = ts[k];
  }
  __m128 h = _mm_add_ps(_mm256_castps256_ps128(acc), _mm256_extractf128_ps(acc, 1));
  h = _mm_add_ps(h, _mm_movehl_ps(h, h));
  h = _mm_add_ss(h, _mm_shuffle_ps(h, h, 1));
  return _mm_cvtss_f32(h);
}

}  // namespace lm::ssm
