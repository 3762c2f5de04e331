#include "platform/mlx/kernels/Fast.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/mlx/Half.h"

namespace mx::kernels {

float roundTo(Dtype dtype, float v) {
  switch (dtype) {
    case Dtype::float16: return static_cast<float>(float16_t(v));
    case Dtype::bfloat16: return static_cast<float>(bfloat16_t(v));
    default: return v;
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
              const float* invFreq, float scale, const int32_t* offsets, std::size_t rowsPerOffset) {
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

void attention(const AttentionArgs& a) {
  float* sc = a.scratch;
  for (int i = 0; i < a.tq; ++i) {
    const float* qi = a.q + i * a.qs;
    float m = a.sink ? *a.sink : -std::numeric_limits<float>::infinity();
    for (int j = 0; j < a.tk; ++j) {
      const float* kj = a.k + j * a.ks;
      float dot = 0;
      for (int e = 0; e < a.d; ++e) dot += qi[e] * kj[e];
      float s = dot * a.scale;
      bool keep = true;
      if (a.causal) keep = j <= i + (a.tk - a.tq);
      if (a.keep) keep = keep && a.keep[i * a.mi + j * a.mj] != 0;
      if (a.add) s += a.add[i * a.mi + j * a.mj];
      if (!keep) s = a.maskedValue;
      sc[j] = s;
      m = std::max(m, s);
    }
    float sum = a.sink ? std::exp(*a.sink - m) : 0.0f;
    for (int j = 0; j < a.tk; ++j) {
      sc[j] = std::exp(sc[j] - m);
      sum += sc[j];
    }
    float inv = 1.0f / sum;
    float* o = a.out + static_cast<int64_t>(i) * a.dv;
    std::fill(o, o + a.dv, 0.0f);
    for (int j = 0; j < a.tk; ++j) {
      float p = sc[j] * inv;
      const float* vj = a.v + j * a.vs;
      for (int e = 0; e < a.dv; ++e) o[e] += p * vj[e];
    }
  }
}

}  // namespace mx::kernels
