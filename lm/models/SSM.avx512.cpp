// One state row with 16-lane vectors; the last partial vector is masked.
#include <immintrin.h>

// GCC 12 reads the undefined source operand of its own reduction helpers as uninitialised.
#pragma GCC diagnostic ignored "-Wuninitialized"
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "lm/models/SSM.h"

namespace lm::ssm {

float rowAvx512(float* s, const float* b, const float* c, float a, float xdt, int n) {
  const __m512 va = _mm512_set1_ps(a), vx = _mm512_set1_ps(xdt);
  __m512 acc0 = _mm512_setzero_ps(), acc1 = _mm512_setzero_ps();
  int j = 0;
  // Two accumulators keep the FMA chains independent, so neither waits for the other. For n = 40
  // this loop runs once over entries 0 to 31 and the masked loop takes the remaining 8.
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
    // Shifting a 32-bit 1 keeps the full vector valid: left = 16 gives 0xFFFF, left = 8 gives
    // 0x00FF.
    const __mmask16 m = static_cast<__mmask16>((1u << left) - 1u);
    __m512 s0 = _mm512_fmadd_ps(va, _mm512_maskz_loadu_ps(m, s + j), _mm512_mul_ps(vx, _mm512_maskz_loadu_ps(m, b + j)));
    // Rows lie back to back in the caller's scratch buffer, so an unmasked store would overwrite
    // the start of the next row.
    _mm512_mask_storeu_ps(s + j, m, s0);
    acc0 = _mm512_fmadd_ps(s0, _mm512_maskz_loadu_ps(m, c + j), acc0);
  }
  return _mm512_reduce_add_ps(_mm512_add_ps(acc0, acc1));
}

}  // namespace lm::ssm

namespace lm::ssm {

namespace {

// exp(x) for 16 lanes, as the 8-lane form: n·ln 2 + r, a degree-6 polynomial, 2^n by scalef
// (which keeps n = 128 finite); x clamped to [−87.3, 88.7], NaN stays NaN.
inline __m512 exp16(__m512 x) {
  // Taken before the clamp, because min_ps returns its second operand for a NaN and would turn it
  // into 88.7.
  const __mmask16 nan = _mm512_cmp_ps_mask(x, x, _CMP_UNORD_Q);
  const __m512 xc = _mm512_max_ps(_mm512_min_ps(x, _mm512_set1_ps(88.7f)), _mm512_set1_ps(-87.3f));
  // At the upper clamp 88.7 · 1.442695 ≈ 127.97 rounds to n = 128.
  const __m512 n = _mm512_roundscale_ps(_mm512_mul_ps(xc, _mm512_set1_ps(1.44269504088896341f)), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  // ln 2 is subtracted in two parts: 0.693359375 has few significant bits, so n times it is exact,
  // and the small second constant restores the rest.
  __m512 r = _mm512_fnmadd_ps(n, _mm512_set1_ps(0.693359375f), xc);
  r = _mm512_fnmadd_ps(n, _mm512_set1_ps(-2.12194440e-4f), r);
  __m512 p = _mm512_set1_ps(1.9875691500e-4f);
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.3981999507e-3f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(8.3334519073e-3f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(4.1665795894e-2f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(1.6666665459e-1f));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(5.0000001201e-1f));
  p = _mm512_fmadd_ps(p, _mm512_mul_ps(r, r), _mm512_add_ps(r, _mm512_set1_ps(1.0f)));
  return _mm512_mask_mov_ps(_mm512_scalef_ps(p, n), nan, x);
}

}  // namespace

float selectiveRowAvx512(float* s, const float* a, const float* b, const float* c, float delta, float du, int n) {
  const __m512 vd = _mm512_set1_ps(delta), vu = _mm512_set1_ps(du);
  __m512 acc = _mm512_setzero_ps();
  for (int j = 0; j < n; j += 16) {
    const int left = n - j < 16 ? n - j : 16;
    const __mmask16 m = static_cast<__mmask16>((1u << left) - 1u);
    // Masked-off lanes load a = 0 and get a decay of 1 for a finite delta, but their s, b and c
    // are zero too, so they add nothing to acc.
    const __m512 decay = exp16(_mm512_mul_ps(vd, _mm512_maskz_loadu_ps(m, a + j)));
    const __m512 s0 = _mm512_fmadd_ps(decay, _mm512_maskz_loadu_ps(m, s + j), _mm512_mul_ps(vu, _mm512_maskz_loadu_ps(m, b + j)));
    _mm512_mask_storeu_ps(s + j, m, s0);
    acc = _mm512_fmadd_ps(s0, _mm512_maskz_loadu_ps(m, c + j), acc);
  }
  return _mm512_reduce_add_ps(acc);
}

}  // namespace lm::ssm
