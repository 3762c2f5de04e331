// The many-row quantized product with bfloat16 dot products, for processors with AVX-512 BF16:
// bfloat16 inputs against the integer codes (exact in bfloat16), so each product of a pair is
// exact and only the float32 sums round; scales and biases are applied once per group.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>

#include <array>
#include <cstring>
#include <utility>

#include "platform/mlx/kernels/QmvCommon.h"

// Everything below may use the BF16 dot products; the caller checks the processor first.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512bf16"))), apply_to = function)
#else
#pragma GCC target("avx512bf16")
#endif

namespace mx::kernels {
namespace {

constexpr int kBf16Mr = 6;

inline __m512bh asPairs(__m512i v) { return reinterpret_cast<__m512bh&>(v); }

// Mr rows of x against one panel of 32 weight rows. Per group: the code sums of each row in
// two accumulators per row (16 columns each), then total += scale * sum + bias * sum(x).
// Registers: 2 Mr totals, 2 Mr group sums, two code vectors and a broadcast.
template <int Mr>
void bf16Block(const Bf16PanelArgs& a, const uint16_t* x, const float* xsum, float* c) {
  __m512 total[Mr][2];
  for (int i = 0; i < Mr; ++i) total[i][0] = total[i][1] = _mm512_setzero_ps();
  const int pairs = a.groupSize / 2;
  for (int g = 0; g < a.groups; ++g) {
    __m512 acc[Mr][2];
    for (int i = 0; i < Mr; ++i) acc[i][0] = acc[i][1] = _mm512_setzero_ps();
    const uint32_t* codes = a.codes + static_cast<int64_t>(g) * pairs * 32;
    const uint16_t* xg = x + static_cast<int64_t>(g) * a.groupSize;
#pragma GCC unroll 4
    for (int p = 0; p < pairs; ++p) {
      const __m512bh b0 = asPairs(_mm512_load_si512(codes + p * 32));
      const __m512bh b1 = asPairs(_mm512_load_si512(codes + p * 32 + 16));
      for (int i = 0; i < Mr; ++i) {
        int32_t pair;
        std::memcpy(&pair, xg + i * a.ldx + 2 * p, sizeof pair);
        const __m512bh xi = asPairs(_mm512_set1_epi32(pair));
        acc[i][0] = _mm512_dpbf16_ps(acc[i][0], xi, b0);
        acc[i][1] = _mm512_dpbf16_ps(acc[i][1], xi, b1);
      }
    }
    const __m512 s0 = _mm512_load_ps(a.scales + g * 32), s1 = _mm512_load_ps(a.scales + g * 32 + 16);
    const __m512 c0 = _mm512_load_ps(a.biases + g * 32), c1 = _mm512_load_ps(a.biases + g * 32 + 16);
    for (int i = 0; i < Mr; ++i) {
      const __m512 xs = _mm512_set1_ps(xsum[static_cast<int64_t>(i) * a.groups + g]);
      total[i][0] = _mm512_fmadd_ps(acc[i][0], s0, _mm512_fmadd_ps(xs, c0, total[i][0]));
      total[i][1] = _mm512_fmadd_ps(acc[i][1], s1, _mm512_fmadd_ps(xs, c1, total[i][1]));
    }
  }
  const int first = a.cols < 16 ? a.cols : 16;
  const int second = a.cols > 16 ? a.cols - 16 : 0;
  for (int i = 0; i < Mr; ++i) {
    float* ci = c + i * a.ldc;
    _mm512_mask_storeu_ps(ci, static_cast<__mmask16>((1u << first) - 1u), total[i][0]);
    if (second > 0) _mm512_mask_storeu_ps(ci + 16, static_cast<__mmask16>((1u << second) - 1u), total[i][1]);
  }
}

template <int... Mr>
constexpr auto bf16Blocks(std::integer_sequence<int, Mr...>) {
  using Fn = void (*)(const Bf16PanelArgs&, const uint16_t*, const float*, float*);
  return std::array<Fn, sizeof...(Mr)>{&bf16Block<Mr + 1>...};
}

}  // namespace

void gemmBf16PanelAvx512(const Bf16PanelArgs& a) {
  static constexpr auto blocks = bf16Blocks(std::make_integer_sequence<int, kBf16Mr>());
  int i = 0;
  for (; i + kBf16Mr <= a.rows; i += kBf16Mr) {
    blocks[kBf16Mr - 1](a, a.x + i * a.ldx, a.xsum + static_cast<int64_t>(i) * a.groups, a.c + i * a.ldc);
  }
  if (i < a.rows) {
    blocks[a.rows - i - 1](a, a.x + i * a.ldx, a.xsum + static_cast<int64_t>(i) * a.groups, a.c + i * a.ldc);
  }
}

}  // namespace mx::kernels

#if defined(__clang__)
#pragma clang attribute pop
#endif
