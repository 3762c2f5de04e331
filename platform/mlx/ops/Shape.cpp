// Front ends of shape, view, slicing and joining operations.
#include <algorithm>
#include <numeric>
#include <optional>

#include "platform/mlx/Ops.h"
#include "platform/mlx/detail/ArrayDesc.h"
#include "platform/mlx/detail/OpsCommon.h"
#include "platform/mlx/detail/Primitives.h"

namespace mx {

using detail::normalizeAxis;
using detail::shapeString;

Array contiguous(const Array& a) {
  return Array(a.shape(), a.dtype(), detail::makeRecord<detail::Copy>(), {a});
}

// Reads the same bytes as another dtype and rescales the last axis to match. Six int16 values are
// 12 bytes, so they become three int32 values, while int64 is refused because 12 is not a multiple
// of 8.
Array view(const Array& a, Dtype dtype) {
  if (dtype == a.dtype()) return a;
  std::size_t from = size(a.dtype()), to = size(dtype);
  Shape shape = a.shape();
  // A 0-d array has no last axis that could absorb a change in element size.
  if (shape.empty()) {
    if (from != to)
      throw Error::invalidArgument("view", "A 0-d array can only be viewed as a same-size dtype.");
  } else {
    // The byte count is formed in 64 bits, since length times element size can exceed the int32
    // range of a dimension.
    int64_t last = static_cast<int64_t>(shape.back()) * static_cast<int64_t>(from);
    if (last % static_cast<int64_t>(to) != 0) {
      throw Error::invalidArgument("view",
                                   "The last dimension is not divisible by the new dtype size.");
    }
    shape.back() = static_cast<int32_t>(last / static_cast<int64_t>(to));
  }
  return Array(shape, dtype, detail::makeRecord<detail::View>(), {a});
}

// Many functions here build on this one. At most one dimension may be -1 and is worked out from
// the rest: 24 elements into {2, -1, 3} have a known product of 6, which makes the open dimension
// 4.
Array reshape(const Array& a, Shape shape) {
  int infer = -1;
  std::size_t known = 1;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == -1) {
      if (infer >= 0) throw Error::invalidArgument("reshape", "Can only infer one dimension.");
      infer = static_cast<int>(i);
    } else if (shape[i] < 0) {
      throw Error::invalidArgument("reshape", "Negative dimensions are not allowed.");
    } else {
      known *= static_cast<std::size_t>(shape[i]);
    }
  }
  if (infer >= 0) {
    // With a zero among the known dimensions any value would fit, so nothing can be inferred.
    // Testing for it first also keeps the modulo from dividing by zero.
    if (known == 0 || a.size() % known != 0) {
      throw Error::invalidArgument("reshape", "Cannot infer the shape of an array of size " +
                                                  std::to_string(a.size()) + " into shape " +
                                                  shapeString(shape) + ".");
    }
    shape[infer] = static_cast<int32_t>(a.size() / known);
    known *= static_cast<std::size_t>(shape[infer]);
  }
  // The product starts at 1, so an empty shape accepts exactly one element.
  if (known != a.size()) {
    throw Error::invalidArgument("reshape", "Cannot reshape array of size " +
                                                std::to_string(a.size()) + " into shape " +
                                                shapeString(shape) + ".");
  }
  // An unchanged shape adds no node, so flatten, squeeze and the reductions can call this without
  // checking first.
  if (shape == a.shape()) return a;
  return Array(std::move(shape), a.dtype(), detail::makeRecord<detail::Reshape>(), {a});
}

Array flatten(const Array& a, int startAxis, int endAxis) {
  int n = a.ndim();
  // There is no axis to normalise in a 0-d array, so it becomes a vector of length 1.
  if (n == 0) return reshape(a, {1});
  int s = normalizeAxis(startAxis, n, "flatten");
  int e = normalizeAxis(endAxis, n, "flatten");
  if (s > e) return a;
  Shape shape(a.shape().begin(), a.shape().begin() + s);
  int32_t m = 1;
  // Axes s to e, both included, collapse into their product: shape [2, 3, 4, 5] with axes 1 to 2
  // becomes [2, 12, 5].
  for (int i = s; i <= e; ++i) m *= a.shape()[i];
  shape.push_back(m);
  shape.insert(shape.end(), a.shape().begin() + e + 1, a.shape().end());
  return reshape(a, shape);
}

