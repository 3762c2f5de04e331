// evalCpu of shape, view, slicing and joining primitives.
#include <algorithm>
#include <cstring>

#include "platform/mlx/detail/ArrayDesc.h"
#include "platform/mlx/detail/Dispatch.h"
#include "platform/mlx/detail/OpsCommon.h"
#include "platform/mlx/detail/Primitives.h"
#include "platform/mlx/kernels/Copy.h"

namespace mx::detail {

namespace {

// Evaluates the shape primitives either by pointing the output at an existing buffer with new
// strides and offset, or by filling a fresh row-major buffer through kernels::copyStrided.
// Transpose, Broadcast and Slice take only the first path, while Reshape, AsStrided, View and Copy
// share the buffer when the layout allows and copy otherwise. The update primitives first obtain a
// target holding the source's contents, then write the update over a region of it, so that order
// matters. Array offsets and strides count elements and are scaled by the item size when a pointer
// is formed.
void copyInto(const Array& src, const Array& dst, int64_t dstOffset, const Strides& dstStrides) {
  kernels::copyStrided(dataPtr(src), src.dtype(), src.desc().strides.data(),
                       static_cast<char*>(dst.desc().buffer->ptr) +
                           dstOffset * static_cast<int64_t>(size(dst.dtype())),
                       dst.dtype(), dstStrides.data(), src.shape().data(), src.ndim());
}

void denseCopy(const Array& in, Array& out) {
  allocateOutput(out);
  copyInto(in, out, 0, out.desc().strides);
}

// Strides for viewing `in` with `shape` without a copy, or false when impossible
// (the classic no-copy reshape: groups of input axes must be contiguous among themselves).
bool reshapeStrides(const Shape& inShape, const Strides& inStrides, const Shape& shape,
                    Strides& out) {
  Shape is;
  Strides ist;
  // Axes of size 1 are never stepped along, so their strides are arbitrary and would make the
  // contiguity test below fail needlessly.
  for (std::size_t i = 0; i < inShape.size(); ++i) {
    if (inShape[i] != 1) {
      is.push_back(inShape[i]);
      ist.push_back(inStrides[i]);
    }
  }
  out.assign(shape.size(), 0);
  std::size_t oi = 0, ii = 0;
  const std::size_t on = shape.size(), in = is.size();
  // Each pass matches the smallest run of output axes with a run of input axes of equal product.
  // Shape {2,3,4} with strides {12,4,1} viewed as {6,4}: the first pass pairs 6 with 2*3 and gives
  // stride 4, the second pairs 4 with 4 and gives stride 1.
  while (oi < on && ii < in) {
    if (shape[oi] == 1) {
      ++oi;
      continue;
    }
    std::size_t oj = oi + 1, ij = ii + 1;
    int64_t op = shape[oi], ip = is[ii];
    // Ends within both shapes only because they hold the same, nonzero number of elements.
    while (op != ip) {
      if (op < ip) {
        op *= shape[oj++];
      } else {
        ip *= is[ij++];
      }
    }
    // A run can merge only if each stride spans the whole next axis. Flattening shape {3,2} with
    // strides {1,3} needs 1 == 3*2, so it fails and the caller copies.
    for (std::size_t k = ii; k + 1 < ij; ++k) {
      if (ist[k] != ist[k + 1] * is[k + 1]) return false;
    }
    // The run's last output axis keeps the innermost input stride and the others multiply
    // outwards: 6 elements of stride 2 split as {2,3} get strides {6,2}.
    out[oj - 1] = ist[ij - 1];
    for (std::size_t k = oj - 1; k > oi; --k) out[k - 1] = out[k] * shape[k];
    oi = oj;
    ii = ij;
  }
  // Remaining output axes are size 1 (their stride does not matter).
  return true;
}

}  // namespace

void Reshape::evalCpu(const std::vector<Array>& inputs, std::vector<Array>& outputs) {
  const Array& in = inputs[0];
  Array& out = outputs[0];
  Strides st;
  // Empty inputs must not reach reshapeStrides: a zero extent could drive its product matching
  // past the end of a shape.
  if (in.size() > 0 && reshapeStrides(in.shape(), in.desc().strides, out.shape(), st)) {
    setView(in, out, st, in.desc().offset);
    return;
  }
  if (in.size() == 0) {
    allocateOutput(out);
    return;
  }
  allocateOutput(out);
  // Both shapes list the elements in the same row-major order, so writing the output with the
  // input's shape fills it correctly.
  Strides dense = rowMajorStrides(in.shape());
  kernels::copyStrided(dataPtr(in), in.dtype(), in.desc().strides.data(), dataPtr(out), out.dtype(),
                       dense.data(), in.shape().data(), in.ndim());
}

void Transpose::evalCpu(const std::vector<Array>& inputs, std::vector<Array>& outputs) {
  const Array& in = inputs[0];
  Strides st(axes.size());
  // Output axis i walks input axis axes[i]: strides {12,4,1} with axes {2,0,1} become {1,12,4}.
  for (std::size_t i = 0; i < axes.size(); ++i) st[i] = in.desc().strides[axes[i]];
  setView(in, outputs[0], st, in.desc().offset);
}

void Broadcast::evalCpu(const std::vector<Array>& inputs, std::vector<Array>& outputs) {
  const Array& in = inputs[0];
  Strides st = broadcastStrides(in.shape(), in.desc().strides, outputs[0].shape());
  setView(in, outputs[0], st, in.desc().offset);
}

void AsStrided::evalCpu(const std::vector<Array>& inputs, std::vector<Array>& outputs) {
  const Array& in = inputs[0];
  // In a row-contiguous input the flattened index is also the buffer index, so the requested
  // offset simply adds to the input's own.
  if (in.rowContiguous()) {
    setView(in, outputs[0], strides, in.desc().offset + offset);
    return;
  }
  // Strides address the flattened input: make it dense first.
  Array dense(in.shape(), in.dtype(), nullptr, {});
  denseCopy(in, dense);
  setView(dense, outputs[0], strides, offset);
}

void Copy::evalCpu(const std::vector<Array>& inputs, std::vector<Array>& outputs) {
  const Array& in = inputs[0];
  if (in.rowContiguous() && in.desc().offset == 0 && tryDonate(in, outputs[0])) return;
  denseCopy(in, outputs[0]);
}

void View::evalCpu(const std::vector<Array>& inputs, std::vector<Array>& outputs) {
  const Array& in = inputs[0];
  Array& out = outputs[0];
  std::size_t ib = size(in.dtype());
  if (in.rowContiguous()) {
    int64_t byteOffset = in.desc().offset * static_cast<int64_t>(ib);
    // The offset is re-expressed in output items: 3 float32 elements are 12 bytes, or 6 items of
    // 16 bits. With 64-bit items 12 leaves a remainder, so this view is replaced below by one of a
    // dense copy starting at 0.
    setView(in, out, rowMajorStrides(out.shape()),
            byteOffset / static_cast<int64_t>(size(out.dtype())));
    if (byteOffset % static_cast<int64_t>(size(out.dtype())) == 0) return;
  }
  Array dense(in.shape(), in.dtype(), nullptr, {});
  denseCopy(in, dense);
  setView(dense, out, rowMajorStrides(out.shape()), 0);
}

void Slice::evalCpu(const std::vector<Array>& inputs, std::vector<Array>& outputs) {
  const Array& in = inputs[0];
  const Strides& is = in.desc().strides;
  int64_t off = in.desc().offset;
  Strides st(is.size());
  for (std::size_t i = 0; i < is.size(); ++i) {
    // With stride 4, start 2 and step 3, the offset grows by 8 and the new stride is 12.
    off += static_cast<int64_t>(start[i]) * is[i];
    st[i] = is[i] * strides[i];
  }
  // An empty result has no first element, so the starts are not applied and the input's offset is
  // kept.
  if (outputs[0].size() == 0) off = in.desc().offset;
  setView(in, outputs[0], st, off);
}

namespace {
std::vector<int64_t> readStarts(const Array& starts) {
  const int64_t* p = data<int64_t>(starts);
  std::vector<int64_t> v(starts.size());
  // A zero-dimensional array has no strides; its single value is read at index 0 whatever the
  // step.
  int64_t s = starts.desc().strides.empty() ? 1 : starts.desc().strides[0];
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = p[i * s];
  return v;
}
}  // namespace

void DynamicSlice::evalCpu(const std::vector<Array>& inputs, std::vector<Array>& outputs) {
  const Array& in = inputs[0];
  Array& out = outputs[0];
  auto starts = readStarts(inputs[1]);
  int64_t off = in.desc().offset;
  const Strides& is = in.desc().strides;
  for (std::size_t k = 0; k < axes.size(); ++k) {
    int ax = axes[k];
    int64_t len = in.shape()[ax];
    int64_t s = starts[k] < 0 ? starts[k] + len : starts[k];
    // Keeps the whole window inside the axis: length 10, window 4 and start -2 give 8, clamped to
    // 6. The inner max keeps the upper bound from falling below the lower one.
    s = std::clamp<int64_t>(s, 0, std::max<int64_t>(len - out.shape()[ax], 0));
    off += s * is[ax];
  }
  allocateOutput(out);
  kernels::copyStrided(
      static_cast<char*>(in.desc().buffer->ptr) + off * static_cast<int64_t>(size(in.dtype())),
      in.dtype(), is.data(), dataPtr(out), out.dtype(), out.desc().strides.data(),
      out.shape().data(), out.ndim());
}

void prepareUpdateTarget(const Array& src, Array& out) {
  if (src.rowContiguous() && tryDonate(src, out)) return;
  denseCopy(src, out);
}

void SliceUpdate::evalCpu(const std::vector<Array>& inputs, std::vector<Array>& outputs) {
  const Array& src = inputs[0];
  const Array& upd = inputs[1];
  Array& out = outputs[0];
  prepareUpdateTarget(src, out);
  if (upd.size() == 0) return;
  // Read only after the target is prepared, since that step settles the output's layout.
  const Strides& os = out.desc().strides;
  int64_t off = 0;
  Strides st(os.size());
  for (std::size_t i = 0; i < os.size(); ++i) {
    off += static_cast<int64_t>(start[i]) * os[i];
    st[i] = os[i] * strides[i];
  }
  copyInto(upd, out, off, st);
}

void DynamicSliceUpdate::evalCpu(const std::vector<Array>& inputs, std::vector<Array>& outputs) {
  const Array& src = inputs[0];
  const Array& upd = inputs[1];
  Array& out = outputs[0];
  auto starts = readStarts(inputs[2]);
  prepareUpdateTarget(src, out);
  const Strides& os = out.desc().strides;
  int64_t off = 0;
  for (std::size_t k = 0; k < axes.size(); ++k) {
    int ax = axes[k];
    int64_t len = out.shape()[ax];
    int64_t s = starts[k] < 0 ? starts[k] + len : starts[k];
    // The window here is the update's extent: length 8, update 3 and start 7 give 5.
    s = std::clamp<int64_t>(s, 0, std::max<int64_t>(len - upd.shape()[ax], 0));
    off += s * os[ax];
  }
  // The update may be smaller than src on the other axes: it starts at 0 there.
  Shape region = upd.shape();
  // Clamping cannot make an oversized update fit, so this must throw before the copy writes
  // outside the output.
  for (int i = 0; i < out.ndim(); ++i) {
    if (region[i] > out.shape()[i])
      throw Error::invalidArgument("slice_update", "Update does not fit.");
  }
  copyInto(upd, out, off, os);
}

void Concatenate::evalCpu(const std::vector<Array>& inputs, std::vector<Array>& outputs) {
  Array& out = outputs[0];
  allocateOutput(out);
  const Strides& os = out.desc().strides;
  int64_t pos = 0;
  for (const auto& in : inputs) {
    if (in.size() > 0) copyInto(in, out, pos * os[axis], os);
    // Empty inputs still advance the position by their extent on the axis. Extents 2 and 3 start
    // at positions 0 and 2.
    pos += in.shape()[axis];
  }
}

void Pad::evalCpu(const std::vector<Array>& inputs, std::vector<Array>& outputs) {
  const Array& in = inputs[0];
  const Array& v = inputs[1];
  Array& out = outputs[0];
  allocateOutput(out);
  // Zero strides make every output element read the same padding value; the input then overwrites
  // the interior.
  Strides zero(out.ndim(), 0);
  kernels::copyStrided(dataPtr(v), v.dtype(), zero.data(), dataPtr(out), out.dtype(),
                       out.desc().strides.data(), out.shape().data(), out.ndim());
  const Strides& os = out.desc().strides;
  int64_t off = 0;
  // The interior begins low[i] steps along each axis: strides {5,1} with low {1,2} give offset 7.
  for (int i = 0; i < out.ndim(); ++i) off += static_cast<int64_t>(low[i]) * os[i];
  if (in.size() > 0) copyInto(in, out, off, os);
}

}  // namespace mx::detail
