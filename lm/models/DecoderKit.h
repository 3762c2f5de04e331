#pragma once
// The dense decoder that the architecture files assemble. A family fills a DecoderSpec from
// its configuration record, stating only where it departs from the plain pre-norm decoder,
// and derives its model from DecoderModel:
//
//   attention  head counts and size, scale, bias per projection, q/k norm (none, one RMS norm
//              over the whole projection before the head split, or one per head after it),
//              a rope layer per layer (NoPE for none), queries cast to float32, or explicit
//              scores soft-capped with a tanh and a precise softmax;
//   MLP        gated SiLU or gated exact / tanh GELU (three projections, optional bias), fused
//              gate_up split in halves, or a two-layer MLP with exact or tanh GELU under the
//              family's two keys;
//   layer      RMS norm, RMS norm scaling by 1 + weight, or layer norm (with bias); pre-norm,
//              post-norms only, two four-norm sandwiches or parallel block; a residual
//              multiplier on each sub-layer's output; float16 residual sums clipped;
//   shell      embedding multiplier, one mask or full and sliding masks (each from the first
//              cache of its kind), final norm and its key, tied / untied / biased head, a
//              divisor of the final hidden states, a logit scale, a logit divisor and a tanh
//              soft cap of the logits;
//   caches     one per layer: simple for full layers (growth step settable), rotating (keep 0)
//              for sliding ones.
//
// Module keys are the checkpoint's ("self_attn", "q_proj", "input_layernorm", ...), so the
// weight files load by dotted path. Shapes: hidden states [batch, tokens, hidden];
// attention arrays [batch, heads, tokens, headDim].

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lm/common/GemmaNorm.h"
#include "lm/common/JSONDecoder.h"
#include "lm/common/KVCache.h"
#include "lm/common/LenientValues.h"
#include "lm/common/RoPE.h"
#include "lm/models/LLMModel.h"
#include "platform/mlx/nn/Layers.h"

namespace lm {

enum class QueryKeyNorm { none, wholeProjection, perHead };
// layer: layer norm with weight and bias; gemma: RMS norm scaling by 1 + weight, so a stored
// weight of zero is the identity scale.
enum class NormKind { rms, layer, gemma };
// gatedGelu*: the gated form with exact or tanh-approximated GELU in place of SiLU.
enum class MlpKind { gated, fusedGateUp, geluExact, geluTanh, gatedGeluExact, gatedGeluTanh };
enum class BlockForm {
  preNorm,    // h = x + r·attn(in(x)); out = h + r·mlp(post(h))
  postNorms,  // h = x + post_attention(attn(x)); out = h + post_feedforward(mlp(h))
  sandwich,   // h = x + post_self_attn(attn(in(x))); out = h + post_mlp(mlp(post_attention(h)))
  parallel,   // n = in(x); out = attn(n) + mlp(n) + x
  // h = x + post_attention(attn(input(x))); out = h + post_feedforward(mlp(pre_feedforward(h)))
  fourNorms,
};
enum class LayerKind { full, sliding };

struct DecoderSpec {
  int hiddenSize = 0;
  int hiddenLayers = 0;
  int intermediateSize = 0;
  int attentionHeads = 0;
  int kvHeads = 0;
  int headDim = 0;
  int vocabularySize = 0;
  float rmsNormEps = 1e-6f;  // epsilon of every norm, RMS or layer norm

  // Attention.
  bool qkvBias = false;                 // bias on q_proj, k_proj and v_proj
  bool outputBias = false;              // bias on the output projection
  std::optional<float> scale;           // headDim^-0.5 when unset
  QueryKeyNorm queryKeyNorm = QueryKeyNorm::none;
  NormKind queryKeyNormKind = NormKind::rms;  // rms or gemma
  // Explicit scores (q·scale)·kᵀ, capped as tanh(s / cap)·cap, masked, softmax in float32;
  // an explicit mask wider than the keys the cache returns keeps its last columns.
  std::optional<float> attentionSoftcap;
  bool float32Queries = false;          // queries cast to float32, output back to the values' type
  std::string outputProjectionKey = "o_proj";
  std::shared_ptr<const RopeLayer> rope;                     // every layer, unless layerRopes
  std::vector<std::shared_ptr<const RopeLayer>> layerRopes;  // one per layer when not empty

  // Feed-forward.
  MlpKind mlp = MlpKind::gated;
  bool mlpBias = false;
  std::string mlpInputKey = "fc1", mlpOutputKey = "fc2";  // two-layer MLPs only

