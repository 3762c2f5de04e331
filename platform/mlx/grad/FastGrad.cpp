// Derivatives of the fused kernels: each is the derivative of the kernel's plain-op
// composition (mx::fast::reference), rebuilt on the kernel's inputs and pulled back through
// the ordinary rules, so the fused forward and its backward agree by construction.
#include "platform/mlx/Fast.h"
#include "platform/mlx/Ops.h"
#include "platform/mlx/detail/Grad.h"
#include "platform/mlx/detail/Primitives.h"

namespace mx::detail {

namespace {
std::optional<Array> input(const std::vector<Array>& in, bool present, std::size_t& next) {
  if (!present) return std::nullopt;
  return in[next++];
}
}  // namespace

bool fastVjp(const VjpCall& c, std::vector<Array>& grads) {
  Primitive& p = c.primitive;
  // Fresh stand-ins, so that an array given twice (attention of x with itself) still gets
  // one gradient per position.
  std::vector<Array> in;
  for (const Array& a : c.primals) in.push_back(tracer(a));
  std::optional<Array> out;
  if (auto* r = dynamic_cast<RmsNorm*>(&p)) {
    std::size_t next = 1;
    out = fast::reference::rmsNorm(in[0], input(in, r->hasWeight, next), r->eps);
  } else if (auto* l = dynamic_cast<LayerNorm*>(&p)) {
    std::size_t next = 1;
    auto w = input(in, l->hasWeight, next);
    auto b = input(in, l->hasBias, next);
    out = fast::reference::layerNorm(in[0], w, b, l->eps);
  } else if (auto* r = dynamic_cast<Rope*>(&p)) {
    std::size_t next = 2;
    auto freqs = input(in, r->hasFreqs, next);
    std::optional<float> base;
    if (!r->hasFreqs) base = r->base;
    out = fast::reference::rope(in[0], r->dims, r->traditional, base, r->scale, c.primals[1], freqs);
  } else if (auto* s = dynamic_cast<ScaledDotProductAttention*>(&p)) {
    std::size_t next = 3;
    auto mask = input(in, s->hasMask, next);
    auto sinks = input(in, s->hasSinks, next);
    std::string mode = s->causal ? "causal" : (mask ? "array" : "");
    out = fast::reference::scaledDotProductAttention(in[0], in[1], in[2], s->scale, mode, mask, sinks);
  } else {
    return false;
  }
  std::vector<Array> wrt;
  for (int i : c.argnums) wrt.push_back(in[i]);
  grads = backward({*out}, {c.cotangents[0]}, wrt);
  return true;
}

}  // namespace mx::detail
