#include "lm/common/MultiLinear.h"

#include <cmath>
#include <utility>
#include <vector>

#include "platform/mlx/Ops.h"
#include "platform/mlx/Random.h"

namespace lm {

MultiLinear::MultiLinear(int inputDims, int outputDims, int numHeads)
    : inputDims(inputDims), outputDims(outputDims), numHeads(numHeads) {
  const float scale = std::sqrt(1.0f / static_cast<float>(inputDims));
  weight = mx::random::uniform(-scale, scale, {numHeads, outputDims, inputDims});
  parameter("weight", weight);
}

MultiLinear::MultiLinear(int inputDims, int outputDims, int numHeads, mx::Array w)
    : inputDims(inputDims), outputDims(outputDims), numHeads(numHeads), weight(std::move(w)) {
  parameter("weight", weight);
}

mx::Array MultiLinear::operator()(const mx::Array& x) const { return mx::matmul(x, mx::swapaxes(weight, -1, -2)); }

mx::nn::ModulePtr MultiLinear::toQuantized(int groupSize, int bits, mx::QuantizationMode mode) const {
  return std::make_shared<QuantizedMultiLinear>(*this, groupSize, bits, mode);
}

QuantizedMultiLinear::QuantizedMultiLinear(const MultiLinear& source, int groupSize, int bits, mx::QuantizationMode mode)
    : MultiLinear(source.inputDims, source.outputDims, source.numHeads, source.weight),
      scales(source.weight),
      groupSize(groupSize),
      bits(bits),
      mode(mode) {
  std::vector<mx::Array> parts = mx::quantize(source.weight, groupSize, bits, mode);
  weight = parts.at(0);
  scales = parts.at(1);
  if (parts.size() > 2) biases = parts[2];
  parameter("scales", scales);
  parameter("biases", biases);
  freeze(true);
}

mx::Array QuantizedMultiLinear::operator()(const mx::Array& x) const {
  return mx::quantizedMatmul(x, weight, scales, biases, true, groupSize, bits, mode);
}

}  // namespace lm
