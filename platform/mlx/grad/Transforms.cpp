// vjp, valueAndGrad and grad, and the backward pass they share.
#include <unordered_map>

#include "platform/mlx/Error.h"
#include "platform/mlx/Grad.h"
#include "platform/mlx/Ops.h"
#include "platform/mlx/detail/ArrayDesc.h"
#include "platform/mlx/detail/Grad.h"
#include "platform/mlx/detail/OpsCommon.h"

namespace mx {
namespace detail {
namespace {

// The value of its input, as a node of its own: a traced argument (so that the walk back can
// find it by identity) or a stopGradient.
class Identity : public Primitive {
 public:
  explicit Identity(bool stop) : stop(stop) {}
  const char* name() const override { return stop ? "StopGradient" : "Identity"; }
  void evalCpu(const std::vector<Array>& inputs, std::vector<Array>& outputs) override {
    const Array& in = inputs[0];
    setView(in, outputs[0], in.desc().strides, in.desc().offset);
  }
  std::vector<Array> vjp(const std::vector<Array>& primals, const std::vector<Array>& cotangents,
                         const std::vector<int>&, const std::vector<Array>&) override {
    // backward never calls this for a stopping node, because isStopGradient keeps such a node out
    // of the order; the zeros answer a direct call.
    if (stop) return {zerosLike(primals[0])};
    // The cotangent passes unchanged, so the tracer of an inner call is an ordinary node to an
    // outer vjp, and nested derivatives go through it.
    return {cotangents[0]};
  }
  bool stop;
};

Array identity(const Array& a, bool stop) {
  return Array(a.shape(), a.dtype(), std::make_shared<Identity>(stop), {a});
}

std::string shapeText(const Shape& s) { return shapeString(s); }

}  // namespace

bool isStopGradient(const Primitive& p) {
  auto* id = dynamic_cast<const Identity*>(&p);
  return id && id->stop;
}

// Undoes broadcasting: each original element gets the total over its copies. For g of [5, 3, 4]
// and shape [3, 1], axis 0 is summed away to leave [3, 4], then axis 1 is summed but kept, giving
// [3, 1]. Expects g to have a shape that `shape` broadcasts to.
Array sumToShape(const Array& g, const Shape& shape) {
  if (g.shape() == shape) return g;
  Array r = g;
  int extra = r.ndim() - static_cast<int>(shape.size());
  if (extra > 0) {
    std::vector<int> lead(extra);
    for (int i = 0; i < extra; ++i) lead[i] = i;
    r = sum(r, lead, false);
  }
  std::vector<int> axes;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 1 && r.shape()[i] != 1) axes.push_back(static_cast<int>(i));
  }
  if (!axes.empty()) r = sum(r, axes, true);
  return reshape(r, shape);
}

std::vector<Array> primitiveVjp(const VjpCall& call) {
  std::vector<Array> grads;
  // The chain stops at the first family that returns true, so the primitive's own vjp is reached
  // only when all six return false.
  if (elementwiseVjp(call, grads) || shapeVjp(call, grads) || reduceVjp(call, grads) ||
      indexingVjp(call, grads) || linalgVjp(call, grads) || fastVjp(call, grads)) {
    return grads;
  }
  return call.primitive.vjp(call.primals, call.cotangents, call.argnums, call.outputs);
}