Array squeeze(const Array& a) {
  Shape shape;
  for (int d : a.shape()) {
    if (d != 1) shape.push_back(d);
  }
  return reshape(a, shape);
}

Array squeeze(const Array& a, const std::vector<int>& axes) {
  auto ax = detail::normalizeAxes(axes, a.ndim(), "squeeze");
  Shape shape;
  for (int i = 0; i < a.ndim(); ++i) {
    if (std::find(ax.begin(), ax.end(), i) != ax.end()) {
      // Dropping a longer axis would change the element count, so only axes of length 1 may be
      // named.
      if (a.shape()[i] != 1)
        throw Error::invalidArgument("squeeze", "Cannot squeeze axis with size != 1.");
      continue;
    }
    shape.push_back(a.shape()[i]);
  }
  return reshape(a, shape);
}
Array squeeze(const Array& a, int axis) { return squeeze(a, std::vector<int>{axis}); }

Array expandDims(const Array& a, const std::vector<int>& axes) {
  // The axes name positions in the result, so negative ones count from the enlarged rank.
  int outNdim = a.ndim() + static_cast<int>(axes.size());
  auto ax = detail::normalizeAxes(axes, outNdim, "expand_dims");
  // Inserting in ascending order makes every position final when it is used. For shape [3, 4] and
  // axes {0, -1}, the list is {0, 3}, and the shape grows to [1, 3, 4] and then to [1, 3, 4, 1].
  // Taking 3 first would insert past the end.
  std::sort(ax.begin(), ax.end());
  Shape shape = a.shape();
  for (int x : ax) shape.insert(shape.begin() + x, 1);
  return reshape(a, shape);
}
Array expandDims(const Array& a, int axis) { return expandDims(a, std::vector<int>{axis}); }

// Output axis i is input axis ax[i], so every axis of the input has to be listed.
Array transpose(const Array& a, const std::vector<int>& axes) {
  if (static_cast<int>(axes.size()) != a.ndim()) {
    throw Error::invalidArgument("transpose", "Received " + std::to_string(axes.size()) +
                                                  " axes for array with " +
                                                  std::to_string(a.ndim()) + " dimensions.");
  }
  auto ax = detail::normalizeAxes(axes, a.ndim(), "transpose");
  bool identity = true;
  Shape shape(ax.size());
  for (std::size_t i = 0; i < ax.size(); ++i) {
    shape[i] = a.shape()[ax[i]];
    if (ax[i] != static_cast<int>(i)) identity = false;
  }
  // An order that changes nothing adds no node, which makes moving an axis that is already in
  // place free.
  if (identity) return a;
  return Array(shape, a.dtype(), detail::makeRecord<detail::Transpose>(ax), {a});
}
Array transpose(const Array& a) {
  std::vector<int> ax(a.ndim());
  // Filling from the back gives descending axes, {2, 1, 0} for three dimensions.
  std::iota(ax.rbegin(), ax.rend(), 0);
  return transpose(a, ax);
}
Array swapaxes(const Array& a, int axis1, int axis2) {
  int x = normalizeAxis(axis1, a.ndim(), "swapaxes");
  int y = normalizeAxis(axis2, a.ndim(), "swapaxes");
  std::vector<int> ax(a.ndim());
  std::iota(ax.begin(), ax.end(), 0);
  std::swap(ax[x], ax[y]);
  return transpose(a, ax);
}
Array moveaxis(const Array& a, int source, int destination) {
  int s = normalizeAxis(source, a.ndim(), "moveaxis");
  int d = normalizeAxis(destination, a.ndim(), "moveaxis");
  std::vector<int> ax(a.ndim());
  std::iota(ax.begin(), ax.end(), 0);
  // Erasing before inserting makes d the position in the finished order. Moving axis 1 of 4 to 3
  // gives {0, 2, 3} and then {0, 2, 3, 1}. Swapping source and destination undoes the move.
  ax.erase(ax.begin() + s);
  ax.insert(ax.begin() + d, s);
  return transpose(a, ax);
}

Array broadcastTo(const Array& a, const Shape& shape) {
  if (a.shape() == shape) return a;
  Shape out = broadcastShapes(a.shape(), shape);
  // Broadcasting stretches either side, but here only the array may grow. Shape [3] into [1]
  // broadcasts to [3], which is not the requested shape, and is refused.
  if (out != shape) {
    throw Error::invalidArgument("broadcast_to", "Cannot broadcast array of shape " +
                                                     shapeString(a.shape()) + " into shape " +
                                                     shapeString(shape) + ".");
  }
  return Array(shape, a.dtype(), detail::makeRecord<detail::Broadcast>(), {a});
}

