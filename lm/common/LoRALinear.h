#pragma once
// Low-rank adapter layers. Each wraps a linear layer (plain or quantized), holds the wrapped
// layer's arrays (the same arrays, not copies) and adds a trainable correction
// scale · (x · loraA) · loraB; the weight-decomposed kinds also learn one magnitude per
// output row, to which the adapted weight's rows are rescaled.
//
//   auto adapted = lm::LoRALinear::from(model.layer, 8, 20.0f);  // LoRALinear or QLoRALinear
//   mx::Array y = (*adapted)(x);           // the base output until the arrays are trained
//   auto plain = dynamic_cast<lm::LoRALayer&>(*adapted).fused(); // adapter folded in
//
// Parameter keys: "lora_a" [in, rank], "lora_b" [rank, out], and "m" [out] for DoRA. Freezing
// an adapter layer never freezes these. Not thread-safe: used by whoever holds the model.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/mlx/Array.h"
#include "platform/mlx/nn/Layers.h"

namespace lm {

class LoRALayer {
 public:
  virtual ~LoRALayer() = default;
  // A plain linear or quantized linear layer with the adapter folded into its weight; the
  // quantized kinds re-quantize in the affine mode with their group size and bits.
  virtual std::shared_ptr<mx::nn::Linear> fused() const = 0;
  // The base layer without the adapter (the same arrays, in the base layer's own mode).
  virtual std::shared_ptr<mx::nn::Linear> reverted() const;
};

class LoRALinear : public mx::nn::Linear, public LoRALayer {
 public:
  // `bias` is ignored: the bias is the wrapped layer's.
  LoRALinear(int inputDims, int outputDims, int rank, bool bias, float scale,
             const mx::nn::Linear& linear);
  // QLoRALinear for a quantized layer, else LoRALinear over the layer's (out, in).
  static std::shared_ptr<mx::nn::Linear> from(const mx::nn::Linear& linear, int rank, float scale);

  mx::Array operator()(const mx::Array& x) const override;
  void freeze(bool recurse = true,
              const std::optional<std::vector<std::string>>& keys = std::nullopt) override;
  std::shared_ptr<mx::nn::Linear> fused() const override;
  std::string name() const override { return "LoRALinear"; }

  float scale;
  mx::Array loraA, loraB;
};

class QLoRALinear : public mx::nn::QuantizedLinear, public LoRALayer {
 public:
  QLoRALinear(int inputDims, int outputDims, int rank, bool bias, float scale,
              const mx::nn::QuantizedLinear& linear);
  static std::shared_ptr<mx::nn::Linear> from(const mx::nn::QuantizedLinear& linear, int rank,
                                              float scale);

  mx::Array operator()(const mx::Array& x) const override;
  void freeze(bool recurse = true,
              const std::optional<std::vector<std::string>>& keys = std::nullopt) override;
  std::shared_ptr<mx::nn::Linear> fused() const override;
  std::string name() const override { return "QLoRALinear"; }

  float scale;
  mx::Array loraA, loraB;
};

class DoRALinear : public mx::nn::Linear, public LoRALayer {
 public:
  DoRALinear(const mx::nn::Linear& linear, int rank, float scale);
  // QDoRALinear for a quantized layer, else DoRALinear.
  static std::shared_ptr<mx::nn::Linear> from(const mx::nn::Linear& linear, int rank, float scale);

  mx::Array operator()(const mx::Array& x) const override;
  void freeze(bool recurse = true,
              const std::optional<std::vector<std::string>>& keys = std::nullopt) override;
  std::shared_ptr<mx::nn::Linear> fused() const override;
  std::string name() const override { return "DoRALinear"; }

  float scale;
  mx::Array loraA, loraB, magnitude;
};

class QDoRALinear : public mx::nn::QuantizedLinear, public LoRALayer {
 public:
  QDoRALinear(const mx::nn::QuantizedLinear& linear, int rank, float scale);

  mx::Array operator()(const mx::Array& x) const override;
  void freeze(bool recurse = true,
              const std::optional<std::vector<std::string>>& keys = std::nullopt) override;
  std::shared_ptr<mx::nn::Linear> fused() const override;
  std::string name() const override { return "QDoRALinear"; }

  float scale;
  mx::Array loraA, loraB, magnitude;
};

// `keys` without "lora_a", "lora_b" and "m".
std::vector<std::string> filterFreezeKeys(const std::vector<std::string>& keys);

}  // namespace lm
