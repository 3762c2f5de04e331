// The float32 exponential and sigmoid, and the conversions between float32 and bfloat16,
// compiled for AVX-512, sixteen lanes at a time.
// GCC 12 reports its own AVX-512 intrinsics' undefined-vector idiom as uninitialised.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif
#include <immintrin.h>

#include <cstdint>

#include "platform/mlx/kernels/Bf16Lanes.h"
#include "platform/mlx/kernels/ExpConstants.h"

namespace mx::kernels {

namespace {

using namespace expf32;

// min(hi, x) and max(lo, x) return x when x is NaN, so NaN flows through to the result.
inline __m512 exp16(__m512 x) {
  x = _mm512_min_ps(_mm512_set1_ps(kMaxInput), x);
  x = _mm512_max_ps(_mm512_set1_ps(kMinInput), x);
  const __m512 fn = _mm512_roundscale_ps(_mm512_mul_ps(x, _mm512_set1_ps(kLog2e)),
                                         _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  __m512 r = _mm512_fnmadd_ps(fn, _mm512_set1_ps(kLn2Hi), x);
  r = _mm512_fnmadd_ps(fn, _mm512_set1_ps(kLn2Lo), r);
  __m512 p = _mm512_set1_ps(kP0);
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(kP1));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(kP2));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(kP3));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(kP4));
  p = _mm512_fmadd_ps(p, r, _mm512_set1_ps(kP5));
  const __m512 e = _mm512_add_ps(_mm512_fmadd_ps(p, _mm512_mul_ps(r, r), r), _mm512_set1_ps(1.0f));
  // e * 2^n rounded once, subnormal and overflowing results included.
  return _mm512_scalef_ps(e, fn);
}

inline __m512 sigmoid16(__m512 x) {
  const __m512 one = _mm512_set1_ps(1.0f);
  const __m512 s = _mm512_div_ps(one, _mm512_add_ps(one, exp16(_mm512_abs_ps(x))));
  const __mmask16 negative = _mm512_cmp_ps_mask(x, _mm512_setzero_ps(), _CMP_LT_OQ);
  return _mm512_mask_blend_ps(negative, _mm512_sub_ps(one, s), s);
}

template <__m512 (*F)(__m512)>
void apply(const float* x, float* y, std::size_t n) {
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) _mm512_storeu_ps(y + i, F(_mm512_loadu_ps(x + i)));
  if (i < n) {
    const __mmask16 mask = static_cast<__mmask16>((1u << (n - i)) - 1);
    _mm512_mask_storeu_ps(y + i, mask, F(_mm512_maskz_loadu_ps(mask, x + i)));
  }
}

// Sixteen bfloat16 values widened exactly.
inline __m512 widenBf16x16(__m256i h) {
  return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(h), 16));
}

// v rounded to bfloat16 and widened again.
inline __m512 roundBf16x16(__m512 v) { return widenBf16x16(toBf16x16(_mm512_castps_si512(v))); }

// z = lanes(x, y) over n 16-bit values, sixteen at a time; the tail under a mask.
template <class Lanes>
void pairwise16(const uint16_t* x, const uint16_t* y, uint16_t* z, std::size_t n, Lanes lanes) {
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + i));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(y + i));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(z + i), lanes(a, b));
  }
  if (i < n) {
    const __mmask16 mask = static_cast<__mmask16>((1u << (n - i)) - 1);
    const __m256i a = _mm256_maskz_loadu_epi16(mask, x + i);
    const __m256i b = _mm256_maskz_loadu_epi16(mask, y + i);
    _mm256_mask_storeu_epi16(z + i, mask, lanes(a, b));
  }
}

// The silu chain on sixteen lanes, rounded to bfloat16 bits.
inline __m256i siluMultiply16(__m256i g, __m256i u) {
  const __m512 gf = widenBf16x16(g);
  const __m512 s = roundBf16x16(sigmoid16(gf));
  const __m512 t = roundBf16x16(_mm512_mul_ps(gf, s));
  return toBf16x16(_mm512_castps_si512(_mm512_mul_ps(t, widenBf16x16(u))));
}

