#pragma once
// The MiMoV2Flash architecture ("mimo_v2_flash"): layers follow a per-layer pattern of
// sliding-window attention (pattern value 1) and full attention (any other value), each kind
// with its own head counts, head widths (values may be narrower than keys), rotary base and
// optional sink logit per query head; the rotation covers the first part of each head only.
// The feed-forward half is a dense gated SiLU MLP or, where "moe_layer_freq" holds 1, routed
// experts under a grouped sigmoid router whose correction bias steers only the choice, with
// optional shared experts. Checkpoints may store 128 x 128 block-scaled weights (F8_E4M3
// codes beside "weight_scale_inv"), one tensor per expert, and extra "model.mtp" tensors.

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
#include "lm/models/MoEKit.h"
#include "platform/mlx/nn/Layers.h"

namespace lm {

struct MiMoV2FlashConfiguration {
  std::string modelType;                       // "model_type"
  std::int64_t numExpertsPerTok = 0;           // "num_experts_per_tok"
  std::vector<std::int64_t> hybridLayerPattern;  // "hybrid_layer_pattern": 1 sliding, else full
  std::vector<std::int64_t> moeLayerFreq;      // "moe_layer_freq": 1 experts, else dense
  bool addSwaAttentionSinkBias = false;        // "add_swa_attention_sink_bias"
  bool addFullAttentionSinkBias = false;       // "add_full_attention_sink_bias"
  std::int64_t slidingWindowSize = 0;          // "sliding_window_size"
  std::int64_t vocabularySize = 0;             // "vocab_size"
  std::int64_t hiddenSize = 0;                 // "hidden_size"
  std::int64_t intermediateSize = 0;           // "intermediate_size"
  std::int64_t moeIntermediateSize = 0;        // "moe_intermediate_size"
  std::int64_t hiddenLayers = 0;               // "num_hidden_layers"
  std::int64_t attentionHeads = 0;             // "num_attention_heads"
  std::int64_t kvHeads = 0;                    // "num_key_value_heads"
  std::optional<std::int64_t> nSharedExperts;  // "n_shared_experts"
  std::optional<std::int64_t> nRoutedExperts;  // "n_routed_experts"
  std::optional<float> routedScalingFactor;    // "routed_scaling_factor"; 1 when absent
  std::string topkMethod;                      // "topk_method"
  std::string scoringFunc;                     // "scoring_func"; the router always uses the sigmoid
  bool normTopkProb = false;                   // "norm_topk_prob"
  std::int64_t nGroup = 0;                     // "n_group"
  std::int64_t topkGroup = 0;                  // "topk_group"
  std::int64_t maxPositionEmbeddings = 0;      // "max_position_embeddings"; stored only
  float layernormEpsilon = 0;                  // "layernorm_epsilon"
  float ropeTheta = 0;                         // "rope_theta"
  float swaRopeTheta = 0;                      // "swa_rope_theta"
  std::int64_t swaAttentionHeads = 0;          // "swa_num_attention_heads"
  std::int64_t swaKvHeads = 0;                 // "swa_num_key_value_heads"
  std::int64_t headDim = 0;                    // "head_dim"
  std::int64_t vHeadDim = 0;                   // "v_head_dim"
  std::int64_t swaHeadDim = 0;                 // "swa_head_dim"
  std::int64_t swaVHeadDim = 0;                // "swa_v_head_dim"
  float partialRotaryFactor = 0;               // "partial_rotary_factor"

