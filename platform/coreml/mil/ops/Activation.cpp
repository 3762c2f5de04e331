// Activations and softmax.

#include <cmath>

#include "platform/coreml/mil/OpTable.h"
#include "platform/coreml/mil/ops/Kernels.h"
#include "platform/coreml/mil/ops/VectorMath.h"

namespace coreml::mil {

namespace {

// Kinds that runAct dispatches on. A new kind needs a formula in applyAct, where anything unlisted
// falls into the final linear branch, and a case in runAct, where a kind without one would leave
// the output unwritten.
enum class Act { Relu, Relu6, Sigmoid, Silu, Softplus, Softsign, GeluExact, GeluTanh, GeluSigmoid, Elu, LeakyRelu,
                 ThresholdedRelu, ClampedRelu, ScaledTanh, SigmoidHard, Linear };

// Passed from the type step to the run step through ctx.params. alpha and beta stay 0 for kinds
// that don't use them.
struct ActParams {
  Act kind = Act::Relu;
  float alpha = 0, beta = 0;
};

// Type step for kinds fixed at registration. It reads the constant parameters once and stores them
// with the kind, so runAct doesn't look at those inputs again. The output has the dtype and shape
// of x.
template <Act A>
void typeAct(TypeContext& ctx) {
  const ValueInfo& x = ctx.floatInput("x");
  ActParams p;
  p.kind = A;
  if constexpr (A == Act::Elu) p.alpha = static_cast<float>(ctx.constFloat("alpha", 1.0));
  if constexpr (A == Act::LeakyRelu) p.alpha = static_cast<float>(ctx.constFloat("alpha", 0.01));
  if constexpr (A == Act::ThresholdedRelu) p.alpha = static_cast<float>(ctx.constFloat("alpha", 1.0));
  // These four kinds take both parameters. The defaults for alpha and beta are 0.2 and 0.5 for
  // SigmoidHard, 1 and 0 for Linear, and 1 and 1 for ClampedRelu and ScaledTanh.
  if constexpr (A == Act::ClampedRelu || A == Act::ScaledTanh || A == Act::SigmoidHard || A == Act::Linear) {
    p.alpha = static_cast<float>(ctx.constFloat("alpha", A == Act::SigmoidHard ? 0.2 : 1.0));
    p.beta = static_cast<float>(ctx.constFloat("beta", A == Act::SigmoidHard ? 0.5 : (A == Act::Linear ? 0.0 : 1.0)));
  }
  ctx.params = p;
  ctx.outputs = {{x.dtype, x.shape}};
}

// Gelu has its own type step because the formula depends on the `mode` constant. Choosing the kind
// here means the string is compared once and not for each element.
void typeGelu(TypeContext& ctx) {
  const ValueInfo& x = ctx.floatInput("x");
  const std::string mode = ctx.constString("mode", "EXACT");
  ActParams p;
  if (mode == "EXACT") p.kind = Act::GeluExact;
  else if (mode == "TANH_APPROXIMATION") p.kind = Act::GeluTanh;
  else if (mode == "SIGMOID_APPROXIMATION") p.kind = Act::GeluSigmoid;
  else ctx.fail("unknown mode '" + mode + "'");
  ctx.params = p;
  ctx.outputs = {{x.dtype, x.shape}};
}

// Computes one element. The kind is a template argument, so the choice of formula is made at
// compile time and costs nothing inside the loops.
template <Act A>
inline float applyAct(float v, float alpha, float beta) {
  // Softplus returns v itself above 20: the exact result differs by about 2e-9, far below float
  // precision there, and exp would overflow for large v. ClampedRelu caps both sides at beta: with
  // alpha 0.5 and beta 1, 3 gives 1 and -4 gives -2. SigmoidHard with its defaults maps 1 to 0.7,
  // and 3 to 1.1, which is clamped to 1.
  if constexpr (A == Act::Relu) return v > 0 ? v : 0.0f;
  else if constexpr (A == Act::Relu6) return std::fmin(std::fmax(v, 0.0f), 6.0f);
  else if constexpr (A == Act::Sigmoid) return 1.0f / (1.0f + std::exp(-v));
  else if constexpr (A == Act::Silu) return v / (1.0f + std::exp(-v));
  else if constexpr (A == Act::Softplus) return v > 20.0f ? v : std::log1p(std::exp(v));
  else if constexpr (A == Act::Softsign) return v / (1.0f + std::fabs(v));
  else if constexpr (A == Act::GeluExact) return 0.5f * v * (1.0f + std::erf(v * 0.70710678118654752f));
  else if constexpr (A == Act::GeluTanh)
    return 0.5f * v * (1.0f + std::tanh(0.7978845608028654f * (v + 0.044715f * v * v * v)));
  else if constexpr (A == Act::GeluSigmoid) return v / (1.0f + std::exp(-1.702f * v));
  else if constexpr (A == Act::Elu) return v > 0 ? v : alpha * (std::exp(v) - 1.0f);
  else if constexpr (A == Act::LeakyRelu) return v >= 0 ? v : alpha * v;
  else if constexpr (A == Act::ThresholdedRelu) return v >= alpha ? v : 0.0f;
  else if constexpr (A == Act::ClampedRelu) return v >= 0 ? std::fmin(beta, v) : std::fmin(beta, alpha * v);
  else if constexpr (A == Act::ScaledTanh) return alpha * std::tanh(beta * v);
  else if constexpr (A == Act::SigmoidHard) return std::fmin(std::fmax(alpha * v + beta, 0.0f), 1.0f);
  else return alpha * v + beta;
}

// y[k] depends on x[k] alone, so the ranges can be computed in any order and on different threads.
template <Act A>
void actLoop(const float* x, float* y, std::int64_t n, float alpha, float beta) {
  kernels::parallelRange(n, 1 << 14, [&](std::int64_t s, std::int64_t e) {
    for (std::int64_t k = s; k < e; ++k) y[k] = applyAct<A>(x[k], alpha, beta);
  });
}

void runAct(RunContext& ctx) {
  const Tensor& x = ctx.in("x");
  Tensor& o = ctx.out(0);
  const auto& p = ctx.params<ActParams>();
  const std::int64_t n = x.count();
  const float a = p.alpha, b = p.beta;
  // Adapter for the vec routines, which take a start pointer and a count instead of a range. For
  // the range 100 to 150 both pointers move by 100 and the count is 50.
  auto vectorised = [&](void (*f)(const float*, float*, std::int64_t)) {
    const float* in = x.f();
    float* out = o.f();
    kernels::parallelRange(n, kernels::kMemoryPassGrain / 4, [&](std::int64_t s, std::int64_t e) { f(in + s, out + s, e - s); });
  };
  switch (p.kind) {
    case Act::Relu: return actLoop<Act::Relu>(x.f(), o.f(), n, a, b);
    case Act::Relu6: return actLoop<Act::Relu6>(x.f(), o.f(), n, a, b);
    case Act::Sigmoid: return vectorised(vec::sigmoid);
    case Act::Silu: return vectorised(vec::silu);
    case Act::Softplus: return actLoop<Act::Softplus>(x.f(), o.f(), n, a, b);
    case Act::Softsign: return actLoop<Act::Softsign>(x.f(), o.f(), n, a, b);
    case Act::GeluExact: return actLoop<Act::GeluExact>(x.f(), o.f(), n, a, b);
    case Act::GeluTanh: return actLoop<Act::GeluTanh>(x.f(), o.f(), n, a, b);
    case Act::GeluSigmoid: return actLoop<Act::GeluSigmoid>(x.f(), o.f(), n, a, b);
    case Act::Elu: return actLoop<Act::Elu>(x.f(), o.f(), n, a, b);
    case Act::LeakyRelu: return actLoop<Act::LeakyRelu>(x.f(), o.f(), n, a, b);
    case Act::ThresholdedRelu: return actLoop<Act::ThresholdedRelu>(x.f(), o.f(), n, a, b);
    case Act::ClampedRelu: return actLoop<Act::ClampedRelu>(x.f(), o.f(), n, a, b);
    case Act::ScaledTanh: return actLoop<Act::ScaledTanh>(x.f(), o.f(), n, a, b);
    case Act::SigmoidHard: return actLoop<Act::SigmoidHard>(x.f(), o.f(), n, a, b);
    case Act::Linear: return actLoop<Act::Linear>(x.f(), o.f(), n, a, b);
  }
}

// prelu(x, alpha[C]) on axis 1.
void typePrelu(TypeContext& ctx) {
  const ValueInfo& x = ctx.floatInput("x");
  const ValueInfo& a = ctx.floatInput("alpha");
  if (x.rank() < 3 || x.rank() > 5) ctx.fail("x must have rank 3 to 5");
  // The channel counts are compared only when x's channel size is known; a negative size means
  // unknown.
  if (a.rank() != 1 || (x.shape[1] >= 0 && a.shape[0] != x.shape[1])) ctx.fail("alpha must have one value per channel");
  ctx.outputs = {{x.dtype, x.shape}};
}

void runPrelu(RunContext& ctx) {
  const Tensor& x = ctx.in("x");
  const Tensor& a = ctx.in("alpha");
  Tensor& o = ctx.out(0);
  const auto s = kernels::splitAt(x.shape, 1);
  for (std::int64_t n = 0; n < s.outer; ++n)
    for (std::int64_t c = 0; c < s.axis; ++c) {
      const float al = a.f()[c];
      // Offset of channel c in block n, with the channel's values stored next to each other. With
      // outer 2, axis 3 and inner 4, n = 1 and c = 2 give (1 * 3 + 2) * 4 = 20, so elements 20 to
      // 23 share one alpha.
      const std::int64_t base = (n * s.axis + c) * s.inner;
      for (std::int64_t k = 0; k < s.inner; ++k) {
        const float v = x.f()[base + k];
        o.f()[base + k] = v >= 0 ? v : al * v;
      }
    }
}

struct SoftmaxParams {
  std::int64_t axis = -1;
};

void typeSoftmax(TypeContext& ctx) {
  const ValueInfo& x = ctx.floatInput("x");
  SoftmaxParams p;
  // The axis is resolved against the rank here, and runSoftmax passes the stored result straight
  // to splitAt.
  p.axis = ctx.axis(ctx.constInt("axis", -1), x.rank());
  ctx.params = p;
  ctx.outputs = {{x.dtype, x.shape}};
}

void runSoftmax(RunContext& ctx) {
  const Tensor& x = ctx.in("x");
  Tensor& o = ctx.out(0);
  const auto s = kernels::splitAt(x.shape, ctx.params<SoftmaxParams>().axis);
  const float* in = x.f();
  float* out = o.f();
  // The work is split by lines along the axis, outer * inner of them, and each is normalised
  // independently. A line costs s.axis elements, so the grain is divided by that length. The inner
  // max avoids dividing by zero for an empty axis, and the outer one keeps the grain at 1 or more
  // for a long axis.
  kernels::parallelRange(s.outer * s.inner, std::max<std::int64_t>(1, kernels::kMemoryPassGrain / 4 / std::max<std::int64_t>(s.axis, 1)),
                         [&](std::int64_t b, std::int64_t e) {
    for (std::int64_t q = b; q < e; ++q) {
      // Line q starts at offset i of block n, and its elements lie s.inner apart. With outer 2,
      // axis 3 and inner 4, q = 5 gives n = 1 and i = 1, so the line is made of elements 13, 17
      // and 21.
      const std::int64_t n = q / s.inner, i = q % s.inner;
      const float* p = in + n * s.axis * s.inner + i;
      float* r = out + n * s.axis * s.inner + i;
      // With inner 1 the line is contiguous, so the row routine can process it directly. An empty
      // axis has nothing to write.
      if (s.inner == 1) {
        if (s.axis > 0) vec::softmaxRow(p, r, s.axis);
        continue;
      }
      // Subtracting the maximum keeps every exponent at or below 0, so exp can't overflow, and for
      // finite input the sum is at least about 1. Inputs 1000 and 999 become 1 and 0.368, which
      // normalise to 0.731 and 0.269, while exp(1000) would be infinite in float.
      float m = -INFINITY;
      for (std::int64_t k = 0; k < s.axis; ++k) m = std::fmax(m, p[k * s.inner]);
      float sum = 0;
      for (std::int64_t k = 0; k < s.axis; ++k) {
        const float v = std::exp(p[k * s.inner] - m);
        r[k * s.inner] = v;
        sum += v;
      }
      const float inv = 1.0f / sum;
      for (std::int64_t k = 0; k < s.axis; ++k) r[k * s.inner] *= inv;
    }
  });
}

}  // namespace

// These names have to match the branches of applyEpilogueActivation. The list is built on first
// use and lives until the program ends, so the reference can be kept.
const std::vector<std::string>& epilogueActivations() {
  static const std::vector<std::string> names = {"relu", "sigmoid", "silu", "tanh", "gelu"};  // gelu: mode EXACT
  return names;
}

// Works in place, with values as both input and output. A name without a branch leaves the values
// unchanged and reports nothing, so callers should check against epilogueActivations() first.
void applyEpilogueActivation(const std::string& activation, float* values, std::int64_t n) {
  if (activation == "relu") {
    for (std::int64_t k = 0; k < n; ++k) values[k] = applyAct<Act::Relu>(values[k], 0, 0);
  } else if (activation == "sigmoid") {
    vec::sigmoid(values, values, n);
  } else if (activation == "silu") {
    vec::silu(values, values, n);
  } else if (activation == "tanh") {
    vec::tanh(values, values, n);
  } else if (activation == "gelu") {
    for (std::int64_t k = 0; k < n; ++k) values[k] = applyAct<Act::GeluExact>(values[k], 0, 0);
  }
}

// Pairs each operation name with its type step and run step. The element-wise operations share
// runAct, which relies on the ActParams stored by typeAct or typeGelu, so runAct can't be paired
// with a type step that doesn't store them.
void registerActivationOps(OpTable& t) {
  t.add("relu", typeAct<Act::Relu>, runAct);
  t.add("relu6", typeAct<Act::Relu6>, runAct);
  t.add("sigmoid", typeAct<Act::Sigmoid>, runAct);
  t.add("silu", typeAct<Act::Silu>, runAct);
  t.add("softplus", typeAct<Act::Softplus>, runAct);
  t.add("softsign", typeAct<Act::Softsign>, runAct);
  t.add("gelu", typeGelu, runAct);
  t.add("elu", typeAct<Act::Elu>, runAct);
  t.add("leaky_relu", typeAct<Act::LeakyRelu>, runAct);
  t.add("thresholded_relu", typeAct<Act::ThresholdedRelu>, runAct);
  t.add("clamped_relu", typeAct<Act::ClampedRelu>, runAct);
  t.add("scaled_tanh", typeAct<Act::ScaledTanh>, runAct);
  t.add("sigmoid_hard", typeAct<Act::SigmoidHard>, runAct);
  t.add("linear_activation", typeAct<Act::Linear>, runAct);
  t.add("prelu", typePrelu, runPrelu);
  t.add("softmax", typeSoftmax, runSoftmax);
}

}  // namespace coreml::mil
