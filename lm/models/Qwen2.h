#pragma once
// The Qwen2 architecture ("qwen2", "acereason"): the kit's pre-norm decoder with biased
// query, key and value projections, a head size derived from the hidden size, plain rotary
// positions (linear scaling only) and an optional tied output projection.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "lm/common/JSONDecoder.h"
#include "lm/models/DecoderKit.h"

namespace lm {

struct Qwen2Configuration {
  std::int64_t hiddenSize = 0;             // "hidden_size"
  std::int64_t hiddenLayers = 0;           // "num_hidden_layers"
  std::int64_t intermediateSize = 0;       // "intermediate_size"
  std::int64_t attentionHeads = 0;         // "num_attention_heads"
  float rmsNormEps = 0;                    // "rms_norm_eps"
  std::int64_t vocabularySize = 0;         // "vocab_size"
  std::int64_t kvHeads = 0;                // "num_key_value_heads", required
  float ropeTheta = 1000000.0f;            // "rope_theta"
  bool ropeTraditional = false;            // "rope_traditional"
  std::optional<RopeScalingConfig> ropeScaling;  // "rope_scaling"
  bool tieWordEmbeddings = false;          // "tie_word_embeddings"

  static Qwen2Configuration decode(const JsonReader& reader);
};

class Qwen2Model : public DecoderModel {
 public:
  // Throws ModelArchitectureError for sizes outside the layers' limits or a linear rope
  // factor that is not a number.
  explicit Qwen2Model(const Qwen2Configuration& configuration);
  using DecoderModel::sanitize;
  // Drops "lm_head.weight" when tied and every rotary-frequency entry.
  WeightMap sanitize(WeightMap weights) override;

  Qwen2Configuration configuration;
};

}  // namespace lm
