// One state row with 16-lane vectors; the last partial vector is masked.
#include <immintrin.h>

// GCC 12 reads the undefined source operand of its own reduction helpers as uninitialised.
#pragma GCC diagnostic ignored "-Wuninitialized"

#include "lm/models/GatedDelta.h"

namespace lm::gated_delta {

// Two accumulators serve the 32-channel loop; whatever is left, at most 31 channels, goes through
// the masked loop in one or two turns. For n = 40 that is one full turn and one turn with 8 lanes
// active.
float rowAvx512(float* s, const float* k, const float* q, float g, float v, float beta, int n) {
  const __m512 vg = _mm512_set1_ps(g);
  __m512 acc0 = _mm512_setzero_ps(), acc1 = _mm512_setzero_ps();
  int j = 0;
  for (; j + 32 <= n; j += 32) {
    const __m512 s0 = _mm512_mul_ps(vg, _mm512_loadu_ps(s + j));
    const __m512 s1 = _mm512_mul_ps(vg, _mm512_loadu_ps(s + j + 16));
    _mm512_storeu_ps(s + j, s0);
    _mm512_storeu_ps(s + j + 16, s1);
    acc0 = _mm512_fmadd_ps(s0, _mm512_loadu_ps(k + j), acc0);
    acc1 = _mm512_fmadd_ps(s1, _mm512_loadu_ps(k + j + 16), acc1);
  }
  for (; j < n; j += 16) {
    // One bit per remaining channel: 5 left gives (1 << 5) − 1 = 0x1F, and 16 or more gives all
    // lanes.
    const __mmask16 m = static_cast<__mmask16>(n - j < 16 ? (1u << (n - j)) - 1u : 0xFFFFu);
    const __m512 s0 = _mm512_mul_ps(vg, _mm512_maskz_loadu_ps(m, s + j));
    // The store must be masked too: the caller keeps rows back to back, so a full store would
    // overwrite the start of the next row.
    _mm512_mask_storeu_ps(s + j, m, s0);
    acc0 = _mm512_fmadd_ps(s0, _mm512_maskz_loadu_ps(m, k + j), acc0);
  }
  const float kv = _mm512_reduce_add_ps(_mm512_add_ps(acc0, acc1));
  // The product is reduced to one number before any channel is updated, since every channel gets
  // the same correction times its own key.
  const __m512 vd = _mm512_set1_ps((v - kv) * beta);
  acc0 = _mm512_setzero_ps();
  acc1 = _mm512_setzero_ps();
  j = 0;
  for (; j + 32 <= n; j += 32) {
    const __m512 s0 = _mm512_fmadd_ps(_mm512_loadu_ps(k + j), vd, _mm512_loadu_ps(s + j));
    const __m512 s1 = _mm512_fmadd_ps(_mm512_loadu_ps(k + j + 16), vd, _mm512_loadu_ps(s + j + 16));
    _mm512_storeu_ps(s + j, s0);
    _mm512_storeu_ps(s + j + 16, s1);
    acc0 = _mm512_fmadd_ps(s0, _mm512_loadu_ps(q + j), acc0);
    acc1 = _mm512_fmadd_ps(s1, _mm512_loadu_ps(q + j + 16), acc1);
  }
  // Uses the same masks as the first pass; lanes masked out load as zero from s, k and q, so
  // nothing past n is read.
  for (; j < n; j += 16) {
    const __mmask16 m = static_cast<__mmask16>(n - j < 16 ? (1u << (n - j)) - 1u : 0xFFFFu);
    const __m512 s0 = _mm512_fmadd_ps(_mm512_maskz_loadu_ps(m, k + j), vd, _mm512_maskz_loadu_ps(m, s + j));
    _mm512_mask_storeu_ps(s + j, m, s0);
    acc0 = _mm512_fmadd_ps(s0, _mm512_maskz_loadu_ps(m, q + j), acc0);
  }
  return _mm512_reduce_add_ps(_mm512_add_ps(acc0, acc1));
}

}  // namespace lm::gated_delta
