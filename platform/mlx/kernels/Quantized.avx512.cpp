// AVX-512 quantized mat-vec kernels, chosen at run time where the processor has them.
// GCC 12 reports its own AVX-512 intrinsics' undefined-vector idiom as uninitialised.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#include <cmath>

#include "platform/mlx/kernels/Bf16Lanes.h"
#include "platform/mlx/kernels/GemmPanel.h"
#include "platform/mlx/kernels/QmvAvx.h"

namespace mx::kernels {

void qmvAffine4Avx512(const QmvArgs& a, int n0, int n1);

namespace {

constexpr int kGroupBlock = 512;
constexpr int64_t kPrefetchBytes = 2048;
// How far ahead of its reads the integer dot-product kernel asks for the codes.
constexpr int64_t kDigitsPrefetchBytes = 4096;

// R rows of x at once. Each 32-code chunk is unpacked once, dequantised in registers
// (s * q + b) and multiplied into independent accumulators, so no long dependency chain
// limits the loop; xPerm matches the nibble order of the packed bytes.
template <int R>
void qmv4Rows512(const QmvArgs& a, int mb, int n0, int n1) {
  const QuantizedMatrix& m = *a.m;
  const int groups = m.k / m.groupSize;
  const int chunksPerGroup = m.groupSize / 32;
  const int64_t rowBytes = m.k / 2;
  const __m128i low = _mm_set1_epi8(0x0F);
  const float* xp[R];
  for (int i = 0; i < R; ++i) xp[i] = a.xPerm + static_cast<int64_t>(mb + i) * m.k;
  float sv[kGroupBlock], bv[kGroupBlock];
  for (int r = n0; r < n1; ++r) {
    const uint8_t* row = reinterpret_cast<const uint8_t*>(m.w) + r * rowBytes;
    const int64_t sbase = static_cast<int64_t>(r) * groups;
    __m512 accA[R], accB[R];
    for (int i = 0; i < R; ++i) {
      accA[i] = _mm512_setzero_ps();
      accB[i] = _mm512_setzero_ps();
    }
    for (int g = 0; g < groups; ++g) {
      if (g % kGroupBlock == 0) {
        int count = groups - g < kGroupBlock ? groups - g : kGroupBlock;
        convertScales(m.scales, m.scaleType, sbase + g, count, sv);
        convertScales(m.biases, m.scaleType, sbase + g, count, bv);
      }
      const __m512 sc = _mm512_set1_ps(sv[g % kGroupBlock]);
      const __m512 bi = _mm512_set1_ps(bv[g % kGroupBlock]);
      for (int c = 0; c < chunksPerGroup; ++c) {
        const int64_t chunk = static_cast<int64_t>(g) * chunksPerGroup + c;
        // One prefetch per cache line, a few rows ahead of the stream.
        if ((chunk & 3) == 0)
          _mm_prefetch(reinterpret_cast<const char*>(row + chunk * 16 + kPrefetchBytes),
                       _MM_HINT_T0);
        __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + chunk * 16));
        __m128i lo = _mm_and_si128(bytes, low);
        __m128i hi = _mm_and_si128(_mm_srli_epi16(bytes, 4), low);
        __m512 w0 = _mm512_fmadd_ps(_mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(lo)), sc, bi);
        __m512 w1 = _mm512_fmadd_ps(_mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(hi)), sc, bi);
        for (int i = 0; i < R; ++i) {
          const float* x = xp[i] + chunk * 32;
          accA[i] = _mm512_fmadd_ps(w0, _mm512_loadu_ps(x), accA[i]);
          accB[i] = _mm512_fmadd_ps(w1, _mm512_loadu_ps(x + 16), accB[i]);
        }
      }
    }
    for (int i = 0; i < R; ++i) {
      a.out[static_cast<int64_t>(mb + i) * a.ldo + r] =
          _mm512_reduce_add_ps(_mm512_add_ps(accA[i], accB[i]));
    }
  }
}

