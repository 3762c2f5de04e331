#pragma once
// The GLM4MoELite architecture ("glm4_moe_lite"): the latent attention in its absorbed form
// (the queries carried into the key-value latent by "embed_q", one shared latent head of keys
// and values, "unembed_out" back to the value heads; the cache holds latents), queries
// through a latent or one full-rank projection, and after the first dense layers a mixture of
// experts with a float32 sigmoid gate whose correction bias and group limit steer the choice
// while the plain scores weigh. Checkpoints store the merged "kv_b_proj" (plain or quantized)
// and one tensor per expert; sanitize splits and stacks them.

#include <cstdint>
#include <optional>
#include <string>

#include "lm/common/BaseConfiguration.h"
#include "lm/common/JSONDecoder.h"
#include "lm/models/LatentAttention.h"

namespace lm {

struct GLM4MoELiteConfiguration {
  std::string modelType;                       // "model_type"
  std::int64_t vocabularySize = 0;             // "vocab_size"
  std::int64_t hiddenSize = 0;                 // "hidden_size"
  std::int64_t intermediateSize = 0;           // "intermediate_size"
  std::int64_t moeIntermediateSize = 0;        // "moe_intermediate_size"
  std::int64_t hiddenLayers = 0;               // "num_hidden_layers"
  std::int64_t attentionHeads = 0;             // "num_attention_heads"
  std::int64_t kvHeads = 0;                    // "num_key_value_heads"
  std::optional<std::int64_t> nSharedExperts;  // "n_shared_experts"
  std::optional<std::int64_t> nRoutedExperts;  // "n_routed_experts"; absent: every layer dense
  float routedScalingFactor = 1;               // "routed_scaling_factor"
  std::int64_t kvLoraRank = 0;                 // "kv_lora_rank"
  std::optional<std::int64_t> qLoraRank;       // "q_lora_rank"; absent: one "q_proj"
  std::int64_t qkRopeHeadDim = 0;              // "qk_rope_head_dim"
  std::int64_t qkNopeHeadDim = 0;              // "qk_nope_head_dim"
  std::int64_t vHeadDim = 0;                   // "v_head_dim"
  std::string topkMethod = "noaux_tc";         // "topk_method"
  std::string scoringFunc = "sigmoid";         // "scoring_func" (the gate always uses the sigmoid)
  bool normTopkProb = false;                   // "norm_topk_prob"
  std::int64_t nGroup = 1;                     // "n_group"
  std::int64_t topkGroup = 1;                  // "topk_group"
  std::int64_t numExpertsPerTok = 1;           // "num_experts_per_tok"
  std::int64_t moeLayerFreq = 1;               // "moe_layer_freq"
  std::int64_t firstKDenseReplace = 0;         // "first_k_dense_replace"
  std::int64_t maxPositionEmbeddings = 0;      // "max_position_embeddings"
  float rmsNormEps = 0;                        // "rms_norm_eps"
  float ropeTheta = 0;                         // "rope_theta"
  std::optional<RopeScalingConfig> ropeScaling;  // "rope_scaling"
  bool ropeTraditional = true;                   // "rope_traditional"
  bool attentionBias = false;                    // "attention_bias"
  float attentionDropout = 0;                    // "attention_dropout"
  float partialRotaryFactor = 0;                 // "partial_rotary_factor"
  bool tieWordEmbeddings = false;                // "tie_word_embeddings" (lm_head always separate)
  std::int64_t numNextnPredictLayers = 1;        // "num_nextn_predict_layers"
  // "quantization": the settings a quantized "kv_b_proj" is read and re-quantized with.
  std::optional<BaseConfiguration::QuantizationContainer> quantization;

  static GLM4MoELiteConfiguration decode(const JsonReader& reader);
  nlohmann::json encode() const;
};

class GLM4MoELiteModel : public LatentDecoderModel {
 public:
  // Throws ModelArchitectureError for sizes or router settings no model can be built from.
  explicit GLM4MoELiteModel(const GLM4MoELiteConfiguration& configuration);
  // Stacks per-expert tensors into switch_mlp, splits each "kv_b_proj" per head into
  // "embed_q" [H, C, N] and "unembed_out" [H, V, C] (a quantized one dequantised with the
  // configuration's settings, checked against its packed shapes, and re-quantized with them),
  // and drops the extra prediction layers after the last decoder layer. Throws
  // ModelArchitectureError for a matrix or settings that do not fit.
  WeightMap sanitize(WeightMap weights) override;

  GLM4MoELiteConfiguration configuration;
};

}  // namespace lm
