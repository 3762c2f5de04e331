// AVX2 + FMA kernels of VectorMath.h. exp uses the classic range reduction
// x = n ln2 + r, |r| <= ln2 / 2, and a degree-6 polynomial for e^r.
#include <immintrin.h>

#include <cmath>

#include "platform/coreml/mil/ops/VectorMath.h"

namespace coreml::mil::vec {

namespace {

// Computes e^x in eight lanes. For x = 1, n rounds to 1, r is 1 - 0.693359375 + 0.000212194 =
// 0.3068528, the polynomial gives 1.3591409, and scaling by 2^1 gives 2.7182818. Special inputs
// are noted first, computed like the rest, and replaced by the blends at the end.
inline __m256 exp8(__m256 x) {
  const __m256 hi = _mm256_set1_ps(88.72283935546875f), lo = _mm256_set1_ps(-103.972084045410f);
  const __m256 isNan = _mm256_cmp_ps(x, x, _CMP_UNORD_Q);
  const __m256 overflow = _mm256_cmp_ps(x, _mm256_set1_ps(88.72283935546875f), _CMP_GT_OQ);
  const __m256 underflow = _mm256_cmp_ps(x, lo, _CMP_LT_OQ);
  const __m256 original = x;
  // Clamping keeps n between -150 and 128, so the integer exponent arithmetic below stays in
  // range. A NaN lane becomes lo here, because the max returns its second operand when either is
  // NaN, which is why the mask and the original value were saved beforehand.
  x = _mm256_min_ps(_mm256_max_ps(x, lo), hi);
  const __m256 n = _mm256_round_ps(_mm256_mul_ps(x, _mm256_set1_ps(1.44269504088896341f)), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  // ln 2 is subtracted in two parts, 0.693359375 and -0.000212194440. The first has few
  // significant bits, so n times it is exact, and the second restores the digits it lacks. A
  // single rounded constant would lose accuracy in r as n grows.
  __m256 r = _mm256_fnmadd_ps(n, _mm256_set1_ps(0.693359375f), x);
  r = _mm256_fnmadd_ps(n, _mm256_set1_ps(-2.12194440e-4f), r);
  __m256 p = _mm256_set1_ps(1.9875691500e-4f);
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.3981999507e-3f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(8.3334519073e-3f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(4.1665795894e-2f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.6666665459e-1f));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(5.0000001201e-1f));
  // The last step adds 1 + r to p * r^2, so the two leading terms of the series carry no
  // coefficient error.
  p = _mm256_fmadd_ps(p, _mm256_mul_ps(r, r), _mm256_add_ps(r, _mm256_set1_ps(1.0f)));
  // 2^n in two halves so that n down to -150 (subnormal results) stays exact enough.
  const __m256i ni = _mm256_cvtps_epi32(n);
  // The arithmetic shift rounds down, and the other half is ni - half, so odd and negative n still
  // add up: -149 splits into -75 and -74. At n = 128 a single factor would need the biased
  // exponent 255, which encodes infinity, while two factors of 2^64 are both finite.
  const __m256i half = _mm256_srai_epi32(ni, 1);
  const __m256 s1 = _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_add_epi32(half, _mm256_set1_epi32(127)), 23));
  const __m256 s2 = _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_add_epi32(_mm256_sub_epi32(ni, half), _mm256_set1_epi32(127)), 23));
  __m256 result = _mm256_mul_ps(_mm256_mul_ps(p, s1), s2);
  result = _mm256_blendv_ps(result, _mm256_set1_ps(INFINITY), overflow);
  result = _mm256_blendv_ps(result, _mm256_setzero_ps(), underflow);
  // NaN lanes get their input back. The ordered compares are false for NaN, so neither of the two
  // blends before this one has touched them.
  return _mm256_blendv_ps(result, original, isNan);
}

// The tail goes through the vector form too, so a value's result does not depend on where a
// caller's chunk (a thread's share, a GEMM tile) happens to end.
template <class F, class S>
void loop(const float* x, float* y, std::int64_t n, F vector, S) {
  // With n = 11 one block of eight is done in place, then three values go through the padded
  // buffer and the five zero lanes are computed but dropped. Neither array needs alignment. Inputs
  // are loaded before the matching outputs are stored, so x and y may be the same array.
  std::int64_t k = 0;
  for (; k + 8 <= n; k += 8) _mm256_storeu_ps(y + k, vector(_mm256_loadu_ps(x + k)));
  if (k == n) return;
  alignas(32) float tail[8] = {};
  for (std::int64_t j = k; j < n; ++j) tail[j - k] = x[j];
  _mm256_store_ps(tail, vector(_mm256_load_ps(tail)));
  for (std::int64_t j = k; j < n; ++j) y[j] = tail[j - k];
}