std::vector<Array> broadcastArrays(const std::vector<Array>& arrays) {
  Shape shape;
  // The common shape has to be complete before any array is stretched to it, hence the two loops.
  // An empty list gives an empty result.
  for (const auto& a : arrays) shape = broadcastShapes(shape, a.shape());
  std::vector<Array> out;
  for (const auto& a : arrays) out.push_back(broadcastTo(a, shape));
  return out;
}

Array asStrided(const Array& a, Shape shape, Strides strides, int64_t offset) {
  // The strides belong to the axes of the result, not to those of the input, so there must be one
  // for each entry of shape.
  if (shape.size() != strides.size()) {
    throw Error::invalidArgument("as_strided", "Shape and strides must have the same length.");
  }
  return Array(shape, a.dtype(), detail::makeRecord<detail::AsStrided>(std::move(strides), offset),
               {a});
}

// ---- Slicing ----
namespace {
// Rewrites start and stop in place as clamped positions and works out the length of each output
// axis. The callers store the rewritten start in their record, so this has to run before the
// record is made.
void normalizeSlice(const Array& a, Shape& start, Shape& stop, Shape& strides, Shape& outShape,
                    const char* op) {
  int n = a.ndim();
  if (static_cast<int>(start.size()) != n || static_cast<int>(stop.size()) != n ||
      static_cast<int>(strides.size()) != n) {
    throw Error::invalidArgument(op, "Invalid number of indices or strides for array with " +
                                         std::to_string(n) + " dimensions.");
  }
  outShape.resize(n);
  for (int i = 0; i < n; ++i) {
    int64_t len = a.shape()[i];
    int64_t st = strides[i];
    if (st == 0) throw Error::invalidArgument(op, "Slice step cannot be zero.");
    // A negative bound counts from the end: -3 on length 10 is 7.
    int64_t s = start[i] < 0 ? start[i] + len : start[i];
    int64_t e = stop[i] < 0 ? stop[i] + len : stop[i];
    if (st > 0) {
      // Bounds outside the axis are pulled in instead of rejected, so they shorten the slice or
      // leave it empty.
      s = std::clamp<int64_t>(s, 0, len);
      e = std::clamp<int64_t>(e, 0, len);
      // Rounds the division up so that a last partial step counts. From 1 to 8 in steps of 3 is (7
      // + 2) / 3 = 3 elements, at 1, 4 and 7.
      outShape[i] = e > s ? static_cast<int32_t>((e - s + st - 1) / st) : 0;
    } else {
      // Going backwards, -1 stands for the place just before element 0. A caller gets there with a
      // stop below -len, such as -6 on length 5; a plain -1 means the last element.
      s = std::clamp<int64_t>(s, -1, len - 1);
      e = std::clamp<int64_t>(e, -1, len - 1);
      // The same rounding with the signs turned: from 4 down to -1 in steps of -2 is (5 + 2 - 1) /
      // 2 = 3 elements, at 4, 2 and 0.
      outShape[i] = s > e ? static_cast<int32_t>((s - e - st - 1) / -st) : 0;
    }
    start[i] = static_cast<int32_t>(s);
    stop[i] = static_cast<int32_t>(e);
  }
}
}  // namespace

