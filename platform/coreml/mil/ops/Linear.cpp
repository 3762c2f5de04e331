// linear and matmul, through single-precision GEMM.

#include <algorithm>
#include <cstring>
#include <memory>

#include "platform/coreml/detail/Gemm.h"
#include "platform/coreml/detail/Gemv.h"

#include "platform/coreml/mil/OpTable.h"
#include "platform/coreml/mil/ops/Kernels.h"

namespace coreml::mil {

namespace {

// Each op here is a pair: a type function checks shapes, sets the output shape and stores a params
// struct in the context, and a run function reads that struct back and computes. Both structs can
// carry an epilogue (activation, scale, residual add), which a fuse function puts into a copy of
// the params. Typing may start with earlier params in ctx.planned and carries the epilogue over
// from them, so a new field that typing cannot rebuild needs the same care.
struct LinearParams {
  std::shared_ptr<detail::PackedB> packed;
  Epilogue epilogue;  // folded in by the planner
};

// An empty any is the answer when the params already hold an epilogue, so an op takes one at most.
// Otherwise the result is a changed copy, and the params passed in stay as they were.
std::any fuseLinearEpilogue(const std::any& params, const Epilogue& e) {
  LinearParams p = std::any_cast<LinearParams>(params);
  if (!p.epilogue.empty()) return {};
  p.epilogue = e;
  return p;
}

// The epilogue over rows [r0, r0 + rows) and columns [n0, n0 + cols) of out[*, n].
void applyEpilogue(const Epilogue& e, float* out, const float* residual, std::int64_t n, std::int64_t r0, std::int64_t rows,
                   std::int64_t n0, std::int64_t cols) {
  // The order matters: activation, then scale, then residual. A value of 4 after the activation,
  // with scale 0.5 and a residual of 1, ends as 3.
  for (std::int64_t r = r0; r < r0 + rows; ++r) {
    float* v = out + r * n + n0;
    if (!e.activation.empty()) applyEpilogueActivation(e.activation, v, cols);
    if (e.scale != 1.0f)
      for (std::int64_t j = 0; j < cols; ++j) v[j] *= e.scale;
    if (residual) {
      // The residual is indexed exactly like out, so it must have the output's full layout;
      // nothing broadcasts here.
      const float* add = residual + r * n + n0;
      for (std::int64_t j = 0; j < cols; ++j) v[j] = add[j] + v[j];
    }
  }
}

void typeLinear(TypeContext& ctx) {
  const ValueInfo& x = ctx.floatInput("x");
  const ValueInfo& w = ctx.floatInput("weight");
  if (x.rank() < 1) ctx.fail("x must have rank 1 or more");
  if (w.rank() != 2) ctx.fail("weight must have rank 2, got " + std::to_string(w.rank()));
  const auto din = x.shape.back();
  // A negative dim counts as unknown, so sizes are compared only where both sides are known.
  if (din >= 0 && w.shape[1] >= 0 && din != w.shape[1])
    ctx.fail("x has " + std::to_string(din) + " features, weight expects " + std::to_string(w.shape[1]));
  if (const ValueInfo* b = ctx.opt("bias")) {
    if (!isFloat(b->dtype) || b->rank() != 1 || (b->shape[0] >= 0 && w.shape[0] >= 0 && b->shape[0] != w.shape[0]))
      ctx.fail("bias must be a vector of " + std::to_string(w.shape[0]) + " floats");
  }
  // Only the last dim changes: x of [2, 10, 512] with a weight of [256, 512] gives [2, 10, 256].
  Shape out = x.shape;
  out.back() = w.shape[0];
  ctx.outputs = {{x.dtype, out}};
  // Constant weights are packed for the GEMM kernels once.
  LinearParams p;
  // Starting from the earlier params keeps both the epilogue and the packed weights, so the
  // packing below does not run a second time.
  if (ctx.planned && ctx.planned->has_value()) p = *std::any_cast<LinearParams>(ctx.planned);
  if (!p.packed && w.value != nullptr && w.shape[0] >= 0 && w.shape[1] >= 0)
    p.packed = std::make_shared<detail::PackedB>(detail::packWeights(w.value->f(), w.shape[1], w.shape[0], w.shape[1], true));
  // From here on runLinear reads only the weight's shape. Code added there must not touch the
  // weight's values while packed is set.
  if (p.packed) ctx.releasedConstants.push_back("weight");
  ctx.params = p;
}

void runLinear(RunContext& ctx) {
  const Tensor& x = ctx.in("x");
  const Tensor& w = ctx.in("weight");
  const Tensor* b = ctx.opt("bias");
  Tensor& o = ctx.out(0);
  const std::int64_t k = w.shape[1], n = w.shape[0];
  // All leading dims of x are flattened into rows: [2, 10, 512] with k = 512 gives m = 20. The
  // test on k keeps the division defined.
  const std::int64_t m = k == 0 ? 0 : x.count() / k;
  float* out = o.f();
  if (m == 0 || n == 0) return;
  const auto& p = ctx.params<LinearParams>();
  const float* bias = b ? b->f() : nullptr;
  const Tensor* res = ctx.opt("residual");
  const float* residual = res ? res->f() : nullptr;
  const bool epilogue = !p.epilogue.empty();
  // Works in place on one tile of the output, so a tile must be finished when it gets here and
  // must come only once: a second pass would scale it and add the residual again.
  const detail::TileHook hook = [&](std::int64_t r0, int rows, std::int64_t n0, int cols) {
    applyEpilogue(p.epilogue, out, residual, n, r0, rows, n0, cols);
  };
  if (p.packed && k > 0) {
    detail::gemmPacked(m, x.f(), k, *p.packed, out, n, bias, false, epilogue ? &hook : nullptr);
    return;
  }
  // The weight is stored as n rows of k, while the product needs k by n, hence the transpose flag
  // on the second operand.
  detail::sgemm(false, true, m, n, k, x.f(), k, w.f(), k, out, n, bias);
  // Without a tile hook the epilogue is a separate pass over whole rows, with a grain of about
  // 16384 elements: 32 rows for n = 512, and a single row once n exceeds 16384.
  if (epilogue)
    kernels::parallelRange(m, std::max<std::int64_t>(1, 16384 / n), [&](std::int64_t r0, std::int64_t r1) {
      applyEpilogue(p.epilogue, out, residual, n, r0, r1 - r0, 0, n);
    });
}

// m, k and n describe one product, [m, k] by [k, n], with the transposes already taken into
// account. The batch shapes are the input shapes without their last two dims, and the vector flags
// mark rank 1 inputs.
struct MatmulParams {
  bool tx = false, ty = false;
  bool xVector = false, yVector = false;
  Shape xBatch, yBatch, outBatch;
  std::int64_t m = 0, k = 0, n = 0;
  Epilogue epilogue;  // folded in by the planner
};

std::any fuseMatmulEpilogue(const std::any& params, const Epilogue& e) {
  MatmulParams p = std::any_cast<MatmulParams>(params);
  if (!p.epilogue.empty()) return {};
  p.epilogue = e;
  return p;
}

// Reduces two shapes to a batch of equal products. x of [8, 10, 64] and y of [8, 64, 20] give m =
// 10, k = 64, n = 20 and a batch of [8]. A rank 1 x is treated as one row, a rank 1 y as one
// column.
MatmulParams planMatmul(const TypeContext& ctx, const Shape& xs, const Shape& ys, bool tx, bool ty) {
  MatmulParams p;
  p.tx = tx;
  p.ty = ty;
  Shape x = xs, y = ys;
  if (x.empty() || y.empty()) ctx.fail("inputs must have rank 1 or more");
  if (x.size() == 1) {
    p.xVector = true;
    x = {1, x[0]};
    // The transpose flag is dropped for a vector; otherwise the row [1, k] would be read as a
    // column and the inner dims would no longer match.
    p.tx = false;
  }
  if (y.size() == 1) {
    p.yVector = true;
    y = {y[0], 1};
    p.ty = false;
  }
  const std::int64_t xm = p.tx ? x[x.size() - 1] : x[x.size() - 2];
  const std::int64_t xk = p.tx ? x[x.size() - 2] : x[x.size() - 1];
  const std::int64_t yk = p.ty ? y[y.size() - 1] : y[y.size() - 2];
  const std::int64_t yn = p.ty ? y[y.size() - 2] : y[y.size() - 1];
  if (xk >= 0 && yk >= 0 && xk != yk)
    ctx.fail("inner dimensions differ: " + detail::shapeText(xs) + " and " + detail::shapeText(ys));
  p.m = xm;
  // Either input can supply k while the other's is still unknown.
  p.k = xk >= 0 ? xk : yk;
  p.n = yn;
  p.xBatch.assign(x.begin(), x.end() - 2);
  p.yBatch.assign(y.begin(), y.end() - 2);
  p.outBatch = broadcastShapes(ctx, p.xBatch, p.yBatch);
  return p;
}

void typeMatmul(TypeContext& ctx) {
  const ValueInfo& x = ctx.floatInput("x", true);
  const ValueInfo& y = ctx.floatInput("y", true);
  if (isFloat(x.dtype) != isFloat(y.dtype)) ctx.fail("x and y must both be float or both int32");
  MatmulParams p = planMatmul(ctx, x.shape, y.shape, ctx.constBool("transpose_x", false), ctx.constBool("transpose_y", false));
  Shape out = p.outBatch;
  // The dim added for a vector does not show in the output: [k] by [k, n] gives [n], and two
  // vectors give rank 0.
  if (!p.xVector) out.push_back(p.m);
  if (!p.yVector) out.push_back(p.n);
  DType dt = x.dtype;
  // With mixed types x's type wins, unless x's values are known at typing and y's are not; then
  // the output follows y.
  if (x.dtype != y.dtype && x.value != nullptr && y.value == nullptr) dt = y.dtype;
  if (ctx.planned && ctx.planned->has_value()) p.epilogue = std::any_cast<MatmulParams>(ctx.planned)->epilogue;
  ctx.params = p;
  ctx.outputs = {{dt, out}};
}

void runMatmul(RunContext& ctx) {
  const Tensor& x = ctx.in("x");
  const Tensor& y = ctx.in("y");
  Tensor& o = ctx.out(0);
  const auto& p = ctx.params<MatmulParams>();
  const std::int64_t m = p.m, k = p.k, n = p.n;
  const std::int64_t batches = detail::elementCount(p.outBatch);
  const std::size_t br = p.outBatch.size();
  const Tensor* res = ctx.opt("residual");
  const float* residual = res ? res->f() : nullptr;
  const auto xs = kernels::broadcastStrides(p.xBatch, br, p.outBatch);
  const auto ys = kernels::broadcastStrides(p.yBatch, br, p.outBatch);
  // y's matrices lie k * n apart, or, where y is the leading rows of the matrices of the value
  // the planner passes as "y_source" and still lies in that value's buffer (a cache's first
  // positions, not copied out), that value's matrices apart.
  std::int64_t yMatrix = k * n;
  if (const Tensor* source = ctx.opt("y_source"); source && source->buffer == y.buffer && !p.yVector) {
    const Shape& s = source->shape;
    const std::size_t r = s.size();
    // Equal last dims keep the row length the same, so only the step between matrices changes. For
    // y of [1, 8, 100, 64] inside a source of [1, 8, 512, 64] it is 512 * 64 elements instead of
    // 100 * 64.
    if (r == y.shape.size() && r >= 2 && s[r - 1] == y.shape[r - 1] && s[r - 2] >= y.shape[r - 2]) yMatrix = s[r - 2] * s[r - 1];
  }
  auto product = [&](std::int64_t b) {
    std::int64_t xo = 0, yo = 0;
    // Splits b into batch indices, last dim first. With an output batch of [2, 3] and a y batch of
    // [3], b = 4 is index (1, 1); y's strides are {0, 1}, so it uses y's matrix 1.
    for (std::size_t d = br, r = static_cast<std::size_t>(b); d-- > 0;) {
      const std::int64_t i = static_cast<std::int64_t>(r) % p.outBatch[d];
      r /= static_cast<std::size_t>(p.outBatch[d]);
      xo += i * xs[d];
      yo += i * ys[d];
    }
    // Up to here the offsets count matrices; these factors turn them into elements.
    xo *= m * k;
    yo *= yMatrix;
    const std::int64_t oo = b * m * n;
    if (x.floatStorage()) {
      detail::sgemm(p.tx, p.ty, m, n, k, x.f() + xo, p.tx ? m : k, y.f() + yo, p.ty ? k : n, o.f() + oo, n);
      // The folded epilogue while this product's block is in cache.
      if (!p.epilogue.empty()) applyEpilogue(p.epilogue, o.f() + oo, residual ? residual + oo : nullptr, n, 0, m, 0, n);
      return;
    }
    for (std::int64_t i = 0; i < m; ++i)
      for (std::int64_t j = 0; j < n; ++j) {
        // The sum is kept in 64 bits and narrowed once at the end, so a partial sum may leave the
        // int32 range as long as the total fits.
        std::int64_t acc = 0;
        for (std::int64_t q = 0; q < k; ++q) {
          const std::int64_t a = x.i()[xo + (p.tx ? q * m + i : i * k + q)];
          const std::int64_t c = y.i()[yo + (p.ty ? j * k + q : q * n + j)];
          acc += a * c;
        }
        o.i()[oo + i * n + j] = static_cast<std::int32_t>(acc);
      }
  };
  // Several products (attention heads) run one per thread, each on its thread alone (our own
  // kernels); a single product splits itself over the pool. One query's heads (a decode step)
  // are each a pass over memory: they share the pool only where such passes pay for it, and
  // then go to the helpers of the few-row products, which a decode step keeps busy, with a
  // helper for every 128 KB of y.
  const double work = static_cast<double>(m) * static_cast<double>(n) * static_cast<double>(k);
  if (batches > 1 && m <= detail::kGemvRows) {
    const std::int64_t yBytes = batches * k * n * 4;
    if (!detail::splittingPays() || yBytes < (std::int64_t{1} << 18) || kernels::CallingThreadOnly::active()) {
      for (std::int64_t b = 0; b < batches; ++b) product(b);
      return;
    }
    // Eight heads with y matrices of 512 by 64 floats make 1 MB, which asks for 8 helpers and is
    // capped at 7, one fewer than there are products.
    detail::shareFewRowPieces(batches, static_cast<int>(std::min<std::int64_t>(batches - 1, yBytes >> 17)), [&](std::int64_t b) {
      // The scope holds per thread, so it is opened inside the piece, on the thread that runs it.
      const kernels::CallingThreadOnly alone(true);
      product(b);
    });
    return;
  }
  // work counts the multiply-adds of one product. The grain gathers about 2^18 of them: products
  // of 16 by 16 by 16 go 64 at a time. Larger products fall through to the loop below, one after
  // another.
  if (batches > 1 && work < 64.0 * 1024 * 1024) {
    kernels::parallelRange(batches, std::max<std::int64_t>(1, static_cast<std::int64_t>((1 << 18) / std::max(1.0, work))),
                           [&](std::int64_t begin, std::int64_t end) {
                             const kernels::CallingThreadOnly alone(true);
                             for (std::int64_t b = begin; b < end; ++b) product(b);
                           });
    return;
  }
  for (std::int64_t b = 0; b < batches; ++b) product(b);
}

}  // namespace

// Each fuser must cast to the struct its op's type function stores, since std::any_cast throws on
// another type.
void registerLinearOps(OpTable& t) {
  t.add("linear", typeLinear, runLinear);
  t.setEpilogueFuser("linear", fuseLinearEpilogue);
  t.add("matmul", typeMatmul, runMatmul);
  t.setEpilogueFuser("matmul", fuseMatmulEpilogue);
}

}  // namespace coreml::mil
