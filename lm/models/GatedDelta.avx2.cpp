// One state row with 8-lane vectors: decay and key product in one pass, the update and the
// query product in a second.
#include <immintrin.h>

#include <cmath>

#include "lm/models/GatedDelta.h"

namespace lm::gated_delta {

namespace {

// Adds the upper four lanes to the lower four, then the upper pair to the lower pair, then the
// last two lanes. Lanes 1 to 8 become 6, 8, 10, 12, then 16 and 20, then 36.
float horizontalSum(__m256 a) {
  __m128 h = _mm_add_ps(_mm256_castps256_ps128(a), _mm256_extractf128_ps(a, 1));
  h = _mm_add_ps(h, _mm_movehl_ps(h, h));
  h = _mm_add_ss(h, _mm_shuffle_ps(h, h, 1));
  return _mm_cvtss_f32(h);
}

}  // namespace

// Needs two passes because the correction depends on the product over all n channels. Each pass
// takes 16 channels at a time, then 8, then single ones: n = 27 splits into 16, 8 and 3. The loads
// and stores are unaligned, so s, k and q may start at any float.
float rowAvx2(float* s, const float* k, const float* q, float g, float v, float beta, int n) {
  const __m256 vg = _mm256_set1_ps(g);
  __m256 acc0 = _mm256_setzero_ps(), acc1 = _mm256_setzero_ps();
  int j = 0;
  for (; j + 16 <= n; j += 16) {
    const __m256 s0 = _mm256_mul_ps(vg, _mm256_loadu_ps(s + j));
    const __m256 s1 = _mm256_mul_ps(vg, _mm256_loadu_ps(s + j + 8));
    _mm256_storeu_ps(s + j, s0);
    _mm256_storeu_ps(s + j + 8, s1);
    acc0 = _mm256_fmadd_ps(s0, _mm256_loadu_ps(k + j), acc0);
    acc1 = _mm256_fmadd_ps(s1, _mm256_loadu_ps(k + j + 8), acc1);
  }
  for (; j + 8 <= n; j += 8) {
    const __m256 s0 = _mm256_mul_ps(vg, _mm256_loadu_ps(s + j));
    _mm256_storeu_ps(s + j, s0);
    acc0 = _mm256_fmadd_ps(s0, _mm256_loadu_ps(k + j), acc0);
  }
  // The vector lanes are folded first and the scalar tail continues from that sum, so kv covers
  // all n channels before delta is formed.
  float kv = horizontalSum(_mm256_add_ps(acc0, acc1));
  for (; j < n; ++j) {
    s[j] *= g;
    kv = std::fma(s[j], k[j], kv);
  }
  const float delta = (v - kv) * beta;
  const __m256 vd = _mm256_set1_ps(delta);
  acc0 = _mm256_setzero_ps();
  acc1 = _mm256_setzero_ps();
  j = 0;
  for (; j + 16 <= n; j += 16) {
    const __m256 s0 = _mm256_fmadd_ps(_mm256_loadu_ps(k + j), vd, _mm256_loadu_ps(s + j));
    const __m256 s1 = _mm256_fmadd_ps(_mm256_loadu_ps(k + j + 8), vd, _mm256_loadu_ps(s + j + 8));
    _mm256_storeu_ps(s + j, s0);
    _mm256_storeu_ps(s + j + 8, s1);
    acc0 = _mm256_fmadd_ps(s0, _mm256_loadu_ps(q + j), acc0);
    acc1 = _mm256_fmadd_ps(s1, _mm256_loadu_ps(q + j + 8), acc1);
  }
  for (; j + 8 <= n; j += 8) {
    const __m256 s0 = _mm256_fmadd_ps(_mm256_loadu_ps(k + j), vd, _mm256_loadu_ps(s + j));
    _mm256_storeu_ps(s + j, s0);
    acc0 = _mm256_fmadd_ps(s0, _mm256_loadu_ps(q + j), acc0);
  }
  float out = horizontalSum(_mm256_add_ps(acc0, acc1));
  // The new s[j] is stored before it enters the output, so the query reads the state after this
  // step's write.
  for (; j < n; ++j) {
    s[j] = std::fma(k[j], delta, s[j]);
    out = std::fma(s[j], q[j], out);
  }
  return out;
}

}  // namespace lm::gated_delta
