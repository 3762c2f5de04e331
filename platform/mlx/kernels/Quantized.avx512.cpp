// AVX-512 quantized mat-vec kernels, chosen at run time where the processor has them.
// GCC 12 reports its own AVX-512 intrinsics' undefined-vector idiom as uninitialised.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#include "platform/mlx/kernels/QmvAvx.h"

namespace mx::kernels {

namespace {

constexpr int kGroupBlock = 512;
constexpr int64_t kPrefetchBytes = 2048;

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

}  // namespace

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

}  // namespace mx::kernels
