#pragma once
// Row-by-row iteration over an n-d block addressed by several operands' element strides.

#include <array>
#include <cstdint>
#include <vector>

#include "platform/mlx/kernels/Copy.h"

namespace mx::kernels {

// Calls row(offsets, n, innerStrides) for every innermost row of `shape`, with the element
// offsets of the row's first element in each operand. Axes are merged where possible first.
template <int K, class F>
void forEachRow(const int32_t* shapeIn, int ndim, const std::array<const int64_t*, K>& stridesIn,
                F&& row) {
  for (int i = 0; i < ndim; ++i) {
    if (shapeIn[i] == 0) return;
  }
  std::vector<int32_t> shape(shapeIn, shapeIn + ndim);
  std::array<std::vector<int64_t>, K> st;
  std::array<int64_t*, K> sp;
  for (int k = 0; k < K; ++k) {
    st[k].assign(stridesIn[k], stridesIn[k] + ndim);
    sp[k] = st[k].data();
  }
  int r = collapseAxes(shape.data(), sp.data(), K, ndim);
  std::array<int64_t, K> off{};
  std::array<int64_t, K> inner{};
  if (r == 0) {
    row(off, int64_t{1}, inner);
    return;
  }
  for (int k = 0; k < K; ++k) inner[k] = st[k][r - 1];
  const int64_t n = shape[r - 1];
  std::vector<int32_t> idx(r, 0);
  while (true) {
    row(off, n, inner);
    int ax = r - 2;
    for (; ax >= 0; --ax) {
      if (++idx[ax] < shape[ax]) {
        for (int k = 0; k < K; ++k) off[k] += st[k][ax];
        break;
      }
      for (int k = 0; k < K; ++k) off[k] -= st[k][ax] * (shape[ax] - 1);
      idx[ax] = 0;
    }
    if (ax < 0) return;
  }
}

}  // namespace mx::kernels
