#pragma once
// The layers the language models are built from, with MLX's parameter names and defaults.
//
//   auto proj = std::make_shared<mx::nn::Linear>(4096, 1024, false);   // "weight" [1024, 4096]
//   mx::Array y = (*proj)(x);                                          // x @ weight.T
//   auto q = proj->toQuantized(64, 4, mx::QuantizationMode::affine);  // QuantizedLinear
//
// QuantizedLinear is-a Linear and QuantizedEmbedding is-a Embedding, so a slot typed with the
// float layer accepts the quantized one (that is how a model is quantized by path).

#include <optional>

#include "platform/mlx/Array.h"
#include "platform/mlx/Quantized.h"
#include "platform/mlx/nn/Module.h"

namespace mx::nn {

// y = x @ weight.T + bias; weight [outputDims, inputDims], uniform in +-1/sqrt(inputDims).
class Linear : public Module {
 public:
  Linear(int inputDims, int outputDims, bool bias = true);
  virtual Array operator()(const Array& x) const;
  bool hasQuantizedForm() const override { return true; }
  ModulePtr toQuantized(int groupSize, int bits, QuantizationMode mode) const override;
  std::string name() const override { return "Linear"; }
  // A layer holding these arrays (the same arrays, not copies).
  static std::shared_ptr<Linear> fromArrays(Array weight, std::optional<Array> bias);

  Array weight;
  std::optional<Array> bias;

 protected:
  struct NoInit {};
  explicit Linear(NoInit) {}
};

// Parameters "weight" (uint32 packed), "scales", "biases" (affine only) and optional "bias".
class QuantizedLinear : public Linear {
 public:
  QuantizedLinear(int inputDims, int outputDims, bool bias = true,
                  std::optional<int> groupSize = std::nullopt,
                  std::optional<int> bits = std::nullopt,
                  QuantizationMode mode = QuantizationMode::affine);
  // Quantizes a float layer's weight (lazily) and keeps its bias.
  static std::shared_ptr<QuantizedLinear> fromLinear(
      const Linear& linear, std::optional<int> groupSize = std::nullopt,
      std::optional<int> bits = std::nullopt, QuantizationMode mode = QuantizationMode::affine);
  // A layer holding these arrays (not copies); the packed parts are frozen, the bias is not.
  static std::shared_ptr<QuantizedLinear> fromArrays(Array weight, Array scales,
                                                     std::optional<Array> biases,
                                                     std::optional<Array> bias, int groupSize,
                                                     int bits, QuantizationMode mode);
  Array operator()(const Array& x) const override;
  bool hasQuantizedForm() const override { return false; }
  ModulePtr toQuantized(int, int, QuantizationMode) const override { return nullptr; }
  std::string name() const override { return "QuantizedLinear"; }
  // The unpacked input width: packed columns * 32 / bits.
  int inputDims() const;

  Array scales;
  std::optional<Array> biases;
  int groupSize;
  int bits;
  QuantizationMode mode;

 protected:
  // Nothing registered: a subclass registers the arrays it holds.
  QuantizedLinear(NoInit, int groupSize, int bits, QuantizationMode mode);

 private:
  void registerAll();
};

// Rows of weight [numEmbeddings, dims] gathered by integer ids; asLinear is the tied output
// projection x @ weight.T.
class Embedding : public Module {
 public:
  Embedding(int numEmbeddings, int dims);
  virtual Array operator()(const Array& ids) const;
  virtual Array asLinear(const Array& x) const;
  bool hasQuantizedForm() const override { return true; }
  ModulePtr toQuantized(int groupSize, int bits, QuantizationMode mode) const override;
  std::string name() const override { return "Embedding"; }

  Array weight;

