/*
 * Creates the arrays of each layer, registers them by name with Module and computes the forward
 * pass with the matching array operation. Registration stores the address of a member, so it runs
 * on the finished object, and in the quantized layers it also freezes the packed parts. A float
 * layer turns into a quantized one by passing itself to a static factory of the quantized class.
 * The free quantize function drives this for a whole model: it asks the leaves for replacements,
 * then installs them by path.
 */
#include "platform/mlx/nn/Layers.h"

#include <cmath>

#include "platform/mlx/Error.h"
#include "platform/mlx/Fast.h"
#include "platform/mlx/Ops.h"
#include "platform/mlx/Random.h"
#include "platform/mlx/detail/OpsCommon.h"

namespace mx::nn {

// ---- Linear ----
Linear::Linear(int inputDims, int outputDims, bool withBias) {
  // The bound shrinks with the input width: 4096 inputs give s = 1/64.
  float s = 1.0f / std::sqrt(static_cast<float>(inputDims));
  weight = random::uniform(-s, s, {outputDims, inputDims});
  if (withBias) bias = random::uniform(-s, s, {outputDims});
  parameter("weight", weight);
  // The slot is registered even when the optional is empty. Parameter walks skip it until it holds
  // a value, so a bias assigned later shows up under this name without another registration.
  parameter("bias", bias);
}

Array Linear::operator()(const Array& x) const {
  Array y = matmul(x, transpose(weight));
  return bias ? add(y, *bias) : y;
}

std::shared_ptr<Linear> Linear::fromArrays(Array weight, std::optional<Array> bias) {
  // Uses new because the NoInit constructor is protected and std::make_shared could not call it.
  // That constructor draws no random weight and registers nothing, so both are left to the lines
  // below.
  std::shared_ptr<Linear> l(new Linear(NoInit{}));
  l->weight = std::move(weight);
  l->bias = std::move(bias);
  l->parameter("weight", l->weight);
  l->parameter("bias", l->bias);
  return l;
}

ModulePtr Linear::toQuantized(int groupSize, int bits, QuantizationMode mode) const {
  return QuantizedLinear::fromLinear(*this, groupSize, bits, mode);
}

// The base is built with its own NoInit, so it registers no "weight"; otherwise registerAll would
// add a second entry with the same key.
QuantizedLinear::QuantizedLinear(NoInit, int groupSize, int bits, QuantizationMode mode)
    : Linear(Linear::NoInit{}), groupSize(groupSize), bits(bits), mode(mode) {}

void QuantizedLinear::registerAll() {
  parameter("weight", weight);
  parameter("scales", scales);
  parameter("biases", biases);
  parameter("bias", bias);
  // Packed weights are not trainable; a bias set later stays trainable.
  freeze(false, std::vector<std::string>{"weight", "scales", "biases"});
}

QuantizedLinear::QuantizedLinear(int inputDims, int outputDims, bool withBias,
                                 std::optional<int> gs, std::optional<int> b, QuantizationMode m)
    : QuantizedLinear(NoInit{}, gs.value_or(defaultGroupSize(m)), b.value_or(defaultBits(m)), m) {
  float s = 1.0f / std::sqrt(static_cast<float>(inputDims));
  // The random float weight exists only as input to the packing; the layer keeps just the packed
  // parts.
  auto q = quantize(random::uniform(-s, s, {outputDims, inputDims}), groupSize, bits, mode);
  weight = q[0];
  scales = q[1];
  // Modes that return two parts leave biases empty, and the forward pass hands that empty optional
  // on.
  if (q.size() > 2) biases = q[2];
  if (withBias) bias = zeros({outputDims});
  registerAll();
}

std::shared_ptr<QuantizedLinear> QuantizedLinear::fromLinear(const Linear& linear,
                                                             std::optional<int> gs,
                                                             std::optional<int> b,
                                                             QuantizationMode m) {
  std::shared_ptr<QuantizedLinear> q(new QuantizedLinear(NoInit{}, gs.value_or(defaultGroupSize(m)),
                                                         b.value_or(defaultBits(m)), m));
  auto parts = mx::quantize(linear.weight, q->groupSize, q->bits, m);
  q->weight = parts[0];
  q->scales = parts[1];
  if (parts.size() > 2) q->biases = parts[2];
  // The bias is not packed: it stays in the form the float layer had it and is added after the
  // product.
  q->bias = linear.bias;
  q->registerAll();
  return q;
}

std::shared_ptr<QuantizedLinear> QuantizedLinear::fromArrays(Array weight, Array scales,
                                                             std::optional<Array> biases,
                                                             std::optional<Array> bias,
                                                             int groupSize, int bits,
                                                             QuantizationMode mode) {
  std::shared_ptr<QuantizedLinear> q(new QuantizedLinear(NoInit{}, groupSize, bits, mode));
  q->weight = std::move(weight);
  q->scales = std::move(scales);
  q->biases = std::move(biases);
  q->bias = std::move(bias);
  q->registerAll();
  return q;
}

// At 4 bits, 4096 inputs pack into 512 columns, and 512 * 32 / 4 gives 4096 back. Multiplying
// first matters for widths that do not divide 32: at 6 bits, 768 * 32 / 6 is 4096, while 32 / 6
// alone would truncate to 5.
int QuantizedLinear::inputDims() const { return weight.shape(-1) * 32 / bits; }

Array QuantizedLinear::operator()(const Array& x) const {
  // The true argument asks for the transposed weight, so the result matches the float layer's x @
  // weight.T.
  Array y = quantizedMatmul(x, weight, scales, biases, true, groupSize, bits, mode);
  return bias ? add(y, *bias) : y;
}

// ---- Conv1d ----
Conv1d::Conv1d(int inChannels, int outChannels, int kernelSize, int stride_, int padding_, int dilation_,
               int groups_, bool withBias)
    : stride(stride_), padding(padding_), dilation(dilation_), groups(groups_) {
  // The test for groups below 1 comes first, so the modulo never divides by zero.
  if (groups < 1 || inChannels % groups != 0) {
    throw Error::invalidArgument("Conv1d", "The number of input channels (" + std::to_string(inChannels) +
                                               ") must be divisible by the number of groups (" + std::to_string(groups) + ").");
  }
  // The bound uses the full input channel count even when groups split it: 64 channels and kernel
  // size 4 give 1/16 for any valid groups. The factors are converted before multiplying, so the
  // product cannot overflow an int.
  float s = 1.0f / std::sqrt(static_cast<float>(inChannels) * static_cast<float>(kernelSize));
  weight = random::uniform(-s, s, {outChannels, kernelSize, inChannels / groups});
  if (withBias) bias = zeros({outChannels});
  parameter("weight", weight);
  parameter("bias", bias);
}

Array Conv1d::operator()(const Array& x) const {
  Array y = conv1d(x, weight, stride, padding, dilation, groups);
  return bias ? add(y, *bias) : y;
}

// ---- Embedding ----
Embedding::Embedding(int numEmbeddings, int dims) {
  // With dims = 1024, s is 1/32.
  float s = 1.0f / std::sqrt(static_cast<float>(dims));
  weight = random::normal({numEmbeddings, dims}, float32, std::nullopt, s);
  parameter("weight", weight);
}

// Indexing axis 0 replaces each id by its row, so ids of shape [2, 5] give [2, 5, dims].
Array Embedding::operator()(const Array& ids) const { return take(weight, ids, 0); }
Array Embedding::asLinear(const Array& x) const { return matmul(x, transpose(weight)); }

ModulePtr Embedding::toQuantized(int groupSize, int bits, QuantizationMode mode) const {
  return QuantizedEmbedding::fromEmbedding(*this, groupSize, bits, mode);
}

QuantizedEmbedding::QuantizedEmbedding(NoInit, int groupSize, int bits, QuantizationMode mode)
    : Embedding(Embedding::NoInit{}), groupSize(groupSize), bits(bits), mode(mode) {}

void QuantizedEmbedding::registerAll() {
  parameter("weight", weight);
  parameter("scales", scales);
  parameter("biases", biases);
  // Without a key list, freeze covers only the slots that hold a value at this moment. Biases must
  // therefore be assigned before registerAll runs, or they would stay trainable.
  freeze(false);
}

QuantizedEmbedding::QuantizedEmbedding(int numEmbeddings, int dims, std::optional<int> gs,
                                       std::optional<int> b, QuantizationMode m)
    : QuantizedEmbedding(NoInit{}, gs.value_or(defaultGroupSize(m)), b.value_or(defaultBits(m)),
                         m) {
  float s = 1.0f / std::sqrt(static_cast<float>(dims));
  auto q = quantize(random::normal({numEmbeddings, dims}, float32, std::nullopt, s), groupSize,
                    bits, mode);
  weight = q[0];
  scales = q[1];
  if (q.size() > 2) biases = q[2];
  registerAll();
}

std::shared_ptr<QuantizedEmbedding> QuantizedEmbedding::fromEmbedding(const Embedding& e,
                                                                      std::optional<int> gs,
                                                                      std::optional<int> b,
                                                                      QuantizationMode m) {
  std::shared_ptr<QuantizedEmbedding> q(new QuantizedEmbedding(
      NoInit{}, gs.value_or(defaultGroupSize(m)), b.value_or(defaultBits(m)), m));
  auto parts = mx::quantize(e.weight, q->groupSize, q->bits, m);
  q->weight = parts[0];
  q->scales = parts[1];
  if (parts.size() > 2) q->biases = parts[2];
  q->registerAll();
  return q;
}

// Gathers the packed rows, scales and biases with the same ids, so each row is unpacked with its
// own factors and the rest of the table is not dequantized. Without biases, b stays empty.
Array QuantizedEmbedding::operator()(const Array& ids) const {
  std::optional<Array> b;
  if (biases) b = take(*biases, ids, 0);
  return dequantize(take(weight, ids, 0), take(scales, ids, 0), b, groupSize, bits, mode);
}

Array QuantizedEmbedding::asLinear(const Array& x) const {
  return quantizedMatmul(x, weight, scales, biases, true, groupSize, bits, mode);
}

// ---- Norms and rope ----
RMSNorm::RMSNorm(int dims, float eps) : weight(ones({dims})), eps(eps) {
  parameter("weight", weight);
}
Array RMSNorm::operator()(const Array& x) const { return fast::rmsNorm(x, weight, eps); }

LayerNorm::LayerNorm(int dims, float eps, bool affine, bool withBias) : eps(eps) {
  // With affine off both slots stay empty, whatever withBias says, and the forward pass hands the
  // empty optionals to fast::layerNorm.
  if (affine) {
    weight = ones({dims});
    if (withBias) bias = zeros({dims});
  }
  parameter("weight", weight);
  parameter("bias", bias);
}
Array LayerNorm::operator()(const Array& x) const { return fast::layerNorm(x, weight, bias, eps); }

RoPE::RoPE(int dims, bool traditional, float base, float scale)
    : dims(dims), traditional(traditional), base(base), scale(scale) {}
Array RoPE::operator()(const Array& x, int offset) const {
  return fast::rope(x, dims, traditional, base, scale, offset);
}
Array RoPE::operator()(const Array& x, const Array& offset) const {
  return fast::rope(x, dims, traditional, base, scale, offset);
}

// ---- Quantizing a model ----
void quantize(Module& model, std::optional<int> groupSize, std::optional<int> bits,
              QuantizationMode mode, const QuantizePredicate& predicate) {
  int g = groupSize.value_or(defaultGroupSize(mode));
  int b = bits.value_or(defaultBits(mode));
  // Replacements are collected first and installed after the loop. Installing one can release the
  // old leaf, and the loop still works with raw pointers to the leaves. It also means that an
  // exception from the predicate or from toQuantized leaves the model unchanged.
  std::vector<std::pair<std::string, ModulePtr>> swaps;
  for (auto& [path, m] : model.leafModules()) {
    // Layers that are already quantized answer false here, so a second call leaves them as they
    // are.
    if (!m->hasQuantizedForm()) continue;
    QuantizationSpec spec{g, b, mode};
    if (predicate) {
      auto answer = predicate(path, *m);
      if (!answer) continue;
      // The answer replaces all three settings, mode included; the defaults g and b are not merged
      // into it.
      spec = *answer;
    }
    if (auto q = m->toQuantized(spec.groupSize, spec.bits, spec.mode)) swaps.emplace_back(path, q);
  }
  // updateModule throws when a leaf sits in a slot it cannot replace, such as a child registered
  // by reference or the model itself, whose path is empty. Swaps made before that stay in place.
  for (auto& [path, q] : swaps) model.updateModule(path, q);
}

// ---- Activations ----
Array relu(const Array& x) { return maximum(x, 0); }
Array silu(const Array& x) { return multiply(x, sigmoid(x)); }
Array gelu(const Array& x) {
  // The exact form, x * (1 + erf(x / sqrt(2))) / 2.
  return divide(multiply(x, add(1, erf(divide(x, std::sqrt(2.0))))), 2);
}
// One fused node in place of the eight of 0.5 x (1 + tanh(sqrt(2 / pi) (x + 0.044715 x^3))):
// a Gemma feed-forward runs it over every intermediate activation of every token.
Array geluApprox(const Array& x) { return detail::geluApproxUnary(x); }
Array geluFastApprox(const Array& x) { return multiply(x, sigmoid(multiply(1.702, x))); }
Array logSoftmax(const Array& x, int axis) {
  // Shifting by the maximum keeps the exponentials from overflowing: [1000, 1001] becomes [-1, 0],
  // which gives about [-1.313, -0.313]. The shift cancels between y and its logsumexp, so treating
  // the maximum as a constant does not change the gradient.
  Array y = subtract(x, stopGradient(max(x, axis, true)));
  return subtract(y, logsumexp(y, axis, true));
}
// Equals log(exp(x) + 1), evaluated without forming exp(x) directly, so a large x does not
// overflow.
Array softplus(const Array& x) { return logaddexp(x, 0); }

}  // namespace mx::nn