  // Layer.
  NormKind norm = NormKind::rms;
  BlockForm form = BlockForm::preNorm;
  std::optional<float> residualMultiplier;  // preNorm only: each sub-layer's output times this
  bool clipResidual = false;                // fourNorms only: residual sums by Gemma::clipResidual

  // Shell.
  std::optional<float> embeddingMultiplier;
  std::string finalNormKey = "norm";
  bool tieWordEmbeddings = false;  // no lm_head: the embedding table projects
  bool headBias = false;           // lm_head carries a bias
  std::optional<float> hiddenDivisor;  // final hidden states divided by this before the head
  std::optional<float> logitScale;     // logits multiplied by this
  std::optional<float> logitDivisor;   // logits divided by this
  std::optional<float> logitSoftcap;   // logits become tanh(logits / cap)·cap

  // Sliding-window layers: with a window, layerKinds holds one kind per layer; full layers get
  // the full mask and a simple cache, sliding ones the windowed mask and a rotating cache of
  // the window's size. Without one, every layer is full and shares one mask.
  std::optional<int> slidingWindow;
  std::vector<LayerKind> layerKinds;
  std::optional<std::int64_t> fullCacheStep;  // growth step of the full layers' simple caches
};

// 1 / "factor" when "type" is the string "linear" and "factor" is present; 1 otherwise.
// A linear factor that gives no float throws ModelArchitectureError::ropeFactorNotFloat.
float linearRopeScale(const std::optional<RopeScalingConfig>& ropeScaling);

// `value` as an array extent; beyond 32 bits throws ModelArchitectureError naming `field`.
int checkedExtent(const char* field, std::int64_t value);

// hidden / heads, or 0 when heads is 0 (checkDecoderSpec then refuses the head count).
int derivedHeadDim(int hiddenSize, int attentionHeads);
// "head_dim" when the file gives it (checked as an extent), else derivedHeadDim.
int headDimOr(const std::optional<std::int64_t>& headDim, int hiddenSize, int attentionHeads);
// A "rope_scaling" block as JSON, each value in its own kind.
nlohmann::json encodeRopeScaling(const RopeScalingConfig& scaling);

// An optional extent, checked as checkedExtent does.
std::optional<int> optionalExtent(const char* field, const std::optional<std::int64_t>& value);

// The rotated width of a partial rope: factor × headDim in float32, truncated. A width that
// is not finite, odd, below 2 or above headDim throws ModelArchitectureError naming `field`.
int partialRotaryDims(const char* field, float factor, int headDim);

// The sizes every dense configuration names, as read from the file.
struct DenseSizes {
  std::int64_t hiddenSize, hiddenLayers, intermediateSize, attentionHeads, kvHeads, vocabularySize;
  float normEps;
  bool tieWordEmbeddings;
};

// A spec with these sizes, checked as extents; head size, biases, norms and rope are left
// to the architecture.
DecoderSpec denseDecoderSpec(const DenseSizes& sizes);

// The same from a record that names them alike (hiddenSize, hiddenLayers, intermediateSize,
// attentionHeads, kvHeads, vocabularySize, rmsNormEps, tieWordEmbeddings).
template <class Configuration>
DecoderSpec denseDecoderSpec(const Configuration& c) {
  return denseDecoderSpec(DenseSizes{c.hiddenSize, c.hiddenLayers, c.intermediateSize, c.attentionHeads, c.kvHeads,
                                     c.vocabularySize, c.rmsNormEps, c.tieWordEmbeddings});
}

// The seven sizes a record requires when every one of them must be named, read into members
// named alike in this order: hidden_size, num_hidden_layers, intermediate_size,
// num_attention_heads, rms_norm_eps, vocab_size, num_key_value_heads. A missing key throws
// the reader's DecodingError.
template <class Configuration>
void decodeRequiredSizes(const JsonReader& r, Configuration& c) {
  c.hiddenSize = r.require<std::int64_t>("hidden_size");
  c.hiddenLayers = r.require<std::int64_t>("num_hidden_layers");
  c.intermediateSize = r.require<std::int64_t>("intermediate_size");
  c.attentionHeads = r.require<std::int64_t>("num_attention_heads");
  c.rmsNormEps = r.require<float>("rms_norm_eps");
  c.vocabularySize = r.require<std::int64_t>("vocab_size");
  c.kvHeads = r.require<std::int64_t>("num_key_value_heads");
}

// The keys of the Llama-shaped records, read into members named alike: hidden_size,
// num_hidden_layers, intermediate_size, num_attention_heads, rms_norm_eps and vocab_size are
// required; head_dim, max_position_embeddings and rope_scaling optional; num_key_value_heads
// defaults to the attention heads, rope_theta to 10000, tie_word_embeddings to true, and
// rope_traditional, attention_bias and mlp_bias to false. A missing required key throws the
// reader's DecodingError; keys are read in the order listed.
template <class Configuration>
void decodeLlamaKeys(const JsonReader& r, Configuration& c) {
  c.hiddenSize = r.require<std::int64_t>("hidden_size");
  c.hiddenLayers = r.require<std::int64_t>("num_hidden_layers");
  c.intermediateSize = r.require<std::int64_t>("intermediate_size");
  c.attentionHeads = r.require<std::int64_t>("num_attention_heads");
  c.headDimensions = r.optional<std::int64_t>("head_dim");
  c.rmsNormEps = r.require<float>("rms_norm_eps");
  c.vocabularySize = r.require<std::int64_t>("vocab_size");
  c.kvHeads = r.value<std::int64_t>("num_key_value_heads", c.attentionHeads);
  c.maxPositionEmbeddings = r.optional<std::int64_t>("max_position_embeddings");
  c.ropeTheta = r.value<float>("rope_theta", 10000.0f);
  c.ropeTraditional = r.value<bool>("rope_traditional", false);
  c.ropeScaling = r.optional<RopeScalingConfig>("rope_scaling");
  c.tieWordEmbeddings = r.value<bool>("tie_word_embeddings", true);
  c.attentionBias = r.value<bool>("attention_bias", false);
  c.mlpBias = r.value<bool>("mlp_bias", false);
}

// The same keys written back; unset optional members are left out.
template <class Configuration>
nlohmann::json encodeLlamaKeys(const Configuration& c) {
  nlohmann::json j = {
      {"hidden_size", c.hiddenSize},
      {"num_hidden_layers", c.hiddenLayers},
      {"intermediate_size", c.intermediateSize},
      {"num_attention_heads", c.attentionHeads},
      {"rms_norm_eps", c.rmsNormEps},
      {"vocab_size", c.vocabularySize},
      {"num_key_value_heads", c.kvHeads},
      {"rope_theta", c.ropeTheta},
      {"rope_traditional", c.ropeTraditional},
      {"tie_word_embeddings", c.tieWordEmbeddings},
      {"attention_bias", c.attentionBias},
      {"mlp_bias", c.mlpBias},
  };
  if (c.headDimensions) j["head_dim"] = *c.headDimensions;
  if (c.maxPositionEmbeddings) j["max_position_embeddings"] = *c.maxPositionEmbeddings;
  if (c.ropeScaling) j["rope_scaling"] = encodeRopeScaling(*c.ropeScaling);
  return j;
}

// Shared key-value layers: for each layer, the layer whose keys and values it attends over.
// Layers below `firstShared` use their own; from there each uses the last layer below
// `firstShared` of the same type text, or its own when no earlier layer has that type.
// `firstShared` must lie in [0, layerTypes.size()].
std::vector<int> kvSourceLayers(const std::vector<std::string>& layerTypes, int firstShared);

// Refuses sizes the layers cannot be built from (non-positive widths, a head count that is
// not a multiple of the key-value heads, products beyond 32-bit extents, a per-layer list
// that does not hold one entry per layer, a window below 1), naming the field.
// Throws ModelArchitectureError.
void checkDecoderSpec(const DecoderSpec& spec);

// RMS norm (plain or 1 + weight) or layer norm over the last axis; parameters "weight" and,
// for the layer norm, "bias".
class DecoderNorm : public mx::nn::Module {
 public:
  DecoderNorm(NormKind kind, int dims, float eps);
  mx::Array operator()(const mx::Array& x) const;
  std::string name() const override;
  NormKind kind;
  mx::Array weight;
  std::optional<mx::Array> bias;
  float eps;

