#pragma once
// How a general (not pointwise, not depthwise) conv unfolds its input. The default gives each
// worker tiles of output positions to unfold and multiply on its own; the other two are the
// im2col forms it replaced, kept as references for tests and benchmarks.
// Below, the ELU that a streaming convolution's input goes through, folded by the planner
// (detail/Fusion.cpp) into the op that reads it.

#include <any>
#include <cstddef>
#include <cstdint>

namespace coreml::mil {

enum class ConvPath {
  perWorkerTiles,  // the default
  wholeSignal,     // one unfolded buffer of the whole output, one pooled product per group
  serialTiles,     // tiles of about 4 MB in turn, each unfolded and multiplied by the whole pool
};

// Not thread-safe: set it while no prediction runs.
void setConvPathForTesting(ConvPath path);

// y = x where x > 0, alpha (exp x - 1) elsewhere (NaN stays NaN), over n values, with the
// vectorised exp (VectorMath.h): the elu op's values to a few ulp. y may be x.
void eluInto(const float* x, float* y, std::int64_t n, float alpha);
// The params of a conv or conv_transpose that reads x through eluInto, applied as x is read;
// empty when it cannot.
std::any foldConvInputElu(const std::any& params, float alpha);
std::any foldConvTransposeInputElu(const std::any& params, float alpha);
// The params of a concat that copies its value `index` through eluInto (a streaming
// convolution's history joined to its new input); empty when it cannot (Shape.cpp).
std::any foldConcatInputElu(const std::any& params, std::size_t index, float alpha);

}  // namespace coreml::mil
