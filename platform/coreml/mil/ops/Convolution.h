#pragma once
// How a general (not pointwise, not depthwise) conv unfolds its input. The default gives each
// worker tiles of output positions to unfold and multiply on its own; the other two are the
// im2col forms it replaced, kept as references for tests and benchmarks.

namespace coreml::mil {

enum class ConvPath {
  perWorkerTiles,  // the default
  wholeSignal,     // one unfolded buffer of the whole output, one pooled product per group
  serialTiles,     // tiles of about 4 MB in turn, each unfolded and multiplied by the whole pool
};

// Not thread-safe: set it while no prediction runs.
void setConvPathForTesting(ConvPath path);

}  // namespace coreml::mil
