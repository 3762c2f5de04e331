#pragma once
// The Cohere architecture ("cohere"): one layer norm per block feeding attention and a gated
// SiLU MLP in parallel, an interleaved rotation always, the embedding table as the output
// projection and every logit multiplied by "logit_scale".

#include <cstdint>
#include <optional>

#include "lm/common/JSONDecoder.h"
#include "lm/models/DecoderKit.h"

namespace lm {

struct CohereConfiguration {
  std::int64_t hiddenSize = 0;        // "hidden_size"
  std::int64_t hiddenLayers = 0;      // "num_hidden_layers"
  std::int64_t intermediateSize = 0;  // "intermediate_size"
  std::int64_t attentionHeads = 0;    // "num_attention_heads"
  float layerNormEps = 0;             // "layer_norm_eps"
  std::int64_t vocabularySize = 0;    // "vocab_size"
  std::int64_t kvHeads = 0;           // "num_key_value_heads", required
  float ropeTheta = 8000000.0f;       // "rope_theta"
  bool ropeTraditional = true;        // never read: the rotation is always interleaved
  std::optional<RopeScalingConfig> ropeScaling;  // "rope_scaling", kept only; no scaling applies
  float logitScale = 0;               // "logit_scale", required

  static CohereConfiguration decode(const JsonReader& reader);
  // The record under the same keys; unset optional members are left out.
  nlohmann::json encode() const;
};

class CohereModel : public DecoderModel {
 public:
  // Throws ModelArchitectureError for sizes outside the layers' limits.
  explicit CohereModel(const CohereConfiguration& configuration);
  // The default sanitize: every weight passes unchanged.

  CohereConfiguration configuration;
  float logitScale;
};

}  // namespace lm
