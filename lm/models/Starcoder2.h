#pragma once
// The StarCoder2 architecture ("starcoder2"): pre-norm layers with layer norms (weight and
// bias), biases on every projection, a two-layer MLP (c_fc, exact GELU, c_proj), a plain
// rotation and no weight sanitising at all.

#include <cstdint>
#include <string>

#include "lm/common/JSONDecoder.h"
#include "lm/models/DecoderKit.h"

namespace lm {

struct Starcoder2Configuration {
  std::int64_t hiddenSize = 0;                // "hidden_size"
  std::int64_t hiddenLayers = 0;              // "num_hidden_layers"
  std::int64_t intermediateSize = 0;          // "intermediate_size"
  std::int64_t attentionHeads = 0;            // "num_attention_heads"
  std::int64_t kvHeads = 0;                   // "num_key_value_heads", required
  std::int64_t maxPositionEmbeddings = 16384;  // "max_position_embeddings"; no layer reads it
  float normEpsilon = 1e-5f;                  // "norm_epsilon"
  std::string normType = "layer_norm";        // "norm_type"; every norm is a layer norm
  std::int64_t vocabularySize = 49152;        // "vocab_size"
  float ropeTheta = 100000.0f;                // "rope_theta"
  bool tieWordEmbeddings = true;              // "tie_word_embeddings"

  static Starcoder2Configuration decode(const JsonReader& reader);
  // The record under the same keys; unset optional members are left out.
  nlohmann::json encode() const;
};

class Starcoder2Model : public DecoderModel {
 public:
  // Throws ModelArchitectureError for sizes outside the layers' limits.
  explicit Starcoder2Model(const Starcoder2Configuration& configuration);
  // The default sanitize: every weight passes unchanged.

  Starcoder2Configuration configuration;
};

}  // namespace lm
