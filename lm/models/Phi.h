#pragma once
// The Phi architecture ("phi"): one layer norm per block feeding attention and MLP in
// parallel, biases on every linear layer, a rotation of a leading fraction of each head,
// queries cast to float32 for the attention, an MLP of fc1, tanh-approximate GELU and fc2, a
// final norm under "final_layernorm" and an always separate, biased "lm_head".

#include <cstdint>

#include "lm/common/JSONDecoder.h"
#include "lm/models/DecoderKit.h"

namespace lm {

struct PhiConfiguration {
  std::int64_t maxPositionalEmbeddings = 0;  // "max_position_embeddings", required; no layer reads it
  std::int64_t vocabularySize = 0;           // "vocab_size"
  std::int64_t hiddenSize = 0;               // "hidden_size"
  std::int64_t attentionHeads = 0;           // "num_attention_heads"
  std::int64_t hiddenLayers = 0;             // "num_hidden_layers"
  std::int64_t kvHeads = 0;                  // "num_key_value_heads", else attentionHeads
  float partialRotaryFactor = 0;             // "partial_rotary_factor"
  std::int64_t intermediateSize = 0;         // "intermediate_size"
  float layerNormEps = 0;                    // "layer_norm_eps"
  float ropeTheta = 10000.0f;                // "rope_theta"

  static PhiConfiguration decode(const JsonReader& reader);
  // The record under the same keys; unset optional members are left out.
  nlohmann::json encode() const;
};

class PhiModel : public DecoderModel {
 public:
  // Throws ModelArchitectureError for sizes outside the layers' limits, "hidden_size must be
  // divisible by num_heads", and a rotary width that is not finite, odd, zero or wider than
  // head_dim.
  explicit PhiModel(const PhiConfiguration& configuration);
  // The default sanitize: every weight passes unchanged.

  PhiConfiguration configuration;
};

}  // namespace lm
