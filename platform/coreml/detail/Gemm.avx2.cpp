// AVX2 + FMA tile of the GEMM in Gemm.h: up to 6 rows x one 16-column panel, 12 accumulators.
#include <immintrin.h>

#include "platform/coreml/detail/Gemm.h"

namespace coreml::detail {

namespace {

template <int R>
void tileRows(const float* a, std::int64_t lda, const float* panel, std::int64_t k, float* c, std::int64_t ldc, int cols,
              const float* bias, bool accumulate) {
  __m256 c0[R], c1[R];
  for (int r = 0; r < R; ++r) c0[r] = c1[r] = _mm256_setzero_ps();
  for (std::int64_t q = 0; q < k; ++q) {
    const __m256 b0 = _mm256_load_ps(panel + q * 16);
    const __m256 b1 = _mm256_load_ps(panel + q * 16 + 8);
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

void tile(int rows, const float* a, std::int64_t lda, const float* panel, std::int64_t k, float* c, std::int64_t ldc, int cols,
          const float* bias, bool accumulate) {
  switch (rows) {
    case 6: return tileRows<6>(a, lda, panel, k, c, ldc, cols, bias, accumulate);
    case 5: return tileRows<5>(a, lda, panel, k, c, ldc, cols, bias, accumulate);
    case 4: return tileRows<4>(a, lda, panel, k, c, ldc, cols, bias, accumulate);
    case 3: return tileRows<3>(a, lda, panel, k, c, ldc, cols, bias, accumulate);
    case 2: return tileRows<2>(a, lda, panel, k, c, ldc, cols, bias, accumulate);
    default: return tileRows<1>(a, lda, panel, k, c, ldc, cols, bias, accumulate);
  }
}

}  // namespace

GemmKernel gemmKernelAvx2() { return GemmKernel{6, 16, tile}; }

}  // namespace coreml::detail
