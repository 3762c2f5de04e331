#pragma once
// The NanoChat architecture ("nanochat"): RMS norms without weights (also on the embedding
// output), queries and keys normalised after a rotation by the negated angle, a two-layer
// squared-ReLU MLP, an output projection that is never tied and logits soft-capped with a
// tanh. Its tree is "transformer.wte", "transformer.h.<i>.attn.c_q" ... and "lm_head".

#include <cstdint>
#include <string>

#include "lm/common/JSONDecoder.h"
#include "lm/models/DecoderKit.h"

namespace lm {

using NanoChatRoPE = NegatedTableRoPE;

struct NanoChatConfiguration {
  std::string modelType = "nanochat";      // "model_type"
  std::int64_t hiddenSize = 0;             // "hidden_size"
  std::int64_t hiddenLayers = 0;           // "num_hidden_layers"
  std::int64_t attentionHeads = 0;         // "num_attention_heads"
  std::int64_t kvHeads = 0;                // "num_key_value_heads", else attentionHeads
  std::int64_t vocabularySize = 0;         // "vocab_size"
  std::int64_t maxPositionEmbeddings = 0;  // "max_position_embeddings", stored only
  std::int64_t intermediateSize = 0;       // "intermediate_size"
  float ropeTheta = 10000.0f;              // "rope_theta"
  float rmsNormEps = 1e-5f;                // "rms_norm_eps"
  float logitsSoftcap = 15.0f;             // "logits_softcap"; 0 or less: raw logits
  bool tieWordEmbeddings = false;          // never tied

  static NanoChatConfiguration decode(const JsonReader& reader);
  nlohmann::json encode() const;
};

class NanoChatModel : public DecoderModel {
 public:
  // Throws ModelArchitectureError for sizes outside the layers' limits and
  // RopeConfigurationError for an odd head size.
  explicit NanoChatModel(const NanoChatConfiguration& configuration);
  // The default sanitize: every weight passes unchanged.

  NanoChatConfiguration configuration;
};

}  // namespace lm
