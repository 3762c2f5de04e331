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
//              family's two keys; per layer, a feed-forward module of the family's own in its
//              place (routed experts, see MoEKit.h), under "mlp" or the family's key;
//   layer      RMS norm, RMS norm scaling by 1 + weight, or layer norm (with bias); pre-norm,
//              post-norms only, two four-norm sandwiches or parallel block; a residual
//              multiplier on each sub-layer's output; float16 residual sums clipped;
//   shell      embedding multiplier, one mask or full and sliding masks (each from the first
//              cache of its kind), final norm and its key, tied / untied / biased head, a
//              divisor of the final hidden states, a logit scale, a logit divisor and a tanh
//              soft cap of the logits;
//   caches     one per layer: simple for full layers (growth step settable), rotating (keep 0)
//              for sliding ones;
//   smaller    the tree's keys, one fused q/k/v projection (consecutive or per key-value
//   families   group), head counts and MLP widths per layer, weightless RMS norms (also on the
//              embedding output), q/k norms after the rotation, norms inside the sub-layers,
//              squared-ReLU or learned-activation MLPs and a float32 logit cap.
//
// Module keys are the checkpoint's ("self_attn", "q_proj", "input_layernorm", ...), so the
// weight files load by dotted path. Shapes: hidden states [batch, tokens, hidden];
// attention arrays [batch, heads, tokens, headDim].

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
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

// perHeadAfterRope: one norm per head, applied to the rotated queries and keys.
enum class QueryKeyNorm { none, wholeProjection, perHead, perHeadAfterRope };
// layer: layer norm with weight and bias; gemma: RMS norm scaling by 1 + weight, so a stored
// weight of zero is the identity scale; weightless: RMS norm without any parameter.
enum class NormKind { rms, layer, gemma, weightless };
// gatedGelu*: the gated form with exact or tanh-approximated GELU in place of SiLU;
// squaredRelu: out(relu(in(x))^2); learned: out(act_fn(in(x))) with the family's activation.
enum class MlpKind { gated, fusedGateUp, geluExact, geluTanh, gatedGeluExact, gatedGeluTanh, squaredRelu, learned };
enum class BlockForm {
  preNorm,    // h = x + r·attn(in(x)); out = h + r·mlp(post(h))
  postNorms,  // h = x + post_attention(attn(x)); out = h + post_feedforward(mlp(h))
  sandwich,   // h = x + post_self_attn(attn(in(x))); out = h + post_mlp(mlp(post_attention(h)))
  parallel,   // n = in(x); out = attn(n) + mlp(n) + x
  // h = x + post_attention(attn(input(x))); out = h + post_feedforward(mlp(pre_feedforward(h)))
  fourNorms,
  // h = x + attn(x); out = h + mlp(h), each sub-layer normalising its own input with its own
  // norm (key "norm" inside the attention and the MLP)
  innerNorms,
};
enum class LayerKind { full, sliding };

// One fused projection in place of q_proj, k_proj and v_proj. consecutive: all query heads,
// then all key heads, then all value heads (a reshape to heads split along the head axis
// reads the same features); perKvGroup: per key-value head k, the query heads that share it,
// then key head k, then value head k.
enum class FusedQkv { none, consecutive, perKvGroup };

// A learned activation of a two-layer MLP (MlpKind::learned), held under "act_fn".
class MlpActivation : public mx::nn::Module {
 public:
  virtual mx::Array operator()(const mx::Array& x) const = 0;
};

// A feed-forward layer that replaces the dense MLP of some layers (the routed experts of a
// mixture-of-experts family): hidden states in, the same shape out.
class FeedForwardLayer : public mx::nn::Module {
 public:
  virtual mx::Array operator()(const mx::Array& x) const = 0;
};

