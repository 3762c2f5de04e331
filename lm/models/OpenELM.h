#pragma once
// The OpenELM architecture ("openelm"): layer i has its own query heads, key-value heads and
// feed-forward width, from linear multiplier schedules over the layers rounded by
// makeDivisible; one fused "qkv_proj" (reshaped to heads, then split), per-head q/k norms
// when "normalize_qk_projections", a gated MLP with one fused input "proj_1", fixed epsilon
// 1e-6 and rotary base 10000, and the tree under "transformer".

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lm/common/JSONDecoder.h"
#include "lm/models/DecoderKit.h"

namespace lm {

// v rounded to the nearest multiple of `divisor`, never below `minValue` (divisor when not
// given) and never more than 10 % below v; float32 throughout, truncated to an integer.
// Results beyond 32-bit integers (or not finite) come back as nullopt.
std::optional<int> makeDivisible(float v, int divisor, std::optional<float> minValue = std::nullopt);

struct OpenElmConfiguration {
  std::string modelType;                 // "model_type"
  std::int64_t headDim = 0;              // "head_dim"
  std::int64_t numTransformerLayers = 0; // "num_transformer_layers"
  std::int64_t modelDim = 0;             // "model_dim"
  std::int64_t vocabularySize = 0;       // "vocab_size"
  std::int64_t ffnDimDivisor = 0;        // "ffn_dim_divisor"
  bool ffnWithGlu = true;                // "ffn_with_glu", stored only: the network is gated either way
  bool normalizeQkProjections = true;    // "normalize_qk_projections"
  bool shareInputOutputLayers = true;    // "share_input_output_layers"
  float rmsNormEps = 1e-6f;              // fixed
  float ropeTheta = 10000.0f;            // fixed
  // Derived while decoding, one per layer.
  std::vector<float> ffnMultipliers;
  std::vector<int> numQueryHeads, kvHeads;

  // Refuses (dataCorrupted) a "head_dim" or "ffn_dim_divisor" below 1, more than 65536
  // layers, a derived width beyond 32 bits, and a layer whose key-value heads are 0 or do not
  // divide its query heads.
  static OpenElmConfiguration decode(const JsonReader& reader);
  // The nine keys and the derived "ffn_multipliers".
  nlohmann::json encode() const;
  // Feed-forward width of each layer.
  std::vector<int> ffnWidths() const;
};

class OpenELMModel : public DecoderModel {
 public:
  // Throws ModelArchitectureError for sizes outside the layers' limits.
  explicit OpenELMModel(const OpenElmConfiguration& configuration);
  // The default sanitize: every weight passes unchanged.

  OpenElmConfiguration configuration;
};

}  // namespace lm
