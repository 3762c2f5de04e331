#include "platform/coreml/mil/ops/VectorMath.h"

#include <cmath>

namespace coreml::mil::vec {

namespace {
bool hasAvx2() {
  static const bool yes = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  return yes;
}
}  // namespace

void exp(const float* x, float* y, std::int64_t n) {
  if (hasAvx2()) return expAvx2(x, y, n);
  for (std::int64_t k = 0; k < n; ++k) y[k] = std::exp(x[k]);
}

void sigmoid(const float* x, float* y, std::int64_t n) {
  if (hasAvx2()) return sigmoidAvx2(x, y, n);
  for (std::int64_t k = 0; k < n; ++k) y[k] = 1.0f / (1.0f + std::exp(-x[k]));
}

void silu(const float* x, float* y, std::int64_t n) {
  if (hasAvx2()) return siluAvx2(x, y, n);
  for (std::int64_t k = 0; k < n; ++k) y[k] = x[k] < -88.0f ? 0.0f : x[k] / (1.0f + std::exp(-x[k]));
}

void tanh(const float* x, float* y, std::int64_t n) {
  if (hasAvx2()) return tanhAvx2(x, y, n);
  for (std::int64_t k = 0; k < n; ++k) y[k] = std::tanh(x[k]);
}

void softmaxRow(const float* x, float* y, std::int64_t n) {
  if (hasAvx2()) return softmaxRowAvx2(x, y, n);
  float m = -INFINITY;
  bool nan = false;
  for (std::int64_t k = 0; k < n; ++k) {
    nan = nan || std::isnan(x[k]);
    m = std::fmax(m, x[k]);
  }
  float sum = 0;
  for (std::int64_t k = 0; k < n; ++k) sum += (y[k] = std::exp(x[k] - m));
  const float inv = nan ? NAN : 1.0f / sum;
  for (std::int64_t k = 0; k < n; ++k) y[k] *= inv;
}

}  // namespace coreml::mil::vec
