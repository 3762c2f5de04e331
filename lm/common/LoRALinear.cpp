/*
 * Wraps plain and quantized linear layers with trainable low-rank corrections and turns them back
 * into ordinary layers. Each constructor takes over the wrapped layer's arrays, registers them
 * beside fresh adapter arrays and freezes last, so that the adapter arrays stay trainable. The
 * LoRA forward calls add the correction to the base output without merging weights; the DoRA ones
 * also build the adapted weight, because they need its row norms. fused() bakes the same
 * correction into a new weight, and reverted() drops it.
 */
#include "lm/common/LoRALinear.h"

#include <algorithm>
#include <cmath>

#include "platform/mlx/Ops.h"
#include "platform/mlx/Quantized.h"
#include "platform/mlx/Random.h"

namespace lm {

namespace {

// loraA uniform in ±1/√in (float32, the library's default random state); loraB zeros.
mx::Array initialA(int in, int rank) {
  // For in = 1024 the bound is 1/32 = 0.03125.
  const float a = 1.0f / std::sqrt(static_cast<float>(in));
  return mx::random::uniform(-a, a, {in, rank});
}

// Euclidean norm of each row: [out, in] -> [out].
mx::Array rowNorms(const mx::Array& w) { return mx::sqrt(mx::sum(mx::square(w), 1)); }

// ((scale · loraBᵀ) in t) · (loraAᵀ in t): the adapter as an [out, in] weight.
mx::Array delta(const mx::Array& loraA, const mx::Array& loraB, float scale, mx::Dtype t) {
  // The transposes give [out, rank] · [rank, in], the layout of a linear weight. Both factors are
  // cast to t first, so adding the product to a weight of that type keeps its dtype.
  return mx::matmul(mx::astype(mx::multiply(mx::transpose(loraB), scale), t),
                    mx::astype(mx::transpose(loraA), t));
}

// The adapter term (x · loraA) · loraB, through the rank.
mx::Array lowRank(const mx::Array& x, const mx::Array& loraA, const mx::Array& loraB) {
  // Multiplying by loraA first keeps the intermediate at [..., rank]; no [in, out] matrix is
  // built.
  return mx::matmul(mx::matmul(x, loraA), loraB);
}

// DoRA's output rescaling: y + s·z, times magnitude / ‖rows of the adapted weight‖.
mx::Array doraOutput(mx::Array y, const mx::Array& x, const mx::Array& base, const mx::Array& loraA,
                     const mx::Array& loraB, const mx::Array& magnitude, float scale,
                     const std::optional<mx::Array>& bias) {
  // y must arrive without the bias: the rescaling belongs to the weight alone, so the bias is
  // added after it.
  mx::Array z = lowRank(x, loraA, loraB);
  y = mx::add(y, mx::astype(mx::multiply(z, scale), x.dtype()));
  mx::Array adapted =
      mx::add(base, mx::matmul(mx::multiply(mx::transpose(loraB), scale), mx::transpose(loraA)));
  // Despite its name this is the whole factor, one per output. With magnitude 5 and an adapted row
  // (6, 8) of norm 10, that output is multiplied by 0.5.
  mx::Array denominator = mx::divide(magnitude, rowNorms(adapted));
  y = mx::multiply(y, mx::astype(denominator, x.dtype()));
  return bias ? mx::add(y, *bias) : y;
}

mx::Array doraFusedWeight(const mx::Array& base, const mx::Array& loraA, const mx::Array& loraB,
                          const mx::Array& magnitude, float scale) {
  mx::Array adapted = mx::add(base, delta(loraA, loraB, scale, base.dtype()));
  // The [out, 1] shape makes the factor scale whole rows; a flat [out] would broadcast along the
  // columns instead.
  mx::Array factor = mx::reshape(mx::divide(magnitude, rowNorms(adapted)), {-1, 1});
  return mx::multiply(adapted, factor);
}

mx::Array dequantized(const mx::nn::QuantizedLinear& q) {
  return mx::dequantize(q.weight, q.scales, q.biases, q.groupSize, q.bits, q.mode);
}

std::shared_ptr<mx::nn::Linear> requantized(const mx::Array& w, const mx::nn::QuantizedLinear& q) {
  // Affine quantization returns weight, scales and biases in this order, and all three are handed
  // on. The bias passes through unquantized.
  auto parts = mx::quantize(w, q.groupSize, q.bits, mx::QuantizationMode::affine);
  return mx::nn::QuantizedLinear::fromArrays(parts[0], parts[1], parts[2], q.bias, q.groupSize,
                                             q.bits, mx::QuantizationMode::affine);
}

// Takes the list by value, so the caller's keys stay intact. Names are compared whole: a dotted
// path ending in "lora_a" is not removed.
std::vector<std::string> without(std::vector<std::string> keys,
                                 std::initializer_list<const char*> adapterKeys) {
  keys.erase(std::remove_if(keys.begin(), keys.end(),
                            [&](const std::string& k) {
                              for (const char* a : adapterKeys) {
                                if (k == a) return true;
                              }
                              return false;
                            }),
             keys.end());
  return keys;
}

}  // namespace

std::vector<std::string> filterFreezeKeys(const std::vector<std::string>& keys) {
  return without(keys, {"lora_a", "lora_b", "m"});
}

std::shared_ptr<mx::nn::Linear> LoRALayer::reverted() const {
  // The quantized test comes first because a quantized layer is also a Linear, and the plain
  // branch would pass on its packed weight as if it were an ordinary one. The casts go sideways
  // from LoRALayer, so an implementing class must also derive from Linear.
  if (auto* q = dynamic_cast<const mx::nn::QuantizedLinear*>(this)) {
    return mx::nn::QuantizedLinear::fromArrays(q->weight, q->scales, q->biases, q->bias,
                                               q->groupSize, q->bits, q->mode);
  }
  auto* l = dynamic_cast<const mx::nn::Linear*>(this);
  return mx::nn::Linear::fromArrays(l->weight, l->bias);
}

// ---- LoRALinear ----
LoRALinear::LoRALinear(int inputDims, int outputDims, int rank, bool, float scale,
                       const mx::nn::Linear& linear)
    : mx::nn::Linear(NoInit{}), scale(scale), loraA(initialA(inputDims, rank)),
      loraB(mx::zeros({rank, outputDims})) {
  // loraB starts at zero, so the correction is zero until the adapter arrays are trained or
  // loaded.
  weight = linear.weight;
  bias = linear.bias;
  parameter("weight", weight);
  parameter("bias", bias);
  parameter("lora_a", loraA);
  parameter("lora_b", loraB);
  // Comes after the registrations because freeze() takes its default keys from ownParameterKeys().
  // Called from a constructor, it runs this class's version, which spares the adapter arrays.
  freeze();
}

std::shared_ptr<mx::nn::Linear> LoRALinear::from(const mx::nn::Linear& linear, int rank, float scale) {
  if (auto* q = dynamic_cast<const mx::nn::QuantizedLinear*>(&linear)) {
    return QLoRALinear::from(*q, rank, scale);
  }
  // A weight is [out, in], so shape(1) is the input size. A [4096, 1024] weight at rank 8 gets
  // loraA [1024, 8] and loraB [8, 4096].
  return std::make_shared<LoRALinear>(linear.weight.shape(1), linear.weight.shape(0), rank, false,
                                      scale, linear);
}

mx::Array LoRALinear::operator()(const mx::Array& x) const {
  // Only the base product sees x in the weight's dtype; the low-rank term uses x as given, and the
  // addition promotes if the two differ.
  mx::Array y = mx::nn::Linear::operator()(mx::astype(x, weight.dtype()));
  return mx::add(y, mx::multiply(lowRank(x, loraA, loraB), scale));
}

void LoRALinear::freeze(bool recurse, const std::optional<std::vector<std::string>>& keys) {
  // An explicit key list is always passed down, even when the caller gave none, so that the
  // adapter arrays can be left out. They are dropped from a caller's list too.
  Module::freeze(recurse, without(keys.value_or(ownParameterKeys()), {"lora_a", "lora_b"}));
}

std::shared_ptr<mx::nn::Linear> LoRALinear::fused() const {
  return mx::nn::Linear::fromArrays(mx::add(weight, delta(loraA, loraB, scale, weight.dtype())), bias);
}

// ---- QLoRALinear ----
QLoRALinear::QLoRALinear(int inputDims, int outputDims, int rank, bool, float scale,
                         const mx::nn::QuantizedLinear& linear)
    : mx::nn::QuantizedLinear(NoInit{}, linear.groupSize, linear.bits, linear.mode),
      scale(scale), loraA(initialA(inputDims, rank)), loraB(mx::zeros({rank, outputDims})) {
  weight = linear.weight;
  scales = linear.scales;
  biases = linear.biases;
  bias = linear.bias;
  parameter("weight", weight);
  parameter("scales", scales);
  parameter("biases", biases);
  parameter("bias", bias);
  parameter("lora_a", loraA);
  parameter("lora_b", loraB);
  freeze();
}

std::shared_ptr<mx::nn::Linear> QLoRALinear::from(const mx::nn::QuantizedLinear& linear, int rank,
                                                  float scale) {
  // The packed weight's second dimension counts 32-bit words, not inputs: 1024 inputs at 4 bits
  // take 128 words. inputDims() therefore supplies the input size, while shape(0) is still the
  // output size.
  return std::make_shared<QLoRALinear>(linear.inputDims(), linear.weight.shape(0), rank, false,
                                       scale, linear);
}

mx::Array QLoRALinear::operator()(const mx::Array& x) const {
  // The cast follows the scales because the packed weight has an integer dtype.
  mx::Array y = mx::nn::QuantizedLinear::operator()(mx::astype(x, scales.dtype()));
  return mx::add(y, mx::multiply(lowRank(x, loraA, loraB), scale));
}

void QLoRALinear::freeze(bool recurse, const std::optional<std::vector<std::string>>& keys) {
  Module::freeze(recurse, without(keys.value_or(ownParameterKeys()), {"lora_a", "lora_b"}));
}

std::shared_ptr<mx::nn::Linear> QLoRALinear::fused() const {
  // The correction cannot be added to packed words, so the weight is expanded, adjusted and
  // quantized again. That rounds anew, so the fused layer only approximates this layer's output.
  mx::Array w = dequantized(*this);
  return requantized(mx::add(w, delta(loraA, loraB, scale, w.dtype())), *this);
}

// ---- DoRALinear ----
DoRALinear::DoRALinear(const mx::nn::Linear& linear, int rank, float scale)
    : mx::nn::Linear(NoInit{}), scale(scale), loraA(initialA(linear.weight.shape(1), rank)),
      loraB(mx::zeros({rank, linear.weight.shape(0)})), magnitude(rowNorms(linear.weight)) {
  // The magnitude starts as the base weight's row norms, 5 for a row (3, 4). With loraB at zero
  // the rescaling factor is then 1 for a nonzero row, and the layer starts out giving the base
  // output.
  weight = linear.weight;
  bias = linear.bias;
  parameter("weight", weight);
  parameter("bias", bias);
  parameter("lora_a", loraA);
  parameter("lora_b", loraB);
  parameter("m", magnitude);
  freeze();
}

std::shared_ptr<mx::nn::Linear> DoRALinear::from(const mx::nn::Linear& linear, int rank, float scale) {
  if (auto* q = dynamic_cast<const mx::nn::QuantizedLinear*>(&linear)) {
    return std::make_shared<QDoRALinear>(*q, rank, scale);
  }
  return std::make_shared<DoRALinear>(linear, rank, scale);
}

mx::Array DoRALinear::operator()(const mx::Array& x) const {
  // The product is written out instead of calling Linear's operator, which would add the bias
  // before the rescaling.
  mx::Array y = mx::matmul(x, mx::transpose(weight));
  return doraOutput(y, x, weight, loraA, loraB, magnitude, scale, bias);
}

void DoRALinear::freeze(bool recurse, const std::optional<std::vector<std::string>>& keys) {
  // Unlike the LoRA kinds, this also keeps "m" out of the frozen keys, so the magnitudes can
  // learn.
  Module::freeze(recurse, filterFreezeKeys(keys.value_or(ownParameterKeys())));
}

std::shared_ptr<mx::nn::Linear> DoRALinear::fused() const {
  return mx::nn::Linear::fromArrays(doraFusedWeight(weight, loraA, loraB, magnitude, scale), bias);
}

// ---- QDoRALinear ----
QDoRALinear::QDoRALinear(const mx::nn::QuantizedLinear& linear, int rank, float scale)
    : mx::nn::QuantizedLinear(NoInit{}, linear.groupSize, linear.bits, linear.mode),
      scale(scale), loraA(initialA(linear.inputDims(), rank)),
      loraB(mx::zeros({rank, linear.weight.shape(0)})), magnitude(rowNorms(dequantized(linear))) {
  // The magnitude was taken from the dequantized weight, since norms of packed words would mean
  // nothing.
  weight = linear.weight;
  scales = linear.scales;
  biases = linear.biases;
  bias = linear.bias;
  parameter("weight", weight);
  parameter("scales", scales);
  parameter("biases", biases);
  parameter("bias", bias);
  parameter("lora_a", loraA);
  parameter("lora_b", loraB);
  parameter("m", magnitude);
  freeze();
}

mx::Array QDoRALinear::operator()(const mx::Array& x) const {
  // The true argument multiplies by the transposed weight, taking [..., in] to [..., out]; the
  // bias is again left to doraOutput.
  mx::Array y = mx::quantizedMatmul(x, weight, scales, biases, true, groupSize, bits, mode);
  // The base weight is dequantized on each call, because the row norms need it in full.
  return doraOutput(y, x, dequantized(*this), loraA, loraB, magnitude, scale, bias);
}

void QDoRALinear::freeze(bool recurse, const std::optional<std::vector<std::string>>& keys) {
  Module::freeze(recurse, filterFreezeKeys(keys.value_or(ownParameterKeys())));
}

std::shared_ptr<mx::nn::Linear> QDoRALinear::fused() const {
  // Rescaling comes before quantizing, so the stored rows match the magnitudes only up to
  // rounding.
  return requantized(doraFusedWeight(dequantized(*this), loraA, loraB, magnitude, scale), *this);
}

}  // namespace lm