// Module keys where a family's tree departs from the standard one.
struct DecoderKeys {
  std::string inner = "model", embedding = "embed_tokens", layers = "layers", head = "lm_head";
  std::string attention = "self_attn", mlp = "mlp";
  std::string inputNorm = "input_layernorm", postAttentionNorm = "post_attention_layernorm";  // preNorm
  std::string query = "q_proj", key = "k_proj", value = "v_proj", fusedQkv = "qkv_proj";
  std::string gate = "gate_proj", up = "up_proj", down = "down_proj", gateUp = "gate_up_proj";
  std::string queryNorm = "q_norm", keyNorm = "k_norm";  // per-head or whole-projection q/k norms
};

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
  // One learned logit per query head ("sinks" [H], float32 zeros until loaded) in the
  // softmax's normalisation. Whether any is non-zero is read once, at the layer's first call;
  // all-zero sinks run the attention without them.
  bool attentionSinks = false;
  std::string outputProjectionKey = "o_proj";
  std::shared_ptr<const RopeLayer> rope;                     // every layer, unless layerRopes
  std::vector<std::shared_ptr<const RopeLayer>> layerRopes;  // one per layer when not empty

  // Feed-forward.
  MlpKind mlp = MlpKind::gated;
  bool mlpBias = false;
  // When set, called for each layer: a layer it gives a module for uses that module in place
  // of the dense MLP; null keeps the dense MLP.
  std::function<std::shared_ptr<FeedForwardLayer>(int layer)> layerFeedForward;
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

  // Keys, fused projections, per-layer sizes and the smaller families' shell.
  DecoderKeys keys;
  FusedQkv fusedQkv = FusedQkv::none;  // bias by qkvBias
  // One entry per layer when not empty, in place of attentionHeads, kvHeads and
  // intermediateSize (which then only need to be valid sizes).
  std::vector<int> layerAttentionHeads, layerKvHeads, layerIntermediateSizes;
  bool normalizeEmbeddings = false;  // a weightless RMS norm on the embedding output
  bool float32Softcap = false;       // the logit cap enters as a float32 array: float32 logits
  std::function<std::shared_ptr<MlpActivation>()> mlpActivation;  // MlpKind::learned, one per layer
  // Factors [L, 1] multiplying the rotated queries of positions offset .. offset + L − 1 (the
  // keys and the attention scale unchanged); computed once per call from the first cache's
  // offset, 0 without caches, and cast to the hidden states' dtype.
  std::function<mx::Array(std::int64_t offset, int length)> queryScale;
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

// A "rope_scaling" block as the Llama-shaped records check it while decoding: it must hold
// "factor", a kind under "type" (else "rope_type"), and a kind text must be "linear",
// "dynamic" or "llama3" (a kind that is no text passes). A failure is a dataCorrupted
// DecodingError at the block's coding path. Nothing is checked without a block.
void checkRopeScalingKinds(const JsonReader& reader, const std::optional<RopeScalingConfig>& ropeScaling);

// Renders a one-message system conversation ("system": "test") with the tokenizer's chat
// template: a DefaultMessageGenerator when it renders, a NoSystemMessageGenerator when
// rendering fails for any reason (no template included).
std::shared_ptr<MessageGenerator> probedMessageGenerator(const Tokenizer& tokenizer);

// Shared key-value layers: for each layer, the layer whose keys and values it attends over.
// Layers below `firstShared` use their own; from there each uses the last layer below
// `firstShared` of the same type text, or its own when no earlier layer has that type.
// `firstShared` must lie in [0, layerTypes.size()].
std::vector<int> kvSourceLayers(const std::vector<std::string>& layerTypes, int firstShared);

// Refuses sizes the layers cannot be built from (non-positive widths, a head count that is
// not a multiple of the key-value heads, products beyond 32-bit extents, a per-layer list
// that does not hold one entry per layer, a window below 1, a learned MLP without its
// activation), naming the field.
// Throws ModelArchitectureError.
void checkDecoderSpec(const DecoderSpec& spec);

// RMS norm (plain or 1 + weight) or layer norm over the last axis; parameters "weight" and,
// for the layer norm, "bias".
class DecoderNorm : public mx::nn::Module {
 public:
  DecoderNorm(NormKind kind, int dims, float eps);
  mx::Array operator()(const mx::Array& x) const;
  std::string name() const override;
  // The scale an RMS norm applies (weight, or 1 + weight for gemma); none for the layer and
  // weightless norms.
  std::optional<mx::Array> rmsScale() const;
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
  // x [B, L, hidden] -> [B, L, hidden]; the cache takes the new keys and values. queryScale
  // [L, 1] multiplies the rotated queries.
  mx::Array operator()(const mx::Array& x, const AttentionMask& mask, KVCache* cache,
                       const std::optional<mx::Array>& queryScale = std::nullopt) const;
  const RopeLayer& rope() const { return *rope_; }

