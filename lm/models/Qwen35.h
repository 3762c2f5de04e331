#pragma once
// The Qwen35 architectures: "qwen3_5_text", the text decoder (gated delta-rule layers with
// four plain input projections, every "full_attention_interval"-th layer a gated attention,
// all MLPs dense or all routed experts with a sigmoid-gated shared expert), and the two
// wrappers "qwen3_5" and "qwen3_5_moe" of image-and-text folders, which read the decoder's
// settings from "text_config" and hold it under "language_model" (the MoE wrapper also splits
// the fused expert gate_up tensors).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "lm/common/JSONDecoder.h"
#include "lm/models/DeltaRuleKit.h"

namespace lm {

struct Qwen35TextConfiguration {
  std::string modelType;                          // "model_type"
  std::int64_t hiddenSize = 4096;                 // "hidden_size"
  std::int64_t hiddenLayers = 32;                 // "num_hidden_layers"
  std::int64_t intermediateSize = 14336;          // "intermediate_size"
  std::int64_t attentionHeads = 32;               // "num_attention_heads"
  std::int64_t kvHeads = 8;                       // "num_key_value_heads"
  std::int64_t linearNumValueHeads = 64;          // "linear_num_value_heads"
  std::int64_t linearNumKeyHeads = 16;            // "linear_num_key_heads"
  std::int64_t linearKeyHeadDim = 192;            // "linear_key_head_dim"
  std::int64_t linearValueHeadDim = 128;          // "linear_value_head_dim"
  std::int64_t linearConvKernelDim = 4;           // "linear_conv_kernel_dim"
  float rmsNormEps = 1e-6f;                       // "rms_norm_eps"
  std::int64_t vocabularySize = 151936;           // "vocab_size"
  float ropeTheta = 100000.0f;                    // "rope_theta" (resolved)
  float partialRotaryFactor = 0.25f;              // "partial_rotary_factor" (resolved)
  std::int64_t maxPositionEmbeddings = 131072;    // "max_position_embeddings"
  bool tieWordEmbeddings = false;                 // "tie_word_embeddings"
  bool attentionBias = false;                     // "attention_bias"
  std::optional<std::int64_t> headDim;            // "head_dim"; hidden_size / heads when absent
  std::optional<RopeScalingConfig> ropeScaling;   // "rope_scaling" (resolved)
  std::int64_t fullAttentionInterval = 4;         // "full_attention_interval"
  std::int64_t numExperts = 0;                    // "num_experts"; below 1: dense MLPs
  std::int64_t numExpertsPerTok = 0;              // "num_experts_per_tok"
  std::int64_t decoderSparseStep = 1;             // "decoder_sparse_step"; read by no layer
  std::int64_t sharedExpertIntermediateSize = 0;  // "shared_expert_intermediate_size"
  std::int64_t moeIntermediateSize = 0;           // "moe_intermediate_size"
  bool normTopkProb = true;                       // "norm_topk_prob"

  // The rope settings come from "rope_parameters" when it is present (its "rope_type" copied
  // to "type" when that is missing), else from the top-level keys, with the default
  // description when "rope_scaling" is absent too. A null key takes its default.
  static Qwen35TextConfiguration decode(const JsonReader& reader);
  nlohmann::json encode() const;
};

// "type" "default", "mrope_section" [11, 11, 10], "rope_theta" 100000, "partial_rotary_factor" 0.25.
RopeScalingConfig qwen35DefaultRopeScaling();

struct Qwen35Configuration {
  std::string modelType;               // "model_type", required
  Qwen35TextConfiguration textConfig;  // "text_config", else the top-level object

  static Qwen35Configuration decode(const JsonReader& reader);
  nlohmann::json encode() const;
};

class Qwen35GatedDeltaNet : public GatedDeltaNetCore {
 public:
  explicit Qwen35GatedDeltaNet(const Qwen35TextConfiguration& configuration);
  mx::Array operator()(const mx::Array& x, const std::optional<mx::Array>& mask, MambaCache* cache) const override;
  std::shared_ptr<mx::nn::Linear> inProjQKV, inProjZ, inProjB, inProjA;
};

class Qwen35DecoderLayer : public DeltaRuleDecoderLayer {
 public:
  Qwen35DecoderLayer(const Qwen35TextConfiguration& configuration, int layerIdx);
};

class Qwen35TextModel : public DeltaRuleModel {
 public:
  // Throws ModelArchitectureError for sizes no model can be built from.
  explicit Qwen35TextModel(const Qwen35TextConfiguration& configuration);
  using LanguageModel::sanitize;
  // Drops every "mtp." key and, when tied, "lm_head.weight"; conv weights [C, 1, K] become
  // [C, K, 1]; in an unconverted folder ("mtp." keys or such conv weights) the norm offsets
  // gain 1.
  WeightMap sanitize(WeightMap weights) override;

  Qwen35TextConfiguration configuration;
};

class Qwen35Model : public LLMModel, public KVCacheDimensionProvider {
 public:
  explicit Qwen35Model(const Qwen35Configuration& configuration);
  mx::Array operator()(const mx::Array& tokens, KVCacheList* cache) override;
  KVCacheList newCache(const std::optional<GenerateParameters>& parameters) override;
  using LanguageModel::sanitize;
  // Vision keys ("vision_tower…", "model.visual…") dropped; "model.language_model" becomes
  // "language_model.model", any other key gains "language_model."; when tied, the head's
  // "language_model.lm_head.weight" is dropped; then the text model's cleaning.
  WeightMap sanitize(WeightMap weights) override;
  std::vector<int> kvHeads() const override { return languageModel->kvHeads(); }
  std::vector<mx::nn::Module*> loraLayers() override { return languageModel->loraLayers(); }

  int vocabularySize;
  Qwen35Configuration configuration;
  std::shared_ptr<Qwen35TextModel> languageModel;

 protected:
  // The key mapping (and the tied head's removal) without the text model's cleaning.
  WeightMap mappedWeights(const WeightMap& weights) const;
};

class Qwen35MoEModel : public Qwen35Model {
 public:
  using Qwen35Model::Qwen35Model;
  using LanguageModel::sanitize;
  // Also each layer's "mlp.experts.gate_up_proj" [E, 2·I, h] into the halves
  // "mlp.switch_mlp.gate_proj.weight" and "up_proj.weight", and then its
  // "mlp.experts.down_proj" into "mlp.switch_mlp.down_proj.weight".
  WeightMap sanitize(WeightMap weights) override;
};

}  // namespace lm
