#pragma once
// The first Gemma generation ("gemma"): the kit's pre-norm decoder with norms that scale by
// 1 + weight, a gated feed-forward with the exact GELU, rotation over the whole head, the
// embedding scaled by sqrt(hidden) and the output projection tied to the embedding. System
// messages are dropped before the chat template.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "lm/common/JSONDecoder.h"
#include "lm/models/DecoderKit.h"

namespace lm {

struct GemmaConfiguration {
  std::string modelType;                 // "model_type"
  std::int64_t hiddenSize = 0;           // "hidden_size"
  std::int64_t hiddenLayers = 0;         // "num_hidden_layers"
  std::int64_t intermediateSize = 0;     // "intermediate_size"
  std::int64_t attentionHeads = 0;       // "num_attention_heads"
  std::int64_t headDimensions = 0;       // "head_dim"
  float rmsNormEps = 0;                  // "rms_norm_eps"
  std::int64_t vocabularySize = 0;       // "vocab_size"
  std::int64_t kvHeads = 0;              // "num_key_value_heads"
  std::optional<float> ropeThetaValue;   // "rope_theta"
  std::optional<bool> ropeTraditionalValue;  // "rope_traditional"

  float ropeTheta() const { return ropeThetaValue.value_or(10000.0f); }
  bool ropeTraditional() const { return ropeTraditionalValue.value_or(false); }

  // Every key but the two rope keys is required.
  static GemmaConfiguration decode(const JsonReader& reader);
  // The same keys in table order; absent rope keys are left out.
  nlohmann::json encode() const;
};

class GemmaModel : public DecoderModel {
 public:
  // Throws ModelArchitectureError for sizes the layers cannot be built from.
  explicit GemmaModel(const GemmaConfiguration& configuration);
  std::shared_ptr<MessageGenerator> messageGenerator(const Tokenizer& tokenizer) override;

  GemmaConfiguration configuration;
};

// The part of a decoder spec every Gemma generation shares: the sizes, norms scaling by
// 1 + weight, a gated GELU feed-forward (exact or tanh) and sqrt(hidden) as the embedding
// multiplier (callers round it where their generation does).
DecoderSpec gemmaDecoderSpec(const DenseSizes& sizes, std::int64_t headDim, MlpKind mlp);

// The sizes the first two Gemma generations require, read into members named alike, in this
// order: hidden_size, num_hidden_layers, intermediate_size, num_attention_heads, head_dim,
// rms_norm_eps, vocab_size, num_key_value_heads. A missing key throws the reader's
// DecodingError.
template <class Configuration>
void decodeGemmaSizes(const JsonReader& r, Configuration& c) {
  c.hiddenSize = r.require<std::int64_t>("hidden_size");
  c.hiddenLayers = r.require<std::int64_t>("num_hidden_layers");
  c.intermediateSize = r.require<std::int64_t>("intermediate_size");
  c.attentionHeads = r.require<std::int64_t>("num_attention_heads");
  c.headDimensions = r.require<std::int64_t>("head_dim");
  c.rmsNormEps = r.require<float>("rms_norm_eps");
  c.vocabularySize = r.require<std::int64_t>("vocab_size");
  c.kvHeads = r.require<std::int64_t>("num_key_value_heads");
}

// The same keys written into `j`.
template <class Configuration>
void encodeGemmaSizes(const Configuration& c, nlohmann::json& j) {
  j["hidden_size"] = c.hiddenSize;
  j["num_hidden_layers"] = c.hiddenLayers;
  j["intermediate_size"] = c.intermediateSize;
  j["num_attention_heads"] = c.attentionHeads;
  j["head_dim"] = c.headDimensions;
  j["rms_norm_eps"] = c.rmsNormEps;
  j["vocab_size"] = c.vocabularySize;
  j["num_key_value_heads"] = c.kvHeads;
}

}  // namespace lm