  std::shared_ptr<mx::nn::Linear> wq, wk, wv, wo;
  std::shared_ptr<mx::nn::Linear> wqkv;       // the fused projection; wq, wk, wv are then null
  std::shared_ptr<DecoderNorm> qNorm, kNorm;  // null without q/k norms
  std::shared_ptr<DecoderNorm> inputNorm;     // innerNorms only: "norm", applied to x first
  std::optional<mx::Array> sinks;             // attentionSinks only
  float scale;

 private:
  // queries [B, L, H·D], keys and values [B, L, K·D] from the separate or fused projections.
  std::array<mx::Array, 3> project(const mx::Array& x) const;
  mx::Array softcappedAttention(const mx::Array& queries, const mx::Array& keys, const mx::Array& values,
                                const AttentionMask& mask, KVCache* cache) const;
  int heads_, kvHeads_;
  std::optional<float> softcap_;
  QueryKeyNorm queryKeyNorm_;
  bool float32Queries_;
  FusedQkv fusedQkv_;
  int headDim_;
  std::shared_ptr<const RopeLayer> rope_;
  mutable std::optional<bool> sinksActive_;  // decided at the first call
};

// gated:       down_proj(silu(gate_proj(x)) * up_proj(x))
// fusedGateUp: gate, up = halves of gate_up_proj(x); down_proj(silu(gate) * up)
// gelu*:       out(gelu(in(x))) under the spec's two keys, exact or tanh-approximate GELU.
// gatedGelu*:  down_proj(gelu(gate_proj(x)) * up_proj(x)), exact or tanh-approximate GELU.
// squaredRelu: out(relu(in(x))^2); learned: out(act_fn(in(x))).
// With the innerNorms form, x first passes through the MLP's own "norm".
class DecoderMLP : public mx::nn::Module {
 public:
  // `layer` picks the width from spec.layerIntermediateSizes.
  explicit DecoderMLP(const DecoderSpec& spec, int layer = 0);
  mx::Array operator()(const mx::Array& x) const;
  // gate, down, up: the gated form; gateUp, down: the fused form; in, out: the two-layer one.
  std::shared_ptr<mx::nn::Linear> gate, down, up, gateUp, in, out;
  std::shared_ptr<MlpActivation> activation;  // learned only
  std::shared_ptr<DecoderNorm> inputNorm;     // innerNorms only

 private:
  MlpKind kind_;
};

class DecoderBlock : public mx::nn::Module {
 public:
  DecoderBlock(const DecoderSpec& spec, int layer);
  mx::Array operator()(const mx::Array& x, const AttentionMask& mask, KVCache* cache,
                       const std::optional<mx::Array>& queryScale = std::nullopt) const;
  // The block's output and, where one node can give both (the fourNorms and pre-norm forms
  // with RMS norms), `next` applied to it. `normedX` is inputLayerNorm(x) when the caller already has it.
  std::pair<mx::Array, std::optional<mx::Array>> step(const mx::Array& x, const std::optional<mx::Array>& normedX,
                                                      const AttentionMask& mask, KVCache* cache,
                                                      const std::optional<mx::Array>& queryScale,
                                                      const DecoderNorm* next) const;
  // The norm the block applies to its input first, where step() can take it precomputed.
  const DecoderNorm* leadingNorm() const;
  std::shared_ptr<DecoderAttention> attention;
  std::shared_ptr<DecoderMLP> mlp;                 // null where the spec's layerFeedForward gave one
  std::shared_ptr<FeedForwardLayer> feedForward;   // that module, else null
  // Present as the form needs them: preNorm and sandwich have input and post_attention,
  // sandwich also post_self_attn and post_mlp; postNorms post_attention and post_feedforward;
  // parallel input only; fourNorms input, post_attention, pre_feedforward and post_feedforward.
  std::shared_ptr<DecoderNorm> inputLayerNorm, postAttentionLayerNorm, postSelfAttnLayerNorm, postMlpLayerNorm,
      postFeedforwardLayerNorm, preFeedforwardLayerNorm;

 private:
  // The pre-norm form without a residual multiplier: its sums and the norms after them fuse.
  bool fusedPreNorm() const;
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
  bool normalizeEmbeddings_;
  float eps_;
  std::optional<int> slidingWindow_;
  std::vector<LayerKind> layerKinds_;
  std::size_t fullIndex_ = 0, slidingIndex_ = 0;
  std::function<mx::Array(std::int64_t, int)> queryScale_;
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
  bool float32Softcap_;
  std::optional<int> slidingWindow_;
  std::vector<LayerKind> layerKinds_;
  std::optional<std::int64_t> fullCacheStep_;
};

}  // namespace lm
