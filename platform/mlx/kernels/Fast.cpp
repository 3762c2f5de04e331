#include "platform/mlx/kernels/Fast.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/mlx/Half.h"
#include "platform/mlx/kernels/AttentionImpl.h"
#include "platform/mlx/kernels/CpuFeatures.h"
#include "platform/mlx/kernels/NormImpl.h"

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

void rmsNormRowsBaseline(const float* x, const float* w, float* y, std::size_t rows, std::size_t d,
                         float eps, Dtype roundType) {
  rmsNormImpl(x, w, y, rows, d, eps, roundType);
}
void rmsNormRowsAvx2(const float* x, const float* w, float* y, std::size_t rows, std::size_t d,
                     float eps, Dtype roundType);
void rmsNormRowsAvx512(const float* x, const float* w, float* y, std::size_t rows, std::size_t d,
                       float eps, Dtype roundType);

void rmsNormRows(const float* x, const float* w, float* y, std::size_t rows, std::size_t d,
                 float eps, Dtype roundType) {
  static const auto fn = [] {
    CpuFeatures f = detectCpu();
    return f.avx512 ? rmsNormRowsAvx512 : f.avx2Fma ? rmsNormRowsAvx2 : rmsNormRowsBaseline;
  }();
  fn(x, w, y, rows, d, eps, roundType);
}

void rmsNormRows16Baseline(const void* x, const void* w, void* y, std::size_t rows,
                           std::size_t d, float eps, Dtype type, float* buf) {
  rmsNormRows16Impl(x, w, y, rows, d, eps, type, buf);
}
void rmsNormRows16Avx2(const void* x, const void* w, void* y, std::size_t rows, std::size_t d,
                       float eps, Dtype type, float* buf);
void rmsNormRows16Avx512(const void* x, const void* w, void* y, std::size_t rows, std::size_t d,
                         float eps, Dtype type, float* buf);

void rmsNormRows16(const void* x, const void* w, void* y, std::size_t rows, std::size_t d,
                   float eps, Dtype type, float* buf) {
  static const auto fn = [] {
    CpuFeatures f = detectCpu();
    return f.avx512 ? rmsNormRows16Avx512 : f.avx2Fma ? rmsNormRows16Avx2 : rmsNormRows16Baseline;
  }();
  fn(x, w, y, rows, d, eps, type, buf);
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

void ropeTable(float* cs, std::size_t t, int dims, const float* invFreq, float scale,
               float offset) {
  const int h = dims / 2;
  for (std::size_t p = 0; p < t; ++p) {
    float pos = scale * (static_cast<float>(p) + offset);
    float* row = cs + p * dims;
    for (int i = 0; i < h; ++i) {
      float theta = pos * invFreq[i];
      row[2 * i] = std::cos(theta);
      row[2 * i + 1] = std::sin(theta);
    }
  }
}

void ropeApply(float* x, std::size_t t, std::size_t d, int dims, bool traditional,
               const float* cs) {
  const int h = dims / 2;
  for (std::size_t p = 0; p < t; ++p) {
    float* row = x + p * d;
    const float* c = cs + p * dims;
    for (int i = 0; i < h; ++i) {
      float* a = traditional ? row + 2 * i : row + i;
      float* b = traditional ? row + 2 * i + 1 : row + i + h;
      float x1 = *a, x2 = *b;
      *a = x1 * c[2 * i] - x2 * c[2 * i + 1];
      *b = x1 * c[2 * i + 1] + x2 * c[2 * i];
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
