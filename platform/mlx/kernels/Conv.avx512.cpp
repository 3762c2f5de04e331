// The depthwise convolution with 16-lane float32 vectors: four vectors of channels at a time
// are summed over the taps in registers, then one vector, then single channels.
#include <immintrin.h>

#include <cmath>

#include "platform/mlx/kernels/Conv.h"

namespace mx::kernels::conv {

// Each output row is overwritten, not added to, and w must hold the weight transposed to taps by
// channels. With 100 channels the first loop covers 0 to 63, the second runs twice and reaches 95,
// and the last four channels go one by one.
void depthwiseRowsAvx512(const Conv1d& p, std::size_t row0, std::size_t row1) {
  const std::size_t c = static_cast<std::size_t>(p.inChannels);
  for (std::size_t row = row0; row < row1; ++row) {
    const std::size_t n = row / static_cast<std::size_t>(p.outLength);
    const long t = static_cast<long>(row % static_cast<std::size_t>(p.outLength));
    const float* xs = p.x + n * static_cast<std::size_t>(p.length) * c;
    float* y = p.out + row * c;
    // Input position of tap 0, kept signed because padding can push it below zero: t 0 with stride
    // 1 and padding 1 gives -1.
    const long first = t * p.stride - p.padding;
    std::size_t i = 0;
    for (; i + 64 <= c; i += 64) {
      __m512 a0 = _mm512_setzero_ps(), a1 = _mm512_setzero_ps(), a2 = _mm512_setzero_ps(), a3 = _mm512_setzero_ps();
      for (int k = 0; k < p.taps; ++k) {
        const long pos = first + static_cast<long>(k) * p.dilation;
        // A tap outside the input adds nothing, which equals reading zero there. The test has to
        // come before pos is cast to an unsigned index.
        if (pos < 0 || pos >= p.length) continue;
        const float* x = xs + static_cast<std::size_t>(pos) * c + i;
        const float* w = p.w + static_cast<std::size_t>(k) * c + i;
        a0 = _mm512_fmadd_ps(_mm512_loadu_ps(x), _mm512_loadu_ps(w), a0);
        a1 = _mm512_fmadd_ps(_mm512_loadu_ps(x + 16), _mm512_loadu_ps(w + 16), a1);
        a2 = _mm512_fmadd_ps(_mm512_loadu_ps(x + 32), _mm512_loadu_ps(w + 32), a2);
        a3 = _mm512_fmadd_ps(_mm512_loadu_ps(x + 48), _mm512_loadu_ps(w + 48), a3);
      }
      _mm512_storeu_ps(y + i, a0);
      _mm512_storeu_ps(y + i + 16, a1);
      _mm512_storeu_ps(y + i + 32, a2);
      _mm512_storeu_ps(y + i + 48, a3);
    }
    for (; i + 16 <= c; i += 16) {
      __m512 a = _mm512_setzero_ps();
      for (int k = 0; k < p.taps; ++k) {
        const long pos = first + static_cast<long>(k) * p.dilation;
        if (pos < 0 || pos >= p.length) continue;
        a = _mm512_fmadd_ps(_mm512_loadu_ps(xs + static_cast<std::size_t>(pos) * c + i),
                            _mm512_loadu_ps(p.w + static_cast<std::size_t>(k) * c + i), a);
      }
      _mm512_storeu_ps(y + i, a);
    }
    for (; i < c; ++i) {
      float a = 0.0f;
      for (int k = 0; k < p.taps; ++k) {
        const long pos = first + static_cast<long>(k) * p.dilation;
        if (pos < 0 || pos >= p.length) continue;
        // A fused multiply-add rounds once, as the vector lanes do, so a channel's sum does not
        // depend on which of the three loops computes it.
        a = std::fma(xs[static_cast<std::size_t>(pos) * c + i], p.w[static_cast<std::size_t>(k) * c + i], a);
      }
      y[i] = a;
    }
  }
}

}  // namespace mx::kernels::conv
