// AVX2 + FMA tile of the GEMM in Gemm.h: up to 6 rows x one 16-column panel, 12 accumulators.
// Panels of halves are widened as they are loaded (F16C, exactly), so both forms give the same sums.
#include <immintrin.h>

#include "platform/coreml/detail/Gemm.h"

namespace coreml::detail {

namespace {

inline __m256 load8(const float* p) { return _mm256_load_ps(p); }
inline __m256 load8(const std::uint16_t* p) { return _mm256_cvtph_ps(_mm_load_si128(reinterpret_cast<const __m128i*>(p))); }

template <int R, class P>
void tileRows(const float* a, std::int64_t lda, const P* panel, std::int64_t k, float* c, std::int64_t ldc, int cols,
              const float* bias, bool accumulate) {
  __m256 c0[R], c1[R];
  for (int r = 0; r < R; ++r) c0[r] = c1[r] = _mm256_setzero_ps();
  for (std::int64_t q = 0; q < k; ++q) {
    const __m256 b0 = load8(panel + q * 16);
    const __m256 b1 = load8(panel + q * 16 + 8);
    for (int r = 0; r < R; ++r) {
      const __m256 av = _mm256_broadcast_ss(a + r * lda + q);
      c0[r] = _mm256_fmadd_ps(av, b0, c0[r]);
      c1[r] = _mm256_fmadd_ps(av, b1, c1[r]);
    }
  }
  alignas(32) float tmp[16];
  for (int r = 0; r < R; ++r) {
    float* row = c + r * ldc;
    _mm256_store_ps(tmp, c0[r]);
    _mm256_store_ps(tmp + 8, c1[r]);
    for (int j = 0; j < cols; ++j) {
      float v = tmp[j] + (bias ? bias[j] : 0.0f);
      if (accumulate) v += row[j];
      row[j] = v;
    }
  }
}

template <class P>
void tile(int rows, const float* a, std::int64_t lda, const P* panel, std::int64_t k, float* c, std::int64_t ldc, int cols,
          const float* bias, bool accumulate) {
  switch (rows) {
    case 6: return tileRows<6, P>(a, lda, panel, k, c, ldc, cols, bias, accumulate);
    case 5: return tileRows<5, P>(a, lda, panel, k, c, ldc, cols, bias, accumulate);
    case 4: return tileRows<4, P>(a, lda, panel, k, c, ldc, cols, bias, accumulate);
    case 3: return tileRows<3, P>(a, lda, panel, k, c, ldc, cols, bias, accumulate);
    case 2: return tileRows<2, P>(a, lda, panel, k, c, ldc, cols, bias, accumulate);
    default: return tileRows<1, P>(a, lda, panel, k, c, ldc, cols, bias, accumulate);
  }
}

}  // namespace

GemmKernel gemmKernelAvx2() { return GemmKernel{6, 16, tile<float>, tile<std::uint16_t>}; }

}  // namespace coreml::detail
