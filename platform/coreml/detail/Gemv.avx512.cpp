// AVX-512 kernel of the few-row products in Gemv.h: one 32-column panel, the k loop unrolled
// so that every row keeps eight independent sums.
#include <immintrin.h>

#include <algorithm>

#include "platform/coreml/detail/Gemv.h"

namespace coreml::detail {

namespace {

#include "platform/coreml/detail/GemvRaw.inc"

inline __m512 load16(const float* p) { return _mm512_load_ps(p); }
inline __m512 load16(const std::uint16_t* p) {
  return _mm512_maskz_cvtph_ps(static_cast<__mmask16>(0xFFFF), _mm256_load_si256(reinterpret_cast<const __m256i*>(p)));
}

// R rows, U steps of k in flight: 2 * R * U accumulators.
template <int R, int U, class P>
void panelRows(const float* a, std::int64_t lda, const P* panel, std::int64_t k, float* c, std::int64_t ldc, int cols,
               const float* bias, bool accumulate) {
  __m512 s0[U][R], s1[U][R];
  for (int u = 0; u < U; ++u)
    for (int r = 0; r < R; ++r) s0[u][r] = s1[u][r] = _mm512_setzero_ps();
  std::int64_t q = 0;
  // One core streaming from memory keeps too few reads in flight on its own: ask for the
  // panel rows kAhead steps ahead (one line of halves, two of floats, per step).
  constexpr std::int64_t kAhead = 64;
  for (; q + U <= k; q += U) {
    for (int u = 0; u < U; ++u) {
      const char* ahead = reinterpret_cast<const char*>(panel + (q + u + kAhead) * 32);
      _mm_prefetch(ahead, _MM_HINT_T0);
      if constexpr (sizeof(P) == 4) _mm_prefetch(ahead + 64, _MM_HINT_T0);
    }
    for (int u = 0; u < U; ++u) {
      const __m512 b0 = load16(panel + (q + u) * 32), b1 = load16(panel + (q + u) * 32 + 16);
      for (int r = 0; r < R; ++r) {
        const __m512 av = _mm512_set1_ps(a[r * lda + q + u]);
        s0[u][r] = _mm512_fmadd_ps(av, b0, s0[u][r]);
        s1[u][r] = _mm512_fmadd_ps(av, b1, s1[u][r]);
      }
    }
  }
  for (; q < k; ++q) {
    const __m512 b0 = load16(panel + q * 32), b1 = load16(panel + q * 32 + 16);
    for (int r = 0; r < R; ++r) {
      const __m512 av = _mm512_set1_ps(a[r * lda + q]);
      s0[0][r] = _mm512_fmadd_ps(av, b0, s0[0][r]);
      s1[0][r] = _mm512_fmadd_ps(av, b1, s1[0][r]);
    }
  }
  for (int u = 1; u < U; ++u)
    for (int r = 0; r < R; ++r) {
      s0[0][r] = _mm512_add_ps(s0[0][r], s0[u][r]);
      s1[0][r] = _mm512_add_ps(s1[0][r], s1[u][r]);
    }
  const __mmask16 m0 = cols >= 16 ? static_cast<__mmask16>(0xFFFF) : static_cast<__mmask16>((1u << cols) - 1);
  const __mmask16 m1 = cols >= 32   ? static_cast<__mmask16>(0xFFFF)
                       : cols <= 16 ? static_cast<__mmask16>(0)
                                    : static_cast<__mmask16>((1u << (cols - 16)) - 1);
  const __m512 bias0 = bias ? _mm512_maskz_loadu_ps(m0, bias) : _mm512_setzero_ps();
  const __m512 bias1 = bias ? _mm512_maskz_loadu_ps(m1, bias + 16) : _mm512_setzero_ps();
  for (int r = 0; r < R; ++r) {
    float* row = c + r * ldc;
    __m512 v0 = _mm512_add_ps(s0[0][r], bias0), v1 = _mm512_add_ps(s1[0][r], bias1);
    if (accumulate) {
      v0 = _mm512_add_ps(v0, _mm512_maskz_loadu_ps(m0, row));
      v1 = _mm512_add_ps(v1, _mm512_maskz_loadu_ps(m1, row + 16));
    }
    _mm512_mask_storeu_ps(row, m0, v0);
    _mm512_mask_storeu_ps(row + 16, m1, v1);
  }
}

template <class P>
void panel(int rows, const float* a, std::int64_t lda, const P* p, std::int64_t k, float* c, std::int64_t ldc, int cols,
           const float* bias, bool accumulate) {
  switch (rows) {
    case 3: return panelRows<3, 2, P>(a, lda, p, k, c, ldc, cols, bias, accumulate);
    case 2: return panelRows<2, 2, P>(a, lda, p, k, c, ldc, cols, bias, accumulate);
    default: return panelRows<1, 4, P>(a, lda, p, k, c, ldc, cols, bias, accumulate);
  }
}

}  // namespace

GemvKernel gemvKernelAvx512() { return GemvKernel{32, rawProduct, panel<float>, panel<std::uint16_t>}; }

}  // namespace coreml::detail
