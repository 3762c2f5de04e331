#pragma once
// The NemotronH architecture ("nemotron_h"): a pattern string gives each layer one mixer, a
// Mamba-2 mixer ("M"), an attention without position embedding ("*"), a squared-ReLU MLP ("-")
// or a mixture of experts ("E": a sigmoid router with a score-correction bias and optional
// expert groups over squared-ReLU experts, plus an optional shared expert), each a pre-norm
// residual block. Only the Mamba-2 and attention layers have caches, in pattern order.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lm/common/JSONDecoder.h"
#include "lm/models/DecoderKit.h"
#include "lm/models/HybridKit.h"
#include "lm/models/MoEKit.h"

namespace lm {

struct NemotronHConfiguration {
  std::string modelType = "nemotron_h";            // "model_type"
  std::int64_t vocabularySize = 0;                 // "vocab_size"
  std::int64_t hiddenSize = 0;                     // "hidden_size"
  std::int64_t hiddenLayers = 0;                   // "num_hidden_layers" (sanitising only)
  std::int64_t attentionHeads = 0;                 // "num_attention_heads"
  std::int64_t kvHeads = 0;                        // "num_key_value_heads"
  bool attentionBias = false;                      // "attention_bias"
  std::int64_t mambaNumHeads = 0;                  // "mamba_num_heads"
  std::int64_t mambaHeadDim = 0;                   // "mamba_head_dim"
  bool mambaProjBias = false;                      // "mamba_proj_bias"
  std::int64_t ssmStateSize = 0;                   // "ssm_state_size"
  std::int64_t convKernel = 0;                     // "conv_kernel"
  std::int64_t nGroups = 0;                        // "n_groups"
  std::int64_t intermediateSize = 0;               // "intermediate_size"
  std::int64_t moeIntermediateSize = 0;            // "moe_intermediate_size"
  std::int64_t moeSharedExpertIntermediateSize = 0;  // "moe_shared_expert_intermediate_size"
  std::int64_t nRoutedExperts = 0;                 // "n_routed_experts"
  std::optional<std::int64_t> nSharedExperts;      // "n_shared_experts"
  std::int64_t numExpertsPerTok = 0;               // "num_experts_per_tok"
  std::string hybridOverridePattern;               // "hybrid_override_pattern" (a list is joined)
  float layerNormEpsilon = 1e-5f;                  // "layer_norm_epsilon"
  bool mlpBias = false;                            // "mlp_bias"
  bool useBias = false;                            // "use_bias"
  bool useConvBias = true;                         // "use_conv_bias"
  bool tieWordEmbeddings = false;                  // "tie_word_embeddings"
  float ropeTheta = 10000.0f;                      // "rope_theta"
  std::optional<std::int64_t> headDim;             // "head_dim"
  std::int64_t nGroup = 1;                         // "n_group"
  std::int64_t topkGroup = 1;                      // "topk_group"
  bool normTopkProb = true;                        // "norm_topk_prob"
  float routedScalingFactor = 1.0f;                // "routed_scaling_factor"
  float timeStepLimitMin = 0.0f;                   // "time_step_limit_min" (number, or list of 1 or 2)
  float timeStepLimitMax = std::numeric_limits<float>::infinity();  // "time_step_limit_max"

