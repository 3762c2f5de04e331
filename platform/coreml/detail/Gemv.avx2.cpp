// AVX2 + FMA kernel of the few-row products in Gemv.h: one 16-column panel, the k loop
// unrolled so that every row keeps at least four independent sums.
#include <immintrin.h>

#include <algorithm>

#include "platform/coreml/detail/Gemv.h"

namespace coreml::detail {

namespace {

#include "platform/coreml/detail/GemvRaw.inc"

inline __m256 load8(const float* p) { return _mm256_load_ps(p); }
inline __m256 load8(const std::uint16_t* p) { return _mm256_cvtph_ps(_mm_load_si128(reinterpret_cast<const __m128i*>(p))); }

// Lanes [0, n) of a row of eight: all ones where a column is written.
inline __m256i laneMask(int n) {
  return _mm256_cmpgt_epi32(_mm256_set1_epi32(n), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}

template <int R, int U, class P>
void panelRows(const float* a, std::int64_t lda, const P* panel, std::int64_t k, float* c, std::int64_t ldc, int cols,
               const float* bias, bool accumulate) {
  // Every loop over the sums is unrolled, so they live in registers only (indexed at run time
  // anywhere, they would be kept in memory and written back at every step).
  __m256 s0[U][R], s1[U][R];
#pragma GCC unroll 4
  for (int u = 0; u < U; ++u)
#pragma GCC unroll 3
    for (int r = 0; r < R; ++r) s0[u][r] = s1[u][r] = _mm256_setzero_ps();
  std::int64_t q = 0;
  // As in the AVX-512 kernel: the panel rows kAhead steps ahead are asked for early.
  constexpr std::int64_t kAhead = 64;
  for (; q + U <= k; q += U) {
#pragma GCC unroll 4
    for (int u = 0; u < U; ++u) _mm_prefetch(reinterpret_cast<const char*>(panel + (q + u + kAhead) * 16), _MM_HINT_T0);
#pragma GCC unroll 4
    for (int u = 0; u < U; ++u) {
      const __m256 b0 = load8(panel + (q + u) * 16), b1 = load8(panel + (q + u) * 16 + 8);
#pragma GCC unroll 3
      for (int r = 0; r < R; ++r) {
        const __m256 av = _mm256_broadcast_ss(a + r * lda + q + u);
        s0[u][r] = _mm256_fmadd_ps(av, b0, s0[u][r]);
        s1[u][r] = _mm256_fmadd_ps(av, b1, s1[u][r]);
      }
    }
  }
  for (; q < k; ++q) {
    const __m256 b0 = load8(panel + q * 16), b1 = load8(panel + q * 16 + 8);
#pragma GCC unroll 3
    for (int r = 0; r < R; ++r) {
      const __m256 av = _mm256_broadcast_ss(a + r * lda + q);
      s0[0][r] = _mm256_fmadd_ps(av, b0, s0[0][r]);
      s1[0][r] = _mm256_fmadd_ps(av, b1, s1[0][r]);
    }
  }
#pragma GCC unroll 4
  for (int u = 1; u < U; ++u)
#pragma GCC unroll 3
    for (int r = 0; r < R; ++r) {
      s0[0][r] = _mm256_add_ps(s0[0][r], s0[u][r]);
      s1[0][r] = _mm256_add_ps(s1[0][r], s1[u][r]);
    }
  // sum + bias (+ 0 without one) (+ C): the sums of the portable kernel, in its order.
  const __m256i m0 = laneMask(cols), m1 = laneMask(cols - 8);
  const __m256 bias0 = bias ? _mm256_maskload_ps(bias, m0) : _mm256_setzero_ps();
  const __m256 bias1 = bias ? _mm256_maskload_ps(bias + 8, m1) : _mm256_setzero_ps();
#pragma GCC unroll 3
  for (int r = 0; r < R; ++r) {
    float* row = c + r * ldc;
    __m256 v0 = _mm256_add_ps(s0[0][r], bias0), v1 = _mm256_add_ps(s1[0][r], bias1);
    if (accumulate) {
      v0 = _mm256_add_ps(v0, _mm256_maskload_ps(row, m0));
      v1 = _mm256_add_ps(v1, _mm256_maskload_ps(row + 8, m1));
    }
    _mm256_maskstore_ps(row, m0, v0);
    _mm256_maskstore_ps(row + 8, m1, v1);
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

GemvKernel gemvKernelAvx2() { return GemvKernel{16, rawProduct, panel<float>, panel<std::uint16_t>}; }

}  // namespace coreml::detail
