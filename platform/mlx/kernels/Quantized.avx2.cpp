// AVX2/FMA quantized mat-vec kernels (x86-64-v3 baseline of the dispatch table).
#include <immintrin.h>

#include <cmath>
#include <cstring>
#include <type_traits>

#include "platform/mlx/kernels/Bf16Lanes.h"
#include "platform/mlx/kernels/GemmPanel.h"
#include "platform/mlx/kernels/QmvAvx.h"

namespace mx::kernels {

namespace {

constexpr int kGroupBlock = 512;
constexpr int64_t kPrefetchBytes = 2048;

inline float hsum256(__m256 v) {
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_shuffle_ps(s, s, 1));
  return _mm_cvtss_f32(s);
}

// R rows of x at once (R <= 2 keeps every accumulator in a register). Each 32-code chunk
// is unpacked once, dequantised in registers (s * q + b) and multiplied into four independent
// accumulators per row; xPerm matches the nibble order of the packed bytes.
template <int R>
void qmv4Rows(const QmvArgs& a, int mb, int n0, int n1) {
  const QuantizedMatrix& m = *a.m;
  const int groups = m.k / m.groupSize;
  const int chunksPerGroup = m.groupSize / 32;
  const int64_t rowBytes = m.k / 2;
  const __m128i low = _mm_set1_epi8(0x0F);
  const float* xp[R];
  for (int i = 0; i < R; ++i) xp[i] = a.xPerm + static_cast<int64_t>(mb + i) * m.k;
  float sv[kGroupBlock], bv[kGroupBlock];
  const QcScalePrefetch prefetchScales(m, kPrefetchBytes);
  qcPrefetchStart(m, n0, n1, kPrefetchBytes);
  for (int r = n0; r < n1; ++r) {
    const uint8_t* row = reinterpret_cast<const uint8_t*>(m.w) + r * rowBytes;
    const int64_t sbase = static_cast<int64_t>(r) * groups;
    prefetchScales(r);
    __m256 acc[R][4];
    for (int i = 0; i < R; ++i) {
      for (int j = 0; j < 4; ++j) acc[i][j] = _mm256_setzero_ps();
    }
    for (int g = 0; g < groups; ++g) {
      if (g % kGroupBlock == 0) {
        int count = groups - g < kGroupBlock ? groups - g : kGroupBlock;
        convertScales(m.scales, m.scaleType, sbase + g, count, sv);
        convertScales(m.biases, m.scaleType, sbase + g, count, bv);
      }
      const __m256 sc = _mm256_set1_ps(sv[g % kGroupBlock]);
      const __m256 bi = _mm256_set1_ps(bv[g % kGroupBlock]);
      for (int c = 0; c < chunksPerGroup; ++c) {
        const int64_t chunk = static_cast<int64_t>(g) * chunksPerGroup + c;
        // One prefetch per cache line, a few rows ahead of the stream.
        if ((chunk & 3) == 0)
          _mm_prefetch(reinterpret_cast<const char*>(row + chunk * 16 + kPrefetchBytes),
                       _MM_HINT_T0);
        __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + chunk * 16));
        __m128i lo = _mm_and_si128(bytes, low);
        __m128i hi = _mm_and_si128(_mm_srli_epi16(bytes, 4), low);
        __m256 w0 = _mm256_fmadd_ps(_mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(lo)), sc, bi);
        __m256 w1 = _mm256_fmadd_ps(_mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_srli_si128(lo, 8))),
                                    sc, bi);
        __m256 w2 = _mm256_fmadd_ps(_mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(hi)), sc, bi);
        __m256 w3 = _mm256_fmadd_ps(_mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_srli_si128(hi, 8))),
                                    sc, bi);
        for (int i = 0; i < R; ++i) {
          const float* x = xp[i] + chunk * 32;
          acc[i][0] = _mm256_fmadd_ps(w0, _mm256_loadu_ps(x), acc[i][0]);
          acc[i][1] = _mm256_fmadd_ps(w1, _mm256_loadu_ps(x + 8), acc[i][1]);
          acc[i][2] = _mm256_fmadd_ps(w2, _mm256_loadu_ps(x + 16), acc[i][2]);
          acc[i][3] = _mm256_fmadd_ps(w3, _mm256_loadu_ps(x + 24), acc[i][3]);
        }
      }
    }
    for (int i = 0; i < R; ++i) {
      __m256 t =
          _mm256_add_ps(_mm256_add_ps(acc[i][0], acc[i][1]), _mm256_add_ps(acc[i][2], acc[i][3]));
      a.out[static_cast<int64_t>(mb + i) * a.ldo + r] = hsum256(t);
    }
  }
}

