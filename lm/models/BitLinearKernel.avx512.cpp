// AVX-512: sixteen packed bytes widened to sixteen 32-bit lanes; each quarter's code is the
// lane shifted right by 2k, and one permute of the table (i & 3) − 1 turns it into its weight
// (the permute reads only the low four bits, so no mask is needed). Two input rows share each
// decoded weight vector.
// GCC 12 reports its own AVX-512 intrinsics' undefined-vector idiom as uninitialised.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#include <algorithm>

#include "lm/models/BitLinearKernel.h"

namespace lm::ternary {

namespace {

constexpr int kRowBlock = 16;  // input rows kept hot while a block of packed rows passes
// Packed bytes ahead of the one being read that the loop asks for, as the AVX2 kernel does.
constexpr std::size_t kAhead = 4096;

inline float weightOf(unsigned b, int k) { return static_cast<float>(static_cast<int>((b >> (2 * k)) & 3u) - 1); }

template <int R>
void dot(const float* const* x, const std::uint8_t* w, int in, float (*acc)[4]) {
  const __m512 table = _mm512_setr_ps(-1, 0, 1, 2, -1, 0, 1, 2, -1, 0, 1, 2, -1, 0, 1, 2);
  __m512 a[R][4];
  for (int i = 0; i < R; ++i) {
    for (int k = 0; k < 4; ++k) a[i][k] = _mm512_setzero_ps();
  }
  int c = 0;
  for (; c + 16 <= in; c += 16) {
    if ((c & 63) == 0) _mm_prefetch(reinterpret_cast<const char*>(w + c + kAhead), _MM_HINT_T0);
    const __m512i codes = _mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w + c)));
    const __m512 w0 = _mm512_permutexvar_ps(codes, table);
    const __m512 w1 = _mm512_permutexvar_ps(_mm512_srli_epi32(codes, 2), table);
    const __m512 w2 = _mm512_permutexvar_ps(_mm512_srli_epi32(codes, 4), table);
    const __m512 w3 = _mm512_permutexvar_ps(_mm512_srli_epi32(codes, 6), table);
    for (int i = 0; i < R; ++i) {
      const __m512 v = _mm512_loadu_ps(x[i] + c);
      a[i][0] = _mm512_fmadd_ps(v, w0, a[i][0]);
      a[i][1] = _mm512_fmadd_ps(v, w1, a[i][1]);
      a[i][2] = _mm512_fmadd_ps(v, w2, a[i][2]);
      a[i][3] = _mm512_fmadd_ps(v, w3, a[i][3]);
    }
  }
  for (int i = 0; i < R; ++i) {
    for (int k = 0; k < 4; ++k) acc[i][k] = _mm512_reduce_add_ps(a[i][k]);
  }
  for (; c < in; ++c) {
    for (int i = 0; i < R; ++i) {
      for (int k = 0; k < 4; ++k) acc[i][k] += x[i][c] * weightOf(w[c], k);
    }
  }
}

}  // namespace

void rowsAvx512(const Product& p, int r0, int r1) {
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