 protected:
  struct NoInit {};
  explicit Embedding(NoInit) {}
};

// Gathers packed rows before dequantizing them; asLinear is a quantized matmul.
class QuantizedEmbedding : public Embedding {
 public:
  QuantizedEmbedding(int numEmbeddings, int dims, std::optional<int> groupSize = std::nullopt,
                     std::optional<int> bits = std::nullopt,
                     QuantizationMode mode = QuantizationMode::affine);
  static std::shared_ptr<QuantizedEmbedding> fromEmbedding(
      const Embedding& embedding, std::optional<int> groupSize = std::nullopt,
      std::optional<int> bits = std::nullopt, QuantizationMode mode = QuantizationMode::affine);
  Array operator()(const Array& ids) const override;
  Array asLinear(const Array& x) const override;
  bool hasQuantizedForm() const override { return false; }
  ModulePtr toQuantized(int, int, QuantizationMode) const override { return nullptr; }
  std::string name() const override { return "QuantizedEmbedding"; }

  Array scales;
  std::optional<Array> biases;
  int groupSize;
  int bits;
  QuantizationMode mode;

 private:
  QuantizedEmbedding(NoInit, int groupSize, int bits, QuantizationMode mode);
  void registerAll();
};

// fast::rmsNorm with "weight" (ones).
class RMSNorm : public Module {
 public:
  explicit RMSNorm(int dims, float eps = 1e-5f);
  Array operator()(const Array& x) const;
  std::string name() const override { return "RMSNorm"; }
  Array weight;
  float eps;
};

// fast::layerNorm with "weight" (ones) and "bias" (zeros) when enabled.
class LayerNorm : public Module {
 public:
  explicit LayerNorm(int dims, float eps = 1e-5f, bool affine = true, bool bias = true);
  Array operator()(const Array& x) const;
  std::string name() const override { return "LayerNorm"; }
  std::optional<Array> weight;
  std::optional<Array> bias;
  float eps;
};

// conv1d over channels-last [N, L, in] with "weight" [out, K, in / groups], uniform in
// +-1/sqrt(in·K), and "bias" [out] (zeros) added after the convolution when enabled.
class Conv1d : public Module {
 public:
  Conv1d(int inChannels, int outChannels, int kernelSize, int stride = 1, int padding = 0,
         int dilation = 1, int groups = 1, bool bias = true);
  Array operator()(const Array& x) const;
  std::string name() const override { return "Conv1d"; }
  Array weight;
  std::optional<Array> bias;
  int stride, padding, dilation, groups;
};

// fast::rope with a base; no parameters.
class RoPE : public Module {
 public:
  explicit RoPE(int dims, bool traditional = false, float base = 10000.0f, float scale = 1.0f);
  Array operator()(const Array& x, int offset = 0) const;
  Array operator()(const Array& x, const Array& offset) const;
  std::string name() const override { return "RoPE"; }
  int dims;
  bool traditional;
  float base;
  float scale;
};

// Quantization settings of one layer.
struct QuantizationSpec {
  int groupSize;
  int bits;
  QuantizationMode mode = QuantizationMode::affine;
};

// Decides per leaf (dotted path, module) whether and how to quantize it.
using QuantizePredicate =
    std::function<std::optional<QuantizationSpec>(const std::string&, const Module&)>;

// Replaces every leaf module that has a quantized form (and is not quantized yet) by it.
// Without a predicate every such leaf uses (groupSize, bits, mode); with one, the predicate is
// asked for exactly those leaves, with their dotted paths, and its answer decides (none = keep).
void quantize(Module& model, std::optional<int> groupSize = std::nullopt,
              std::optional<int> bits = std::nullopt,
              QuantizationMode mode = QuantizationMode::affine,
              const QuantizePredicate& predicate = nullptr);

// Activations (scalars weak, so the input dtype is kept).
Array relu(const Array& x);
Array silu(const Array& x);
Array gelu(const Array& x);
Array geluApprox(const Array& x);
Array geluFastApprox(const Array& x);
Array logSoftmax(const Array& x, int axis = -1);
Array softplus(const Array& x);

}  // namespace mx::nn
