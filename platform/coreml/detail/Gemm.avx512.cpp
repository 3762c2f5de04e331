// AVX-512 tiles of the GEMM in Gemm.h: up to 6 rows x one 64-column panel (24 accumulators, the
// default) or 8 rows x 32 columns (16 accumulators). Panels of halves are widened as they are
// loaded (exactly), so both forms give the same sums.
#include <immintrin.h>

#include <cstdint>

#include "platform/coreml/detail/Gemm.h"

namespace coreml::detail {

namespace {

inline __m512 load16(const float* p) { return _mm512_load_ps(p); }
// The masked form: the plain one trips a false uninitialised-value warning in GCC 12.
inline __m512 load16(const std::uint16_t* p) {
  return _mm512_maskz_cvtph_ps(static_cast<__mmask16>(0xFFFF), _mm256_load_si256(reinterpret_cast<const __m256i*>(p)));
}

template <int R, class P>
void tileRows(const float* a, std::int64_t lda, const P* panel, std::int64_t k, float* c, std::int64_t ldc, int cols,
              const float* bias, bool accumulate) {
  __m512 c0[R], c1[R];
  for (int r = 0; r < R; ++r) c0[r] = c1[r] = _mm512_setzero_ps();
  for (std::int64_t q = 0; q < k; ++q) {
    const __m512 b0 = load16(panel + q * 32);
    const __m512 b1 = load16(panel + q * 32 + 16);
    for (int r = 0; r < R; ++r) {
      const __m512 av = _mm512_set1_ps(a[r * lda + q]);
      c0[r] = _mm512_fmadd_ps(av, b0, c0[r]);
      c1[r] = _mm512_fmadd_ps(av, b1, c1[r]);
    }
  }
  const __mmask16 m0 = cols >= 16 ? static_cast<__mmask16>(0xFFFF) : static_cast<__mmask16>((1u << cols) - 1);
  const __mmask16 m1 = cols >= 32 ? static_cast<__mmask16>(0xFFFF) : cols <= 16 ? static_cast<__mmask16>(0) : static_cast<__mmask16>((1u << (cols - 16)) - 1);
  const __m512 bias0 = bias ? _mm512_maskz_loadu_ps(m0, bias) : _mm512_setzero_ps();
  const __m512 bias1 = bias ? _mm512_maskz_loadu_ps(m1, bias + 16) : _mm512_setzero_ps();
  for (int r = 0; r < R; ++r) {
    float* row = c + r * ldc;
    __m512 v0 = _mm512_add_ps(c0[r], bias0), v1 = _mm512_add_ps(c1[r], bias1);
    if (accumulate) {
      v0 = _mm512_add_ps(v0, _mm512_maskz_loadu_ps(m0, row));
      v1 = _mm512_add_ps(v1, _mm512_maskz_loadu_ps(m1, row + 16));
    }
    _mm512_mask_storeu_ps(row, m0, v0);
    _mm512_mask_storeu_ps(row + 16, m1, v1);
  }
}

// Panel rows a wide tile prefetches ahead of the one it sums (4 KB of halves).
constexpr std::int64_t kPrefetchRows = 32;

// Up to 6 rows x one 64-column panel, 24 accumulators: each broadcast of A feeds four FMAs, so
// a product reads A from cache half as often as with 32 columns.
template <int R, class P>
void wideRows(const float* a, std::int64_t lda, const P* panel, std::int64_t k, float* c, std::int64_t ldc, int cols,
              const float* bias, bool accumulate) {
  __m512 acc[R][4];
  for (int r = 0; r < R; ++r)
    for (int v = 0; v < 4; ++v) acc[r][v] = _mm512_setzero_ps();
  for (std::int64_t q = 0; q < k; ++q) {
    // The panel is read once per tile, most often from memory (a few rows against weights
    // too large for the caches): ask for its lines well before they are needed.
    // (Past the panel's end the hint is simply dropped: it never faults.)
    const std::uintptr_t ahead = reinterpret_cast<std::uintptr_t>(panel) + static_cast<std::uintptr_t>(q + kPrefetchRows) * 64 * sizeof(P);
    for (std::uintptr_t line = 0; line < 64 * sizeof(P); line += 64) _mm_prefetch(reinterpret_cast<const char*>(ahead + line), _MM_HINT_T0);
    const __m512 b0 = load16(panel + q * 64), b1 = load16(panel + q * 64 + 16);
    const __m512 b2 = load16(panel + q * 64 + 32), b3 = load16(panel + q * 64 + 48);
    for (int r = 0; r < R; ++r) {
      const __m512 av = _mm512_set1_ps(a[r * lda + q]);
      acc[r][0] = _mm512_fmadd_ps(av, b0, acc[r][0]);
      acc[r][1] = _mm512_fmadd_ps(av, b1, acc[r][1]);
      acc[r][2] = _mm512_fmadd_ps(av, b2, acc[r][2]);
      acc[r][3] = _mm512_fmadd_ps(av, b3, acc[r][3]);
    }
  }
  __mmask16 mask[4];
  __m512 bv[4];
  for (int v = 0; v < 4; ++v) {
    const int left = cols - 16 * v;
    mask[v] = left >= 16 ? static_cast<__mmask16>(0xFFFF) : left <= 0 ? static_cast<__mmask16>(0) : static_cast<__mmask16>((1u << left) - 1);
    bv[v] = bias ? _mm512_maskz_loadu_ps(mask[v], bias + 16 * v) : _mm512_setzero_ps();
  }
  for (int r = 0; r < R; ++r) {
    float* row = c + r * ldc;
    for (int v = 0; v < 4; ++v) {
      __m512 x = _mm512_add_ps(acc[r][v], bv[v]);
      if (accumulate) x = _mm512_add_ps(x, _mm512_maskz_loadu_ps(mask[v], row + 16 * v));
      _mm512_mask_storeu_ps(row + 16 * v, mask[v], x);
    }
  }
}

template <class P>
void wide(int rows, const float* a, std::int64_t lda, const P* panel, std::int64_t k, float* c, std::int64_t ldc, int cols,
          const float* bias, bool accumulate) {
  switch (rows) {
    case 6: return wideRows<6, P>(a, lda, panel, k, c, ldc, cols, bias, accumulate);
    case 5: return wideRows<5, P>(a, lda, panel, k, c, ldc, cols, bias, accumulate);
    case 4: return wideRows<4, P>(a, lda, panel, k, c, ldc, cols, bias, accumulate);
    case 3: return wideRows<3, P>(a, lda, panel, k, c, ldc, cols, bias, accumulate);
    case 2: return wideRows<2, P>(a, lda, panel, k, c, ldc, cols, bias, accumulate);
    default: return wideRows<1, P>(a, lda, panel, k, c, ldc, cols, bias, accumulate);
  }
}

template <class P>
void tile(int rows, const float* a, std::int64_t lda, const P* panel, std::int64_t k, float* c, std::int64_t ldc, int cols,
          const float* bias, bool accumulate) {
  switch (rows) {
    case 8: return tileRows<8, P>(a, lda, panel, k, c, ldc, cols, bias, accumulate);
    case 7: return tileRows<7, P>(a, lda, panel, k, c, ldc, cols, bias, accumulate);
    case 6: return tileRows<6, P>(a, lda, panel, k, c, ldc, cols, bias, accumulate);
    case 5: return tileRows<5, P>(a, lda, panel, k, c, ldc, cols, bias, accumulate);
    case 4: return tileRows<4, P>(a, lda, panel, k, c, ldc, cols, bias, accumulate);
    case 3: return tileRows<3, P>(a, lda, panel, k, c, ldc, cols, bias, accumulate);
    case 2: return tileRows<2, P>(a, lda, panel, k, c, ldc, cols, bias, accumulate);
    default: return tileRows<1, P>(a, lda, panel, k, c, ldc, cols, bias, accumulate);
  }
}

}  // namespace

GemmKernel gemmKernelAvx512() { return GemmKernel{8, 32, tile<float>, tile<std::uint16_t>}; }
GemmKernel gemmKernelAvx512Wide() { return GemmKernel{6, 64, wide<float>, wide<std::uint16_t>}; }

}  // namespace coreml::detail
