#pragma once
// The GLM-4 dense architecture ("glm4"): four RMS norms per layer (before and after each
// sub-layer), a rotation of only the leading part of each head (interleaved by default), a
// fused gate_up projection split in halves, and biases on the query, key and value
// projections only.

#include <cstdint>
#include <string>

#include "lm/common/JSONDecoder.h"
#include "lm/models/DecoderKit.h"

namespace lm {

struct GLM4Configuration {
  std::string modelType;                      // "model_type", required
  std::int64_t hiddenSize = 0;                // "hidden_size"
  std::int64_t hiddenLayers = 0;              // "num_hidden_layers"
  std::int64_t intermediateSize = 0;          // "intermediate_size"
  std::int64_t attentionHeads = 0;            // "num_attention_heads"
  bool attentionBias = false;                 // "attention_bias", required
  std::int64_t headDim = 0;                   // "head_dim", required; below 1: hidden / heads
  float rmsNormEps = 0;                       // "rms_norm_eps"
  std::int64_t vocabularySize = 0;            // "vocab_size"
  std::int64_t kvHeads = 0;                   // "num_key_value_heads", required
  float partialRotaryFactor = 0;              // "partial_rotary_factor", required
  float ropeTheta = 10000.0f;                 // "rope_theta"
  bool ropeTraditional = true;                // "rope_traditional"
  bool tieWordEmbeddings = false;             // "tie_word_embeddings"
  std::int64_t maxPositionEmbeddings = 32768;  // "max_position_embeddings"

  static GLM4Configuration decode(const JsonReader& reader);
  // The record under the same keys; unset optional members are left out.
  nlohmann::json encode() const;
};

class GLM4Model : public DecoderModel {
 public:
  // Throws ModelArchitectureError for sizes outside the layers' limits and for a rotary
  // width (partial_rotary_factor × head_dim) that is not finite, odd, zero or wider than
  // head_dim.
  explicit GLM4Model(const GLM4Configuration& configuration);
  using DecoderModel::sanitize;
  // Drops "lm_head.weight" when tied; nothing else (rotary-frequency entries fail the load).
  WeightMap sanitize(WeightMap weights) override;

  GLM4Configuration configuration;
  std::string modelType;
};

}  // namespace lm