  static MiMoV2FlashConfiguration decode(const JsonReader& reader);
  nlohmann::json encode() const;
};

// One layer's attention; its sizes, sink logits and rotary base follow the layer's kind.
class MiMoV2FlashAttention : public mx::nn::Module {
 public:
  MiMoV2FlashAttention(const MiMoV2FlashConfiguration& configuration, bool isSlidingWindow);
  // x [B, L, hidden] -> [B, L, hidden]; the cache takes keys [B, Hkv, L, D] and values
  // [B, Hkv, L, Dv]. A layer with sink logits passes them whatever their values, so it refuses
  // a quantized cache.
  mx::Array operator()(const mx::Array& x, const AttentionMask& mask, KVCache* cache) const;
  // An absent "attention_sink_bias" is accepted on a layer without sinks (it keeps its ones);
  // every other absence fails as the default does.
  void updateMissing(const std::string& parameter, unsigned verify, const std::string& path,
                     const std::string& modulePath) override;
  const RopeLayer& rope() const { return *rope_; }

  bool isSlidingWindow, hasSinks;
  int numAttentionHeads, numKeyValueHeads, headDim, vHeadDim;
  float scale;
  std::shared_ptr<mx::nn::Linear> wq, wk, wv, wo;
  mx::Array attentionSinkBias;  // [H] float32

 private:
  std::shared_ptr<const RopeLayer> rope_;
};

// h = x + self_attn(input_layernorm(x)); out = h + mlp(post_attention_layernorm(h)).
class MiMoV2FlashDecoderLayer : public mx::nn::Module {
 public:
  MiMoV2FlashDecoderLayer(const MiMoV2FlashConfiguration& configuration, bool isMoe, bool isSlidingWindow);
  mx::Array operator()(const mx::Array& x, const AttentionMask& mask, KVCache* cache) const;
  std::shared_ptr<MiMoV2FlashAttention> selfAttn;
  std::shared_ptr<FeedForwardLayer> mlp;  // SparseMoEBlock or GatedMLP
  bool isSlidingWindow;
  std::shared_ptr<mx::nn::RMSNorm> inputLayerNorm, postAttentionLayerNorm;
};

class MiMoV2FlashModelInner : public mx::nn::Module {
 public:
  explicit MiMoV2FlashModelInner(const MiMoV2FlashConfiguration& configuration);
  // tokens [B, L] -> normalised hidden states. The full mask is made from the cache of the
  // first full-attention layer, the sliding mask from that of the first sliding one (layer 0
  // when the model has none of the kind).
  mx::Array operator()(const mx::Array& tokens, KVCacheList* cache) const;
  std::shared_ptr<mx::nn::Embedding> embedTokens;
  std::vector<std::shared_ptr<MiMoV2FlashDecoderLayer>> layers;
  std::shared_ptr<mx::nn::RMSNorm> norm;
  std::size_t swaIdx = 0, gaIdx = 0;
  int slidingWindowSize;
};

class MiMoV2FlashModel : public LLMModel, public KVCacheDimensionProvider {
 public:
  // Throws ModelArchitectureError for sizes, layer lists or router settings no model can be
  // built from.
  explicit MiMoV2FlashModel(const MiMoV2FlashConfiguration& configuration);
  mx::Array operator()(const mx::Array& tokens, KVCacheList* cache) override;
  // A rotating cache of the window's size for each sliding layer, a simple one for each full
  // layer; the parameters are not consulted.
  KVCacheList newCache(const std::optional<GenerateParameters>& parameters) override;
  std::vector<int> kvHeads() const override { return kvHeads_; }
  std::vector<mx::nn::Module*> loraLayers() override;
  // F8_E4M3 codes decoded (to their grid's type, bfloat16 when it is not floating) before
  // sanitize.
  WeightMap sanitizeWithMetadata(WeightMap weights, const WeightMetadata& metadata,
                                 const StoredDtypes& storedDtypes) override;
  // Block-scaled weights times their grids (back in the decoded weight's type), per-expert
  // tensors stacked into switch_mlp, every "model.mtp" tensor dropped.
  WeightMap sanitize(WeightMap weights) override;

  std::shared_ptr<MiMoV2FlashModelInner> model;
  std::shared_ptr<mx::nn::Linear> lmHead;
  MiMoV2FlashConfiguration configuration;

 private:
  std::vector<int> kvHeads_;
};

}  // namespace lm
