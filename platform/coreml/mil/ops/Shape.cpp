// Shape manipulation: reshape, expand_dims, squeeze, flatten2d (no data moved); transpose,
// concat, split, stack, tile, pad, slice_by_index, slice_by_size, reverse, shape.

#include <algorithm>
#include <cstring>
#include <optional>

#include "platform/coreml/detail/ModelRuntime.h"
#include "platform/coreml/mil/OpTable.h"
#include "platform/coreml/mil/ops/Convolution.h"
#include "platform/coreml/mil/ops/Kernels.h"

namespace coreml::mil {

namespace {

using detail::elementCount;
using detail::shapeText;

// Types and runs the ops that change a tensor's shape or move its elements. A type function checks
// the inputs, sets output shapes and stores params for the run function; where it lacks values or
// dimensions it may set needsRuntimeValues and give unknown dims instead. Ops that keep the
// element order name x as the alias of their output and leave the runner nothing to copy. The
// copying runners mostly move 32-bit words, so one loop serves float and integer tensors. Slices
// and reverse are reduced to a start offset plus extents and strides, a form that slice_update
// also uses for writing.
const ValueInfo& tensorInput(const TypeContext& ctx, const std::string& arg) {
  const ValueInfo& v = ctx.in(arg);
  if (v.isState || v.dtype == DType::String) ctx.fail("input '" + arg + "' must be a tensor");
  return v;
}

// Element strides with the last dim densest: [2, 3, 4] gives [12, 4, 1], and a scalar's empty
// shape gives an empty list.
std::vector<std::int64_t> rowMajorStrides(const Shape& s) {
  std::vector<std::int64_t> st(s.size(), 1);
  for (std::size_t k = s.size(); k-- > 1;) st[k - 1] = st[k] * s[k];
  return st;
}

// Runs the ops whose type function set aliasOf to x: the output has x's elements in x's order, so
// there is nothing to do.
void runAlias(RunContext&) {}

// ---- reshape ----
void typeReshape(TypeContext& ctx) {
  const ValueInfo& x = tensorInput(ctx, "x");
  const ValueInfo& s = ctx.in("shape");
  if (s.rank() != 1 || s.shape[0] < 0) ctx.fail("shape must be a vector of known length");
  auto target = ctx.ints("shape");
  Shape out;
  if (!target) {
    // The length of the `shape` vector is known even when its values are not, so the output rank
    // can be fixed now.
    ctx.needsRuntimeValues = true;
    out.assign(static_cast<std::size_t>(s.shape[0]), kUnknownDim);
  } else {
    out = *target;
    const auto rank = x.rank();
    const auto len = static_cast<std::int64_t>(out.size());
    for (std::int64_t i = 0; i < len; ++i) {
      if (out[i] != 0) continue;
      // A 0 takes its size from x: at the same index when the ranks agree, otherwise counted from
      // the right. With x [2, 3, 4] and shape [-1, 0], i = 1 gives j = 3 - (2 - 1) = 2, so the
      // last dim is 4. A 0 that falls to the left of x's first dim becomes 1.
      const std::int64_t j = len == rank ? i : rank - (len - i);
      out[i] = j >= 0 && j < rank ? x.shape[j] : 1;
    }
    const auto n = elementCount(x.shape);
    // `known` is the product of the entries other than -1, and `infer` the position of the single
    // -1 allowed.
    std::int64_t known = 1, infer = -1;
    for (std::int64_t i = 0; i < len; ++i) {
      if (out[i] == -1) {
        if (infer >= 0) ctx.fail("shape " + shapeText(*target) + " has two -1 entries");
        infer = i;
      } else if (out[i] < -1) {
        ctx.fail("shape " + shapeText(*target) + " has a negative entry");
      } else {
        known *= out[i];
      }
    }
    if (n >= 0) {
      if (infer >= 0) {
        // The test for 0 has to come first, as it guards the remainder and the division below. For
        // 24 elements and [2, -1, 3], known is 6 and the open entry becomes 4.
        if (known == 0 || n % known != 0) ctx.fail("cannot reshape " + shapeText(x.shape) + " to " + shapeText(*target));
        out[infer] = n / known;
      } else if (known != n) {
        ctx.fail("cannot reshape " + shapeText(x.shape) + " to " + shapeText(out));
      }
    } else if (infer >= 0) {
      out[infer] = kUnknownDim;
    }
  }
  ctx.outputs = {{x.dtype, out}};
  ctx.aliasOf = "x";
}

void typeExpandDims(TypeContext& ctx) {
  const ValueInfo& x = tensorInput(ctx, "x");
  auto axes = ctx.constInts("axes");
  // Axes refer to the output, so negative ones count from the enlarged rank: x [3, 4] with axes
  // [0, -1] has rank 4 and becomes [1, 3, 4, 1].
  const std::int64_t rank = x.rank() + static_cast<std::int64_t>(axes.size());
  std::vector<bool> inserted(static_cast<std::size_t>(rank), false);
  for (auto a : axes) {
    const auto n = ctx.axis(a, rank);
    // A repeated axis would leave fewer inserted dims than `rank` allows for, and the loop below
    // would read past the end of x.shape.
    if (inserted[n]) ctx.fail("axis " + std::to_string(a) + " given twice");
    inserted[n] = true;
  }
  Shape out;
  std::size_t j = 0;
  for (std::int64_t k = 0; k < rank; ++k) out.push_back(inserted[k] ? 1 : x.shape[j++]);
  ctx.outputs = {{x.dtype, out}};
  ctx.aliasOf = "x";
}

void typeSqueeze(TypeContext& ctx) {
  const ValueInfo& x = tensorInput(ctx, "x");
  std::vector<bool> drop(x.shape.size(), false);
  if (ctx.has("axes")) {
    for (auto a : ctx.constInts("axes")) {
      const auto n = ctx.axis(a, x.rank());
      // A listed axis whose size is not 1 is kept without an error. An unknown size is refused,
      // because the output rank would depend on it.
      if (x.shape[n] == 1) drop[n] = true;
      else if (x.shape[n] < 0) ctx.fail("cannot squeeze a dimension of unknown size");
    }
  } else {
    for (std::size_t k = 0; k < drop.size(); ++k) {
      if (x.shape[k] < 0) ctx.fail("cannot squeeze a dimension of unknown size");
      drop[k] = x.shape[k] == 1;
    }
  }
  Shape out;
  for (std::size_t k = 0; k < drop.size(); ++k)
    if (!drop[k]) out.push_back(x.shape[k]);
  ctx.outputs = {{x.dtype, out}};
  ctx.aliasOf = "x";
}

void typeFlatten2d(TypeContext& ctx) {
  const ValueInfo& x = tensorInput(ctx, "x");
  const auto axis = ctx.constInt("axis", 1);
  const auto a = axis < 0 ? axis + x.rank() : axis;
  // The split point may equal the rank, so the range is one wider than for an ordinary axis. [2,
  // 3, 4] gives [2, 12] for axis 1, [1, 24] for axis 0 and [24, 1] for axis 3.
  if (a < 0 || a > x.rank()) ctx.fail("axis out of range");
  std::int64_t d0 = 1, d1 = 1;
  for (std::int64_t k = 0; k < x.rank(); ++k) {
    auto& d = k < a ? d0 : d1;
    // Once one factor is unknown, its whole product stays unknown.
    d = (d < 0 || x.shape[k] < 0) ? kUnknownDim : d * x.shape[k];
  }
  ctx.outputs = {{x.dtype, {d0, d1}}};
  ctx.aliasOf = "x";
}

// ---- transpose ----
struct TransposeParams {
  // Output dim k is input dim perm[k]; the entries are stored after typeTranspose has turned them
  // into non-negative axes.
  std::vector<std::int64_t> perm;
};

void typeTranspose(TypeContext& ctx) {
  const ValueInfo& x = tensorInput(ctx, "x");
  auto perm = ctx.constInts("perm");
  if (static_cast<std::int64_t>(perm.size()) != x.rank()) ctx.fail("perm must have one entry per dimension");
  std::vector<bool> seen(perm.size(), false);
  Shape out;
  for (auto& p : perm) {
    // `p` is a reference, so the normalized axis replaces the given one in `perm`. This must
    // precede the duplicate test, or 1 and -1 could pass as different axes of a rank 2 tensor.
    p = ctx.axis(p, x.rank());
    if (seen[p]) ctx.fail("perm repeats an axis");
    seen[p] = true;
    out.push_back(x.shape[p]);
  }
  ctx.params = TransposeParams{perm};
  ctx.outputs = {{x.dtype, out}};
}

void runTranspose(RunContext& ctx) {
  const Tensor& x = ctx.in("x");
  Tensor& o = ctx.out(0);
  const auto& perm = ctx.params<TransposeParams>().perm;
  // Walks the output in order using x's strides permuted to match. For x [2, 3] with perm [1, 0],
  // the strides [3, 1] become [1, 3] and the elements are taken as 0, 3, 1, 4, 2, 5.
  const auto st = rowMajorStrides(x.shape);
  std::vector<std::int64_t> s;
  for (auto p : perm) s.push_back(st[p]);
  kernels::stridedCopy(x.buffer->data, 0, o.shape, s, o.buffer->data);
}

// ---- concat / stack ----
struct ConcatParams {
  // Indexes the output shape; typeStack stores its axis here too, where it names the newly
  // inserted dim.
  std::int64_t axis = 0;
  bool interleave = false;
  // Folded in by the planner: value `eluValue` is copied through eluInto (Convolution.h).
  std::optional<float> eluAlpha;
  // Has a meaning only while eluAlpha is set.
  std::size_t eluValue = 0;
};

void typeConcat(TypeContext& ctx) {
  const auto& values = ctx.tuple("values");
  const ValueInfo& first = *values[0];
  if (first.isState || first.dtype == DType::String) ctx.fail("values must be tensors");
  ConcatParams p;
  p.axis = ctx.axis(ctx.constInt("axis"), first.rank());
  p.interleave = ctx.constBool("interleave", false);
  Shape out = first.shape;
  for (std::size_t k = 1; k < values.size(); ++k) {
    const ValueInfo& v = *values[k];
    if (v.isState || v.rank() != first.rank()) ctx.fail("values must have the same rank");
    if (isFloat(v.dtype) != isFloat(first.dtype)) ctx.fail("values must have the same element type");
    // Sizes add up along the axis, and one unknown size makes the sum unknown. Elsewhere an
    // unknown size is filled in from a later value: [2, ?] and [3, 5] along axis 0 give [5, 5].
    for (std::int64_t d = 0; d < first.rank(); ++d) {
      if (d == p.axis) {
        out[d] = (out[d] < 0 || v.shape[d] < 0) ? kUnknownDim : out[d] + v.shape[d];
      } else if (v.shape[d] >= 0 && out[d] >= 0 && v.shape[d] != out[d]) {
        ctx.fail("shapes " + shapeText(first.shape) + " and " + shapeText(v.shape) + " differ off the axis");
      } else if (out[d] < 0) {
        out[d] = v.shape[d];
      }
    }
  }
  // runConcat takes the split of values[0] for all the interleaved values, so their shapes have to
  // be identical.
  if (p.interleave)
    for (const auto* v : values)
      if (v->shape != first.shape) ctx.fail("interleaved values must all have the same shape");
  ctx.params = p;
  ctx.outputs = {{first.dtype, out}};
}

void runConcat(RunContext& ctx) {
  const auto& values = ctx.tuple("values");
  Tensor& o = ctx.out(0);
  const auto& p = ctx.params<ConcatParams>();
  // The shape is treated as [outer, axis, inner]: `outer` rows, each with `axis` slices of `inner`
  // elements.
  const auto so = kernels::splitAt(o.shape, p.axis);
  auto* out = static_cast<std::uint32_t*>(o.buffer->data);
  if (p.interleave) {
    const std::int64_t n = static_cast<std::int64_t>(values.size());
    const auto si = kernels::splitAt(values[0]->shape, p.axis);
    // Slice j of value v goes to position j * n + v on the axis, so two values of axis size 3 come
    // out as a0 b0 a1 b1 a2 b2.
    for (std::int64_t a = 0; a < so.outer; ++a)
      for (std::int64_t j = 0; j < si.axis; ++j)
        for (std::int64_t v = 0; v < n; ++v)
          std::memcpy(out + (a * so.axis + j * n + v) * so.inner,
                      static_cast<const std::uint32_t*>(values[v]->buffer->data) + (a * si.axis + j) * si.inner,
                      static_cast<std::size_t>(si.inner) * 4);
    return;
  }
  // `at` is where the current value begins on the output axis. Joining [2, 2] and [2, 3] along
  // axis 1, the second value has at = 2, and its row 1 starts at element 1 * 5 + 2 = 7.
  std::int64_t at = 0;
  for (std::size_t index = 0; index < values.size(); ++index) {
    const Tensor* v = values[index];
    const auto si = kernels::splitAt(v->shape, p.axis);
    const auto* in = static_cast<const std::uint32_t*>(v->buffer->data);
    const std::size_t row = static_cast<std::size_t>(si.axis * si.inner) * 4;
    // `row > 0` is tested first because the grain below divides by si.axis * si.inner, which is 0
    // for an empty value.
    if (row > 0 && p.eluAlpha && index == p.eluValue) {
      auto* to = reinterpret_cast<float*>(out);
      const auto* from = reinterpret_cast<const float*>(in);
      kernels::parallelRange(so.outer, std::max<std::int64_t>(1, kernels::kMemoryPassGrain / 4 / (si.axis * si.inner)),
                             [&](std::int64_t b, std::int64_t e) {
                               for (std::int64_t a = b; a < e; ++a)
                                 eluInto(from + a * si.axis * si.inner, to + (a * so.axis + at) * so.inner, si.axis * si.inner, *p.eluAlpha);
                             });
    } else if (row > 0) {
      for (std::int64_t a = 0; a < so.outer; ++a)
        std::memcpy(out + (a * so.axis + at) * so.inner, in + a * si.axis * si.inner, row);
    }
    // Must advance for empty and ELU values as well, since later values are placed from it.
    at += si.axis;
  }
}

}  // namespace

// Returns a copy of a concat's params in which input `index` is to pass through ELU with `alpha`,
// or an empty any when that is not possible: the interleaved path of runConcat does not look at
// eluAlpha, and there is room for one folded input. The caller must test has_value() before using
// the result. Params of another type make any_cast throw.
std::any foldConcatInputElu(const std::any& params, std::size_t index, float alpha) {
  ConcatParams p = std::any_cast<ConcatParams>(params);
  if (p.interleave || p.eluAlpha) return {};
  p.eluAlpha = alpha;
  p.eluValue = index;
  return p;
}

namespace {

void typeStack(TypeContext& ctx) {
  const auto& values = ctx.tuple("values");
  const ValueInfo& first = *values[0];
  for (const auto* v : values)
    if (!sameDims(v->shape, first.shape) || isFloat(v->dtype) != isFloat(first.dtype))
      ctx.fail("values must have the same shape and element type");
  ConcatParams p;
  // The new dim may also go after the last one, hence rank + 1: two values of [3, 4] with axis -1
  // give axis 2 and the output [3, 4, 2].
  p.axis = ctx.axis(ctx.constInt("axis"), first.rank() + 1);
  Shape out = first.shape;
  out.insert(out.begin() + p.axis, static_cast<std::int64_t>(values.size()));
  ctx.params = p;
  ctx.outputs = {{first.dtype, out}};
}

void runStack(RunContext& ctx) {
  const auto& values = ctx.tuple("values");
  Tensor& o = ctx.out(0);
  const auto& p = ctx.params<ConcatParams>();
  const auto so = kernels::splitAt(o.shape, p.axis);
  auto* out = static_cast<std::uint32_t*>(o.buffer->data);
  // so.axis equals the number of values, as typeStack inserted that dim, and each value supplies
  // one slice of so.inner elements to every outer row.
  for (std::int64_t v = 0; v < so.axis; ++v) {
    const auto* in = static_cast<const std::uint32_t*>(values[v]->buffer->data);
    for (std::int64_t a = 0; a < so.outer; ++a)
      std::memcpy(out + (a * so.axis + v) * so.inner, in + a * so.inner, static_cast<std::size_t>(so.inner) * 4);
  }
}

// ---- split ----
struct SplitParams {
  std::int64_t axis = 0;
  // One entry per output; the entries are kUnknownDim when num_splits is given and the dimension
  // is not yet known.
  std::vector<std::int64_t> sizes;
};

void typeSplit(TypeContext& ctx) {
  const ValueInfo& x = tensorInput(ctx, "x");
  SplitParams p;
  p.axis = ctx.axis(ctx.constInt("axis"), x.rank());
  const auto dim = x.shape[p.axis];
  if (ctx.has("split_sizes")) {
    p.sizes = ctx.constInts("split_sizes");
    // Explicit sizes may include 0 and must cover the dimension exactly. When the dimension is
    // unknown, the sum cannot be compared yet.
    std::int64_t sum = 0;
    for (auto s : p.sizes) {
      if (s < 0) ctx.fail("split sizes must not be negative");
      sum += s;
    }
    if (dim >= 0 && sum != dim) ctx.fail("split sizes add up to " + std::to_string(sum) + ", dimension is " + std::to_string(dim));
  } else {
    const auto n = ctx.constInt("num_splits");
    // n may not exceed the dimension, except that an empty dimension still accepts n = 1. The
    // lower bound also protects the remainder and division below from n = 0.
    if (n < 1 || n > 65536 || (dim >= 0 && n > std::max<std::int64_t>(dim, 1))) ctx.fail("num_splits " + std::to_string(n) + " is out of range");
    if (dim < 0) {
      p.sizes.assign(static_cast<std::size_t>(n), kUnknownDim);
    } else {
      if (dim % n != 0) ctx.fail("dimension " + std::to_string(dim) + " does not split into " + std::to_string(n) + " parts");
      p.sizes.assign(static_cast<std::size_t>(n), dim / n);
    }
  }
  for (auto s : p.sizes) {
    Shape out = x.shape;
    out[p.axis] = s;
    ctx.outputs.push_back({x.dtype, out});
  }
  ctx.params = p;
}

void runSplit(RunContext& ctx) {
  const Tensor& x = ctx.in("x");
  const auto& p = ctx.params<SplitParams>();
  const auto si = kernels::splitAt(x.shape, p.axis);
  const auto* in = static_cast<const std::uint32_t*>(x.buffer->data);
  std::int64_t at = 0;
  for (std::size_t k = 0; k < ctx.outputCount(); ++k) {
    Tensor& o = ctx.out(k);
    // The length comes from the output's actual shape, since p.sizes can hold unknown entries.
    const auto len = o.shape[p.axis];
    auto* out = static_cast<std::uint32_t*>(o.buffer->data);
    const std::size_t row = static_cast<std::size_t>(len * si.inner) * 4;
    if (row > 0)
      for (std::int64_t a = 0; a < si.outer; ++a)
        std::memcpy(out + a * len * si.inner, in + (a * si.axis + at) * si.inner, row);
    // The next part starts where this one ended, including after an empty part, which copies
    // nothing.
    at += len;
  }
}

// ---- tile ----
void typeTile(TypeContext& ctx) {
  const ValueInfo& x = tensorInput(ctx, "x");
  auto reps = ctx.constInts("reps");
  if (static_cast<std::int64_t>(reps.size()) != x.rank()) ctx.fail("reps must have one entry per dimension");
  Shape out = x.shape;
  for (std::size_t k = 0; k < reps.size(); ++k) {
    if (reps[k] < 0) ctx.fail("reps must not be negative");
    // A repeat count of 0 is accepted and makes the output empty; an unknown dim stays unknown.
    out[k] = out[k] < 0 ? kUnknownDim : out[k] * reps[k];
  }
  ctx.outputs = {{x.dtype, out}};
}

void runTile(RunContext& ctx) {
  const Tensor& x = ctx.in("x");
  Tensor& o = ctx.out(0);
  const auto* in = static_cast<const std::uint32_t*>(x.buffer->data);
  auto* out = static_cast<std::uint32_t*>(o.buffer->data);
  const auto st = rowMajorStrides(x.shape);
  const std::int64_t n = o.count();
  const std::size_t rank = o.shape.size();
  // Turns each output position into coordinates and wraps them into x. With x [2, 3] and reps [1,
  // 2] the output is [2, 6]; q = 10 has coordinates (1, 4), which wrap to (1, 1), element 4 of x.
  // An empty output skips the loop, so no remainder is taken by 0.
  for (std::int64_t q = 0; q < n; ++q) {
    std::int64_t r = q, off = 0;
    for (std::size_t k = rank; k-- > 0;) {
      off += (r % o.shape[k]) % x.shape[k] * st[k];
      r /= o.shape[k];
    }
    out[q] = in[off];
  }
}

// ---- pad ----
struct PadParams {
  std::vector<std::int64_t> before, after;  // per dim
  int mode = 0;                             // 0 constant, 1 reflect, 2 replicate
  // One of fvalue and ivalue is set from constant_val, according to the element type of x; the
  // other stays 0.
  float fvalue = 0;
  std::int32_t ivalue = 0;
};

void typePad(TypeContext& ctx) {
  const ValueInfo& x = tensorInput(ctx, "x");
  auto pad = ctx.constInts("pad");
  if (pad.size() % 2 != 0 || static_cast<std::int64_t>(pad.size() / 2) > x.rank())
    ctx.fail("pad must have two entries for each of the last dimensions");
  PadParams p;
  const std::string mode = ctx.constString("mode", "constant");
  if (mode == "constant") p.mode = 0;
  else if (mode == "reflect") p.mode = 1;
  else if (mode == "replicate") p.mode = 2;
  else ctx.fail("unknown mode '" + mode + "'");
  const double cv = ctx.constFloat("constant_val", 0.0);
  if (isFloat(x.dtype)) {
    p.fvalue = static_cast<float>(cv);
  } else {
    // An integer tensor needs a fill value that converts to an int32 element; one that does not is
    // an error here.
    auto i = detail::toInt32Element(cv);
    if (!i) ctx.fail("constant_val " + std::to_string(cv) + " does not fit the integer input");
    p.ivalue = *i;
  }
  p.before.assign(x.shape.size(), 0);
  p.after.assign(x.shape.size(), 0);
  // The pairs belong to the last dims, in dim order: for x [1, 2, 5], pad [0, 1, 2, 2] starts at
  // dim 1 and gives [1, 3, 9]. Earlier dims keep zero padding.
  const std::size_t first = x.shape.size() - pad.size() / 2;
  Shape out = x.shape;
  for (std::size_t k = first; k < x.shape.size(); ++k) {
    p.before[k] = pad[2 * (k - first)];
    p.after[k] = pad[2 * (k - first) + 1];
    if (p.before[k] < 0 || p.after[k] < 0) ctx.fail("pad amounts must not be negative");
    if (x.shape[k] >= 0) {
      // Reflection does not repeat the edge element, so a dim of size d has d - 1 elements to
      // mirror on each side. A larger amount would still lie outside x after the single reflection
      // in runPad.
      if (p.mode == 1 && (p.before[k] > x.shape[k] - 1 || p.after[k] > x.shape[k] - 1))
        ctx.fail("reflect padding must be smaller than the dimension");
      if (p.mode == 2 && x.shape[k] == 0 && (p.before[k] || p.after[k])) ctx.fail("cannot replicate an empty dimension");
      out[k] = x.shape[k] + p.before[k] + p.after[k];
    }
  }
  ctx.params = p;
  ctx.outputs = {{x.dtype, out}};
}

void runPad(RunContext& ctx) {
  const Tensor& x = ctx.in("x");
  Tensor& o = ctx.out(0);
  const auto& p = ctx.params<PadParams>();
  const auto* in = static_cast<const std::uint32_t*>(x.buffer->data);
  auto* out = static_cast<std::uint32_t*>(o.buffer->data);
  // Holds the bit pattern of the fill value, so the loop below can store it without knowing the
  // element type.
  std::uint32_t fill;
  if (x.floatStorage()) std::memcpy(&fill, &p.fvalue, 4);
  else std::memcpy(&fill, &p.ivalue, 4);
  const auto st = rowMajorStrides(x.shape);
  const std::size_t rank = o.shape.size();
  const std::int64_t n = o.count();
  kernels::parallelRange(n, 1 << 15, [&](std::int64_t b, std::int64_t e) {
    for (std::int64_t q = b; q < e; ++q) {
      std::int64_t r = q, off = 0;
      bool inside = true;
      for (std::size_t k = rank; k-- > 0;) {
        // The coordinate relative to x: negative in the leading padding, d or more in the trailing
        // padding.
        std::int64_t i = r % o.shape[k] - p.before[k];
        r /= o.shape[k];
        const std::int64_t d = x.shape[k];
        if (i < 0 || i >= d) {
          if (p.mode == 0) {
            // One coordinate outside x settles a constant pad. Leaving early means `off` is
            // incomplete, which is harmless because `inside` prevents it from being used.
            inside = false;
            break;
          }
          // Mirrors around the edge element. With d = 4 and two elements of padding per side, -2
          // maps to 2 and 5 maps to 2 * 3 - 5 = 1, so a b c d becomes c b a b c d c b.
          if (p.mode == 1) i = i < 0 ? -i : 2 * (d - 1) - i;
          else i = i < 0 ? 0 : d - 1;
        }
        off += i * st[k];
      }
      out[q] = inside ? in[off] : fill;
    }
  });
}

// ---- slices ----
struct SliceParams {
  // Element of x that the first output element comes from; it stays in place when a stride is
  // negative and the walk goes backwards.
  std::int64_t offset = 0;
  std::vector<std::int64_t> strides;  // element strides into x per output dim (before squeeze)
  Shape full;                         // output shape before squeezing
};

// The parts of a slice that come from constants, kept apart from begin and end so that
// slice_update can apply them to bounds that arrive with the run.
struct SliceRule {
  std::vector<std::int64_t> stride;
  std::vector<bool> beginMask, endMask, squeezeMask;
};

// The slice of x [shape] for begin/end under the rule; false with `error` set when a squeezed
// index is out of range or a stride is 0. `out` is the shape after squeezing.
bool computeSlice(const Shape& shape, const std::vector<std::int64_t>& begin, const std::vector<std::int64_t>& end,
                  const SliceRule& r, SliceParams& p, Shape& out, std::string& error) {
  const std::size_t rank = shape.size();
  // The offset is accumulated and the lists are appended to below, so they have to start empty.
  p = SliceParams{};
  out.clear();
  std::vector<std::int64_t> xs(rank, 1);
  for (std::size_t k = rank; k-- > 1;) xs[k - 1] = xs[k] * shape[k];
  for (std::size_t k = 0; k < rank; ++k) {
    const std::int64_t d = shape[k], s = r.stride[k];
    if (s == 0) {
      error = "stride must not be 0";
      return false;
    }
    std::int64_t b = begin[k], e = end[k];
    std::int64_t len;
    // A squeezed dim takes the single index `begin` and ignores its end and its masks. Unlike the
    // ordinary bounds it is not clamped, so an index outside the dim is an error.
    if (r.squeezeMask[k]) {
      if (b < 0) b += d;
      if (b < 0 || b >= d) {
        error = "squeezed index " + std::to_string(begin[k]) + " is out of range";
        return false;
      }
      len = 1;
    } else if (s > 0) {
      // Negative bounds count from the end, then both are clamped to [0, d]: for d = 10, begin -3
      // becomes 7 and end 50 becomes 10.
      if (r.beginMask[k]) b = 0;
      else b = b < 0 ? std::max<std::int64_t>(b + d, 0) : std::min(b, d);
      if (r.endMask[k]) e = d;
      else e = e < 0 ? std::max<std::int64_t>(e + d, 0) : std::min(e, d);
      // Rounds up so that a last partial step counts: from 1 to 8 by 3 is (7 + 2) / 3 = 3
      // elements, namely 1, 4 and 7.
      len = e > b ? (e - b + s - 1) / s : 0;
    } else {
      // Going backwards, the bounds are clamped to [-1, d - 1], where -1 means just before the
      // first element. With d = 5, both masks set and stride -2, b = 4 and e = -1 give (5 + 2 - 1)
      // / 2 = 3 elements: 4, 2 and 0. A given end of -1 still means the last element, so reaching
      // element 0 takes the end mask or an end below -d.
      if (r.beginMask[k]) b = d - 1;
      else b = b < 0 ? std::max<std::int64_t>(b + d, -1) : std::min(b, d - 1);
      if (r.endMask[k]) e = -1;
      else e = e < 0 ? std::max<std::int64_t>(e + d, -1) : std::min(e, d - 1);
      len = b > e ? (b - e + (-s) - 1) / (-s) : 0;
    }
    // An empty dim adds nothing, because b may then lie one past the dim.
    if (len > 0) p.offset += b * xs[k];
    p.strides.push_back(xs[k] * s);
    // p.full and p.strides keep squeezed dims with extent 1 and stay parallel to x's dims, while
    // `out` leaves them out.
    p.full.push_back(len);
    if (!r.squeezeMask[k]) out.push_back(len);
  }
  return true;
}

SliceRule sliceRule(const TypeContext& ctx, std::size_t rank) {
  SliceRule r;
  r.stride = ctx.has("stride") ? ctx.constInts("stride") : std::vector<std::int64_t>(rank, 1);
  r.beginMask = ctx.constBools("begin_mask", rank, false);
  r.endMask = ctx.constBools("end_mask", rank, false);
  r.squeezeMask = ctx.constBools("squeeze_mask", rank, false);
  if (r.stride.size() != rank) ctx.fail("stride must have one entry per dimension");
  return r;
}

// A slice that is one contiguous stretch of x (a leading index of a stacked state) is a view
// of x's buffer: nothing is copied (runSlice makes the view).
void viewIfContiguous(TypeContext& ctx, const SliceParams& p, const Shape& out) {
  const std::int64_t n = detail::elementCount(out);
  // Empty slices and scalars are not made views, nor are slices whose last dim is stepped or
  // reversed.
  if (n <= 0 || p.strides.empty() || p.strides.back() != 1) return;
  // Contiguous when each dim's stride is the element count of the dims after it, wherever
  // more than one index is taken.
  std::int64_t inner = 1;
  for (std::size_t k = p.full.size(); k-- > 0;) {
    // The stride of a dim with one index is never used, so it may be anything. Index 1 of the
    // first dim of x [4, 2, 3] has extents [1, 2, 3] and strides [6, 3, 1]: one stretch of 6
    // elements at offset 6.
    if (p.full[k] > 1 && p.strides[k] != inner) return;
    inner *= p.full[k];
  }
  ctx.aliasOf = "x";
}

void typeSliceByIndex(TypeContext& ctx) {
  const ValueInfo& x = tensorInput(ctx, "x");
  const std::size_t rank = x.shape.size();
  auto begin = ctx.ints("begin");
  auto end = ctx.ints("end");
  const SliceRule rule = sliceRule(ctx, rank);
  // Resolving negative bounds and clamping both need the sizes of x, so one unknown dim is enough
  // to put the slice off until the run.
  bool known = begin && end;
  for (auto d : x.shape) known = known && d >= 0;
  Shape out;
  if (!known) {
    ctx.needsRuntimeValues = true;
    if (ctx.in("begin").rank() != 1 || ctx.in("end").rank() != 1) ctx.fail("begin and end must be vectors");
    // The squeeze mask is constant, so the output rank is known although its sizes are not.
    for (std::size_t k = 0; k < rank; ++k)
      if (!rule.squeezeMask[k]) out.push_back(kUnknownDim);
    ctx.outputs = {{x.dtype, out}};
    return;
  }
  if (begin->size() != rank || end->size() != rank) ctx.fail("begin and end must have one entry per dimension");
  SliceParams p;
  std::string error;
  if (!computeSlice(x.shape, *begin, *end, rule, p, out, error)) ctx.fail(error);
  ctx.params = p;
  ctx.outputs = {{x.dtype, out}};
  // Needs the final offset and strides, so it comes after computeSlice.
  viewIfContiguous(ctx, p, out);
}

// Whether the slice is the first rows of each of x's matrices, whole rows, every matrix of x:
// begin 0 and step 1 everywhere, every dim taken whole but the second last (LeadingRowsTest).
bool sliceTakesLeadingRows(const std::any& params, const Shape& x) {
  // The pointer form of any_cast gives null for an empty any or for other params, which answers
  // false here instead of throwing.
  const auto* p = std::any_cast<SliceParams>(&params);
  const std::size_t rank = x.size();
  if (p == nullptr || rank < 2 || p->full.size() != rank || p->strides.size() != rank || p->offset != 0) return false;
  std::int64_t natural = 1;
  for (std::size_t k = rank; k-- > 0;) {
    // For x [2, 8, 4], extents [2, 3, 4] with strides [32, 4, 1] and offset 0 pass, being the
    // first 3 rows of both matrices. Comparing with the natural stride of x rules out steps and
    // reversed dims.
    const bool whole = p->full[k] == x[k] || (k == rank - 2 && p->full[k] > 0 && p->full[k] <= x[k]);
    if (!whole || p->strides[k] != natural) return false;
    natural *= x[k];
  }
  return true;
}

// A slice as runs of contiguous elements of x: the trailing dims whose strides nest merged
// into one run (a cache's first `total` positions of every head is one run per head).
struct SliceRuns {
  std::int64_t length = 0;          // elements per run; 0 when the last dim is not contiguous
  std::vector<std::int64_t> outer;  // extents of the remaining dims
  std::vector<std::int64_t> strides;
  // Stays 1 when the slice merges into a single run and `outer` is empty.
  std::int64_t count = 1;  // runs
  // Element offset in x (from the slice's offset) of run q.
  std::int64_t offset(std::int64_t q) const {
    // Decodes q over the outer dims, last one fastest, so increasing q follows the order of the
    // output.
    std::int64_t off = 0;
    for (std::size_t k = outer.size(); k-- > 0;) {
      off += (q % outer[k]) * strides[k];
      q /= outer[k];
    }
    return off;
  }
};

SliceRuns sliceRuns(const SliceParams& p) {
  SliceRuns r;
  const std::size_t rank = p.full.size();
  // With a stepped or reversed last dim no neighbouring elements can be copied together; the
  // length of 0 tells the callers to go element by element.
  if (rank == 0 || p.strides.back() != 1) return r;
  std::size_t k = rank - 1;
  // Grows the run while the next dim's stride equals the length so far. For x [2, 8, 16, 4] cut to
  // 5 in the third dim, the strides are [512, 64, 4, 1]: 4 grows to 20, then 64 differs from 20,
  // leaving 16 runs of 20 elements.
  r.length = p.full[k];
  while (k > 0 && p.strides[k - 1] == r.length) r.length *= p.full[--k];
  r.outer.assign(p.full.begin(), p.full.begin() + static_cast<std::ptrdiff_t>(k));
  r.strides.assign(p.strides.begin(), p.strides.begin() + static_cast<std::ptrdiff_t>(k));
  for (auto d : r.outer) r.count *= d;
  return r;
}

void runSlice(RunContext& ctx) {
  const Tensor& x = ctx.in("x");
  Tensor& o = ctx.out(0);
  const auto& p = ctx.params<SliceParams>();
  // Comes before any use of the offset, which for an empty slice_by_size may point one past the
  // end of x.
  if (o.count() == 0) return;
  if (o.buffer == x.buffer) {  // one contiguous stretch of x (viewIfContiguous)
    // With offset 0 the shared buffer already begins at the right element and needs no view.
    if (p.offset != 0) o.buffer = detail::viewBuffer(x.buffer, p.offset, static_cast<std::size_t>(o.count()) * 4);
    return;
  }
  const SliceRuns runs = sliceRuns(p);
  if (runs.length >= 64) {  // long contiguous runs: copied whole
    const auto* from = static_cast<const std::uint32_t*>(x.buffer->data) + p.offset;
    auto* to = static_cast<std::uint32_t*>(o.buffer->data);
    kernels::parallelRange(runs.count, std::max<std::int64_t>(1, kernels::kMemoryPassGrain / runs.length),
                           [&](std::int64_t begin, std::int64_t end) {
                             for (std::int64_t q = begin; q < end; ++q)
                               std::memcpy(to + q * runs.length, from + runs.offset(q), static_cast<std::size_t>(runs.length) * 4);
                           });
    return;
  }
  // Takes p.full instead of the output's shape, as the strides still have entries for squeezed
  // dims. Short runs and reversed or stepped slices end up here.
  kernels::stridedCopy(x.buffer->data, p.offset, p.full, p.strides, o.buffer->data);
}

void typeSliceBySize(TypeContext& ctx) {
  const ValueInfo& x = tensorInput(ctx, "x");
  const std::size_t rank = x.shape.size();
  auto begin = ctx.ints("begin");
  auto size = ctx.ints("size");
  bool known = begin && size;
  for (auto d : x.shape) known = known && d >= 0;
  if (!known) {
    ctx.needsRuntimeValues = true;
    ctx.outputs = {{x.dtype, Shape(rank, kUnknownDim)}};
    return;
  }
  if (begin->size() != rank || size->size() != rank) ctx.fail("begin and size must have one entry per dimension");
  SliceParams p;
  std::vector<std::int64_t> xs(rank, 1);
  for (std::size_t k = rank; k-- > 1;) xs[k - 1] = xs[k] * x.shape[k];
  Shape out;
  for (std::size_t k = 0; k < rank; ++k) {
    std::int64_t b = (*begin)[k], s = (*size)[k];
    const std::int64_t d = x.shape[k];
    // `begin` must be made non-negative before a size of -1 is resolved from it: for d = 10, begin
    // -4 becomes 6 and size -1 becomes 4. Unlike slice_by_index nothing is clamped, so a slice
    // that leaves the dimension is an error.
    if (b < 0) b += d;
    if (s == -1) s = d - b;
    if (b < 0 || s < 0 || b + s > d) ctx.fail("slice of size " + std::to_string((*size)[k]) + " at " + std::to_string((*begin)[k]) + " leaves dimension " + std::to_string(k));
    p.offset += b * xs[k];
    p.strides.push_back(xs[k]);
    p.full.push_back(s);
    out.push_back(s);
  }
  ctx.params = p;
  ctx.outputs = {{x.dtype, out}};
  viewIfContiguous(ctx, p, out);
}

void typeReverse(TypeContext& ctx) {
  const ValueInfo& x = tensorInput(ctx, "x");
  for (auto d : x.shape)
    if (d < 0) {
      ctx.needsRuntimeValues = true;
      ctx.outputs = {{x.dtype, x.shape}};
      return;
    }
  // Without `axes` every dim is flipped.
  std::vector<bool> flip(x.shape.size(), !ctx.has("axes"));
  if (ctx.has("axes"))
    for (auto a : ctx.constInts("axes")) flip[ctx.axis(a, x.rank())] = true;
  SliceParams p;
  std::vector<std::int64_t> xs(x.shape.size(), 1);
  for (std::size_t k = x.shape.size(); k-- > 1;) xs[k - 1] = xs[k] * x.shape[k];
  for (std::size_t k = 0; k < x.shape.size(); ++k) {
    // A flipped dim starts at its last index and walks back. For [2, 3] flipped along axis 1,
    // offset 2 and strides [3, -1] read elements 2, 1, 0, 5, 4, 3. An empty dim has no last index
    // and adds nothing.
    if (flip[k] && x.shape[k] > 0) p.offset += (x.shape[k] - 1) * xs[k];
    p.strides.push_back(flip[k] ? -xs[k] : xs[k]);
  }
  p.full = x.shape;
  ctx.params = p;
  ctx.outputs = {{x.dtype, x.shape}};
}

// slice_update: x with the slice replaced by `update` (same slicing rules as slice_by_index).
// When begin or end come from the run (a cache position) and every shape is known, the op is
// typed once: its result has the shape of x whatever the position, and the runner finds the
// slice from the values it is given. With the result sharing x's buffer (the planner does that
// when x is not read again), only the update is written.
struct SliceUpdateParams {
  SliceParams planned;       // begin and end known when typed
  // Selects the slice that runSliceUpdate uses: `planned` when false, one computed from `rule` and
  // the begin and end of the run when true.
  bool runtimeBounds = false;
  SliceRule rule;
  // The shape that the slice must turn out to have; set and checked for runtime bounds only.
  Shape update;
};

void typeSliceUpdate(TypeContext& ctx) {
  const ValueInfo& x = tensorInput(ctx, "x");
  const ValueInfo& u = tensorInput(ctx, "update");
  if (isFloat(u.dtype) != isFloat(x.dtype)) ctx.fail("update must have the element type of x");
  bool shapesKnown = true;
  for (auto d : x.shape) shapesKnown = shapesKnown && d >= 0;
  for (auto d : u.shape) shapesKnown = shapesKnown && d >= 0;
  const bool boundsKnown = ctx.ints("begin") && ctx.ints("end");
  // The bounds cannot be checked against x yet, so this branch checks their count and type, and
  // the comparison with the update's shape is left to the run.
  if (shapesKnown && !boundsKnown) {
    const std::size_t rank = x.shape.size();
    if (ctx.in("begin").rank() != 1 || ctx.in("end").rank() != 1 || ctx.in("begin").shape[0] != static_cast<std::int64_t>(rank) ||
        ctx.in("end").shape[0] != static_cast<std::int64_t>(rank))
      ctx.fail("begin and end must have one entry per dimension");
    if (isFloat(ctx.in("begin").dtype) || isFloat(ctx.in("end").dtype)) ctx.fail("begin and end must be integers");
    SliceUpdateParams p;
    p.runtimeBounds = true;
    p.rule = sliceRule(ctx, rank);
    p.update = u.shape;
    ctx.params = p;
    ctx.outputs = {{x.dtype, x.shape}};
    return;
  }
  // Borrows the typing of slice_by_index for its checks and its SliceParams, then replaces what it
  // left in ctx: the alias, the params and the outputs.
  typeSliceByIndex(ctx);
  ctx.aliasOf.reset();  // the update is a new value
  const Shape sliced = ctx.outputs.at(0).shape;
  if (!sameDims(u.shape, sliced)) ctx.fail("update has shape " + shapeText(u.shape) + ", the slice is " + shapeText(sliced));
  SliceUpdateParams p;
  // The SliceParams have to be copied out before ctx.params is overwritten. They are absent when
  // typeSliceByIndex stopped early for lack of values.
  if (ctx.params.has_value()) p.planned = *std::any_cast<SliceParams>(&ctx.params);
  ctx.params = p;
  ctx.outputs = {{x.dtype, x.shape}};
}

void runSliceUpdate(RunContext& ctx) {
  const Tensor& x = ctx.in("x");
  const Tensor& u = ctx.in("update");
  Tensor& o = ctx.out(0);
  const auto& sp = ctx.params<SliceUpdateParams>();
  SliceParams dynamicSlice;
  const SliceParams* slice = &sp.planned;
  if (sp.runtimeBounds) {
    Shape sliced;
    std::string error;
    if (!computeSlice(x.shape, detail::toInts(ctx.in("begin")), detail::toInts(ctx.in("end")), sp.rule, dynamicSlice, sliced, error))
      throw OpError("[slice_update] " + error);
    // The write below takes its element count from the slice, not from the update, so a mismatch
    // has to stop the op before anything is written.
    if (sliced != sp.update)
      throw OpError("[slice_update] update has shape " + shapeText(sp.update) + ", the slice is " + shapeText(sliced));
    slice = &dynamicSlice;
  }
  // With separate buffers, the elements outside the slice have to be brought over from x first.
  // With a shared buffer they are already there, and a state store is told which elements are
  // about to change.
  if (o.buffer->data != x.buffer->data) {
    std::memcpy(o.buffer->data, x.buffer->data, static_cast<std::size_t>(x.count()) * 4);
  } else if (auto* states = dynamic_cast<detail::StateValues*>(&ctx.states())) {
    states->wroteInPlace(o.buffer.get(), slice->offset, slice->full, slice->strides);  // before the write
  }
  auto* out = static_cast<std::uint32_t*>(o.buffer->data) + slice->offset;
  const auto* in = static_cast<const std::uint32_t*>(u.buffer->data);
  const std::int64_t n = detail::elementCount(slice->full);
  const std::size_t rank = slice->full.size();
  const SliceRuns runs = sliceRuns(*slice);
  for (std::int64_t q = 0; runs.length > 0 && q < runs.count; ++q)
    std::memcpy(out + runs.offset(q), in + q * runs.length, static_cast<std::size_t>(runs.length) * 4);
  // Element by element when the last dim is stepped or reversed. It mirrors reading a slice: here
  // the strides place the output, while the update is read in order.
  for (std::int64_t q = 0; runs.length == 0 && q < n; ++q) {
    std::int64_t r = q, off = 0;
    for (std::size_t k = rank; k-- > 0;) {
      off += (r % slice->full[k]) * slice->strides[k];
      r /= slice->full[k];
    }
    out[off] = in[q];
  }
}

// ---- shape ----
void typeShape(TypeContext& ctx) {
  const ValueInfo& x = ctx.in("x");
  // The result has one element per dim of x, so its own shape is known even where x's sizes are
  // not.
  ctx.outputs = {{DType::I32, {x.rank()}}};
}

void runShape(RunContext& ctx) {
  const Tensor& x = ctx.in("x");
  Tensor& o = ctx.out(0);
  for (std::size_t k = 0; k < x.shape.size(); ++k) o.i()[k] = static_cast<std::int32_t>(x.shape[k]);
}

}  // namespace

// Several ops share a runner, so their type functions must leave what it expects: an alias of x
// for runAlias, and SliceParams for runSlice, which also carries out reverse through negative
// strides.
void registerShapeOps(OpTable& t) {
  t.add("reshape", typeReshape, runAlias);
  t.add("expand_dims", typeExpandDims, runAlias);
  t.add("squeeze", typeSqueeze, runAlias);
  t.add("flatten2d", typeFlatten2d, runAlias);
  t.add("transpose", typeTranspose, runTranspose);
  t.add("concat", typeConcat, runConcat);
  t.add("stack", typeStack, runStack);
  t.add("split", typeSplit, runSplit);
  t.add("tile", typeTile, runTile);
  t.add("pad", typePad, runPad);
  t.add("slice_by_index", typeSliceByIndex, runSlice);
  t.add("slice_by_size", typeSliceBySize, runSlice);
  t.setLeadingRowsTest("slice_by_index", sliceTakesLeadingRows);
  t.setLeadingRowsTest("slice_by_size", sliceTakesLeadingRows);
  t.add("reverse", typeReverse, runSlice);
  t.add("slice_update", typeSliceUpdate, runSliceUpdate);
  t.add("shape", typeShape, runShape);
}

}  // namespace coreml::mil
