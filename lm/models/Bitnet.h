#pragma once
// The BitNet architecture ("bitnet"): a Llama-shaped decoder whose seven projections per
// layer are ternary linear layers (weights −1, 0, +1 packed four to a byte, one scale per
// layer), with an RMS sub-norm before o_proj and before down_proj and a squared-ReLU gate.
//
//   BitLinear proj(2048, 2048, /*bias=*/false, /*invertWeightScales=*/false);
//   auto y = proj(x);   // x [..., 2048] -> [..., 2048] in weight_scale's dtype
//
// The ternary product runs on the CPU without unpacking the weights (BitLinearKernel.h);
// bitLinearReference computes the same with plain array operations.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lm/common/JSONDecoder.h"
#include "lm/models/DecoderKit.h"
#include "lm/models/LLMModel.h"

namespace lm {

// Linear layer with packed ternary weights: "weight" uint8 [outFeatures / 4, inFeatures],
// byte [r, c] holding rows r, r + Q, r + 2Q, r + 3Q (Q = outFeatures / 4) in its bit pairs
// from the lowest, code v meaning v − 1; "weight_scale" whose first element scales the
// product (divides it when invertWeightScales); optional float32 "bias". The product sums in
// float32 and rounds once to weight_scale's dtype; the bias is added after. Loading never
// quantizes this layer.
class BitLinear : public mx::nn::Module {
 public:
  // Both widths must be positive multiples of 4 (ModelArchitectureError otherwise).
  BitLinear(int inFeatures, int outFeatures, bool bias = false, bool invertWeightScales = false);
  // x [..., inFeatures] (at least two axes) -> [..., outFeatures]. An input whose last axis is
  // not the packed column count, or packed weights that are not uint8 [outFeatures / 4, in],
  // throw ModelArchitectureError before anything is read.
  mx::Array operator()(const mx::Array& x) const;
  std::string name() const override { return "BitLinear"; }
  // The refusals of operator() for input x, nothing computed.
  void checkCall(const mx::Array& x) const;

  int inFeatures, outFeatures;
  bool invertWeightScales;
  mx::Array weight;
  std::optional<mx::Array> bias;
  mx::Array weightScale;
};

// The steps around the ternary products that may run in their node, each giving the bits of
// its own array operation.
struct BitLinearSteps {
  // Applied to x first: in the product node for an RMS norm whose weight has x's dtype, as
  // its own operation otherwise.
  const DecoderNorm* norm = nullptr;
  // Added to the result of a single layer: residual + layer(x), in the node where the residual
  // has the result's shape and dtype and the layer no bias.
  std::optional<mx::Array> residual;
};

// The layers' products of one input x, in one node and one pass over the worker pool (the
// layers read the same rows): each result is the layer's own operator()(x), bit for bit. The
// refusals of operator(), for any of the layers, come before anything is built; a residual
// with more than one layer is refused (std::invalid_argument).
std::vector<mx::Array> bitLinearGroup(const std::vector<const BitLinear*>& layers, const mx::Array& x,
                                      const BitLinearSteps& steps = {});

// The ternary product by plain operations: the codes unpacked with the bitwise operations
// into a float32 matrix, multiplied, scaled and rounded to weightScale's dtype (no bias).
// x [rows, in] of any float dtype; packed uint8 [out / 4, in].
mx::Array bitLinearReference(const mx::Array& x, const mx::Array& packed, const mx::Array& weightScale,
                             bool invertWeightScales);

struct BitnetConfiguration {
  std::string modelType = "bitnet";              // "model_type"
  std::int64_t hiddenSize = 0;                   // "hidden_size"
  std::int64_t hiddenLayers = 0;                 // "num_hidden_layers"
  std::int64_t intermediateSize = 0;             // "intermediate_size"
  std::int64_t attentionHeads = 0;               // "num_attention_heads"
  std::optional<std::int64_t> headDimensions;    // "head_dim", else hidden / heads
  float rmsNormEps = 0;                          // "rms_norm_eps"
  std::int64_t vocabularySize = 0;               // "vocab_size"
  std::int64_t kvHeads = 0;                      // "num_key_value_heads", else attentionHeads
  std::optional<std::int64_t> maxPositionEmbeddings;  // "max_position_embeddings"
  float ropeTheta = 10000.0f;                    // "rope_theta"
  bool ropeTraditional = false;                  // "rope_traditional"
  std::optional<RopeScalingConfig> ropeScaling;  // "rope_scaling"
  bool tieWordEmbeddings = true;                 // "tie_word_embeddings"
  bool attentionBias = false;                    // "attention_bias": q, k, v and o projections
  bool mlpBias = false;                          // "mlp_bias": gate, up and down projections

