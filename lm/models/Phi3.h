#pragma once
// The Phi-3 architecture ("phi3"): grouped-query attention through one fused "qkv_proj", a
// fused "gate_up_proj" gated SiLU MLP, pre-norm RMS blocks, and a rope over a leading
// fraction of each head that is plain, linearly scaled, or long-context scaled with
// per-frequency factors (SuScaledRoPE). Weights load as stored: no sanitize rule at all.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lm/common/JSONDecoder.h"
#include "lm/models/DecoderKit.h"

namespace lm {

// The "rope_scaling" record with per-frequency factor lists; every member stays unset when
// its key is absent, and a present key of the wrong type fails decoding.
struct RopeScalingWithFactorArrays {
  std::optional<std::vector<float>> longFactor;   // "long_factor"
  std::optional<std::vector<float>> shortFactor;  // "short_factor"
  std::optional<float> factor;                    // "factor"
  std::optional<std::string> type;                // "type": "linear", "su", "longrope"
  std::optional<float> longMScale;                // "long_mscale", decoded and not used
  std::optional<float> shortMScale;               // "short_mscale", decoded and not used

  static RopeScalingWithFactorArrays decode(const JsonReader& reader);
  nlohmann::json encode() const;
};

struct Phi3Configuration {
  std::int64_t hiddenSize = 0;                  // "hidden_size"
  std::int64_t hiddenLayers = 0;                // "num_hidden_layers"
  std::int64_t intermediateSize = 0;            // "intermediate_size"
  std::int64_t attentionHeads = 0;              // "num_attention_heads"
  float rmsNormEps = 0;                         // "rms_norm_eps"
  std::int64_t vocabularySize = 0;              // "vocab_size"
  std::int64_t kvHeads = 0;                     // "num_key_value_heads", required
  float ropeTheta = 10000.0f;                   // "rope_theta"
  bool ropeTraditional = false;                 // "rope_traditional" (plain rope only)
  std::optional<RopeScalingWithFactorArrays> ropeScaling;  // "rope_scaling"
  float partialRotaryFactor = 1.0f;             // "partial_rotary_factor"
  std::int64_t maxPositionEmbeddings = 0;       // "max_position_embeddings", required
  std::int64_t originalMaxPositionEmbeddings = 0;  // "original_max_position_embeddings", required
  bool tieWordEmbeddings = false;               // "tie_word_embeddings"

  static Phi3Configuration decode(const JsonReader& reader);
  nlohmann::json encode() const;
};

// The rope of each attention: SuScaledRoPE over ropeDims when "type" is "su" or "longrope"
// and both factor lists are given (its magnitude from the two position lengths), otherwise
// the plain rope with scale 1 / "factor" for "linear" and 1 for anything else. An odd
// ropeDims for the long-context layer throws.
std::shared_ptr<const RopeLayer> phi3Rope(const Phi3Configuration& configuration, int ropeDims);

class Phi3Model : public DecoderModel {
 public:
  // Throws ModelArchitectureError for sizes outside the layers' limits and a rotary width
  // (partial_rotary_factor · head_dim) that is not finite, odd, zero or wider than head_dim.
  explicit Phi3Model(const Phi3Configuration& configuration);

  Phi3Configuration configuration;
};

}  // namespace lm
