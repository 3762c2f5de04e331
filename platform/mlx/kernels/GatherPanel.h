#pragma once
// Decoding affine 4-bit weight rows straight into the transposed panel of the many-row kernel,
// shared by the AVX2 and AVX-512 kernel files (each compiles it with its own flags). Internal
// linkage, as in GemmPanel.h.
//
// Eight weight rows by eight positions (one packed word of each row) at a time: each row's
// word is unpacked and scaled in a register (s * q + b), and an 8 x 8 transpose turns the
// eight row vectors into eight panel rows of eight columns.

#include <immintrin.h>

#include <cstdint>

#include "platform/mlx/kernels/QmvCommon.h"
#include "platform/mlx/kernels/Transpose8.h"

namespace mx::kernels {
namespace {

inline void fillPanelAffine4Impl(const QuantizedMatrix& m, int n0, int cols, int columns,
                                 float* panel) {
  const int64_t words = m.k / 8, groups = m.k / m.groupSize;
  const int wordsPerGroup = m.groupSize / 8;
  const __m256i shifts = _mm256_setr_epi32(0, 4, 8, 12, 16, 20, 24, 28);
  const __m256i low = _mm256_set1_epi32(15);
  for (int j0 = 0; j0 < columns; j0 += 8) {
    const int live = cols - j0 < 8 ? (cols - j0 > 0 ? cols - j0 : 0) : 8;
    float* dst = panel + j0;
    if (live == 0) {
      for (int p = 0; p < m.k; ++p) _mm256_store_ps(dst + static_cast<int64_t>(p) * columns, _mm256_setzero_ps());
      continue;
    }
    const uint32_t* row[8];
    for (int j = 0; j < 8; ++j) row[j] = m.w + static_cast<int64_t>(n0 + (j < live ? j0 + j : j0)) * words;
    for (int64_t g = 0; g < groups; ++g) {
      __m256 s[8], b[8];
      for (int j = 0; j < 8; ++j) {
        const int64_t at = static_cast<int64_t>(n0 + (j < live ? j0 + j : j0)) * groups + g;
        s[j] = _mm256_set1_ps(j < live ? qcScale(m.scales, m.scaleType, at) : 0.0f);
        b[j] = _mm256_set1_ps(j < live ? qcScale(m.biases, m.scaleType, at) : 0.0f);
      }
      for (int w = 0; w < wordsPerGroup; ++w) {
        const int64_t word = g * wordsPerGroup + w;
        __m256 v[8];
#pragma GCC unroll 8
        for (int j = 0; j < 8; ++j) {
          const __m256i q = _mm256_and_si256(
              _mm256_srlv_epi32(_mm256_set1_epi32(static_cast<int>(row[j][word])), shifts), low);
          v[j] = _mm256_fmadd_ps(s[j], _mm256_cvtepi32_ps(q), b[j]);
        }
        transpose8(v);
        float* out = dst + word * 8 * columns;
#pragma GCC unroll 8
        for (int p = 0; p < 8; ++p) _mm256_store_ps(out + static_cast<int64_t>(p) * columns, v[p]);
      }
    }
  }
}

}  // namespace
}  // namespace mx::kernels
