// Reductions over axes, and reduce_argmax / reduce_argmin.

#include <immintrin.h>

#include <cmath>
#include <type_traits>

#include "platform/coreml/mil/OpTable.h"
#include "platform/coreml/mil/ops/Kernels.h"

namespace coreml::mil {

namespace {

// Reduces a tensor over chosen axes to one value per remaining position, or finds the index of the
// largest or smallest element along one axis. For both, a type function validates the constants,
// fixes the output shape and stores a params struct, which the run function later reads back, so
// typing has to come first. The kind of reduction is a template argument when typing and a plain
// field when running, so the reductions share one runner. The runners choose the float or integer
// loop from the tensor's storage; index searches over contiguous float rows take an SSE path that
// must agree with the scalar scan.
enum class Red { Sum, Mean, Max, Min, Prod, SumSquare, L1, L2, LogSum, LogSumExp };

struct ReduceParams {
  Red kind = Red::Sum;
  // Has one entry per dimension of x, so its length equals the rank that reduceLoop walks.
  std::vector<bool> reduced;  // per input dim
};

template <Red R>
void typeReduce(TypeContext& ctx) {
  const ValueInfo& x = ctx.floatInput("x", true);
  ReduceParams p;
  p.kind = R;
  // Without `axes` the flags all start true and the whole tensor is reduced; with it they start
  // false and are set one by one, so an axis listed twice does no harm.
  p.reduced.assign(x.shape.size(), !ctx.has("axes"));
  if (ctx.has("axes")) {
    const ValueInfo& a = ctx.in("axes");
    if (a.value == nullptr && !a.text) ctx.fail("input 'axes' must be a constant");
    for (auto ax : ctx.constInts("axes")) p.reduced[ctx.axis(ax, x.rank())] = true;
  }
  const bool keep = ctx.constBool("keep_dims", false);
  Shape out;
  for (std::size_t k = 0; k < x.shape.size(); ++k) {
    if (!p.reduced[k]) out.push_back(x.shape[k]);
    else if (keep) out.push_back(1);
  }
  ctx.params = p;
  ctx.outputs = {{x.dtype, out}};
}

template <class T>
void reduceLoop(const T* in, T* out, const Shape& shape, const ReduceParams& p) {
  // Move reduced dims last: walk output positions, each reducing over the reduced sub-box.
  const std::size_t rank = shape.size();
  std::vector<std::int64_t> st(rank, 1);
  // Row-major element strides: shape [2, 3, 4] gives [12, 4, 1].
  for (std::size_t k = rank; k-- > 1;) st[k - 1] = st[k] * shape[k];
  Shape keptShape, redShape;
  std::vector<std::int64_t> keptSt, redSt;
  for (std::size_t k = 0; k < rank; ++k) {
    (p.reduced[k] ? redShape : keptShape).push_back(shape[k]);
    (p.reduced[k] ? redSt : keptSt).push_back(st[k]);
  }
  const std::int64_t outN = detail::elementCount(keptShape);
  const std::int64_t redN = detail::elementCount(redShape);
  // Reduced dims that are the trailing ones: element j of a reduction is at base + j.
  bool trailing = true;
  // Trailing fails as soon as a reduced dim is followed by a kept one. For [2, 3, 4], reducing
  // axes 1 and 2 is trailing, reducing axis 1 alone is not.
  for (std::size_t k = 1; k < rank; ++k) trailing = trailing && !(p.reduced[k - 1] && !p.reduced[k]);
  // The grain counts outputs and shrinks as each one costs more: with redN 1000 it is 16. The
  // inner max avoids a division by zero when a reduced dim is empty.
  kernels::parallelRange(outN, std::max<std::int64_t>(1, 16384 / std::max<std::int64_t>(redN, 1)), [&](std::int64_t b, std::int64_t e) {
    std::vector<std::int64_t> idx(redShape.size());
    for (std::int64_t q = b; q < e; ++q) {
      std::int64_t base = 0, r = q;
      // Decodes output position q, last kept dim first. With [2, 3, 4] reduced over axis 1, q = 5
      // gives 5 % 4 = 1, then 1 % 2 = 1, so base = 1 * 1 + 1 * 12 = 13; j = 2 later adds 2 * 4,
      // reaching element 21.
      for (std::size_t k = keptShape.size(); k-- > 0;) {
        base += (r % keptShape[k]) * keptSt[k];
        r /= keptShape[k];
      }
      double acc = 0;
      if (p.kind == Red::Max) acc = -INFINITY;
      if (p.kind == Red::Min) acc = INFINITY;
      if (p.kind == Red::Prod) acc = 1;
      double m = -INFINITY;
      // An extra pass finds the maximum m before the summing pass, because exp of a large value
      // overflows. For two elements of 1000 the sum is exp(0) + exp(0) = 2 and the result 1000 +
      // log(2), while exp(1000) is infinite even as a double.
      if (p.kind == Red::LogSumExp) {
        std::fill(idx.begin(), idx.end(), 0);
        for (std::int64_t j = 0; j < redN; ++j) {
          std::int64_t off = base, rr = j;
          for (std::size_t k = redShape.size(); k-- > 0;) {
            off += (rr % redShape[k]) * redSt[k];
            rr /= redShape[k];
          }
          m = std::fmax(m, static_cast<double>(in[off]));
        }
      }
      for (std::int64_t j = 0; j < redN; ++j) {
        std::int64_t off = base + j;
        if (!trailing) {
          std::int64_t rr = j;
          off = base;
          for (std::size_t k = redShape.size(); k-- > 0;) {
            off += (rr % redShape[k]) * redSt[k];
            rr /= redShape[k];
          }
        }
        const double v = static_cast<double>(in[off]);
        switch (p.kind) {
          case Red::Sum: case Red::Mean: case Red::LogSum: acc += v; break;
          // fmax and fmin return the other operand when one is NaN, so a NaN element leaves the
          // accumulator as it was.
          case Red::Max: acc = std::fmax(acc, v); break;
          case Red::Min: acc = std::fmin(acc, v); break;
          case Red::Prod: acc *= v; break;
          case Red::SumSquare: case Red::L2: acc += v * v; break;
          case Red::L1: acc += std::fabs(v); break;
          case Red::LogSumExp: acc += std::exp(v - m); break;
        }
      }
      if (p.kind == Red::Mean) acc = redN > 0 ? acc / static_cast<double>(redN) : NAN;
      if (p.kind == Red::L2) acc = std::sqrt(acc);
      if (p.kind == Red::LogSum) acc = std::log(acc);
      if (p.kind == Red::LogSumExp) acc = m + std::log(acc);
      out[q] = static_cast<T>(acc);
    }
  });
}

void runReduce(RunContext& ctx) {
  const Tensor& x = ctx.in("x");
  Tensor& o = ctx.out(0);
  const auto& p = ctx.params<ReduceParams>();
  if (x.floatStorage()) reduceLoop(x.f(), o.f(), x.shape, p);
  else reduceLoop(x.i(), o.i(), x.shape, p);
}

struct ArgParams {
  std::int64_t axis = 0;
  bool max = true;
};

template <bool Max>
void typeArg(TypeContext& ctx) {
  const ValueInfo& x = ctx.floatInput("x", true);
  ArgParams p;
  p.max = Max;
  p.axis = ctx.axis(ctx.constInt("axis", -1), x.rank());
  const bool keep = ctx.constBool("keep_dims", false);
  const std::string dt = ctx.constString("output_dtype", "int32");
  if (dt != "int32" && dt != "uint16") ctx.fail("unsupported output_dtype '" + dt + "'");
  Shape out;
  // The reduced axis disappears, or stays as 1 under keep_dims, so [2, 5, 3] over axis 1 gives [2,
  // 3] or [2, 1, 3].
  for (std::int64_t k = 0; k < x.rank(); ++k) {
    if (k != p.axis) out.push_back(x.shape[k]);
    else if (keep) out.push_back(1);
  }
  ctx.params = p;
  ctx.outputs = {{dt == "int32" ? DType::I32 : DType::U16, out}};
}

// The first position of a contiguous row's maximum (or minimum), as the scan below finds it: a
// NaN never wins, unless it is the first element, which nothing then replaces. max_ps(x, m) is
// x > m ? x : m (min_ps likewise), so a NaN x leaves the running extreme; the extreme's first
// position is then found by equality (-0 and 0 are equal there as in the scan's comparisons).
template <bool Max>
std::int64_t firstExtreme(const float* p, std::int64_t n) {
  // Reads p[0] unconditionally, so n must be at least 1; argLoop checks that before calling.
  if (!(p[0] == p[0])) return 0;
  auto pick = [](__m128 x, __m128 m) { return Max ? _mm_max_ps(x, m) : _mm_min_ps(x, m); };
  // Seeding the lanes with p[0], known not to be NaN here, gives every later comparison a number
  // on its right side.
  __m128 m0 = _mm_set1_ps(p[0]), m1 = m0, m2 = m0, m3 = m0;
  std::int64_t k = 0;
  for (; k + 16 <= n; k += 16) {
    m0 = pick(_mm_loadu_ps(p + k), m0);
    m1 = pick(_mm_loadu_ps(p + k + 4), m1);
    m2 = pick(_mm_loadu_ps(p + k + 8), m2);
    m3 = pick(_mm_loadu_ps(p + k + 12), m3);
  }
  float lanes[4];
  _mm_storeu_ps(lanes, pick(pick(m0, m1), pick(m2, m3)));
  float m = p[0];
  auto better = [](float x, float m) { return Max ? x > m : x < m; };
  for (float x : lanes) m = better(x, m) ? x : m;
  for (; k < n; ++k) m = better(p[k], m) ? p[k] : m;
  // m is by now the value of some element, so the search finds it. For the maximum of [1, 3, 3, 2]
  // the mask is binary 0110, and its lowest set bit gives index 1, the first of the two.
  const __m128 target = _mm_set1_ps(m);
  std::int64_t j = 0;
  for (; j + 4 <= n; j += 4)
    if (const int mask = _mm_movemask_ps(_mm_cmpeq_ps(_mm_loadu_ps(p + j), target))) return j + __builtin_ctz(mask);
  for (; j < n; ++j)
    if (p[j] == m) return j;
  return 0;
}

template <class T>
void argLoop(const T* in, std::int32_t* out, const kernels::AxisSplit& s, bool max) {
  if constexpr (std::is_same_v<T, float>)
    if (s.inner == 1 && s.axis > 0) {
      // With inner == 1 the elements along the axis are adjacent, as firstExtreme requires.
      for (std::int64_t a = 0; a < s.outer; ++a)
        out[a] = static_cast<std::int32_t>(max ? firstExtreme<true>(in + a * s.axis, s.axis)
                                               : firstExtreme<false>(in + a * s.axis, s.axis));
      return;
    }
  for (std::int64_t a = 0; a < s.outer; ++a)
    for (std::int64_t i = 0; i < s.inner; ++i) {
      const T* p = in + a * s.axis * s.inner + i;
      std::int64_t best = 0;
      // The strict comparison keeps the earliest of equal elements. An axis of length 0 skips this
      // loop and yields index 0.
      for (std::int64_t k = 1; k < s.axis; ++k)
        if (max ? p[k * s.inner] > p[best * s.inner] : p[k * s.inner] < p[best * s.inner]) best = k;
      out[a * s.inner + i] = static_cast<std::int32_t>(best);
    }
}

void runArg(RunContext& ctx) {
  const Tensor& x = ctx.in("x");
  Tensor& o = ctx.out(0);
  const auto& p = ctx.params<ArgParams>();
  const auto s = kernels::splitAt(x.shape, p.axis);
  // Indices are written as int32 elements for both output types.
  if (x.floatStorage()) argLoop(x.f(), o.i(), s, p.max);
  else argLoop(x.i(), o.i(), s, p.max);
}

}  // namespace

void registerReductionOps(OpTable& t) {
  t.add("reduce_sum", typeReduce<Red::Sum>, runReduce);
  t.add("reduce_mean", typeReduce<Red::Mean>, runReduce);
  t.add("reduce_max", typeReduce<Red::Max>, runReduce);
  t.add("reduce_min", typeReduce<Red::Min>, runReduce);
  t.add("reduce_prod", typeReduce<Red::Prod>, runReduce);
  t.add("reduce_sum_square", typeReduce<Red::SumSquare>, runReduce);
  t.add("reduce_l1_norm", typeReduce<Red::L1>, runReduce);
  t.add("reduce_l2_norm", typeReduce<Red::L2>, runReduce);
  t.add("reduce_log_sum", typeReduce<Red::LogSum>, runReduce);
  t.add("reduce_log_sum_exp", typeReduce<Red::LogSumExp>, runReduce);
  t.add("reduce_argmax", typeArg<true>, runArg);
  t.add("reduce_argmin", typeArg<false>, runArg);
}

}  // namespace coreml::mil
