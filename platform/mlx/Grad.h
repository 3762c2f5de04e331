#pragma once
// Function transforms: vector-Jacobian products and gradients of functions of arrays.
//
//   auto lossAndGrad = mx::valueAndGrad([](const std::vector<mx::Array>& a) {
//     return std::vector<mx::Array>{mx::sum(mx::square(a[0]))};
//   });
//   auto [values, grads] = lossAndGrad({x});   // grads[0] == 2 * x, both still lazy
//   mx::eval(values[0], grads[0]);
//
// The function is traced once per call: its arguments are replaced by fresh arrays that stand
// for them, the function records its graph, and the derivative graph is built backwards from
// the outputs, summing the contributions of every use. Nothing is computed until eval; the
// backward arrays hold the forward intermediates they read, and each is freed when its last
// reader has run. The traced function must not evaluate arrays that depend on its arguments
// (an evaluated array is a constant to the transform).
//
// As in MLX: a cotangent takes its primal's dtype; gradients of comparisons, rounding and
// integer outputs are zero; stopGradient blocks a path; a primitive without a derivative
// throws "[vjp] The gradient of <Name> is not implemented." when the backward graph is built.
// Divergence: no gradient is offered for packed quantized weights (nor batched quantized
// products), sorts, scans, gatherMm, putAlongAxis, asStrided, view or random bits.

#include <functional>
#include <utility>
#include <vector>

#include "platform/mlx/Array.h"

namespace mx {

using ArrayFunction = std::function<std::vector<Array>(const std::vector<Array>&)>;

// (fun(primals), the cotangents pulled back to the primals). One cotangent per output, each of
// its output's shape.
std::pair<std::vector<Array>, std::vector<Array>> vjp(const ArrayFunction& fun,
                                                      const std::vector<Array>& primals,
                                                      const std::vector<Array>& cotangents);

// The function (values of fun, gradients of its first output with respect to the arguments
// named by argnums). The first output must be a scalar (one element).
using ValueAndGradFunction =
    std::function<std::pair<std::vector<Array>, std::vector<Array>>(const std::vector<Array>&)>;
ValueAndGradFunction valueAndGrad(ArrayFunction fun, std::vector<int> argnums = {0});

// Only the gradients.
ArrayFunction grad(ArrayFunction fun, std::vector<int> argnums = {0});
// Of a scalar function of one array.
std::function<Array(const Array&)> grad(std::function<Array(const Array&)> fun);

}  // namespace mx