// Lane i of the result is the horizontal reduction by `op` of v[i], i < 8, in the order hsum256
// adds the lanes e0..e7 of one vector, ((e0 + e4) + (e2 + e6)) + ((e1 + e5) + (e3 + e7)), so a
// sum has the bits hsum256 gives it.
template <class Op>
inline __m256 reduce8(const __m256* v, Op op) {
  __m256 a[4], b[2];
  // a[i] = [v(2i) lanes j . j + 4 | v(2i + 1) lanes j . j + 4], j < 4.
  for (int i = 0; i < 4; ++i) {
    a[i] = op(_mm256_permute2f128_ps(v[2 * i], v[2 * i + 1], 0x20),
              _mm256_permute2f128_ps(v[2 * i], v[2 * i + 1], 0x31));
  }
  // b[i]: low half [a(2i) 0 . 2, 1 . 3, a(2i + 1) 0 . 2, 1 . 3], high half the same of the
  // second vector each a holds.
  for (int i = 0; i < 2; ++i) {
    b[i] = op(_mm256_shuffle_ps(a[2 * i], a[2 * i + 1], 0x44),
              _mm256_shuffle_ps(a[2 * i], a[2 * i + 1], 0xEE));
  }
  // Low half vectors 0, 2, 4, 6, high half 1, 3, 5, 7.
  const __m256 c = op(_mm256_shuffle_ps(b[0], b[1], 0x88), _mm256_shuffle_ps(b[0], b[1], 0xDD));
  return _mm256_permutevar8x32_ps(c, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

// Integer dot products of one block of 64 packed 4-bit codes with the digits of x (see
// QmvDigits): the low nibbles of the block's 32 bytes are its even columns, the high nibbles
// its odd ones. Unsigned-by-signed byte products summed in pairs give 16-bit lanes of at most
// 4 * 15 * 126, which the pairwise 16-bit products then weight by 2^14, 2^7 and 1 for the
// three digits: each 32-bit lane holds code * y exactly summed over 8 columns.
inline __m256i blockDot(const uint8_t* codes, const int8_t* d, __m256i nibble) {
  const __m256i packed = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(codes));
  const __m256i lo = _mm256_and_si256(packed, nibble);
  const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(packed, 4), nibble);
  auto load = [](const int8_t* q) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q)); };
  auto digit = [&](const int8_t* plane) {
    return _mm256_add_epi16(_mm256_maddubs_epi16(lo, load(plane)),
                            _mm256_maddubs_epi16(hi, load(plane + 64)));
  };
  const __m256i s2 = digit(d), s1 = digit(d + 128), s0 = digit(d + 256);
  return _mm256_add_epi32(
      _mm256_add_epi32(_mm256_madd_epi16(s2, _mm256_set1_epi16(1 << 14)),
                       _mm256_madd_epi16(s1, _mm256_set1_epi16(1 << 7))),
      _mm256_madd_epi16(s0, _mm256_set1_epi16(1)));
}

