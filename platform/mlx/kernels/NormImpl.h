#pragma once
// The RmsNorm row kernel, compiled once per instruction set like AttentionImpl.h (internal
// linkage, one copy per file). The sum of squares runs in 16 independent lanes, so the
// compiler vectorises it at every width; float32 outputs skip the per-element rounding.

#include <cmath>
#include <cstddef>

#include "platform/mlx/kernels/Fast.h"

namespace mx::kernels {
namespace {

inline float sumSquares(const float* x, std::size_t n) {
  float acc[16] = {};
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    for (int j = 0; j < 16; ++j) acc[j] += x[i + j] * x[i + j];
  }
  float s = 0;
  for (float a : acc) s += a;
  for (; i < n; ++i) s += x[i] * x[i];
  return s;
}

inline void rmsNormImpl(const float* x, const float* w, float* y, std::size_t rows, std::size_t d,
                        float eps, Dtype roundType) {
  const bool exact = roundType != Dtype::float16 && roundType != Dtype::bfloat16;
  for (std::size_t r = 0; r < rows; ++r) {
    const float* xr = x + r * d;
    float* yr = y + r * d;
    float inv = 1.0f / std::sqrt(sumSquares(xr, d) / static_cast<float>(d) + eps);
    if (exact && w) {
      for (std::size_t i = 0; i < d; ++i) yr[i] = xr[i] * inv * w[i];
    } else if (exact) {
      for (std::size_t i = 0; i < d; ++i) yr[i] = xr[i] * inv;
    } else {
      for (std::size_t i = 0; i < d; ++i) {
        float n = roundTo(roundType, xr[i] * inv);
        yr[i] = w ? n * w[i] : n;
      }
    }
  }
}

}  // namespace
}  // namespace mx::kernels
