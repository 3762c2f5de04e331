#pragma once
// The RmsNorm row kernel, compiled once per instruction set like AttentionImpl.h (internal
// linkage, one copy per file). The sum of squares runs in 16 independent lanes, so the
// compiler vectorises it at every width; float32 outputs skip the per-element rounding. The
// 16-bit rows widen and round in vector lanes where the instruction set has them, with the
// same bits as the element loops.

#include <cmath>
#include <cstddef>

#include "platform/mlx/Half.h"
#include "platform/mlx/kernels/Bf16Lanes.h"
#include "platform/mlx/kernels/Fast.h"

namespace mx::kernels {
namespace {

// Lanes of 16-bit rows as floats: widened exactly, and rounded back as the element types round
// one value at a time (float16 NaN to sign | 0x7E00, where the converting instruction would keep
// part of the payload). `Lanes16` holds W values; the portable build has none and runs the
// element loops alone.
#if defined(__AVX512F__)
struct Lanes16 {
  static constexpr std::size_t W = 16;
  // The zero-masking forms with every lane on, as in toBf16x16.
  static constexpr __mmask16 all = 0xFFFF;
  using V = __m512;
  static V load(const float* p) { return _mm512_loadu_ps(p); }
  static void store(float* p, V v) { _mm512_storeu_ps(p, v); }
  static V mul(V a, V b) { return _mm512_mul_ps(a, b); }
  static V add(V a, V b) { return _mm512_add_ps(a, b); }
  static V sub(V a, V b) { return _mm512_sub_ps(a, b); }
  static V splat(float f) { return _mm512_set1_ps(f); }
  static __m256i load16(const void* p) {
    return _mm256_loadu_si256(static_cast<const __m256i*>(p));
  }
  static void store16(void* p, __m256i h) { _mm256_storeu_si256(static_cast<__m256i*>(p), h); }
  static V widen(const bfloat16_t* p) {
    return _mm512_castsi512_ps(
        _mm512_maskz_slli_epi32(all, _mm512_maskz_cvtepu16_epi32(all, load16(p)), 16));
  }
  static V widen(const float16_t* p) { return _mm512_maskz_cvtph_ps(all, load16(p)); }
  static __m256i round(bfloat16_t*, V v) { return toBf16x16(_mm512_castps_si512(v)); }
  static __m256i round(float16_t*, V v) {
    const __m256i h = _mm512_maskz_cvtps_ph(all, v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    const __m256i sign = _mm256_and_si256(h, _mm256_set1_epi16(static_cast<short>(0x8000)));
    const __m256i nan = _mm256_cmpgt_epi16(_mm256_andnot_si256(sign, h), _mm256_set1_epi16(0x7C00));
    return _mm256_blendv_epi8(h, _mm256_or_si256(sign, _mm256_set1_epi16(0x7E00)), nan);
  }
  static V widenBits(bfloat16_t*, __m256i h) {
    return _mm512_castsi512_ps(
        _mm512_maskz_slli_epi32(all, _mm512_maskz_cvtepu16_epi32(all, h), 16));
  }
  static V widenBits(float16_t*, __m256i h) { return _mm512_maskz_cvtph_ps(all, h); }
  // v rounded to T and widened again (bfloat16: the rounded bits moved back up).
  static V rounded(bfloat16_t*, V v) {
    return _mm512_castsi512_ps(_mm512_maskz_slli_epi32(all, toBf16Lanes16(_mm512_castps_si512(v)), 16));
  }
  static V rounded(float16_t* t, V v) { return widenBits(t, round(t, v)); }
};
#elif defined(__AVX2__)
struct Lanes16 {
  static constexpr std::size_t W = 8;
  using V = __m256;
  static V load(const float* p) { return _mm256_loadu_ps(p); }
  static void store(float* p, V v) { _mm256_storeu_ps(p, v); }
  static V mul(V a, V b) { return _mm256_mul_ps(a, b); }
  static V add(V a, V b) { return _mm256_add_ps(a, b); }
  static V sub(V a, V b) { return _mm256_sub_ps(a, b); }
  static V splat(float f) { return _mm256_set1_ps(f); }
  static __m128i load16(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
  static void store16(void* p, __m128i h) { _mm_storeu_si128(static_cast<__m128i*>(p), h); }
  static V widen(const bfloat16_t* p) {
    return widenBits(static_cast<bfloat16_t*>(nullptr), load16(p));
  }
  static V widen(const float16_t* p) { return _mm256_cvtph_ps(load16(p)); }
  static __m128i round(bfloat16_t*, V v) { return narrow8(toBf16x8(_mm256_castps_si256(v))); }
  static __m128i round(float16_t*, V v) {
    const __m128i h = _mm256_cvtps_ph(v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    const __m128i sign = _mm_and_si128(h, _mm_set1_epi16(static_cast<short>(0x8000)));
    const __m128i nan = _mm_cmpgt_epi16(_mm_andnot_si128(sign, h), _mm_set1_epi16(0x7C00));
    return _mm_blendv_epi8(h, _mm_or_si128(sign, _mm_set1_epi16(0x7E00)), nan);
  }
  static V widenBits(bfloat16_t*, __m128i h) {
    return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(h), 16));
  }
  static V widenBits(float16_t*, __m128i h) { return _mm256_cvtph_ps(h); }
  // v rounded to T and widened again (bfloat16: the rounded bits moved back up).
  static V rounded(bfloat16_t*, V v) {
    return _mm256_castsi256_ps(_mm256_slli_epi32(toBf16x8(_mm256_castps_si256(v)), 16));
  }
  static V rounded(float16_t* t, V v) { return widenBits(t, round(t, v)); }
};
#endif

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

// A 16-bit row widened into `buf` (d floats), and sumSquares of the widened row: on AVX2 while
// widening, the same 16 lanes summed in the same order (the squares of 16-bit values are exact,
// so fused or not they round alike).
template <class T>
inline float widenSumSquares16(const T* xr, std::size_t d, float* buf) {
#if defined(__AVX2__)
  using L = Lanes16;
  constexpr std::size_t K = 16 / L::W;
  L::V acc[K];
  for (std::size_t k = 0; k < K; ++k) acc[k] = L::splat(0.0f);
  std::size_t j = 0;
  for (; j + 16 <= d; j += 16) {
    for (std::size_t k = 0; k < K; ++k) {
      const L::V v = L::widen(xr + j + k * L::W);
      L::store(buf + j + k * L::W, v);
      acc[k] = L::add(acc[k], L::mul(v, v));
    }
  }
  float lanes[16];
  for (std::size_t k = 0; k < K; ++k) L::store(lanes + k * L::W, acc[k]);
  float sum = 0;
  for (float a : lanes) sum += a;
  for (; j < d; ++j) {
    buf[j] = static_cast<float>(xr[j]);
    sum += buf[j] * buf[j];
  }
  return sum;
#else
  for (std::size_t i = 0; i < d; ++i) buf[i] = static_cast<float>(xr[i]);
  return sumSquares(buf, d);
#endif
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
    const float sum = widenSumSquares16(xr, d, buf);
    float inv = 1.0f / std::sqrt(sum / static_cast<float>(d) + eps);
    std::size_t i = 0;
#if defined(__AVX2__)
    using L = Lanes16;
    T* const tag = nullptr;
    const L::V invV = L::splat(inv);
    if (w) {
      for (; i + L::W <= d; i += L::W) {
        const L::V n = L::rounded(tag, L::mul(L::load(buf + i), invV));
        L::store16(yr + i, L::round(tag, L::mul(n, L::widen(w + i))));
      }
    } else {
      for (; i + L::W <= d; i += L::W) {
        L::store16(yr + i, L::round(tag, L::mul(L::load(buf + i), invV)));
      }
    }
#endif
    if (w) {
      for (; i < d; ++i) {
        const float n = static_cast<float>(T(buf[i] * inv));
        yr[i] = T(n * static_cast<float>(w[i]));
      }
    } else {
      for (; i < d; ++i) yr[i] = T(buf[i] * inv);
    }
  }
}

// v held in a register as computed: a product is rounded before it is added, as the portable
// build (without fused multiply-add) rounds it, and is never contracted with the addition.
template <class V>
inline V kept(V v) {
#if defined(__x86_64__)
  asm("" : "+v"(v));
#endif
  return v;
}

// One rotation as ropeApply computes it: (x1 c - x2 s, x1 s + x2 c), each product rounded.
inline void rotatePair(float& a, float& b, float c, float s) {
  const float x1 = a, x2 = b;
  a = kept(x1 * c) - kept(x2 * s);
  b = kept(x1 * s) + kept(x2 * c);
}

// rmsNormImpl16 and ropeApply of the rounded result in one pass over each row: row r of x (of
// the 16-bit type T) is normalised and weighted with the roundings of rmsNormImpl16, widened,
// and rotated by the table cs + (r / perOffset) * dims as ropeApply rotates a one-position row.
// The rows are left as floats in f (rows * d), for the caller to round once. `buf` holds
// d + dims floats.
template <class T>
inline void rmsNormRopeImpl16(const T* x, const T* w, float* f, std::size_t rows, std::size_t d,
                              float eps, int dims, bool traditional, const float* cs,
                              std::size_t perOffset, float* buf) {
  const std::size_t h = static_cast<std::size_t>(dims) / 2;
  float* const cosv = buf + d;
  float* const sinv = cosv + h;
  std::size_t group = ~std::size_t{0};
  for (std::size_t r = 0; r < rows; ++r) {
    const T* xr = x + r * d;
    float* fr = f + r * d;
    if (r / perOffset != group) {
      group = r / perOffset;
      const float* c = cs + group * static_cast<std::size_t>(dims);
      for (std::size_t i = 0; i < h; ++i) {
        cosv[i] = c[2 * i];
        sinv[i] = c[2 * i + 1];
      }
    }
    const float sum = widenSumSquares16(xr, d, buf);
    const float inv = 1.0f / std::sqrt(sum / static_cast<float>(d) + eps);
    std::size_t i = 0;
#if defined(__AVX2__)
    using L = Lanes16;
    T* const tag = nullptr;
    const L::V invV = L::splat(inv);
    if (w) {
      for (; i + L::W <= d; i += L::W) {
        const L::V n = L::rounded(tag, L::mul(L::load(buf + i), invV));
        L::store(fr + i, L::rounded(tag, L::mul(n, L::widen(w + i))));
      }
    } else {
      for (; i + L::W <= d; i += L::W) L::store(fr + i, L::rounded(tag, L::mul(L::load(buf + i), invV)));
    }
#endif
    if (w) {
      for (; i < d; ++i) {
        const float n = static_cast<float>(T(buf[i] * inv));
        fr[i] = static_cast<float>(T(n * static_cast<float>(w[i])));
      }
    } else {
      for (; i < d; ++i) fr[i] = static_cast<float>(T(buf[i] * inv));
    }
    if (traditional) {
      for (std::size_t p = 0; p < h; ++p) rotatePair(fr[2 * p], fr[2 * p + 1], cosv[p], sinv[p]);
      continue;
    }
    std::size_t p = 0;
#if defined(__AVX2__)
    using L = Lanes16;
    for (; p + L::W <= h; p += L::W) {
      const L::V a = L::load(fr + p), b = L::load(fr + h + p);
      const L::V c = L::load(cosv + p), s = L::load(sinv + p);
      L::store(fr + p, L::sub(kept(L::mul(a, c)), kept(L::mul(b, s))));
      L::store(fr + h + p, L::add(kept(L::mul(a, s)), kept(L::mul(b, c))));
    }
#endif
    for (; p < h; ++p) rotatePair(fr[p], fr[h + p], cosv[p], sinv[p]);
  }
}

inline void rmsNormRopeRows16Impl(const void* x, const void* w, float* f, std::size_t rows, std::size_t d,
                                  float eps, Dtype type, int dims, bool traditional, const float* cs,
                                  std::size_t perOffset, float* buf) {
  if (type == Dtype::bfloat16) {
    rmsNormRopeImpl16(static_cast<const bfloat16_t*>(x), static_cast<const bfloat16_t*>(w), f, rows, d, eps,
                      dims, traditional, cs, perOffset, buf);
  } else {
    rmsNormRopeImpl16(static_cast<const float16_t*>(x), static_cast<const float16_t*>(w), f, rows, d, eps,
                      dims, traditional, cs, perOffset, buf);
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
