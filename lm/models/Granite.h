#pragma once
// The Granite architecture ("granite"): the pre-norm decoder with four multipliers from the
// file: embeddings times "embedding_multiplier", "attention_multiplier" as the attention
// scale, each sub-layer's output times "residual_multiplier", logits divided by
// "logits_scaling". The rotation is never interleaved; weights pass unsanitised.

#include <cstdint>
#include <optional>

#include "lm/common/JSONDecoder.h"
#include "lm/models/DecoderKit.h"

namespace lm {

struct GraniteConfiguration {
  std::int64_t hiddenSize = 0;             // "hidden_size"
  std::int64_t hiddenLayers = 0;           // "num_hidden_layers"
  std::int64_t intermediateSize = 0;       // "intermediate_size"
  std::int64_t attentionHeads = 0;         // "num_attention_heads"
  float rmsNormEps = 0;                    // "rms_norm_eps"
  std::int64_t vocabularySize = 0;         // "vocab_size"
  float logitsScaling = 0;                 // "logits_scaling"
  float attentionMultiplier = 0;           // "attention_multiplier"
  float embeddingMultiplier = 0;           // "embedding_multiplier"
  float residualMultiplier = 0;            // "residual_multiplier"
  std::int64_t maxPositionEmbeddings = 0;  // "max_position_embeddings"
  std::int64_t kvHeads = 0;                // "num_key_value_heads"
  bool attentionBias = false;              // "attention_bias"
  bool mlpBias = false;                    // "mlp_bias"
  float ropeTheta = 10000000.0f;           // "rope_theta", the only optional key with rope_scaling
  std::optional<RopeScalingConfig> ropeScaling;  // "rope_scaling"
  bool tieWordEmbeddings = false;          // "tie_word_embeddings"
  bool ropeTraditional = false;            // no key sets it

  static GraniteConfiguration decode(const JsonReader& reader);
  // The record under the same keys; unset optional members are left out.
  nlohmann::json encode() const;
};

class GraniteModel : public DecoderModel {
 public:
  // Throws ModelArchitectureError for sizes outside the layers' limits and for a
  // "logits_scaling" of 0 or not finite, and the rope factory's RopeConfigurationError.
  explicit GraniteModel(const GraniteConfiguration& configuration);
  // The default sanitize: every weight passes unchanged.

  GraniteConfiguration configuration;
  float logitsScaling;
};

}  // namespace lm
