// AVX2 + FMA tile of the GEMM in Gemm.h: up to 6 rows x one 16-column panel, 12 accumulators.
// Panels of halves are widened as they are loaded (F16C, exactly), so both forms give the same sums.
#include <immintrin.h>

#include "platform/coreml/detail/Gemm.h"

namespace coreml::detail {

namespace {

inline __m256 load8(const float* p) { return _mm256_load_ps(p); }
inline __m256 load8(const std::uint16_t* p) { return _mm256_cvtph_ps(_mm_load_si128(reinterpret_cast<const __m128i*>(p))); }

// Lanes [0, n) of a row of eight: all ones where a column is written.
inline __m256i laneMask(int n) {
  return _mm256_cmpgt_epi32(_mm256_set1_epi32(n), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}

template <int R, class P>
void tileRows(const float* a, std::int64_t lda, const P* panel, std::int64_t k, float* c, std::int64_t ldc, int cols,
              const float* bias, bool accumulate) {
  // Every loop over the rows is unrolled, so the accumulators live in registers only (indexed
  // at run time anywhere, they would be kept in memory and written back at every step).
  __m256 c0[R], c1[R];
#pragma GCC unroll 6
  for (int r = 0; r < R; ++r) c0[r] = c1[r] = _mm256_setzero_ps();
  for (std::int64_t q = 0; q < k; ++q) {
    const __m256 b0 = load8(panel + q * 16);
    const __m256 b1 = load8(panel + q * 16 + 8);
#pragma GCC unroll 6
    for (int r = 0; r < R; ++r) {
      const __m256 av = _mm256_broadcast_ss(a + r * lda + q);
      c0[r] = _mm256_fmadd_ps(av, b0, c0[r]);
      c1[r] = _mm256_fmadd_ps(av, b1, c1[r]);
    }
  }
  // acc + bias (+ 0 without one, as the portable tile) (+ C): the same sums in the same order.
  const __m256i m0 = laneMask(cols), m1 = laneMask(cols - 8);
  const __m256 bias0 = bias ? _mm256_maskload_ps(bias, m0) : _mm256_setzero_ps();
  const __m256 bias1 = bias ? _mm256_maskload_ps(bias + 8, m1) : _mm256_setzero_ps();
#pragma GCC unroll 6
  for (int r = 0; r < R; ++r) {
    float* row = c + r * ldc;
    __m256 v0 = _mm256_add_ps(c0[r], bias0), v1 = _mm256_add_ps(c1[r], bias1);
    if (accumulate) {
      v0 = _mm256_add_ps(v0, _mm256_maskload_ps(row, m0));
      v1 = _mm256_add_ps(v1, _mm256_maskload_ps(row + 8, m1));
    }
    _mm256_maskstore_ps(row, m0, v0);
    _mm256_maskstore_ps(row + 8, m1, v1);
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

// One full panel read from a signal (see GemmKernel::tileTaps): the sums of tileRows in the
// same order, rows of B taken channel by channel and tap by tap instead of from a panel.
template <int R>
void tapsRows(const float* a, std::int64_t lda, const float* x, std::int64_t ldx, std::int64_t dilation, std::int64_t channels,
              std::int64_t taps, float* c, std::int64_t ldc) {
  __m256 c0[R], c1[R];
#pragma GCC unroll 6
  for (int r = 0; r < R; ++r) c0[r] = c1[r] = _mm256_setzero_ps();
  const float* aq = a;
  for (std::int64_t ch = 0; ch < channels; ++ch) {
    const float* xb = x + ch * ldx;
    for (std::int64_t j = 0; j < taps; ++j, ++aq, xb += dilation) {
      const __m256 b0 = _mm256_loadu_ps(xb);
      const __m256 b1 = _mm256_loadu_ps(xb + 8);
#pragma GCC unroll 6
      for (int r = 0; r < R; ++r) {
        const __m256 av = _mm256_broadcast_ss(aq + r * lda);
        c0[r] = _mm256_fmadd_ps(av, b0, c0[r]);
        c1[r] = _mm256_fmadd_ps(av, b1, c1[r]);
      }
    }
  }
  const __m256 zero = _mm256_setzero_ps();
#pragma GCC unroll 6
  for (int r = 0; r < R; ++r) {
    _mm256_storeu_ps(c + r * ldc, _mm256_add_ps(c0[r], zero));
    _mm256_storeu_ps(c + r * ldc + 8, _mm256_add_ps(c1[r], zero));
  }
}

void tileTaps(int rows, const float* a, std::int64_t lda, const float* x, std::int64_t ldx, std::int64_t dilation,
              std::int64_t channels, std::int64_t taps, float* c, std::int64_t ldc) {
  switch (rows) {
    case 6: return tapsRows<6>(a, lda, x, ldx, dilation, channels, taps, c, ldc);
    case 5: return tapsRows<5>(a, lda, x, ldx, dilation, channels, taps, c, ldc);
    case 4: return tapsRows<4>(a, lda, x, ldx, dilation, channels, taps, c, ldc);
    case 3: return tapsRows<3>(a, lda, x, ldx, dilation, channels, taps, c, ldc);
    case 2: return tapsRows<2>(a, lda, x, ldx, dilation, channels, taps, c, ldc);
    default: return tapsRows<1>(a, lda, x, ldx, dilation, channels, taps, c, ldc);
  }
}

}  // namespace

GemmKernel gemmKernelAvx2() { return GemmKernel{6, 16, tile<float>, tile<std::uint16_t>, std::int64_t{512} << 10, tileTaps}; }

}  // namespace coreml::detail
