#include "platform/mlx/kernels/Fast.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/mlx/Half.h"
#include "platform/mlx/kernels/AttentionImpl.h"
#include "platform/mlx/kernels/CpuFeatures.h"

namespace mx::kernels {

float roundTo(Dtype dtype, float v) {
  switch (dtype) {
    case Dtype::float16:
      return static_cast<float>(float16_t(v));
    case Dtype::bfloat16:
      return static_cast<float>(bfloat16_t(v));
    default:
      return v;
  }
}

void rmsNormRows(const float* x, const float* w, float* y, std::size_t rows, std::size_t d,
                 float eps, Dtype roundType) {
  for (std::size_t r = 0; r < rows; ++r) {
    const float* xr = x + r * d;
    float* yr = y + r * d;
    float ss = 0;
    for (std::size_t i = 0; i < d; ++i) ss += xr[i] * xr[i];
    float inv = 1.0f / std::sqrt(ss / static_cast<float>(d) + eps);
    for (std::size_t i = 0; i < d; ++i) {
      float n = roundTo(roundType, xr[i] * inv);
      yr[i] = w ? n * w[i] : n;
    }
  }
}

void layerNormRows(const float* x, const float* w, const float* b, float* y, std::size_t rows,
                   std::size_t d, float eps, Dtype roundType) {
  for (std::size_t r = 0; r < rows; ++r) {
    const float* xr = x + r * d;
    float* yr = y + r * d;
    float s = 0;
    for (std::size_t i = 0; i < d; ++i) s += xr[i];
    float mu = s / static_cast<float>(d);
    float v = 0;
    for (std::size_t i = 0; i < d; ++i) v += (xr[i] - mu) * (xr[i] - mu);
    float inv = 1.0f / std::sqrt(v / static_cast<float>(d) + eps);
    for (std::size_t i = 0; i < d; ++i) {
      float n = roundTo(roundType, (xr[i] - mu) * inv);
      if (w) n = roundTo(roundType, n * w[i]);
      yr[i] = b ? n + b[i] : n;
    }
  }
}

void ropeRows(float* x, std::size_t rows, std::size_t t, std::size_t d, int dims, bool traditional,
              const float* invFreq, float scale, const int32_t* offsets,
              std::size_t rowsPerOffset) {
  const int h = dims / 2;
  for (std::size_t r = 0; r < rows; ++r) {
    float off = static_cast<float>(offsets[r / rowsPerOffset]);
    for (std::size_t p = 0; p < t; ++p) {
      float* row = x + (r * t + p) * d;
      float pos = scale * (static_cast<float>(p) + off);
      for (int i = 0; i < h; ++i) {
        float theta = pos * invFreq[i];
        float c = std::cos(theta), s = std::sin(theta);
        float* a = traditional ? row + 2 * i : row + i;
        float* b = traditional ? row + 2 * i + 1 : row + i + h;
        float x1 = *a, x2 = *b;
        *a = x1 * c - x2 * s;
        *b = x1 * s + x2 * c;
      }
    }
  }
}

void attentionBaseline(const AttentionArgs& a) { attentionImpl(a); }
void attentionAvx2(const AttentionArgs& a);
void attentionAvx512(const AttentionArgs& a);

void attention(const AttentionArgs& a) {
  static const auto fn = [] {
    CpuFeatures f = detectCpu();
    return f.avx512 ? attentionAvx512 : f.avx2Fma ? attentionAvx2 : attentionBaseline;
  }();
  fn(a);
}

}  // namespace mx::kernels
