#pragma once
// The Ernie 4.5 dense architecture ("ernie4_5"): the standard decoder with one bias switch
// for every projection, an interleaved rotation, an explicit head size and a configuration
// in which every key is required.

#include <cstdint>

#include "lm/common/JSONDecoder.h"
#include "lm/models/DecoderKit.h"

namespace lm {

struct Ernie45Configuration {
  std::int64_t hiddenSize = 0;             // "hidden_size"
  std::int64_t intermediateSize = 0;       // "intermediate_size"
  std::int64_t maxPositionEmbeddings = 0;  // "max_position_embeddings"
  std::int64_t numAttentionHeads = 0;      // "num_attention_heads"
  std::int64_t numKeyValueHeads = 0;       // "num_key_value_heads"
  std::int64_t headDim = 0;                // "head_dim", used as given
  std::int64_t numHiddenLayers = 0;        // "num_hidden_layers"
  float rmsNormEps = 0;                    // "rms_norm_eps"
  std::int64_t vocabularySize = 0;         // "vocab_size"
  float ropeTheta = 0;                     // "rope_theta"
  bool useBias = false;                    // "use_bias": q/k/v/o and gate/up/down
  bool tieWordEmbeddings = false;          // "tie_word_embeddings"

  static Ernie45Configuration decode(const JsonReader& reader);
  // The record under the same keys; unset optional members are left out.
  nlohmann::json encode() const;
};

class Ernie45Model : public DecoderModel {
 public:
  // Throws ModelArchitectureError for sizes outside the layers' limits.
  explicit Ernie45Model(const Ernie45Configuration& configuration);
  // The default sanitize: every weight passes unchanged, "lm_head.weight" included.
};

}  // namespace lm
