#pragma once
// The Qwen3MoE architecture ("qwen3_moe"): the Qwen3 decoder (per-head query and key RMS
// norms before the rotation) whose feed-forward half is, layer by layer, a routed mixture of
// experts without shared experts (softmax over all experts, the top k by logit) or the dense
// gated MLP; "decoder_sparse_step" and "mlp_only_layers" decide which.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "lm/common/JSONDecoder.h"
#include "lm/models/DecoderKit.h"

namespace lm {

struct Qwen3MoEConfiguration {
  std::string modelType = "qwen3_moe";  // "model_type"
  std::int64_t hiddenSize = 0;          // "hidden_size"
  std::int64_t hiddenLayers = 0;        // "num_hidden_layers"
  std::int64_t intermediateSize = 0;    // "intermediate_size": the dense layers' width
  std::int64_t attentionHeads = 0;      // "num_attention_heads"
  std::int64_t numExperts = 0;          // "num_experts"; below 1 makes every layer dense
  std::int64_t numExpertsPerToken = 0;  // "num_experts_per_tok"
  std::int64_t decoderSparseStep = 0;   // "decoder_sparse_step"
  std::vector<std::int64_t> mlpOnlyLayers;  // "mlp_only_layers"
  std::int64_t moeIntermediateSize = 0;     // "moe_intermediate_size"
  float rmsNormEps = 0;                     // "rms_norm_eps"
  std::int64_t vocabularySize = 0;          // "vocab_size"
  std::int64_t kvHeads = 0;                 // "num_key_value_heads"
  std::int64_t headDim = 0;                 // "head_dim"
  float ropeTheta = 1000000.0f;             // "rope_theta"
  bool tieWordEmbeddings = false;           // "tie_word_embeddings"
  std::int64_t maxPositionEmbeddings = 32768;  // "max_position_embeddings"; no layer reads it
  bool normTopkProb = false;                   // "norm_topk_prob"
  std::optional<RopeScalingConfig> ropeScaling;  // "rope_scaling"; only a linear factor is honoured

  static Qwen3MoEConfiguration decode(const JsonReader& reader);
  nlohmann::json encode() const;
};

// Whether layer `layer` routes to experts: not in mlp_only_layers, at least one expert, and
// (layer + 1) a multiple of decoder_sparse_step (a step of 0 reaching that test throws
// ModelArchitectureError).
bool qwen3MoESparseLayer(const Qwen3MoEConfiguration& configuration, int layer);

class Qwen3MoEModel : public DecoderModel {
 public:
  // Throws ModelArchitectureError for sizes no model can be built from.
  explicit Qwen3MoEModel(const Qwen3MoEConfiguration& configuration);
  using DecoderModel::sanitize;
  // Drops "lm_head.weight" when tied; stacks each sparse layer's per-expert tensors
  // (weight, scales, biases) into its switch_mlp banks.
  WeightMap sanitize(WeightMap weights) override;

  Qwen3MoEConfiguration configuration;
};

}  // namespace lm
