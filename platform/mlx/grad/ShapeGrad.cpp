// Derivatives of the shape and view primitives: the cotangent is reshaped, transposed back,
// summed over broadcast axes, or written into zeros where a slice came from.
#include "platform/mlx/Ops.h"
#include "platform/mlx/detail/Grad.h"
#include "platform/mlx/detail/Primitives.h"

namespace mx::detail {

namespace {
// A region of zeros of `shape` with `g` written at (start, strides).
Array intoZeros(const Shape& shape, Dtype t, const Array& g, const Shape& start,
                const Shape& strides) {
  // The node is built directly, so `g` must already have dtype `t` and the shape of the region, as
  // SliceUpdate expects.
  return Array(shape, t, std::make_shared<SliceUpdate>(start, strides), {zeros(shape, t), g});
}
}  // namespace

// Single-input primitives push one gradient without reading argnums; those with several inputs
// loop over it, which keeps the results in the requested order.
bool shapeVjp(const VjpCall& c, std::vector<Array>& grads) {
  Primitive& p = c.primitive;
  const Array& x = c.primals[0];
  const Array& g = c.cotangents[0];
  if (dynamic_cast<Reshape*>(&p) || dynamic_cast<Copy*>(&p)) {
    grads.push_back(reshape(g, x.shape()));
    return true;
  }
  if (auto* t = dynamic_cast<Transpose*>(&p)) {
    std::vector<int> inv(t->axes.size());
    // Output axis i came from input axis axes[i], so the inverse permutation undoes it: axes {2,
    // 0, 1} gives inv {1, 2, 0}.
    for (std::size_t i = 0; i < t->axes.size(); ++i) inv[t->axes[i]] = static_cast<int>(i);
    grads.push_back(transpose(g, inv));
    return true;
  }
  if (dynamic_cast<Broadcast*>(&p)) {
    grads.push_back(sumToShape(g, x.shape()));
    return true;
  }
  if (auto* s = dynamic_cast<Slice*>(&p)) {
    // Elements the slice skipped stay zero: length 5, start 1, stride 2 gives [0, g0, 0, g1, 0].
    grads.push_back(intoZeros(x.shape(), x.dtype(), g, s->start, s->strides));
    return true;
  }
  if (auto* s = dynamic_cast<DynamicSlice*>(&p)) {
    for (int a : c.argnums) {
      if (a == 0) {
        // The forward start indices are passed on, so the write lands exactly where the slice
        // read.
        grads.push_back(Array(x.shape(), x.dtype(), std::make_shared<DynamicSliceUpdate>(s->axes),
                              {zerosLike(x), g, c.primals[1]}));
      } else {
        grads.push_back(zerosLike(c.primals[a]));
      }
    }
    return true;
  }
  if (auto* s = dynamic_cast<SliceUpdate*>(&p)) {
    const Array& u = c.primals[1];
    for (int a : c.argnums) {
      if (a == 0) {
        // The overwritten part of the source never reaches the output, so g is zeroed there; the
        // update below gets just that part of g.
        grads.push_back(Array(x.shape(), x.dtype(), std::make_shared<SliceUpdate>(s->start, s->strides),
                              {g, zerosLike(u)}));
      } else {
        grads.push_back(Array(u.shape(), u.dtype(), std::make_shared<Slice>(s->start, s->strides), {g}));
      }
    }
    return true;
  }
  if (auto* s = dynamic_cast<DynamicSliceUpdate*>(&p)) {
    const Array& u = c.primals[1];
    const Array& start = c.primals[2];
    for (int a : c.argnums) {
      if (a == 0) {
        grads.push_back(Array(x.shape(), x.dtype(), std::make_shared<DynamicSliceUpdate>(s->axes),
                              {g, zerosLike(u), start}));
      } else if (a == 1) {
        grads.push_back(Array(u.shape(), u.dtype(), std::make_shared<DynamicSlice>(s->axes), {g, start}));
      } else {
        grads.push_back(zerosLike(start));
      }
    }
    return true;
  }
  if (auto* cat = dynamic_cast<Concatenate*>(&p)) {
    std::vector<int> begin;
    int at = 0;
    // Offsets run over all inputs, not only the wanted ones, since each depends on the sizes
    // before it: sizes 2, 3, 4 begin at 0, 2, 5.
    for (const Array& in : c.primals) {
      begin.push_back(at);
      at += in.shape()[cat->axis];
    }
    for (int a : c.argnums) {
      const Array& in = c.primals[a];
      // `stop` begins as g's full shape, so only the concatenated axis is narrowed.
      Shape start(in.ndim(), 0), stop = g.shape();
      start[cat->axis] = begin[a];
      stop[cat->axis] = begin[a] + in.shape()[cat->axis];
      grads.push_back(slice(g, start, stop));
    }
    return true;
  }
  if (auto* pad = dynamic_cast<Pad*>(&p)) {
    Shape stop(x.ndim());
    // With low = 2 and size 3 the original elements occupy [2, 5) of the padded axis.
    for (int i = 0; i < x.ndim(); ++i) stop[i] = pad->low[i] + x.shape()[i];
    Array inner = slice(g, pad->low, stop);
    for (int a : c.argnums) {
      // The pad value fills every position outside `inner`, so its gradient is the total of g
      // minus the inner part: seven ones around an inner three give 4.
      grads.push_back(a == 0 ? inner : subtract(sum(g), sum(inner)));
    }
    return true;
  }
  return false;
}

}  // namespace mx::detail
