// Front ends of gather and scatter operations.
#include "platform/mlx/Ops.h"
#include "platform/mlx/detail/ArrayDesc.h"
#include "platform/mlx/detail/OpsCommon.h"
#include "platform/mlx/detail/Primitives.h"

namespace mx {

// Validates axis, index dtype and shapes, works out the result shape, and returns an Array that
// pairs an operation record with its inputs. The take overloads end in one gather or in a slice.
// The two along-axis operations share a helper that broadcasts both operands and moves the working
// axis last; they then move that axis back in the result. Axes are normalized before they index a
// shape, so negative ones can count from the end.
Array take(const Array& a, const Array& indices, int axis) {
  int ax = detail::normalizeAxis(axis, a.ndim(), "take");
  if (!isInteger(indices.dtype())) {
    throw Error::invalidArgument("take",
                                 "Got indices with invalid dtype. Indices must be integral.");
  }
  Shape out(a.shape().begin(), a.shape().begin() + ax);
  out.insert(out.end(), indices.shape().begin(), indices.shape().end());
  out.insert(out.end(), a.shape().begin() + ax + 1, a.shape().end());
  return Array(out, a.dtype(), detail::makeRecord<detail::Gather>(ax), {a, indices});
}

Array take(const Array& a, const Array& indices) { return take(flatten(a), indices, 0); }

Array take(const Array& a, int index, int axis) {
  int ax = detail::normalizeAxis(axis, a.ndim(), "take");
  int n = a.shape()[ax];
  int i = index < 0 ? index + n : index;
  // A one-element slice whose axis is then dropped: for shape {4, 5}, axis 0 and index -1, i is 3,
  // the slice runs from {3, 0} to {4, 5}, and the result has shape {5}.
  Shape start(a.ndim(), 0), stop = a.shape();
  start[ax] = i;
  stop[ax] = i + 1;
  return squeeze(slice(a, start, stop), ax);
}

namespace {
// Broadcasts a and indices on every axis except `ax`, and moves `ax` last.
std::pair<Array, Array> alongAxis(const Array& a, const Array& indices, int ax, const char* op) {
  if (indices.ndim() != a.ndim()) {
    throw Error::invalidArgument(op, "Indices of dimension " + std::to_string(indices.ndim()) +
                                         " does not match array of dimension " +
                                         std::to_string(a.ndim()) + ".");
  }
  if (!isInteger(indices.dtype())) {
    throw Error::invalidArgument(op, "Got indices with invalid dtype. Indices must be integral.");
  }
  Shape sa = a.shape(), si = indices.shape();
  // With the working axis set to 1 on both sides, its two lengths may differ without failing the
  // broadcast. For a {3, 4}, indices {1, 2} and ax 1, b is {3, 1}, which gives targets {3, 4} and
  // {3, 2}.
  sa[ax] = 1;
  si[ax] = 1;
  Shape b = broadcastShapes(sa, si);
  Shape ta = b, ti = b;
  ta[ax] = a.shape()[ax];
  ti[ax] = indices.shape()[ax];
  return {moveaxis(broadcastTo(a, ta), ax, -1), moveaxis(broadcastTo(indices, ti), ax, -1)};
}
}  // namespace

Array takeAlongAxis(const Array& a, const Array& indices, int axis) {
  int ax = detail::normalizeAxis(axis, a.ndim(), "take_along_axis");
  auto [x, i] = alongAxis(a, indices, ax, "take_along_axis");
  Array r = Array(i.shape(), a.dtype(), detail::makeRecord<detail::TakeAlongAxis>(), {x, i});
  return moveaxis(r, -1, ax);
}

Array putAlongAxis(const Array& a, const Array& indices, const ScalarOrArray& values, int axis) {
  int ax = detail::normalizeAxis(axis, a.ndim(), "put_along_axis");
  auto [x, i] = alongAxis(a, indices, ax, "put_along_axis");
  Array v = astype(values.toArray(a.dtype()), a.dtype());
  // Values broadcast to the (moved) indices' shape.
  if (v.ndim() == a.ndim()) v = moveaxis(v, ax, -1);
  v = broadcastTo(v, i.shape());
  Array r = Array(x.shape(), a.dtype(), detail::makeRecord<detail::PutAlongAxis>(), {x, i, v});
  return moveaxis(r, -1, ax);
}

}  // namespace mx
