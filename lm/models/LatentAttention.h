#pragma once
// Multi-head latent attention and the decoder the latent-attention families assemble around
// it. Queries pass through a low-rank latent with its own norm (or one full-rank projection);
// keys and values come from one shared latent of width C plus a rotary key part of width R
// that every head shares. Each query and key head is N non-rotary features followed by the R
// rotated ones; each value head is V wide. The cache holds the expanded keys (N + R) and
// values (V) of every head; or, in the absorbed form, the queries' non-rotary parts are
// carried into the latent space ("embed_q", N -> C per head), attention runs over one
// shared head of latent keys (C + R) and values (C), and "unembed_out" (C -> V per head)
// carries the result back: the cache then holds C + R and C features per position.
//
//   LatentAttentionSpec a;   // hidden 64, 4 heads, q latent 32, kv latent 32, N 16, R 8, V 16
//   auto attention = std::make_shared<LatentAttention>(a);
//   auto y = (*attention)(x, mask, cache);   // x [B, L, 64] -> [B, L, 64]

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "lm/common/KVCache.h"
#include "lm/common/RoPE.h"
#include "lm/models/DecoderKit.h"
#include "lm/models/LLMModel.h"
#include "platform/mlx/nn/Layers.h"

namespace lm {

struct LatentAttentionSpec {
  int hidden = 0;
  int heads = 0;        // H
  int queryRank = 0;    // width of the query latent; 0: one full-rank "q_proj"
  int kvRank = 0;       // C
  int nope = 0;         // N
  int rope = 0;         // R
  int value = 0;        // V
  bool bias = false;    // on q_a_proj (or q_proj), kv_a_proj_with_mqa and o_proj
  float latentNormEps = 1e-5f;  // q_a_layernorm and kv_a_layernorm
  float scale = 0;
  std::shared_ptr<const RopeLayer> rotary;  // R wide
  bool absorbed = false;  // embed_q and unembed_out in place of kv_b_proj
};

// (N + R)^-0.5, times m² with m = 0.1 · mscale_all_dim · ln(factor) + 1 when "rope_scaling"
// holds a non-zero "mscale_all_dim" and a "factor" above 1 (both read as floats).
float latentAttentionScale(int queryHeadDim, const std::optional<RopeScalingConfig>& ropeScaling);

// Refuses sizes no latent attention can be built from, naming the configuration key.
// Throws ModelArchitectureError.
void checkLatentAttentionSpec(const LatentAttentionSpec& spec);

class LatentAttention : public mx::nn::Module {
 public:
  explicit LatentAttention(const LatentAttentionSpec& spec);
  // x [B, L, hidden] -> [B, L, hidden]; the cache takes keys [B, H, L, N + R] and values
  // [B, H, L, V].
  mx::Array operator()(const mx::Array& x, const AttentionMask& mask, KVCache* cache) const;
  const RopeLayer& rope() const { return *spec_.rotary; }

  std::shared_ptr<mx::nn::Linear> qProj, qAProj, qBProj, kvAProj, kvBProj, oProj;  // kvBProj null absorbed
  std::shared_ptr<mx::nn::RMSNorm> qALayerNorm, kvALayerNorm;  // qALayerNorm null at full rank
  // The absorbed form's per-head layers: MultiLinear or QuantizedMultiLinear; any other
  // module makes the call fail.
  std::shared_ptr<mx::nn::Module> embedQ, unembedOut;
  float scale;
  // Absorbed, quantized per-head layers, one position over a cache of plain arrays: the step
  // runs as one native node (latentAttentionStep). False keeps the graph form of every step.
  bool nativeStep = true;

 private:
  mx::Array queries(const mx::Array& x) const;  // [B, H, L, N + R], not rotated
  mx::Array absorbedAttention(const mx::Array& x, const AttentionMask& mask, KVCache* cache) const;
  LatentAttentionSpec spec_;
};

// The pre-norm layer: h = x + self_attn(input_layernorm(x)); out = h + mlp(post_attention_layernorm(h)).
class LatentDecoderLayer : public mx::nn::Module {
 public:
  LatentDecoderLayer(const LatentAttentionSpec& attention, std::shared_ptr<FeedForwardLayer> mlp, float normEps);
  mx::Array operator()(const mx::Array& x, const AttentionMask& mask, KVCache* cache) const;
  std::shared_ptr<LatentAttention> selfAttn;
  std::shared_ptr<FeedForwardLayer> mlp;
  std::shared_ptr<mx::nn::RMSNorm> inputLayerNorm, postAttentionLayerNorm;
};

struct LatentDecoderSpec {
  int hiddenSize = 0, hiddenLayers = 0, vocabularySize = 0;
  float rmsNormEps = 1e-6f;
  LatentAttentionSpec attention;
  std::function<std::shared_ptr<FeedForwardLayer>(int layer)> layerFeedForward;  // one per layer
};

class LatentDecoderInner : public mx::nn::Module {
 public:
  explicit LatentDecoderInner(const LatentDecoderSpec& spec);
  // tokens [B, L] -> normalised hidden states [B, L, hidden]; one mask from the first cache.
  mx::Array operator()(const mx::Array& tokens, KVCacheList* cache) const;
  std::shared_ptr<mx::nn::Embedding> embedTokens;
  std::vector<std::shared_ptr<LatentDecoderLayer>> layers;
  std::shared_ptr<mx::nn::RMSNorm> norm;
};

// "model" and an untied "lm_head"; one cache per layer.
class LatentDecoderModel : public LLMModel, public KVCacheDimensionProvider {
 public:
  LatentDecoderModel(const LatentDecoderSpec& spec, int kvHeads);
  mx::Array operator()(const mx::Array& tokens, KVCacheList* cache) override;
  std::vector<int> kvHeads() const override { return kvHeads_; }
  std::vector<mx::nn::Module*> loraLayers() override;

  std::shared_ptr<LatentDecoderInner> model;
  std::shared_ptr<mx::nn::Linear> lmHead;

 private:
  std::vector<int> kvHeads_;
};

}  // namespace lm
