// One state row with 16-lane vectors; the last partial vector is masked.
#include <immintrin.h>

// GCC 12 reads the undefined source operand of its own reduction helpers as uninitialised.
#pragma GCC diagnostic ignored "-Wuninitialized"

#include "lm/models/SSM.h"

namespace lm::ssm {

float rowAvx512(float* s, const float* b, const float* c, float a, float xdt, int n) {
  const __m512 va = _mm512_set1_ps(a), vx = _mm512_set1_ps(xdt);
  __m512 acc0 = _mm512_setzero_ps(), acc1 = _mm512_setzero_ps();
  int j = 0;
  for (; j + 32 <= n; j += 32) {
    __m512 s0 = _mm512_fmadd_ps(va, _mm512_loadu_ps(s + j), _mm512_mul_ps(vx, _mm512_loadu_ps(b + j)));
    __m512 s1 = _mm512_fmadd_ps(va, _mm512_loadu_ps(s + j + 16), _mm512_mul_ps(vx, _mm512_loadu_ps(b + j + 16)));
    _mm512_storeu_ps(s + j, s0);
    _mm512_storeu_ps(s + j + 16, s1);
    acc0 = _mm512_fmadd_ps(s0, _mm512_loadu_ps(c + j), acc0);
    acc1 = _mm512_fmadd_ps(s1, _mm512_loadu_ps(c + j + 16), acc1);
  }
  for (; j < n; j += 16) {
    const int left = n - j < 16 ? n - j : 16;
    const __mmask16 m = static_cast<__mmask16>((1u << left) - 1u);
    __m512 s0 = _mm512_fmadd_ps(va, _mm512_maskz_loadu_ps(m, s + j), _mm512_mul_ps(vx, _mm512_maskz_loadu_ps(m, b + j)));
    _mm512_mask_storeu_ps(s + j, m, s0);
    acc0 = _mm512_fmadd_ps(s0, _mm512_maskz_loadu_ps(m, c + j), acc0);
  }
  return _mm512_reduce_add_ps(_mm512_add_ps(acc0, acc1));
}

}  // namespace lm::ssm
