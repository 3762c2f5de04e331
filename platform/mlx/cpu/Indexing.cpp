// evalCpu of gather and scatter primitives. Negative signed indices wrap once; indices are
// not otherwise bounds-checked by MLX, but here an index outside the axis is clamped so that
// a bad index can never read or write outside the buffer.
#include <algorithm>
#include <cstring>

#include "platform/mlx/detail/ArrayDesc.h"
#include "platform/mlx/detail/Dispatch.h"
#include "platform/mlx/detail/OpsCommon.h"
#include "platform/mlx/detail/Primitives.h"
#include "platform/mlx/kernels/Copy.h"

namespace mx::detail {

namespace {

// Indices as int64 in row-major order, wrapped and clamped into [0, n).
std::vector<int64_t> readIndices(const Array& idx, int64_t n) {
  std::vector<int64_t> v(idx.size());
  // Row-major strides for the destination, so entry i of v is the i-th index in row-major order
  // whatever strides idx has; callers address v by position alone.
  Strides dense = rowMajorStrides(idx.shape());
  if (!v.empty()) {
    kernels::copyStrided(dataPtr(idx), idx.dtype(), idx.desc().strides.data(), v.data(),
                         Dtype::int64, dense.data(), idx.shape().data(), idx.ndim());
  }
  bool isSigned = isSignedInteger(idx.dtype());
  for (auto& x : v) {
    // With n = 5, -2 becomes 3, while -7 becomes -2 and is then clamped to 0; an index of 9 is
    // clamped to 4.
    if (isSigned && x < 0) x += n;
    // The inner max keeps the upper bound from falling below the lower one when n is 0, which
    // std::clamp does not allow.
    x = std::clamp<int64_t>(x, 0, std::max<int64_t>(n - 1, 0));
  }
  return v;
}

}  // namespace

void Gather::evalCpu(const std::vector<Array>& inputs, std::vector<Array>& outputs) {
  const Array& a = inputs[0];
  Array& out = outputs[0];
  allocateOutput(out);
  if (out.size() == 0) return;
  int64_t n = a.shape()[axis];
  auto idx = readIndices(inputs[1], n);
  // a viewed as [outer, n, inner...]; out as [outer, I, inner...].
  const Strides& as = a.desc().strides;
  Shape innerShape(a.shape().begin() + axis + 1, a.shape().end());
  Strides innerStrides(as.begin() + axis + 1, as.end());
  int64_t inner = static_cast<int64_t>(shapeSize(innerShape));
  Strides innerDst = rowMajorStrides(innerShape);
  Shape outerShape(a.shape().begin(), a.shape().begin() + axis);
  Strides outerStrides(as.begin(), as.begin() + axis);
  std::size_t outer = shapeSize(outerShape);
  std::size_t item = size(a.dtype());
  char* o = dataPtr(out);
  const char* base = dataPtr(a);
  // Multi-index over the axes before `axis`, stepped in row-major order alongside r.
  std::vector<int32_t> oi(outerShape.size(), 0);
  for (std::size_t r = 0; r < outer; ++r) {
    int64_t off = 0;
    // Offsets are summed from a's own strides, in elements, so a may be transposed or otherwise
    // non-contiguous.
    for (std::size_t k = 0; k < oi.size(); ++k) off += oi[k] * outerStrides[k];
    for (std::size_t j = 0; j < idx.size(); ++j) {
      const char* src = base + (off + idx[j] * as[axis]) * static_cast<int64_t>(item);
      // The output is addressed as dense. With 4 indices and inner = 3, r = 1 and j = 2 start at
      // element (1 * 4 + 2) * 3 = 18.
      char* dst = o + ((r * idx.size() + j) * inner) * item;
      kernels::copyStrided(src, a.dtype(), innerStrides.data(), dst, a.dtype(), innerDst.data(),
                           innerShape.data(), static_cast<int>(innerShape.size()));
    }
    // Advances the last axis first and carries leftwards: for an outer shape of {2, 3}, {0, 2} is
    // followed by {1, 0}.
    for (int k = static_cast<int>(oi.size()) - 1; k >= 0; --k) {
      if (++oi[k] < outerShape[k]) break;
      oi[k] = 0;
    }
  }
}

namespace {
// `hold` owns the packed copy that ptr points into. It is null when ptr is the array's own
// storage, so that array must outlive the Rows.
struct Rows {
  std::shared_ptr<Buffer> hold;
  const char* ptr;
};
Rows dense(const Array& a) {
  if (a.rowContiguous()) return {nullptr, dataPtr(a)};
  auto b = allocate(a.size() * size(a.dtype()));
  Strides d = rowMajorStrides(a.shape());
  kernels::copyStrided(dataPtr(a), a.dtype(), a.desc().strides.data(), b->ptr, a.dtype(), d.data(),
                       a.shape().data(), a.ndim());
  return {b, static_cast<const char*>(b->ptr)};
}
}  // namespace

void TakeAlongAxis::evalCpu(const std::vector<Array>& inputs, std::vector<Array>& outputs) {
  const Array& a = inputs[0];
  Array& out = outputs[0];
  allocateOutput(out);
  if (out.size() == 0) return;
  int64_t n = a.shape().back();
  auto idx = readIndices(inputs[1], n);
  Rows src = dense(a);
  int64_t w = inputs[1].shape().back();
  std::size_t rows = out.size() / static_cast<std::size_t>(w);
  std::size_t item = size(a.dtype());
  char* o = dataPtr(out);
  for (std::size_t r = 0; r < rows; ++r) {
    for (int64_t j = 0; j < w; ++j) {
      // Works on the last axis only. With n = 5 and w = 2, index 3 at r = 1, j = 0 copies source
      // element 8 to output element 2.
      std::memcpy(o + (r * w + j) * item, src.ptr + (r * n + idx[r * w + j]) * item, item);
    }
  }
}

void PutAlongAxis::evalCpu(const std::vector<Array>& inputs, std::vector<Array>& outputs) {
  const Array& a = inputs[0];
  const Array& v = inputs[2];
  Array& out = outputs[0];
  allocateOutput(out);
  Strides dst = out.desc().strides;
  if (a.size() > 0) {
    kernels::copyStrided(dataPtr(a), a.dtype(), a.desc().strides.data(), dataPtr(out), a.dtype(),
                         dst.data(), a.shape().data(), a.ndim());
  }
  // Comes after the copy, so with no indices the output is simply a; it also keeps w nonzero for
  // the division below.
  if (inputs[1].size() == 0) return;
  int64_t n = a.shape().back();
  auto idx = readIndices(inputs[1], n);
  Rows vals = dense(v);
  int64_t w = inputs[1].shape().back();
  std::size_t rows = inputs[1].size() / static_cast<std::size_t>(w);
  std::size_t item = size(a.dtype());
  char* o = dataPtr(out);
  for (std::size_t r = 0; r < rows; ++r) {
    for (int64_t j = 0; j < w; ++j) {
      // Writes run in index order, so among duplicate indices in a row the last value stays.
      // Values are copied as raw bytes of a's item size, so v must share a's dtype.
      std::memcpy(o + (r * n + idx[r * w + j]) * item, vals.ptr + (r * w + j) * item, item);
    }
  }
}

}  // namespace mx::detail