// One x row against two weight rows at a time: each x chunk is loaded once for both rows and
// the four accumulators are independent, which keeps the vector units busy in the decode case.
void qmv4PairRows512(const QmvArgs& a, int n0, int n1) {
  const QuantizedMatrix& m = *a.m;
  const int groups = m.k / m.groupSize;
  const int chunksPerGroup = m.groupSize / 32;
  const int64_t rowBytes = m.k / 2;
  const __m128i low = _mm_set1_epi8(0x0F);
  const float* xp = a.xPerm;
  float svA[kGroupBlock], bvA[kGroupBlock], svB[kGroupBlock], bvB[kGroupBlock];
  int r = n0;
  for (; r + 2 <= n1; r += 2) {
    const uint8_t* rowA = reinterpret_cast<const uint8_t*>(m.w) + r * rowBytes;
    const uint8_t* rowB = rowA + rowBytes;
    const int64_t sA = static_cast<int64_t>(r) * groups, sB = sA + groups;
    __m512 a0 = _mm512_setzero_ps(), a1 = _mm512_setzero_ps();
    __m512 b0 = _mm512_setzero_ps(), b1 = _mm512_setzero_ps();
    for (int g = 0; g < groups; ++g) {
      const int gi = g % kGroupBlock;
      if (gi == 0) {
        int count = groups - g < kGroupBlock ? groups - g : kGroupBlock;
        convertScales(m.scales, m.scaleType, sA + g, count, svA);
        convertScales(m.biases, m.scaleType, sA + g, count, bvA);
        convertScales(m.scales, m.scaleType, sB + g, count, svB);
        convertScales(m.biases, m.scaleType, sB + g, count, bvB);
      }
      const __m512 scA = _mm512_set1_ps(svA[gi]), biA = _mm512_set1_ps(bvA[gi]);
      const __m512 scB = _mm512_set1_ps(svB[gi]), biB = _mm512_set1_ps(bvB[gi]);
      for (int c = 0; c < chunksPerGroup; ++c) {
        const int64_t chunk = static_cast<int64_t>(g) * chunksPerGroup + c;
        if ((chunk & 3) == 0) {
          _mm_prefetch(reinterpret_cast<const char*>(rowA + chunk * 16 + kPrefetchBytes),
                       _MM_HINT_T0);
          _mm_prefetch(reinterpret_cast<const char*>(rowB + chunk * 16 + kPrefetchBytes),
                       _MM_HINT_T0);
        }
        const __m512 x0 = _mm512_loadu_ps(xp + chunk * 32);
        const __m512 x1 = _mm512_loadu_ps(xp + chunk * 32 + 16);
        __m128i bA = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rowA + chunk * 16));
        __m128i bB = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rowB + chunk * 16));
        __m512 wA0 = _mm512_fmadd_ps(
            _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(_mm_and_si128(bA, low))), scA, biA);
        __m512 wA1 = _mm512_fmadd_ps(
            _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(_mm_and_si128(_mm_srli_epi16(bA, 4), low))),
            scA, biA);
        __m512 wB0 = _mm512_fmadd_ps(
            _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(_mm_and_si128(bB, low))), scB, biB);
        __m512 wB1 = _mm512_fmadd_ps(
            _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(_mm_and_si128(_mm_srli_epi16(bB, 4), low))),
            scB, biB);
        a0 = _mm512_fmadd_ps(wA0, x0, a0);
        a1 = _mm512_fmadd_ps(wA1, x1, a1);
        b0 = _mm512_fmadd_ps(wB0, x0, b0);
        b1 = _mm512_fmadd_ps(wB1, x1, b1);
      }
    }
    a.out[r] = _mm512_reduce_add_ps(_mm512_add_ps(a0, a1));
    a.out[r + 1] = _mm512_reduce_add_ps(_mm512_add_ps(b0, b1));
  }
  if (r < n1) qmv4Rows512<1>(a, 0, r, n1);
}

