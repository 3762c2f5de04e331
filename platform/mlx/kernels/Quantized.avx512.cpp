// AVX-512 quantized mat-vec kernels, chosen at run time where the processor has them.
// GCC 12 reports its own AVX-512 intrinsics' undefined-vector idiom as uninitialised.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#include "platform/mlx/kernels/QmvCommon.h"

namespace mx::kernels {

namespace {

template <int R>
void qmv4Rows512(const QmvArgs& a, int mb, int n0, int n1) {
  const QuantizedMatrix& m = *a.m;
  const int groups = m.k / m.groupSize;
  const int chunksPerGroup = m.groupSize / 32;
  const int64_t rowBytes = m.k / 2;
  const __m128i low = _mm_set1_epi8(0x0F);
  const float* xp[R];
  const float* xs[R];
  for (int i = 0; i < R; ++i) {
    xp[i] = a.xPerm + static_cast<int64_t>(mb + i) * m.k;
    xs[i] = a.xSum + static_cast<int64_t>(mb + i) * groups;
  }
  for (int r = n0; r < n1; ++r) {
    const uint8_t* row = reinterpret_cast<const uint8_t*>(m.w) + r * rowBytes;
    const int64_t sbase = static_cast<int64_t>(r) * groups;
    __m512 total[R];
    float bias[R];
    for (int i = 0; i < R; ++i) {
      total[i] = _mm512_setzero_ps();
      bias[i] = 0.0f;
    }
    for (int g = 0; g < groups; ++g) {
      const float s = qcScale(m.scales, m.scaleType, sbase + g);
      const float b = qcScale(m.biases, m.scaleType, sbase + g);
      __m512 gacc[R];
      for (int i = 0; i < R; ++i) gacc[i] = _mm512_setzero_ps();
      for (int c = 0; c < chunksPerGroup; ++c) {
        const int64_t chunk = static_cast<int64_t>(g) * chunksPerGroup + c;
        __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + chunk * 16));
        __m128i lo = _mm_and_si128(bytes, low);
        __m128i hi = _mm_and_si128(_mm_srli_epi16(bytes, 4), low);
        __m512 q0 = _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(lo));
        __m512 q1 = _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(hi));
        for (int i = 0; i < R; ++i) {
          const float* x = xp[i] + chunk * 32;
          gacc[i] = _mm512_fmadd_ps(q0, _mm512_loadu_ps(x), gacc[i]);
          gacc[i] = _mm512_fmadd_ps(q1, _mm512_loadu_ps(x + 16), gacc[i]);
        }
      }
      const __m512 sv = _mm512_set1_ps(s);
      for (int i = 0; i < R; ++i) {
        total[i] = _mm512_fmadd_ps(gacc[i], sv, total[i]);
        bias[i] += b * xs[i][g];
      }
    }
    for (int i = 0; i < R; ++i) {
      a.out[static_cast<int64_t>(mb + i) * a.ldo + r] = _mm512_reduce_add_ps(total[i]) + bias[i];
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

}  // namespace mx::kernels