namespace {

// A slice of a matrix product not yet computed that keeps every column is the product of the
// sliced rows: slicing the left operand instead computes only the rows kept (the last
// position of a prompt window through a model's output layer, say). The slice moves through
// element-wise nodes (a bias, a scale) on its way down. Only into nodes whose result nobody
// else holds, so nothing is computed twice; steps are positive here (normalised bounds of a
// negative step do not slice again as they read).
std::optional<Array> sliceIntoProducer(const Array& a, const Shape& start, const Shape& stop,
                                       const Shape& strides, const Shape& out) {
  const int n = a.ndim();
  // The last axis of the product comes from the right operand, so it must be kept whole; one
  // dimension alone has no row axis to slice.
  if (n < 2 || out.back() != a.shape().back() || strides.back() != 1) return std::nullopt;
  for (int s : strides) {
    if (s < 1) return std::nullopt;
  }
  // The one permitted reference is the handle passed in. For an operand reached by recursion, that
  // is the one held by its node.
  if (a.descPtr().use_count() != 1) return std::nullopt;
  const detail::ArrayDesc& d = a.desc();
  // Continues only for status 0 with a node still attached. A node with several outputs is left
  // alone, because the rebuilt node would yield just one of them.
  if (d.status.load(std::memory_order_acquire) != 0 || !d.node || d.node->outputs.size() != 1)
    return std::nullopt;
  // This copy keeps the node alive while p and its inputs are in use.
  const std::shared_ptr<detail::Node> node = d.node;
  const Primitive* p = node->primitive.get();
  // The same slice of an operand aligned with the output from the right; its broadcast
  // (length-1 or missing) axes stay whole.
  auto sliceOperand = [&](const Array& x, int axes) {
    // An operand with fewer axes lines up from the right: for an output of shape [2, 5, 8], a bias
    // of shape [8] has lead 2, and its only axis is output axis 2.
    const int lead = n - x.ndim();
    Shape b(x.ndim(), 0), e = x.shape(), st(x.ndim(), 1);
    for (int i = 0; i < x.ndim(); ++i) {
      if (i + lead >= axes || x.shape(i) != a.shape(i + lead)) continue;
      b[i] = start[i + lead];
      e[i] = stop[i + lead];
      st[i] = strides[i + lead];
    }
    // Calls the public slice, which tries to push into this operand's own producer in turn. That
    // recursion carries the slice down a chain of nodes.
    return slice(x, b, e, st);
  };
  // How many leading operands are sliced, and over how many leading axes.
  std::size_t sliced = 0;
  // The default lets element-wise operands be sliced over all output axes; the product cases lower
  // it.
  int axes = n;
  if (dynamic_cast<const detail::Matmul*>(p)) {
    // a [..., M, K] @ b [..., K, N]: the batch axes must stay whole for the right operand.
    for (int i = 0; i < n - 2; ++i) {
      // The right operand is not sliced, so a shorter batch axis on the left would no longer match
      // it. With steps of at least 1, an equal length means that the whole axis is kept.
      if (out[i] != a.shape(i)) return std::nullopt;
    }
    sliced = 1;
    // The left operand's last axis is the inner dimension K, which is not an output axis and has
    // to stay whole. With [1, 512, K] @ [1, K, N] and only row 511 wanted, the left side becomes
    // [1, 1, K].
    axes = n - 1;
  } else if (const auto* q = dynamic_cast<const detail::QuantizedMatmul*>(p)) {
    // Unindexed: x [..., K] against one weight -> [..., N]; every leading axis may be sliced.
    if (q->indexed || node->inputs[0].ndim() != n) return std::nullopt;
    sliced = 1;
    // Only x is sliced, and not over its last axis, which the weight consumes; the remaining
    // inputs are passed on as they are.
    axes = n - 1;
  } else if (dynamic_cast<const detail::Unary*>(p) || dynamic_cast<const detail::Binary*>(p) ||
             dynamic_cast<const detail::AsType*>(p)) {
    for (const auto& x : node->inputs) {
      // More axes than the result would make lead negative in sliceOperand.
      if (x.ndim() > n) return std::nullopt;
    }
    // Every operand contributes to each output element, so all of them take the slice.
    sliced = node->inputs.size();
  } else {
    return std::nullopt;
  }
  // Sliced straight from the node's own operands, so that one held only by the node moves on.
  std::vector<Array> inputs;
  inputs.reserve(node->inputs.size());
  for (std::size_t i = 0; i < node->inputs.size(); ++i) {
    inputs.push_back(i < sliced ? sliceOperand(node->inputs[i], axes) : node->inputs[i]);
  }
  // The new node shares the old primitive; only the operands and the output shape differ.
  return Array(out, a.dtype(), node->primitive, std::move(inputs));
}

}  // namespace

// Tries the cheapest outcome first: the array itself, then a smaller producer, and only then a
// Slice node.
Array slice(const Array& a, Shape start, Shape stop, Shape strides) {
  Shape out;
  normalizeSlice(a, start, stop, strides, out, "slice");
  bool whole = out == a.shape();
  // An equal shape alone is not enough, since a full reversal with step -1 has it too. With all
  // steps 1, an equal shape forces every start to 0.
  for (int s : strides) whole = whole && s == 1;
  if (whole) return a;
  if (auto rows = sliceIntoProducer(a, start, stop, strides, out)) return *rows;
  // The stop bounds are not stored, because start, strides and the output shape already fix which
  // elements are read.
  return Array(std::move(out), a.dtype(), detail::makeRecord<detail::Slice>(std::move(start), std::move(strides)),
               {a});
}
Array slice(const Array& a, Shape start, Shape stop) {
  return slice(a, std::move(start), std::move(stop), Shape(a.ndim(), 1));
}

