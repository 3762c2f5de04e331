#pragma once
// The MiniMax architecture ("minimax"): every layer is pre-norm attention with a partial
// rotation and optional RMS norms over the whole query and key projections, then a routed
// mixture of experts ("block_sparse_moe") whose sigmoid router adds a correction bias for the
// choice only and normalises the chosen weights. Block-scaled checkpoints (a
// "weight_scale_inv" grid per weight) are turned into ordinary weights when loading.

#include <cstdint>
#include <optional>
#include <string>

#include "lm/common/JSONDecoder.h"
#include "lm/models/DecoderKit.h"

namespace lm {

struct MiniMaxConfiguration {
  std::string modelType;                    // "model_type"
  std::int64_t hiddenSize = 0;              // "hidden_size"
  std::int64_t intermediateSize = 0;        // "intermediate_size": every expert's width
  std::int64_t attentionHeads = 0;          // "num_attention_heads"
  std::int64_t kvHeads = 0;                 // "num_key_value_heads"
  std::int64_t maxPositionEmbeddings = 0;   // "max_position_embeddings"; stored only
  std::int64_t numExpertsPerTok = 0;        // "num_experts_per_tok"
  std::int64_t numLocalExperts = 0;         // "num_local_experts"
  std::int64_t sharedIntermediateSize = 0;  // "shared_intermediate_size"; stored only
  std::int64_t hiddenLayers = 0;            // "num_hidden_layers"
  float rmsNormEps = 0;                     // "rms_norm_eps"
  float ropeTheta = 0;                      // "rope_theta"
  std::int64_t rotaryDim = 0;               // "rotary_dim"
  std::int64_t vocabularySize = 0;          // "vocab_size"
  bool tieWordEmbeddings = false;           // "tie_word_embeddings"
  std::string scoringFunc;                  // "scoring_func"; the router always uses the sigmoid
  std::optional<std::int64_t> headDim;      // "head_dim"; hidden / heads when absent
  bool useQkNorm = false;                   // "use_qk_norm"

  static MiniMaxConfiguration decode(const JsonReader& reader);
  nlohmann::json encode() const;
};

class MiniMaxModel : public DecoderModel {
 public:
  // Throws ModelArchitectureError for sizes or router settings no model can be built from.
  explicit MiniMaxModel(const MiniMaxConfiguration& configuration);
  using DecoderModel::sanitize;
  // Drops "lm_head.weight" when tied, multiplies every weight that has a "weight_scale_inv"
  // grid by it (128 x 128 blocks; the grid dropped) and stacks the per-expert w1/w2/w3
  // tensors of each layer into its switch_mlp banks.
  WeightMap sanitize(WeightMap weights) override;
  // The same, after decoding the weights stored as F8_E4M3 codes (loaded as bytes) to the type
  // of their grid (bfloat16 when the grid is not floating).
  WeightMap sanitizeWithMetadata(WeightMap weights, const WeightMetadata& metadata,
                                 const StoredDtypes& storedDtypes) override;

  MiniMaxConfiguration configuration;
};

}  // namespace lm
