#pragma once
// The expert side of mixture-of-experts blocks: per-expert linear layers that multiply each
// token only by the matrices of the experts chosen for it, their quantized form, a gated
// feed-forward block made of three of them, and the reordering that groups tokens by expert.
//
//   SwitchGLU experts(hidden, intermediate, numExperts, mx::nn::silu);
//   auto y = experts(x, indices);   // x [B, T, hidden], indices [B, T, k] -> [B, T, k, hidden]

#include <functional>
#include <memory>
#include <optional>
#include <tuple>
#include <vector>

#include "platform/mlx/Array.h"
#include "platform/mlx/Quantized.h"
#include "platform/mlx/nn/Module.h"

namespace lm {

// (sorted activations, sorted indices, inverse order): the rows of x repeated once per chosen
// expert and ordered by expert.
std::tuple<mx::Array, mx::Array, mx::Array> gatherSort(const mx::Array& x, const mx::Array& indices);
// The rows of x in their order before sorting; the first axis split into `shape` when given.
mx::Array scatterUnsort(const mx::Array& x, const mx::Array& invOrder,
                        const std::optional<mx::Shape>& shape = std::nullopt);

// "weight" [numExperts, outputDims, inputDims], optional "bias" [numExperts, outputDims].
class SwitchLinear : public mx::nn::Module {
 public:
  SwitchLinear(int inputDims, int outputDims, int numExperts, bool bias = true);
  SwitchLinear(int inputDims, int outputDims, int numExperts, mx::Array weight, std::optional<mx::Array> bias);

  // `rows`, when given, names the row of x each pair multiplies (by default pair i takes x's
  // i-th matrix); one list shared by several banks lets their products run together.
  virtual mx::Array operator()(const mx::Array& x, const mx::Array& indices, bool sortedIndices = false,
                               const std::optional<mx::Array>& rows = std::nullopt) const;
  // The loader swaps a bank for its quantized form where the weights carry ".scales".
  bool hasQuantizedForm() const override { return true; }
  mx::nn::ModulePtr toQuantized(int groupSize, int bits, mx::QuantizationMode mode) const override;
  std::shared_ptr<SwitchLinear> toQuantized(int groupSize, int bits) const;
  std::string name() const override { return "SwitchLinear"; }

  int inputDims;
  int outputDims;
  int numExperts;
  mx::Array weight;
  std::optional<mx::Array> bias;

 protected:
  mx::Array addBias(mx::Array y, const mx::Array& indices) const;
};

// Packed "weight", "scales", "biases" (affine only); the layer bias stays unquantized. Frozen.
class QuantizedSwitchLinear : public SwitchLinear {
 public:
  QuantizedSwitchLinear(const SwitchLinear& source, int groupSize, int bits,
                        mx::QuantizationMode mode = mx::QuantizationMode::affine);

  mx::Array operator()(const mx::Array& x, const mx::Array& indices, bool sortedIndices = false,
                       const std::optional<mx::Array>& rows = std::nullopt) const override;
  bool hasQuantizedForm() const override { return false; }
  mx::nn::ModulePtr toQuantized(int, int, mx::QuantizationMode) const override { return nullptr; }
  std::string name() const override { return "QuantizedSwitchLinear"; }

  mx::Array scales;
  std::optional<mx::Array> biases;
  int groupSize;
  int bits;
  mx::QuantizationMode mode;

 private:
  QuantizedSwitchLinear(const SwitchLinear& source, std::vector<mx::Array> parts, int groupSize, int bits,
                        mx::QuantizationMode mode);
};

// activation(gate_proj(x)) * up_proj(x) through down_proj; an empty activation is SiLU, one
// fused node.
class SwitchGLU : public mx::nn::Module {
 public:
  using Activation = std::function<mx::Array(const mx::Array&)>;
  SwitchGLU(int inputDims, int hiddenDims, int numExperts, Activation activation, bool bias = false);

  // x [B, T, inputDims], indices [B, T, k] -> [B, T, k, inputDims]. From 64 (token, expert)
  // pairs on, tokens are grouped by expert first.
  mx::Array operator()(const mx::Array& x, const mx::Array& indices) const;

  int inputDims;
  int hiddenDims;
  int numExperts;
  Activation activation;
  std::shared_ptr<SwitchLinear> gateProj;
  std::shared_ptr<SwitchLinear> upProj;
  std::shared_ptr<SwitchLinear> downProj;
};

}  // namespace lm
