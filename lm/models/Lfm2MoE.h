#pragma once
// The LFM2MoE architecture ("lfm2_moe"): LFM2's attention and short-convolution layers
// (Lfm2.h), each ending in a dense gated MLP (the first "num_dense_layers" layers) or routed
// experts: a softmax over the experts in float32, an optional per-expert bias added before the
// top-k choice, the biased scores of the chosen experts as weights (renormalised with
// "norm_topk_prob"). The short convolutions zero left-padded positions. No default list of
// attention layers: naming neither "full_attn_idxs" nor "layer_types" makes every layer a
// short convolution.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lm/models/Lfm2.h"
#include "lm/models/MoEKit.h"

namespace lm {

struct LFM2MoEConfiguration {
  std::string modelType;                               // "model_type"
  std::int64_t vocabularySize = 0;                     // "vocab_size"
  std::int64_t hiddenSize = 0;                         // "hidden_size"
  std::int64_t intermediateSize = 0;                   // "intermediate_size"
  std::int64_t moeIntermediateSize = 0;                // "moe_intermediate_size"
  std::int64_t hiddenLayers = 0;                       // "num_hidden_layers"
  std::int64_t numExperts = 0;                         // "num_experts"
  std::int64_t numExpertsPerToken = 0;                 // "num_experts_per_tok"
  bool normTopkProb = false;                           // "norm_topk_prob"
  std::int64_t attentionHeads = 0;                     // "num_attention_heads"
  std::int64_t kvHeads = 0;                            // "num_key_value_heads"
  std::int64_t maxPositionEmbeddings = 0;              // "max_position_embeddings" (kept, unread)
  bool useExpertBias = false;                          // "use_expert_bias"
  std::int64_t numDenseLayers = 0;                     // "num_dense_layers"
  float normEps = 0.0f;                                // "norm_eps"
  bool convBias = false;                               // "conv_bias"
  std::int64_t convLCache = 0;                         // "conv_L_cache"
  float ropeTheta = 1000000.0f;                        // "rope_theta"
  std::optional<std::vector<std::int64_t>> givenFullAttnIdxs;  // "full_attn_idxs"
  std::optional<std::vector<std::string>> layerTypes;  // "layer_types"
  std::optional<RopeScalingConfig> ropeParameters;     // "rope_parameters"

  // "full_attn_idxs" as given; else the positions of "full_attention" in "layer_types"; else
  // none.
  std::vector<std::int64_t> fullAttnIdxs() const;
  float ropeBase() const { return lfm2::ropeBase(ropeParameters, ropeTheta); }

  static LFM2MoEConfiguration decode(const JsonReader& reader);
  nlohmann::json encode() const;
};

// A layer holds LFM2's mixer and either feed-forward kind (GatedMLP for the first
// "num_dense_layers" layers, SparseMoEBlock after them); the stack masks the padding of the
// short convolutions.
using LFM2MoEDecoderLayer = LFM2DecoderLayer;
using LFM2MoEModelInner = LFM2ModelInner;

class LFM2MoEModel : public LFM2FamilyModel {
 public:
  explicit LFM2MoEModel(const LFM2MoEConfiguration& configuration);
  using LanguageModel::sanitize;
  // Conv weights [C, 1, K] become [C, K, 1]; "w1.weight", "w2.weight", "w3.weight" become
  // "gate_proj.weight", "down_proj.weight", "up_proj.weight"; per-expert tensors
  // feed_forward.experts.<e>.<projection> of each layer are stacked into
  // feed_forward.switch_mlp.<projection> (a missing expert throws ModelArchitectureError
  // naming it).
  WeightMap sanitize(WeightMap weights) override;

  LFM2MoEConfiguration configuration;
};

}  // namespace lm