// Group sizes 64 and 128, one x row: each 64-byte load holds 16 words of 8 codes; nibble k of
// every word indexes a 16-entry (or, across two groups, 32-entry) table of the group's
// dequantised values s * q + b, so one permute yields 16 weights. xBlock matches that order.
template <int G>
void qmv4Table512(const QmvArgs& a, int n0, int n1) {
  const QuantizedMatrix& m = *a.m;
  const int groups = m.k / G;
  const int blocks = m.k / 128;
  const int64_t rowBytes = m.k / 2;
  const __m512i nibble = _mm512_set1_epi32(0xF);
  const __m512i upper = _mm512_set_epi32(16, 16, 16, 16, 16, 16, 16, 16, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m512 iota = _mm512_set_ps(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
  const float* xb = a.xBlock;
  float sv[kGroupBlock], bv[kGroupBlock];
  for (int r = n0; r < n1; ++r) {
    const uint8_t* row = reinterpret_cast<const uint8_t*>(m.w) + r * rowBytes;
    const int64_t sbase = static_cast<int64_t>(r) * groups;
    __m512 acc0 = _mm512_setzero_ps(), acc1 = _mm512_setzero_ps();
    __m512 acc2 = _mm512_setzero_ps(), acc3 = _mm512_setzero_ps();
    constexpr int groupsPerBlock = 128 / G;
    for (int blk = 0; blk < blocks; ++blk) {
      const int g = blk * groupsPerBlock;
      const int gi = g % kGroupBlock;
      if (gi == 0) {
        int count = groups - g < kGroupBlock ? groups - g : kGroupBlock;
        convertScales(m.scales, m.scaleType, sbase + g, count, sv);
        convertScales(m.biases, m.scaleType, sbase + g, count, bv);
      }
      if (((blk * 64) & 255) == 0) {
        _mm_prefetch(reinterpret_cast<const char*>(row + blk * 64 + kPrefetchBytes), _MM_HINT_T0);
      }
      const __m512i v = _mm512_loadu_si512(reinterpret_cast<const void*>(row + blk * 64));
      const __m512 t0 = _mm512_fmadd_ps(iota, _mm512_set1_ps(sv[gi]), _mm512_set1_ps(bv[gi]));
      const float* x = xb + static_cast<int64_t>(blk) * 128;
      if constexpr (G == 64) {
        const __m512 t1 =
            _mm512_fmadd_ps(iota, _mm512_set1_ps(sv[gi + 1]), _mm512_set1_ps(bv[gi + 1]));
#define MX_QMV_STEP(K, ACC)                                                                       \
  {                                                                                               \
    __m512i idx = _mm512_ternarylogic_epi32(_mm512_srli_epi32(v, 4 * (K)), nibble, upper, 0xEA);  \
    ACC = _mm512_fmadd_ps(_mm512_permutex2var_ps(t0, idx, t1), _mm512_loadu_ps(x + (K)*16), ACC); \
  }
        MX_QMV_STEP(0, acc0)
        MX_QMV_STEP(1, acc1) MX_QMV_STEP(2, acc2) MX_QMV_STEP(3, acc3) MX_QMV_STEP(4, acc0)
            MX_QMV_STEP(5, acc1) MX_QMV_STEP(6, acc2) MX_QMV_STEP(7, acc3)
#undef MX_QMV_STEP
      } else {
#define MX_QMV_STEP(K, ACC)                                                                  \
  {                                                                                          \
    __m512i idx = _mm512_srli_epi32(v, 4 * (K));                                             \
    ACC = _mm512_fmadd_ps(_mm512_permutexvar_ps(idx, t0), _mm512_loadu_ps(x + (K)*16), ACC); \
  }
        MX_QMV_STEP(0, acc0)
        MX_QMV_STEP(1, acc1) MX_QMV_STEP(2, acc2) MX_QMV_STEP(3, acc3) MX_QMV_STEP(4, acc0)
            MX_QMV_STEP(5, acc1) MX_QMV_STEP(6, acc2) MX_QMV_STEP(7, acc3)
#undef MX_QMV_STEP
      }
    }
    a.out[r] =
        _mm512_reduce_add_ps(_mm512_add_ps(_mm512_add_ps(acc0, acc1), _mm512_add_ps(acc2, acc3)));
  }
}

#define MX_VNNI __attribute__((target("avx512f,avx512bw,avx512vl,avx512vnni")))

// Blocks 2p and 2p + 1 of a row: one 64-byte load holds both blocks' codes; its low nibbles
// are their even columns and its high nibbles their odd ones, so dword lanes 0-7 sum block 2p
// and lanes 8-15 block 2p + 1. Six unsigned-by-signed byte dot products sum code * digit
// exactly; `scale` holds each block's group scale times its digit scale in its lanes.
MX_VNNI inline __m512 vnniPair(const uint8_t* row, const int8_t* digits, int p, __m512 scale,
                               __m512i nibble) {
  const __m512i packed =
      _mm512_loadu_si512(reinterpret_cast<const void*>(row + static_cast<int64_t>(p) * 64));
  const __m512i lo = _mm512_and_si512(packed, nibble);
  const __m512i hi = _mm512_and_si512(_mm512_srli_epi16(packed, 4), nibble);
  const int8_t* d = digits + static_cast<int64_t>(p) * 384;
  auto load = [](const int8_t* q) { return _mm512_loadu_si512(reinterpret_cast<const void*>(q)); };
  // Three short chains, one per digit, keep the dot products' latency from serialising.
  const __m512i zero = _mm512_setzero_si512();
  __m512i a2 = _mm512_dpbusd_epi32(_mm512_dpbusd_epi32(zero, lo, load(d)), hi, load(d + 64));
  __m512i a1 = _mm512_dpbusd_epi32(_mm512_dpbusd_epi32(zero, lo, load(d + 128)), hi, load(d + 192));
  __m512i a0 = _mm512_dpbusd_epi32(_mm512_dpbusd_epi32(zero, lo, load(d + 256)), hi, load(d + 320));
  const __m512i acc = _mm512_add_epi32(_mm512_add_epi32(_mm512_slli_epi32(a2, 14), _mm512_slli_epi32(a1, 7)), a0);
  return _mm512_mul_ps(_mm512_cvtepi32_ps(acc), scale);
}

// `count` (at most 16) scales or biases from element `first`, as floats in the low lanes.
MX_VNNI inline __m512 loadScales16(const void* p, Dtype t, int64_t first, int count) {
  const __mmask16 mask = static_cast<__mmask16>((1u << count) - 1u);
  if (t == Dtype::float16) {
    return _mm512_cvtph_ps(_mm256_maskz_loadu_epi16(mask, static_cast<const uint16_t*>(p) + first));
  }
  if (t == Dtype::bfloat16) {
    const __m256i h = _mm256_maskz_loadu_epi16(mask, static_cast<const uint16_t*>(p) + first);
    return _mm512_castsi512_ps(_mm512_slli_epi32(_mm512_cvtepu16_epi32(h), 16));
  }
  if (t == Dtype::float32) return _mm512_maskz_loadu_ps(mask, static_cast<const float*>(p) + first);
  alignas(64) float f[16] = {};
  for (int i = 0; i < count; ++i) f[i] = qcScale(p, t, first + i);
  return _mm512_load_ps(f);
}

// The scales of a round of `count` (at most 16) blocks from block b0 of a row whose groups start
// at sbase: lane i holds block b0 + i's group scale times its digit scale. Adds the round's
// bias * sum(x) per group to biasTotal.
template <int G>
MX_VNNI inline __m512 roundScales(const QuantizedMatrix& m, int64_t sbase, int b0, int count,
                                  const QmvDigits& digits, __m512& biasTotal) {
  constexpr int blocksPerGroup = G / 64;
  // G = 128: group j covers blocks 2j and 2j + 1.
  const __m512i groupOfBlock = _mm512_set_epi32(7, 7, 6, 6, 5, 5, 4, 4, 3, 3, 2, 2, 1, 1, 0, 0);
  const int g0 = b0 / blocksPerGroup, gcount = (count + blocksPerGroup - 1) / blocksPerGroup;
  __m512 sv = loadScales16(m.scales, m.scaleType, sbase + g0, gcount);
  const __m512 bv = loadScales16(m.biases, m.scaleType, sbase + g0, gcount);
  const __mmask16 groupLanes = static_cast<__mmask16>((1u << gcount) - 1u);
  biasTotal =
      _mm512_fmadd_ps(bv, _mm512_maskz_loadu_ps(groupLanes, digits.groupSum + g0), biasTotal);
  if constexpr (blocksPerGroup == 2) sv = _mm512_permutexvar_ps(groupOfBlock, sv);
  const __mmask16 blockLanes = static_cast<__mmask16>((1u << count) - 1u);
  return _mm512_mul_ps(sv, _mm512_maskz_loadu_ps(blockLanes, digits.blockScale + b0));
}

// 4-bit codes against the integer digits of x (see QmvDigits), two blocks of 64 columns per
// step, 16 blocks (1024 columns) per round of scales kept in registers; the biases add
// bias * sum(x) per group.
template <int G>
MX_VNNI void qmv4Vnni512(const QmvArgs& a, int n0, int n1) {
  const QuantizedMatrix& m = *a.m;
  const int groups = m.k / G;
  const int blocks = m.k / 64;
  const int64_t rowBytes = m.k / 2;
  const __m512i nibble = _mm512_set1_epi8(0x0F);
  // Pair i of a round: lanes 0-7 take block 2i's scale, lanes 8-15 block 2i + 1's.
  const __m512i pairIndex = _mm512_set_epi32(1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m512i two = _mm512_set1_epi32(2);
  const int8_t* digits = a.digits->digits;
  const QcScalePrefetch prefetchScales(m, kDigitsPrefetchBytes);
  qcPrefetchStart(m, n0, n1, kDigitsPrefetchBytes);
  for (int r = n0; r < n1; ++r) {
    const uint8_t* row = reinterpret_cast<const uint8_t*>(m.w) + r * rowBytes;
    const int64_t sbase = static_cast<int64_t>(r) * groups;
    prefetchScales(r);
    __m512 total0 = _mm512_setzero_ps(), total1 = _mm512_setzero_ps();
    __m512 biasTotal = _mm512_setzero_ps();
    for (int b0 = 0; b0 < blocks; b0 += 16) {
      const int count = blocks - b0 < 16 ? blocks - b0 : 16;
      const __m512 sd = roundScales<G>(m, sbase, b0, count, *a.digits, biasTotal);
      const uint8_t* rowRound = row + static_cast<int64_t>(b0) * 32;
      const int8_t* digitsRound = digits + static_cast<int64_t>(b0 / 2) * 384;
      __m512i index = pairIndex;
      int i = 0;
      for (; i + 2 <= count / 2; i += 2) {
        // The two lines read here, a few kilobytes on: one request per line consumed keeps
        // the misses in flight steady, where a row's worth at once stalls the loop behind them.
        const char* ahead = reinterpret_cast<const char*>(rowRound + i * 64 + kDigitsPrefetchBytes);
        _mm_prefetch(ahead, _MM_HINT_T0);
        _mm_prefetch(ahead + 64, _MM_HINT_T0);
        const __m512 s0 = _mm512_permutexvar_ps(index, sd);
        index = _mm512_add_epi32(index, two);
        const __m512 s1 = _mm512_permutexvar_ps(index, sd);
        index = _mm512_add_epi32(index, two);
        total0 = _mm512_add_ps(total0, vnniPair(rowRound, digitsRound, i, s0, nibble));
        total1 = _mm512_add_ps(total1, vnniPair(rowRound, digitsRound, i + 1, s1, nibble));
      }
      if (i < count / 2) {
        total0 = _mm512_add_ps(
            total0, vnniPair(rowRound, digitsRound, i, _mm512_permutexvar_ps(index, sd), nibble));
      }
    }
    a.out[r] = _mm512_reduce_add_ps(_mm512_add_ps(_mm512_add_ps(total0, total1), biasTotal));
  }
}

// The four reductions of _mm512_reduce_add_ps (and _max_) taken for 16 vectors at once: lane i
// of the result is v[i] reduced with the same pairs in the same order (lanes j and j + 8, then
// j and j + 4, then j and j + 2, then 0 and 1), so every sum is the bits of its own reduction.
// `op` is the lane-wise add or max; `count` vectors are taken, the rest left out of the result.
template <class Op>
MX_VNNI inline __m512 reduce16(const __m512* v, int count, Op op) {
  __m512 a[8], b[4], c[2];
  auto at = [&](int i) { return i < count ? v[i] : _mm512_setzero_ps(); };
  // a[i] = [v(2i) 0-7 (+) v(2i) 8-15 | v(2i+1) 0-7 (+) v(2i+1) 8-15].
  for (int i = 0; i < 8; ++i) {
    const __m512 x = at(2 * i), y = at(2 * i + 1);
    a[i] = op(_mm512_shuffle_f32x4(x, y, 0x44), _mm512_shuffle_f32x4(x, y, 0xEE));
  }
  // b[i]: 128-bit lanes hold blocks 4i .. 4i + 3, each its a lanes j (+) j + 4.
  for (int i = 0; i < 4; ++i) {
    b[i] = op(_mm512_shuffle_f32x4(a[2 * i], a[2 * i + 1], 0x88),
              _mm512_shuffle_f32x4(a[2 * i], a[2 * i + 1], 0xDD));
  }
  // c[i]: 128-bit lane L holds [b(2i) lane L: j (+) j + 2 for j < 2, the same of b(2i + 1)].
  for (int i = 0; i < 2; ++i) {
    c[i] = op(_mm512_shuffle_ps(b[2 * i], b[2 * i + 1], 0x44),
              _mm512_shuffle_ps(b[2 * i], b[2 * i + 1], 0xEE));
  }
  // 128-bit lane L: [c0 lane L: 0 (+) 1, then its 2 (+) 3, the same of c1].
  const __m512 d = op(_mm512_shuffle_ps(c[0], c[1], 0x88), _mm512_shuffle_ps(c[0], c[1], 0xDD));
  // Vector v lands in 128-bit lane v % 4, element v / 4.
  const __m512i order = _mm512_set_epi32(15, 11, 7, 3, 14, 10, 6, 2, 13, 9, 5, 1, 12, 8, 4, 0);
  return _mm512_permutexvar_ps(order, d);
}

// Writes the digits of x (see QmvDigits), in the nibble order of packed 4-bit codes or in
// column order for 8-bit ones; false when x holds a non-finite value, which only the float
// kernels carry through. Each round of 16 blocks first takes every block's largest magnitude
// and sum, reduced for the 16 at once (see reduce16), then writes the blocks' digits.
template <bool kNibbleOrder>
MX_VNNI bool prepareDigits512(const float* x, int k, int groupSize, int8_t* digits,
                              float* blockScale, float* groupSum) {
  askForLines(x, k, digits);
  const __m512i evens = _mm512_set_epi32(30, 28, 26, 24, 22, 20, 18, 16, 14, 12, 10, 8, 6, 4, 2, 0);
  const __m512i odds = _mm512_add_epi32(evens, _mm512_set1_epi32(1));
  const __m512i half = _mm512_set1_epi32(64), mask7 = _mm512_set1_epi32(127);
  const int blocks = k / 64;
  const int blocksPerGroup = groupSize / 64;
  auto add = [](__m512 p, __m512 q) { return _mm512_add_ps(p, q); };
  auto max = [](__m512 p, __m512 q) { return _mm512_max_ps(p, q); };
  alignas(64) float inverse[16], sums[16];
  for (int b0 = 0; b0 < blocks; b0 += 16) {
    const int count = blocks - b0 < 16 ? blocks - b0 : 16;
    __m512 mag[16], sum[16];
    for (int i = 0; i < count; ++i) {
      const float* xb = x + static_cast<int64_t>(b0 + i) * 64;
      const __m512 x0 = _mm512_loadu_ps(xb), x1 = _mm512_loadu_ps(xb + 16);
      const __m512 x2 = _mm512_loadu_ps(xb + 32), x3 = _mm512_loadu_ps(xb + 48);
      mag[i] = _mm512_max_ps(_mm512_max_ps(_mm512_abs_ps(x0), _mm512_abs_ps(x1)),
                             _mm512_max_ps(_mm512_abs_ps(x2), _mm512_abs_ps(x3)));
      sum[i] = _mm512_add_ps(_mm512_add_ps(x0, x1), _mm512_add_ps(x2, x3));
    }
    const __mmask16 lanes = static_cast<__mmask16>((1u << count) - 1u);
    const __m512 maxAbs = reduce16(mag, count, max);
    const __m512 total = reduce16(sum, count, add);
    // As one block at a time: non-finite values, and magnitudes so small that the digit scale
    // would leave the normal range, stay with the float kernels.
    const __mmask16 inRange = _mm512_cmp_ps_mask(maxAbs, _mm512_set1_ps(3.0e38f), _CMP_LE_OQ);
    const __mmask16 finite =
        _mm512_cmp_ps_mask(_mm512_abs_ps(total), _mm512_set1_ps(INFINITY), _CMP_LT_OQ);
    const __mmask16 tiny = _mm512_cmp_ps_mask(maxAbs, _mm512_setzero_ps(), _CMP_GT_OQ) &
                           _mm512_cmp_ps_mask(maxAbs, _mm512_set1_ps(1.0e-30f), _CMP_LT_OQ);
    if ((inRange & finite & ~tiny & lanes) != lanes) return false;
    const __m512 scale = _mm512_div_ps(maxAbs, _mm512_set1_ps(126.0f * 16384.0f));
    const __mmask16 positive = _mm512_cmp_ps_mask(scale, _mm512_setzero_ps(), _CMP_GT_OQ);
    _mm512_store_ps(inverse, _mm512_maskz_div_ps(positive, _mm512_set1_ps(1.0f), scale));
    _mm512_store_ps(sums, total);
    _mm512_mask_storeu_ps(blockScale + b0, lanes, scale);
    for (int i = 0; i < count; ++i) {
      const int b = b0 + i;
      const float* xb = x + static_cast<int64_t>(b) * 64;
      const __m512 x0 = _mm512_loadu_ps(xb), x1 = _mm512_loadu_ps(xb + 16);
      const __m512 x2 = _mm512_loadu_ps(xb + 32), x3 = _mm512_loadu_ps(xb + 48);
      // Nibble order: evens of 0..31, evens of 32..63, odds of 0..31, odds of 32..63.
      const __m512 v[4] = {
          kNibbleOrder ? _mm512_permutex2var_ps(x0, evens, x1) : x0,
          kNibbleOrder ? _mm512_permutex2var_ps(x2, evens, x3) : x1,
          kNibbleOrder ? _mm512_permutex2var_ps(x0, odds, x1) : x2,
          kNibbleOrder ? _mm512_permutex2var_ps(x2, odds, x3) : x3};
      const __m512 inv = _mm512_set1_ps(inverse[i]);
      for (int j = 0; j < 4; ++j) {
        // |y| <= 126 * 2^14 (within rounding of the reciprocal), so every digit fits a byte.
        const __m512i y = _mm512_cvtps_epi32(_mm512_mul_ps(v[j], inv));
        const __m512i d0 =
            _mm512_sub_epi32(_mm512_and_si512(_mm512_add_epi32(y, half), mask7), half);
        const __m512i y1 = _mm512_srai_epi32(_mm512_sub_epi32(y, d0), 7);
        const __m512i d1 =
            _mm512_sub_epi32(_mm512_and_si512(_mm512_add_epi32(y1, half), mask7), half);
        const __m512i d2 = _mm512_srai_epi32(_mm512_sub_epi32(y1, d1), 7);
        // Nibble order: pair p = b / 2 holds, per digit, the even columns of both blocks (64
        // bytes: v[0], v[1]), then their odd columns (v[2], v[3]); this block's 32 are the
        // first or second half of each. Column order: 64 bytes per digit and block.
        int8_t* q = kNibbleOrder ? digits + static_cast<int64_t>(b / 2) * 384 + (b % 2) * 32 +
                                       (j / 2) * 64 + (j % 2) * 16
                                 : digits + static_cast<int64_t>(b) * 192 + j * 16;
        const int plane = kNibbleOrder ? 128 : 64;
        _mm_storeu_si128(reinterpret_cast<__m128i*>(q), _mm512_cvtepi32_epi8(d2));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(q + plane), _mm512_cvtepi32_epi8(d1));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(q + 2 * plane), _mm512_cvtepi32_epi8(d0));
      }
      if (b % blocksPerGroup == 0) groupSum[b / blocksPerGroup] = 0.0f;
      groupSum[b / blocksPerGroup] += sums[i];
    }
  }
  return true;
}

// 8-bit codes against the integer digits of x in column order (see QmvDigits): each 64-byte
// load is one block of 64 codes, and three unsigned-by-signed byte dot products sum
// code * digit exactly in 16 lanes of four columns; `scale` holds the block's group scale times
// its digit scale. |code * digit| <= 255 * 127 per column, so a lane's 2^14-weighted sum stays
// within 31 bits.
template <int G>
MX_VNNI void qmv8Vnni512(const QmvArgs& a, int n0, int n1) {
  const QuantizedMatrix& m = *a.m;
  const int groups = m.k / G;
  const int blocks = m.k / 64;
  const int64_t rowBytes = m.k;
  const int8_t* digits = a.digits->digits;
  alignas(64) float sdBlock[16];
  for (int r = n0; r < n1; ++r) {
    const uint8_t* row = reinterpret_cast<const uint8_t*>(m.w) + r * rowBytes;
    const int64_t sbase = static_cast<int64_t>(r) * groups;
    __m512 total0 = _mm512_setzero_ps(), total1 = _mm512_setzero_ps();
    __m512 biasTotal = _mm512_setzero_ps();
    for (int b0 = 0; b0 < blocks; b0 += 16) {
      const int count = blocks - b0 < 16 ? blocks - b0 : 16;
      _mm512_store_ps(sdBlock, roundScales<G>(m, sbase, b0, count, *a.digits, biasTotal));
      for (int i = 0; i < count; ++i) {
        const int b = b0 + i;
        const uint8_t* codes = row + static_cast<int64_t>(b) * 64;
        _mm_prefetch(reinterpret_cast<const char*>(codes + kDigitsPrefetchBytes), _MM_HINT_T0);
        const __m512i packed = _mm512_loadu_si512(reinterpret_cast<const void*>(codes));
        const int8_t* d = digits + static_cast<int64_t>(b) * 192;
        auto load = [](const int8_t* q) {
          return _mm512_loadu_si512(reinterpret_cast<const void*>(q));
        };
        const __m512i zero = _mm512_setzero_si512();
        const __m512i a2 = _mm512_dpbusd_epi32(zero, packed, load(d));
        const __m512i a1 = _mm512_dpbusd_epi32(zero, packed, load(d + 64));
        const __m512i a0 = _mm512_dpbusd_epi32(zero, packed, load(d + 128));
        const __m512i acc = _mm512_add_epi32(
            _mm512_add_epi32(_mm512_slli_epi32(a2, 14), _mm512_slli_epi32(a1, 7)), a0);
        const __m512 part = _mm512_mul_ps(_mm512_cvtepi32_ps(acc), _mm512_set1_ps(sdBlock[i]));
        if (i & 1) {
          total1 = _mm512_add_ps(total1, part);
        } else {
          total0 = _mm512_add_ps(total0, part);
        }
      }
    }
    a.out[r] = _mm512_reduce_add_ps(_mm512_add_ps(_mm512_add_ps(total0, total1), biasTotal));
  }
}

}  // namespace

