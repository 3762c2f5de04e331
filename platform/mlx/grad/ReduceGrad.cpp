// Derivatives of the reductions, softmax and logsumexp. Reduce keeps the reduced axes as 1s;
// softmax and logsumexp work along the last axis of their (already moved) input.
#include "platform/mlx/Ops.h"
#include "platform/mlx/detail/Grad.h"
#include "platform/mlx/detail/Primitives.h"

namespace mx::detail {

bool reduceVjp(const VjpCall& c, std::vector<Array>& grads) {
  Primitive& p = c.primitive;
  const Array& x = c.primals[0];
  const Array& g = c.cotangents[0];
  const Array& out = c.outputs[0];
  if (auto* r = dynamic_cast<Reduce*>(&p)) {
    if (!isInexact(x.dtype())) {
      grads.push_back(zerosLike(x));
      return true;
    }
    switch (r->op) {
      case ReduceOp::sum:
        grads.push_back(broadcastTo(g, x.shape()));
        break;
      case ReduceOp::prod:
        grads.push_back(divide(multiply(broadcastTo(g, x.shape()), out), x));
        break;
      case ReduceOp::max:
      case ReduceOp::min: {
        // Shared equally among the positions that hold the extreme value.
        Array hit = astype(equal(x, out), x.dtype());
        Array count = sum(hit, r->axes, true);
        grads.push_back(multiply(hit, divide(g, count)));
        break;
      }
      default:
        grads.push_back(zerosLike(x));
    }
    return true;
  }
  if (dynamic_cast<Softmax*>(&p)) {
    Array gs = multiply(g, out);
    grads.push_back(subtract(gs, multiply(out, sum(gs, -1, true))));
    return true;
  }
  if (dynamic_cast<LogSumExp*>(&p)) {
    grads.push_back(multiply(g, exp(subtract(x, out))));
    return true;
  }
  if (dynamic_cast<ArgReduce*>(&p)) {
    grads.push_back(zerosLike(x));
    return true;
  }
  return false;
}

}  // namespace mx::detail
