#pragma once
// Pieces the gated delta-rule hybrids (Qwen3Next, Qwen35) share: the delta-rule mixer core
// (causal convolution with carried tail over queries, keys and values, SiLU, weightless q/k
// RMS norms with their scales, the recurrence of GatedDelta.h, the gated RMS norm, the output
// projection), the gated attention (q_proj carrying a per-head sigmoid gate, per-head q/k
// norms, partial rope), the routed experts with a sigmoid-gated shared expert, and the
// decoder layer, layer stack and model shell with one cache body for both families.
//
// A layer i is an attention layer when (i + 1) is a multiple of the attention interval,
// otherwise a delta-rule layer; the delta-rule layers keep their convolution tail (slot 0)
// and their [B, Hv, Dv, Dk] state (slot 1) in a MambaCache.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lm/common/ArraysCache.h"
#include "lm/common/AttentionMask.h"
#include "lm/common/RoPE.h"
#include "lm/models/DecoderKit.h"
#include "lm/models/LLMModel.h"
#include "lm/models/MoEKit.h"
#include "platform/mlx/nn/Layers.h"

namespace lm {

struct GatedDeltaSpec {
  int hiddenSize = 0;
  int valueHeads = 0;  // Hv, a multiple of keyHeads
  int keyHeads = 0;    // Hk
  int keyDim = 0;      // Dk
  int valueDim = 0;    // Dv
  int convKernel = 0;  // K
  float normEps = 1e-6f;
  // The q/k scale factors take q's type (else the layer input's).
  bool scaleInQueryType = false;
};

// The keys of a family's configuration that name the spec's sizes, in the spec's order.
struct GatedDeltaKeys {
  const char* hidden = "hidden_size";
  const char* valueHeads = "linear_num_value_heads";
  const char* keyHeads = "linear_num_key_heads";
  const char* keyDim = "linear_key_head_dim";
  const char* valueDim = "linear_value_head_dim";
  const char* convKernel = "linear_conv_kernel_dim";
};

// The spec from the configuration's 64-bit sizes: each at least 1 and an array extent, value
// heads a multiple of the key heads, the projection widths within 32 bits. Throws
// ModelArchitectureError naming the key.
GatedDeltaSpec gatedDeltaSpec(std::int64_t hidden, std::int64_t valueHeads, std::int64_t keyHeads, std::int64_t keyDim,
                              std::int64_t valueDim, std::int64_t convKernel, float normEps, bool scaleInQueryType,
                              const GatedDeltaKeys& keys = {});

// rms_norm(x, weight, eps) · silu(gate) over the last axis.
class Qwen3NextRMSNormGated : public mx::nn::Module {
 public:
  Qwen3NextRMSNormGated(int dimensions, float eps);
  mx::Array operator()(const mx::Array& x, const mx::Array& gate) const;
  std::string name() const override { return "Qwen3NextRMSNormGated"; }
  mx::Array weight;
  float eps;
};

// Holds "conv1d", "dt_bias", "A_log", "norm" and "out_proj"; a family adds its input
// projections and splits their outputs into the plain order `mix` reads.
class GatedDeltaNetCore : public mx::nn::Module {
 public:
  explicit GatedDeltaNetCore(const GatedDeltaSpec& spec);
  // x [B, S, hidden]; mask [B, S] (false on padding); cache null runs stateless.
  virtual mx::Array operator()(const mx::Array& x, const std::optional<mx::Array>& mask, MambaCache* cache) const = 0;

  GatedDeltaSpec spec;
  int keyDimTotal, valueDimTotal, convDim;  // Hk·Dk, Hv·Dv, 2·Hk·Dk + Hv·Dv
  std::shared_ptr<mx::nn::Conv1d> conv;
  mx::Array dtBias, aLog;
  std::shared_ptr<Qwen3NextRMSNormGated> norm;
  std::shared_ptr<mx::nn::Linear> outProj;

 protected:
  // mixed [B, S, convDim]: all queries, all keys, all values; z [B, S, Hv, Dv]; b and a
  // [B, S, Hv]. The rest of the layer: convolution with the cache's tail, q/k norms, the
  // recurrence on the cache's state, gated norm, output projection.
  mx::Array mix(const mx::Array& x, mx::Array mixed, const mx::Array& z, const mx::Array& b, const mx::Array& a,
                const std::optional<mx::Array>& mask, MambaCache* cache) const;
};

struct GatedAttentionSpec {
  int hiddenSize = 0;
  int heads = 0;
  int kvHeads = 0;
  int headDim = 0;
  bool bias = false;
  float normEps = 1e-6f;
  std::shared_ptr<RopeLayer> rope;
};

// The rope over the first max(1, ⌊factor · headDim⌋) channels, the product in float32; a
// width that is odd (1 included), not finite or beyond the head throws ModelArchitectureError
// naming `field`.
std::shared_ptr<RopeLayer> partialRope(const char* field, float factor, int headDim, float base,
                                       const std::optional<RopeScalingConfig>& scaling, std::int64_t maxPositions);

// q_proj gives per head headDim queries then headDim gates; out = o_proj(attention · sigmoid(gate)).
class GatedAttention : public mx::nn::Module {
 public:
  explicit GatedAttention(const GatedAttentionSpec& spec);
  mx::Array operator()(const mx::Array& x, const AttentionMask& mask, KVCache* cache) const;
  std::shared_ptr<mx::nn::Linear> qProj, kProj, vProj, oProj;
  std::shared_ptr<DecoderNorm> qNorm, kNorm;
  float scale;

