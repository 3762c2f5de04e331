// One state row with 8-lane vectors: the decay, the input and the output product in one pass.
#include <immintrin.h>

#include <cmath>

#include "lm/models/SSM.h"

namespace lm::ssm {

float rowAvx2(float* s, const float* b, const float* c, float a, float xdt, int n) {
  const __m256 va = _mm256_set1_ps(a), vx = _mm256_set1_ps(xdt);
  __m256 acc0 = _mm256_setzero_ps(), acc1 = _mm256_setzero_ps();
  int j = 0;
  for (; j + 16 <= n; j += 16) {
    __m256 s0 = _mm256_fmadd_ps(va, _mm256_loadu_ps(s + j), _mm256_mul_ps(vx, _mm256_loadu_ps(b + j)));
    __m256 s1 = _mm256_fmadd_ps(va, _mm256_loadu_ps(s + j + 8), _mm256_mul_ps(vx, _mm256_loadu_ps(b + j + 8)));
    _mm256_storeu_ps(s + j, s0);
    _mm256_storeu_ps(s + j + 8, s1);
    acc0 = _mm256_fmadd_ps(s0, _mm256_loadu_ps(c + j), acc0);
    acc1 = _mm256_fmadd_ps(s1, _mm256_loadu_ps(c + j + 8), acc1);
  }
  for (; j + 8 <= n; j += 8) {
    __m256 s0 = _mm256_fmadd_ps(va, _mm256_loadu_ps(s + j), _mm256_mul_ps(vx, _mm256_loadu_ps(b + j)));
    _mm256_storeu_ps(s + j, s0);
    acc0 = _mm256_fmadd_ps(s0, _mm256_loadu_ps(c + j), acc0);
  }
  acc0 = _mm256_add_ps(acc0, acc1);
  __m128 h = _mm_add_ps(_mm256_castps256_ps128(acc0), _mm256_extractf128_ps(acc0, 1));
  h = _mm_add_ps(h, _mm_movehl_ps(h, h));
  h = _mm_add_ss(h, _mm_shuffle_ps(h, h, 1));
  float sum = _mm_cvtss_f32(h);
  for (; j < n; ++j) {
    s[j] = std::fma(a, s[j], xdt * b[j]);
    sum = std::fma(s[j], c[j], sum);
  }
  return sum;
}

}  // namespace lm::ssm
