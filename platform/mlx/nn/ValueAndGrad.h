#pragma once
// Gradients with respect to a module's trainable parameters (MLX's nn.value_and_grad).
//
//   auto lossAndGrad = mx::nn::valueAndGrad(model, [&](const std::vector<mx::Array>& a) {
//     return std::vector<mx::Array>{loss(model, a[0], a[1])};
//   });
//   auto [values, grads] = lossAndGrad({inputs, targets});   // grads by dotted path
//
// For the call, the trainable parameters are swapped for stand-ins that the gradient is
// taken against, and put back afterwards (also when the function throws). `grads` holds one
// entry per trainable parameter, in the order of trainableParameters(); frozen parameters
// have none. The first output of the function must be a scalar.

#include <functional>
#include <utility>
#include <vector>

#include "platform/mlx/Grad.h"
#include "platform/mlx/nn/Module.h"

namespace mx::nn {

using ModuleValueAndGradFunction =
    std::function<std::pair<std::vector<Array>, NamedArrays>(const std::vector<Array>&)>;

// `model` must outlive the returned function.
ModuleValueAndGradFunction valueAndGrad(Module& model, ArrayFunction fn);

}  // namespace mx::nn