// One x row as digits against rows of 4-bit codes in groups of G (64 or 128) columns: per
// block, the exact integer sum times its group scale and digit scale; the biases add
// bias * sum(x) per group. The row length is a multiple of 128, so blocks come in pairs.
template <int G>
void qmv4Digits(const QmvArgs& a, int n0, int n1) {
  const QuantizedMatrix& m = *a.m;
  const int groups = m.k / G;
  const int blocks = m.k / 64;
  constexpr int blocksPerGroup = G / 64;
  const int64_t rowBytes = m.k / 2;
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  const QmvDigits& digits = *a.digits;
  // At most 32768 columns: 512 blocks.
  alignas(32) float sv[512], bv[512], sd[512];
  __m256 totals[8];
  alignas(32) float tails[8];
  auto add = [](__m256 p, __m256 q) { return _mm256_add_ps(p, q); };
  const bool wholeRounds = groups % 8 == 0 && scales8Apply(m.scaleType);
  const QcScalePrefetch prefetchScales(m, kPrefetchBytes);
  qcPrefetchStart(m, n0, n1, kPrefetchBytes);
  for (int r = n0; r < n1; ++r) {
    const uint8_t* row = reinterpret_cast<const uint8_t*>(m.w) + r * rowBytes;
    const int64_t sbase = static_cast<int64_t>(r) * groups;
    prefetchScales(r);
    __m256 biasTotal = _mm256_setzero_ps();
    float biasTail = 0.0f;
    if (wholeRounds) {
      // Eight groups at a time straight from the scale rows: the same products and running
      // bias sum as the staged form below, without the staging.
      for (int g = 0; g < groups; g += 8) {
        const __m256 s = scales8(m.scales, m.scaleType, sbase + g);
        biasTotal = _mm256_fmadd_ps(scales8(m.biases, m.scaleType, sbase + g),
                                    _mm256_loadu_ps(digits.groupSum + g), biasTotal);
        const int b = g * blocksPerGroup;
        if constexpr (blocksPerGroup == 1) {
          _mm256_store_ps(sd + b, _mm256_mul_ps(s, _mm256_loadu_ps(digits.blockScale + b)));
        } else {
          const __m256 lo = _mm256_permutevar8x32_ps(s, _mm256_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3));
          const __m256 hi = _mm256_permutevar8x32_ps(s, _mm256_setr_epi32(4, 4, 5, 5, 6, 6, 7, 7));
          _mm256_store_ps(sd + b, _mm256_mul_ps(lo, _mm256_loadu_ps(digits.blockScale + b)));
          _mm256_store_ps(sd + b + 8, _mm256_mul_ps(hi, _mm256_loadu_ps(digits.blockScale + b + 8)));
        }
      }
    } else {
      convertScales(m.scales, m.scaleType, sbase, groups, sv);
      convertScales(m.biases, m.scaleType, sbase, groups, bv);
      int g = 0;
      for (; g + 8 <= groups; g += 8) {
        biasTotal = _mm256_fmadd_ps(_mm256_load_ps(bv + g), _mm256_loadu_ps(digits.groupSum + g),
                                    biasTotal);
      }
      for (; g < groups; ++g) biasTail += bv[g] * digits.groupSum[g];
      for (int b = 0; b < blocks; ++b) sd[b] = sv[b / blocksPerGroup] * digits.blockScale[b];
    }
    __m256 total0 = _mm256_setzero_ps(), total1 = _mm256_setzero_ps();
    for (int b = 0; b < blocks; b += 2) {
      // One request per line consumed, a few rows ahead.
      _mm_prefetch(reinterpret_cast<const char*>(row + b * 32 + kPrefetchBytes), _MM_HINT_T0);
      const int8_t* d = digits.digits + static_cast<int64_t>(b / 2) * 384;
      total0 = _mm256_fmadd_ps(_mm256_cvtepi32_ps(blockDot(row + b * 32, d, nibble)),
                               _mm256_broadcast_ss(sd + b), total0);
      total1 = _mm256_fmadd_ps(_mm256_cvtepi32_ps(blockDot(row + b * 32 + 32, d + 32, nibble)),
                               _mm256_broadcast_ss(sd + b + 1), total1);
    }
    // Rows are summed across in eights (reduce8 adds the lanes as hsum256 does), so no row
    // ends on a chain of dependent shuffles and adds of its own.
    const int slot = (r - n0) & 7;
    totals[slot] = _mm256_add_ps(_mm256_add_ps(total0, total1), biasTotal);
    tails[slot] = biasTail;
    if (slot == 7 || r + 1 == n1) {
      for (int i = slot + 1; i < 8; ++i) totals[i] = _mm256_setzero_ps();
      const __m256 sums = _mm256_add_ps(reduce8(totals, add), _mm256_load_ps(tails));
      float* at = a.out + (r - slot);
      if (slot == 7) {
        _mm256_storeu_ps(at, sums);
      } else {
        _mm256_maskstore_ps(at, _mm256_cmpgt_epi32(_mm256_set1_epi32(slot + 1),
                                                   _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7)),
                            sums);
      }
    }
  }
}