void qmvAffine8Avx512Vnni(const QmvArgs& a, int n0, int n1) {
  if (a.digits && a.m->groupSize == 64) {
    qmv8Vnni512<64>(a, n0, n1);
  } else if (a.digits && a.m->groupSize == 128) {
    qmv8Vnni512<128>(a, n0, n1);
  } else {
    qmvGenericImpl(a, n0, n1);
  }
}

bool prepareDigits8Avx512Vnni(const float* x, int k, int groupSize, int8_t* digits,
                              float* blockScale, float* groupSum) {
  return prepareDigits512<false>(x, k, groupSize, digits, blockScale, groupSum);
}

void qmvAffine4Avx512Vnni(const QmvArgs& a, int n0, int n1) {
  if (a.digits && a.m->groupSize == 64) {
    qmv4Vnni512<64>(a, n0, n1);
  } else if (a.digits && a.m->groupSize == 128) {
    qmv4Vnni512<128>(a, n0, n1);
  } else {
    qmvAffine4Avx512(a, n0, n1);
  }
}

bool prepareDigitsAvx512Vnni(const float* x, int k, int groupSize, int8_t* digits,
                             float* blockScale, float* groupSum) {
  return prepareDigits512<true>(x, k, groupSize, digits, blockScale, groupSum);
}

