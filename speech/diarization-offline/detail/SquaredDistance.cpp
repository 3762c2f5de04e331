#include "speech/diarization-offline/detail/SquaredDistance.h"

#include <cmath>

namespace kelmora::offline_detail {

namespace {

double squaredDistanceLibrary(const double* a, const double* b, std::size_t n) {
  double sum = 0;
  for (std::size_t k = 0; k < n; ++k) {
    const double diff = a[k] - b[k];
    sum = std::fma(diff, diff, sum);
  }
  return sum;
}

}  // namespace

double squaredDistance(const double* a, const double* b, std::size_t n) {
  static const auto kernel = __builtin_cpu_supports("fma") ? squaredDistanceFma : squaredDistanceLibrary;
  return kernel(a, b, n);
}

}  // namespace kelmora::offline_detail