  static BitnetConfiguration decode(const JsonReader& reader);
  nlohmann::json encode() const;
};

class BitnetAttention : public mx::nn::Module {
 public:
  BitnetAttention(const DecoderSpec& spec, bool bias, std::shared_ptr<const RopeLayer> rope);
  // `steps`: the norm applied to x first and the residual added to the output
  // (BitLinearSteps).
  mx::Array operator()(const mx::Array& x, const AttentionMask& mask, KVCache* cache,
                       const BitLinearSteps& steps = {}) const;
  std::shared_ptr<BitLinear> wq, wk, wv, wo;
  std::shared_ptr<DecoderNorm> subNorm;  // "attn_sub_norm", over the attention output
  float scale;

 private:
  int heads_, kvHeads_;
  std::shared_ptr<const RopeLayer> rope_;
};

// down_proj(ffn_sub_norm(relu(gate_proj(x))² · up_proj(x))).
class BitnetMLP : public mx::nn::Module {
 public:
  BitnetMLP(const DecoderSpec& spec, bool bias);
  // `steps` as BitnetAttention's.
  mx::Array operator()(const mx::Array& x, const BitLinearSteps& steps = {}) const;
  std::shared_ptr<BitLinear> gate, down, up;
  std::shared_ptr<DecoderNorm> subNorm;  // "ffn_sub_norm", width intermediate_size
};

class BitnetTransformerBlock : public mx::nn::Module {
 public:
  BitnetTransformerBlock(const DecoderSpec& spec, const BitnetConfiguration& c, std::shared_ptr<const RopeLayer> rope);
  mx::Array operator()(const mx::Array& x, const AttentionMask& mask, KVCache* cache) const;
  std::shared_ptr<BitnetAttention> attention;
  std::shared_ptr<BitnetMLP> mlp;
  std::shared_ptr<DecoderNorm> inputLayerNorm, postAttentionLayerNorm;
};

class BitnetModelInner : public mx::nn::Module {
 public:
  BitnetModelInner(const DecoderSpec& spec, const BitnetConfiguration& c);
  // tokens [B, L] -> normalised hidden states; one mask from the first cache.
  mx::Array operator()(const mx::Array& tokens, KVCacheList* cache) const;
  std::shared_ptr<mx::nn::Embedding> embedTokens;
  std::vector<std::shared_ptr<BitnetTransformerBlock>> layers;
  std::shared_ptr<DecoderNorm> norm;
};

class BitnetModel : public LLMModel, public KVCacheDimensionProvider {
 public:
  // Throws ModelArchitectureError for sizes the layers cannot be built from, among them
  // num_attention_heads · head_dim differing from hidden_size (the attention sub-norm has
  // the hidden width), and the rope factory's RopeConfigurationError.
  explicit BitnetModel(const BitnetConfiguration& configuration);
  mx::Array operator()(const mx::Array& tokens, KVCacheList* cache) override;
  using LLMModel::sanitize;
  // Drops the rotary-frequency entries and, when tied, "lm_head.weight".
  WeightMap sanitize(WeightMap weights) override;
  std::vector<int> kvHeads() const override { return kvHeads_; }
  std::vector<mx::nn::Module*> loraLayers() override;

  BitnetConfiguration configuration;
  int vocabularySize;
  std::shared_ptr<BitnetModelInner> model;
  std::shared_ptr<mx::nn::Linear> lmHead;  // null when tied

 private:
  std::vector<int> kvHeads_;
};

}  // namespace lm
