#pragma once
// The OlmoE architecture ("olmoe"): every layer is the pre-norm block with RMS norms over the
// whole query and key projections and a sparse mixture of experts (precise softmax router, no
// shared experts, no dense MLP).

#include <cstdint>
#include <optional>

#include "lm/common/JSONDecoder.h"
#include "lm/models/DecoderKit.h"

namespace lm {

struct OlmoEConfiguration {
  std::int64_t hiddenSize = 0;        // "hidden_size"
  std::int64_t hiddenLayers = 0;      // "num_hidden_layers"
  std::int64_t intermediateSize = 0;  // "intermediate_size": the width of each expert
  std::int64_t attentionHeads = 0;    // "num_attention_heads"
  std::optional<std::int64_t> headDimensions;  // "head_dim"; hidden / heads when absent
  float rmsNormEps = 0;                        // "rms_norm_eps"
  std::int64_t vocabularySize = 0;             // "vocab_size"
  std::int64_t kvHeads = 0;                    // "num_key_value_heads"; the query heads when absent
  std::optional<std::int64_t> maxPositionEmbeddings;  // "max_position_embeddings"
  float ropeTheta = 10000.0f;                         // "rope_theta"
  bool ropeTraditional = false;                       // "rope_traditional"
  std::optional<RopeScalingConfig> ropeScaling;       // "rope_scaling"
  bool tieWordEmbeddings = true;                      // "tie_word_embeddings"
  bool attentionBias = false;                         // "attention_bias": the four projections
  bool mlpBias = false;                               // "mlp_bias": the three expert banks
  std::int64_t numExperts = 0;                        // "num_experts"
  std::int64_t numExpertsPerToken = 0;                // "num_experts_per_tok"
  bool normTopkProb = false;                          // "norm_topk_prob"

  static OlmoEConfiguration decode(const JsonReader& reader);
  nlohmann::json encode() const;
};

class OlmoEModel : public DecoderModel {
 public:
  // Throws ModelArchitectureError for sizes no model can be built from.
  explicit OlmoEModel(const OlmoEConfiguration& configuration);
  using DecoderModel::sanitize;
  // Stacks each layer's per-expert tensors (weight, scales, biases) into its switch_mlp banks.
  WeightMap sanitize(WeightMap weights) override;

  OlmoEConfiguration configuration;
};

}  // namespace lm