// Two vectors of 16-bit integers, each the 32-bit packing of two of four vectors of values
// that fit a signed byte (_mm256_packs_epi32(a, b)), as the four's 32 bytes in their order.
inline __m256i packWords(__m256i ab, __m256i cd) {
  return _mm256_permutevar8x32_epi32(_mm256_packs_epi16(ab, cd),
                                     _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

// Four vectors of 32-bit integers that fit a signed byte, as 32 bytes in their order.
inline __m256i packBytes(__m256i a, __m256i b, __m256i c, __m256i d) {
  return packWords(_mm256_packs_epi32(a, b), _mm256_packs_epi32(c, d));
}

// Eight values of x from float32, or from bfloat16 bits widened exactly.
inline __m256 load8(const float* x) { return _mm256_loadu_ps(x); }
inline __m256 load8(const uint16_t* x) {
  const __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x));
  return _mm256_castsi256_ps(_mm256_slli_epi32(_mm256_cvtepu16_epi32(h), 16));
}

// The digits of the even (kParity 0) or odd columns of one block of 64 values xb, each in
// column order, at q, q + 128 and q + 256 (D2, D1, D0). y = D2 2^14 + D1 2^7 + D0 with D0, D1 in
// [-64, 63]: D0 + 64 = (y + 64) mod 128 and, with u = y + 64 + 64 * 2^7, D1 + 64 = (u >> 7) mod
// 128 and D2 = u >> 14. u >> 7 fits 16 bits, so D1 and D2 are taken from it once packed.
template <int kParity>
inline void writeDigits(const float* xb, __m256 inv, int8_t* q) {
  __m256i d0[4], high[4];
#pragma GCC unroll 4
  for (int j = 0; j < 4; ++j) {
    const __m256 a = _mm256_loadu_ps(xb + 16 * j), b = _mm256_loadu_ps(xb + 16 * j + 8);
    const __m256 pick = _mm256_shuffle_ps(a, b, kParity == 0 ? 0x88 : 0xDD);
    const __m256 ordered = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(pick), 0xD8));
    // |y| <= 126 * 2^14 (within rounding of the reciprocal), so every digit fits a byte.
    const __m256i y = _mm256_cvtps_epi32(_mm256_mul_ps(ordered, inv));
    d0[j] = _mm256_and_si256(_mm256_add_epi32(y, _mm256_set1_epi32(64)), _mm256_set1_epi32(127));
    high[j] = _mm256_srai_epi32(_mm256_add_epi32(y, _mm256_set1_epi32(64 + (64 << 7))), 7);
  }
  const __m256i h01 = _mm256_packs_epi32(high[0], high[1]);
  const __m256i h23 = _mm256_packs_epi32(high[2], high[3]);
  const __m256i low7 = _mm256_set1_epi16(127), bias = _mm256_set1_epi8(64);
  auto store = [](int8_t* at, __m256i bytes) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(at), bytes);
  };
  store(q, packWords(_mm256_srai_epi16(h01, 7), _mm256_srai_epi16(h23, 7)));
  store(q + 128, _mm256_sub_epi8(
                     packWords(_mm256_and_si256(h01, low7), _mm256_and_si256(h23, low7)), bias));
  store(q + 256, _mm256_sub_epi8(packBytes(d0[0], d0[1], d0[2], d0[3]), bias));
}

