// layer_norm, batch_norm, instance_norm, l2_norm.

#include <cmath>

#include "platform/coreml/mil/OpTable.h"
#include "platform/coreml/mil/ops/Kernels.h"
#include "platform/coreml/mil/ops/VectorMath.h"

namespace coreml::mil {

namespace {

// Rescales float tensors by statistics: layer_norm and instance_norm compute a mean and variance
// from the input, batch_norm is handed them, and l2_norm uses a sum of squares. The type functions
// check the inputs, store epsilon and give the output x's type and shape; the run functions read
// the params back and rely on those checks. Epsilon is added before the square root, so a positive
// one keeps constant or all-zero input from dividing by zero.
struct LayerNormParams {
  std::vector<bool> normalized;
  float eps = 1e-5f;
};

void typeLayerNorm(TypeContext& ctx) {
  const ValueInfo& x = ctx.floatInput("x");
  LayerNormParams p;
  p.eps = static_cast<float>(ctx.constFloat("epsilon", 1e-5));
  // Without axes every dim is normalized; with axes all flags start false and only the named dims
  // are set.
  p.normalized.assign(x.shape.size(), !ctx.has("axes"));
  Shape affine;
  if (ctx.has("axes"))
    for (auto a : ctx.constInts("axes")) p.normalized[ctx.axis(a, x.rank())] = true;
  // The expected shape follows x's dim order, whatever the order in axes: x of [2, 10, 512] with
  // axes {2, 1} wants [10, 512].
  for (std::size_t k = 0; k < x.shape.size(); ++k)
    if (p.normalized[k]) affine.push_back(x.shape[k]);
  for (const char* name : {"gamma", "beta"}) {
    if (const ValueInfo* g = ctx.opt(name)) {
      if (!isFloat(g->dtype) || !sameDims(g->shape, affine))
        ctx.fail(std::string(name) + " must have shape " + detail::shapeText(affine));
    }
  }
  ctx.params = p;
  ctx.outputs = {{x.dtype, x.shape}};
}

void runLayerNorm(RunContext& ctx) {
  const Tensor& x = ctx.in("x");
  const Tensor* gamma = ctx.opt("gamma");
  const Tensor* beta = ctx.opt("beta");
  Tensor& o = ctx.out(0);
  const auto& p = ctx.params<LayerNormParams>();
  // Fast path: the normalised axes are the trailing ones.
  std::size_t first = x.shape.size();
  while (first > 0 && p.normalized[first - 1]) --first;
  // first now marks where the closing run of normalized dims begins. Flags {no, yes, yes} give
  // first = 1 and take the fast path. Flags {no, yes, no} give first = 3, and the flagged dim
  // before it rules that path out.
  bool trailing = true;
  for (std::size_t k = 0; k < first; ++k) trailing = trailing && !p.normalized[k];
  const float* in = x.f();
  float* out = o.f();
  if (trailing) {
    std::int64_t inner = 1;
    for (std::size_t k = first; k < x.shape.size(); ++k) inner *= x.shape[k];
    const std::int64_t rows = inner == 0 ? 0 : x.count() / inner;
    // The grain is converted from elements to rows: 32768 / 512 = 64 rows for inner = 512, and one
    // row when a row alone exceeds it.
    kernels::parallelRange(rows, std::max<std::int64_t>(1, kernels::kMemoryPassGrain / std::max<std::int64_t>(inner, 1)), [&](std::int64_t b, std::int64_t e) {
      for (std::int64_t r = b; r < e; ++r) vec::layerNormRow(in + r * inner, out + r * inner, inner, p.eps,
                                                   gamma ? gamma->f() : nullptr, beta ? beta->f() : nullptr);
    });
    return;
  }
  // General axes: walk the kept positions, normalising over the sub-box of the others.
  const std::size_t rank = x.shape.size();
  // Row-major strides of x: [2, 3, 4] gives {12, 4, 1}.
  std::vector<std::int64_t> st(rank, 1);
  for (std::size_t k = rank; k-- > 1;) st[k - 1] = st[k] * x.shape[k];
  Shape keep, norm;
  std::vector<std::int64_t> keepSt, normSt;
  for (std::size_t k = 0; k < rank; ++k) {
    (p.normalized[k] ? norm : keep).push_back(x.shape[k]);
    (p.normalized[k] ? normSt : keepSt).push_back(st[k]);
  }
  const std::int64_t nk = detail::elementCount(keep), nn = detail::elementCount(norm);
  // The offsets inside the normalized box are the same for every kept position, so they are worked
  // out once. For x of [2, 3, 4] normalized over dim 1 they are {0, 4, 8}. j runs in row-major
  // order of the box, which is also how gamma and beta are indexed below.
  std::vector<std::int64_t> offs(static_cast<std::size_t>(nn));
  for (std::int64_t j = 0; j < nn; ++j) {
    std::int64_t off = 0, r = j;
    for (std::size_t k = norm.size(); k-- > 0;) {
      off += (r % norm[k]) * normSt[k];
      r /= norm[k];
    }
    offs[j] = off;
  }
  for (std::int64_t q = 0; q < nk; ++q) {
    // base is the first element of kept position q. In the same example the kept dims are {2, 4}
    // with strides {12, 1}, so q = 5 is (1, 1) with base 13, and the elements are 13, 17 and 21.
    std::int64_t base = 0, r = q;
    for (std::size_t k = keep.size(); k-- > 0;) {
      base += (r % keep[k]) * keepSt[k];
      r /= keep[k];
    }
    double mean = 0, var = 0;
    for (std::int64_t j = 0; j < nn; ++j) mean += in[base + offs[j]];
    mean /= static_cast<double>(nn);
    // The variance needs the finished mean, hence a second pass. It divides by the full count nn,
    // not nn - 1.
    for (std::int64_t j = 0; j < nn; ++j) var += (in[base + offs[j]] - mean) * (in[base + offs[j]] - mean);
    var /= static_cast<double>(nn);
    const double inv = 1.0 / std::sqrt(var + p.eps);
    for (std::int64_t j = 0; j < nn; ++j) {
      float v = static_cast<float>((in[base + offs[j]] - mean) * inv);
      if (gamma) v *= gamma->f()[j];
      if (beta) v += beta->f()[j];
      out[base + offs[j]] = v;
    }
  }
}

// Shared by three ops. The epsilon stored is the one read in typing, whose default is 1e-6 for
// l2_norm and 1e-5 for the other two.
struct ChannelParams {
  float eps = 1e-5f;
};

void typeBatchNorm(TypeContext& ctx) {
  const ValueInfo& x = ctx.floatInput("x");
  if (x.rank() < 3 || x.rank() > 5) ctx.fail("x must have rank 3 to 5, got " + std::to_string(x.rank()));
  const std::int64_t c = x.shape[1];
  for (const char* name : {"mean", "variance", "gamma", "beta"}) {
    const ValueInfo* v = ctx.opt(name);
    if (v == nullptr) {
      // Only mean and variance are required. A missing gamma acts as 1 and a missing beta as 0 in
      // runBatchNorm.
      if (std::string(name) == "mean" || std::string(name) == "variance") ctx.fail(std::string("missing input '") + name + "'");
      continue;
    }
    if (!isFloat(v->dtype) || v->rank() != 1 || (c >= 0 && v->shape[0] >= 0 && v->shape[0] != c))
      ctx.fail(std::string(name) + " must have one value per channel");
  }
  ctx.params = ChannelParams{static_cast<float>(ctx.constFloat("epsilon", 1e-5))};
  ctx.outputs = {{x.dtype, x.shape}};
}

void runBatchNorm(RunContext& ctx) {
  const Tensor& x = ctx.in("x");
  const Tensor& mean = ctx.in("mean");
  const Tensor& var = ctx.in("variance");
  const Tensor* gamma = ctx.opt("gamma");
  const Tensor* beta = ctx.opt("beta");
  Tensor& o = ctx.out(0);
  const float eps = ctx.params<ChannelParams>().eps;
  // For [N, C, H, W] this gives outer = N, axis = C and inner = H * W, so each channel is one
  // contiguous run.
  const auto s = kernels::splitAt(x.shape, 1);
  for (std::int64_t n = 0; n < s.outer; ++n)
    for (std::int64_t c = 0; c < s.axis; ++c) {
      // Folds normalization, gamma and beta into one multiply and one add per element. With mean
      // 2, variance plus eps 4, gamma 3 and beta 1, scale is 1.5 and shift is -2; x = 4 then gives
      // 4, the same as (4 - 2) / 2 * 3 + 1.
      const float scale = (gamma ? gamma->f()[c] : 1.0f) / std::sqrt(var.f()[c] + eps);
      const float shift = (beta ? beta->f()[c] : 0.0f) - mean.f()[c] * scale;
      const std::int64_t base = (n * s.axis + c) * s.inner;
      for (std::int64_t k = 0; k < s.inner; ++k) o.f()[base + k] = x.f()[base + k] * scale + shift;
    }
}

void typeInstanceNorm(TypeContext& ctx) {
  const ValueInfo& x = ctx.floatInput("x");
  if (x.rank() < 3 || x.rank() > 4) ctx.fail("x must have rank 3 or 4");
  ctx.params = ChannelParams{static_cast<float>(ctx.constFloat("epsilon", 1e-5))};
  ctx.outputs = {{x.dtype, x.shape}};
}

void runInstanceNorm(RunContext& ctx) {
  const Tensor& x = ctx.in("x");
  const Tensor* gamma = ctx.opt("gamma");
  const Tensor* beta = ctx.opt("beta");
  Tensor& o = ctx.out(0);
  const float eps = ctx.params<ChannelParams>().eps;
  const auto s = kernels::splitAt(x.shape, 1);
  for (std::int64_t n = 0; n < s.outer; ++n)
    for (std::int64_t c = 0; c < s.axis; ++c) {
      const float* a = x.f() + (n * s.axis + c) * s.inner;
      float* y = o.f() + (n * s.axis + c) * s.inner;
      // The statistics belong to one channel of one batch entry and start afresh for each. They
      // are summed in double to limit rounding error over long runs of floats.
      double mean = 0, var = 0;
      for (std::int64_t k = 0; k < s.inner; ++k) mean += a[k];
      mean /= static_cast<double>(s.inner);
      for (std::int64_t k = 0; k < s.inner; ++k) var += (a[k] - mean) * (a[k] - mean);
      var /= static_cast<double>(s.inner);
      const double inv = 1.0 / std::sqrt(var + eps);
      for (std::int64_t k = 0; k < s.inner; ++k)
        y[k] = static_cast<float>((a[k] - mean) * inv) * (gamma ? gamma->f()[c] : 1.0f) + (beta ? beta->f()[c] : 0.0f);
    }
}

void typeL2Norm(TypeContext& ctx) {
  const ValueInfo& x = ctx.floatInput("x");
  if (x.rank() < 3) ctx.fail("x must have rank 3 or more");
  ctx.params = ChannelParams{static_cast<float>(ctx.constFloat("epsilon", 1e-6))};
  ctx.outputs = {{x.dtype, x.shape}};
}

void runL2Norm(RunContext& ctx) {
  const Tensor& x = ctx.in("x");
  Tensor& o = ctx.out(0);
  const float eps = ctx.params<ChannelParams>().eps;
  std::int64_t inner = 1;
  // The last three dims form one group: [2, 3, 4, 5] gives 2 rows of 60. The rank check in
  // typeL2Norm keeps size() - 3, which is unsigned, from wrapping.
  for (std::size_t k = x.shape.size() - 3; k < x.shape.size(); ++k) inner *= x.shape[k];
  const std::int64_t rows = inner == 0 ? 0 : x.count() / inner;
  for (std::int64_t r = 0; r < rows; ++r) {
    double sum = 0;
    for (std::int64_t k = 0; k < inner; ++k) sum += static_cast<double>(x.f()[r * inner + k]) * x.f()[r * inner + k];
    // A row holding 3, 4 and zeros has a sum of 25, so its elements are multiplied by about 0.2.
    const float inv = static_cast<float>(1.0 / std::sqrt(sum + eps));
    for (std::int64_t k = 0; k < inner; ++k) o.f()[r * inner + k] = x.f()[r * inner + k] * inv;
  }
}

}  // namespace

// The two functions of a pair must agree on the params struct: layer_norm has its own, the others
// use ChannelParams.
void registerNormalizationOps(OpTable& t) {
  t.add("layer_norm", typeLayerNorm, runLayerNorm);
  t.add("batch_norm", typeBatchNorm, runBatchNorm);
  t.add("instance_norm", typeInstanceNorm, runInstanceNorm);
  t.add("l2_norm", typeL2Norm, runL2Norm);
}

}  // namespace coreml::mil
