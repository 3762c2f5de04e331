#pragma once
// The attention kernel body, compiled once per instruction set (Fast.cpp, Fast.avx2.cpp,
// Fast.avx512.cpp). Internal linkage keeps each copy in its own file. The dot and axpy loops
// use 16 independent lanes so the compiler vectorises them at every width.

#include <cmath>
#include <limits>

#include "platform/mlx/kernels/Fast.h"

namespace mx::kernels {
namespace {

inline float attnDot(const float* a, const float* b, int n) {
  float acc[16] = {};
  int e = 0;
  for (; e + 16 <= n; e += 16) {
    for (int j = 0; j < 16; ++j) acc[j] += a[e + j] * b[e + j];
  }
  float s = 0.0f;
  for (int j = 0; j < 16; ++j) s += acc[j];
  for (; e < n; ++e) s += a[e] * b[e];
  return s;
}

inline void attnAxpy(float p, const float* v, float* o, int n) {
  for (int e = 0; e < n; ++e) o[e] += p * v[e];
}

inline void attentionImpl(const AttentionArgs& a) {
  float* sc = a.scratch;
  for (int i = 0; i < a.tq; ++i) {
    const float* qi = a.q + i * a.qs;
    float m = a.sink ? *a.sink : -std::numeric_limits<float>::infinity();
    for (int j = 0; j < a.tk; ++j) {
      float s = attnDot(qi, a.k + j * a.ks, a.d) * a.scale;
      bool keep = true;
      if (a.causal) keep = j <= i + (a.tk - a.tq);
      if (a.keep) keep = keep && a.keep[i * a.mi + j * a.mj] != 0;
      if (a.add) s += a.add[i * a.mi + j * a.mj];
      if (!keep) s = a.maskedValue;
      sc[j] = s;
      m = s > m ? s : m;
    }
    float sum = a.sink ? std::exp(*a.sink - m) : 0.0f;
    for (int j = 0; j < a.tk; ++j) {
      sc[j] = std::exp(sc[j] - m);
      sum += sc[j];
    }
    float inv = 1.0f / sum;
    float* o = a.out + static_cast<int64_t>(i) * a.dv;
    for (int e = 0; e < a.dv; ++e) o[e] = 0.0f;
    for (int j = 0; j < a.tk; ++j) attnAxpy(sc[j] * inv, a.v + j * a.vs, o, a.dv);
  }
}

}  // namespace
}  // namespace mx::kernels