 private:
  Gemma::OnePlusWeight onePlus_;  // gemma only
};

class DecoderAttention : public mx::nn::Module {
 public:
  // `layer` picks the layer's rope from spec.layerRopes.
  DecoderAttention(const DecoderSpec& spec, int layer);
  // x [B, L, hidden] -> [B, L, hidden]; the cache takes the new keys and values.
  mx::Array operator()(const mx::Array& x, const AttentionMask& mask, KVCache* cache) const;
  const RopeLayer& rope() const { return *rope_; }

  std::shared_ptr<mx::nn::Linear> wq, wk, wv, wo;
  std::shared_ptr<DecoderNorm> qNorm, kNorm;  // null without q/k norms
  float scale;

 private:
  mx::Array softcappedAttention(const mx::Array& queries, const mx::Array& keys, const mx::Array& values,
                                const AttentionMask& mask, KVCache* cache) const;
  int heads_, kvHeads_;
  std::optional<float> softcap_;
  QueryKeyNorm queryKeyNorm_;
  bool float32Queries_;
  std::shared_ptr<const RopeLayer> rope_;
};

// gated:       down_proj(silu(gate_proj(x)) * up_proj(x))
// fusedGateUp: gate, up = halves of gate_up_proj(x); down_proj(silu(gate) * up)
// gelu*:       out(gelu(in(x))) under the spec's two keys, exact or tanh-approximate GELU.
// gatedGelu*:  down_proj(gelu(gate_proj(x)) * up_proj(x)), exact or tanh-approximate GELU.
class DecoderMLP : public mx::nn::Module {
 public:
  explicit DecoderMLP(const DecoderSpec& spec);
  mx::Array operator()(const mx::Array& x) const;
  // gate, down, up: the gated form; gateUp, down: the fused form; in, out: the two-layer one.
  std::shared_ptr<mx::nn::Linear> gate, down, up, gateUp, in, out;

