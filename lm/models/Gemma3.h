#pragma once
// The third Gemma generation's text model ("gemma3", "gemma3_text"): every
// "sliding_window_pattern"-th layer attends globally (long-range base, configured rope
// scaling, a growing cache), the others within a sliding window (short-range base, a rotating
// cache of the window). Per-head q/k norms and all block norms scale by 1 + weight, the
// feed-forward uses the tanh GELU, float16 residual sums are clipped, the embedding scale is
// rounded to bfloat16, and "lm_head" is filled from the embedding when a checkpoint ties
// them. The configuration may sit under "text_config"; a vision-language checkpoint keeps
// its "language_model" subtree. Prompts are not prefilled.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "lm/common/JSONDecoder.h"
#include "lm/models/DecoderKit.h"

namespace lm {

struct Gemma3TextConfiguration {
  std::string modelType;                    // "model_type", required
  std::int64_t hiddenSize = 1152;           // "hidden_size"
  std::int64_t hiddenLayers = 26;           // "num_hidden_layers"
  std::int64_t intermediateSize = 6912;     // "intermediate_size"
  std::int64_t attentionHeads = 4;          // "num_attention_heads"
  std::int64_t headDim = 256;               // "head_dim"
  float rmsNormEps = 1e-6f;                 // "rms_norm_eps"
  std::int64_t vocabularySize = 262144;     // "vocab_size"
  std::int64_t kvHeads = 1;                 // "num_key_value_heads"
  float ropeTheta = 1000000.0f;             // "rope_theta"
  float ropeLocalBaseFreq = 10000.0f;       // "rope_local_base_freq"
  bool ropeTraditional = false;             // "rope_traditional"; kept, no layer rotates interleaved
  float queryPreAttnScalar = 256.0f;        // "query_pre_attn_scalar"
  std::int64_t slidingWindow = 512;         // "sliding_window"
  std::int64_t slidingWindowPattern = 6;    // "sliding_window_pattern"
  std::int64_t maxPositionEmbeddings = 32768;  // "max_position_embeddings"
  std::optional<RopeScalingConfig> ropeScaling;  // "rope_scaling"

  // Reads every key from "text_config" when the file has one, else from the top level.
  static Gemma3TextConfiguration decode(const JsonReader& reader);
  // The seventeen keys flat; "rope_scaling" only when present.
  nlohmann::json encode() const;
  // Layer i attends globally when i mod pattern = pattern - 1 (pattern checked by the model).
  bool isGlobalLayer(std::int64_t layer) const { return layer % slidingWindowPattern == slidingWindowPattern - 1; }
};

class Gemma3TextModel : public DecoderModel {
 public:
  // Throws ModelArchitectureError for a "sliding_window_pattern" below 1, a window below 1,
  // sizes the layers cannot be built from, and the rope factory's RopeConfigurationError.
  explicit Gemma3TextModel(const Gemma3TextConfiguration& configuration);
  using DecoderModel::sanitize;
  // Keeps the "language_model" subtree when there is one, trims the embedding and the head to
  // the vocabulary (quantization scales and biases included) and ties a missing head to the
  // embedding.
  WeightMap sanitize(WeightMap weights) override;
  // No prefill (Gemma::prepareWithoutPrefill).
  PrepareResult prepare(const LMInput& input, KVCacheList& cache, std::optional<int> windowSize) override;

  Gemma3TextConfiguration configuration;
};

}  // namespace lm
