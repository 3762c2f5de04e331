#pragma once
// Row-by-row iteration over an n-d block addressed by several operands' element strides.

#include <array>
#include <cstdint>
#include <vector>

#include "platform/mlx/kernels/Copy.h"

namespace mx::kernels {

// A copy of n values held inline when there are few (shapes and strides of most arrays), so
// per-call bookkeeping does not allocate.
template <class T, int Inline = 8>
class SmallCopy {
 public:
  SmallCopy(const T* src, int n) : data_(n <= Inline ? inline_ : (heap_.resize(n), heap_.data())) {
    for (int i = 0; i < n; ++i) data_[i] = src[i];
  }
  // n zeros.
  explicit SmallCopy(int n) : data_(n <= Inline ? inline_ : (heap_.resize(n), heap_.data())) {
    for (int i = 0; i < n; ++i) data_[i] = T{};
  }
  SmallCopy(const SmallCopy&) = delete;
  SmallCopy& operator=(const SmallCopy&) = delete;
  T* data() { return data_; }
  T& operator[](int i) { return data_[i]; }

 private:
  T inline_[Inline];
  std::vector<T> heap_;
  T* data_;
};

// Blocks with fewer elements than this run on the calling thread.
inline constexpr int64_t kMinParallelElements = int64_t{1} << 17;

// Calls row(offsets, n, innerStrides) for every innermost row of `shape`, with the element
// offsets of the row's first element in each operand. Axes are merged where possible first.
template <int K, class F>
void forEachRow(const int32_t* shapeIn, int ndim, const std::array<const int64_t*, K>& stridesIn,
                F&& row) {
  for (int i = 0; i < ndim; ++i) {
    if (shapeIn[i] == 0) return;
  }
  SmallCopy<int32_t> shape(shapeIn, ndim);
  SmallCopy<int64_t, 8 * K> strides(K * ndim);
  std::array<int64_t*, K> st;
  for (int k = 0; k < K; ++k) {
    st[k] = strides.data() + k * ndim;
    for (int i = 0; i < ndim; ++i) st[k][i] = stridesIn[k][i];
  }
  int r = collapseAxes(shape.data(), st.data(), K, ndim);
  std::array<int64_t, K> off{};
  std::array<int64_t, K> inner{};
  if (r == 0) {
    row(off, int64_t{1}, inner);
    return;
  }
  for (int k = 0; k < K; ++k) inner[k] = st[k][r - 1];
  const int64_t n = shape[r - 1];
  SmallCopy<int32_t> idx(r);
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
// least kMinParallelElements elements; each part runs forEachRow with offsets shifted to its
// start.
void parallelBlocks(
    int32_t* shape, int ndim, int64_t** strides, int operands,
    const std::function<void(const int32_t* shape, int ndim, const int64_t* base)>& part);

template <int K, class F>
void forEachRowParallel(const int32_t* shapeIn, int ndim,
                        const std::array<const int64_t*, K>& stridesIn, F&& row) {
  int64_t total = 1;
  for (int i = 0; i < ndim; ++i) total *= shapeIn[i];
  if (total < kMinParallelElements) {
    forEachRow<K>(shapeIn, ndim, stridesIn, row);
    return;
  }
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
