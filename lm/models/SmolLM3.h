#pragma once
// The SmolLM3 architecture ("smollm3"): the standard decoder in which the layers that
// "no_rope_layers" marks with 0 apply no position embedding (NoPE), with bias switches for
// the attention and the MLP projections.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lm/common/JSONDecoder.h"
#include "lm/models/DecoderKit.h"

namespace lm {

struct SmolLM3Configuration {
  std::string modelType = "smollm3";                  // "model_type"; no effect
  std::int64_t hiddenSize = 0;                        // "hidden_size"
  std::int64_t hiddenLayers = 0;                      // "num_hidden_layers"
  std::int64_t intermediateSize = 0;                  // "intermediate_size"
  std::int64_t attentionHeads = 0;                    // "num_attention_heads"
  std::optional<std::int64_t> headDimensions;         // "head_dim", else hidden / heads
  float rmsNormEps = 0;                               // "rms_norm_eps"
  std::int64_t vocabularySize = 0;                    // "vocab_size"
  std::int64_t kvHeads = 0;                           // "num_key_value_heads", else attentionHeads
  std::optional<std::int64_t> maxPositionEmbeddings;  // "max_position_embeddings"; kept only
  float ropeTheta = 10000.0f;                         // "rope_theta"
  bool ropeTraditional = false;                       // "rope_traditional"
  std::optional<RopeScalingConfig> ropeScaling;       // "rope_scaling"; kept only, no scaling
  bool tieWordEmbeddings = true;                      // "tie_word_embeddings"
  bool attentionBias = false;                         // "attention_bias"
  bool mlpBias = false;                               // "mlp_bias"
  std::int64_t noRopeLayerInterval = 4;               // "no_rope_layer_interval"
  // "no_rope_layers": per layer, 0 = no position embedding, anything else = rotary. When
  // absent, entry k is 0 when k + 1 is a multiple of the interval and 1 otherwise.
  std::vector<std::int64_t> noRopeLayers;

  // With the list absent, an interval of 0 (with layers above 0), a negative layer count or
  // one beyond 32-bit extents is a dataCorrupted DecodingError.
  static SmolLM3Configuration decode(const JsonReader& reader);
  // The record under the same keys; unset optional members are left out.
  nlohmann::json encode() const;
};

class SmolLM3Model : public DecoderModel {
 public:
  // Throws ModelArchitectureError for sizes outside the layers' limits. Entries of
  // "no_rope_layers" at or past the layer count are ignored; layers past a shorter list rotate.
  explicit SmolLM3Model(const SmolLM3Configuration& configuration);
  using DecoderModel::sanitize;
  // Drops the rotary-frequency entries, and "lm_head.weight" when tied.
  WeightMap sanitize(WeightMap weights) override;

  SmolLM3Configuration configuration;
};

}  // namespace lm
