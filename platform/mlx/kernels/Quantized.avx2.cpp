// AVX2/FMA quantized mat-vec kernels (x86-64-v3 baseline of the dispatch table).
#include <immintrin.h>

#include <cmath>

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
  const int64_t scalesAhead = qcPrefetchAheadRows(m, kPrefetchBytes);
  qcPrefetchStart(m, n0, n1, kPrefetchBytes);
  for (int r = n0; r < n1; ++r) {
    const uint8_t* row = reinterpret_cast<const uint8_t*>(m.w) + r * rowBytes;
    const int64_t sbase = static_cast<int64_t>(r) * groups;
    qcPrefetchScalesOf(m, r + scalesAhead);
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
  const int64_t scalesAhead = qcPrefetchAheadRows(m, kPrefetchBytes);
  qcPrefetchStart(m, n0, n1, kPrefetchBytes);
  for (int r = n0; r < n1; ++r) {
    const uint8_t* row = reinterpret_cast<const uint8_t*>(m.w) + r * rowBytes;
    const int64_t sbase = static_cast<int64_t>(r) * groups;
    qcPrefetchScalesOf(m, r + scalesAhead);
    convertScales(m.scales, m.scaleType, sbase, groups, sv);
    convertScales(m.biases, m.scaleType, sbase, groups, bv);
    __m256 biasTotal = _mm256_setzero_ps();
    int g = 0;
    for (; g + 8 <= groups; g += 8) {
      biasTotal = _mm256_fmadd_ps(_mm256_load_ps(bv + g), _mm256_loadu_ps(digits.groupSum + g),
                                  biasTotal);
    }
    float biasTail = 0.0f;
    for (; g < groups; ++g) biasTail += bv[g] * digits.groupSum[g];
    for (int b = 0; b < blocks; ++b) sd[b] = sv[b / blocksPerGroup] * digits.blockScale[b];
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
    a.out[r] = hsum256(_mm256_add_ps(_mm256_add_ps(total0, total1), biasTotal)) + biasTail;
  }
}

inline float hmax256(__m256 v) {
  __m128 s = _mm_max_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  s = _mm_max_ps(s, _mm_movehl_ps(s, s));
  s = _mm_max_ss(s, _mm_shuffle_ps(s, s, 1));
  return _mm_cvtss_f32(s);
}

// Four vectors of 32-bit integers that fit a signed byte, as 32 bytes in their order.
inline __m256i packBytes(__m256i a, __m256i b, __m256i c, __m256i d) {
  const __m256i p = _mm256_packs_epi16(_mm256_packs_epi32(a, b), _mm256_packs_epi32(c, d));
  return _mm256_permutevar8x32_epi32(p, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

}  // namespace

// The digits of x in the nibble order of packed 4-bit codes (see QmvDigits); false when x
// holds a non-finite value, which only the float kernels carry through, or a block's largest
// magnitude is so small that its digit scale would leave the normal range.
bool prepareDigitsAvx2(const float* x, int k, int groupSize, int8_t* digits, float* blockScale,
                       float* groupSum) {
  const int blocks = k / 64;
  const int blocksPerGroup = groupSize / 64;
  const __m256 absMask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
  const __m256i half = _mm256_set1_epi32(64), mask7 = _mm256_set1_epi32(127);
  for (int b = 0; b < blocks; ++b) {
    const float* xb = x + static_cast<int64_t>(b) * 64;
    __m256 v[8];
    for (int i = 0; i < 8; ++i) v[i] = _mm256_loadu_ps(xb + 8 * i);
    __m256 mag = _mm256_and_ps(v[0], absMask);
    for (int i = 1; i < 8; ++i) mag = _mm256_max_ps(mag, _mm256_and_ps(v[i], absMask));
    const __m256 sum =
        _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(v[0], v[1]), _mm256_add_ps(v[2], v[3])),
                      _mm256_add_ps(_mm256_add_ps(v[4], v[5]), _mm256_add_ps(v[6], v[7])));
    // max_ps passes its second operand on NaN: the sum catches what the maximum drops.
    const float maxAbs = hmax256(mag), total = hsum256(sum);
    if (!(maxAbs <= 3.0e38f) || !(std::fabs(total) < INFINITY)) return false;
    if (maxAbs > 0.0f && maxAbs < 1.0e-30f) return false;
    const float scale = maxAbs / (126.0f * 16384.0f);
    const __m256 inv = _mm256_set1_ps(scale > 0.0f ? 1.0f / scale : 0.0f);
    blockScale[b] = scale;
    if (b % blocksPerGroup == 0) groupSum[b / blocksPerGroup] = 0.0f;
    groupSum[b / blocksPerGroup] += total;
    // Evens, then odds, of the block's columns, each in column order.
    for (int parity = 0; parity < 2; ++parity) {
      __m256i d0[4], d1[4], d2[4];
      for (int j = 0; j < 4; ++j) {
        const __m256 pick = parity == 0 ? _mm256_shuffle_ps(v[2 * j], v[2 * j + 1], 0x88)
                                        : _mm256_shuffle_ps(v[2 * j], v[2 * j + 1], 0xDD);
        const __m256 ordered =
            _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(pick), 0xD8));
        // |y| <= 126 * 2^14 (within rounding of the reciprocal), so every digit fits a byte.
        const __m256i y = _mm256_cvtps_epi32(_mm256_mul_ps(ordered, inv));
        d0[j] = _mm256_sub_epi32(_mm256_and_si256(_mm256_add_epi32(y, half), mask7), half);
        const __m256i y1 = _mm256_srai_epi32(_mm256_sub_epi32(y, d0[j]), 7);
        d1[j] = _mm256_sub_epi32(_mm256_and_si256(_mm256_add_epi32(y1, half), mask7), half);
        d2[j] = _mm256_srai_epi32(_mm256_sub_epi32(y1, d1[j]), 7);
      }
      int8_t* q = digits + static_cast<int64_t>(b / 2) * 384 + (b % 2) * 32 + parity * 64;
      auto store = [](int8_t* at, __m256i bytes) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(at), bytes);
      };
      store(q, packBytes(d2[0], d2[1], d2[2], d2[3]));
      store(q + 128, packBytes(d1[0], d1[1], d1[2], d1[3]));
      store(q + 256, packBytes(d0[0], d0[1], d0[2], d0[3]));
    }
  }
  return true;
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
};
}  // namespace

void gemmPanelAvx2(const float* x, int64_t ldx, int rows, const float* panel, int k, float* c,
                   int64_t ldc, int cols) {
  gemmPanelImpl<Avx2Lanes>(x, ldx, rows, panel, k, c, ldc, cols);
}

}  // namespace mx::kernels
