#pragma once
// The LFM2 architecture ("lfm2"): every layer is a grouped-query attention with a per-head RMS
// norm on queries and keys, or a gated short convolution (ShortConvKit.h) in its place, and
// ends in a gated MLP whose width follows the family's rule. "full_attn_idxs" (else the
// "full_attention" entries of "layer_types", else every layer) names the attention layers.
// The last hidden states pass "embedding_norm", and the embedding table is the output head.
// Caches: a KVCacheSimple per attention layer, a MambaCache (slot 0 the convolution tail) per
// short-convolution layer.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lm/common/JSONDecoder.h"
#include "lm/common/RoPE.h"
#include "lm/models/DecoderKit.h"
#include "lm/models/ShortConvKit.h"

namespace lm {

struct LFM2Configuration {
  std::string modelType = "lfm2";                      // "model_type"
  std::int64_t vocabularySize = 65536;                 // "vocab_size"
  std::int64_t hiddenSize = 0;                         // "hidden_size"
  std::int64_t hiddenLayers = 0;                       // "num_hidden_layers"
  std::int64_t attentionHeads = 0;                     // "num_attention_heads"
  std::int64_t kvHeads = 0;                            // "num_key_value_heads"
  std::optional<std::int64_t> maxPositionEmbeddings;   // "max_position_embeddings" (kept, unread)
  float normEps = 0.0f;                                // "norm_eps"
  bool convBias = false;                               // "conv_bias"
  std::int64_t convLCache = 3;                         // "conv_L_cache"
  std::optional<std::int64_t> blockDim;                // "block_dim"
  std::optional<std::int64_t> blockFFDim;              // "block_ff_dim"
  std::int64_t blockMultipleOf = 256;                  // "block_multiple_of"
  float blockFFNDimMultiplier = 1.0f;                  // "block_ffn_dim_multiplier"
  bool blockAutoAdjustFFDim = true;                    // "block_auto_adjust_ff_dim"
  std::optional<std::vector<std::int64_t>> givenFullAttnIdxs;  // "full_attn_idxs"
  std::optional<std::vector<std::string>> layerTypes;  // "layer_types"
  std::optional<RopeScalingConfig> ropeParameters;     // "rope_parameters"
  float ropeTheta = 1000000.0f;                        // "rope_theta"

  // "full_attn_idxs" as given; else the positions of "full_attention" in "layer_types"; else
  // every layer.
  std::vector<std::int64_t> fullAttnIdxs() const;
  // "rope_parameters"."rope_theta" when it reads as a float, else "rope_theta".
  float ropeBase() const;
  // The MLP's hidden width by the width rule (or "block_ff_dim" as given with the rule off).
  // Throws ModelArchitectureError for a "block_multiple_of" below 1 while the rule runs and
  // for a width outside 1 ... 262144 (the cap of the configuration's widths).
  int feedForwardWidth() const;