  static NemotronHConfiguration decode(const JsonReader& reader);
  nlohmann::json encode() const;
};

// The layer kinds of the pattern; a character outside M, *, - and E throws
// ModelArchitectureError "Unknown NemotronH block type: " and the character.
std::vector<HybridLayerKind> nemotronHBlockTypes(const std::string& pattern);

class NemotronHAttention : public mx::nn::Module {
 public:
  NemotronHAttention(const NemotronHConfiguration& configuration, int headDim);
  mx::Array operator()(const mx::Array& x, const AttentionMask& mask, KVCache* cache) const;
  std::shared_ptr<mx::nn::Linear> wq, wk, wv, wo;
  int numHeads, numKVHeads, headDim;
  float scale;
};

// The router of an "E" layer: sigmoid scores of the raw "weight" [E, D] in float32; the
// choice adds "e_score_correction_bias" and, with expert groups, keeps the topk_group groups
// whose two largest corrected scores sum highest; the weights are the uncorrected scores of
// the chosen experts, renormalised (k > 1, norm_topk_prob) and scaled.
class NemotronHMoEGate : public mx::nn::Module {
 public:
  explicit NemotronHMoEGate(const NemotronHConfiguration& configuration);
  Routing operator()(const mx::Array& x) const;
  RouterSpec spec;
  mx::Array weight, eSCB;
};

// The routed experts: fc1 [E, W, D], squared ReLU, fc2 [E, D, W]; x [B, L, D] and indices
// [B, L, k] give [B, L, k, D]. More than 64 token-expert pairs run sorted by expert.
class NemotronHSwitchMLP : public mx::nn::Module {
 public:
  NemotronHSwitchMLP(int inputDims, int hiddenDims, int numExperts);
  mx::Array operator()(const mx::Array& x, const mx::Array& indices) const;
  std::shared_ptr<SwitchLinear> fc1, fc2;
};

class NemotronHMoE : public mx::nn::Module {
 public:
  explicit NemotronHMoE(const NemotronHConfiguration& configuration);
  mx::Array operator()(const mx::Array& x) const;
  std::shared_ptr<NemotronHMoEGate> gate;
  std::shared_ptr<NemotronHSwitchMLP> switchMLP;
  std::shared_ptr<DecoderMLP> sharedExperts;  // null without a shared expert
};

class NemotronHBlock : public mx::nn::Module {
 public:
  NemotronHBlock(const NemotronHConfiguration& configuration, HybridLayerKind kind, int headDim);
  // `cache` is the layer's checked cache (a MambaCache or a key-value cache) or null.
  mx::Array operator()(const mx::Array& x, const AttentionMask& attentionMask, const std::optional<mx::Array>& ssmMask,
                       KVCache* cache) const;
  HybridLayerKind kind;
  std::shared_ptr<DecoderNorm> norm;
  std::shared_ptr<Mamba2Mixer> mamba;          // "mixer" of an M layer
  std::shared_ptr<NemotronHAttention> attention;  // of a * layer
  std::shared_ptr<DecoderMLP> mlp;             // of a - layer
  std::shared_ptr<NemotronHMoE> moe;           // of an E layer
};

class NemotronHBackbone : public mx::nn::Module {
 public:
  explicit NemotronHBackbone(const NemotronHConfiguration& configuration);
  // A given, non-empty list holds one cache per M and * layer in pattern order: a MambaCache
  // for M, a key-value cache for * (ModelArchitectureError naming the layer otherwise).
  mx::Array operator()(const mx::Array& tokens, KVCacheList* cache) const;
  std::shared_ptr<mx::nn::Embedding> embeddings;
  std::vector<std::shared_ptr<NemotronHBlock>> layers;
  std::shared_ptr<DecoderNorm> normF;
  std::optional<int> firstAttentionCacheIndex, firstMambaCacheIndex;
};

class NemotronHModel : public LLMModel, public KVCacheDimensionProvider {
 public:
  explicit NemotronHModel(const NemotronHConfiguration& configuration);
  mx::Array operator()(const mx::Array& tokens, KVCacheList* cache) override;
  // A MambaCache per M layer and a KVCacheSimple per * layer; the parameters are not consulted.
  KVCacheList newCache(const std::optional<GenerateParameters>& parameters) override;
  using LanguageModel::sanitize;
  // Conv weights [C, 1, K] become [C, K, 1]; per-expert up_proj and down_proj tensors (weight,
  // scales, biases) of the first num_hidden_layers layers are stacked into switch_mlp.fc1 and
  // fc2, a missing expert failing with the missing key; every other key is kept.
  WeightMap sanitize(WeightMap weights) override;
  std::vector<int> kvHeads() const override { return kvHeads_; }
  std::vector<mx::nn::Module*> loraLayers() override;

  int vocabularySize;
  NemotronHConfiguration configuration;
  std::shared_ptr<NemotronHBackbone> backbone;
  std::shared_ptr<mx::nn::Linear> lmHead;  // null when tied

 private:
  std::vector<int> kvHeads_;
};

}  // namespace lm