// The squared-relu chain on sixteen lanes; max(0, g) keeps a NaN gate, as the AVX2 form.
inline __m256i reluSquaredMultiply16(__m256i g, __m256i u) {
  const __m512 m = _mm512_max_ps(_mm512_setzero_ps(), widenBf16x16(g));
  const __m512 s = roundBf16x16(_mm512_mul_ps(m, m));
  return toBf16x16(_mm512_castps_si512(_mm512_mul_ps(s, widenBf16x16(u))));
}

template <bool Add>
inline __m256i combine16(__m256i a, __m256i b) {
  const __m512 af = widenBf16x16(a), bf = widenBf16x16(b);
  return toBf16x16(_mm512_castps_si512(Add ? _mm512_add_ps(af, bf) : _mm512_mul_ps(af, bf)));
}

}  // namespace

void siluMultiplyBf16Avx512(const uint16_t* g, const uint16_t* u, uint16_t* y, std::size_t n) {
  pairwise16(g, u, y, n, siluMultiply16);
}

void reluSquaredMultiplyBf16Avx512(const uint16_t* g, const uint16_t* u, uint16_t* y, std::size_t n) {
  pairwise16(g, u, y, n, reluSquaredMultiply16);
}

void addBf16Avx512(const uint16_t* x, const uint16_t* y, uint16_t* z, std::size_t n) {
  pairwise16(x, y, z, n, combine16<true>);
}

void multiplyBf16Avx512(const uint16_t* x, const uint16_t* y, uint16_t* z, std::size_t n) {
  pairwise16(x, y, z, n, combine16<false>);
}

namespace {

// z = maximum(x, s) on sixteen 16-bit lanes: the larger one's bits, chosen on the widened values.
template <bool Bf16>
void maximumScalar16(const uint16_t* x, uint16_t s, uint16_t* z, std::size_t n) {
  auto widen = [](__m256i h) { return Bf16 ? widenBf16x16(h) : _mm512_cvtph_ps(h); };
  const __m256i sBits = _mm256_set1_epi16(static_cast<short>(s));
  const __m256i nanBits = _mm256_set1_epi16(static_cast<short>(Bf16 ? 0x7FC0 : 0x7E00));
  const __m512 sf = widen(sBits);
  auto lanes = [&](__m256i xb, __m256i) {
    const __m512 xf = widen(xb);
    const __mmask16 larger = _mm512_cmp_ps_mask(xf, sf, _CMP_GT_OQ);
    const __mmask16 nan = _mm512_cmp_ps_mask(xf, sf, _CMP_UNORD_Q);
    return _mm256_mask_mov_epi16(_mm256_mask_mov_epi16(sBits, larger, xb), nan, nanBits);
  };
  pairwise16(x, x, z, n, lanes);
}

}  // namespace

void maximumScalar16Avx512(const uint16_t* x, uint16_t s, uint16_t* z, std::size_t n, bool bfloat16) {
  if (bfloat16) {
    maximumScalar16<true>(x, s, z, n);
  } else {
    maximumScalar16<false>(x, s, z, n);
  }
}

void floatsToBfloat16Avx512(const float* x, uint16_t* y, std::size_t n) {
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m512i u = _mm512_loadu_si512(x + i);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(y + i), toBf16x16(u));
  }
  if (i < n) {
    const __mmask16 mask = static_cast<__mmask16>((1u << (n - i)) - 1);
    const __m512i u = _mm512_maskz_loadu_epi32(mask, x + i);
    _mm256_mask_storeu_epi16(y + i, mask, toBf16x16(u));
  }
}

void bfloat16ToFloatsAvx512(const uint16_t* x, float* y, std::size_t n) {
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m256i h = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + i));
    _mm512_storeu_si512(y + i, _mm512_slli_epi32(_mm512_cvtepu16_epi32(h), 16));
  }
  if (i < n) {
    const __mmask16 mask = static_cast<__mmask16>((1u << (n - i)) - 1);
    const __m256i h = _mm256_maskz_loadu_epi16(mask, x + i);
    _mm512_mask_storeu_epi32(y + i, mask, _mm512_slli_epi32(_mm512_cvtepu16_epi32(h), 16));
  }
}

void expF32Avx512(const float* x, float* y, std::size_t n) { apply<exp16>(x, y, n); }
void sigmoidF32Avx512(const float* x, float* y, std::size_t n) { apply<sigmoid16>(x, y, n); }

}  // namespace mx::kernels
