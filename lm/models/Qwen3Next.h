#pragma once
// The Qwen3Next architecture ("qwen3_next"): every "full_attention_interval"-th layer a gated
// attention, the others gated delta-rule layers whose fused projections "in_proj_qkvz" and
// "in_proj_ba" are laid out per key head; each layer ends in a dense MLP or routed experts
// with a sigmoid-gated shared expert ("num_experts", "decoder_sparse_step",
// "mlp_only_layers").

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lm/common/JSONDecoder.h"
#include "lm/models/DeltaRuleKit.h"

namespace lm {

struct Qwen3NextConfiguration {
  std::string modelType = "qwen3_next";           // "model_type"
  std::int64_t hiddenSize = 0;                    // "hidden_size"
  std::int64_t hiddenLayers = 0;                  // "num_hidden_layers"
  std::int64_t intermediateSize = 0;              // "intermediate_size"
  std::int64_t attentionHeads = 0;                // "num_attention_heads"
  std::int64_t linearNumValueHeads = 0;           // "linear_num_value_heads"
  std::int64_t linearNumKeyHeads = 0;             // "linear_num_key_heads"
  std::int64_t linearKeyHeadDim = 0;              // "linear_key_head_dim"
  std::int64_t linearValueHeadDim = 0;            // "linear_value_head_dim"
  std::int64_t linearConvKernelDim = 0;           // "linear_conv_kernel_dim"
  std::int64_t numExperts = 0;                    // "num_experts"; 0: no expert layers
  std::int64_t numExpertsPerTok = 0;              // "num_experts_per_tok"
  std::int64_t decoderSparseStep = 0;             // "decoder_sparse_step"
  std::int64_t sharedExpertIntermediateSize = 0;  // "shared_expert_intermediate_size"
  std::vector<std::int64_t> mlpOnlyLayers;        // "mlp_only_layers"
  std::int64_t moeIntermediateSize = 0;           // "moe_intermediate_size"
  float rmsNormEps = 0;                           // "rms_norm_eps"
  std::int64_t vocabularySize = 0;                // "vocab_size"
  std::int64_t kvHeads = 0;                       // "num_key_value_heads"
  float ropeTheta = 1000000.0f;                   // "rope_theta"
  float partialRotaryFactor = 1.0f;               // "partial_rotary_factor"
  std::int64_t maxPositionEmbeddings = 32768;     // "max_position_embeddings"
  bool normTopkProb = false;                      // "norm_topk_prob"
  bool tieWordEmbeddings = false;                 // "tie_word_embeddings"
  bool attentionBias = false;                     // "attention_bias"
  std::optional<std::int64_t> headDim;            // "head_dim"; hidden_size / heads when absent
  std::optional<RopeScalingConfig> ropeScaling;   // "rope_scaling"
  std::int64_t fullAttentionInterval = 4;         // "full_attention_interval"

  static Qwen3NextConfiguration decode(const JsonReader& reader);
  nlohmann::json encode() const;
};

// Whether layer `layer` routes to experts: not in mlp_only_layers, at least one expert and
// (layer + 1) a multiple of decoder_sparse_step.
bool qwen3NextSparseLayer(const Qwen3NextConfiguration& configuration, std::int64_t layer);

class Qwen3NextGatedDeltaNet : public GatedDeltaNetCore {
 public:
  explicit Qwen3NextGatedDeltaNet(const Qwen3NextConfiguration& configuration);
  mx::Array operator()(const mx::Array& x, const std::optional<mx::Array>& mask, MambaCache* cache) const override;
  struct Split {
    mx::Array q, k, v, z, b, a;  // [B, S, Hk, Dk] twice, [B, S, Hv, Dv] twice, [B, S, Hv] twice
  };
  // The per-key-head groups of the two projections into plain per-head arrays.
  Split fixQueryKeyValueOrdering(const mx::Array& mixedQKVZ, const mx::Array& mixedBA) const;
  std::shared_ptr<mx::nn::Linear> inProjQKVZ, inProjBA;
};

class Qwen3NextDecoderLayer : public DeltaRuleDecoderLayer {
 public:
  Qwen3NextDecoderLayer(const Qwen3NextConfiguration& configuration, int layerIdx);
};

class Qwen3NextModel : public DeltaRuleModel {
 public:
  // Throws ModelArchitectureError for sizes no model can be built from.
  explicit Qwen3NextModel(const Qwen3NextConfiguration& configuration);
  using LanguageModel::sanitize;
  // Drops "lm_head.weight" when tied and every "mtp." key; stacks each layer's per-expert
  // tensors (weight, scales, biases; a missing expert throws); conv weights [C, 1, K] become
  // [C, K, 1]; in an unconverted folder ("mtp." keys or such conv weights) the norm offsets
  // gain 1.
  WeightMap sanitize(WeightMap weights) override;

  Qwen3NextConfiguration configuration;
};

}  // namespace lm
