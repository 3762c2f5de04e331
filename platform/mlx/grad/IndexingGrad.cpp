// Derivatives of take / gather and takeAlongAxis: the cotangent rows are added back into
// zeros at the gathered positions (a scatter-add, so repeated indices sum).
#include <algorithm>
#include <memory>
#include <type_traits>

#include "platform/mlx/Ops.h"
#include "platform/mlx/detail/ArrayDesc.h"
#include "platform/mlx/detail/Dispatch.h"
#include "platform/mlx/detail/Grad.h"
#include "platform/mlx/detail/Primitives.h"
#include "platform/mlx/kernels/Copy.h"

namespace mx::detail {
namespace {

// Inputs: indices, updates. Output: zeros of the gathered array's shape plus the updates.
// along = false: the Gather form (updates [outer, I..., inner], one index list for all rows).
// along = true: the last-axis TakeAlongAxis form (indices and updates [rows, w]).
class ScatterAdd : public Primitive {
 public:
  ScatterAdd(int axis, bool along) : axis(axis), along(along) {}
  const char* name() const override { return "ScatterAdd"; }
  void evalCpu(const std::vector<Array>& inputs, std::vector<Array>& outputs) override;
  int axis;
  bool along;
};

// Dense row-major copy of `a` converted to `t`.
std::shared_ptr<Buffer> denseAs(const Array& a, Dtype t) {
  auto b = allocate(std::max<std::size_t>(a.size(), 1) * size(t));
  if (a.size() == 0) return b;
  Strides d = rowMajorStrides(a.shape());
  kernels::copyStrided(dataPtr(a), a.dtype(), a.desc().strides.data(), b->ptr, t, d.data(),
                       a.shape().data(), a.ndim());
  return b;
}

void ScatterAdd::evalCpu(const std::vector<Array>& inputs, std::vector<Array>& outputs) {
  Array& out = outputs[0];
  allocateOutput(out);
  const Shape& shape = out.shape();
  const int ax = along ? out.ndim() - 1 : axis;
  const int64_t n = shape[ax];
  std::size_t inner = 1, outer = 1;
  for (int i = ax + 1; i < out.ndim(); ++i) inner *= shape[i];
  for (int i = 0; i < ax; ++i) outer *= shape[i];
  const Array& idx = inputs[0];
  auto ib = denseAs(idx, Dtype::int64);
  auto* iv = static_cast<int64_t*>(ib->ptr);
  const bool isSigned = isSignedInteger(idx.dtype());
  for (std::size_t j = 0; j < idx.size(); ++j) {
    int64_t v = iv[j];
    if (isSigned && v < 0) v += n;
    iv[j] = std::clamp<int64_t>(v, 0, std::max<int64_t>(n - 1, 0));
  }
  dispatchFloat(out.dtype(), "scatter_add", [&](auto zero) {
    using T = decltype(zero);
    auto ub = denseAs(inputs[1], out.dtype());
    const T* u = static_cast<const T*>(ub->ptr);
    T* o = data<T>(out);
    std::fill(o, o + out.size(), T(0.0f));
    auto addAt = [](T& dst, T v) {
      if constexpr (std::is_same_v<T, double>) {
        dst += v;
      } else {
        dst = T(static_cast<float>(dst) + static_cast<float>(v));
      }
    };
    if (along) {
      const std::size_t w = idx.size() / std::max<std::size_t>(outer, 1);
      for (std::size_t r = 0; r < outer; ++r) {
        for (std::size_t j = 0; j < w; ++j) addAt(o[r * n + iv[r * w + j]], u[r * w + j]);
      }
      return;
    }
    const std::size_t count = idx.size();
    for (std::size_t r = 0; r < outer; ++r) {
      for (std::size_t j = 0; j < count; ++j) {
        T* dst = o + (r * n + iv[j]) * inner;
        const T* src = u + (r * count + j) * inner;
        for (std::size_t k = 0; k < inner; ++k) addAt(dst[k], src[k]);
      }
    }
  });
}

}  // namespace

bool indexingVjp(const VjpCall& c, std::vector<Array>& grads) {
  Primitive& p = c.primitive;
  const Array& a = c.primals[0];
  const Array& g = c.cotangents[0];
  auto scatter = [&](int axis, bool along) {
    if (!isInexact(a.dtype())) return zerosLike(a);
    return Array(a.shape(), a.dtype(), std::make_shared<ScatterAdd>(axis, along), {c.primals[1], g});
  };
  if (auto* gather = dynamic_cast<Gather*>(&p)) {
    for (int i : c.argnums) grads.push_back(i == 0 ? scatter(gather->axis, false) : zerosLike(c.primals[i]));
    return true;
  }
  if (dynamic_cast<TakeAlongAxis*>(&p)) {
    for (int i : c.argnums) grads.push_back(i == 0 ? scatter(-1, true) : zerosLike(c.primals[i]));
    return true;
  }
  return false;
}

}  // namespace mx::detail
