#pragma once
// The attention kernel body, compiled once per instruction set (Fast.cpp, Fast.avx2.cpp,
// Fast.avx512.cpp). Internal linkage keeps each copy in its own file; the vector width follows
// the file's instruction set (16 floats with AVX-512, 8 with AVX2, 1 on the portable path).
//
// Keys are visited in blocks of kKeyBlock. For each query row of the group a block is scored,
// masked, folded into the row's running maximum (rescaling what was summed so far when the
// maximum grows) and exponentiated; the weights then accumulate the value rows. A block of
// keys and values (kKeyBlock rows of each) stays in the core's cache while every row of the
// group reads it, so memory sees each key/value row once per call. A single query position
// (a decode step) takes the same steps in another order where the vectors allow (see
// attentionOneRow), and otherwise asks for its value rows earlier and takes its heads four at a
// time, with the same results.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#if defined(__AVX512F__) || defined(__AVX2__)
#include <immintrin.h>
#endif

#include "platform/mlx/Half.h"
#include "platform/mlx/kernels/Fast.h"
#if defined(__AVX2__) && !defined(__AVX512F__)
#include "platform/mlx/kernels/Transpose8.h"
#endif

namespace mx::kernels {
namespace {

#if defined(__GNUC__)
#define MX_ATTN_INLINE __attribute__((always_inline)) inline
#else
#define MX_ATTN_INLINE inline
#endif

constexpr int kKeyBlock = 64;
// How many rows ahead of the one it reads the first pass over a block of keys or values asks
// the memory for.
constexpr int kAheadRows = 16;
constexpr float kNegInf = -std::numeric_limits<float>::infinity();

#if defined(__AVX512F__)

// Operations that would leave masked-off lanes undefined are written in their merge-masking
// form with all lanes on: GCC 12 reports the undefined pass-through as maybe-uninitialized.
constexpr __mmask16 kAll = 0xFFFF;
constexpr int kW = 16;
using Vec = __m512;
inline Vec vset(float x) { return _mm512_set1_ps(x); }
inline Vec vload(const float* p) { return _mm512_loadu_ps(p); }
inline __mmask16 vmask(int n) { return static_cast<__mmask16>((1u << n) - 1u); }
// The first n < kW lanes of p; the rest are `pad` (not read).
inline Vec vloadn(const float* p, int n, float pad) {
  return _mm512_mask_loadu_ps(vset(pad), vmask(n), p);
}
// Keys and values of 16-bit types, widened to float32 as they are read.
inline Vec widen(const bfloat16_t*, __m256i h) {
  const __m512i w = _mm512_maskz_cvtepu16_epi32(kAll, h);
  return _mm512_castsi512_ps(_mm512_maskz_slli_epi32(kAll, w, 16));
}
inline Vec widen(const float16_t*, __m256i h) { return _mm512_maskz_cvtph_ps(kAll, h); }
template <class T>
inline Vec vload(const T* p) {
  return widen(p, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
}
template <class T>
inline Vec vloadn(const T* p, int n, float pad) {
  return _mm512_mask_mov_ps(vset(pad), vmask(n), widen(p, _mm256_maskz_loadu_epi16(vmask(n), p)));
}
inline void vstore(float* p, Vec v) { _mm512_storeu_ps(p, v); }
inline void vstoren(float* p, Vec v, int n) { _mm512_mask_storeu_ps(p, vmask(n), v); }
inline Vec vfma(Vec a, Vec b, Vec c) { return _mm512_fmadd_ps(a, b, c); }
inline Vec vadd(Vec a, Vec b) { return _mm512_add_ps(a, b); }
inline Vec vmul(Vec a, Vec b) { return _mm512_mul_ps(a, b); }
inline Vec vsub(Vec a, Vec b) { return _mm512_sub_ps(a, b); }
inline Vec vmax(Vec a, Vec b) { return _mm512_mask_max_ps(a, kAll, a, b); }
inline Vec vmin(Vec a, Vec b) { return _mm512_mask_min_ps(a, kAll, a, b); }
template <int half>
inline __m256 vhalf(Vec v) {
  return _mm256_castpd_ps(
      _mm512_mask_extractf64x4_pd(_mm256_setzero_pd(), 0xF, _mm512_castps_pd(v), half));
}
inline float vsum(Vec v) {
  __m256 h = _mm256_add_ps(vhalf<0>(v), vhalf<1>(v));
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(h), _mm256_extractf128_ps(h, 1));
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  return _mm_cvtss_f32(_mm_add_ss(s, _mm_movehdup_ps(s)));
}
inline float vhmax(Vec v) {
  __m256 h = _mm256_max_ps(vhalf<0>(v), vhalf<1>(v));
  __m128 s = _mm_max_ps(_mm256_castps256_ps128(h), _mm256_extractf128_ps(h, 1));
  s = _mm_max_ps(s, _mm_movehl_ps(s, s));
  return _mm_cvtss_f32(_mm_max_ss(s, _mm_movehdup_ps(s)));
}

// exp(x) to about 1 ulp for x >= -87.33 (below that, 0). Cody-Waite reduction x = n ln2 + r,
// |r| <= ln2/2, and a degree-7 polynomial for exp(r).
inline Vec vexp(Vec x) {
  Vec xc = vmin(vmax(x, vset(-87.33f)), vset(88.37f));
  Vec t = _mm512_mul_ps(xc, vset(1.44269504f));
  Vec n = _mm512_mask_roundscale_ps(t, kAll, t, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  Vec r = _mm512_fnmadd_ps(n, vset(0.693359375f), xc);
  r = _mm512_fnmadd_ps(n, vset(-2.12194440e-4f), r);
  Vec p = vfma(vset(1.9875691500e-4f), r, vset(1.3981999507e-3f));
  p = vfma(p, r, vset(8.3334519073e-3f));
  p = vfma(p, r, vset(4.1665795894e-2f));
  p = vfma(p, r, vset(1.6666665459e-1f));
  p = vfma(p, r, vset(5.0000001201e-1f));
  p = vfma(_mm512_mul_ps(p, r), r, _mm512_add_ps(r, vset(1.0f)));
  __m512i ni = _mm512_mask_cvtps_epi32(_mm512_setzero_si512(), kAll, n);
  __m512i e = _mm512_add_epi32(ni, _mm512_set1_epi32(127));
  e = _mm512_mask_slli_epi32(e, kAll, e, 23);
  Vec y = _mm512_mul_ps(p, _mm512_castsi512_ps(e));
  return _mm512_maskz_mov_ps(_mm512_cmp_ps_mask(x, vset(-87.33f), _CMP_GE_OQ), y);
}

#elif defined(__AVX2__)

constexpr int kW = 8;
using Vec = __m256;
inline Vec vset(float x) { return _mm256_set1_ps(x); }
inline Vec vload(const float* p) { return _mm256_loadu_ps(p); }
inline __m256i vmask(int n) {
  return _mm256_cmpgt_epi32(_mm256_set1_epi32(n), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}
inline Vec vloadn(const float* p, int n, float pad) {
  __m256i m = vmask(n);
  return _mm256_blendv_ps(vset(pad), _mm256_maskload_ps(p, m), _mm256_castsi256_ps(m));
}
// Keys and values of 16-bit types, widened to float32 as they are read.
inline Vec widen(const bfloat16_t*, __m128i h) {
  return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(h), 16));
}
inline Vec widen(const float16_t*, __m128i h) { return _mm256_cvtph_ps(h); }
template <class T>
inline Vec vload(const T* p) {
  return widen(p, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}
// vload with bfloat16 widened by one byte shuffle of the eight values loaded into both halves
// of the register (the load does the broadcast): each value to the upper half of its lane,
// zeros below. The same floats, for one vector instruction instead of two; it pays in the
// loops of four heads below, not in those of two (measured). Other types and kernel sets take
// vload (below).
inline Vec vloadShuffled(const bfloat16_t* p) {
  const __m256i x =
      _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
  const __m256i up = _mm256_setr_epi8(-1, -1, 0, 1, -1, -1, 2, 3, -1, -1, 4, 5, -1, -1, 6, 7,  //
                                      -1, -1, 8, 9, -1, -1, 10, 11, -1, -1, 12, 13, -1, -1, 14, 15);
  return _mm256_castsi256_ps(_mm256_shuffle_epi8(x, up));
}
template <class T>
inline Vec vloadn(const T* p, int n, float pad) {
  alignas(16) uint16_t part[8] = {};
  for (int i = 0; i < n; ++i) part[i] = p[i].bits;
  const __m256 m = _mm256_castsi256_ps(vmask(n));
  const __m128i h = _mm_load_si128(reinterpret_cast<const __m128i*>(part));
  return _mm256_blendv_ps(vset(pad), widen(p, h), m);
}
inline void vstore(float* p, Vec v) { _mm256_storeu_ps(p, v); }
inline void vstoren(float* p, Vec v, int n) { _mm256_maskstore_ps(p, vmask(n), v); }
inline Vec vfma(Vec a, Vec b, Vec c) { return _mm256_fmadd_ps(a, b, c); }
inline Vec vadd(Vec a, Vec b) { return _mm256_add_ps(a, b); }
inline Vec vmul(Vec a, Vec b) { return _mm256_mul_ps(a, b); }
inline Vec vsub(Vec a, Vec b) { return _mm256_sub_ps(a, b); }
inline Vec vmax(Vec a, Vec b) { return _mm256_max_ps(a, b); }
inline float vsum(Vec v) {
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_movehdup_ps(s));
  return _mm_cvtss_f32(s);
}
inline float vhmax(Vec v) {
  __m128 s = _mm_max_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  s = _mm_max_ps(s, _mm_movehl_ps(s, s));
  s = _mm_max_ss(s, _mm_movehdup_ps(s));
  return _mm_cvtss_f32(s);
}

// As the AVX-512 version.
inline Vec vexp(Vec x) {
  Vec xc = _mm256_min_ps(_mm256_max_ps(x, vset(-87.33f)), vset(88.37f));
  Vec n = _mm256_round_ps(_mm256_mul_ps(xc, vset(1.44269504f)),
                          _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  Vec r = _mm256_fnmadd_ps(n, vset(0.693359375f), xc);
  r = _mm256_fnmadd_ps(n, vset(-2.12194440e-4f), r);
  Vec p = vfma(vset(1.9875691500e-4f), r, vset(1.3981999507e-3f));
  p = vfma(p, r, vset(8.3334519073e-3f));
  p = vfma(p, r, vset(4.1665795894e-2f));
  p = vfma(p, r, vset(1.6666665459e-1f));
  p = vfma(p, r, vset(5.0000001201e-1f));
  p = vfma(_mm256_mul_ps(p, r), r, _mm256_add_ps(r, vset(1.0f)));
  __m256i e =
      _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(n), _mm256_set1_epi32(127)), 23);
  Vec y = _mm256_mul_ps(p, _mm256_castsi256_ps(e));
  return _mm256_and_ps(y, _mm256_cmp_ps(x, vset(-87.33f), _CMP_GE_OQ));
}

#else

constexpr int kW = 1;
using Vec = float;
inline Vec vset(float x) { return x; }
template <class T>
inline Vec vload(const T* p) {
  return static_cast<float>(*p);
}
template <class T>
inline Vec vloadn(const T* p, int n, float pad) {
  return n > 0 ? static_cast<float>(*p) : pad;
}
inline void vstore(float* p, Vec v) { *p = v; }
inline void vstoren(float* p, Vec v, int n) {
  if (n > 0) *p = v;
}
inline Vec vfma(Vec a, Vec b, Vec c) { return a * b + c; }
inline Vec vadd(Vec a, Vec b) { return a + b; }
inline Vec vmul(Vec a, Vec b) { return a * b; }
inline Vec vsub(Vec a, Vec b) { return a - b; }
inline Vec vmax(Vec a, Vec b) { return a > b ? a : b; }
inline float vsum(Vec v) { return v; }
inline float vhmax(Vec v) { return v; }
inline Vec vexp(Vec x) { return std::exp(x); }

#endif

template <class T>
inline Vec vloadShuffled(const T* p) {
  return vload(p);
}

template <class T>
inline float attnDot(const float* a, const T* b, int n) {
  Vec s0 = vset(0.0f), s1 = vset(0.0f);
  int e = 0;
  for (; e + 2 * kW <= n; e += 2 * kW) {
    s0 = vfma(vload(a + e), vload(b + e), s0);
    s1 = vfma(vload(a + e + kW), vload(b + e + kW), s1);
  }
  for (; e + kW <= n; e += kW) s0 = vfma(vload(a + e), vload(b + e), s0);
  if (e < n) s1 = vfma(vloadn(a + e, n - e, 0.0f), vloadn(b + e, n - e, 0.0f), s1);
  return vsum(vadd(s0, s1));
}

// attnDot of two rows against the same key row, read once: each sum is formed exactly as
// attnDot forms it. Always inlined: called once per key row, a call of its own cost the score
// loops about a sixth of their time.
template <class T>
MX_ATTN_INLINE void attnDot2(const float* a0, const float* a1, const T* b, int n, float& r0,
                             float& r1) {
  Vec s0 = vset(0.0f), s1 = vset(0.0f), t0 = vset(0.0f), t1 = vset(0.0f);
  int e = 0;
  for (; e + 2 * kW <= n; e += 2 * kW) {
    const Vec b0 = vload(b + e), b1 = vload(b + e + kW);
    s0 = vfma(vload(a0 + e), b0, s0);
    s1 = vfma(vload(a0 + e + kW), b1, s1);
    t0 = vfma(vload(a1 + e), b0, t0);
    t1 = vfma(vload(a1 + e + kW), b1, t1);
  }
  for (; e + kW <= n; e += kW) {
    const Vec b0 = vload(b + e);
    s0 = vfma(vload(a0 + e), b0, s0);
    t0 = vfma(vload(a1 + e), b0, t0);
  }
  if (e < n) {
    const Vec b0 = vloadn(b + e, n - e, 0.0f);
    s1 = vfma(vloadn(a0 + e, n - e, 0.0f), b0, s1);
    t1 = vfma(vloadn(a1 + e, n - e, 0.0f), b0, t1);
  }
  r0 = vsum(vadd(s0, s1));
  r1 = vsum(vadd(t0, t1));
}

// out[r][c] = scale * (q_r . key c), for R query rows q_r = q + r * qs and K key rows
// k + c * ks, each key row read once for all R: every sum is formed exactly as attnDot forms it
// (the same two accumulators, the same lanes, the same final sum), the R * K of them side by
// side so that their chains of additions overlap. The first accumulator of every sum is formed
// over the row, then the second, so that R * K registers hold the sums being added to.
template <int R, int K, class T>
MX_ATTN_INLINE void attnDots(const float* q, int64_t qs, const T* k, int64_t ks, int n, float scale,
                             float* const* out) {
  constexpr int N = R * K;
  Vec s0[N], s1[N];
#pragma GCC unroll 16
  for (int i = 0; i < N; ++i) s0[i] = s1[i] = vset(0.0f);
  auto add = [&](Vec* s, int e) {
    Vec b[K];
#pragma GCC unroll 16
    for (int c = 0; c < K; ++c) b[c] = vloadShuffled(k + c * ks + e);
#pragma GCC unroll 16
    for (int r = 0; r < R; ++r) {
      const Vec x = vload(q + r * qs + e);
#pragma GCC unroll 16
      for (int c = 0; c < K; ++c) s[r * K + c] = vfma(x, b[c], s[r * K + c]);
    }
  };
  // attnDot's split: whole pairs of vectors to (s0, s1), then a lone vector to s0, then the
  // last part of a vector to s1.
  const int pairsEnd = n / (2 * kW) * (2 * kW);
  const bool lone = pairsEnd + kW <= n;
  const int tail = lone ? pairsEnd + kW : pairsEnd;
  for (int e = 0; e < pairsEnd; e += 2 * kW) add(s0, e);
  if (lone) add(s0, pairsEnd);
  for (int e = kW; e < pairsEnd; e += 2 * kW) add(s1, e);
  if (tail < n) {
    const int w = n - tail;
    Vec b[K];
#pragma GCC unroll 16
    for (int c = 0; c < K; ++c) b[c] = vloadn(k + c * ks + tail, w, 0.0f);
#pragma GCC unroll 16
    for (int r = 0; r < R; ++r) {
      const Vec x = vloadn(q + r * qs + tail, w, 0.0f);
#pragma GCC unroll 16
      for (int c = 0; c < K; ++c) s1[r * K + c] = vfma(x, b[c], s1[r * K + c]);
    }
  }
#if defined(__AVX2__) && !defined(__AVX512F__)
  if constexpr (R == 4 && K == 2) {
    // The eight sums of vsum at once: each lane pair is added as vsum adds it (halves, then
    // lanes 2 apart, then neighbours), the inputs ordered so that sum i lands in lane i.
    Vec v[8];
    constexpr int kOrder[8] = {0, 4, 1, 5, 2, 6, 3, 7};
#pragma GCC unroll 8
    for (int i = 0; i < 8; ++i) v[i] = vadd(s0[kOrder[i]], s1[kOrder[i]]);
    auto halves = [](Vec x, Vec y) {
      return _mm256_add_ps(_mm256_permute2f128_ps(x, y, 0x20), _mm256_permute2f128_ps(x, y, 0x31));
    };
    auto apart = [](Vec x, Vec y) {
      return _mm256_add_ps(_mm256_shuffle_ps(x, y, _MM_SHUFFLE(1, 0, 1, 0)),
                           _mm256_shuffle_ps(x, y, _MM_SHUFFLE(3, 2, 3, 2)));
    };
    const Vec lo = apart(halves(v[0], v[1]), halves(v[2], v[3]));
    const Vec hi = apart(halves(v[4], v[5]), halves(v[6], v[7]));
    // Lanes 2r and 2r + 1 are row r's two scores.
    const Vec sums = vmul(_mm256_hadd_ps(lo, hi), vset(scale));
    const __m128 r01 = _mm256_castps256_ps128(sums), r23 = _mm256_extractf128_ps(sums, 1);
    _mm_storel_pi(reinterpret_cast<__m64*>(out[0]), r01);
    _mm_storeh_pi(reinterpret_cast<__m64*>(out[1]), r01);
    _mm_storel_pi(reinterpret_cast<__m64*>(out[2]), r23);
    _mm_storeh_pi(reinterpret_cast<__m64*>(out[3]), r23);
    return;
  }
#endif
#pragma GCC unroll 16
  for (int i = 0; i < N; ++i) out[i / K][i % K] = vsum(vadd(s0[i], s1[i])) * scale;
}

inline float attnMax(const float* s, int n) {
  Vec m = vset(kNegInf);
  int j = 0;
  for (; j + kW <= n; j += kW) m = vmax(m, vload(s + j));
  if (j < n) m = vmax(m, vloadn(s + j, n - j, kNegInf));
  return vhmax(m);
}

// s[j] = exp(s[j] - m) for j < n; returns their sum.
inline float attnExp(float* s, int n, float m) {
  Vec vm = vset(m), sum = vset(0.0f);
  int j = 0;
  for (; j + kW <= n; j += kW) {
    Vec p = vexp(vsub(vload(s + j), vm));
    vstore(s + j, p);
    sum = vadd(sum, p);
  }
  if (j < n) {
    Vec p = vexp(vsub(vloadn(s + j, n - j, kNegInf), vm));
    vstoren(s + j, p, n - j);
    sum = vadd(sum, p);
  }
  return vsum(sum);
}

inline void attnScale(float* o, float f, int n) {
  for (int e = 0; e < n; ++e) o[e] *= f;
}

// Asks for the `count` elements of a row ahead of the reads.
template <class T>
inline void attnPrefetchRow(const T* row, int count) {
  const char* bytes = reinterpret_cast<const char*>(row);
  for (std::size_t e = 0; e < count * sizeof(T); e += 64) __builtin_prefetch(bytes + e);
}

// o += sum_j p[j] * v[j * vs], for j < n. Value row j + kAheadRows is asked for while row j is
// read, as long as j + kAheadRows < ahead.
template <class T>
inline void attnAccumulate(const float* p, int n, const T* v, int64_t vs, float* o, int dv,
                           int ahead = 0) {
  int e = 0;
  for (; e + 4 * kW <= dv; e += 4 * kW) {
    Vec a0 = vload(o + e), a1 = vload(o + e + kW), a2 = vload(o + e + 2 * kW),
        a3 = vload(o + e + 3 * kW);
    for (int j = 0; j < n; ++j) {
      if (e == 0 && j + kAheadRows < ahead) attnPrefetchRow(v + (j + kAheadRows) * vs, dv);
      const T* vr = v + j * vs + e;
      Vec pj = vset(p[j]);
      a0 = vfma(pj, vload(vr), a0);
      a1 = vfma(pj, vload(vr + kW), a1);
      a2 = vfma(pj, vload(vr + 2 * kW), a2);
      a3 = vfma(pj, vload(vr + 3 * kW), a3);
    }
    vstore(o + e, a0);
    vstore(o + e + kW, a1);
    vstore(o + e + 2 * kW, a2);
    vstore(o + e + 3 * kW, a3);
  }
  for (; e < dv; e += kW) {
    int w = std::min(kW, dv - e);
    Vec a = vloadn(o + e, w, 0.0f);
    for (int j = 0; j < n; ++j) a = vfma(vset(p[j]), vloadn(v + j * vs + e, w, 0.0f), a);
    vstoren(o + e, a, w);
  }
}

// attnAccumulate of two rows of weights over the same value rows, read once: each output is
// summed exactly as attnAccumulate sums it.
template <class T>
inline void attnAccumulate2(const float* p, const float* p2, int n, const T* v, int64_t vs,
                            float* o, float* o2, int dv, int ahead = 0) {
  int e = 0;
  for (; e + 4 * kW <= dv; e += 4 * kW) {
    Vec a0 = vload(o + e), a1 = vload(o + e + kW), a2 = vload(o + e + 2 * kW),
        a3 = vload(o + e + 3 * kW);
    Vec b0 = vload(o2 + e), b1 = vload(o2 + e + kW), b2 = vload(o2 + e + 2 * kW),
        b3 = vload(o2 + e + 3 * kW);
    for (int j = 0; j < n; ++j) {
      if (e == 0 && j + kAheadRows < ahead) attnPrefetchRow(v + (j + kAheadRows) * vs, dv);
      const T* vr = v + j * vs + e;
      const Vec v0 = vload(vr), v1 = vload(vr + kW), v2 = vload(vr + 2 * kW),
                v3 = vload(vr + 3 * kW);
      const Vec pj = vset(p[j]), qj = vset(p2[j]);
      a0 = vfma(pj, v0, a0);
      a1 = vfma(pj, v1, a1);
      a2 = vfma(pj, v2, a2);
      a3 = vfma(pj, v3, a3);
      b0 = vfma(qj, v0, b0);
      b1 = vfma(qj, v1, b1);
      b2 = vfma(qj, v2, b2);
      b3 = vfma(qj, v3, b3);
    }
    vstore(o + e, a0);
    vstore(o + e + kW, a1);
    vstore(o + e + 2 * kW, a2);
    vstore(o + e + 3 * kW, a3);
    vstore(o2 + e, b0);
    vstore(o2 + e + kW, b1);
    vstore(o2 + e + 2 * kW, b2);
    vstore(o2 + e + 3 * kW, b3);
  }
  for (; e < dv; e += kW) {
    int w = std::min(kW, dv - e);
    Vec a = vloadn(o + e, w, 0.0f), b = vloadn(o2 + e, w, 0.0f);
    for (int j = 0; j < n; ++j) {
      const Vec vj = vloadn(v + j * vs + e, w, 0.0f);
      a = vfma(vset(p[j]), vj, a);
      b = vfma(vset(p2[j]), vj, b);
    }
    vstoren(o + e, a, w);
    vstoren(o2 + e, b, w);
  }
}

// attnAccumulate of four rows of weights p[r] over the same value rows, read once for the four
// into o[r]: each output is summed exactly as attnAccumulate sums it. kAcc4 vectors of each
// row's outputs are held at a time (the four rows' accumulators and the value vectors fill
// the registers).
#if defined(__AVX512F__)
constexpr int kAcc4 = 4;
#else
constexpr int kAcc4 = 2;
#endif
template <class T>
inline void attnAccumulate4(const float* const* p, int n, const T* v, int64_t vs, float* const* o,
                            int dv, int ahead = 0) {
  constexpr int C = kAcc4;
  int e = 0;
  for (; e + C * kW <= dv; e += C * kW) {
    Vec a[4][C];
#pragma GCC unroll 16
    for (int r = 0; r < 4; ++r) {
#pragma GCC unroll 16
      for (int c = 0; c < C; ++c) a[r][c] = vload(o[r] + e + c * kW);
    }
    for (int j = 0; j < n; ++j) {
      if (e == 0 && j + kAheadRows < ahead) attnPrefetchRow(v + (j + kAheadRows) * vs, dv);
      const T* vr = v + j * vs + e;
      Vec w[C];
#pragma GCC unroll 16
      for (int c = 0; c < C; ++c) w[c] = vloadShuffled(vr + c * kW);
#pragma GCC unroll 16
      for (int r = 0; r < 4; ++r) {
        const Vec pj = vset(p[r][j]);
#pragma GCC unroll 16
        for (int c = 0; c < C; ++c) a[r][c] = vfma(pj, w[c], a[r][c]);
      }
    }
#pragma GCC unroll 16
    for (int r = 0; r < 4; ++r) {
#pragma GCC unroll 16
      for (int c = 0; c < C; ++c) vstore(o[r] + e + c * kW, a[r][c]);
    }
  }
  for (; e < dv; e += kW) {
    const int w = std::min(kW, dv - e);
    Vec a[4];
    for (int r = 0; r < 4; ++r) a[r] = vloadn(o[r] + e, w, 0.0f);
    for (int j = 0; j < n; ++j) {
      const Vec vj = vloadn(v + j * vs + e, w, 0.0f);
      for (int r = 0; r < 4; ++r) a[r] = vfma(vset(p[r][j]), vj, a[r]);
    }
    for (int r = 0; r < 4; ++r) vstoren(o[r] + e, a[r], w);
  }
}

#if defined(__AVX512F__) || defined(__AVX2__)
// One block of the one-position loop below, for one pair of query heads (or a lone one, q0):
// the scores of the next block's key rows [0, nScore) into sN0 / sN1, and this block's value
// rows [0, nAcc) with the weights p0 / p1 added into o0 (if U0) and o1 (if U1), the two going
// through their rows side by side. With `ask` the loop asks for the rows kAheadRows ahead of
// those it reads, as long as they lie in the key range.
//
// The accumulators of a value row's first C vectors are held in registers through the block
// while the key rows are scored; with C < NV (too few registers for the whole row of a pair)
// the later vectors go over the block's value rows again, C at a time, from the core's cache.
// Each feature is still summed over the rows in order.
struct OneRowBlock {
  const float* q0;
  const float* q1;
  int d;
  float scale;
  int nScore, nAcc;
  float* sN0;
  float* sN1;
  const float* p0;
  const float* p1;
  float* o0;
  float* o1;
  bool ask;
  int keysLeft, valuesLeft;  // rows that may be asked for ahead of row 0 of each stream
};

template <int NV, int C, bool Pair, bool U0, bool U1, class T>
inline void attnOneRowBlock(const OneRowBlock& b, const T* k, int64_t ks, const T* v, int64_t vs) {
  static_assert(NV % C == 0);
  Vec acc0[C], acc1[C];
  for (int c = 0; c < C; ++c) {
    if constexpr (U0) acc0[c] = vload(b.o0 + c * kW);
    if constexpr (U1) acc1[c] = vload(b.o1 + c * kW);
  }
  // Value row j's C vectors from feature e added into the accumulators.
  auto addPart = [&](int j, int e) {
    const T* vr = v + j * vs + e;
    Vec w[C];
    for (int c = 0; c < C; ++c) w[c] = vload(vr + c * kW);
    if constexpr (U0) {
      const Vec pj = vset(b.p0[j]);
      for (int c = 0; c < C; ++c) acc0[c] = vfma(pj, w[c], acc0[c]);
    }
    if constexpr (U1) {
      const Vec qj = vset(b.p1[j]);
      for (int c = 0; c < C; ++c) acc1[c] = vfma(qj, w[c], acc1[c]);
    }
  };
  auto load = [&](int e) {
    for (int c = 0; c < C; ++c) {
      if constexpr (U0) acc0[c] = vload(b.o0 + e + c * kW);
      if constexpr (U1) acc1[c] = vload(b.o1 + e + c * kW);
    }
  };
  auto store = [&](int e) {
    for (int c = 0; c < C; ++c) {
      if constexpr (U0) vstore(b.o0 + e + c * kW, acc0[c]);
      if constexpr (U1) vstore(b.o1 + e + c * kW, acc1[c]);
    }
  };
  auto scoreRow = [&](int j) {
    if (b.ask && j + kAheadRows < b.keysLeft) attnPrefetchRow(k + (j + kAheadRows) * ks, b.d);
    const T* key = k + j * ks;
    if constexpr (Pair) {
      float d0, d1;
      attnDot2(b.q0, b.q1, key, b.d, d0, d1);
      b.sN0[j] = d0 * b.scale;
      b.sN1[j] = d1 * b.scale;
    } else {
      b.sN0[j] = attnDot(b.q0, key, b.d) * b.scale;
    }
  };
  auto addRow = [&](int j) {
    if (b.ask && j + kAheadRows < b.valuesLeft) attnPrefetchRow(v + (j + kAheadRows) * vs, NV * kW);
    addPart(j, 0);
  };
  constexpr bool kAdds = U0 || U1;
  const int nAcc = kAdds ? b.nAcc : 0;
  const int both = std::min(b.nScore, nAcc);
  int j = 0;
  for (; j < both; ++j) {
    scoreRow(j);
    addRow(j);
  }
  for (int jj = j; jj < b.nScore; ++jj) scoreRow(jj);
  if constexpr (kAdds) {
    for (int jj = j; jj < nAcc; ++jj) addRow(jj);
  }
  store(0);
  if constexpr (kAdds && C < NV) {
    for (int e = C * kW; e < NV * kW; e += C * kW) {
      load(e);
      for (int jj = 0; jj < nAcc; ++jj) addPart(jj, e);
      store(e);
    }
  }
}

// One query position (a decode step) of `a.heads` query heads, value rows of NV vectors: the
// work of the general loop of attentionTyped in another order. While block b's weights go over
// its value rows, the next block's scores are formed from its key rows, so the key and value
// streams are read side by side, and each value row is read from memory once, into
// accumulators held in registers for the block (C vectors of them at a time). Every score,
// maximum, sum and accumulator of a head is formed by the same operations in the same order as
// there (the heads' states are independent), so the results are the same bits.
template <int NV, int C, class T, class Weigh>
inline void attentionOneRow(const AttentionArgs& a, const T* keys, const T* values,
                            const Weigh& weigh) {
  const int pairs = (a.heads + 1) / 2;
  thread_local std::vector<float> buf;
  const std::size_t need = static_cast<std::size_t>(pairs) * 4 * kKeyBlock;
  if (buf.size() < need) buf.resize(need);
  float* const scoreBase = buf.data();
  // Scores of head `second` of pair p for block parity `half`.
  auto scoresOf = [scoreBase](int p, int half, int second) {
    return scoreBase + ((static_cast<std::size_t>(p) * 2 + half) * 2 + second) * kKeyBlock;
  };
  // Keys of block jb the row can carry weight from (`visible`), and the scores it forms.
  auto countOf = [&](int jb, int& visible) {
    const int n = std::min(kKeyBlock, a.j1 - jb);
    visible = a.causal ? static_cast<int>(std::clamp<int64_t>(a.causalOffset + 1 - jb, 0, n)) : n;
    return a.skipHidden ? visible : n;
  };
  int visible = 0;
  int jb = a.j0;
  int cnt = jb < a.j1 ? countOf(jb, visible) : 0;
  // The first block's scores, its first value rows asked for meanwhile.
  for (int jj = 0; jj < std::min(cnt, kAheadRows); ++jj) {
    attnPrefetchRow(values + (jb + jj) * a.vs, a.dv);
  }
  for (int p = 0; p < pairs; ++p) {
    const int h = 2 * p;
    const float* q = a.q + h * a.qh;
    OneRowBlock b{q, h + 1 < a.heads ? q + a.qh : q, a.d, a.scale, cnt, 0,
                  scoresOf(p, 0, 0), scoresOf(p, 0, 1), nullptr, nullptr, nullptr, nullptr,
                  p == 0, a.j1 - jb, 0};
    const T* k = keys + jb * a.ks;
    if (h + 1 < a.heads) {
      attnOneRowBlock<NV, C, true, false, false>(b, k, a.ks, values, a.vs);
    } else {
      attnOneRowBlock<NV, C, false, false, false>(b, k, a.ks, values, a.vs);
    }
  }
  int half = 0;
  // A block that shows no key (causal, hidden keys left out) ends the loop: later ones show
  // none either.
  while (jb < a.j1 && cnt > 0) {
    const int next = jb + kKeyBlock;
    int visibleNext = 0;
    const int cntNext = next < a.j1 ? countOf(next, visibleNext) : 0;
    for (int p = 0; p < pairs; ++p) {
      const int h = 2 * p;
      const bool pair = h + 1 < a.heads;
      float* s = scoresOf(p, half, 0);
      float* s2 = scoresOf(p, half, 1);
      const bool use = weigh(h, 0, jb, visible, cnt, s);
      const bool use2 = pair && weigh(h + 1, 0, jb, visible, cnt, s2);
      // The first pair reads the rows from memory and asks for them ahead of its reads.
      const float* q = a.q + h * a.qh;
      float* o = a.acc + h * a.ah;
      OneRowBlock b{q, pair ? q + a.qh : q, a.d, a.scale, cntNext, cnt,
                    scoresOf(p, 1 - half, 0), scoresOf(p, 1 - half, 1), s, s2,
                    o, pair ? o + a.ah : o, p == 0, a.j1 - next, a.j1 - jb};
      const T* k = keys + (next < a.j1 ? next : jb) * a.ks;
      const T* v = values + jb * a.vs;
      if (pair) {
        if (use && use2) {
          attnOneRowBlock<NV, C, true, true, true>(b, k, a.ks, v, a.vs);
        } else if (use) {
          attnOneRowBlock<NV, C, true, true, false>(b, k, a.ks, v, a.vs);
        } else if (use2) {
          attnOneRowBlock<NV, C, true, false, true>(b, k, a.ks, v, a.vs);
        } else {
          attnOneRowBlock<NV, C, true, false, false>(b, k, a.ks, v, a.vs);
        }
      } else if (use) {
        attnOneRowBlock<NV, C, false, true, false>(b, k, a.ks, v, a.vs);
      } else {
        attnOneRowBlock<NV, C, false, false, false>(b, k, a.ks, v, a.vs);
      }
    }
    jb = next;
    cnt = cntNext;
    visible = visibleNext;
    half = 1 - half;
  }
}
#endif

// The register-tiled steps of a blocked call (AttentionArgs::blocked): kMr query rows at once,
// against kNk keys (two vectors) for the scores and two vectors of value features for the sums.
#if defined(__AVX512F__)
constexpr int kMr = 8;
#elif defined(__AVX2__)
constexpr int kMr = 6;
#else
constexpr int kMr = 4;
#endif
constexpr int kNk = 2 * kW;

// s[r * lds + c] = scale * (q_r . key c) for M rows q_r = q + r * qi and the kNk keys of the
// panel [d, kNk] (the keys transposed): each sum runs over the features in order, in one lane.
template <int M>
MX_ATTN_INLINE void attnScoreTile(const float* q, int64_t qi, const float* panel, int d, float scale,
                                  float* s, int lds) {
  Vec lo[M], hi[M];
#pragma GCC unroll 16
  for (int r = 0; r < M; ++r) lo[r] = hi[r] = vset(0.0f);
  for (int e = 0; e < d; ++e) {
    const Vec b0 = vload(panel + e * kNk), b1 = vload(panel + e * kNk + kW);
#pragma GCC unroll 16
    for (int r = 0; r < M; ++r) {
      const Vec x = vset(q[r * qi + e]);
      lo[r] = vfma(x, b0, lo[r]);
      hi[r] = vfma(x, b1, hi[r]);
    }
  }
  const Vec vs = vset(scale);
#pragma GCC unroll 16
  for (int r = 0; r < M; ++r) {
    vstore(s + r * lds, vmul(lo[r], vs));
    vstore(s + r * lds + kW, vmul(hi[r], vs));
  }
}

// o_r += sum_j p_r[j] * v[j * vs] for j < n, M rows over two vectors of features from e: each
// feature summed over j in order, as attnAccumulate sums it.
template <int M, class T>
MX_ATTN_INLINE void attnAccumulateTile(const float* const* p, int n, const T* v, int64_t vs,
                                       float* const* o, int e) {
  Vec lo[M], hi[M];
#pragma GCC unroll 16
  for (int r = 0; r < M; ++r) {
    lo[r] = vload(o[r] + e);
    hi[r] = vload(o[r] + e + kW);
  }
  for (int j = 0; j < n; ++j) {
    const T* vr = v + j * vs + e;
    const Vec v0 = vload(vr), v1 = vload(vr + kW);
#pragma GCC unroll 16
    for (int r = 0; r < M; ++r) {
      const Vec pj = vset(p[r][j]);
      lo[r] = vfma(pj, v0, lo[r]);
      hi[r] = vfma(pj, v1, hi[r]);
    }
  }
#pragma GCC unroll 16
  for (int r = 0; r < M; ++r) {
    vstore(o[r] + e, lo[r]);
    vstore(o[r] + e + kW, hi[r]);
  }
}

// The panel [d, kNk] of `count` <= kNk key rows (stride ks) widened and transposed, keys past
// `count` zero.
template <class T>
inline void attnPanelKeys(const T* keys, int64_t ks, int count, int d, float* panel) {
#if defined(__AVX2__) && !defined(__AVX512F__)
  if (d % kW == 0) {
    for (int g = 0; g < kNk; g += kW) {
      for (int e = 0; e < d; e += kW) {
        Vec r[8];
        for (int t = 0; t < 8; ++t) r[t] = g + t < count ? vload(keys + (g + t) * ks + e) : vset(0.0f);
        transpose8(r);
        for (int t = 0; t < 8; ++t) vstore(panel + (e + t) * kNk + g, r[t]);
      }
    }
    return;
  }
#endif
  for (int jj = 0; jj < kNk; ++jj) {
    const T* key = keys + jj * ks;
    for (int e = 0; e < d; ++e) panel[e * kNk + jj] = jj < count ? static_cast<float>(key[e]) : 0.0f;
  }
}

template <int M>
inline void attnScoreRows(const float* q, int64_t qi, const float* panel, int d, float scale,
                          float* s, int lds) {
  attnScoreTile<M>(q, qi, panel, d, scale, s, lds);
}
template <int M, class T>
inline void attnAccumulateRows(const float* const* p, int n, const T* v, int64_t vs, float* const* o,
                               int dv) {
  for (int e = 0; e < dv; e += kNk) attnAccumulateTile<M>(p, n, v, vs, o, e);
}
template <int... M>
constexpr auto attnScoreTable(std::integer_sequence<int, M...>) {
  using Fn = void (*)(const float*, int64_t, const float*, int, float, float*, int);
  return std::array<Fn, sizeof...(M)>{&attnScoreRows<M + 1>...};
}
template <class T, int... M>
constexpr auto attnAccumulateTable(std::integer_sequence<int, M...>) {
  using Fn = void (*)(const float* const*, int, const T*, int64_t, float* const*, int);
  return std::array<Fn, sizeof...(M)>{&attnAccumulateRows<M + 1, T>...};
}

// A blocked call: per block of kKeyBlock keys, the keys are widened and transposed into panels
// of kNk keys, every row's scores formed by attnScoreTile (runs of kMr positions of one head),
// then each row weighed as in the general loop below. Rows that see the whole block sum its
// values kMr at a time (attnAccumulateTile), the others alone (attnAccumulate), both with the
// general loop's bits for the same weights.
template <class T, class Weigh>
inline void attentionBlocked(const AttentionArgs& a, const T* keys, const T* values, const Weigh& weigh) {
  static constexpr auto scoreRows = attnScoreTable(std::make_integer_sequence<int, kMr>());
  static constexpr auto accumulateRows = attnAccumulateTable<T>(std::make_integer_sequence<int, kMr>());
  const int rows = a.heads * a.rows;
  thread_local std::vector<float> panelBuf, scoreBuf;
  const std::size_t panelFloats = static_cast<std::size_t>(kKeyBlock) * a.d;
  if (panelBuf.size() < panelFloats) panelBuf.resize(panelFloats);
  if (scoreBuf.size() < static_cast<std::size_t>(rows) * kKeyBlock) scoreBuf.resize(static_cast<std::size_t>(rows) * kKeyBlock);
  float* const panel = panelBuf.data();
  const bool tiled = a.dv % kNk == 0;
  const float* full[kMr];
  float* fullAcc[kMr];
  for (int jb = a.j0; jb < a.j1; jb += kKeyBlock) {
    const int n = std::min(kKeyBlock, a.j1 - jb);
    // Keys the last row sees (rows see more keys as they go: a causal mask).
    const int last = a.causal ? static_cast<int>(std::clamp<int64_t>(a.rows - 1 + a.causalOffset + 1 - jb, 0, n)) : n;
    const int seen = a.skipHidden ? last : n;
    if (seen == 0) continue;
    const int chunks = (seen + kNk - 1) / kNk;
    for (int c = 0; c < chunks; ++c) {
      attnPanelKeys(keys + (jb + c * kNk) * a.ks, a.ks, std::min(kNk, seen - c * kNk), a.d,
                    panel + static_cast<std::size_t>(c) * a.d * kNk);
    }
    // Scores: row (h, i) at scoreBuf[(h * a.rows + i) * kKeyBlock].
    for (int h = 0; h < a.heads; ++h) {
      for (int i0 = 0; i0 < a.rows; i0 += kMr) {
        const int m = std::min(kMr, a.rows - i0);
        const int lastRow = i0 + m - 1;
        const int vis = a.causal ? static_cast<int>(std::clamp<int64_t>(lastRow + a.causalOffset + 1 - jb, 0, n)) : n;
        const int upTo = a.skipHidden ? vis : n;
        if (upTo == 0) continue;
        const float* q = a.q + h * a.qh + i0 * a.qi;
        float* s = scoreBuf.data() + static_cast<std::size_t>(h * a.rows + i0) * kKeyBlock;
        for (int c = 0; c * kNk < upTo; ++c) {
          scoreRows[m - 1](q, a.qi, panel + static_cast<std::size_t>(c) * a.d * kNk, a.d, a.scale, s + c * kNk,
                           kKeyBlock);
        }
      }
    }
    const T* v = values + jb * a.vs;
    int fulls = 0;
    for (int h = 0; h < a.heads; ++h) {
      for (int i = 0; i < a.rows; ++i) {
        const int visible = a.causal ? static_cast<int>(std::clamp<int64_t>(i + a.causalOffset + 1 - jb, 0, n)) : n;
        const int cnt = a.skipHidden ? visible : n;
        if (cnt == 0) continue;
        float* s = scoreBuf.data() + static_cast<std::size_t>(h * a.rows + i) * kKeyBlock;
        if (!weigh(h, i, jb, visible, cnt, s)) continue;
        float* acc = a.acc + h * a.ah + i * a.ai;
        if (tiled && cnt == n) {
          full[fulls] = s;
          fullAcc[fulls++] = acc;
          if (fulls == kMr) {
            accumulateRows[kMr - 1](full, n, v, a.vs, fullAcc, a.dv);
            fulls = 0;
          }
        } else {
          attnAccumulate(s, cnt, v, a.vs, acc, a.dv);
        }
      }
    }
    if (fulls > 0) accumulateRows[fulls - 1](full, n, v, a.vs, fullAcc, a.dv);
  }
}

template <class T>
inline void attentionTyped(const AttentionArgs& a) {
  const T* keys = static_cast<const T*>(a.k);
  const T* values = static_cast<const T*>(a.v);
  thread_local std::vector<float> scoreBuf;
  if (scoreBuf.size() < 4 * kKeyBlock) scoreBuf.resize(4 * kKeyBlock);
  // Scores of the two rows of a pair, or of the four of a quad.
  float* const scores[4] = {scoreBuf.data(), scoreBuf.data() + kKeyBlock,
                            scoreBuf.data() + 2 * kKeyBlock, scoreBuf.data() + 3 * kKeyBlock};
  for (int h = 0; h < a.heads; ++h) {
    for (int i = 0; i < a.rows; ++i) {
      const int ri = h * a.rows + i;
      a.m[ri] = a.sink ? a.sink[h] : kNegInf;
      a.l[ri] = a.sink ? 1.0f : 0.0f;
      float* acc = a.acc + h * a.ah + i * a.ai;
      for (int e = 0; e < a.dv; ++e) acc[e] = 0.0f;
    }
  }
  // Masks a row's `cnt` scores, folds them into its running maximum and sum and turns them
  // into weights; false when nothing in them can carry weight yet.
  auto weigh = [&](int h, int i, int jb, int visible, int cnt, float* s) {
    const int ri = h * a.rows + i;
    const int64_t mo = h * a.mh + i * a.mi + jb * a.mj;
    const uint8_t* keep = a.keep ? a.keep + mo : nullptr;
    const float* add = a.add ? a.add + mo : nullptr;
    if (keep || add || visible < cnt) {
      for (int jj = 0; jj < cnt; ++jj) {
        bool kept = jj < visible && (!keep || keep[jj * a.mj] != 0);
        if (add) s[jj] += add[jj * a.mj];
        if (!kept) s[jj] = a.maskedValue;
      }
    }
    float m = a.m[ri];
    const float mNew = std::max(m, attnMax(s, cnt));
    if (mNew == kNegInf) return false;
    if (mNew > m) {
      const float alpha = std::exp(m - mNew);
      a.l[ri] *= alpha;
      attnScale(a.acc + h * a.ah + i * a.ai, alpha, a.dv);
      a.m[ri] = m = mNew;
    }
    a.l[ri] += attnExp(s, cnt, m);
    return true;
  };
  if (a.blocked) return attentionBlocked(a, keys, values, weigh);
#if defined(__AVX512F__)
  if (a.rows == 1) {
    if (a.dv == 8 * kW) return attentionOneRow<8, 8>(a, keys, values, weigh);
    if (a.dv == 4 * kW) return attentionOneRow<4, 4>(a, keys, values, weigh);
  }
#elif defined(__AVX2__)
  // A pair's whole row of accumulators would not fit the 16 registers: half a row at a time
  // (measured faster than a quarter of a row of 128 and than the whole row of 64).
  if (a.rows == 1) {
    if (a.dv == 16 * kW) return attentionOneRow<16, 8>(a, keys, values, weigh);
    if (a.dv == 8 * kW) return attentionOneRow<8, 4>(a, keys, values, weigh);
  }
#endif
  const bool oneRow = a.rows == 1;
  for (int jb = a.j0; jb < a.j1; jb += kKeyBlock) {
    const int n = std::min(kKeyBlock, a.j1 - jb);
    // The first row of the group to read the block reads it from memory: it asks for the keys
    // and values a few rows ahead of its reads (into the next block at the end), one row per
    // row read, since a task's key range is too short for the hardware prefetcher to get ahead
    // of it on its own. Asking for a whole block at once stalls the loop behind the requests.
    // One query position (a decode step) also asks for each value row as it scores the key
    // row: asked for only a few rows ahead of the first read of the values, memory would not
    // have them in time, and there is no later row of the group to wait for them.
    const int rest = a.j1 - jb;
    bool first = true;
    // The query heads of one position see the same keys: they go through the block in pairs,
    // each key and value row read once for both.
    for (int i = 0; i < a.rows; ++i) {
      const int visible =
          a.causal ? static_cast<int>(std::clamp<int64_t>(i + a.causalOffset + 1 - jb, 0, n)) : n;
      const int cnt = a.skipHidden ? visible : n;
      if (cnt == 0) continue;
      int h = 0;
      // One query position takes its heads four at a time while there are four: each key row
      // is scored against the four queries at once, two key rows at a time, and each value row
      // read once for the four.
      for (; oneRow && h + 4 <= a.heads; h += 4) {
        const float* q = a.q + h * a.qh;
        for (int jj = 0; jj < cnt; jj += 2) {
          const int two = std::min(2, cnt - jj);
          if (first) {
            for (int t = jj; t < jj + two; ++t) {
              if (t + kAheadRows < rest) attnPrefetchRow(keys + (jb + t + kAheadRows) * a.ks, a.d);
              attnPrefetchRow(values + (jb + t) * a.vs, a.dv);
            }
          }
          const T* key = keys + (jb + jj) * a.ks;
          float* const out[4] = {scores[0] + jj, scores[1] + jj, scores[2] + jj, scores[3] + jj};
          if (two == 2) {
            attnDots<4, 2>(q, a.qh, key, a.ks, a.d, a.scale, out);
          } else {
            attnDots<4, 1>(q, a.qh, key, a.ks, a.d, a.scale, out);
          }
        }
        bool use[4];
        for (int r = 0; r < 4; ++r) use[r] = weigh(h + r, 0, jb, visible, cnt, scores[r]);
        float* const acc[4] = {a.acc + h * a.ah, a.acc + (h + 1) * a.ah, a.acc + (h + 2) * a.ah,
                               a.acc + (h + 3) * a.ah};
        const T* v = values + jb * a.vs;
        const int ahead = first ? rest : 0;
        first = false;
        if (use[0] && use[1] && use[2] && use[3]) {
          attnAccumulate4(scores, cnt, v, a.vs, acc, a.dv, ahead);
          continue;
        }
        bool asked = false;
        for (int r = 0; r < 4; ++r) {
          if (!use[r]) continue;
          attnAccumulate(scores[r], cnt, v, a.vs, acc[r], a.dv, asked ? 0 : ahead);
          asked = true;
        }
      }
      for (; h < a.heads; h += 2) {
        const bool pair = h + 1 < a.heads;
        const float* q = a.q + h * a.qh + i * a.qi;
        float* s = scores[0];
        float* s2 = scores[1];
        for (int jj = 0; jj < cnt; ++jj) {
          if (first) {
            if (jj + kAheadRows < rest) attnPrefetchRow(keys + (jb + jj + kAheadRows) * a.ks, a.d);
            if (oneRow) attnPrefetchRow(values + (jb + jj) * a.vs, a.dv);
          }
          const T* key = keys + (jb + jj) * a.ks;
          if (pair) {
            float d0, d1;
            attnDot2(q, q + a.qh, key, a.d, d0, d1);
            s[jj] = d0 * a.scale;
            s2[jj] = d1 * a.scale;
          } else {
            s[jj] = attnDot(q, key, a.d) * a.scale;
          }
        }
        const bool use = weigh(h, i, jb, visible, cnt, s);
        const bool use2 = pair && weigh(h + 1, i, jb, visible, cnt, s2);
        if (!use && !use2) continue;  // nothing can carry weight yet
        float* acc = a.acc + h * a.ah + i * a.ai;
        const T* v = values + jb * a.vs;
        const int ahead = first ? rest : 0;
        if (use && use2) {
          attnAccumulate2(s, s2, cnt, v, a.vs, acc, acc + a.ah, a.dv, ahead);
        } else if (use) {
          attnAccumulate(s, cnt, v, a.vs, acc, a.dv, ahead);
        } else {
          attnAccumulate(s2, cnt, v, a.vs, acc + a.ah, a.dv, ahead);
        }
        first = false;
      }
    }
  }
}

inline void attentionImpl(const AttentionArgs& a) {
  switch (a.kvType) {
    case Dtype::bfloat16:
      return attentionTyped<bfloat16_t>(a);
    case Dtype::float16:
      return attentionTyped<float16_t>(a);
    default:
      return attentionTyped<float>(a);
  }
}

}  // namespace
}  // namespace mx::kernels