Array sliceDynamic(const Array& a, const Array& start, std::vector<int> axes, Shape sliceSize) {
  auto ax = detail::normalizeAxes(axes, a.ndim(), "slice");
  if (!isInteger(start.dtype()))
    throw Error::invalidArgument("slice", "Start indices must be integers.");
  // One start index is needed per listed axis, but sliceSize covers every axis: the start values
  // are array data, so the output shape has to be given separately.
  if (start.size() != ax.size() || sliceSize.size() != static_cast<std::size_t>(a.ndim())) {
    throw Error::invalidArgument("slice", "Invalid number of start indices or slice sizes.");
  }
  return Array(sliceSize, a.dtype(), detail::makeRecord<detail::DynamicSlice>(ax),
               {a, astype(flatten(start), int64)});
}

Array sliceUpdate(const Array& src, const Array& update, Shape start, Shape stop, Shape strides) {
  Shape region;
  normalizeSlice(src, start, stop, strides, region, "slice_update");
  // The update takes the dtype of src and is stretched to the region. Rows 1 to 3 of a [4, 4]
  // array form a [2, 4] region, which an update of shape [4] fills row by row.
  Array u = broadcastTo(astype(update, src.dtype()), region);
  bool whole = region == src.shape();
  for (int s : strides) whole = whole && s == 1;
  // When the region covers all of src, none of its old values survive, so the update is the result
  // and the graph no longer depends on src.
  if (whole) return u;
  return Array(src.shape(), src.dtype(),
               detail::makeRecord<detail::SliceUpdate>(std::move(start), std::move(strides)), {src, std::move(u)});
}
Array sliceUpdate(const Array& src, const Array& update, Shape start, Shape stop) {
  return sliceUpdate(src, update, std::move(start), std::move(stop), Shape(src.ndim(), 1));
}
Array sliceUpdateDynamic(const Array& src, const Array& update, const Array& start,
                         std::vector<int> axes) {
  auto ax = detail::normalizeAxes(axes, src.ndim(), "slice_update");
  if (!isInteger(start.dtype()))
    throw Error::invalidArgument("slice_update", "Start indices must be integers.");
  if (update.ndim() > src.ndim())
    throw Error::invalidArgument("slice_update", "Update has too many dimensions.");
  Shape ushape = update.shape();
  // Missing leading axes are added as length 1, so an update of shape [3] for a 3-d array becomes
  // [1, 1, 3].
  ushape.insert(ushape.begin(), src.ndim() - update.ndim(), 1);
  for (int i = 0; i < src.ndim(); ++i) {
    // The update is not broadcast here: its own shape is the size of the region written, so it
    // only has to fit inside src.
    if (ushape[i] > src.shape()[i]) {
      throw Error::invalidArgument("slice_update", "Update of shape " +
                                                       detail::shapeString(update.shape()) +
                                                       " does not fit into array of shape " +
                                                       detail::shapeString(src.shape()) + ".");
    }
  }
  Array u = astype(reshape(update, ushape), src.dtype());
  return Array(src.shape(), src.dtype(), detail::makeRecord<detail::DynamicSliceUpdate>(ax),
               {src, u, astype(flatten(start), int64)});
}

// k indices cut the axis into k + 1 parts: {3, 7} on length 10 gives 0 to 3, 3 to 7 and 7 to 10.
// An index smaller than the one before it gives an empty part.
std::vector<Array> split(const Array& a, const Shape& indices, int axis) {
  int ax = normalizeAxis(axis, a.ndim(), "split");
  std::vector<Array> out;
  Shape start(a.ndim(), 0);
  Shape stop = a.shape();
  int prev = 0;
  for (std::size_t i = 0; i <= indices.size(); ++i) {
    start[ax] = prev;
    stop[ax] = i < indices.size() ? indices[i] : a.shape()[ax];
    // slice takes its bounds by value, so normalising them there leaves start and stop unchanged
    // for the next round.
    out.push_back(slice(a, start, stop));
    if (i < indices.size()) prev = indices[i];
  }
  return out;
}

