#pragma once
// The GLM4MoE architecture ("glm4_moe"): pre-norm layers with a partial rotation, optional
// per-head query/key norms and biased q/k/v projections by a flag; the first layers (all of
// them without "n_routed_experts") have the dense gated MLP, the others a mixture of experts
// with a raw gate matrix, a score-correction bias that steers the choice only, optional
// group-limited choice, a routed scaling factor and shared experts.

#include <cstdint>
#include <optional>
#include <string>

#include "lm/common/JSONDecoder.h"
#include "lm/models/DecoderKit.h"

namespace lm {

struct GLM4MoEConfiguration {
  std::string modelType;                 // "model_type"
  std::int64_t vocabularySize = 0;       // "vocab_size"
  std::int64_t hiddenSize = 0;           // "hidden_size"
  std::int64_t intermediateSize = 0;     // "intermediate_size"
  std::int64_t maxPositionEmbeddings = 0;  // "max_position_embeddings"
  std::int64_t moeIntermediateSize = 0;    // "moe_intermediate_size"
  bool normTopkProb = false;               // "norm_topk_prob"
  std::int64_t attentionHeads = 0;         // "num_attention_heads"
  std::int64_t nGroup = 0;                 // "n_group"
  std::int64_t headDim = 0;                // "head_dim"; 0 or less: hidden / heads
  std::int64_t topkGroup = 0;              // "topk_group"
  std::optional<std::int64_t> nSharedExperts;  // "n_shared_experts"
  std::optional<std::int64_t> nRoutedExperts;  // "n_routed_experts"; absent: every layer dense
  float routedScalingFactor = 1;               // "routed_scaling_factor"
  std::int64_t numExpertsPerTok = 0;           // "num_experts_per_tok"
  std::int64_t firstKDenseReplace = 0;         // "first_k_dense_replace"
  std::int64_t hiddenLayers = 0;               // "num_hidden_layers"
  std::int64_t kvHeads = 0;                    // "num_key_value_heads"
  float rmsNormEps = 0;                        // "rms_norm_eps"
  float ropeTheta = 0;                         // "rope_theta"
  std::optional<RopeScalingConfig> ropeScaling;  // "rope_scaling"
  bool useQkNorm = false;                        // "use_qk_norm"
  bool tieWordEmbeddings = false;                // "tie_word_embeddings"
  bool attentionBias = false;                    // "attention_bias"
  float partialRotaryFactor = 0;                 // "partial_rotary_factor"
  std::string scoringFunc = "sigmoid";           // "scoring_func"
  std::string topkMethod = "noaux_tc";           // "topk_method"

  static GLM4MoEConfiguration decode(const JsonReader& reader);
  nlohmann::json encode() const;
};

class GLM4MoEModel : public DecoderModel {
 public:
  // Throws ModelArchitectureError for sizes or router settings no model can be built from.
  explicit GLM4MoEModel(const GLM4MoEConfiguration& configuration);
  using DecoderModel::sanitize;
  // Drops "lm_head.weight" when tied, stacks the per-expert tensors into switch_mlp and drops
  // the checkpoint's extra layer numbered num_hidden_layers.
  WeightMap sanitize(WeightMap weights) override;

  GLM4MoEConfiguration configuration;
};

}  // namespace lm
