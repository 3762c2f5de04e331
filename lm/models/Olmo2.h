#pragma once
// The OLMo 2 architecture ("olmo2"): RMS norms over the whole query and key projections
// before the head split, and norms after each sub-layer instead of before it.

#include <cstdint>
#include <optional>

#include "lm/common/JSONDecoder.h"
#include "lm/models/DecoderKit.h"

namespace lm {

struct Olmo2Configuration {
  std::int64_t hiddenSize = 0;                        // "hidden_size"
  std::int64_t hiddenLayers = 0;                      // "num_hidden_layers"
  std::int64_t intermediateSize = 0;                  // "intermediate_size"
  std::int64_t attentionHeads = 0;                    // "num_attention_heads"
  std::optional<std::int64_t> headDimensions;         // "head_dim", else hidden / heads
  float rmsNormEps = 0;                               // "rms_norm_eps"
  std::int64_t vocabularySize = 0;                    // "vocab_size"
  std::int64_t kvHeads = 0;                           // "num_key_value_heads", else attentionHeads
  std::optional<std::int64_t> maxPositionEmbeddings;  // "max_position_embeddings"
  float ropeTheta = 10000.0f;                         // "rope_theta"
  bool ropeTraditional = false;                       // "rope_traditional"
  std::optional<RopeScalingConfig> ropeScaling;       // "rope_scaling"
  bool tieWordEmbeddings = true;                      // "tie_word_embeddings"
  bool attentionBias = false;                         // "attention_bias", all four projections
  bool mlpBias = false;                               // "mlp_bias"

  static Olmo2Configuration decode(const JsonReader& reader);
  // The record under the same keys; unset optional members are left out.
  nlohmann::json encode() const;
};

class Olmo2Model : public DecoderModel {
 public:
  // Throws ModelArchitectureError for sizes outside the layers' limits and the rope factory's
  // RopeConfigurationError.
  explicit Olmo2Model(const Olmo2Configuration& configuration);
  using DecoderModel::sanitize;
  // Drops the rotary-frequency entries only ("lm_head.weight" stays, even when tied).
  WeightMap sanitize(WeightMap weights) override;
};

}  // namespace lm
