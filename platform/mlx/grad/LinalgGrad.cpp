// Derivatives of matrix products. Matmul's inputs are already broadcast to one batch shape
// (the broadcast nodes below sum the batch back). A quantized product is differentiated with
// respect to its input only: packed weights, scales and biases are frozen data.
#include "platform/mlx/Error.h"
#include "platform/mlx/Ops.h"
#include "platform/mlx/Quantized.h"
#include "platform/mlx/detail/Grad.h"
#include "platform/mlx/detail/Primitives.h"

namespace mx::detail {

bool linalgVjp(const VjpCall& c, std::vector<Array>& grads) {
  Primitive& p = c.primitive;
  const Array& g = c.cotangents[0];
  if (dynamic_cast<Matmul*>(&p)) {
    const Array& a = c.primals[0];
    const Array& b = c.primals[1];
    for (int i : c.argnums) {
      grads.push_back(i == 0 ? matmul(g, swapaxes(b, -1, -2)) : matmul(swapaxes(a, -1, -2), g));
    }
    return true;
  }
  if (auto* q = dynamic_cast<QuantizedMatmul*>(&p)) {
    for (int i : c.argnums) {
      if (i != 0 || q->indexed) {
        throw Error::notImplemented(
            "[vjp] The gradient of QuantizedMatmul with respect to anything but an unbatched "
            "input");
      }
      const auto& in = c.primals;
      std::optional<Array> biases;
      if (q->hasBiases) biases = in[3];
      grads.push_back(quantizedMatmul(g, in[1], in[2], biases, !q->transpose, q->spec.groupSize,
                                      q->spec.bits, static_cast<QuantizationMode>(q->spec.mode)));
    }
    return true;
  }
  return false;
}

}  // namespace mx::detail
