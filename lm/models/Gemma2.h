#pragma once
// The second Gemma generation ("gemma2"): Gemma's layers with four norms per block (before
// and after both sub-blocks), attention scores computed explicitly and soft-capped with a
// tanh, the query scale from "query_pre_attn_scalar", and soft-capped logits. Every layer
// attends globally.

#include <cstdint>

#include <nlohmann/json.hpp>

#include "lm/common/JSONDecoder.h"
#include "lm/models/DecoderKit.h"

namespace lm {

struct Gemma2Configuration {
  std::int64_t hiddenSize = 0;        // "hidden_size"
  std::int64_t hiddenLayers = 0;      // "num_hidden_layers"
  std::int64_t intermediateSize = 0;  // "intermediate_size"
  std::int64_t attentionHeads = 0;    // "num_attention_heads"
  std::int64_t headDimensions = 0;    // "head_dim"
  float rmsNormEps = 0;               // "rms_norm_eps"
  std::int64_t vocabularySize = 0;    // "vocab_size"
  std::int64_t kvHeads = 0;           // "num_key_value_heads"
  float ropeTheta = 10000.0f;         // "rope_theta"
  bool ropeTraditional = false;       // "rope_traditional"
  float attnLogitSoftcapping = 0;     // "attn_logit_softcapping", required
  float finalLogitSoftcapping = 0;    // "final_logit_softcapping", required
  float queryPreAttnScalar = 0;       // "query_pre_attn_scalar", required

  static Gemma2Configuration decode(const JsonReader& reader);
  // All thirteen keys.
  nlohmann::json encode() const;
};

class Gemma2Model : public DecoderModel {
 public:
  // Throws ModelArchitectureError for sizes the layers cannot be built from and for soft caps
  // or a query scalar that are not finite and above 0.
  explicit Gemma2Model(const Gemma2Configuration& configuration);
  std::shared_ptr<MessageGenerator> messageGenerator(const Tokenizer& tokenizer) override;

  Gemma2Configuration configuration;
};

// A float that must be finite and above 0 (ModelArchitectureError naming `field`).
float positiveFinite(const char* field, float value);

}  // namespace lm
