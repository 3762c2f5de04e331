#pragma once
// The derivative rules of the primitives, one function per family (platform/mlx/grad/), and
// the backward pass that the transforms of Grad.h and the fused kernels' rules share.

#include <vector>

#include "platform/mlx/Array.h"
#include "platform/mlx/Primitive.h"

namespace mx::detail {

// One application of a primitive seen by a derivative rule: its inputs, the cotangents of its
// outputs (zeros for outputs nobody reads), the inputs whose gradients are wanted and its
// outputs. A rule returns one gradient per entry of argnums, in that order.
struct VjpCall {
  Primitive& primitive;
  const std::vector<Array>& primals;
  const std::vector<Array>& cotangents;
  const std::vector<int>& argnums;
  const std::vector<Array>& outputs;
};

// Each returns false when the primitive is not of its family.
bool elementwiseVjp(const VjpCall& call, std::vector<Array>& grads);
bool shapeVjp(const VjpCall& call, std::vector<Array>& grads);
bool reduceVjp(const VjpCall& call, std::vector<Array>& grads);
bool indexingVjp(const VjpCall& call, std::vector<Array>& grads);
bool linalgVjp(const VjpCall& call, std::vector<Array>& grads);
bool fastVjp(const VjpCall& call, std::vector<Array>& grads);

// The rule of any primitive: the families above, then the primitive's own vjp().
std::vector<Array> primitiveVjp(const VjpCall& call);

// Pulls `cotangents` of `outputs` back to the arrays `primals` (matched by identity; the walk
// stops there). The graph between them must be unevaluated. An unreached primal gets zeros.
std::vector<Array> backward(const std::vector<Array>& outputs, const std::vector<Array>& cotangents,
                            const std::vector<Array>& primals);

// `g` summed over the axes along which `shape` was broadcast to g's shape.
Array sumToShape(const Array& g, const Shape& shape);

// A fresh array standing for `a` (an identity node), so that a walk back can find it.
Array tracer(const Array& a);

// Marks a path that gradients do not follow (stopGradient); the value passes unchanged.
bool isStopGradient(const Primitive& p);

}  // namespace mx::detail
