/*
 * Provides the portable squared-distance kernel and selects between it and the vector form
 * according to the processor.
 */
#include "speech/diarization-offline/detail/SquaredDistance.h"

#include <cmath>

#include "platform/cpu/CpuFeatures.h"

namespace kelmora::offline_detail {

namespace {

double squaredDistanceLibrary(const double* a, const double* b, std::size_t n) {
  double s[8] = {};
  std::size_t k = 0;
  for (; k + 8 <= n; k += 8)
    for (int lane = 0; lane < 8; ++lane) {
      const double diff = a[k + lane] - b[k + lane];
      s[lane] = std::fma(diff, diff, s[lane]);
    }
  // Floating-point addition is not associative, so this grouping must stay identical to the vector
  // form's. For n = 9, element 8 is added only after it.
  double sum = ((s[0] + s[4]) + (s[1] + s[5])) + ((s[2] + s[6]) + (s[3] + s[7]));
  for (; k < n; ++k) {
    const double diff = a[k] - b[k];
    sum = std::fma(diff, diff, sum);
  }
  return sum;
}

}  // namespace

double squaredDistance(const double* a, const double* b, std::size_t n) {
  // A function-local static is initialised once, even under concurrent first calls.
  static const auto kernel = cpu::features().avx2Fma ? squaredDistanceFma
                                                                                               : squaredDistanceLibrary;
  return kernel(a, b, n);
}

double squaredDistanceReference(const double* a, const double* b, std::size_t n) { return squaredDistanceLibrary(a, b, n); }

}  // namespace kelmora::offline_detail
