#pragma once
// The Jamba architecture ("jamba_3b"): each layer is an attention without position embedding
// or a Mamba (first generation) mixer, followed in every layer by the same feed-forward kind:
// a gated SiLU MLP, or routed experts when "num_experts" is 2 or more. The layer kinds come
// from "layers_block_type" or, when it is absent, from the attention period and offset. Every
// layer has a cache: a key-value cache or a MambaCache (convolution tail, state).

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

struct JambaConfiguration {
  std::string modelType;                     // "model_type"
  std::int64_t hiddenSize = 0;               // "hidden_size"
  std::int64_t intermediateSize = 0;         // "intermediate_size"
  std::int64_t hiddenLayers = 0;             // "num_hidden_layers"
  std::int64_t attentionHeads = 0;           // "num_attention_heads"
  std::int64_t kvHeads = 0;                  // "num_key_value_heads"
  std::int64_t attnLayerOffset = 0;          // "attn_layer_offset"
  std::int64_t attnLayerPeriod = 0;          // "attn_layer_period"
  std::int64_t expertLayerOffset = 0;        // "expert_layer_offset" (kept only)
  std::int64_t expertLayerPeriod = 0;        // "expert_layer_period" (kept only)
  std::int64_t mambaDConv = 0;               // "mamba_d_conv"
  std::int64_t mambaDState = 0;              // "mamba_d_state"
  std::int64_t mambaExpand = 0;              // "mamba_expand"
  std::int64_t numExperts = 0;               // "num_experts"
  std::int64_t numExpertsPerTok = 0;         // "num_experts_per_tok"
  float rmsNormEps = 0.0f;                   // "rms_norm_eps"
  std::int64_t maxPositionEmbeddings = 0;    // "max_position_embeddings" (kept only)
  std::int64_t vocabularySize = 0;           // "vocab_size"
  std::int64_t mambaDtRank = 0;              // "mamba_dt_rank"; absent: ceil(hidden_size / 16)
  bool mambaProjBias = false;                // "mamba_proj_bias"
  bool mambaConvBias = true;                 // "mamba_conv_bias"
  std::vector<std::string> layersBlockType;  // "layers_block_type"; absent: from period and offset
  bool tieWordEmbeddings = true;             // "tie_word_embeddings"

  // Experts in every layer: "num_experts" of 2 or more.
  bool sparse() const { return numExperts >= 2; }

  // A negative layer count, more than 1024 layers (counted or listed), or a period of 0 with
  // layers to derive throw DecodingError at the key.
  static JambaConfiguration decode(const JsonReader& reader);
  nlohmann::json encode() const;
};

// The default layer kinds: "attention" where i % period == offset, else "mamba".
std::vector<std::string> jambaDefaultLayerTypes(std::int64_t layers, std::int64_t period, std::int64_t offset);

// The Mamba mixer ("mamba"): in_proj into the convolution input and the gate, the depthwise
// causal convolution and SiLU, x_proj into the normalised step-size rank, B and C, dt_proj and
// softplus, the selective scan, out_proj(silu(gate) · y).
class JambaMambaMixer : public mx::nn::Module {
 public:
  explicit JambaMambaMixer(const JambaConfiguration& configuration);
  // x [b, L, hidden]; with a cache, slot 0 (the last K − 1 convolution inputs) and slot 1 (the
  // state [b, I, N]) are read and replaced.
  mx::Array operator()(const mx::Array& x, MambaCache* cache) const;

  int hiddenSize, ssmStateSize, convKernelSize, intermediateSize, timeStepRank;
  std::shared_ptr<mx::nn::Linear> inProj, xProj, dtProj, outProj;
  std::shared_ptr<mx::nn::Conv1d> conv1d;
  std::shared_ptr<DecoderNorm> dtLayerNorm, bLayerNorm, cLayerNorm;
  mx::Array aLog, d;
};

class JambaDecoderLayer : public mx::nn::Module {
 public:
  JambaDecoderLayer(const JambaConfiguration& configuration, bool isAttention);
  // `cache` is the layer's checked cache (a MambaCache for a Mamba layer) or null.
  mx::Array operator()(const mx::Array& x, const AttentionMask& mask, KVCache* cache) const;

  bool isAttention;
  std::shared_ptr<DecoderNorm> inputLayerNorm, preFFLayerNorm;
  std::shared_ptr<DecoderAttention> selfAttention;  // attention layers
  std::shared_ptr<JambaMambaMixer> mamba;           // Mamba layers
  std::shared_ptr<GatedMLP> mlp;                    // "feed_forward" without experts
  std::shared_ptr<SparseMoEBlock> sparseMoe;        // "feed_forward" with experts
};

class JambaModelInner : public mx::nn::Module {
 public:
  explicit JambaModelInner(const JambaConfiguration& configuration);
  // A given, non-empty list holds one cache per layer: a key-value cache for an attention
  // layer, a MambaCache for a Mamba layer (ModelArchitectureError naming the layer otherwise,
  // and for a shorter list).
  mx::Array operator()(const mx::Array& tokens, KVCacheList* cache) const;

  std::shared_ptr<mx::nn::Embedding> embedTokens;
  std::vector<std::shared_ptr<JambaDecoderLayer>> layers;
  std::shared_ptr<DecoderNorm> finalLayerNorm;
  std::size_t attnIdx = 0, ssmIdx = 0;
};

class JambaModel : public LLMModel, public KVCacheDimensionProvider {
 public:
  // Refuses, before anything is allocated, a pattern without an "attention" or a "mamba"
  // entry and sizes that do not fit (ModelArchitectureError naming the key).
  explicit JambaModel(const JambaConfiguration& configuration);
  mx::Array operator()(const mx::Array& tokens, KVCacheList* cache) override;
  // A KVCacheSimple per attention layer and a MambaCache per Mamba layer; the parameters are
  // not consulted.
  KVCacheList newCache(const std::optional<GenerateParameters>& parameters) override;
  using LanguageModel::sanitize;
  // Conv weights [I, 1, K] become [I, K, 1]; lm_head is dropped when tied; with experts, the
  // per-expert feed_forward.experts.<e>.{gate,up,down}_proj tensors (weight, scales, biases)
  // of each layer are stacked into feed_forward.switch_mlp, a missing expert failing with the
  // missing key.
  WeightMap sanitize(WeightMap weights) override;
  std::vector<int> kvHeads() const override { return kvHeads_; }
  // The attention layers, in order.
  std::vector<mx::nn::Module*> loraLayers() override;

  int vocabularySize;
  JambaConfiguration configuration;
  std::shared_ptr<JambaModelInner> model;
  std::shared_ptr<mx::nn::Linear> lmHead;  // null when tied

 private:
  std::vector<int> kvHeads_;
};

}  // namespace lm
