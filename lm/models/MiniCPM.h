#pragma once
// The MiniCPM architecture ("minicpm"): the pre-norm decoder with embeddings times
// "scale_emb", each sub-layer's output times "scale_depth" / sqrt(num_hidden_layers), and the
// final hidden states divided by hidden_size / "dim_model_base" before the output projection.

#include <cstdint>
#include <optional>
#include <string>

#include "lm/common/JSONDecoder.h"
#include "lm/models/DecoderKit.h"

namespace lm {

struct MiniCPMConfiguration {
  std::string modelType = "minicpm";       // "model_type"; no effect
  std::int64_t hiddenSize = 0;             // "hidden_size"
  std::int64_t hiddenLayers = 0;           // "num_hidden_layers"
  std::int64_t intermediateSize = 0;       // "intermediate_size"
  std::int64_t attentionHeads = 0;         // "num_attention_heads"
  float rmsNormEps = 0;                    // "rms_norm_eps"
  std::int64_t vocabularySize = 0;         // "vocab_size"
  std::int64_t kvHeads = 0;                // "num_key_value_heads", else attentionHeads
  float ropeTheta = 10000.0f;              // "rope_theta"
  std::optional<RopeScalingConfig> ropeScaling;  // "rope_scaling"
  std::int64_t maxPositionEmbeddings = 0;  // "max_position_embeddings", required
  std::int64_t dimModelBase = 0;           // "dim_model_base", else hiddenSize
  float scaleDepth = 1.0f;                 // "scale_depth"
  float scaleEmb = 1.0f;                   // "scale_emb"
  bool tieWordEmbeddings = false;          // "tie_word_embeddings"

  static MiniCPMConfiguration decode(const JsonReader& reader);
  // The record under the same keys; unset optional members are left out.
  nlohmann::json encode() const;
};

class MiniCPMModel : public DecoderModel {
 public:
  // Throws ModelArchitectureError for sizes outside the layers' limits and a
  // "dim_model_base" below 1, and the rope factory's RopeConfigurationError.
  explicit MiniCPMModel(const MiniCPMConfiguration& configuration);
  using DecoderModel::sanitize;
  // Drops exactly "lm_head.weight" when tied; nothing else.
  WeightMap sanitize(WeightMap weights) override;

  MiniCPMConfiguration configuration;
  float residualScale;  // scale_depth / sqrt(num_hidden_layers), float32
};

}  // namespace lm
