#pragma once
// The DeepseekV3 architecture ("deepseek_v3"): multi-head latent attention (queries through a
// normalised latent, keys and values expanded from one shared latent plus a rotary key part
// every head shares) and, after the first dense layers, a mixture of experts every
// "moe_layer_freq" layers: a sigmoid gate whose correction bias and group limit steer the
// choice, clipped-SiLU experts and optional shared experts. Checkpoints may store 128 x 128
// block-scaled weights (F8_E4M3 codes beside "weight_scale_inv") and one tensor per expert.

#include <cstdint>
#include <optional>
#include <string>

#include "lm/common/JSONDecoder.h"
#include "lm/models/LatentAttention.h"

namespace lm {

struct DeepseekV3Configuration {
  std::string modelType;                       // "model_type"
  std::int64_t vocabularySize = 0;             // "vocab_size"
  std::int64_t hiddenSize = 0;                 // "hidden_size"
  std::int64_t intermediateSize = 0;           // "intermediate_size"
  std::int64_t moeIntermediateSize = 0;        // "moe_intermediate_size"
  std::int64_t hiddenLayers = 0;               // "num_hidden_layers"
  std::int64_t attentionHeads = 0;             // "num_attention_heads"
  std::int64_t kvHeads = 0;                    // "num_key_value_heads"
  std::optional<std::int64_t> nSharedExperts;  // "n_shared_experts"
  std::optional<std::int64_t> nRoutedExperts;  // "n_routed_experts"; absent: every layer dense
  float routedScalingFactor = 1;               // "routed_scaling_factor"
  std::int64_t kvLoraRank = 0;                 // "kv_lora_rank"
  std::int64_t qLoraRank = 0;                  // "q_lora_rank"
  std::int64_t qkRopeHeadDim = 0;              // "qk_rope_head_dim"
  std::int64_t vHeadDim = 0;                   // "v_head_dim"
  std::int64_t qkNopeHeadDim = 0;              // "qk_nope_head_dim"
  bool normTopkProb = false;                   // "norm_topk_prob"
  std::optional<std::int64_t> nGroup;          // "n_group"
  std::optional<std::int64_t> topkGroup;       // "topk_group"
  std::optional<std::int64_t> numExpertsPerTok;  // "num_experts_per_tok"
  std::int64_t moeLayerFreq = 1;               // "moe_layer_freq"
  std::int64_t firstKDenseReplace = 0;         // "first_k_dense_replace"
  std::int64_t maxPositionEmbeddings = 0;      // "max_position_embeddings"
  float rmsNormEps = 0;                        // "rms_norm_eps"
  float ropeTheta = 0;                         // "rope_theta"
  std::optional<RopeScalingConfig> ropeScaling;  // "rope_scaling"
  bool attentionBias = false;                    // "attention_bias"

  static DeepseekV3Configuration decode(const JsonReader& reader);
  nlohmann::json encode() const;
};

// clip(z · sigmoid(z), -100, 100): the routed experts' activation.
mx::Array clippedSilu(const mx::Array& z);

class DeepseekV3Model : public LatentDecoderModel {
 public:
  // Throws ModelArchitectureError for sizes or router settings no model can be built from.
  explicit DeepseekV3Model(const DeepseekV3Configuration& configuration);
  // F8_E4M3 codes decoded to their grid's type before sanitize.
  WeightMap sanitizeWithMetadata(WeightMap weights, const WeightMetadata& metadata,
                                 const StoredDtypes& storedDtypes) override;
  // Block-scaled weights times their grids (in the promoted type), per-expert tensors stacked
  // into switch_mlp, the checkpoint's layer numbered num_hidden_layers and rotary frequencies
  // dropped.
  WeightMap sanitize(WeightMap weights) override;

  DeepseekV3Configuration configuration;
};

}  // namespace lm
