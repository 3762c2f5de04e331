#pragma once
// The GraniteMoeHybrid architecture ("granitemoehybrid"): "layer_types" gives each layer a
// Mamba-2 mixer ("mamba") or a grouped-query attention ("attention"), and every layer ends in
// routed experts plus an always-active shared MLP (when experts are configured) or a dense
// gated MLP. Embeddings are scaled by "embedding_multiplier", attention scores by
// "attention_multiplier", both residual branches by "residual_multiplier", and the logits are
// divided by "logits_scaling". Every layer has a cache: a MambaCache or a key-value cache.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lm/common/JSONDecoder.h"
#include "lm/models/DecoderKit.h"
#include "lm/models/HybridKit.h"
#include "lm/models/MoEKit.h"

namespace lm {

struct GraniteMoeHybridConfiguration {
  std::string modelType = "granitemoehybrid";        // "model_type"
  std::int64_t vocabularySize = 0;                   // "vocab_size"
  std::int64_t hiddenSize = 0;                       // "hidden_size"
  std::int64_t intermediateSize = 0;                 // "intermediate_size"
  std::int64_t hiddenLayers = 0;                     // "num_hidden_layers" (sanitising only)
  std::int64_t maxPositionEmbeddings = 0;            // "max_position_embeddings"
  std::int64_t attentionHeads = 0;                   // "num_attention_heads"
  std::int64_t kvHeads = 0;                          // "num_key_value_heads"
  bool attentionBias = false;                        // "attention_bias"
  float embeddingMultiplier = 1.0f;                  // "embedding_multiplier"
  float attentionMultiplier = 1.0f;                  // "attention_multiplier"
  float logitsScaling = 1.0f;                        // "logits_scaling"
  float residualMultiplier = 1.0f;                   // "residual_multiplier"
  std::vector<std::string> layerTypes;               // "layer_types"
  float rmsNormEps = 1e-6f;                          // "rms_norm_eps"
  float ropeTheta = 10000.0f;                        // "rope_theta"
  std::optional<std::int64_t> numLocalExperts;       // "num_local_experts"
  std::optional<std::int64_t> numExpertsPerToken;    // "num_experts_per_tok"
  std::optional<std::int64_t> sharedIntermediateSize;  // "shared_intermediate_size"
  std::optional<std::int64_t> mambaHeads;            // "mamba_n_heads"
  std::optional<std::int64_t> mambaHeadDim;          // "mamba_d_head"
  std::optional<bool> mambaProjBias;                 // "mamba_proj_bias"
  std::optional<std::int64_t> mambaStateDim;         // "mamba_d_state"
  std::optional<std::int64_t> mambaConvKernel;       // "mamba_d_conv"
  std::optional<std::int64_t> mambaGroups;           // "mamba_n_groups"
  std::optional<bool> mambaConvBias;                 // "mamba_conv_bias"
  bool mlpBias = false;                              // "mlp_bias"
  std::string positionEmbeddingType = "rope";        // "position_embedding_type"
  bool tieWordEmbeddings = true;                     // "tie_word_embeddings"
  std::optional<std::vector<float>> timeStepLimit;   // "time_step_limit"

  // Experts are configured: "num_local_experts" present and above 0.
  bool useMoE() const { return numLocalExperts && *numLocalExperts > 0; }
  // The mixer's clipping range: the first and last entry of "time_step_limit", else
  // (0.001, 100).
  TimeStepLimit stepLimit() const;

  static GraniteMoeHybridConfiguration decode(const JsonReader& reader);
  nlohmann::json encode() const;
};

enum class GraniteMoeHybridLayerType { mamba, attention };

// The shared MLP of an expert layer: output_linear(silu(a) · b) with (a, b) the halves of
// input_linear(x).
class GraniteMoeHybridSharedMLP : public FeedForwardLayer {
 public:
  explicit GraniteMoeHybridSharedMLP(const GraniteMoeHybridConfiguration& configuration);
  mx::Array operator()(const mx::Array& x) const override;
  std::shared_ptr<mx::nn::Linear> inputLinear, outputLinear;
};

class GraniteMoeHybridLayer : public mx::nn::Module {
 public:
  // `type` is "mamba" or "attention"; anything else throws ModelArchitectureError
  // "Unknown layer type: " and the string.
  GraniteMoeHybridLayer(const GraniteMoeHybridConfiguration& configuration, const std::string& type);
  // `cache` is the layer's checked cache (a MambaCache for a mamba layer) or null.
  mx::Array operator()(const mx::Array& x, const AttentionMask& attentionMask, const std::optional<mx::Array>& ssmMask,
                       KVCache* cache) const;

  GraniteMoeHybridLayerType layerType;
  float residualMultiplier;
  std::shared_ptr<DecoderNorm> inputLayerNorm, postAttentionLayerNorm;
  std::shared_ptr<DecoderAttention> selfAttention;    // attention layers
  std::shared_ptr<Mamba2Mixer> mamba;                 // mamba layers
  std::shared_ptr<SparseMoEBlock> blockSparseMoE;     // with experts
  std::shared_ptr<GraniteMoeHybridSharedMLP> sharedMLP;  // with experts
  std::shared_ptr<GatedMLP> mlp;                      // without experts
};

class GraniteMoeHybridModelInner : public mx::nn::Module {
 public:
  explicit GraniteMoeHybridModelInner(const GraniteMoeHybridConfiguration& configuration);
  // A given, non-empty list holds one cache per layer: a MambaCache for a mamba layer, a
  // key-value cache for an attention layer (ModelArchitectureError naming the layer
  // otherwise, and for a shorter list).
  mx::Array operator()(const mx::Array& tokens, KVCacheList* cache) const;

  std::shared_ptr<mx::nn::Embedding> embedTokens;
  std::vector<std::shared_ptr<GraniteMoeHybridLayer>> layers;
  std::shared_ptr<DecoderNorm> norm;
  float embeddingMultiplier;
  std::optional<std::size_t> firstAttentionIndex, firstMambaIndex;
};

class GraniteMoeHybridModel : public LLMModel, public KVCacheDimensionProvider {
 public:
  explicit GraniteMoeHybridModel(const GraniteMoeHybridConfiguration& configuration);
  mx::Array operator()(const mx::Array& tokens, KVCacheList* cache) override;
  // A MambaCache per mamba layer and a KVCacheSimple per attention layer; the parameters are
  // not consulted.
  KVCacheList newCache(const std::optional<GenerateParameters>& parameters) override;
  using LanguageModel::sanitize;
  // Drops lm_head when tied; conv weights [C, 1, K] become [C, K, 1]; a dense model's
  // shared_mlp.input_linear / output_linear become mlp.gate_proj + up_proj / down_proj; an
  // expert model's packed block_sparse_moe.input_linear / output_linear, or its per-expert
  // block_sparse_moe.experts.<e>.{gate,up,down}_proj, become the switch_mlp banks (weights,
  // scales and biases alike; a missing expert throws ModelArchitectureError).
  WeightMap sanitize(WeightMap weights) override;
  std::vector<int> kvHeads() const override { return kvHeads_; }
  std::vector<mx::nn::Module*> loraLayers() override;

  int vocabularySize;
  float logitsScaling;
  GraniteMoeHybridConfiguration configuration;
  std::shared_ptr<GraniteMoeHybridModelInner> model;
  std::shared_ptr<mx::nn::Linear> lmHead;  // null when tied

 private:
  std::vector<int> kvHeads_;
};

}  // namespace lm
