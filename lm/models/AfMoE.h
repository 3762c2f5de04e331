#pragma once
// The AfMoE architecture ("afmoe"): "layer_types" makes each layer a sliding-window layer
// with a rotation or a full-attention layer with none; every attention has per-head query/key
// norms and a sigmoid output gate, every layer four RMS norms around its two sub-layers. The
// first num_dense_layers layers have the dense gated MLP, the others a mixture of experts
// whose expert bias steers the choice only, with optional group-limited choice, scaled
// weights and shared experts. The embeddings are scaled by sqrt(hidden) with mup_enabled.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lm/common/JSONDecoder.h"
#include "lm/common/KVCache.h"
#include "lm/common/RoPE.h"
#include "lm/models/DecoderKit.h"
#include "lm/models/LLMModel.h"
#include "platform/mlx/nn/Layers.h"

namespace lm {

struct AfMoEConfiguration {
  std::string modelType = "afmoe";        // "model_type"
  std::int64_t vocabularySize = 200192;   // "vocab_size"
  std::int64_t hiddenSize = 2048;         // "hidden_size"
  std::int64_t intermediateSize = 6144;   // "intermediate_size": the dense layers' width
  std::int64_t moeIntermediateSize = 1024;  // "moe_intermediate_size"
  std::int64_t hiddenLayers = 32;           // "num_hidden_layers"
  std::int64_t attentionHeads = 32;         // "num_attention_heads"
  std::int64_t kvHeads = 4;                 // "num_key_value_heads"
  std::int64_t headDim = 64;                // "head_dim" (never derived)
  std::int64_t maxPositionEmbeddings = 131072;  // "max_position_embeddings"; stored only
  float rmsNormEps = 1e-5f;                     // "rms_norm_eps"
  float ropeTheta = 10000.0f;                   // "rope_theta"
  std::optional<RopeScalingConfig> ropeScaling;  // "rope_scaling" (sliding layers)
  bool tieWordEmbeddings = false;                // "tie_word_embeddings"
  std::int64_t numExperts = 128;                 // "num_experts"
  std::int64_t numExpertsPerToken = 8;           // "num_experts_per_tok"
  std::int64_t numSharedExperts = 1;             // "num_shared_experts"
  std::int64_t numDenseLayers = 2;               // "num_dense_layers"
  bool routeNorm = true;                         // "route_norm"
  float routeScale = 2.826f;                     // "route_scale"
  std::string scoreFunc = "sigmoid";             // "score_func": exactly "sigmoid", else softmax
  std::int64_t nGroup = 1;                       // "n_group"
  std::int64_t topkGroup = 1;                    // "topk_group"
  std::vector<std::string> layerTypes;           // "layer_types", required
  std::int64_t slidingWindow = 2048;             // "sliding_window"
  bool mupEnabled = true;                        // "mup_enabled"

  static AfMoEConfiguration decode(const JsonReader& reader);
  nlohmann::json encode() const;
};

class AfMoEAttention : public mx::nn::Module {
 public:
  AfMoEAttention(const AfMoEConfiguration& c, bool sliding);
  mx::Array operator()(const mx::Array& x, const AttentionMask& mask, KVCache* cache) const;
  std::shared_ptr<mx::nn::Linear> wq, wk, wv, wo, gate;
  std::shared_ptr<mx::nn::RMSNorm> qNorm, kNorm;

 private:
  int heads_, kvHeads_, headDim_;
  float scale_;
  std::shared_ptr<RopeLayer> rope_;  // sliding layers only
};

class AfMoEDecoderLayer : public mx::nn::Module {
 public:
  AfMoEDecoderLayer(const AfMoEConfiguration& c, bool sliding, std::shared_ptr<FeedForwardLayer> mlp);
  mx::Array operator()(const mx::Array& x, const AttentionMask& mask, KVCache* cache) const;
  bool useSliding;
  std::shared_ptr<AfMoEAttention> attention;
  std::shared_ptr<FeedForwardLayer> mlp;
  std::shared_ptr<mx::nn::RMSNorm> inputLayerNorm, postAttentionLayerNorm, preMlpLayerNorm, postMlpLayerNorm;
};

class AfMoEModelInner : public mx::nn::Module {
 public:
  explicit AfMoEModelInner(const AfMoEConfiguration& c);
  mx::Array operator()(const mx::Array& tokens, KVCacheList* cache) const;
  std::shared_ptr<mx::nn::Embedding> embedTokens;
  std::vector<std::shared_ptr<AfMoEDecoderLayer>> layers;
  std::shared_ptr<mx::nn::RMSNorm> norm;

 private:
  bool mupEnabled_;
  float embeddingScale_;
  int slidingWindow_;
  std::size_t fullIndex_ = 0;
  std::optional<std::size_t> slidingIndex_;
};

class AfMoEModel : public LLMModel, public KVCacheDimensionProvider {
 public:
  // Throws ModelArchitectureError for sizes or router settings no model can be built from,
  // and for a "layer_types" list that does not hold one entry per layer.
  explicit AfMoEModel(const AfMoEConfiguration& configuration);
  mx::Array operator()(const mx::Array& tokens, KVCacheList* cache) override;
  // A rotating cache of sliding_window positions (keep 0) per sliding layer, a growing one per
  // full-attention layer; the parameters are not consulted.
  KVCacheList newCache(const std::optional<GenerateParameters>& parameters) override;
  std::vector<int> kvHeads() const override { return kvHeads_; }
  std::vector<mx::nn::Module*> loraLayers() override;
  using LLMModel::sanitize;
  // Drops rotary frequencies and, when tied, "lm_head.weight"; stacks each sparse layer's
  // per-expert tensors into its experts' banks.
  WeightMap sanitize(WeightMap weights) override;

  AfMoEConfiguration configuration;
  std::shared_ptr<AfMoEModelInner> model;
  std::shared_ptr<mx::nn::Linear> lmHead;  // null when tied

 private:
  std::vector<int> kvHeads_;
};

}  // namespace lm
