#pragma once
// The Llama architecture ("llama", "mistral"): the kit's decoder with an optional explicit
// head size, key-value heads defaulting to the head count, optional attention and
// feed-forward biases (o_proj included), a rope layer chosen by "rope_scaling", a tied output
// projection by default, and a message generator chosen by probing the chat template.

#include <cstdint>
#include <optional>

#include "lm/common/JSONDecoder.h"
#include "lm/models/DecoderKit.h"

namespace lm {

struct LlamaConfiguration {
  std::int64_t hiddenSize = 0;                  // "hidden_size"
  std::int64_t hiddenLayers = 0;                // "num_hidden_layers"
  std::int64_t intermediateSize = 0;            // "intermediate_size"
  std::int64_t attentionHeads = 0;              // "num_attention_heads"
  std::optional<std::int64_t> headDimensions;   // "head_dim"
  float rmsNormEps = 0;                         // "rms_norm_eps"
  std::int64_t vocabularySize = 0;              // "vocab_size"
  std::int64_t kvHeads = 0;                     // "num_key_value_heads", else attentionHeads
  std::optional<std::int64_t> maxPositionEmbeddings;  // "max_position_embeddings"
  float ropeTheta = 10000.0f;                   // "rope_theta"
  bool ropeTraditional = false;                 // "rope_traditional"
  std::optional<RopeScalingConfig> ropeScaling;  // "rope_scaling", checked while decoding
  bool tieWordEmbeddings = true;                // "tie_word_embeddings"
  bool attentionBias = false;                   // "attention_bias"
  bool mlpBias = false;                         // "mlp_bias"

  // A "rope_scaling" block without "factor", without "type"/"rope_type", or with a type text
  // other than "linear", "dynamic" and "llama3" is a dataCorrupted DecodingError.
  static LlamaConfiguration decode(const JsonReader& reader);
};

class LlamaModel : public DecoderModel {
 public:
  // Throws ModelArchitectureError for sizes outside the layers' limits and the rope
  // factory's RopeConfigurationError for a rope type it does not build.
  explicit LlamaModel(const LlamaConfiguration& configuration);
  using DecoderModel::sanitize;
  // Drops the rotary-frequency entries only ("lm_head.weight" stays, even when tied).
  WeightMap sanitize(WeightMap weights) override;
  // Renders a one-message system conversation: a DefaultMessageGenerator when the template
  // accepts it, a NoSystemMessageGenerator when rendering fails for any reason.
  std::shared_ptr<MessageGenerator> messageGenerator(const Tokenizer& tokenizer) override;
};

}  // namespace lm
