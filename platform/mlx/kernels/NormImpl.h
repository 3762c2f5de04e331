#pragma once
// The RmsNorm row kernel, compiled once per instruction set like AttentionImpl.h (internal
// linkage, one copy per file). The sum of squares runs in 16 independent lanes, so the
// compiler vectorises it at every width; float32 outputs skip the per-element rounding.

#include <cmath>
#include <cstddef>

#include "platform/mlx/Half.h"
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

// rmsNormImpl on rows of a 16-bit type T, with the weight and the output of that type: each row
// is widened into `buf` (d floats), normalised as rmsNormImpl does, and each output rounded to
// T once, as storing rmsNormImpl's float rows rounds them.
template <class T>
inline void rmsNormImpl16(const T* x, const T* w, T* y, std::size_t rows, std::size_t d,
                          float eps, float* buf) {
  for (std::size_t r = 0; r < rows; ++r) {
    const T* xr = x + r * d;
    T* yr = y + r * d;
    for (std::size_t i = 0; i < d; ++i) buf[i] = static_cast<float>(xr[i]);
    float inv = 1.0f / std::sqrt(sumSquares(buf, d) / static_cast<float>(d) + eps);
    if (w) {
      for (std::size_t i = 0; i < d; ++i) {
        const float n = static_cast<float>(T(buf[i] * inv));
        yr[i] = T(n * static_cast<float>(w[i]));
      }
    } else {
      for (std::size_t i = 0; i < d; ++i) yr[i] = T(buf[i] * inv);
    }
  }
}

inline void rmsNormRows16Impl(const void* x, const void* w, void* y, std::size_t rows,
                              std::size_t d, float eps, Dtype type, float* buf) {
  if (type == Dtype::bfloat16) {
    rmsNormImpl16(static_cast<const bfloat16_t*>(x), static_cast<const bfloat16_t*>(w),
                  static_cast<bfloat16_t*>(y), rows, d, eps, buf);
  } else {
    rmsNormImpl16(static_cast<const float16_t*>(x), static_cast<const float16_t*>(w),
                  static_cast<float16_t*>(y), rows, d, eps, buf);
  }
}

}  // namespace
}  // namespace mx::kernels
