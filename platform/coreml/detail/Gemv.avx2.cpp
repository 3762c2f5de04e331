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

template <int R, int U, class P>
void panelRows(const float* a, std::int64_t lda, const P* panel, std::int64_t k, float* c, std::int64_t ldc, int cols,
               const float* bias, bool accumulate) {
  __m256 s0[U][R], s1[U][R];
  for (int u = 0; u < U; ++u)
    for (int r = 0; r < R; ++r) s0[u][r] = s1[u][r] = _mm256_setzero_ps();
  std::int64_t q = 0;
  // As in the AVX-512 kernel: the panel rows kAhead steps ahead are asked for early.
  constexpr std::int64_t kAhead = 64;
  for (; q + U <= k; q += U) {
    for (int u = 0; u < U; ++u) _mm_prefetch(reinterpret_cast<const char*>(panel + (q + u + kAhead) * 16), _MM_HINT_T0);
    for (int u = 0; u < U; ++u) {
      const __m256 b0 = load8(panel + (q + u) * 16), b1 = load8(panel + (q + u) * 16 + 8);
      for (int r = 0; r < R; ++r) {
        const __m256 av = _mm256_broadcast_ss(a + r * lda + q + u);
        s0[u][r] = _mm256_fmadd_ps(av, b0, s0[u][r]);
        s1[u][r] = _mm256_fmadd_ps(av, b1, s1[u][r]);
      }
    }
  }
  for (; q < k; ++q) {
    const __m256 b0 = load8(panel + q * 16), b1 = load8(panel + q * 16 + 8);
    for (int r = 0; r < R; ++r) {
      const __m256 av = _mm256_broadcast_ss(a + r * lda + q);
      s0[0][r] = _mm256_fmadd_ps(av, b0, s0[0][r]);
      s1[0][r] = _mm256_fmadd_ps(av, b1, s1[0][r]);
    }
  }
  for (int u = 1; u < U; ++u)
    for (int r = 0; r < R; ++r) {
      s0[0][r] = _mm256_add_ps(s0[0][r], s0[u][r]);
      s1[0][r] = _mm256_add_ps(s1[0][r], s1[u][r]);
    }
  alignas(32) float tmp[16];
  for (int r = 0; r < R; ++r) {
    float* row = c + r * ldc;
    _mm256_store_ps(tmp, s0[0][r]);
    _mm256_store_ps(tmp + 8, s1[0][r]);
    for (int j = 0; j < cols; ++j) {
      float v = tmp[j] + (bias ? bias[j] : 0.0f);
      if (accumulate) v += row[j];
      row[j] = v;
    }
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
