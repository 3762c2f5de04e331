// AVX2: eight packed bytes widened to eight 32-bit lanes; each quarter's code is the lane
// shifted right by 2k and masked, converted to float and multiplied in; the − 1 of every code
// is taken off once as the sum of the inputs. Two input rows share each decoded weight
// vector.
#include <immintrin.h>

#include <algorithm>

#include "lm/models/BitLinearKernel.h"

namespace lm::ternary {

namespace {

constexpr int kRowBlock = 16;  // input rows kept hot while a block of packed rows passes

inline float sum8(__m256 v) {
  __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
  s = _mm_add_ps(s, _mm_movehl_ps(s, s));
  s = _mm_add_ss(s, _mm_shuffle_ps(s, s, 1));
  return _mm_cvtss_f32(s);
}

inline float weightOf(unsigned b, int k) { return static_cast<float>(static_cast<int>((b >> (2 * k)) & 3u) - 1); }

template <int R>
void dot(const float* const* x, const std::uint8_t* w, int in, float (*acc)[4]) {
  // Σ x·(code − 1) as Σ x·code − Σ x: the codes convert straight to floats (integer mask and
  // conversion, no cross-lane permute), and Σ x rides along.
  const __m256i three = _mm256_set1_epi32(3);
  __m256 a[R][4], sx[R];
  for (int i = 0; i < R; ++i) {
    for (int k = 0; k < 4; ++k) a[i][k] = _mm256_setzero_ps();
    sx[i] = _mm256_setzero_ps();
  }
  int c = 0;
  for (; c + 8 <= in; c += 8) {
    const __m256i codes = _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(w + c)));
    const __m256 w0 = _mm256_cvtepi32_ps(_mm256_and_si256(codes, three));
    const __m256 w1 = _mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srli_epi32(codes, 2), three));
    const __m256 w2 = _mm256_cvtepi32_ps(_mm256_and_si256(_mm256_srli_epi32(codes, 4), three));
    const __m256 w3 = _mm256_cvtepi32_ps(_mm256_srli_epi32(codes, 6));
    for (int i = 0; i < R; ++i) {
      const __m256 v = _mm256_loadu_ps(x[i] + c);
      a[i][0] = _mm256_fmadd_ps(v, w0, a[i][0]);
      a[i][1] = _mm256_fmadd_ps(v, w1, a[i][1]);
      a[i][2] = _mm256_fmadd_ps(v, w2, a[i][2]);
      a[i][3] = _mm256_fmadd_ps(v, w3, a[i][3]);
      sx[i] = _mm256_add_ps(sx[i], v);
    }
  }
  for (int i = 0; i < R; ++i) {
    const float total = sum8(sx[i]);
    for (int k = 0; k < 4; ++k) acc[i][k] = sum8(a[i][k]) - total;
  }
  for (; c < in; ++c) {
    for (int i = 0; i < R; ++i) {
      for (int k = 0; k < 4; ++k) acc[i][k] += x[i][c] * weightOf(w[c], k);
    }
  }
}

}  // namespace

void rowsAvx2(const Product& p, int r0, int r1) {
  const std::size_t in = static_cast<std::size_t>(p.in), outWidth = 4 * static_cast<std::size_t>(p.quarter);
  for (int n0 = 0; n0 < p.rows; n0 += kRowBlock) {
    const int n1 = std::min(p.rows, n0 + kRowBlock);
    for (int r = r0; r < r1; ++r) {
      const std::uint8_t* w = p.packed + static_cast<std::size_t>(r) * in;
      for (int n = n0; n < n1;) {
        const int take = n + 1 < n1 ? 2 : 1;
        const float* x[2] = {p.x + static_cast<std::size_t>(n) * in, p.x + static_cast<std::size_t>(n + take - 1) * in};
        float acc[2][4];
        if (take == 2) {
          dot<2>(x, w, p.in, acc);
        } else {
          dot<1>(x, w, p.in, acc);
        }
        for (int i = 0; i < take; ++i) {
          float* y = p.out + static_cast<std::size_t>(n + i) * outWidth;
          for (int k = 0; k < 4; ++k) y[r + k * p.quarter] = acc[i][k] * p.scale;
        }
        n += take;
      }
    }
  }
}

}  // namespace lm::ternary
