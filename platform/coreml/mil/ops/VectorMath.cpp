/*
 * Picks, at run time, between the AVX2 kernels and plain scalar loops. The public row functions
 * ask one cached CPU check and either hand the whole row to the kernel or run the loop below the
 * check. The plain layer norm is a function of its own, so it can also be called directly on a CPU
 * that has AVX2.
 */
#include "platform/coreml/mil/ops/VectorMath.h"

#include <cmath>

#include "platform/cpu/CpuFeatures.h"

namespace coreml::mil::vec {

namespace {
// The static is initialised on the first call, and the language makes that thread-safe, so later
// calls read the stored answer and the path cannot change during a run.
bool hasAvx2() {
  static const bool yes = cpu::features().avx2Fma;
  return yes;
}
}  // namespace

void layerNormRowPlain(const float* a, float* y, std::int64_t n, float eps, const float* gamma, const float* beta) {
  // Eight matches the AVX2 vector width. Another count would group the float additions differently
  // and break bit equality with layerNormRowAvx2.
  constexpr int L = 8;
  float lanes[L] = {};
  std::int64_t k = 0;
  for (; k + L <= n; k += L)
    for (int j = 0; j < L; ++j) lanes[j] += a[k + j];
  double sum = 0;
  for (int j = 0; j < L; ++j) sum += lanes[j];
  for (; k < n; ++k) sum += a[k];
  const float mean = static_cast<float>(sum / static_cast<double>(n));
  // The lanes hold float squares, while the tail below goes straight into the double total, the
  // same split as for the mean.
  float sq[L] = {};
  for (k = 0; k + L <= n; k += L)
    for (int j = 0; j < L; ++j) {
      const float d = a[k + j] - mean;
      sq[j] += d * d;
    }
  double var = 0;
  for (int j = 0; j < L; ++j) var += sq[j];
  for (; k < n; ++k) var += static_cast<double>(a[k] - mean) * (a[k] - mean);
  var /= static_cast<double>(n);
  const float inv = static_cast<float>(1.0 / std::sqrt(var + eps));
  // Both branches evaluate in the same order, scale by inv, then gamma, then beta; this one only
  // keeps the null tests out of the loop.
  if (gamma && beta) {
    for (k = 0; k < n; ++k) y[k] = (a[k] - mean) * inv * gamma[k] + beta[k];
  } else {
    for (k = 0; k < n; ++k) {
      float v = (a[k] - mean) * inv;
      if (gamma) v *= gamma[k];
      if (beta) v += beta[k];
      y[k] = v;
    }
  }
}

void layerNormRow(const float* a, float* y, std::int64_t n, float eps, const float* gamma, const float* beta) {
  if (hasAvx2()) return layerNormRowAvx2(a, y, n, eps, gamma, beta);
  layerNormRowPlain(a, y, n, eps, gamma, beta);
}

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
  // Without the cutoff, -inf would give -inf / inf, which is NaN rather than 0.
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
    // fmax returns the other operand when one is NaN, so NaN has to be flagged separately and
    // brought back through inv.
    m = std::fmax(m, x[k]);
  }
  float sum = 0;
  for (std::int64_t k = 0; k < n; ++k) sum += (y[k] = std::exp(x[k] - m));
  const float inv = nan ? NAN : 1.0f / sum;
  for (std::int64_t k = 0; k < n; ++k) y[k] *= inv;
}

}  // namespace coreml::mil::vec
