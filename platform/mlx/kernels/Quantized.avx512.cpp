// AVX-512 quantized mat-vec kernels, chosen at run time where the processor has them.
// GCC 12 reports its own AVX-512 intrinsics' undefined-vector idiom as uninitialised.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#include "platform/mlx/kernels/QmvCommon.h"

namespace mx::kernels {

namespace {

// Converts `count` scales (or biases) starting at element `first` to float32.
inline void convertScales(const void* p, Dtype t, int64_t first, int count, float* out) {
  int i = 0;
  if (t == Dtype::float16) {
    const uint16_t* h = static_cast<const uint16_t*>(p) + first;
    for (; i + 8 <= count; i += 8) {
      _mm256_storeu_ps(out + i, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i))));
    }
  } else if (t == Dtype::bfloat16) {
    const uint16_t* h = static_cast<const uint16_t*>(p) + first;
    for (; i + 8 <= count; i += 8) {
      __m256i w = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h + i)));
      _mm256_storeu_ps(out + i, _mm256_castsi256_ps(_mm256_slli_epi32(w, 16)));
    }
  }
  for (; i < count; ++i) out[i] = qcScale(p, t, first + i);
}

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
        if ((chunk & 3) == 0) _mm_prefetch(reinterpret_cast<const char*>(row + chunk * 16 + kPrefetchBytes), _MM_HINT_T0);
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
      a.out[static_cast<int64_t>(mb + i) * a.ldo + r] = _mm512_reduce_add_ps(_mm512_add_ps(accA[i], accB[i]));
    }
  }
}

}  // namespace

void qmvAffine4Avx512(const QmvArgs& a, int n0, int n1) {
  int mb = 0;
  for (; mb + 4 <= a.rows; mb += 4) qmv4Rows512<4>(a, mb, n0, n1);
  switch (a.rows - mb) {
    case 3: qmv4Rows512<3>(a, mb, n0, n1); break;
    case 2: qmv4Rows512<2>(a, mb, n0, n1); break;
    case 1: qmv4Rows512<1>(a, mb, n0, n1); break;
    default: break;
  }
}

void qmvGenericAvx512(const QmvArgs& a, int n0, int n1) { qmvGenericImpl(a, n0, n1); }

void dequantizeRowsAvx512(const QuantizedMatrix& m, int n0, int n1, float* out) {
  dequantizeRowsImpl(m, n0, n1, out);
}

}  // namespace mx::kernels
