// AVX2/FMA quantized mat-vec kernels (x86-64-v3 baseline of the dispatch table).
#include <immintrin.h>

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

}  // namespace

void qmvAffine4Avx2(const QmvArgs& a, int n0, int n1) {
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