// Returns one gradient per primal, in the order given. Primals are recognised by descriptor
// address, so the outputs must have been built from these very arrays, not from equal ones.
std::vector<Array> backward(const std::vector<Array>& outputs, const std::vector<Array>& cotangents,
                            const std::vector<Array>& primals) {
  std::unordered_map<const ArrayDesc*, std::size_t> primalIndex;
  for (std::size_t i = 0; i < primals.size(); ++i) primalIndex.emplace(primals[i].descPtr().get(), i);

  // Nodes below the outputs in an order where each comes after its inputs, and whether a
  // primal lies below each (only those take part in the backward pass).
  std::unordered_map<const Node*, bool> relevant;
  std::vector<Node*> order;
  auto inputRelevant = [&](const Array& in) {
    const ArrayDesc& d = in.desc();
    // Tested first so that a primal still counts once the function has evaluated it. Other
    // evaluated arrays are constants, and no gradient passes through them.
    if (primalIndex.count(&d)) return true;
    if (d.available() || !d.node) return false;
    auto it = relevant.find(d.node.get());
    return it != relevant.end() && it->second;
  };
  // The depth-first walk keeps its own stack, so a long chain of operations can't exhaust the call
  // stack; next is the input to look at when the frame is on top again.
  struct Frame {
    Node* node;
    std::size_t next;
  };
  std::vector<Frame> stack;
  auto visit = [&](const Array& root) {
    const ArrayDesc& rd = root.desc();
    if (primalIndex.count(&rd) || rd.available() || !rd.node || relevant.count(rd.node.get())) return;
    // Entered on the push rather than the pop, so that a node with several consumers is stacked
    // once.
    relevant.emplace(rd.node.get(), false);
    stack.push_back({rd.node.get(), 0});
    while (!stack.empty()) {
      Frame& f = stack.back();
      if (f.next < f.node->inputs.size()) {
        // next advances before the push below, since push_back may move the frames and leave f
        // dangling; the loop then fetches the top afresh.
        const ArrayDesc& d = f.node->inputs[f.next++].desc();
        if (!primalIndex.count(&d) && !d.available() && d.node && !relevant.count(d.node.get())) {
          relevant.emplace(d.node.get(), false);
          stack.push_back({d.node.get(), 0});
        }
        continue;
      }
      // A node is popped only after the nodes of all its inputs are finished, so their flags are
      // final when its own is worked out.
      Node* n = f.node;
      stack.pop_back();
      bool r = false;
      if (!isStopGradient(*n->primitive)) {
        for (const Array& in : n->inputs) r = r || inputRelevant(in);
      }
      relevant[n] = r;
      if (r) order.push_back(n);
    }
  };
  for (const Array& o : outputs) visit(o);

  std::unordered_map<const ArrayDesc*, Array> cot;
  auto accumulate = [&](const ArrayDesc* d, Array g) {
    auto it = cot.find(d);
    if (it == cot.end()) {
      cot.emplace(d, std::move(g));
    } else {
      it->second = add(it->second, g);
    }
  };
  for (std::size_t i = 0; i < outputs.size(); ++i) {
    accumulate(outputs[i].descPtr().get(), astype(cotangents[i], outputs[i].dtype()));
  }

  // Reverse order puts a node after every consumer of its outputs, so its cotangent is already the
  // full sum. For y = x * x + x at x = 3, the addition first sends 1 to the product and 1 to x;
  // the product then adds 3 for each of its two inputs, giving 7.
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    Node& n = **it;
    // Outputs still held, and whether any of them has a cotangent (a node without one is
    // passed over before anything is made for it).
    std::vector<std::shared_ptr<detail::ArrayDesc>> held(n.outputs.size());
    bool any = false;
    for (std::size_t i = 0; i < n.outputs.size(); ++i) {
      // The node doesn't own its outputs; the lock keeps a live one through this step, so that its
      // address stays a valid key.
      held[i] = n.outputs[i].lock();
      if (held[i] && cot.count(held[i].get())) any = true;
    }
    if (!any) continue;
    std::vector<Array> outs, cots;
    for (std::size_t i = 0; i < n.outputs.size(); ++i) {
      const auto& d = held[i];
      auto found = d ? cot.find(d.get()) : cot.end();
      if (found != cot.end()) {
        cots.push_back(std::move(found->second));
        cot.erase(found);
      } else {
        // cots and outs run parallel to n.outputs, so an output that is gone or that nothing used
        // gets zeros of its recorded shape and dtype.
        cots.push_back(zeros(detail::outputShape(n, i), detail::outputDtype(n, i)));
      }
      outs.push_back(d ? Array(d) : zeros(detail::outputShape(n, i), detail::outputDtype(n, i)));
    }
    std::vector<int> argnums;
    for (std::size_t i = 0; i < n.inputs.size(); ++i) {
      if (inputRelevant(n.inputs[i])) argnums.push_back(static_cast<int>(i));
    }
    std::vector<Array> grads =
        primitiveVjp(VjpCall{*n.primitive, n.inputs, cots, argnums, outs});
    for (std::size_t k = 0; k < argnums.size(); ++k) {
      const Array& in = n.inputs[argnums[k]];
      // grads runs parallel to argnums, not to the inputs: with argnums {0, 2}, grads[1] belongs
      // to input 2.
      Array g = grads[k];
      // A rule may return a gradient in the broadcast shape or another dtype; fitting it to the
      // input here means accumulate adds like to like.
      if (g.shape() != in.shape()) g = sumToShape(g, in.shape());
      if (g.dtype() != in.dtype()) g = astype(g, in.dtype());
      accumulate(in.descPtr().get(), std::move(g));
    }
  }

  std::vector<Array> result;
  result.reserve(primals.size());
  for (const Array& p : primals) {
    auto found = cot.find(p.descPtr().get());
    // A primal that no output depends on has no entry, and its gradient is zero.
    result.push_back(found != cot.end() ? found->second : zerosLike(p));
  }
  return result;
}

