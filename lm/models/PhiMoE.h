#pragma once
// The PhiMoE architecture ("phimoe"): pre-norm layers with layer norms (weight and bias),
// biased attention projections, the long-context rotation with per-frequency factor lists,
// and in every layer a mixture of experts ("block_sparse_moe") that takes the k largest
// router logits and weighs the chosen experts by a softmax over those k logits only. The
// output head is always its own biased linear layer.

#include <cstdint>
#include <optional>
#include <string>

#include "lm/common/JSONDecoder.h"
#include "lm/models/DecoderKit.h"

namespace lm {

struct PhiMoEConfiguration {
  std::string modelType;                         // "model_type"
  std::int64_t vocabularySize = 0;               // "vocab_size"
  std::int64_t hiddenSize = 0;                   // "hidden_size"
  std::int64_t intermediateSize = 0;             // "intermediate_size": every expert's width
  std::int64_t hiddenLayers = 0;                 // "num_hidden_layers"
  std::int64_t attentionHeads = 0;               // "num_attention_heads"
  std::int64_t kvHeads = 0;                      // "num_key_value_heads"
  std::int64_t maxPositionEmbeddings = 0;        // "max_position_embeddings"
  std::int64_t originalMaxPositionEmbeddings = 0;  // "original_max_position_embeddings"
  float rmsNormEps = 0;                          // "rms_norm_eps": the layer norms' epsilon
  // "rope_scaling": "type", "factor", "long_factor", "short_factor", "long_mscale",
  // "short_mscale", each optional.
  std::optional<RopeScalingConfig> ropeScaling;
  std::int64_t numLocalExperts = 0;              // "num_local_experts"
  std::int64_t numExpertsPerToken = 0;           // "num_experts_per_tok"
  float ropeTheta = 0;                           // "rope_theta"

  static PhiMoEConfiguration decode(const JsonReader& reader);
  nlohmann::json encode() const;
};

class PhiMoEModel : public DecoderModel {
 public:
  // Throws ModelArchitectureError (or the rotation's RopeConfigurationError) for settings no
  // model can be built from.
  explicit PhiMoEModel(const PhiMoEConfiguration& configuration);
  using DecoderModel::sanitize;
  // Stacks each layer's per-expert w1/w2/w3 tensors (weight, scales, biases) into its
  // switch_mlp banks.
  WeightMap sanitize(WeightMap weights) override;

  PhiMoEConfiguration configuration;
};

}  // namespace lm