 private:
  MlpKind kind_;
};

class DecoderBlock : public mx::nn::Module {
 public:
  DecoderBlock(const DecoderSpec& spec, int layer);
  mx::Array operator()(const mx::Array& x, const AttentionMask& mask, KVCache* cache) const;
  std::shared_ptr<DecoderAttention> attention;
  std::shared_ptr<DecoderMLP> mlp;
  // Present as the form needs them: preNorm and sandwich have input and post_attention,
  // sandwich also post_self_attn and post_mlp; postNorms post_attention and post_feedforward;
  // parallel input only; fourNorms input, post_attention, pre_feedforward and post_feedforward.
  std::shared_ptr<DecoderNorm> inputLayerNorm, postAttentionLayerNorm, postSelfAttnLayerNorm, postMlpLayerNorm,
      postFeedforwardLayerNorm, preFeedforwardLayerNorm;

 private:
  BlockForm form_;
  std::optional<float> residualMultiplier_;
  bool clipResidual_;
};

class DecoderInner : public mx::nn::Module {
 public:
  explicit DecoderInner(const DecoderSpec& spec);
  // tokens [B, L] -> normalised hidden states [B, L, hidden]. The mask of each layer kind is
  // decided once, from the first cache of that kind (index 0 when there is none). A given,
  // non-empty list must hold one cache per layer (ModelArchitectureError otherwise).
  mx::Array operator()(const mx::Array& tokens, KVCacheList* cache) const;
  std::shared_ptr<mx::nn::Embedding> embedTokens;
  std::vector<std::shared_ptr<DecoderBlock>> layers;
  std::shared_ptr<DecoderNorm> norm;

 private:
  std::optional<float> embeddingMultiplier_;
  std::optional<int> slidingWindow_;
  std::vector<LayerKind> layerKinds_;
  std::size_t fullIndex_ = 0, slidingIndex_ = 0;
};

class DecoderModel : public LLMModel, public KVCacheDimensionProvider {
 public:
  // Checks the DecoderSpec, then builds the tree: "model" and, when untied, "lm_head".
  explicit DecoderModel(const DecoderSpec& spec);
  // tokens [B, L] -> logits [B, L, vocabularySize].
  mx::Array operator()(const mx::Array& tokens, KVCacheList* cache) override;
  // The final hidden states [B, L, hidden] -> logits (head, scale and divisor applied).
  mx::Array logits(const mx::Array& hidden) const;
  // With sliding layers, one cache per layer kind (the parameters are not consulted);
  // otherwise the default of LanguageModel.
  KVCacheList newCache(const std::optional<GenerateParameters>& parameters) override;
  std::vector<int> kvHeads() const override { return kvHeads_; }
  bool replaysDecodeSteps() const override { return true; }
  std::vector<mx::nn::Module*> loraLayers() override;

  int vocabularySize;
  std::shared_ptr<DecoderInner> model;
  std::shared_ptr<mx::nn::Linear> lmHead;  // null when tied

 protected:
  // The weights without every entry whose key contains "self_attn.rotary_emb.inv_freq".
  static WeightMap withoutRotaryFrequencies(WeightMap weights);

 private:
  std::vector<int> kvHeads_;
  std::optional<float> hiddenDivisor_, logitScale_, logitDivisor_, logitSoftcap_;
  std::optional<int> slidingWindow_;
  std::vector<LayerKind> layerKinds_;
  std::optional<std::int64_t> fullCacheStep_;
};

}  // namespace lm
