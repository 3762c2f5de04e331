// Front ends of the fused element-wise chains, their plain-op chains and derivatives.
#include "platform/mlx/Fused.h"

#include "platform/mlx/Fast.h"
#include "platform/mlx/Ops.h"
#include "platform/mlx/detail/FusedPrimitives.h"
#include "platform/mlx/detail/Grad.h"

namespace mx::fused {

namespace {
// The dtypes the fused kernels compute in as the plain ops do.
bool fusable(Dtype t) { return t == float32 || t == bfloat16 || t == float16; }
}  // namespace

namespace reference {

Array siluMultiply(const Array& gate, const Array& up) {
  return multiply(multiply(gate, sigmoid(gate)), up);
}

Array rmsNormRope(const Array& x, int heads, const Array& weight, float eps, int dims,
                  bool traditional, float base, float scale, const Array& offset) {
  auto split = reshape(x, {x.shape(0), heads, 1, -1});
  return fast::rope(fast::rmsNorm(split, weight, eps), dims, traditional, base, scale, offset);
}

}  // namespace reference

Array siluMultiply(const Array& gate, const Array& up) {
  if (gate.shape() != up.shape() || gate.dtype() != up.dtype() || !fusable(gate.dtype())) {
    return reference::siluMultiply(gate, up);
  }
  return Array(gate.shape(), gate.dtype(), std::make_shared<detail::SiluMultiply>(), {gate, up});
}

Array rmsNormRope(const Array& x, int heads, const Array& weight, float eps, int dims,
                  bool traditional, float base, float scale, const Array& offset) {
  const bool fits = x.ndim() == 3 && x.shape(1) == 1 && heads > 0 && x.shape(2) % heads == 0 &&
                    fusable(x.dtype()) && weight.dtype() == x.dtype() && weight.ndim() == 1 &&
                    weight.shape(0) == x.shape(2) / heads && dims > 0 && dims % 2 == 0 &&
                    dims <= x.shape(2) / heads && isInteger(offset.dtype()) && offset.ndim() <= 1 &&
                    (offset.size() == 1 || (offset.ndim() == 1 && offset.shape(0) == x.shape(0)));
  if (!fits) {
    return reference::rmsNormRope(x, heads, weight, eps, dims, traditional, base, scale, offset);
  }
  const int d = x.shape(2) / heads;
  auto off =
      offset.ndim() == 1 && offset.dtype() == int32 ? offset : astype(flatten(offset), int32);
  return Array({x.shape(0), heads, 1, d}, x.dtype(),
               std::make_shared<detail::RmsNormRope>(heads, eps, dims, traditional, base, scale),
               {x, weight, off});
}

}  // namespace mx::fused

namespace mx::detail {

namespace {
// The derivative of a fused node: that of its plain chain rebuilt on stand-ins of the inputs.
template <class Chain>
std::vector<Array> chainVjp(const std::vector<Array>& primals, const std::vector<Array>& cotangents,
                            const std::vector<int>& argnums, Chain chain) {
  std::vector<Array> in;
  for (const Array& a : primals) in.push_back(tracer(a));
  Array out = chain(in);
  std::vector<Array> wrt;
  for (int i : argnums) wrt.push_back(in[static_cast<std::size_t>(i)]);
  return backward({out}, {cotangents[0]}, wrt);
}
}  // namespace

std::vector<Array> SiluMultiply::vjp(const std::vector<Array>& primals,
                                     const std::vector<Array>& cotangents,
                                     const std::vector<int>& argnums, const std::vector<Array>&) {
  return chainVjp(primals, cotangents, argnums, [](const std::vector<Array>& in) {
    return fused::reference::siluMultiply(in[0], in[1]);
  });
}

std::vector<Array> RmsNormRope::vjp(const std::vector<Array>& primals,
                                    const std::vector<Array>& cotangents,
                                    const std::vector<int>& argnums, const std::vector<Array>&) {
  return chainVjp(primals, cotangents, argnums, [this](const std::vector<Array>& in) {
    return fused::reference::rmsNormRope(in[0], heads, in[1], eps, dims, traditional, base, scale,
                                         in[2]);
  });
}

}  // namespace mx::detail
