#pragma once
// Numerical habits the Gemma-family architectures share.

#include "platform/mlx/Array.h"

namespace lm::Gemma {

// The sum of the residual stream and a branch output. For a float16 first argument the sum
// is taken in float32, clipped to the float16 range [-65504, 65504] and returned as float16;
// any other type gives the plain sum.
mx::Array clipResidual(const mx::Array& x, const mx::Array& y);

}  // namespace lm::Gemma
