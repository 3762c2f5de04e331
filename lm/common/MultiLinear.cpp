/*
 * Applies a separate weight matrix to each head in one batched product, in plain or quantized
 * form. toQuantized builds the quantized module from a plain one, which it leaves unchanged; the
 * quantized call flattens batch and head axes into one list of matrix pairs and restores the shape
 * afterwards.
 */
#include "lm/common/MultiLinear.h"

#include <cmath>
#include <utility>
#include <vector>

#include "platform/mlx/Ops.h"
#include "platform/mlx/Random.h"
#include "platform/mlx/Transforms.h"

namespace lm {

MultiLinear::MultiLinear(int inputDims, int outputDims, int numHeads)
    : inputDims(inputDims), outputDims(outputDims), numHeads(numHeads) {
  // The bound shrinks as the input widens: 16 inputs give weights between -0.25 and 0.25.
  const float scale = std::sqrt(1.0f / static_cast<float>(inputDims));
  weight = mx::random::uniform(-scale, scale, {numHeads, outputDims, inputDims});
  parameter("weight", weight);
}

MultiLinear::MultiLinear(int inputDims, int outputDims, int numHeads, mx::Array w)
    : inputDims(inputDims), outputDims(outputDims), numHeads(numHeads), weight(std::move(w)) {
  parameter("weight", weight);
}

// Swapping the last two axes turns [4, 64, 16] into [4, 16, 64], which matches x [B, 4, L, 16] and
// broadcasts over B.
mx::Array MultiLinear::operator()(const mx::Array& x) const { return mx::matmul(x, mx::swapaxes(weight, -1, -2)); }

mx::nn::ModulePtr MultiLinear::toQuantized(int groupSize, int bits, mx::QuantizationMode mode) const {
  return std::make_shared<QuantizedMultiLinear>(*this, groupSize, bits, mode);
}

QuantizedMultiLinear::QuantizedMultiLinear(const MultiLinear& source, int groupSize, int bits, mx::QuantizationMode mode)
    : MultiLinear(source.inputDims, source.outputDims, source.numHeads, source.weight),
      scales(source.weight),
      groupSize(groupSize),
      bits(bits),
      mode(mode),
      heads_(mx::arange(0, source.numHeads, 1, mx::uint32)) {
  std::vector<mx::Array> parts = mx::quantize(source.weight, groupSize, bits, mode);
  weight = parts.at(0);
  scales = parts.at(1);
  // Only some modes yield a third array; otherwise biases stays empty.
  if (parts.size() > 2) biases = parts[2];
  parameter("scales", scales);
  parameter("biases", biases);
  freeze(true);
  mx::eval({heads_});
}

mx::Array QuantizedMultiLinear::operator()(const mx::Array& x) const {
  // The gathered path relies on the head axis and input width matching exactly; other shapes take
  // the general product.
  if (x.ndim() < 3 || x.shape(-3) != numHeads || x.shape(-1) != inputDims || weight.ndim() != 3) {
    return mx::quantizedMatmul(x, weight, scales, biases, true, groupSize, bits, mode);  // its own checks
  }
  const int rows = x.shape(-2);
  int batch = 1;
  // Multiplies the axes before the head axis: x [2, 4, L, 16] gives 2, and a three-axis x leaves
  // 1.
  for (int i = 0; i + 3 < x.ndim(); ++i) batch *= x.shape(i);
  // Pair (b, h) takes x's rows b·H + h and matrix h.
  const mx::Array lhs = batch == 1 ? heads_ : mx::arange(0, batch * numHeads, 1, mx::uint32);
  // For batch 2 and 4 heads, lhs is 0 to 7 and rhs is 0, 1, 2, 3, 0, 1, 2, 3, so each batch entry
  // meets every head's matrix once.
  const mx::Array rhs = batch == 1 ? heads_ : mx::tile(heads_, {batch});
  auto y = mx::gatherQmm(mx::reshape(x, {batch * numHeads, rows, inputDims}), weight, scales, biases, lhs, rhs, true,
                         groupSize, bits, mode);
  mx::Shape out = x.shape();
  out.back() = outputDims;
  // Undoes the flattening: [8, L, 64] becomes [2, 4, L, 64].
  return mx::reshape(y, out);
}

}  // namespace lm
