#pragma once
// The InternLM2 architecture ("internlm2"): one fused projection "wqkv" laid out per
// key-value group (the group's query heads, then its key head, then its value head), a
// dynamic-NTK rotation whose base grows past "max_position_embeddings", a "rope_scaling"
// block checked while decoding, and its own module keys ("tok_embeddings", "attention",
// "wqkv", "wo", "feed_forward", "w1", "w2", "w3", "attention_norm", "ffn_norm", "output").

#include <cstdint>
#include <optional>

#include "lm/common/JSONDecoder.h"
#include "lm/models/DecoderKit.h"

namespace lm {

using Internlm2DynamicNTKScalingRoPE = DynamicNTKScalingRoPE;

struct InternLM2Configuration {
  std::int64_t hiddenSize = 0;             // "hidden_size"
  std::int64_t hiddenLayers = 0;           // "num_hidden_layers"
  std::int64_t intermediateSize = 0;       // "intermediate_size"
  std::int64_t attentionHeads = 0;         // "num_attention_heads"
  float rmsNormEps = 0;                    // "rms_norm_eps"
  std::int64_t vocabularySize = 0;         // "vocab_size"
  std::int64_t kvHeads = 0;                // "num_key_value_heads", else attentionHeads
  std::int64_t maxPositionEmbeddings = 0;  // "max_position_embeddings"
  float ropeTheta = 10000.0f;              // "rope_theta"
  bool ropeTraditional = false;            // "rope_traditional"
  std::optional<RopeScalingConfig> ropeScaling;  // "rope_scaling", checked while decoding
  bool tieWordEmbeddings = false;          // "tie_word_embeddings"
  bool bias = true;                        // "bias": wqkv and wo

  // A "rope_scaling" block without both "factor" and "type", or whose "type" is not the text
  // "linear" or "dynamic", is a dataCorrupted DecodingError.
  static InternLM2Configuration decode(const JsonReader& reader);
  nlohmann::json encode() const;
};

class InternLM2Model : public DecoderModel {
 public:
  // Throws ModelArchitectureError for sizes outside the layers' limits and for a linear
  // factor that gives no float, and RopeConfigurationError for a head size of 2 or less.
  explicit InternLM2Model(const InternLM2Configuration& configuration);
  using DecoderModel::sanitize;
  // Drops every entry whose key contains "attention.rope.inv_freq".
  WeightMap sanitize(WeightMap weights) override;

  InternLM2Configuration configuration;
};

}  // namespace lm
