// AVX2/FMA quantized mat-vec kernels (x86-64-v3 baseline of the dispatch table).
#include <immintrin.h>

#include "platform/mlx/kernels/QmvCommon.h"

namespace mx::kernels {

namespace {

inline float hsum256(__m256 v) {
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_shuffle_ps(s, s, 1));
  return _mm_cvtss_f32(s);
}

// R rows of x at once; weights of each 32-code chunk are unpacked once and reused.
template <int R>
void qmv4Rows(const QmvArgs& a, int mb, int n0, int n1) {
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
    __m256 total[R];
    float bias[R];
    for (int i = 0; i < R; ++i) {
      total[i] = _mm256_setzero_ps();
      bias[i] = 0.0f;
    }
    for (int g = 0; g < groups; ++g) {
      const float s = qcScale(m.scales, m.scaleType, sbase + g);
      const float b = qcScale(m.biases, m.scaleType, sbase + g);
      __m256 gacc[R];
      for (int i = 0; i < R; ++i) gacc[i] = _mm256_setzero_ps();
      for (int c = 0; c < chunksPerGroup; ++c) {
        const int64_t chunk = static_cast<int64_t>(g) * chunksPerGroup + c;
        __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + chunk * 16));
        __m128i lo = _mm_and_si128(bytes, low);
        __m128i hi = _mm_and_si128(_mm_srli_epi16(bytes, 4), low);
        __m256 q0 = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(lo));
        __m256 q1 = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_srli_si128(lo, 8)));
        __m256 q2 = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(hi));
        __m256 q3 = _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_srli_si128(hi, 8)));
        for (int i = 0; i < R; ++i) {
          const float* x = xp[i] + chunk * 32;
          gacc[i] = _mm256_fmadd_ps(q0, _mm256_loadu_ps(x), gacc[i]);
          gacc[i] = _mm256_fmadd_ps(q1, _mm256_loadu_ps(x + 8), gacc[i]);
          gacc[i] = _mm256_fmadd_ps(q2, _mm256_loadu_ps(x + 16), gacc[i]);
          gacc[i] = _mm256_fmadd_ps(q3, _mm256_loadu_ps(x + 24), gacc[i]);
        }
      }
      const __m256 sv = _mm256_set1_ps(s);
      for (int i = 0; i < R; ++i) {
        total[i] = _mm256_fmadd_ps(gacc[i], sv, total[i]);
        bias[i] += b * xs[i][g];
      }
    }
    for (int i = 0; i < R; ++i) {
      a.out[static_cast<int64_t>(mb + i) * a.ldo + r] = hsum256(total[i]) + bias[i];
    }
  }
}

}  // namespace

void qmvAffine4Avx2(const QmvArgs& a, int n0, int n1) {
  int mb = 0;
  for (; mb + 4 <= a.rows; mb += 4) qmv4Rows<4>(a, mb, n0, n1);
  switch (a.rows - mb) {
    case 3: qmv4Rows<3>(a, mb, n0, n1); break;
    case 2: qmv4Rows<2>(a, mb, n0, n1); break;
    case 1: qmv4Rows<1>(a, mb, n0, n1); break;
    default: break;
  }
}

void qmvGenericAvx2(const QmvArgs& a, int n0, int n1) { qmvGenericImpl(a, n0, n1); }

}  // namespace mx::kernels
