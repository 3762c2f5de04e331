#pragma once
// The MiMo architecture ("mimo"): the standard decoder with biased query, key and value
// projections and a rope from the shared factory; the checkpoint's multi-token-prediction
// layers are neither built nor loaded.

#include <cstdint>
#include <optional>

#include "lm/common/JSONDecoder.h"
#include "lm/models/DecoderKit.h"

namespace lm {

struct MiMoConfiguration {
  std::int64_t hiddenSize = 0;                 // "hidden_size"
  std::int64_t hiddenLayers = 0;               // "num_hidden_layers"
  std::int64_t intermediateSize = 0;           // "intermediate_size"
  std::int64_t attentionHeads = 0;             // "num_attention_heads"
  float rmsNormEps = 0;                        // "rms_norm_eps"
  std::int64_t vocabularySize = 0;             // "vocab_size"
  std::int64_t kvHeads = 0;                    // "num_key_value_heads", required
  std::int64_t maxPositionEmbeddings = 32768;  // "max_position_embeddings"; not given to the rope
  float ropeTheta = 10000.0f;                  // "rope_theta"
  bool ropeTraditional = false;                // "rope_traditional"
  std::optional<RopeScalingConfig> ropeScaling;  // "rope_scaling"
  bool tieWordEmbeddings = false;              // "tie_word_embeddings"
  std::int64_t numNextnPredictLayers = 2;      // "num_nextn_predict_layers"; no layer is built

  static MiMoConfiguration decode(const JsonReader& reader);
  // The record under the same keys; unset optional members are left out.
  nlohmann::json encode() const;
};

class MiMoModel : public DecoderModel {
 public:
  // Throws ModelArchitectureError for sizes outside the layers' limits and the rope
  // factory's RopeConfigurationError.
  explicit MiMoModel(const MiMoConfiguration& configuration);
  using DecoderModel::sanitize;
  // Drops "lm_head.weight" when tied, the rotary-frequency entries and every key beginning
  // with "model.mtp_layers.".
  WeightMap sanitize(WeightMap weights) override;

  MiMoConfiguration configuration;
};

}  // namespace lm