// The digits of x in the nibble order of packed 4-bit codes (see QmvDigits); false when x
// holds a non-finite value, which only the float kernels carry through, or a block's largest
// magnitude is so small that its digit scale would leave the normal range. Rounds of 8 blocks
// take every block's largest magnitude and sum at once (see reduce8), then write the blocks'
// digits. A bfloat16 x gives the digits of its float32 widening.
template <class In>
bool prepareDigits(const In* x, int k, int groupSize, int8_t* digits, float* blockScale,
                   float* groupSum) {
  askForLines(x, k, digits);
  const int blocks = k / 64;  // even: k is a multiple of 128
  const bool pairs = groupSize == 128;
  const __m256 absMask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
  auto add = [](__m256 p, __m256 q) { return _mm256_add_ps(p, q); };
  auto max = [](__m256 p, __m256 q) { return _mm256_max_ps(p, q); };
  alignas(32) float inverse[8], sums[8];
  // A bfloat16 x is widened once, in the first pass over a round, for the second.
  alignas(32) float wide[std::is_same_v<In, float> ? 1 : 8 * 64];
  for (int b0 = 0; b0 < blocks; b0 += 8) {
    const int count = blocks - b0 < 8 ? blocks - b0 : 8;
    __m256 mag[8], sum[8];
    for (int i = 0; i < 8; ++i) {
      if (i >= count) {
        mag[i] = sum[i] = _mm256_setzero_ps();
        continue;
      }
      const In* xb = x + static_cast<int64_t>(b0 + i) * 64;
      __m256 v[8];
      for (int j = 0; j < 8; ++j) {
        v[j] = load8(xb + 8 * j);
        if constexpr (!std::is_same_v<In, float>) _mm256_store_ps(wide + i * 64 + 8 * j, v[j]);
      }
      mag[i] = _mm256_and_ps(v[0], absMask);
      for (int j = 1; j < 8; ++j) mag[i] = _mm256_max_ps(mag[i], _mm256_and_ps(v[j], absMask));
      sum[i] = _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(v[0], v[1]), _mm256_add_ps(v[2], v[3])),
                             _mm256_add_ps(_mm256_add_ps(v[4], v[5]), _mm256_add_ps(v[6], v[7])));
    }
    const __m256 maxAbs = reduce8(mag, max), total = reduce8(sum, add);
    // max_ps passes its second operand on NaN: the sum catches what the maximum drops.
    const __m256 inRange = _mm256_cmp_ps(maxAbs, _mm256_set1_ps(3.0e38f), _CMP_LE_OQ);
    const __m256 finite =
        _mm256_cmp_ps(_mm256_and_ps(total, absMask), _mm256_set1_ps(INFINITY), _CMP_LT_OQ);
    const __m256 positive = _mm256_cmp_ps(maxAbs, _mm256_setzero_ps(), _CMP_GT_OQ);
    const __m256 tiny =
        _mm256_and_ps(positive, _mm256_cmp_ps(maxAbs, _mm256_set1_ps(1.0e-30f), _CMP_LT_OQ));
    const int lanes = (1 << count) - 1;
    if ((_mm256_movemask_ps(_mm256_andnot_ps(tiny, _mm256_and_ps(inRange, finite))) & lanes) !=
        lanes) {
      return false;
    }
    const __m256 scale = _mm256_div_ps(maxAbs, _mm256_set1_ps(126.0f * 16384.0f));
    _mm256_store_ps(inverse, _mm256_and_ps(positive, _mm256_div_ps(_mm256_set1_ps(1.0f), scale)));
    _mm256_store_ps(sums, total);
    const __m256i keep = _mm256_cmpgt_epi32(_mm256_set1_epi32(count),
                                            _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    _mm256_maskstore_ps(blockScale + b0, keep, scale);
    // As a running sum from zero over each group's blocks.
    for (int i = 0; i < count; i += 2) {
      const int b = b0 + i;
      if (pairs) {
        groupSum[b / 2] = (0.0f + sums[i]) + sums[i + 1];
      } else {
        groupSum[b] = 0.0f + sums[i];
        groupSum[b + 1] = 0.0f + sums[i + 1];
      }
    }
    for (int i = 0; i < count; ++i) {
      const int b = b0 + i;
      const float* xb;
      if constexpr (std::is_same_v<In, float>) {
        xb = x + static_cast<int64_t>(b) * 64;
      } else {
        xb = wide + i * 64;
      }
      const __m256 inv = _mm256_set1_ps(inverse[i]);
      // Block pair b / 2: per digit, the evens of both blocks, then their odds.
      int8_t* q = digits + static_cast<int64_t>(b / 2) * 384 + (b % 2) * 32;
      writeDigits<0>(xb, inv, q);
      writeDigits<1>(xb, inv, q + 64);
    }
  }
  return true;
}

}  // namespace

