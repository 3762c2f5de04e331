#pragma once
// The register-tiled product behind quantized products of many rows, shared by the AVX2 and
// AVX-512 kernel files (each compiles it with its own flags and vector type). Internal linkage,
// as in QmvCommon.h, so no copy built for one instruction set is picked for the other.
//
// One call computes c[i, j] = sum_p x[i, p] * panel[p, j] for i < rows, j < cols, where the
// panel holds `Nr` weight rows transposed ([k, Nr] row-major, columns past `cols` zero). Rows
// of x go through an Mr x Nr block of accumulators held in registers: per p, Nr / width panel
// loads and one broadcast of x per row feed 2 * Mr fused multiply-adds, so the loop runs at the
// processor's multiply-add rate while the panel (k * Nr floats) stays in the core's cache.

#include <array>
#include <cstdint>
#include <utility>

namespace mx::kernels {
namespace {

// V: load(p), broadcast(p), fma(a, b, c) = a * b + c, zero(), store(p, v, valid lanes) for a
// float p and, for a uint16_t p, the lanes rounded to bfloat16 as floatsToBfloat16 rounds them;
// kWidth lanes. Out: float, or uint16_t for results stored as bfloat16 straight from registers.
template <class V, int Mr, class Out = float>
void gemmBlock(const float* x, int64_t ldx, const float* panel, int k, Out* c, int64_t ldc,
               int cols) {
  constexpr int W = V::kWidth;
  // Every loop over the rows is unrolled, so the accumulators live in registers only (indexed
  // at run time anywhere, they would be kept in memory too and written back at every step).
  typename V::Vec lo[Mr], hi[Mr];
#pragma GCC unroll 16
  for (int i = 0; i < Mr; ++i) lo[i] = hi[i] = V::zero();
  for (int p = 0; p < k; ++p) {
    const typename V::Vec b0 = V::load(panel + static_cast<int64_t>(p) * 2 * W);
    const typename V::Vec b1 = V::load(panel + static_cast<int64_t>(p) * 2 * W + W);
#pragma GCC unroll 16
    for (int i = 0; i < Mr; ++i) {
      const typename V::Vec a = V::broadcast(x + i * ldx + p);
      lo[i] = V::fma(a, b0, lo[i]);
      hi[i] = V::fma(a, b1, hi[i]);
    }
  }
  const int first = cols < W ? cols : W;
  const int second = cols - W > 0 ? cols - W : 0;
#pragma GCC unroll 16
  for (int i = 0; i < Mr; ++i) {
    V::store(c + i * ldc, lo[i], first);
    if (second > 0) V::store(c + i * ldc + W, hi[i], second);
  }
}

template <class V, class Out, int... Mr>
constexpr auto gemmBlockTable(std::integer_sequence<int, Mr...>) {
  using Fn = void (*)(const float*, int64_t, const float*, int, Out*, int64_t, int);
  return std::array<Fn, sizeof...(Mr)>{&gemmBlock<V, Mr + 1, Out>...};
}

// Every row of x against one panel of 2 * V::kWidth columns: blocks of kMr rows, then one
// block of the rows left.
template <class V, class Out = float>
void gemmPanelImpl(const float* x, int64_t ldx, int rows, const float* panel, int k, Out* c,
                   int64_t ldc, int cols) {
  static constexpr auto blocks = gemmBlockTable<V, Out>(std::make_integer_sequence<int, V::kMr>());
  int i = 0;
  for (; i + V::kMr <= rows; i += V::kMr) {
    blocks[V::kMr - 1](x + i * ldx, ldx, panel, k, c + i * ldc, ldc, cols);
  }
  if (i < rows) blocks[rows - i - 1](x + i * ldx, ldx, panel, k, c + i * ldc, ldc, cols);
}

}  // namespace
}  // namespace mx::kernels
