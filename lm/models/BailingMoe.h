#pragma once
// The BailingMoe architecture ("bailing_moe"): pre-norm layers with one fused query-key-value
// projection, optional per-head query/key norms and a partial rotation; the first layers have
// the dense gated MLP, the others a mixture of experts whose sigmoid router adds its expert
// bias to the scores for the choice and for the weights alike. The checkpoint stores the
// experts stacked already ("switch_mlp"), so the weights load unchanged.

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

struct BailingMoeConfiguration {
  std::string modelType;                   // "model_type"
  std::int64_t hiddenSize = 0;             // "hidden_size"
  std::int64_t intermediateSize = 0;       // "intermediate_size"
  std::optional<std::int64_t> maxPositionEmbeddings;  // "max_position_embeddings"; stored only
  std::int64_t moeIntermediateSize = 0;    // "moe_intermediate_size"
  std::int64_t numExperts = 0;             // "num_experts"; below 1 makes every layer dense
  std::int64_t numSharedExperts = 0;       // "num_shared_experts"
  bool normTopkProb = false;               // "norm_topk_prob"
  std::int64_t attentionHeads = 0;         // "num_attention_heads"
  std::int64_t numExpertsPerToken = 0;     // "num_experts_per_tok"
  std::int64_t hiddenLayers = 0;           // "num_hidden_layers"
  std::int64_t kvHeads = 0;                // "num_key_value_heads"
  float rmsNormEps = 0;                    // "rms_norm_eps"
  float ropeTheta = 0;                     // "rope_theta"
  std::int64_t vocabularySize = 0;         // "vocab_size"
  std::int64_t firstKDenseReplace = 0;     // "first_k_dense_replace"
  std::optional<RopeScalingConfig> ropeScaling;  // "rope_scaling"
  bool useBias = false;                    // "use_bias": output projection, MLPs, expert banks
  bool useQKVBias = false;                 // "use_qkv_bias"
  bool useQKNorm = false;                  // "use_qk_norm"
  bool tieWordEmbeddings = false;          // "tie_word_embeddings"
  float partialRotaryFactor = 0;           // "partial_rotary_factor"
  bool moeRouterEnableExpertBias = false;  // "moe_router_enable_expert_bias"; stored only
  float routedScalingFactor = 1;           // "routed_scaling_factor"
  std::string scoreFunction;               // "score_function"; the router always uses the sigmoid
  std::int64_t nGroup = 0;                 // "n_group"
  std::int64_t topkGroup = 0;              // "topk_group"
  std::optional<std::int64_t> moeSharedExpertIntermediateSize;  // "moe_shared_expert_intermediate_size"

  static BailingMoeConfiguration decode(const JsonReader& reader);
  nlohmann::json encode() const;
};

class BailingMoeAttention : public mx::nn::Module {
 public:
  explicit BailingMoeAttention(const BailingMoeConfiguration& c);
  mx::Array operator()(const mx::Array& x, const AttentionMask& mask, KVCache* cache) const;
  std::shared_ptr<mx::nn::Linear> queryKeyValue, dense;
  std::shared_ptr<mx::nn::RMSNorm> queryNorm, keyNorm;  // null without use_qk_norm

 private:
  int heads_, kvHeads_, headDim_;
  float scale_;
  std::shared_ptr<RopeLayer> rope_;
};

class BailingMoeBlock : public mx::nn::Module {
 public:
  BailingMoeBlock(const BailingMoeConfiguration& c, std::shared_ptr<FeedForwardLayer> mlp);
  mx::Array operator()(const mx::Array& x, const AttentionMask& mask, KVCache* cache) const;
  std::shared_ptr<BailingMoeAttention> attention;
  std::shared_ptr<FeedForwardLayer> mlp;  // the dense MLP or the sparse block
  std::shared_ptr<mx::nn::RMSNorm> inputLayerNorm, postAttentionLayerNorm;
};

class BailingMoeInner : public mx::nn::Module {
 public:
  explicit BailingMoeInner(const BailingMoeConfiguration& c);
  mx::Array operator()(const mx::Array& tokens, KVCacheList* cache) const;
  std::shared_ptr<mx::nn::Embedding> wordEmbeddings;
  std::vector<std::shared_ptr<BailingMoeBlock>> layers;
  std::shared_ptr<mx::nn::RMSNorm> norm;
};

class BailingMoeModel : public LLMModel, public KVCacheDimensionProvider {
 public:
  // Throws ModelArchitectureError for sizes or router settings no model can be built from.
  explicit BailingMoeModel(const BailingMoeConfiguration& configuration);
  mx::Array operator()(const mx::Array& tokens, KVCacheList* cache) override;
  std::vector<int> kvHeads() const override { return kvHeads_; }
  std::vector<mx::nn::Module*> loraLayers() override;

  BailingMoeConfiguration configuration;
  std::shared_ptr<BailingMoeInner> model;
  std::shared_ptr<mx::nn::Linear> lmHead;  // null when tied

 private:
  std::vector<int> kvHeads_;
};

}  // namespace lm
