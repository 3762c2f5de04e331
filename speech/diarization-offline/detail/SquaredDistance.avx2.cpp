#include <cmath>

#include "speech/diarization-offline/detail/SquaredDistance.h"

namespace kelmora::offline_detail {

double squaredDistanceFma(const double* a, const double* b, std::size_t n) {
  double sum = 0;
  for (std::size_t k = 0; k < n; ++k) {
    const double diff = a[k] - b[k];
    sum = std::fma(diff, diff, sum);
  }
  return sum;
}

}  // namespace kelmora::offline_detail
