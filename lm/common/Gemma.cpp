#include "lm/common/Gemma.h"

#include "platform/mlx/Ops.h"

namespace lm::Gemma {

mx::Array clipResidual(const mx::Array& x, const mx::Array& y) {
  if (x.dtype() != mx::float16) return mx::add(x, y);
  constexpr float kBound = 65504.0f;  // the largest finite float16 magnitude
  auto sum = mx::add(x.astype(mx::float32), y.astype(mx::float32));
  return mx::clip(sum, mx::ScalarOrArray(-kBound), mx::ScalarOrArray(kBound)).astype(mx::float16);
}

}  // namespace lm::Gemma