std::vector<Array> split(const Array& a, int numSplits, int axis) {
  int ax = normalizeAxis(axis, a.ndim(), "split");
  // The sign test comes first, so the modulo is never taken by zero.
  if (numSplits <= 0 || a.shape()[ax] % numSplits != 0) {
    throw Error::invalidArgument("split",
                                 "Array split does not result in sub arrays with equal size.");
  }
  int q = a.shape()[ax] / numSplits;
  Shape idx;
  // Only the inner cuts are listed: length 12 in 3 parts gives {4, 8}. One part gives an empty
  // list, and the whole array comes back.
  for (int i = 1; i < numSplits; ++i) idx.push_back(i * q);
  return split(a, idx, ax);
}

Array concatenate(const std::vector<Array>& arrays, int axis) {
  if (arrays.empty())
    throw Error::invalidArgument("concatenate", "No arrays provided for concatenation.");
  if (arrays.size() == 1) return arrays[0];
  int ax = normalizeAxis(axis, arrays[0].ndim(), "concatenate");
  Shape shape = arrays[0].shape();
  std::vector<Dtype> types;
  // Starts at zero because the loop adds the length of every array, the first included: [2, 3] and
  // [5, 3] along axis 0 give [7, 3].
  shape[ax] = 0;
  for (const auto& a : arrays) {
    types.push_back(a.dtype());
    // Has to come before the length comparison, which indexes both shapes with the same i.
    if (a.ndim() != arrays[0].ndim()) {
      throw Error::invalidArgument("concatenate",
                                   "All the input arrays must have the same number of dimensions.");
    }
    for (int i = 0; i < a.ndim(); ++i) {
      if (i != ax && a.shape()[i] != arrays[0].shape()[i]) {
        throw Error::invalidArgument("concatenate",
                                     "All the input array dimensions must match exactly except for "
                                     "the concatenation axis. However, the provided shapes are " +
                                         shapeString(arrays[0].shape()) + " and " +
                                         shapeString(a.shape()) + ".");
      }
    }
    shape[ax] += a.shape()[ax];
  }
  // One dtype is chosen from all inputs together, so the order of the arrays does not lead to a
  // chain of casts.
  Dtype t = resultType(types);
  std::vector<Array> ins;
  for (const auto& a : arrays) ins.push_back(astype(a, t));
  return Array(shape, t, detail::makeRecord<detail::Concatenate>(ax), ins);
}

Array stack(const std::vector<Array>& arrays, int axis) {
  if (arrays.empty()) throw Error::invalidArgument("stack", "No arrays provided for stacking.");
  for (const auto& a : arrays) {
    if (a.shape() != arrays[0].shape())
      throw Error::invalidArgument("stack", "All arrays must have the same shape.");
  }
  // The axis is a position in the result, which has one dimension more. Two [3, 4] arrays at axis
  // -1 become [3, 4, 1] each and join to [3, 4, 2].
  int ax = normalizeAxis(axis, arrays[0].ndim() + 1, "stack");
  std::vector<Array> e;
  for (const auto& a : arrays) e.push_back(expandDims(a, ax));
  if (e.size() == 1) return e[0];
  return concatenate(e, ax);
}

