#pragma once
// The Qwen3 architecture ("qwen3"): the kit's decoder with an explicit head size, no
// projection biases, per-head RMS norms on queries and keys before the rotation, and a
// rotation that is never the interleaved kind.

#include <cstdint>
#include <optional>

#include "lm/common/JSONDecoder.h"
#include "lm/models/DecoderKit.h"

namespace lm {

struct Qwen3Configuration {
  std::int64_t hiddenSize = 0;             // "hidden_size"
  std::int64_t hiddenLayers = 0;           // "num_hidden_layers"
  std::int64_t intermediateSize = 0;       // "intermediate_size"
  std::int64_t attentionHeads = 0;         // "num_attention_heads"
  float rmsNormEps = 0;                    // "rms_norm_eps"
  std::int64_t vocabularySize = 0;         // "vocab_size"
  std::int64_t kvHeads = 0;                // "num_key_value_heads"
  float ropeTheta = 1000000.0f;            // "rope_theta"
  std::int64_t headDim = 0;                // "head_dim", required
  std::optional<RopeScalingConfig> ropeScaling;  // "rope_scaling"
  bool tieWordEmbeddings = false;          // "tie_word_embeddings"
  std::int64_t maxPositionEmbeddings = 32768;  // "max_position_embeddings"; no layer reads it

  static Qwen3Configuration decode(const JsonReader& reader);
};

class Qwen3Model : public DecoderModel {
 public:
  // Throws ModelArchitectureError as Qwen2Model does.
  explicit Qwen3Model(const Qwen3Configuration& configuration);
  using DecoderModel::sanitize;
  // Drops "lm_head.weight" when tied; rotary-frequency entries stay (and fail the load).
  WeightMap sanitize(WeightMap weights) override;

  Qwen3Configuration configuration;
};

}  // namespace lm
