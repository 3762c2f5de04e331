#pragma once
// Small helpers shared by the front ends.

#include <string>
#include <vector>

#include "platform/mlx/Array.h"
#include "platform/mlx/Error.h"

namespace mx::detail {

// Axis in [0, ndim); throws "[op] Invalid axis ..." otherwise.
int normalizeAxis(int axis, int ndim, const char* op);
std::vector<int> normalizeAxes(const std::vector<int>& axes, int ndim, const char* op);
std::string shapeString(const Shape& shape);
// Strides of `in` seen from an output of shape `out` it broadcasts to (0 on broadcast axes).
Strides broadcastStrides(const Shape& inShape, const Strides& inStrides, const Shape& out);

// The tanh-approximated GELU as one element-wise node (UnaryOp::geluApprox); the result type
// of the float unary ops.
Array geluApproxUnary(const Array& a);

}  // namespace mx::detail
