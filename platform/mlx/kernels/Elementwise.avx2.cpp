// The float32 exponential and sigmoid, and the conversions between float32 and bfloat16,
// compiled for AVX2 with FMA, eight lanes at a time.
#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "platform/mlx/kernels/Bf16Lanes.h"
#include "platform/mlx/kernels/ExpConstants.h"

namespace mx::kernels {

namespace {

using namespace expf32;

// min(hi, x) and max(lo, x) return x when x is NaN, so NaN flows through to the result.
inline __m256 exp8(__m256 x) {
  x = _mm256_min_ps(_mm256_set1_ps(kMaxInput), x);
  x = _mm256_max_ps(_mm256_set1_ps(kMinInput), x);
  const __m256 fn = _mm256_round_ps(_mm256_mul_ps(x, _mm256_set1_ps(kLog2e)),
                                    _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
  __m256 r = _mm256_fnmadd_ps(fn, _mm256_set1_ps(kLn2Hi), x);
  r = _mm256_fnmadd_ps(fn, _mm256_set1_ps(kLn2Lo), r);
  __m256 p = _mm256_set1_ps(kP0);
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(kP1));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(kP2));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(kP3));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(kP4));
  p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(kP5));
  const __m256 e = _mm256_add_ps(_mm256_fmadd_ps(p, _mm256_mul_ps(r, r), r), _mm256_set1_ps(1.0f));
  // 2^n as two factors 2^n1 * 2^n2, each a normal float, so a subnormal result rounds once.
  const __m256i n = _mm256_cvtps_epi32(fn);
  const __m256i n1 = _mm256_srai_epi32(n, 1);
  const __m256i n2 = _mm256_sub_epi32(n, n1);
  const __m256i bias = _mm256_set1_epi32(127);
  const __m256 s1 = _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_add_epi32(n1, bias), 23));
  const __m256 s2 = _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_add_epi32(n2, bias), 23));
  return _mm256_mul_ps(_mm256_mul_ps(e, s1), s2);
}

inline __m256 sigmoid8(__m256 x) {
  const __m256 one = _mm256_set1_ps(1.0f);
  const __m256 absX = _mm256_andnot_ps(_mm256_set1_ps(-0.0f), x);
  const __m256 s = _mm256_div_ps(one, _mm256_add_ps(one, exp8(absX)));
  const __m256 negative = _mm256_cmp_ps(x, _mm256_setzero_ps(), _CMP_LT_OQ);
  return _mm256_blendv_ps(_mm256_sub_ps(one, s), s, negative);
}

template <__m256 (*F)(__m256)>
void apply(const float* x, float* y, std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) _mm256_storeu_ps(y + i, F(_mm256_loadu_ps(x + i)));
  if (i < n) {
    const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    const __m256i mask = _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(n - i)), lane);
    _mm256_maskstore_ps(y + i, mask, F(_mm256_maskload_ps(x + i, mask)));
  }
}

// Eight bfloat16 values widened exactly.
inline __m256 widenBf16x8(__m128i h) {
  return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(h), 16));
}

// v rounded to bfloat16 and widened again.
inline __m256 roundBf16x8(__m256 v) {
  return _mm256_castsi256_ps(_mm256_slli_epi32(toBf16x8(_mm256_castps_si256(v)), 16));
}

// z = lanes(x, y) over n 16-bit values, eight at a time; the tail through a padded block.
template <class Lanes>
void pairwise16(const uint16_t* x, const uint16_t* y, uint16_t* z, std::size_t n, Lanes lanes) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(z + i), lanes(a, b));
  }
  if (i < n) {
    alignas(16) uint16_t at[8] = {}, bt[8] = {}, zt[8];
    std::memcpy(at, x + i, (n - i) * sizeof(uint16_t));
    std::memcpy(bt, y + i, (n - i) * sizeof(uint16_t));
    _mm_store_si128(reinterpret_cast<__m128i*>(zt),
                    lanes(_mm_load_si128(reinterpret_cast<const __m128i*>(at)),
                          _mm_load_si128(reinterpret_cast<const __m128i*>(bt))));
    std::memcpy(z + i, zt, (n - i) * sizeof(uint16_t));
  }
}

// The silu chain on eight lanes, rounded to bfloat16 bits.
inline __m128i siluMultiply8(__m128i g, __m128i u) {
  const __m256 gf = widenBf16x8(g);
  const __m256 s = roundBf16x8(sigmoid8(gf));
  const __m256 t = roundBf16x8(_mm256_mul_ps(gf, s));
  return narrow8(toBf16x8(_mm256_castps_si256(_mm256_mul_ps(t, widenBf16x8(u)))));
}

