// AVX-512 kernels of the few-row products in Gemv.h: one panel of 32 or 64 columns, the k loop
// unrolled so that every row keeps at least eight independent sums.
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

// NR columns (32 or 64: the panel width of the GEMM kernel that packed the weights), R rows,
// U steps of k in flight: R * U * NR / 16 accumulators.
template <int NR, int R, int U, class P>
void panelRows(const float* a, std::int64_t lda, const P* panel, std::int64_t k, float* c, std::int64_t ldc, int cols,
               const float* bias, bool accumulate) {
  constexpr int V = NR / 16;
  __m512 s[U][R][V];
  for (int u = 0; u < U; ++u)
    for (int r = 0; r < R; ++r)
      for (int v = 0; v < V; ++v) s[u][r][v] = _mm512_setzero_ps();
  std::int64_t q = 0;
  // One core streaming from memory keeps too few reads in flight on its own: ask for the
  // panel rows kAhead steps ahead (every cache line of the step's panel row).
  constexpr std::int64_t kAhead = 64;
  constexpr int kLines = static_cast<int>(NR * sizeof(P) / 64);
  for (; q + U <= k; q += U) {
    for (int u = 0; u < U; ++u) {
      const char* ahead = reinterpret_cast<const char*>(panel + (q + u + kAhead) * NR);
      for (int l = 0; l < kLines; ++l) _mm_prefetch(ahead + 64 * l, _MM_HINT_T0);
    }
    for (int u = 0; u < U; ++u) {
      __m512 b[V];
      for (int v = 0; v < V; ++v) b[v] = load16(panel + (q + u) * NR + 16 * v);
      for (int r = 0; r < R; ++r) {
        const __m512 av = _mm512_set1_ps(a[r * lda + q + u]);
        for (int v = 0; v < V; ++v) s[u][r][v] = _mm512_fmadd_ps(av, b[v], s[u][r][v]);
      }
    }
  }
  for (; q < k; ++q) {
    __m512 b[V];
    for (int v = 0; v < V; ++v) b[v] = load16(panel + q * NR + 16 * v);
    for (int r = 0; r < R; ++r) {
      const __m512 av = _mm512_set1_ps(a[r * lda + q]);
      for (int v = 0; v < V; ++v) s[0][r][v] = _mm512_fmadd_ps(av, b[v], s[0][r][v]);
    }
  }
  for (int u = 1; u < U; ++u)
    for (int r = 0; r < R; ++r)
      for (int v = 0; v < V; ++v) s[0][r][v] = _mm512_add_ps(s[0][r][v], s[u][r][v]);
  __mmask16 mask[V];
  __m512 biasV[V];
  for (int v = 0; v < V; ++v) {
    const int left = cols - 16 * v;
    mask[v] = left >= 16 ? static_cast<__mmask16>(0xFFFF)
              : left <= 0 ? static_cast<__mmask16>(0)
                          : static_cast<__mmask16>((1u << left) - 1);
    biasV[v] = bias ? _mm512_maskz_loadu_ps(mask[v], bias + 16 * v) : _mm512_setzero_ps();
  }
  for (int r = 0; r < R; ++r) {
    float* row = c + r * ldc;
    for (int v = 0; v < V; ++v) {
      __m512 out = _mm512_add_ps(s[0][r][v], biasV[v]);
      if (accumulate) out = _mm512_add_ps(out, _mm512_maskz_loadu_ps(mask[v], row + 16 * v));
      _mm512_mask_storeu_ps(row + 16 * v, mask[v], out);
    }
  }
}

template <int NR, class P>
void panel(int rows, const float* a, std::int64_t lda, const P* p, std::int64_t k, float* c, std::int64_t ldc, int cols,
           const float* bias, bool accumulate) {
  switch (rows) {
    case 3: return panelRows<NR, 3, 2, P>(a, lda, p, k, c, ldc, cols, bias, accumulate);
    case 2: return panelRows<NR, 2, 2, P>(a, lda, p, k, c, ldc, cols, bias, accumulate);
    default: return panelRows<NR, 1, 4, P>(a, lda, p, k, c, ldc, cols, bias, accumulate);
  }
}

}  // namespace

GemvKernel gemvKernelAvx512() { return GemvKernel{32, rawProduct, panel<32, float>, panel<32, std::uint16_t>}; }
GemvKernel gemvKernelAvx512Wide() { return GemvKernel{64, rawProduct, panel<64, float>, panel<64, std::uint16_t>}; }

}  // namespace coreml::detail