Array pad(const Array& a, const std::vector<int>& axes, const Shape& lowPadSize,
          const Shape& highPadSize, ScalarOrArray padValue, const std::string& mode) {
  auto ax = detail::normalizeAxes(axes, a.ndim(), "pad");
  if (lowPadSize.size() != ax.size() || highPadSize.size() != ax.size()) {
    throw Error::invalidArgument("pad", "Invalid number of padding sizes.");
  }
  // The sizes are spread over all axes, with 0 for those not listed, so that the code below can go
  // by axis number.
  Shape low(a.ndim(), 0), high(a.ndim(), 0);
  for (std::size_t i = 0; i < ax.size(); ++i) {
    if (lowPadSize[i] < 0 || highPadSize[i] < 0) {
      throw Error::invalidArgument("pad", "Invalid padding size; padding cannot be negative.");
    }
    low[ax[i]] = lowPadSize[i];
    high[ax[i]] = highPadSize[i];
  }
  if (mode == "constant") {
    Shape out = a.shape();
    for (int i = 0; i < a.ndim(); ++i) out[i] += low[i] + high[i];
    Array v = astype(padValue.toArray(a.dtype()), a.dtype());
    if (v.size() != 1) throw Error::invalidArgument("pad", "The pad value must be a scalar.");
    // Only the low sizes are recorded; the high ones follow from the output shape. The pad value
    // travels as a second, 0-d input.
    return Array(out, a.dtype(), detail::makeRecord<detail::Pad>(low), {a, reshape(v, {})});
  }
  if (mode == "edge") {
    // Pads one axis at a time on the result so far, so corners repeat edges that are already
    // padded. For [1, 2, 3] with low 2 and high 1 the result is [1, 1, 1, 2, 3, 3].
    Array r = a;
    for (int i = 0; i < a.ndim(); ++i) {
      if (low[i] == 0 && high[i] == 0) continue;
      int n = r.shape()[i];
      if (n == 0) throw Error::invalidArgument("pad", "Cannot edge-pad an empty axis.");
      Shape s(r.ndim(), 0), e = r.shape();
      std::vector<Array> parts;
      if (low[i] > 0) {
        // Cuts out the first layer of this axis, which is then stretched to the low padding size.
        e[i] = 1;
        Shape bs = r.shape();
        bs[i] = low[i];
        parts.push_back(broadcastTo(slice(r, s, e), bs));
      }
      parts.push_back(r);
      if (high[i] > 0) {
        s[i] = n - 1;
        // The end bounds are reset because the low side may have cut them to the first layer.
        e = r.shape();
        Shape bs = r.shape();
        bs[i] = high[i];
        parts.push_back(broadcastTo(slice(r, s, e), bs));
      }
      r = concatenate(parts, i);
    }
    return r;
  }
  throw Error::invalidArgument("pad", "Invalid padding mode (" + mode + ") passed to pad.");
}

Array pad(const Array& a, const std::vector<std::pair<int, int>>& padWidth,
          ScalarOrArray constantValues, const std::string& mode) {
  std::vector<int> axes(a.ndim());
  std::iota(axes.begin(), axes.end(), 0);
  Shape low, high;
  for (int i = 0; i < a.ndim(); ++i) {
    // A single pair applies to every axis.
    auto p = padWidth.size() == 1 ? padWidth[0] : padWidth.at(i);
    low.push_back(p.first);
    high.push_back(p.second);
  }
  if (padWidth.size() != 1 && static_cast<int>(padWidth.size()) != a.ndim()) {
    throw Error::invalidArgument("pad", "Invalid number of padding sizes.");
  }
  return pad(a, axes, low, high, constantValues, mode);
}

Array repeat(const Array& a, int repeats, int axis) {
  int ax = normalizeAxis(axis, a.ndim(), "repeat");
  if (repeats < 0) throw Error::invalidArgument("repeat", "Number of repeats cannot be negative.");
  // The new axis sits right after the repeated one, so copies of an element end up side by side.
  // For [a, b] twice, [2] becomes [2, 1], then [2, 2], and reads a, a, b, b as [4].
  Array e = expandDims(a, ax + 1);
  Shape bs = e.shape();
  bs[ax + 1] = repeats;
  Shape out = a.shape();
  out[ax] *= repeats;
  return reshape(broadcastTo(e, bs), out);
}
Array repeat(const Array& a, int repeats) { return repeat(flatten(a), repeats, 0); }

Array tile(const Array& a, std::vector<int> reps) {
  int n = std::max<int>(a.ndim(), static_cast<int>(reps.size()));
  // The shorter of reps and shape is filled with leading ones, so both line up from the right.
  reps.insert(reps.begin(), n - reps.size(), 1);
  Shape s = a.shape();
  s.insert(s.begin(), n - s.size(), 1);
  Shape expanded, bcast, out;
  for (int i = 0; i < n; ++i) {
    // Each axis gets a length-1 axis in front that is stretched to its count, which repeats whole
    // blocks and not single elements. Shape [2, 3] with reps {2} expands to [1, 2, 1, 3],
    // broadcasts to [1, 2, 2, 3] and merges to [2, 6].
    expanded.push_back(1);
    expanded.push_back(s[i]);
    bcast.push_back(reps[i]);
    bcast.push_back(s[i]);
    out.push_back(reps[i] * s[i]);
  }
  return reshape(broadcastTo(reshape(a, expanded), bcast), out);
}

}  // namespace mx
