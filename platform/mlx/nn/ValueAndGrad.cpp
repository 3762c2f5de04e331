/*
 * Wraps a function so that one call yields both its outputs and the gradients of its scalar first
 * output. Each call builds its own tracers, runs the function with them installed in the model,
 * reinstalls the saved arrays, and only then checks the result and differentiates.
 */
#include "platform/mlx/nn/ValueAndGrad.h"

#include <unordered_map>

#include "platform/mlx/Error.h"
#include "platform/mlx/Ops.h"
#include "platform/mlx/detail/Grad.h"
#include "platform/mlx/detail/OpsCommon.h"

namespace mx::nn {

ModuleValueAndGradFunction valueAndGrad(Module& model, ArrayFunction fn) {
  return [&model, fn = std::move(fn)](const std::vector<Array>& args) {
    NamedArrays trainable = model.trainableParameters();
    std::unordered_map<std::string, Array> traced, originals;
    std::vector<Array> wrt;
    for (const auto& [path, p] : trainable) {
      Array t = detail::tracer(p);
      traced.emplace(path, t);
      originals.emplace(path, p);
      wrt.push_back(t);
    }
    // verifyNone because the map leaves out frozen parameters, which allModelKeysSet would report
    // as missing.
    model.update(traced, verifyNone);
    std::vector<Array> outs;
    try {
      outs = fn(args);
    } catch (...) {
      model.update(originals, verifyNone);
      throw;
    }
    model.update(originals, verifyNone);
    if (outs.empty() || outs[0].size() != 1) {
      throw Error::invalidArgument(
          "value_and_grad",
          "The function must return a scalar as its first output, got " +
              (outs.empty() ? std::string("nothing")
                            : "shape " + detail::shapeString(outs[0].shape())) +
              ".");
    }
    std::vector<Array> grads = detail::backward({outs[0]}, {onesLike(outs[0])}, wrt);
    NamedArrays named;
    named.reserve(grads.size());
    // wrt was filled in the order of trainable, so index i pairs a gradient with its path.
    for (std::size_t i = 0; i < grads.size(); ++i) named.emplace_back(trainable[i].first, grads[i]);
    return std::make_pair(std::move(outs), std::move(named));
  };
}

}  // namespace mx::nn
