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

#include <functional>

namespace mx::kernels {

// Splits work over the outermost (merged) axis among the worker pool when the block holds at
// least `minParallel` elements; each part runs forEachRow with offsets shifted to its start.
void parallelBlocks(
    int32_t* shape, int ndim, int64_t** strides, int operands,
    const std::function<void(const int32_t* shape, int ndim, const int64_t* base)>& part);

template <int K, class F>
void forEachRowParallel(const int32_t* shapeIn, int ndim,
                        const std::array<const int64_t*, K>& stridesIn, F&& row) {
  std::vector<int32_t> shape(shapeIn, shapeIn + ndim);
  std::array<std::vector<int64_t>, K> st;
  std::array<int64_t*, K> sp;
  for (int k = 0; k < K; ++k) {
    st[k].assign(stridesIn[k], stridesIn[k] + ndim);
    sp[k] = st[k].data();
  }
  parallelBlocks(
      shape.data(), ndim, sp.data(), K, [&](const int32_t* s, int n, const int64_t* base) {
        std::array<const int64_t*, K> ss;
        for (int k = 0; k < K; ++k) ss[k] = sp[k];
        forEachRow<K>(
            s, n, ss,
            [&](std::array<int64_t, K> off, int64_t len, const std::array<int64_t, K>& inner) {
              for (int k = 0; k < K; ++k) off[k] += base[k];
              row(off, len, inner);
            });
      });
}

}  // namespace mx::kernels
