/*
 * Computes a squared distance eight elements at a time in two AVX2 registers, then handles the
 * remainder with scalar fused operations.
 */
#include <immintrin.h>

#include <cmath>

#include "speech/diarization-offline/detail/SquaredDistance.h"

namespace kelmora::offline_detail {

double squaredDistanceFma(const double* a, const double* b, std::size_t n) {
  __m256d low = _mm256_setzero_pd(), high = _mm256_setzero_pd();
  std::size_t k = 0;
  for (; k + 8 <= n; k += 8) {
    const __m256d d0 = _mm256_sub_pd(_mm256_loadu_pd(a + k), _mm256_loadu_pd(b + k));
    const __m256d d1 = _mm256_sub_pd(_mm256_loadu_pd(a + k + 4), _mm256_loadu_pd(b + k + 4));
    low = _mm256_fmadd_pd(d0, d0, low);
    high = _mm256_fmadd_pd(d1, d1, high);
  }
  alignas(32) double v[4];
  // low holds partial sums 0 to 3 and high 4 to 7, so v[0] becomes s0 + s4, matching the grouping
  // in the portable form.
  _mm256_store_pd(v, _mm256_add_pd(low, high));
  double sum = (v[0] + v[1]) + (v[2] + v[3]);
  for (; k < n; ++k) {
    const double diff = a[k] - b[k];
    sum = std::fma(diff, diff, sum);
  }
  return sum;
}

}  // namespace kelmora::offline_detail