bool prepareDigitsAvx2(const float* x, int k, int groupSize, int8_t* digits, float* blockScale,
                       float* groupSum) {
  return prepareDigits(x, k, groupSize, digits, blockScale, groupSum);
}

bool prepareDigitsBf16Avx2(const uint16_t* x, int k, int groupSize, int8_t* digits,
                           float* blockScale, float* groupSum) {
  return prepareDigits(x, k, groupSize, digits, blockScale, groupSum);
}

void qmvAffine4Avx2(const QmvArgs& a, int n0, int n1) {
  if (a.digits && a.m->groupSize == 64) return qmv4Digits<64>(a, n0, n1);
  if (a.digits && a.m->groupSize == 128) return qmv4Digits<128>(a, n0, n1);
  int mb = 0;
  for (; mb + 2 <= a.rows; mb += 2) qmv4Rows<2>(a, mb, n0, n1);
  if (mb < a.rows) qmv4Rows<1>(a, mb, n0, n1);
}

void qmvGenericAvx2(const QmvArgs& a, int n0, int n1) { qmvGenericImpl(a, n0, n1); }

void dequantizeRowsAvx2(const QuantizedMatrix& m, int n0, int n1, float* out) {
  dequantizeRowsImpl(m, n0, n1, out);
}

namespace {
// 16 ymm registers: 6 x 2 accumulators, two panel vectors and the broadcast.
struct Avx2Lanes {
  using Vec = __m256;
  static constexpr int kWidth = 8;
  static constexpr int kMr = 6;
  static Vec zero() { return _mm256_setzero_ps(); }
  static Vec load(const float* p) { return _mm256_load_ps(p); }
  static Vec broadcast(const float* p) { return _mm256_broadcast_ss(p); }
  static Vec fma(Vec a, Vec b, Vec c) { return _mm256_fmadd_ps(a, b, c); }
  static void store(float* p, Vec v, int valid) {
    if (valid >= kWidth) return _mm256_storeu_ps(p, v);
    const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    _mm256_maskstore_ps(p, _mm256_cmpgt_epi32(_mm256_set1_epi32(valid), lanes), v);
  }
  // Rounded to bfloat16 as floatsToBfloat16 rounds.
  static void store(uint16_t* p, Vec v, int valid) {
    const __m128i h = narrow8(toBf16x8(_mm256_castps_si256(v)));
    if (valid >= kWidth) return _mm_storeu_si128(reinterpret_cast<__m128i*>(p), h);
    alignas(16) uint16_t part[kWidth];
    _mm_store_si128(reinterpret_cast<__m128i*>(part), h);
    std::memcpy(p, part, static_cast<std::size_t>(valid) * sizeof(uint16_t));
  }
};
}  // namespace

void gemmPanelAvx2(const float* x, int64_t ldx, int rows, const float* panel, int k, float* c,
                   int64_t ldc, int cols) {
  gemmPanelImpl<Avx2Lanes>(x, ldx, rows, panel, k, c, ldc, cols);
}

void gemmPanelBf16OutAvx2(const float* x, int64_t ldx, int rows, const float* panel, int k,
                          uint16_t* c, int64_t ldc, int cols) {
  gemmPanelImpl<Avx2Lanes, uint16_t>(x, ldx, rows, panel, k, c, ldc, cols);
}

}  // namespace mx::kernels
