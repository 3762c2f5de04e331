#pragma once
// The EXAONE 4 architecture ("exaone4"): per-head RMS norms on queries and keys, norms after
// each sub-layer (no input norm), and a repeating character pattern that makes a layer local
// ("L": rotated, windowed, rotating cache of "sliding_window") or global (no position
// embedding, full attention, growing cache). Nearly every key is required.

#include <cstdint>
#include <optional>
#include <string>

#include "lm/common/JSONDecoder.h"
#include "lm/models/DecoderKit.h"

namespace lm {

struct Exaone4Configuration {
  std::int64_t hiddenSize = 0;                 // "hidden_size"
  std::int64_t hiddenLayers = 0;               // "num_hidden_layers"
  std::int64_t intermediateSize = 0;           // "intermediate_size"
  std::int64_t attentionHeads = 0;             // "num_attention_heads"
  float rmsNormEps = 0;                        // "rms_norm_eps"
  std::int64_t vocabularySize = 0;             // "vocab_size"
  std::int64_t kvHeads = 0;                    // "num_key_value_heads"
  std::int64_t maxPositionEmbeddings = 0;      // "max_position_embeddings"
  float ropeTheta = 0;                         // "rope_theta"
  std::int64_t headDim = 0;                    // "head_dim", never derived
  bool tieWordEmbeddings = false;              // "tie_word_embeddings"
  std::optional<RopeScalingConfig> ropeScaling;        // "rope_scaling"
  std::optional<std::int64_t> slidingWindow;           // "sliding_window"
  std::optional<std::string> slidingWindowPattern;     // "sliding_window_pattern"

  // Every key but the last three is required (the reader's DecodingError otherwise).
  static Exaone4Configuration decode(const JsonReader& reader);
  nlohmann::json encode() const;
  // Layer i is local when character i mod length of the pattern is "L"; none without one.
  std::optional<bool> isLocal(int layer) const;
};

class Exaone4Model : public DecoderModel {
 public:
  // Throws ModelArchitectureError for sizes outside the layers' limits and for an empty
  // "sliding_window_pattern", and the rope factory's RopeConfigurationError.
  explicit Exaone4Model(const Exaone4Configuration& configuration);
  using DecoderModel::sanitize;
  // Drops "lm_head.weight" when tied; nothing else (rotary-frequency entries stay).
  WeightMap sanitize(WeightMap weights) override;
  // One cache per layer whatever the parameters say: a rotating cache of the window (keep 0)
  // for a local layer when "sliding_window" is given, a growing cache otherwise.
  KVCacheList newCache(const std::optional<GenerateParameters>& parameters) override;

  Exaone4Configuration configuration;
};

}  // namespace lm