  static LFM2Configuration decode(const JsonReader& reader);
  nlohmann::json encode() const;
};

// The width rule: F1 = ⌊float(2·F0) / 3⌋, F2 = ⌊multiplier · F1⌋ (float arithmetic), F2
// rounded up to a multiple of `multipleOf`; F0 unchanged without the rule. Checked as
// feedForwardWidth says, naming "block_multiple_of" (below 1 or above the cap) and
// "block_ff_dim".
int lfm2FeedForwardWidth(std::int64_t ffDim, std::int64_t multipleOf, bool autoAdjust, float multiplier);

// Pieces LFM2MoE shares with LFM2.
namespace lfm2 {
// The rotary base rule of both families.
float ropeBase(const std::optional<RopeScalingConfig>& ropeParameters, float ropeTheta);
// The attention-layer list: the given one, else the positions of "full_attention" in the
// types, else every index below `layers` (`allWhenUnnamed`) or none.
std::vector<std::int64_t> fullAttnIdxs(const std::optional<std::vector<std::int64_t>>& given,
                                       const std::optional<std::vector<std::string>>& types, std::int64_t layers,
                                       bool allWhenUnnamed);
// Whether each of `layers` layers is in the list (entries outside 0 ... layers − 1 name none).
std::vector<bool> attentionLayers(const std::vector<std::int64_t>& list, std::int64_t layers);
// The attention of both families: per-head q/k RMS norms ("q_layernorm", "k_layernorm")
// before the plain rope, output projection "out_proj", no biases.
DecoderSpec attentionSpec(std::int64_t hidden, std::int64_t heads, std::int64_t kvHeads, float normEps, float ropeBase);
// A checked extent (1 ... 2^31 − 1) of the configuration key.
int extent(const char* key, std::int64_t value);
}  // namespace lfm2

// w2(silu(w1(x)) · w3(x)).
class LFM2MLP : public FeedForwardLayer {
 public:
  LFM2MLP(int dim, int hidden);
  mx::Array operator()(const mx::Array& x) const override;
  std::shared_ptr<mx::nn::Linear> w1, w2, w3;
};

// What a layer of either family is built from.
struct LFM2LayerSpec {
  int hidden = 0;
  float normEps = 1e-5f;
  std::optional<DecoderSpec> attention;  // an attention layer; a short convolution without
  int convKernel = 3;
  bool convBias = false;
  std::shared_ptr<FeedForwardLayer> feedForward;  // the dense MLP or the experts
};

// "operator_norm", the mixer ("self_attn" or "conv"), "ffn_norm", "feed_forward".
class LFM2DecoderLayer : public mx::nn::Module {
 public:
  explicit LFM2DecoderLayer(const LFM2LayerSpec& spec);
  // `cache` is the layer's checked cache (a MambaCache for a short-convolution layer) or null;
  // `ssmMask` [B, L] reaches the short convolution only.
  mx::Array operator()(const mx::Array& x, const AttentionMask& mask, const std::optional<mx::Array>& ssmMask,
                       KVCache* cache) const;

  bool isAttentionLayer;
  std::shared_ptr<DecoderAttention> attention;  // attention layers
  std::shared_ptr<ShortConvolution> conv;       // short-convolution layers
  std::shared_ptr<FeedForwardLayer> feedForward;
  std::shared_ptr<DecoderNorm> operatorNorm, ffnNorm;
};

class LFM2ModelInner : public mx::nn::Module {
 public:
  // `attentionList` in the configuration's order; its first entry that names a layer gives
  // the attention mask. With `maskPadding` the short convolutions get the padding mask of the
  // first short-convolution layer's cache.
  LFM2ModelInner(std::int64_t vocabularySize, int hidden, float normEps, std::vector<std::shared_ptr<LFM2DecoderLayer>> layers,
                 const std::vector<std::int64_t>& attentionList, bool maskPadding);
  // tokens [B, L] -> normalised hidden states [B, L, hidden]. A given, non-empty list holds
  // one cache per layer of its kind (checkedLayerCaches). Attention is causal for several
  // tokens also without caches.
  mx::Array operator()(const mx::Array& tokens, KVCacheList* cache) const;

  std::shared_ptr<mx::nn::Embedding> embedTokens;
  std::vector<std::shared_ptr<LFM2DecoderLayer>> layers;
  std::shared_ptr<DecoderNorm> embeddingNorm;
  std::optional<std::size_t> firstAttentionIndex, firstConvIndex;

 private:
  bool maskPadding_;
};

// The model both families are: the stack under "model", the embedding table as the head, a
// KVCacheSimple per attention layer and a MambaCache per short-convolution layer (the
// parameters are not consulted).
class LFM2FamilyModel : public LLMModel, public KVCacheDimensionProvider {
 public:
  LFM2FamilyModel(std::shared_ptr<LFM2ModelInner> inner, std::int64_t vocabularySize, std::int64_t kvHeads);
  mx::Array operator()(const mx::Array& tokens, KVCacheList* cache) override;
  KVCacheList newCache(const std::optional<GenerateParameters>& parameters) override;
  std::vector<int> kvHeads() const override { return kvHeads_; }
  std::vector<mx::nn::Module*> loraLayers() override;

  int vocabularySize;
  std::shared_ptr<LFM2ModelInner> model;

 private:
  std::vector<int> kvHeads_;
};

class LFM2Model : public LFM2FamilyModel {
 public:
  explicit LFM2Model(const LFM2Configuration& configuration);
  using LanguageModel::sanitize;
  // Conv weights [C, 1, K] become [C, K, 1]; every key is kept.
  WeightMap sanitize(WeightMap weights) override;

  LFM2Configuration configuration;
};

}  // namespace lm
