#pragma once
// The Baichuan-M1 architecture ("baichuan_m1"): one fused projection "W_pack" for queries,
// keys and values; keys and values pass a two-tap causal convolution along the sequence per
// head (taps "conv_k", "conv_v") before the rotation and the cache, its one-position state
// kept in the layer's cache; the layers listed in "sliding_window_layers" attend over a
// window of "sliding_window" positions with their own head counts; every layer's cache is a
// CacheList of a MambaCache (the raw last key and value) and a key-value cache; the head's
// rows are scaled to unit length when the weights are sanitised.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "lm/common/JSONDecoder.h"
#include "lm/models/DecoderKit.h"

namespace lm {

struct BaichuanM1Configuration {
  std::int64_t vocabularySize = 0;                 // "vocab_size"
  std::int64_t hiddenSize = 0;                     // "hidden_size"
  std::int64_t intermediateSize = 0;               // "intermediate_size"
  std::int64_t hiddenLayers = 0;                   // "num_hidden_layers"
  std::int64_t attentionHeads = 0;                 // "num_attention_heads"
  std::int64_t kvHeads = 0;                        // "num_key_value_heads"
  float ropeTheta = 0;                             // "rope_theta"
  std::int64_t slidingWindow = 0;                  // "sliding_window"
  std::vector<std::int64_t> slidingWindowLayers;   // "sliding_window_layers"
  std::int64_t convWindow = 0;                     // "conv_window"
  float rmsNormEps = 0;                            // "rms_norm_eps"
  std::optional<std::int64_t> swaAttentionHeads;   // "num_swa_attention_heads"
  std::optional<std::int64_t> swaKvHeads;          // "num_swa_key_value_heads"
  bool tieWordEmbeddings = false;                  // "tie_word_embeddings"

  static BaichuanM1Configuration decode(const JsonReader& reader);
  nlohmann::json encode() const;
  // Whether layer i is listed; entries outside the layers never match one.
  bool isSliding(int layer) const;
};

class BaichuanM1Attention : public mx::nn::Module {
 public:
  // Throws ModelArchitectureError for head counts or widths the layer cannot be built from
  // (hidden_size not a multiple of the query heads, conv_window below 2, ...).
  BaichuanM1Attention(const BaichuanM1Configuration& configuration, int layer);
  // x [B, L, hidden]; `cache` is the layer's CacheList (already checked) or null.
  mx::Array operator()(const mx::Array& x, const AttentionMask& mask, KVCache* cache) const;
  // u [B, H, L, D], taps [1, 1, H, 1, W], state [B, H, 1, D] (zeros when absent): position t
  // of head h is tap0(h)·u[t − 1] + tap1(h)·u[t], with u[−1] the state.
  static mx::Array customConvolution(const mx::Array& u, const mx::Array& taps, const std::optional<mx::Array>& state);

  bool isSWA;
  int numHeads, numKVHeads, hiddenSize, headDim;
  float scale;
  std::shared_ptr<mx::nn::Linear> wPack, oProj;
  mx::Array convK, convV;
  RoPE rope;
};

class BaichuanM1DecoderLayer : public mx::nn::Module {
 public:
  BaichuanM1DecoderLayer(const BaichuanM1Configuration& configuration, int layer);
  mx::Array operator()(const mx::Array& x, const AttentionMask& mask, KVCache* cache) const;
  std::shared_ptr<BaichuanM1Attention> attention;
  std::shared_ptr<DecoderMLP> mlp;
  std::shared_ptr<DecoderNorm> inputLayerNorm, postAttentionLayerNorm;
};

class BaichuanM1ModelInner : public mx::nn::Module {
 public:
  explicit BaichuanM1ModelInner(const BaichuanM1Configuration& configuration);
  // tokens [B, L] -> normalised hidden states. A given, non-empty list holds one CacheList of
  // a MambaCache and a key-value cache per layer (ModelArchitectureError naming the layer
  // otherwise). Sliding layers get the windowed mask of the first sliding layer's key-value
  // cache, the others the mask of the first other layer's.
  mx::Array operator()(const mx::Array& tokens, KVCacheList* cache) const;
  std::shared_ptr<mx::nn::Embedding> embedTokens;
  std::vector<std::shared_ptr<BaichuanM1DecoderLayer>> layers;
  std::shared_ptr<DecoderNorm> norm;

 private:
  std::vector<bool> sliding_;
  int window_;
};

class BaichuanM1Model : public LLMModel, public KVCacheDimensionProvider {
 public:
  explicit BaichuanM1Model(const BaichuanM1Configuration& configuration);
  mx::Array operator()(const mx::Array& tokens, KVCacheList* cache) override;
  // Per layer a CacheList(MambaCache, RotatingKVCache(sliding_window, 0, 256) on a sliding
  // layer, KVCacheSimple otherwise); the parameters are not consulted.
  KVCacheList newCache(const std::optional<GenerateParameters>& parameters) override;
  using LanguageModel::sanitize;
  // Without "lm_head.scales", each row of "lm_head.weight" in float32 divided by its length
  // plus 1e-7; then, when tied, "lm_head.weight" dropped. The rotary rule is not applied.
  WeightMap sanitize(WeightMap weights) override;
  std::vector<int> kvHeads() const override { return kvHeads_; }
  std::vector<mx::nn::Module*> loraLayers() override;

  int vocabularySize;
  BaichuanM1Configuration configuration;
  std::shared_ptr<BaichuanM1ModelInner> model;
  std::shared_ptr<mx::nn::Linear> lmHead;  // null when tied

 private:
  std::vector<int> kvHeads_;
};

}  // namespace lm
