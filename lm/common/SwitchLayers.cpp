/*
 * Multiplies each token by the weight matrices of its chosen experts, in plain or quantized form.
 * SwitchGLU drives the rest: for larger inputs it calls gatherSort() so pairs of the same expert
 * lie together, runs the three banks on that order, and restores the caller's order with
 * scatterUnsort(). The indices, the row list and the sorted flag must describe the same order in
 * every bank call.
 */
#include "lm/common/SwitchLayers.h"

#include <cmath>

#include "platform/mlx/Fused.h"
#include "platform/mlx/Ops.h"
#include "platform/mlx/Random.h"

namespace lm {

// Sorts the flattened (token, expert) pairs by expert. With k = 2 and indices [[3, 1], [1, 0]],
// flat is 3 1 1 0 and order is 3 1 2 0; dividing by k gives token rows 1 0 1 0 for experts 0 1 1
// 3.
std::tuple<mx::Array, mx::Array, mx::Array> gatherSort(const mx::Array& x, const mx::Array& indices) {
  const int k = indices.shape(-1);
  auto flat = mx::flatten(indices);
  // Sorting a permutation yields its inverse: entry p tells where flat pair p ended up.
  auto order = mx::argsort(flat);
  auto inverse = mx::argsort(order);
  auto rows = mx::flatten(x, 0, x.ndim() - 3);  // axes 0 .. -3 merged
  auto sortedX = mx::take(rows, mx::floorDivide(order, k), 0);
  return {sortedX, mx::take(flat, order), inverse};
}

mx::Array scatterUnsort(const mx::Array& x, const mx::Array& invOrder, const std::optional<mx::Shape>& shape) {
  auto y = mx::take(x, invOrder, 0);
  if (shape) {
    mx::Shape full = *shape;
    // Only the first axis is split, so the product of `shape` must equal the number of rows: 12
    // rows with shape [2, 3, 2] become [2, 3, 2, ...].
    for (int i = 1; i < y.ndim(); ++i) full.push_back(y.shape(i));
    y = mx::reshape(y, full);
  }
  return y;
}

SwitchLinear::SwitchLinear(int inputDims, int outputDims, int numExperts, bool withBias)
    : inputDims(inputDims), outputDims(outputDims), numExperts(numExperts) {
  // Bounds the uniform start values by the input width: 64 inputs give a range of -0.125 to 0.125.
  const float scale = std::sqrt(1.0f / static_cast<float>(inputDims));
  weight = mx::random::uniform(-scale, scale, {numExperts, outputDims, inputDims});
  if (withBias) bias = mx::zeros({numExperts, outputDims});
  parameter("weight", weight);
  parameter("bias", bias);
}

SwitchLinear::SwitchLinear(int inputDims, int outputDims, int numExperts, mx::Array w, std::optional<mx::Array> b)
    : inputDims(inputDims), outputDims(outputDims), numExperts(numExperts), weight(std::move(w)), bias(std::move(b)) {
  parameter("weight", weight);
  parameter("bias", bias);
}

mx::Array SwitchLinear::addBias(mx::Array y, const mx::Array& indices) const {
  if (!bias) return y;
  // The added axis lines each expert's bias up with the one-row matrices in y; without it the
  // shapes would broadcast wrongly.
  return mx::add(y, mx::expandDims(mx::take(*bias, indices, 0), -2));
}

mx::Array SwitchLinear::operator()(const mx::Array& x, const mx::Array& indices, bool sortedIndices,
                                   const std::optional<mx::Array>& rows) const {
  // Weights are stored as [outputDims, inputDims] per expert, so they are transposed to multiply
  // row vectors from the right.
  auto y = mx::gatherMm(x, mx::swapaxes(weight, -1, -2), rows, indices, sortedIndices);
  return addBias(std::move(y), indices);
}

mx::nn::ModulePtr SwitchLinear::toQuantized(int groupSize, int bits, mx::QuantizationMode mode) const {
  return std::make_shared<QuantizedSwitchLinear>(*this, groupSize, bits, mode);
}

std::shared_ptr<SwitchLinear> SwitchLinear::toQuantized(int groupSize, int bits) const {
  return std::make_shared<QuantizedSwitchLinear>(*this, groupSize, bits, mx::QuantizationMode::affine);
}

// Quantizes once and passes the parts to the private constructor, which needs them for both the
// base class and its own members.
QuantizedSwitchLinear::QuantizedSwitchLinear(const SwitchLinear& source, int groupSize, int bits,
                                             mx::QuantizationMode mode)
    : QuantizedSwitchLinear(source, mx::quantize(source.weight, groupSize, bits, mode), groupSize, bits, mode) {}

QuantizedSwitchLinear::QuantizedSwitchLinear(const SwitchLinear& source, std::vector<mx::Array> parts, int groupSize,
                                             int bits, mx::QuantizationMode mode)
    : SwitchLinear(source.inputDims, source.outputDims, source.numExperts, parts.at(0), source.bias),
      scales(parts.at(1)),
      groupSize(groupSize),
      bits(bits),
      mode(mode) {
  // The third part exists only in modes that produce biases; otherwise the member stays empty.
  if (parts.size() > 2) biases = parts[2];
  parameter("scales", scales);
  parameter("biases", biases);
  freeze(true);
}

mx::Array QuantizedSwitchLinear::operator()(const mx::Array& x, const mx::Array& indices, bool sortedIndices,
                                            const std::optional<mx::Array>& rows) const {
  // The literal true requests the transposed product, so the packed weight is not swapped as in
  // SwitchLinear.
  auto y = mx::gatherQmm(x, weight, scales, biases, rows, indices, true, groupSize, bits, mode, sortedIndices);
  return addBias(std::move(y), indices);
}

SwitchGLU::SwitchGLU(int inputDims, int hiddenDims, int numExperts, Activation activation, bool bias)
    : inputDims(inputDims),
      hiddenDims(hiddenDims),
      numExperts(numExperts),
      activation(std::move(activation)),
      gateProj(std::make_shared<SwitchLinear>(inputDims, hiddenDims, numExperts, bias)),
      upProj(std::make_shared<SwitchLinear>(inputDims, hiddenDims, numExperts, bias)),
      downProj(std::make_shared<SwitchLinear>(hiddenDims, inputDims, numExperts, bias)) {
  child("gate_proj", gateProj);
  child("up_proj", upProj);
  child("down_proj", downProj);
}

mx::Array SwitchGLU::operator()(const mx::Array& input, const mx::Array& indices) const {
  // The last 1 makes each token a one-row matrix; the one before it broadcasts over the k experts.
  auto x = mx::expandDims(input, {-2, -3});  // [B, T, 1, 1, inputDims]
  // Counts pairs, not tokens: 32 tokens with k = 2 reach 64 and are sorted, 31 tokens are not.
  const bool sort = indices.size() >= 64;
  mx::Array idx = indices;
  std::optional<mx::Array> inverse, rows;
  if (sort) {
    auto [sx, si, inv] = gatherSort(x, indices);
    x = sx;
    idx = si;
    inverse = inv;
    // Pair i takes sorted row i in all three banks: one list, made once, so the gate and up
    // products are ready together and share one pass.
    rows = mx::arange(0, static_cast<int>(indices.size()), 1, mx::uint32);
  }
  auto up = (*upProj)(x, idx, sort, rows);
  auto gate = (*gateProj)(x, idx, sort, rows);
  auto inner = activation ? mx::multiply(activation(gate), up) : mx::fused::siluMultiply(gate, up);
  auto y = (*downProj)(inner, idx, sort, rows);
  // Turns [pairs, 1, inputDims] back into [B, T, k, 1, inputDims], so both paths meet in the same
  // shape before the one-row axis is dropped.
  if (sort) y = scatterUnsort(y, *inverse, indices.shape());
  return mx::squeeze(y, -2);
}

}  // namespace lm
