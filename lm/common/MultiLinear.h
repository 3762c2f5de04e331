#pragma once
// Per-head linear layers: one matrix per head, applied head by head to inputs that carry the
// head axis, and their quantized form (the loader swaps one in where the weights carry
// ".scales").
//
//   MultiLinear embed(16, 64, 4);       // 4 heads, 16 -> 64 each
//   auto y = embed(x);                  // x [B, 4, L, 16] -> [B, 4, L, 64]

#include <optional>
#include <string>

#include "platform/mlx/Array.h"
#include "platform/mlx/Quantized.h"
#include "platform/mlx/nn/Module.h"

namespace lm {

// "weight" [heads, outputDims, inputDims].
class MultiLinear : public mx::nn::Module {
 public:
  MultiLinear(int inputDims, int outputDims, int numHeads);
  MultiLinear(int inputDims, int outputDims, int numHeads, mx::Array weight);
  // x [..., heads, L, inputDims] -> [..., heads, L, outputDims].
  virtual mx::Array operator()(const mx::Array& x) const;
  bool hasQuantizedForm() const override { return true; }
  mx::nn::ModulePtr toQuantized(int groupSize, int bits, mx::QuantizationMode mode) const override;
  std::string name() const override { return "MultiLinear"; }

  int inputDims, outputDims, numHeads;
  mx::Array weight;
};

// Packed "weight", "scales" and (affine) "biases" per head. Frozen.
class QuantizedMultiLinear : public MultiLinear {
 public:
  QuantizedMultiLinear(const MultiLinear& source, int groupSize, int bits,
                       mx::QuantizationMode mode = mx::QuantizationMode::affine);
  // x [..., heads, L, inputDims]: one gathered product pairs every head's rows with that
  // head's matrix (its index arrays made once), so a decode step adds three nodes.
  mx::Array operator()(const mx::Array& x) const override;
  bool hasQuantizedForm() const override { return false; }
  mx::nn::ModulePtr toQuantized(int, int, mx::QuantizationMode) const override { return nullptr; }
  std::string name() const override { return "QuantizedMultiLinear"; }

  mx::Array scales;
  std::optional<mx::Array> biases;
  int groupSize, bits;
  mx::QuantizationMode mode;

 private:
  mx::Array heads_;  // 0 ... numHeads - 1, uint32, evaluated
};

}  // namespace lm