Array tracer(const Array& a) { return identity(a, false); }

}  // namespace detail

Array stopGradient(const Array& a) { return detail::identity(a, true); }

std::pair<std::vector<Array>, std::vector<Array>> vjp(const ArrayFunction& fun,
                                                      const std::vector<Array>& primals,
                                                      const std::vector<Array>& cotangents) {
  std::vector<Array> traced;
  // Each primal gets a fresh node, so the same array passed twice still has two separate
  // gradients, and the walk stops there without entering the graph that made it.
  for (const Array& p : primals) traced.push_back(detail::tracer(p));
  std::vector<Array> outs = fun(traced);
  if (outs.size() != cotangents.size()) {
    throw Error::invalidArgument("vjp", "Expected " + std::to_string(outs.size()) +
                                            " cotangents, got " +
                                            std::to_string(cotangents.size()) + ".");
  }
  for (std::size_t i = 0; i < outs.size(); ++i) {
    // Shapes must match exactly, without broadcasting; a differing dtype is accepted, since
    // backward casts it.
    if (outs[i].shape() != cotangents[i].shape()) {
      throw Error::invalidArgument(
          "vjp", "Cotangent " + std::to_string(i) + " has shape " +
                     detail::shapeText(cotangents[i].shape()) + " but the output has shape " +
                     detail::shapeText(outs[i].shape()) + ".");
    }
  }
  std::vector<Array> grads = detail::backward(outs, cotangents, traced);
  return {std::move(outs), std::move(grads)};
}

ValueAndGradFunction valueAndGrad(ArrayFunction fun, std::vector<int> argnums) {
  return [fun = std::move(fun), argnums = std::move(argnums)](const std::vector<Array>& args) {
    std::vector<Array> traced = args;
    std::vector<Array> wrt;
    for (int i : argnums) {
      if (i < 0 || i >= static_cast<int>(args.size())) {
        throw Error::invalidArgument("value_and_grad", "Can't compute the gradient of argument " +
                                                           std::to_string(i) + " of " +
                                                           std::to_string(args.size()) + ".");
      }
      traced[i] = detail::tracer(args[i]);
      wrt.push_back(traced[i]);
    }
    std::vector<Array> outs = fun(traced);
    // Counts elements, not dimensions, so a [1, 1] output passes too.
    if (outs.empty() || outs[0].size() != 1) {
      throw Error::invalidArgument(
          "value_and_grad",
          "The function must return a scalar as its first output, got " +
              (outs.empty() ? std::string("nothing") : "shape " + detail::shapeText(outs[0].shape())) +
              ".");
    }
    // Only the first output is differentiated, seeded with one; further outputs are returned
    // alongside it without affecting the gradients.
    std::vector<Array> grads = detail::backward({outs[0]}, {onesLike(outs[0])}, wrt);
    return std::make_pair(std::move(outs), std::move(grads));
  };
}

ArrayFunction grad(ArrayFunction fun, std::vector<int> argnums) {
  auto vg = valueAndGrad(std::move(fun), std::move(argnums));
  return [vg](const std::vector<Array>& args) { return vg(args).second; };
}

std::function<Array(const Array&)> grad(std::function<Array(const Array&)> fun) {
  auto vg = valueAndGrad([fun](const std::vector<Array>& a) { return std::vector<Array>{fun(a[0])}; });
  return [vg](const Array& x) { return vg({x}).second[0]; };
}

}  // namespace mx