 private:
  GatedAttentionSpec spec_;
};

// Routed experts (softmax over all experts in precise mode, top k) plus
// sigmoid(shared_expert_gate(x)) · shared_expert(x).
class SigmoidGatedSharedExpertMoE : public SparseMoEBlock {
 public:
  SigmoidGatedSharedExpertMoE(const SparseBlockSpec& spec, int sharedWidth);
  mx::Array operator()(const mx::Array& x) const override;
  std::shared_ptr<GatedMLP> sharedExpert;
  std::shared_ptr<mx::nn::Linear> sharedExpertGate;
};

// The router and experts of the block: softmax (precise) top-k, renormalised on request.
// Throws ModelArchitectureError naming the keys for sizes the block cannot have.
SparseBlockSpec sigmoidGatedBlockSpec(std::int64_t hidden, std::int64_t experts, std::int64_t topK, std::int64_t expertWidth,
                                      bool normTopkProb);

// Pre-norm residual block: "input_layernorm", "linear_attn" or "self_attn", then
// "post_attention_layernorm" and "mlp".
class DeltaRuleDecoderLayer : public mx::nn::Module {
 public:
  // Exactly one of linear and attention is given.
  DeltaRuleDecoderLayer(std::shared_ptr<GatedDeltaNetCore> linear, std::shared_ptr<GatedAttention> attention,
                        std::shared_ptr<FeedForwardLayer> mlp, int hiddenSize, float eps);
  // `cache` is the layer's checked cache (a MambaCache for a delta-rule layer) or null.
  mx::Array operator()(const mx::Array& x, const AttentionMask& attentionMask, const std::optional<mx::Array>& ssmMask,
                       KVCache* cache) const;
  bool isLinear;
  std::shared_ptr<GatedDeltaNetCore> linearAttention;
  std::shared_ptr<GatedAttention> selfAttention;
  std::shared_ptr<DecoderNorm> inputLayerNorm, postAttentionLayerNorm;
  std::shared_ptr<FeedForwardLayer> mlp;
};

// Whether layer i is a delta-rule layer: (i + 1) not a multiple of `interval` (at least 1).
bool isLinearLayer(std::int64_t layer, std::int64_t interval);

// "embed_tokens", "layers", "norm".
class DeltaRuleInner : public mx::nn::Module {
 public:
  DeltaRuleInner(int vocabularySize, int hiddenSize, float eps, std::vector<std::shared_ptr<DeltaRuleDecoderLayer>> layers);
  // A given, non-empty list holds one cache per layer: a MambaCache for a delta-rule layer, a
  // key-value cache for an attention layer (ModelArchitectureError naming the layer otherwise,
  // and for a shorter list). Attention is causal for several tokens also without caches; a
  // stack without attention layers needs no attention mask.
  mx::Array operator()(const mx::Array& tokens, KVCacheList* cache) const;
  std::shared_ptr<mx::nn::Embedding> embedTokens;
  std::vector<std::shared_ptr<DeltaRuleDecoderLayer>> layers;
  std::shared_ptr<DecoderNorm> norm;
};

// "model" and, untied, "lm_head"; a family derives it and adds its weight sanitising.
class DeltaRuleModel : public LLMModel, public KVCacheDimensionProvider {
 public:
  DeltaRuleModel(std::shared_ptr<DeltaRuleInner> inner, int vocabularySize, int hiddenSize, int kvHeads, bool tied);
  mx::Array operator()(const mx::Array& tokens, KVCacheList* cache) override;
  // A MambaCache per delta-rule layer and a KVCacheSimple per attention layer, whatever the
  // parameters ask for.
  KVCacheList newCache(const std::optional<GenerateParameters>& parameters) override;
  std::vector<int> kvHeads() const override { return kvHeads_; }
  std::vector<mx::nn::Module*> loraLayers() override;

  int vocabularySize;
  std::shared_ptr<DeltaRuleInner> model;
  std::shared_ptr<mx::nn::Linear> lmHead;  // null when tied

 private:
  std::vector<int> kvHeads_;
};

// The cache list of a stack whose layers are delta-rule layers where `isLinear` holds.
KVCacheList deltaRuleCaches(const std::vector<bool>& isLinear);

// Whether a folder is in the unconverted layout: some key holds "mtp." or some conv weight's
// last axis is not 1.
bool deltaRuleUnconverted(const WeightMap& weights);

// The shared cleaning steps on `weights`: "mtp." keys dropped; conv weights [C, 1, K] become
// [C, K, 1]; when `unconverted`, the one-dimensional weights of the input, post-attention,
// final and q/k norms gain 1 (their stored values are offsets from 1; the gated norm of the
// delta-rule layers is not shifted).
void convertDeltaRuleWeights(WeightMap& weights, bool unconverted);

// The layer indices below `layers` that keys "<stem><i>." name.
std::vector<std::int64_t> weightLayerIndices(const WeightMap& weights, const std::string& stem, std::int64_t layers);

}  // namespace lm
