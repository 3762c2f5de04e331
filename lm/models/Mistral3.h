#pragma once
// The Mistral 3 text decoder ("mistral3"): a Llama-shaped decoder without biases whose
// settings sit under "text_config" in a combined image-and-text folder, with per-layer full
// or sliding-window attention ("layer_types", "sliding_window") and queries scaled by a
// factor growing with the logarithm of the position ("rope_parameters"
// "llama_4_scaling_beta" over "original_max_position_embeddings"). Its sanitize keeps the
// text model of a combined folder ("language_model." names) and folds FP8 weights with their
// "weight_scale_inv" into plain ones.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lm/common/JSONDecoder.h"
#include "lm/models/DecoderKit.h"

namespace lm {

struct Mistral3TextConfiguration {
  std::string modelType = "ministral3";          // "model_type" of the object read
  std::int64_t hiddenSize = 0;                   // "hidden_size"
  std::int64_t hiddenLayers = 0;                 // "num_hidden_layers"
  std::int64_t intermediateSize = 0;             // "intermediate_size"
  std::int64_t attentionHeads = 0;               // "num_attention_heads"
  float rmsNormEps = 0;                          // "rms_norm_eps"
  std::int64_t vocabularySize = 0;               // "vocab_size"
  std::optional<std::int64_t> headDimensions;    // "head_dim", else hidden / heads
  std::optional<std::int64_t> maxPositionEmbeddings;  // "max_position_embeddings"
  std::int64_t kvHeads = 0;                      // "num_key_value_heads", else attentionHeads
  float ropeTheta = 10000.0f;                    // "rope_theta", unless rope_parameters names one
  std::optional<RopeScalingConfig> ropeParameters;  // "rope_parameters"
  bool tieWordEmbeddings = false;                // "tie_word_embeddings", else the top level's
  // "layer_types": "sliding_attention" is a sliding layer, anything else a full one; when
  // absent, num_hidden_layers full layers.
  std::vector<std::string> layerTypes;
  std::optional<std::int64_t> slidingWindow;     // "sliding_window"

  // Reads "text_config" when the file has one, else the top level.
  static Mistral3TextConfiguration decode(const JsonReader& reader);
  // Flat, at the top level; unset optional members are left out.
  nlohmann::json encode() const;
};

// 1 + beta · ln(1 + floor(p / maxPositionEmbeddings)) for p = start .. stop − 1, float32
// [stop − start, 1]. Positions must be 32-bit: a stop beyond 2^31 − 1 throws
// ModelArchitectureError.
mx::Array getLlama4AttentionScale(std::int64_t start, std::int64_t stop, float beta, std::int64_t maxPositionEmbeddings);

class Mistral3TextModel : public DecoderModel {
 public:
  // Throws ModelArchitectureError for sizes outside the layers' limits and the rope
  // factory's RopeConfigurationError.
  explicit Mistral3TextModel(const Mistral3TextConfiguration& configuration);
  // One cache per layer whatever the parameters say: rotating of "sliding_window" (keep 0)
  // for sliding layers when the window is set, simple otherwise.
  KVCacheList newCache(const std::optional<GenerateParameters>& parameters) override;
  WeightMap sanitize(WeightMap weights) override;
  // The text model's weights of a combined folder under their own names, the rotary
  // frequencies and (when tied) "lm_head.weight" dropped, each weight with a
  // "weight_scale_inv" replaced by its product with that scale (an F8_E4M3 weight decoded
  // first), activation scales dropped.
  WeightMap sanitizeWithMetadata(WeightMap weights, const WeightMetadata& metadata,
                                 const StoredDtypes& storedDtypes) override;

  Mistral3TextConfiguration configuration;
};

}  // namespace lm