// The squared-relu chain on eight lanes. max(0, g) keeps a NaN gate (the chain's NaN), and
// turns −0 into +0 or keeps it, which the square does not tell apart.
inline __m128i reluSquaredMultiply8(__m128i g, __m128i u) {
  const __m256 m = _mm256_max_ps(_mm256_setzero_ps(), widenBf16x8(g));
  const __m256 s = roundBf16x8(_mm256_mul_ps(m, m));
  return narrow8(toBf16x8(_mm256_castps_si256(_mm256_mul_ps(s, widenBf16x8(u)))));
}

template <bool Add>
inline __m128i combine8(__m128i a, __m128i b) {
  const __m256 af = widenBf16x8(a), bf = widenBf16x8(b);
  return narrow8(toBf16x8(_mm256_castps_si256(Add ? _mm256_add_ps(af, bf) : _mm256_mul_ps(af, bf))));
}

}  // namespace

void siluMultiplyBf16Avx2(const uint16_t* g, const uint16_t* u, uint16_t* y, std::size_t n) {
  pairwise16(g, u, y, n, siluMultiply8);
}

void reluSquaredMultiplyBf16Avx2(const uint16_t* g, const uint16_t* u, uint16_t* y, std::size_t n) {
  pairwise16(g, u, y, n, reluSquaredMultiply8);
}

void addBf16Avx2(const uint16_t* x, const uint16_t* y, uint16_t* z, std::size_t n) {
  pairwise16(x, y, z, n, combine8<true>);
}

void multiplyBf16Avx2(const uint16_t* x, const uint16_t* y, uint16_t* z, std::size_t n) {
  pairwise16(x, y, z, n, combine8<false>);
}

namespace {

// z = maximum(x, s) on eight 16-bit lanes: the larger one's bits, chosen on the widened values.
template <bool Bf16>
void maximumScalar16(const uint16_t* x, uint16_t s, uint16_t* z, std::size_t n) {
  auto widen = [](__m128i h) { return Bf16 ? widenBf16x8(h) : _mm256_cvtph_ps(h); };
  // Eight 32-bit lane masks as eight 16-bit ones.
  auto narrowMask = [](__m256 m) {
    const __m256i v = _mm256_castps_si256(m);
    return _mm_packs_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  };
  const __m128i sBits = _mm_set1_epi16(static_cast<short>(s));
  const __m128i nanBits = _mm_set1_epi16(static_cast<short>(Bf16 ? 0x7FC0 : 0x7E00));
  const __m256 sf = widen(sBits);
  auto lanes = [&](__m128i xb, __m128i) {
    const __m256 xf = widen(xb);
    const __m128i larger = narrowMask(_mm256_cmp_ps(xf, sf, _CMP_GT_OQ));
    const __m128i nan = narrowMask(_mm256_cmp_ps(xf, sf, _CMP_UNORD_Q));
    return _mm_blendv_epi8(_mm_blendv_epi8(sBits, xb, larger), nanBits, nan);
  };
  pairwise16(x, x, z, n, lanes);
}

}  // namespace

void maximumScalar16Avx2(const uint16_t* x, uint16_t s, uint16_t* z, std::size_t n, bool bfloat16) {
  if (bfloat16) {
    maximumScalar16<true>(x, s, z, n);
  } else {
    maximumScalar16<false>(x, s, z, n);
  }
}

void floatsToBfloat16Avx2(const float* x, uint16_t* y, std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256i u = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(x + i));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(y + i), narrow8(toBf16x8(u)));
  }
  if (i < n) {
    alignas(32) uint32_t in[8] = {};
    alignas(16) uint16_t out[8];
    std::memcpy(in, x + i, (n - i) * sizeof(float));
    _mm_store_si128(reinterpret_cast<__m128i*>(out),
                    narrow8(toBf16x8(_mm256_load_si256(reinterpret_cast<const __m256i*>(in)))));
    std::memcpy(y + i, out, (n - i) * sizeof(uint16_t));
  }
}

void bfloat16ToFloatsAvx2(const uint16_t* x, float* y, std::size_t n) {
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + i));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(y + i),
                        _mm256_slli_epi32(_mm256_cvtepu16_epi32(h), 16));
  }
  for (; i < n; ++i) {
    const uint32_t u = static_cast<uint32_t>(x[i]) << 16;
    std::memcpy(y + i, &u, sizeof u);
  }
}

void expF32Avx2(const float* x, float* y, std::size_t n) { apply<exp8>(x, y, n); }
void sigmoidF32Avx2(const float* x, float* y, std::size_t n) { apply<sigmoid8>(x, y, n); }

}  // namespace mx::kernels