// Folds the upper half onto the lower, then pairs: (v0 + v4) + (v2 + v6), plus (v1 + v5) + (v3 +
// v7). The order is fixed, and another one could round differently.
float horizontalSum(__m256 v) {
  const __m128 h = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  const __m128 q = _mm_add_ps(h, _mm_movehl_ps(h, h));
  return _mm_cvtss_f32(_mm_add_ss(q, _mm_movehdup_ps(q)));
}

// Same folding as horizontalSum. The result is not reliable when a lane is NaN, so the caller has
// to track NaN itself.
float horizontalMax(__m256 v) {
  const __m128 h = _mm_max_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  const __m128 q = _mm_max_ps(h, _mm_movehl_ps(h, h));
  return _mm_cvtss_f32(_mm_max_ss(q, _mm_movehdup_ps(q)));
}

}  // namespace

// The layer norm row gives the bits of the plain form only without fused multiply-adds.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC push_options
#pragma GCC optimize("fp-contract=off")
#endif
// The order of additions and the points where float widens to double mirror layerNormRowPlain, and
// a change to one needs the same change in the other. The mean and variance are complete before y
// is written, so y may be a. A null gamma or beta skips that step.
void layerNormRowAvx2(const float* a, float* y, std::int64_t n, float eps, const float* gamma, const float* beta) {
#ifdef __clang__
#pragma clang fp contract(off)
#endif
  // The lanes of layerNormRowPlain, one vector of eight, added in the same order.
  alignas(32) float lanes[8];
  __m256 acc = _mm256_setzero_ps();
  std::int64_t k = 0;
  for (; k + 8 <= n; k += 8) acc = _mm256_add_ps(acc, _mm256_loadu_ps(a + k));
  _mm256_store_ps(lanes, acc);
  double sum = 0;
  for (float v : lanes) sum += v;
  // k still stands where the vector loop stopped, so the leftover elements are added straight to
  // the double sum, after the lanes.
  for (; k < n; ++k) sum += a[k];
  const float mean = static_cast<float>(sum / static_cast<double>(n));
  const __m256 mv = _mm256_set1_ps(mean);
  acc = _mm256_setzero_ps();
  for (k = 0; k + 8 <= n; k += 8) {
    const __m256 d = _mm256_sub_ps(_mm256_loadu_ps(a + k), mv);
    const __m256 sq = _mm256_mul_ps(d, d);
    acc = _mm256_add_ps(acc, sq);
  }
  _mm256_store_ps(lanes, acc);
  double var = 0;
  for (float v : lanes) var += v;
  for (; k < n; ++k) {
    // The subtraction is done in float and only its result is widened, as in the plain form.
    // Subtracting in double would change the low bits.
    const double d = a[k] - mean;
    const double sq = d * static_cast<double>(a[k] - mean);
    var += sq;
  }
  var /= static_cast<double>(n);
  // The sum, root and quotient are taken in double and narrowed once. With eps 0, a constant row
  // gives an infinite inv, and 0 times infinity then makes the results NaN.
  const float inv = static_cast<float>(1.0 / std::sqrt(var + eps));
  const __m256 iv = _mm256_set1_ps(inv);
  k = 0;
  for (; k + 8 <= n; k += 8) {
    __m256 v = _mm256_mul_ps(_mm256_sub_ps(_mm256_loadu_ps(a + k), mv), iv);
    if (gamma) v = _mm256_mul_ps(v, _mm256_loadu_ps(gamma + k));
    if (beta) v = _mm256_add_ps(v, _mm256_loadu_ps(beta + k));
    _mm256_storeu_ps(y + k, v);
  }
  for (; k < n; ++k) {
    float v = (a[k] - mean) * inv;
    if (gamma) v *= gamma[k];
    if (beta) v += beta[k];
    y[k] = v;
  }
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC pop_options
#endif

// Subtracting the maximum makes the largest exponent 0, so exp8 cannot overflow and a finite row
// sums to at least 1. For {1000, 1000} the shifted values are {0, 0}, the exponentials {1, 1} and
// the results {0.5, 0.5}. An infinite maximum gives NaN, since inf - inf is NaN.
void softmaxRowAvx2(const float* x, float* y, std::int64_t n) {
  // The maximum over lanes, NaN noted apart (a vector max drops it depending on the side).
  __m256 mv = _mm256_set1_ps(-INFINITY), nanv = _mm256_setzero_ps();
  std::int64_t k = 0;
  for (; k + 8 <= n; k += 8) {
    const __m256 v = _mm256_loadu_ps(x + k);
    mv = _mm256_max_ps(mv, v);
    nanv = _mm256_or_ps(nanv, _mm256_cmp_ps(v, v, _CMP_UNORD_Q));
  }
  float m = horizontalMax(mv);
  bool nan = _mm256_movemask_ps(nanv) != 0;
  for (std::int64_t j = k; j < n; ++j) {
    nan = nan || std::isnan(x[j]);
    m = std::fmax(m, x[j]);
  }
  const __m256 shift = _mm256_set1_ps(m);
  __m256 sv = _mm256_setzero_ps();
  for (k = 0; k + 8 <= n; k += 8) {
    const __m256 e = exp8(_mm256_sub_ps(_mm256_loadu_ps(x + k), shift));
    _mm256_storeu_ps(y + k, e);
    sv = _mm256_add_ps(sv, e);
  }
  float sum = horizontalSum(sv);
  if (k < n) {
    alignas(32) float tail[8] = {};
    // The unused lanes hold 0 and come out as 1, so the tail is summed element by element; a
    // horizontal sum of the buffer would count the padding.
    for (std::int64_t j = k; j < n; ++j) tail[j - k] = x[j] - m;
    _mm256_store_ps(tail, exp8(_mm256_load_ps(tail)));
    for (std::int64_t j = k; j < n; ++j) sum += (y[j] = tail[j - k]);
  }
  // fmax ignores NaN, so the flag carries it: a NaN factor turns the whole row into NaN, including
  // the elements that were finite.
  const float inv = nan ? NAN : 1.0f / sum;
  const __m256 iv = _mm256_set1_ps(inv);
  for (k = 0; k + 8 <= n; k += 8) _mm256_storeu_ps(y + k, _mm256_mul_ps(_mm256_loadu_ps(y + k), iv));
  for (; k < n; ++k) y[k] *= inv;
}

void expAvx2(const float* x, float* y, std::int64_t n) {
  loop(x, y, n, exp8, [](float v) { return std::exp(v); });
}

void sigmoidAvx2(const float* x, float* y, std::int64_t n) {
  const __m256 one = _mm256_set1_ps(1.0f);
  // Below about -88.72, exp8(-v) is infinite and the quotient is exactly 0, so no clamp is needed.
  loop(x, y, n, [&](__m256 v) { return _mm256_div_ps(one, _mm256_add_ps(one, exp8(_mm256_sub_ps(_mm256_setzero_ps(), v)))); },
       [](float v) { return 1.0f / (1.0f + std::exp(-v)); });
}

void siluAvx2(const float* x, float* y, std::int64_t n) {
  const __m256 one = _mm256_set1_ps(1.0f);
  // Below -88 the product underflows; returning 0 there also gives silu(-inf) = 0, not NaN.
  const __m256 floor = _mm256_set1_ps(-88.0f);
  loop(x, y, n, [&](__m256 v) {
    const __m256 r = _mm256_div_ps(v, _mm256_add_ps(one, exp8(_mm256_sub_ps(_mm256_setzero_ps(), v))));
    // The compare is strict and ordered: -88 itself keeps the computed value, and a NaN input
    // compares false and stays NaN.
    return _mm256_blendv_ps(r, _mm256_setzero_ps(), _mm256_cmp_ps(v, floor, _CMP_LT_OQ));
  }, [](float v) { return v < -88.0f ? 0.0f : v / (1.0f + std::exp(-v)); });
}

void tanhAvx2(const float* x, float* y, std::int64_t n) {
  // tanh(v) = 1 - 2 / (e^(2v) + 1); for |v| < 0.004 use v itself to keep relative accuracy.
  const __m256 one = _mm256_set1_ps(1.0f), two = _mm256_set1_ps(2.0f), small = _mm256_set1_ps(0.004f);
  const __m256 signMask = _mm256_set1_ps(-0.0f);
  loop(x, y, n, [&](__m256 v) {
    // When e^(2v) overflows to infinity the quotient is 0 and the result is 1; when it underflows
    // to 0 the result is 1 - 2 = -1.
    const __m256 t = _mm256_sub_ps(one, _mm256_div_ps(two, _mm256_add_ps(exp8(_mm256_mul_ps(two, v)), one)));
    // Clearing the sign bit gives |v|. Near zero the formula subtracts two almost equal numbers,
    // at v = 0.001 about 1 - 0.999, which loses low digits. Returning v also preserves the sign of
    // -0.
    const __m256 tiny = _mm256_cmp_ps(_mm256_andnot_ps(signMask, v), small, _CMP_LT_OQ);
    return _mm256_blendv_ps(t, v, tiny);
  }, [](float v) { return std::tanh(v); });
}

}  // namespace coreml::mil::vec
