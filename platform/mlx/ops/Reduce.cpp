// Front ends of reductions, arg-reductions, softmax, logsumexp, scans and sorting.
#include <algorithm>
#include <numeric>

#include "platform/mlx/Ops.h"
#include "platform/mlx/detail/ArrayDesc.h"
#include "platform/mlx/detail/OpsCommon.h"
#include "platform/mlx/detail/Primitives.h"

namespace mx {

using detail::ReduceOp;

namespace {

std::vector<int> allAxes(const Array& a) {
  std::vector<int> ax(a.ndim());
  std::iota(ax.begin(), ax.end(), 0);
  return ax;
}

// Small integers widen so that totals have room: bool, int8 and int16 give int32, uint8 gives
// uint32, while 64-bit integers and floats keep their type.
Dtype sumType(Dtype d) {
  if (d == bool_) return int32;
  if (isSignedInteger(d)) return size(d) <= 4 ? int32 : int64;
  if (isUnsignedInteger(d)) return size(d) <= 4 ? uint32 : uint64;
  return d;
}

// Builds one Reduce node whose output keeps every axis, with length 1 where it was reduced, and
// drops those axes afterwards with squeeze. For shape [2, 3, 4] and axes {2, 0}, the axes sort to
// {0, 2}, the node has shape [1, 3, 1] and the result is [3].
Array reduce(const Array& a, std::vector<int> axes, bool keepdims, ReduceOp op, Dtype outType,
             const char* name) {
  auto ax = detail::normalizeAxes(axes, a.ndim(), name);
  std::sort(ax.begin(), ax.end());
  Shape kept = a.shape();
  for (int x : ax) kept[x] = 1;
  // An empty array has no largest or smallest element. The test is on the whole array, so shape
  // [0, 3] is refused even when only the axis of length 3 is reduced.
  if ((op == ReduceOp::max || op == ReduceOp::min) && a.size() == 0) {
    throw Error::invalidArgument(name, "Cannot " + std::string(name) + " reduce zero size array.");
  }
  Array in = a.dtype() == outType ? a : astype(a, outType);
  // These two read the elements in their own dtype, so the cast to bool made above is dropped and
  // only the node's output is typed bool.
  if (op == ReduceOp::all || op == ReduceOp::any) in = a;
  // With no axes there is nothing to reduce, so no node is built. This is also the path of a 0-d
  // array, for which allAxes gives an empty list.
  Array r = ax.empty() ? in : Array(kept, outType, detail::makeRecord<detail::Reduce>(op, ax), {in});
  if (keepdims || ax.empty()) return r;
  return squeeze(r, ax);
}

// Moves `axes` to the end and merges them into one, so a last-axis kernel can run.
Array gatherAxesLast(const Array& a, const std::vector<int>& ax) {
  std::vector<int> perm;
  // The axes that stay keep their relative order, which lets callers reshape a result back by
  // lengths alone.
  for (int i = 0; i < a.ndim(); ++i) {
    if (std::find(ax.begin(), ax.end(), i) == ax.end()) perm.push_back(i);
  }
  perm.insert(perm.end(), ax.begin(), ax.end());
  Array t = transpose(a, perm);
  if (ax.size() == 1) return t;
  // For shape [2, 3, 4, 5] and axes {1, 3}, perm is {0, 2, 1, 3}, the transposed shape [2, 4, 3,
  // 5], and flattening from axis 2 gives [2, 4, 15].
  return flatten(t, a.ndim() - static_cast<int>(ax.size()), -1);
}

}  // namespace

// Each use defines three overloads, and the all-axes and single-axis forms both end in the
// axis-list form. TYPE is pasted into that body, so an argument such as a.dtype() refers to the
// function's own parameter a.
#define MX_REDUCTION(NAME, OP, TYPE)                                                  \
  Array NAME(const Array& a, const std::vector<int>& axes, bool keepdims) {           \
    return reduce(a, axes, keepdims, ReduceOp::OP, TYPE, #NAME);                      \
  }                                                                                   \
  Array NAME(const Array& a, bool keepdims) { return NAME(a, allAxes(a), keepdims); } \
  Array NAME(const Array& a, int axis, bool keepdims) {                               \
    return NAME(a, std::vector<int>{axis}, keepdims);                                 \
  }

MX_REDUCTION(sum, sum, sumType(a.dtype()))
MX_REDUCTION(prod, prod, sumType(a.dtype()))
MX_REDUCTION(max, max, a.dtype())
MX_REDUCTION(min, min, a.dtype())
MX_REDUCTION(all, all, bool_)
MX_REDUCTION(any, any, bool_)
#undef MX_REDUCTION

Array mean(const Array& a, const std::vector<int>& axes, bool keepdims) {
  auto ax = detail::normalizeAxes(axes, a.ndim(), "mean");
  double n = 1;
  // n counts the elements that go into one output value: shape [2, 3, 4] over axes {0, 2} gives 8.
  for (int x : ax) n *= a.shape()[x];
  Dtype t = atLeastFloat(a.dtype());
  // Sums run in at least float32 and are cast back at the end. In float16, whose largest value is
  // 65504, a hundred values of 1000 would overflow although their mean fits.
  Dtype acc = t == float64 ? float64 : float32;
  Array s = sum(astype(a, acc), ax, keepdims);
  return astype(multiply(s, Array(1.0 / n, acc)), t);
}
Array mean(const Array& a, bool keepdims) { return mean(a, allAxes(a), keepdims); }
Array mean(const Array& a, int axis, bool keepdims) {
  return mean(a, std::vector<int>{axis}, keepdims);
}

Array var(const Array& a, const std::vector<int>& axes, bool keepdims, int ddof) {
  auto ax = detail::normalizeAxes(axes, a.ndim(), "var");
  double n = 1;
  for (int x : ax) n *= a.shape()[x];
  Dtype t = atLeastFloat(a.dtype());
  Dtype acc = t == float64 ? float64 : float32;
  Array x = astype(a, acc);
  // The reduced axes stay as length 1 so that the mean broadcasts against x in the subtraction.
  Array mu = mean(x, ax, true);
  Array s = sum(square(subtract(x, mu)), ax, keepdims);
  // Four elements with ddof 1 divide by 3. The clamp stops a ddof above n from giving a negative
  // divisor; at 0 the factor 1.0 / d is infinite.
  double d = std::max(n - ddof, 0.0);
  return astype(multiply(s, Array(1.0 / d, acc)), t);
}
Array var(const Array& a, bool keepdims, int ddof) { return var(a, allAxes(a), keepdims, ddof); }
Array var(const Array& a, int axis, bool keepdims, int ddof) {
  return var(a, std::vector<int>{axis}, keepdims, ddof);
}

// The kernel sees a single last axis, so the axes are merged first and the layout is rebuilt by
// reshape. For shape [2, 3, 4] and axes {0, 2}, g is [3, 8], r is [3, 1], kept is [1, 3, 1], and
// without keepdims the result is [3].
Array logsumexp(const Array& a, const std::vector<int>& axes, bool keepdims) {
  if (a.size() == 0) throw Error::invalidArgument("logsumexp", "Received empty array.");
  auto ax = detail::normalizeAxes(axes, a.ndim(), "logsumexp");
  // Ascending order makes the merged axis run through the elements in the input's axis order.
  std::sort(ax.begin(), ax.end());
  Dtype t = atLeastFloat(a.dtype());
  Array g = gatherAxesLast(astype(a, t), ax);
  Shape rs = g.shape();
  rs.back() = 1;
  Array r = Array(rs, t, detail::makeRecord<detail::LogSumExp>(), {g});
  Shape kept = a.shape();
  for (int x : ax) kept[x] = 1;
  if (keepdims) return reshape(r, kept);
  return squeeze(reshape(r, kept), ax);
}
Array logsumexp(const Array& a, bool keepdims) { return logsumexp(a, allAxes(a), keepdims); }
Array logsumexp(const Array& a, int axis, bool keepdims) {
  return logsumexp(a, std::vector<int>{axis}, keepdims);
}

namespace {
// Moves the axis to the end, reduces it to length 1 and moves it back with the opposite moveaxis,
// so the other axes end where they began. The result holds uint32 positions along the axis, not
// values.
Array argReduce(const Array& a, int axis, bool keepdims, bool isMax, const char* name) {
  if (a.size() == 0) throw Error::invalidArgument(name, "Cannot argmax/argmin a zero size array.");
  int ax = detail::normalizeAxis(axis, a.ndim(), name);
  Array t = moveaxis(a, ax, -1);
  Shape rs = t.shape();
  rs.back() = 1;
  Array r = Array(rs, uint32, detail::makeRecord<detail::ArgReduce>(isMax), {t});
  r = moveaxis(r, -1, ax);
  return keepdims ? r : squeeze(r, ax);
}
}  // namespace

Array argmax(const Array& a, int axis, bool keepdims) {
  return argReduce(a, axis, keepdims, true, "argmax");
}
Array argmin(const Array& a, int axis, bool keepdims) {
  return argReduce(a, axis, keepdims, false, "argmin");
}
Array argmax(const Array& a, bool keepdims) {
  // The index counts through the flattened array in row-major order. Flattening also turns a 0-d
  // array into shape [1], so that axis 0 exists.
  Array r = argmax(flatten(a), 0, true);
  // With keepdims the single index gets as many length-1 axes as the input had; otherwise it
  // becomes 0-d.
  return keepdims ? reshape(r, Shape(a.ndim(), 1)) : reshape(r, {});
}
Array argmin(const Array& a, bool keepdims) {
  Array r = argmin(flatten(a), 0, true);
  return keepdims ? reshape(r, Shape(a.ndim(), 1)) : reshape(r, {});
}

Array softmax(const Array& a, const std::vector<int>& axes, bool precise) {
  auto ax = detail::normalizeAxes(axes, a.ndim(), "softmax");
  std::sort(ax.begin(), ax.end());
  Dtype t = atLeastFloat(a.dtype());
  Array x = astype(a, t);
  // One axis needs no merging: it moves to the end and back, and both moves vanish when it is
  // already last.
  if (ax.size() == 1) {
    Array m = moveaxis(x, ax[0], -1);
    Array r = Array(m.shape(), t, detail::makeRecord<detail::Softmax>(precise), {m});
    return moveaxis(r, -1, ax[0]);
  }
  // Several axes: compute over their merged extent, then restore the layout.
  std::vector<int> perm;
  for (int i = 0; i < a.ndim(); ++i) {
    if (std::find(ax.begin(), ax.end(), i) == ax.end()) perm.push_back(i);
  }
  perm.insert(perm.end(), ax.begin(), ax.end());
  Array tr = transpose(x, perm);
  // Kept because the merge loses the separate lengths; the result is reshaped to this before the
  // axes are put back.
  Shape trShape = tr.shape();
  // gatherAxesLast builds the same permutation as above, so its elements line up with trShape.
  // With no axes, every element becomes a row of length 1 of its own.
  Array g = ax.empty() ? reshape(tr, {static_cast<int>(a.size()), 1}) : gatherAxesLast(x, ax);
  Array r = Array(g.shape(), t, detail::makeRecord<detail::Softmax>(precise), {g});
  r = reshape(r, trShape);
  std::vector<int> inv(perm.size());
  // Inverts the permutation: axes {0, 1} of a 3-d array give perm {2, 0, 1} and inv {1, 2, 0}.
  for (std::size_t i = 0; i < perm.size(); ++i) inv[perm[i]] = static_cast<int>(i);
  return transpose(r, inv);
}
Array softmax(const Array& a, bool precise) { return softmax(a, allAxes(a), precise); }
Array softmax(const Array& a, int axis, bool precise) {
  return softmax(a, std::vector<int>{axis}, precise);
}

// ---- Scans ----
namespace {
Array scan(const Array& a, int axis, bool reverse, bool inclusive, detail::ScanOp op,
           const char* name) {
  int ax = detail::normalizeAxis(axis, a.ndim(), name);
  // Only bool is widened, and only for sums and products, because a running count does not fit in
  // a bool. Unlike the full reductions, an int8 scan stays int8.
  Dtype t = a.dtype() == bool_ && op == detail::ScanOp::sum ? int32 : a.dtype();
  if (a.dtype() == bool_ && op == detail::ScanOp::prod) t = int32;
  Array m = moveaxis(astype(a, t), ax, -1);
  Array r = Array(m.shape(), t, detail::makeRecord<detail::Scan>(op, reverse, inclusive), {m});
  return moveaxis(r, -1, ax);
}
}  // namespace

Array cumsum(const Array& a, int axis, bool reverse, bool inclusive) {
  return scan(a, axis, reverse, inclusive, detail::ScanOp::sum, "cumsum");
}
Array cumsum(const Array& a, bool reverse, bool inclusive) {
  return cumsum(flatten(a), 0, reverse, inclusive);
}
Array cumprod(const Array& a, int axis, bool reverse, bool inclusive) {
  return scan(a, axis, reverse, inclusive, detail::ScanOp::prod, "cumprod");
}
Array cummax(const Array& a, int axis, bool reverse, bool inclusive) {
  return scan(a, axis, reverse, inclusive, detail::ScanOp::max, "cummax");
}
Array cummin(const Array& a, int axis, bool reverse, bool inclusive) {
  return scan(a, axis, reverse, inclusive, detail::ScanOp::min, "cummin");
}

// ---- Sorting ----
namespace {
// Shared by the four sorting front ends: the axis goes last for the kernel and returns to its
// place afterwards. Only the two partition kinds use kth.
Array sortLike(const Array& a, int axis, detail::SortKind kind, int kth, const char* name) {
  int ax = detail::normalizeAxis(axis, a.ndim(), name);
  int n = a.shape()[ax];
  if (kind == detail::SortKind::partition || kind == detail::SortKind::argpartition) {
    // A negative kth counts from the end, so -2 on an axis of length 5 becomes 3. On an axis of
    // length 0 no kth passes the test below.
    int k = kth < 0 ? kth + n : kth;
    if (k < 0 || k >= n) {
      throw Error::invalidArgument(
          name, "Received invalid kth " + std::to_string(kth) + " along axis " +
                    std::to_string(axis) +
                    " for array with shape: " + detail::shapeString(a.shape()) + ".");
    }
    kth = k;
  }
  // The arg variants return uint32 positions; the others return values in the input's dtype.
  bool indices = kind == detail::SortKind::argsort || kind == detail::SortKind::argpartition;
  Array m = moveaxis(a, ax, -1);
  Array r = Array(m.shape(), indices ? uint32 : a.dtype(),
                  detail::makeRecord<detail::Sort>(kind, kth), {m});
  return moveaxis(r, -1, ax);
}
}  // namespace

Array sort(const Array& a, int axis) {
  return sortLike(a, axis, detail::SortKind::sort, 0, "sort");
}
Array argsort(const Array& a, int axis) {
  return sortLike(a, axis, detail::SortKind::argsort, 0, "argsort");
}
Array partition(const Array& a, int kth, int axis) {
  return sortLike(a, axis, detail::SortKind::partition, kth, "partition");
}
Array argpartition(const Array& a, int kth, int axis) {
  return sortLike(a, axis, detail::SortKind::argpartition, kth, "argpartition");
}
Array topk(const Array& a, int k, int axis) {
  int ax = detail::normalizeAxis(axis, a.ndim(), "topk");
  int n = a.shape()[ax];
  if (k < 0 || k > n) {
    throw Error::invalidArgument("topk", "Invalid k=" + std::to_string(k) + " for array of size " +
                                             std::to_string(n) + " along the axis.");
  }
  // Tested before k == 0, so an empty axis with k = 0 returns here. The elements come back in
  // their input order, not sorted.
  if (k == n) return a;
  // Needs its own case because -k would be 0, which partition reads as the first position.
  if (k == 0) {
    Shape s = a.shape();
    s[ax] = 0;
    return zeros(s, a.dtype());
  }
  // kth = -k becomes n - k, so the k largest values fill the tail from there on, in no promised
  // order. For [5, 1, 4, 2] and k = 2, positions 2 and 3 hold 4 and 5.
  Array p = partition(a, -k, ax);
  Shape start(a.ndim(), 0), stop = a.shape();
  start[ax] = n - k;
  return slice(p, start, stop);
}

}  // namespace mx
