#pragma once
// The pre-norm decoder that the Qwen2, Llama and Qwen3 files assemble: grouped-query
// attention over a layer cache (optionally biased projections and a per-head RMS norm on
// queries and keys), a gated SiLU feed-forward, RMS norms, the embedding and an output
// projection that is either a linear layer or the tied embedding table. An architecture
// file fills a DecoderSpec from its configuration and derives its model from DecoderModel.
//
// Module keys are the checkpoint's ("self_attn", "q_proj", "input_layernorm", ...), so the
// weight files load by dotted path. Shapes: hidden states [batch, tokens, hidden];
// attention arrays [batch, heads, tokens, headDim].

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lm/common/KVCache.h"
#include "lm/common/LenientValues.h"
#include "lm/common/RoPE.h"
#include "lm/models/LLMModel.h"
#include "platform/mlx/nn/Layers.h"

namespace lm {

struct DecoderSpec {
  int hiddenSize = 0;
  int hiddenLayers = 0;
  int intermediateSize = 0;
  int attentionHeads = 0;
  int kvHeads = 0;
  int headDim = 0;
  int vocabularySize = 0;
  float rmsNormEps = 1e-6f;
  bool qkvBias = false;                 // bias on q_proj, k_proj and v_proj
  bool outputBias = false;              // bias on o_proj
  bool mlpBias = false;                 // bias on gate_proj, up_proj and down_proj
  bool perHeadQueryKeyNorm = false;     // q_norm and k_norm over headDim
  bool tieWordEmbeddings = false;       // no lm_head: the embedding table projects
  std::shared_ptr<const RopeLayer> rope;  // shared by every layer; it holds no weights
};

// 1 / "factor" when "type" is the string "linear" and "factor" is present; 1 otherwise.
// A linear factor that gives no float throws ModelArchitectureError::ropeFactorNotFloat.
float linearRopeScale(const std::optional<RopeScalingConfig>& ropeScaling);

// `value` as an array extent; beyond 32 bits throws ModelArchitectureError naming `field`.
int checkedExtent(const char* field, std::int64_t value);

// The sizes every dense configuration record names alike (hiddenSize, hiddenLayers,
// intermediateSize, attentionHeads, kvHeads, vocabularySize, rmsNormEps, tieWordEmbeddings),
// checked as extents; head size, biases, norms and rope are left to the architecture.
template <class Configuration>
DecoderSpec denseDecoderSpec(const Configuration& c) {
  DecoderSpec s;
  s.hiddenSize = checkedExtent("hidden_size", c.hiddenSize);
  s.hiddenLayers = checkedExtent("num_hidden_layers", c.hiddenLayers);
  s.intermediateSize = checkedExtent("intermediate_size", c.intermediateSize);
  s.attentionHeads = checkedExtent("num_attention_heads", c.attentionHeads);
  s.kvHeads = checkedExtent("num_key_value_heads", c.kvHeads);
  s.vocabularySize = checkedExtent("vocab_size", c.vocabularySize);
  s.rmsNormEps = c.rmsNormEps;
  s.tieWordEmbeddings = c.tieWordEmbeddings;
  return s;
}

// Refuses sizes the layers cannot be built from (non-positive widths, a head count that is
// not a multiple of the key-value heads, products beyond 32-bit extents), naming the field.
// Throws ModelArchitectureError.
void checkDecoderSpec(const DecoderSpec& spec);

class DecoderAttention : public mx::nn::Module {
 public:
  explicit DecoderAttention(const DecoderSpec& spec);
  // x [B, L, hidden] -> [B, L, hidden]; the cache takes the new keys and values.
  mx::Array operator()(const mx::Array& x, const AttentionMask& mask, KVCache* cache) const;
  const RopeLayer& rope() const { return *rope_; }

  std::shared_ptr<mx::nn::Linear> wq, wk, wv, wo;
  std::shared_ptr<mx::nn::RMSNorm> qNorm, kNorm;  // null without per-head norms
  float scale;

 private:
  int heads_, kvHeads_;
  std::shared_ptr<const RopeLayer> rope_;
};

// down_proj(silu(gate_proj(x)) * up_proj(x)).
class GatedMLP : public mx::nn::Module {
 public:
  GatedMLP(int dimensions, int hiddenDimensions, bool bias);
  mx::Array operator()(const mx::Array& x) const;
  std::shared_ptr<mx::nn::Linear> gate, down, up;
};

class DecoderBlock : public mx::nn::Module {
 public:
  explicit DecoderBlock(const DecoderSpec& spec);
  mx::Array operator()(const mx::Array& x, const AttentionMask& mask, KVCache* cache) const;
  std::shared_ptr<DecoderAttention> attention;
  std::shared_ptr<GatedMLP> mlp;
  std::shared_ptr<mx::nn::RMSNorm> inputLayerNorm, postAttentionLayerNorm;
};

class DecoderInner : public mx::nn::Module {
 public:
  explicit DecoderInner(const DecoderSpec& spec);
  // tokens [B, L] -> normalised hidden states [B, L, hidden]. The mask mode is decided once
  // from the first cache; a given list must hold one cache per layer.
  mx::Array operator()(const mx::Array& tokens, KVCacheList* cache) const;
  std::shared_ptr<mx::nn::Embedding> embedTokens;
  std::vector<std::shared_ptr<DecoderBlock>> layers;
  std::shared_ptr<mx::nn::RMSNorm> norm;
};

class DecoderModel : public LLMModel, public KVCacheDimensionProvider {
 public:
  // Checks the DecoderSpec, then builds the tree: "model" and, when untied, "lm_head".
  explicit DecoderModel(const DecoderSpec& spec);
  // tokens [B, L] -> logits [B, L, vocabularySize].
  mx::Array operator()(const mx::Array& tokens, KVCacheList* cache) override;
  std::vector<int> kvHeads() const override { return kvHeads_; }
  std::vector<mx::nn::Module*> loraLayers() override;

  int vocabularySize;
  std::shared_ptr<DecoderInner> model;
  std::shared_ptr<mx::nn::Linear> lmHead;  // null when tied

 protected:
  // The weights without every entry whose key contains "self_attn.rotary_emb.inv_freq".
  static WeightMap withoutRotaryFrequencies(WeightMap weights);

 private:
  std::vector<int> kvHeads_;
};

}  // namespace lm
