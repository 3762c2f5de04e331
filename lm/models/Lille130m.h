#pragma once
// The Lille-130m architecture ("lille-130m"): short configuration keys, all required; each
// attention and each MLP normalises its own input with its own RMS norm (the block has none);
// one fused q/k/v projection of consecutive slices; an interleaved (traditional) rotation; an
// MLP width derived from the model width; logits always through the embedding table; the
// inner model under "transformer".

#include <cstdint>
#include <string>

#include "lm/common/JSONDecoder.h"
#include "lm/models/DecoderKit.h"

namespace lm {

struct Lille130mConfiguration {
  std::string modelType;             // "model_type"
  std::int64_t blockSize = 0;        // "block_size", stored only
  float layerNormEps = 0;            // "layer_norm_eps"
  std::int64_t hiddenSize = 0;       // "n_embd"
  std::int64_t attentionHeads = 0;   // "n_head"
  std::int64_t kvHeads = 0;          // "n_kv_heads"
  std::int64_t hiddenLayers = 0;     // "n_layer"
  float ropeTheta = 0;               // "rope_theta"
  std::int64_t vocabularySize = 0;   // "vocab_size"
  bool tieWordEmbeddings = true;     // no key sets it

  static Lille130mConfiguration decode(const JsonReader& reader);
  // The nine keys (the tie is not written).
  nlohmann::json encode() const;
  // 256 · round(⌊8·n_embd / 3⌋ / 256) in float32 (halves away from zero), at least 1; 0 for
  // an n_embd beyond 32 bits.
  std::int64_t mlpWidth() const;
};

class Lille130mModel : public DecoderModel {
 public:
  // Throws ModelArchitectureError for sizes outside the layers' limits.
  explicit Lille130mModel(const Lille130mConfiguration& configuration);
  using DecoderModel::sanitize;
  // Drops every entry whose key contains "rotary_emb".
  WeightMap sanitize(WeightMap weights) override;

  Lille130mConfiguration configuration;
};

}  // namespace lm
