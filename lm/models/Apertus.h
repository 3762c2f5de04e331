#pragma once
// The Apertus architecture ("apertus"): per-head RMS norms on queries and keys, an ungated
// MLP whose activation is the learned xIELU (four parameters per layer under "act_fn"), the
// block norms "attention_layernorm" and "feedforward_layernorm", a "rope_scaling" block
// checked while decoding, and a message generator chosen by probing the chat template with a
// system message.

#include <cstdint>
#include <optional>

#include "lm/common/JSONDecoder.h"
#include "lm/models/DecoderKit.h"

namespace lm {

// xIELU, elementwise: with a_p = softplus(alpha_p) and a_n = beta + softplus(alpha_n),
// x > 0: a_p·x² + beta·x; otherwise a_n·(exp(min(x, eps)) − 1) − a_n·x + beta·x (both branches
// computed for every element). Parameters "alpha_p", "alpha_n" ([1], float32, 0.55), "beta"
// and "eps" (scalars, float64, 0.5 and −1e-6) until the loaded weights replace them.
class XIELU : public MlpActivation {
 public:
  XIELU();
  mx::Array operator()(const mx::Array& x) const override;
  std::string name() const override { return "XIELU"; }
  mx::Array alphaP, alphaN, beta, eps;
};

struct ApertusConfiguration {
  std::int64_t hiddenSize = 0;                        // "hidden_size"
  std::int64_t intermediateSize = 0;                  // "intermediate_size"
  std::int64_t hiddenLayers = 0;                      // "num_hidden_layers"
  std::int64_t attentionHeads = 0;                    // "num_attention_heads"
  float rmsNormEps = 0;                               // "rms_norm_eps"
  std::int64_t vocabularySize = 0;                    // "vocab_size"
  std::int64_t kvHeads = 0;                           // "num_key_value_heads", else attentionHeads
  bool tieWordEmbeddings = true;                      // "tie_word_embeddings"
  std::optional<std::int64_t> maxPositionEmbeddings;  // "max_position_embeddings"
  float ropeTheta = 1000000.0f;                       // "rope_theta"
  bool ropeTraditional = false;                       // "rope_traditional"
  std::optional<RopeScalingConfig> ropeScaling;       // "rope_scaling", checked as Llama's

  static ApertusConfiguration decode(const JsonReader& reader);
  nlohmann::json encode() const;
};

class ApertusModel : public DecoderModel {
 public:
  // Throws ModelArchitectureError for sizes outside the layers' limits and the rope
  // factory's RopeConfigurationError.
  explicit ApertusModel(const ApertusConfiguration& configuration);
  using DecoderModel::sanitize;
  // Drops the rotary-frequency entries only ("lm_head.weight" stays, even when tied).
  WeightMap sanitize(WeightMap weights) override;
  // probedMessageGenerator: system messages are dropped when the template refuses them.
  std::shared_ptr<MessageGenerator> messageGenerator(const Tokenizer& tokenizer) override;

  ApertusConfiguration configuration;
};

}  // namespace lm
