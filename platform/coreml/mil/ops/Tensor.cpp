// select, fill, fill_like, range_1d, cumsum, band_part, topk, argsort, one_hot.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>

#include "platform/coreml/mil/OpTable.h"
#include "platform/coreml/mil/ops/Kernels.h"

namespace coreml::mil {

namespace {

// Broadcasts cond, a and b to one shape. The element type is a's, and mixing float with integer
// fails.
void typeSelect(TypeContext& ctx) {
  const ValueInfo& c = ctx.in("cond");
  const ValueInfo& a = ctx.in("a");
  const ValueInfo& b = ctx.in("b");
  if (isFloat(a.dtype) != isFloat(b.dtype)) ctx.fail("a and b must have the same element type");
  Shape s = broadcastShapes(ctx, broadcastShapes(ctx, c.shape, a.shape), b.shape);
  DType dt = a.dtype;
  // When only a is a constant, the computed operand b decides the type. A constant F32 a with a
  // computed F16 b gives F16, while a computed a keeps its own type.
  if (a.dtype != b.dtype && a.value != nullptr && b.value == nullptr) dt = b.dtype;
  ctx.outputs = {{dt, s}};
}

// Picks each element from a or b by moving raw 32-bit words, so one loop serves float and integer
// storage and the chosen bits arrive unchanged. Only cond is read by its own storage type.
void runSelect(RunContext& ctx) {
  const Tensor& c = ctx.in("cond");
  const Tensor& a = ctx.in("a");
  const Tensor& b = ctx.in("b");
  Tensor& o = ctx.out(0);
  const std::size_t rank = o.shape.size();
  // The order here fixes the indices used in the row loop: 0 is cond, 1 is a, 2 is b.
  const std::vector<std::vector<std::int64_t>> st = {kernels::broadcastStrides(c.shape, rank, o.shape),
                                                     kernels::broadcastStrides(a.shape, rank, o.shape),
                                                     kernels::broadcastStrides(b.shape, rank, o.shape)};
  const auto* pa = static_cast<const std::uint32_t*>(a.buffer->data);
  const auto* pb = static_cast<const std::uint32_t*>(b.buffer->data);
  auto* out = static_cast<std::uint32_t*>(o.buffer->data);
  const bool cf = c.floatStorage();
  kernels::forEachRow(o.shape, st, [&](std::int64_t oo, std::int64_t n, const std::int64_t* off, const std::int64_t* in) {
    for (std::int64_t k = 0; k < n; ++k) {
      const std::int64_t ci = off[0] + k * in[0];
      // A float condition counts as true for anything that compares unequal to zero, so -0.0
      // selects b and NaN selects a.
      const bool take = cf ? c.f()[ci] != 0.0f : c.i()[ci] != 0;
      out[oo + k] = take ? pa[off[1] + k * in[1]] : pb[off[2] + k * in[2]];
    }
  });
}

// Carries the constant from typing to runFill, which reads f for float storage and i otherwise.
// The zero defaults are the fill value when no value input is given.
struct FillParams {
  float f = 0;
  std::int32_t i = 0;
};

// The fill value in the result's storage; an integer result must hold it.
void fillValue(TypeContext& ctx, DType dt, double x, FillParams& p) {
  if (isFloat(dt)) {
    p.f = static_cast<float>(x);
    return;
  }
  auto i = detail::toInt32Element(x);
  if (!i) ctx.fail("value " + std::to_string(x) + " does not fit the integer result");
  p.i = *i;
}

// The length of the shape vector must be known even when its contents are not, because it sets the
// rank of the result. Without a value input the result is F32 zeros.
void typeFill(TypeContext& ctx) {
  const ValueInfo& s = ctx.in("shape");
  if (s.rank() != 1 || s.shape[0] < 0) ctx.fail("shape must be a vector of known length");
  const ValueInfo* v = ctx.opt("value");
  FillParams p;
  DType dt = DType::F32;
  if (v) {
    if (v->value == nullptr) ctx.fail("value must be a constant");
    dt = v->dtype;
    fillValue(ctx, dt, detail::toDoubles(*v->value).at(0), p);
  }
  // Contents that can't be read yet give a result of the right rank with every dimension unknown,
  // and the op asks for runtime values. A shape vector of length 3 then types as three unknown
  // dimensions.
  auto dims = ctx.ints("shape");
  if (!dims) ctx.needsRuntimeValues = true;
  Shape out = dims ? *dims : Shape(static_cast<std::size_t>(s.shape[0]), kUnknownDim);
  // Negative dimensions are refused only when they came from real contents; the unknown
  // placeholders are left alone.
  for (auto d : out)
    if (dims && d < 0) ctx.fail("shape must not be negative");
  ctx.params = p;
  ctx.outputs = {{dt, out}};
}

// Takes only the shape from ref_tensor. The element type comes from value, or is F32 without one,
// so an integer reference alone still yields a float result.
void typeFillLike(TypeContext& ctx) {
  const ValueInfo& r = ctx.in("ref_tensor");
  const ValueInfo* v = ctx.opt("value");
  FillParams p;
  DType dt = DType::F32;
  if (v) {
    if (v->value == nullptr) ctx.fail("value must be a constant");
    dt = v->dtype;
    fillValue(ctx, dt, detail::toDoubles(*v->value).at(0), p);
  }
  ctx.params = p;
  ctx.outputs = {{dt, r.shape}};
}

// Serves both fill and fill_like, since each typing function stores a FillParams and fixes the
// output shape beforehand.
void runFill(RunContext& ctx) {
  Tensor& o = ctx.out(0);
  const auto& p = ctx.params<FillParams>();
  const std::int64_t n = o.count();
  if (o.floatStorage()) std::fill(o.f(), o.f() + n, p.f);
  else std::fill(o.i(), o.i() + n, p.i);
}

struct RangeParams {
  double start = 0, step = 1;
};

// The result's length depends on the input values, so it can be typed fully only when start, end
// and step are all known. Otherwise the length stays unknown and runtime values are requested.
// Integer inputs of whatever width give I32.
void typeRange(TypeContext& ctx) {
  const ValueInfo& e = ctx.in("end");
  const ValueInfo& s = ctx.in("start");
  const ValueInfo& st = ctx.in("step");
  if (isFloat(e.dtype) != isFloat(s.dtype) || isFloat(e.dtype) != isFloat(st.dtype))
    ctx.fail("start, end and step must have the same element type");
  const DType dt = isFloat(e.dtype) ? e.dtype : DType::I32;
  if (e.value && s.value && st.value) {
    const double end = detail::toDoubles(*e.value).at(0), start = detail::toDoubles(*s.value).at(0),
                 step = detail::toDoubles(*st.value).at(0);
    if (step == 0) ctx.fail("step must not be 0");
    // Rounding up keeps end exclusive: 0 to 10 by 3 gives ceil(3.33) = 4 elements, 0, 3, 6, 9. A
    // negative step works too: 5 to 0 by -2 gives 3 elements, 5, 3, 1.
    const double n = std::ceil((end - start) / step);
    // Written as a negated comparison so that a NaN length, from a NaN or infinite input, is
    // refused along with one that is too large.
    if (!(n < 1e10)) ctx.fail("range is too long");
    ctx.params = RangeParams{start, step};
    // A step that points away from end makes n negative, which becomes an empty result.
    ctx.outputs = {{dt, {n > 0 ? static_cast<std::int64_t>(n) : 0}}};
    return;
  }
  ctx.needsRuntimeValues = true;
  ctx.outputs = {{dt, {kUnknownDim}}};
}

// Computes each element from its index rather than by repeated addition, so rounding errors don't
// build up along a long range.
void runRange(RunContext& ctx) {
  Tensor& o = ctx.out(0);
  const auto& p = ctx.params<RangeParams>();
  for (std::int64_t k = 0; k < o.count(); ++k) {
    const double v = p.start + static_cast<double>(k) * p.step;
    if (o.floatStorage()) o.f()[k] = static_cast<float>(v);
    else o.i()[k] = static_cast<std::int32_t>(v);
  }
}

struct CumsumParams {
  std::int64_t axis = 0;
  bool exclusive = false, reverse = false;
};

void typeCumsum(TypeContext& ctx) {
  const ValueInfo& x = ctx.floatInput("x", true);
  CumsumParams p;
  p.axis = ctx.axis(ctx.constInt("axis", 0), x.rank());
  p.exclusive = ctx.constBool("exclusive", false);
  p.reverse = ctx.constBool("reverse", false);
  ctx.params = p;
  ctx.outputs = {{x.dtype, x.shape}};
}

// Sums along one axis, restarting acc for each outer and inner position. For 1, 2, 3 the plain
// result is 1, 3, 6; exclusive gives 0, 1, 3; reverse gives 6, 5, 3; both together give 5, 3, 0.
template <class T>
void cumsumLoop(const T* in, T* out, const kernels::AxisSplit& s, const CumsumParams& p) {
  for (std::int64_t a = 0; a < s.outer; ++a)
    for (std::int64_t i = 0; i < s.inner; ++i) {
      T acc = 0;
      for (std::int64_t j = 0; j < s.axis; ++j) {
        // Reverse changes only the visiting order. Results are still stored at the position they
        // belong to, so the output isn't flipped.
        const std::int64_t k = p.reverse ? s.axis - 1 - j : j;
        // Flat offset of position k on the axis. With axis length 3 and inner 4, a = 1, k = 2, i =
        // 3 gives (1 * 3 + 2) * 4 + 3 = 23.
        const std::int64_t q = (a * s.axis + k) * s.inner + i;
        if (p.exclusive) {
          // The output is written before the input is read here, so in and out must be different
          // buffers.
          out[q] = acc;
          acc += in[q];
        } else {
          acc += in[q];
          out[q] = acc;
        }
      }
    }
}

void runCumsum(RunContext& ctx) {
  const Tensor& x = ctx.in("x");
  Tensor& o = ctx.out(0);
  const auto& p = ctx.params<CumsumParams>();
  const auto s = kernels::splitAt(x.shape, p.axis);
  if (x.floatStorage()) cumsumLoop(x.f(), o.f(), s, p);
  else cumsumLoop(x.i(), o.i(), s, p);
}

// How many diagonals to keep below and above the main one; a negative count keeps that whole side.
struct BandParams {
  std::int64_t lower = -1, upper = -1;
};

void typeBandPart(TypeContext& ctx) {
  const ValueInfo& x = ctx.floatInput("x", true);
  if (x.rank() < 2) ctx.fail("x must have rank 2 or more");
  ctx.params = BandParams{ctx.constInt("lower", -1), ctx.constInt("upper", -1)};
  ctx.outputs = {{x.dtype, x.shape}};
}

void runBandPart(RunContext& ctx) {
  const Tensor& x = ctx.in("x");
  Tensor& o = ctx.out(0);
  const auto& p = ctx.params<BandParams>();
  const std::int64_t m = x.shape[x.shape.size() - 2], n = x.shape.back();
  // Number of matrices in the leading dimensions. The test for an empty matrix avoids dividing by
  // zero.
  const std::int64_t mats = m * n == 0 ? 0 : x.count() / (m * n);
  const auto* in = static_cast<const std::uint32_t*>(x.buffer->data);
  auto* out = static_cast<std::uint32_t*>(o.buffer->data);
  for (std::int64_t b = 0; b < mats; ++b)
    for (std::int64_t i = 0; i < m; ++i)
      for (std::int64_t j = 0; j < n; ++j) {
        // i - j is the distance below the diagonal and j - i the distance above it. Lower 0 with
        // upper -1 keeps the upper triangle; lower 1 with upper 0 keeps the diagonal and the one
        // just below it.
        const bool keep = (p.lower < 0 || i - j <= p.lower) && (p.upper < 0 || j - i <= p.upper);
        const std::int64_t q = (b * m + i) * n + j;
        out[q] = keep ? in[q] : 0u;  // 0 bits are 0 for both float and int32
      }
}

// Shared by topk and argsort. The argsort flag tells runTopk that output 0 holds indices and that
// there is no values output.
struct TopkParams {
  std::int64_t axis = -1, k = 1;
  bool ascending = false, sort = true, argsort = false;
};

void typeTopk(TypeContext& ctx) {
  const ValueInfo& x = ctx.floatInput("x", true);
  TopkParams p;
  p.axis = ctx.axis(ctx.constInt("axis", -1), x.rank());
  p.k = ctx.constInt("k", 1);
  p.ascending = ctx.constBool("ascending", false);
  p.sort = ctx.constBool("sort", true);
  const bool indices = ctx.constBool("return_indices", true);
  const std::string dt = ctx.constString("output_indices_dtype", "int32");
  if (dt != "int32" && dt != "uint16") ctx.fail("unsupported output_indices_dtype '" + dt + "'");
  const std::int64_t d = x.shape[p.axis];
  // -1 asks for the whole dimension, so it must be replaced before the range check, which refuses
  // negative k. For a dimension of 5, k may then be 0 to 5.
  if (p.k == -1) p.k = d;
  if (p.k < 0 || (d >= 0 && p.k > d)) ctx.fail("k = " + std::to_string(p.k) + " is out of range for a dimension of " + std::to_string(d));
  Shape out = x.shape;
  out[p.axis] = p.k;
  ctx.params = p;
  ctx.outputs = {{x.dtype, out}};
  if (indices) ctx.outputs.push_back({dt == "int32" ? DType::I32 : DType::U16, out});
}

// Treated as a topk whose k is the full length of the axis, returning only the indices.
void typeArgsort(TypeContext& ctx) {
  const ValueInfo& x = ctx.floatInput("x", true);
  TopkParams p;
  p.axis = ctx.axis(ctx.constInt("axis", -1), x.rank());
  p.ascending = ctx.constBool("ascending", false);
  p.k = x.shape[p.axis];
  p.argsort = true;
  ctx.params = p;
  ctx.outputs = {{DType::I32, x.shape}};
}

void runTopk(RunContext& ctx) {
  const Tensor& x = ctx.in("x");
  const auto& p = ctx.params<TopkParams>();
  const auto s = kernels::splitAt(x.shape, p.axis);
  Tensor* values = p.argsort ? nullptr : &ctx.out(0);
  // For topk the indices are output 1, which exists only if typing added it, so the pointer may be
  // null.
  Tensor* idxOut = p.argsort ? &ctx.out(0) : (ctx.outputCount() > 1 ? &ctx.out(1) : nullptr);
  std::vector<std::int64_t> order(static_cast<std::size_t>(s.axis));
  // A double holds every float and int32 exactly, so one comparison serves both storage types
  // without creating false ties.
  std::vector<double> v(static_cast<std::size_t>(s.axis));
  for (std::int64_t a = 0; a < s.outer; ++a)
    for (std::int64_t i = 0; i < s.inner; ++i) {
      for (std::int64_t j = 0; j < s.axis; ++j) {
        const std::int64_t q = (a * s.axis + j) * s.inner + i;
        v[j] = x.floatStorage() ? x.f()[q] : x.i()[q];
      }
      // The sort permutes order, so it is reset for each line along the axis.
      std::iota(order.begin(), order.end(), 0);
      auto better = [&](std::int64_t l, std::int64_t r) {
        if (v[l] != v[r]) return p.ascending ? v[l] < v[r] : v[l] > v[r];
        // Equal values keep the lower index first in both directions. Descending over 3, 1, 3 with
        // k = 2 gives indices 0 and 2.
        return l < r;
      };
      std::partial_sort(order.begin(), order.begin() + p.k, order.end(), better);
      for (std::int64_t j = 0; j < p.k; ++j) {
        // The output axis has length k and the input axis its full length, so the two offsets need
        // different strides.
        const std::int64_t q = (a * p.k + j) * s.inner + i;
        const std::int64_t src = (a * s.axis + order[j]) * s.inner + i;
        if (values) {
          if (x.floatStorage()) values->f()[q] = x.f()[src];
          else values->i()[q] = x.i()[src];
        }
        if (idxOut) idxOut->i()[q] = static_cast<std::int32_t>(order[j]);
      }
    }
}

struct OneHotParams {
  std::int64_t axis = -1, size = 0;
  float on = 1, off = 0;
};

// Inserts a new dimension of one_hot_vector_size into the shape of indices. The element type
// follows on_value, or is F32 without one; off_value has no say in it.
void typeOneHot(TypeContext& ctx) {
  const ValueInfo& idx = ctx.in("indices");
  if (isFloat(idx.dtype)) ctx.fail("indices must be integers");
  OneHotParams p;
  p.size = ctx.constInt("one_hot_vector_size");
  if (p.size < 0) ctx.fail("one_hot_vector_size must not be negative");
  // The axis refers to the result, which has one more dimension than indices. For indices of shape
  // 2x3 and size 4, axis -1 gives 2x3x4 and axis 0 gives 4x2x3.
  p.axis = ctx.axis(ctx.constInt("axis", -1), idx.rank() + 1);
  DType dt = DType::F32;
  if (const ValueInfo* on = ctx.opt("on_value")) {
    if (on->value == nullptr) ctx.fail("on_value must be a constant");
    dt = on->dtype;
    p.on = static_cast<float>(detail::toDoubles(*on->value).at(0));
  }
  if (ctx.has("off_value")) p.off = static_cast<float>(ctx.constFloat("off_value"));
  Shape out = idx.shape;
  out.insert(out.begin() + p.axis, p.size);
  ctx.params = p;
  ctx.outputs = {{dt, out}};
}

void runOneHot(RunContext& ctx) {
  const Tensor& idx = ctx.in("indices");
  Tensor& o = ctx.out(0);
  const auto& p = ctx.params<OneHotParams>();
  const auto s = kernels::splitAt(o.shape, p.axis);
  for (std::int64_t a = 0; a < s.outer; ++a)
    for (std::int64_t j = 0; j < s.axis; ++j)
      for (std::int64_t i = 0; i < s.inner; ++i) {
        const std::int64_t q = (a * s.axis + j) * s.inner + i;
        // The indices lack the new axis, so j drops out of their offset. An index below 0 or at
        // least the size matches no j, which leaves its whole vector at the off value.
        const bool hot = idx.i()[a * s.inner + i] == j;
        if (o.floatStorage()) o.f()[q] = hot ? p.on : p.off;
        else o.i()[q] = static_cast<std::int32_t>(hot ? p.on : p.off);
      }
}

}  // namespace

// The typing and run functions of a pair must agree on the parameter struct, because the run
// function asks for it by type.
void registerTensorOps(OpTable& t) {
  t.add("select", typeSelect, runSelect);
  t.add("fill", typeFill, runFill);
  t.add("fill_like", typeFillLike, runFill);
  t.add("range_1d", typeRange, runRange);
  t.add("cumsum", typeCumsum, runCumsum);
  t.add("band_part", typeBandPart, runBandPart);
  t.add("topk", typeTopk, runTopk);
  t.add("argsort", typeArgsort, runTopk);
  t.add("one_hot", typeOneHot, runOneHot);
}

}  // namespace coreml::mil