void qmvAffine4Avx512(const QmvArgs& a, int n0, int n1) {
  if (a.rows == 1 && a.xBlock && a.m->groupSize == 64) {
    qmv4Table512<64>(a, n0, n1);
    return;
  }
  if (a.rows == 1 && a.xBlock && a.m->groupSize == 128) {
    qmv4Table512<128>(a, n0, n1);
    return;
  }
  if (a.rows == 1) {
    qmv4PairRows512(a, n0, n1);
    return;
  }
  int mb = 0;
  for (; mb + 4 <= a.rows; mb += 4) qmv4Rows512<4>(a, mb, n0, n1);
  switch (a.rows - mb) {
    case 3:
      qmv4Rows512<3>(a, mb, n0, n1);
      break;
    case 2:
      qmv4Rows512<2>(a, mb, n0, n1);
      break;
    case 1:
      qmv4Rows512<1>(a, mb, n0, n1);
      break;
    default:
      break;
  }
}

void qmvGenericAvx512(const QmvArgs& a, int n0, int n1) { qmvGenericImpl(a, n0, n1); }

void dequantizeRowsAvx512(const QuantizedMatrix& m, int n0, int n1, float* out) {
  dequantizeRowsImpl(m, n0, n1, out);
}

namespace {
// 32 zmm registers: 12 x 2 accumulators, two panel vectors and the broadcast.
struct Avx512Lanes {
  using Vec = __m512;
  static constexpr int kWidth = 16;
  static constexpr int kMr = 12;
  static Vec zero() { return _mm512_setzero_ps(); }
  static Vec load(const float* p) { return _mm512_load_ps(p); }
  static Vec broadcast(const float* p) { return _mm512_set1_ps(*p); }
  static Vec fma(Vec a, Vec b, Vec c) { return _mm512_fmadd_ps(a, b, c); }
  static void store(float* p, Vec v, int valid) {
    if (valid >= kWidth) return _mm512_storeu_ps(p, v);
    _mm512_mask_storeu_ps(p, static_cast<__mmask16>((1u << valid) - 1u), v);
  }
  // Rounded to bfloat16 as floatsToBfloat16 rounds.
  static void store(uint16_t* p, Vec v, int valid) {
    const __m256i h = toBf16x16(_mm512_castps_si512(v));
    if (valid >= kWidth) return _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), h);
    _mm256_mask_storeu_epi16(p, static_cast<__mmask16>((1u << valid) - 1u), h);
  }
};
}  // namespace

void gemmPanelAvx512(const float* x, int64_t ldx, int rows, const float* panel, int k, float* c,
                     int64_t ldc, int cols) {
  gemmPanelImpl<Avx512Lanes>(x, ldx, rows, panel, k, c, ldc, cols);
}

void gemmPanelBf16OutAvx512(const float* x, int64_t ldx, int rows, const float* panel, int k,
                            uint16_t* c, int64_t ldc, int cols) {
  gemmPanelImpl<Avx512Lanes, uint16_t>(x, ldx, rows, panel, k, c, ldc, cols);
}

}  // namespace mx::kernels
