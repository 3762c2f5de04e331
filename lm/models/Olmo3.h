#pragma once
// The OLMo 3 architecture ("olmo3"): Olmo2's layers (whole-projection q/k norms, post-norms)
// with a mix of sliding-window and full-attention layers. Sliding layers see the last
// "sliding_window" positions, rotate plainly and keep a rotating cache of that size; full
// layers use the configured rope scaling and a growing cache.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lm/common/JSONDecoder.h"
#include "lm/models/DecoderKit.h"

namespace lm {

struct Olmo3Configuration {
  std::int64_t hiddenSize = 0;                 // "hidden_size"
  std::int64_t hiddenLayers = 0;               // "num_hidden_layers"
  std::int64_t intermediateSize = 0;           // "intermediate_size"
  std::int64_t attentionHeads = 0;             // "num_attention_heads"
  std::optional<std::int64_t> headDimensions;  // "head_dim", else hidden / heads
  float rmsNormEps = 0;                        // "rms_norm_eps"
  std::int64_t vocabularySize = 0;             // "vocab_size"
  std::int64_t kvHeads = 0;                    // "num_key_value_heads", else attentionHeads
  std::int64_t maxPositionEmbeddings = 0;      // "max_position_embeddings", required
  std::int64_t slidingWindow = 0;              // "sliding_window", required
  float ropeTheta = 10000.0f;                  // "rope_theta"
  bool attentionBias = false;                  // "attention_bias"
  // "layer_types"; when absent, layer i is "full_attention" when i + 1 is a multiple of 4
  // and "sliding_attention" otherwise. Any text but "full_attention" is a sliding layer.
  std::vector<std::string> layerTypes;
  std::optional<RopeScalingConfig> ropeScaling;  // "rope_scaling", full layers only
  bool tieWordEmbeddings = false;                // "tie_word_embeddings"

  // A generated list needs a layer count within 32-bit extents (dataCorrupted otherwise).
  static Olmo3Configuration decode(const JsonReader& reader);
  // The record under the same keys; unset optional members are left out.
  nlohmann::json encode() const;
};

class Olmo3Model : public DecoderModel {
 public:
  // Throws ModelArchitectureError for sizes outside the layers' limits and for a
  // "layer_types" shorter than the layer count (entries past it are not read), and the rope
  // factory's RopeConfigurationError.
  explicit Olmo3Model(const Olmo3Configuration& configuration);
  using DecoderModel::sanitize;
  // Drops the rotary-frequency entries only.
  WeightMap sanitize(WeightMap weights) override;

  Olmo3Configuration configuration;
};

}  // namespace lm
