// MiMoV2Flash: per-kind attention with partial rotation and sink logits, the grouped sigmoid
// router (weights from the unbiased scores, normalised with 1e-20 when more than one expert
// is chosen, then scaled), and the checkpoint's block-scaled and per-expert tensors.
#include "lm/models/MiMoV2Flash.h"

#include <cmath>

#include "lm/common/Attention.h"
#include "lm/common/AttentionMask.h"
#include "lm/common/RotatingKVCache.h"
#include "lm/models/ModelArchitectureError.h"
#include "platform/mlx/Error.h"
#include "platform/mlx/Ops.h"
#include "platform/mlx/Quantized.h"

namespace lm {

// Builds and runs a decoder whose layers differ by kind, from a JSON configuration to vocabulary
// logits. The inner model checks the layer count and both per-layer lists before it builds a
// layer; attention and router settings are checked as the layers that need them are built. A
// forward pass embeds the tokens, makes one mask for each attention kind, runs the layers in order
// with their own mask and cache, then normalises and projects. The cache list must follow layer
// order, as newCache makes it. Checkpoint tensors are decoded, scaled, stacked and filtered before
// loading.
MiMoV2FlashConfiguration MiMoV2FlashConfiguration::decode(const JsonReader& r) {
  MiMoV2FlashConfiguration c;
  c.modelType = r.require<std::string>("model_type");
  c.numExpertsPerTok = r.require<std::int64_t>("num_experts_per_tok");
  c.hybridLayerPattern = r.require<std::vector<std::int64_t>>("hybrid_layer_pattern");
  c.moeLayerFreq = r.require<std::vector<std::int64_t>>("moe_layer_freq");
  c.addSwaAttentionSinkBias = r.require<bool>("add_swa_attention_sink_bias");
  c.addFullAttentionSinkBias = r.require<bool>("add_full_attention_sink_bias");
  c.slidingWindowSize = r.require<std::int64_t>("sliding_window_size");
  c.vocabularySize = r.require<std::int64_t>("vocab_size");
  c.hiddenSize = r.require<std::int64_t>("hidden_size");
  c.intermediateSize = r.require<std::int64_t>("intermediate_size");
  c.moeIntermediateSize = r.require<std::int64_t>("moe_intermediate_size");
  c.hiddenLayers = r.require<std::int64_t>("num_hidden_layers");
  c.attentionHeads = r.require<std::int64_t>("num_attention_heads");
  c.kvHeads = r.require<std::int64_t>("num_key_value_heads");
  c.nSharedExperts = r.optional<std::int64_t>("n_shared_experts");
  c.nRoutedExperts = r.optional<std::int64_t>("n_routed_experts");
  c.routedScalingFactor = r.optional<float>("routed_scaling_factor");
  c.topkMethod = r.require<std::string>("topk_method");
  c.scoringFunc = r.require<std::string>("scoring_func");
  c.normTopkProb = r.require<bool>("norm_topk_prob");
  c.nGroup = r.require<std::int64_t>("n_group");
  c.topkGroup = r.require<std::int64_t>("topk_group");
  c.maxPositionEmbeddings = r.require<std::int64_t>("max_position_embeddings");
  c.layernormEpsilon = r.require<float>("layernorm_epsilon");
  c.ropeTheta = r.require<float>("rope_theta");
  c.swaRopeTheta = r.require<float>("swa_rope_theta");
  c.swaAttentionHeads = r.require<std::int64_t>("swa_num_attention_heads");
  c.swaKvHeads = r.require<std::int64_t>("swa_num_key_value_heads");
  c.headDim = r.require<std::int64_t>("head_dim");
  c.vHeadDim = r.require<std::int64_t>("v_head_dim");
  c.swaHeadDim = r.require<std::int64_t>("swa_head_dim");
  c.swaVHeadDim = r.require<std::int64_t>("swa_v_head_dim");
  c.partialRotaryFactor = r.require<float>("partial_rotary_factor");
  return c;
}

nlohmann::json MiMoV2FlashConfiguration::encode() const {
  nlohmann::json j = {
      {"model_type", modelType},
      {"num_experts_per_tok", numExpertsPerTok},
      {"hybrid_layer_pattern", hybridLayerPattern},
      {"moe_layer_freq", moeLayerFreq},
      {"add_swa_attention_sink_bias", addSwaAttentionSinkBias},
      {"add_full_attention_sink_bias", addFullAttentionSinkBias},
      {"sliding_window_size", slidingWindowSize},
      {"vocab_size", vocabularySize},
      {"hidden_size", hiddenSize},
      {"intermediate_size", intermediateSize},
      {"moe_intermediate_size", moeIntermediateSize},
      {"num_hidden_layers", hiddenLayers},
      {"num_attention_heads", attentionHeads},
      {"num_key_value_heads", kvHeads},
      {"topk_method", topkMethod},
      {"scoring_func", scoringFunc},
      {"norm_topk_prob", normTopkProb},
      {"n_group", nGroup},
      {"topk_group", topkGroup},
      {"max_position_embeddings", maxPositionEmbeddings},
      {"layernorm_epsilon", layernormEpsilon},
      {"rope_theta", ropeTheta},
      {"swa_rope_theta", swaRopeTheta},
      {"swa_num_attention_heads", swaAttentionHeads},
      {"swa_num_key_value_heads", swaKvHeads},
      {"head_dim", headDim},
      {"v_head_dim", vHeadDim},
      {"swa_head_dim", swaHeadDim},
      {"swa_v_head_dim", swaVHeadDim},
      {"partial_rotary_factor", partialRotaryFactor},
  };
  // The three optional fields are written only when they hold a value, so decoding the result
  // leaves them unset again. For the expert counts this matters: sparseBlockOf treats an absent
  // count differently from a zero.
  if (nSharedExperts) j["n_shared_experts"] = *nSharedExperts;
  if (nRoutedExperts) j["n_routed_experts"] = *nRoutedExperts;
  if (routedScalingFactor) j["routed_scaling_factor"] = *routedScalingFactor;
  return j;
}

namespace {

// Refuses zero and negative values under the JSON key's name, then lets checkedExtent turn the
// 64-bit value into the int that the layers take.
int positiveExtent(const char* field, std::int64_t value) {
  if (value < 1) throw ModelArchitectureError::outOfRange(field, value, "at least 1");
  return checkedExtent(field, value);
}

// Whether the layer is a sliding-window layer (pattern value 1).
bool slidingAt(const MiMoV2FlashConfiguration& c, std::size_t layer) { return c.hybridLayerPattern.at(layer) == 1; }

// Translates the configuration into the block shared by the mixture-of-experts models. It runs
// only for layers marked as experts, so a model whose layers are all dense may leave
// n_routed_experts out and name any topk_method.
SparseBlockSpec sparseBlockOf(const MiMoV2FlashConfiguration& c) {
  if (!c.nRoutedExperts) throw ModelArchitectureError("MiMoV2FlashMoE requires nRoutedExperts.");
  if (c.topkMethod != "noaux_tc") throw ModelArchitectureError::invalidValue("topk_method", c.topkMethod, "\"noaux_tc\"");
  SparseBlockSpec block;
  block.hidden = checkedExtent("hidden_size", c.hiddenSize);
  block.expertWidth = positiveExtent("moe_intermediate_size", c.moeIntermediateSize);
  RouterSpec& router = block.router;
  router.experts = positiveExtent("n_routed_experts", *c.nRoutedExperts);
  router.topK = checkedExtent("num_experts_per_tok", c.numExpertsPerTok);
  router.score = RouterScore::sigmoid;
  router.float32Logits = true;
  // With n_group at 1 or below, the router keeps its default grouping and topk_group is not read
  // at all.
  if (c.nGroup > 1) {
    router.groups = checkedExtent("n_group", c.nGroup);
    router.topkGroup = checkedExtent("topk_group", c.topkGroup);
  }
  router.weights = RouterWeights::scores;
  router.normalize = c.normTopkProb;
  router.normalizeEpsilon = 1e-20f;
  router.scale = c.routedScalingFactor.value_or(1.0f);
  // Needs the finished router, so it follows all the assignments above it.
  checkRouterSpec(router, "n_routed_experts", "num_experts_per_tok");
  checkExpertBank("n_routed_experts", *c.nRoutedExperts, c.moeIntermediateSize, c.hiddenSize);
  block.gateForm = GateForm::rawWeight;
  block.biasKey = "gate.e_score_correction_bias";
  if (c.nSharedExperts) {
    checkExpertBank("n_shared_experts", *c.nSharedExperts, c.moeIntermediateSize, c.hiddenSize);
    // The shared experts are built as one feed-forward of their combined width: 2 shared experts
    // of width 1024 give 2048. A count of 0 is refused, so a model without shared experts has to
    // leave the key out.
    block.sharedWidth = positiveExtent("n_shared_experts", *c.nSharedExperts * c.moeIntermediateSize);
  }
  return block;
}

}  // namespace

// Members are initialised in the order the header declares them, so headDim must stay declared
// before scale, and numAttentionHeads before attentionSinkBias. A sliding layer reads the swa_
// fields and names them in its errors. scale is one over the square root of the key width, so a
// headDim of 64 gives 0.125; the value width plays no part in it.
MiMoV2FlashAttention::MiMoV2FlashAttention(const MiMoV2FlashConfiguration& c, bool sliding)
    : isSlidingWindow(sliding),
      hasSinks(sliding ? c.addSwaAttentionSinkBias : c.addFullAttentionSinkBias),
      numAttentionHeads(positiveExtent(sliding ? "swa_num_attention_heads" : "num_attention_heads",
                                       sliding ? c.swaAttentionHeads : c.attentionHeads)),
      numKeyValueHeads(positiveExtent(sliding ? "swa_num_key_value_heads" : "num_key_value_heads",
                                      sliding ? c.swaKvHeads : c.kvHeads)),
      headDim(positiveExtent(sliding ? "swa_head_dim" : "head_dim", sliding ? c.swaHeadDim : c.headDim)),
      vHeadDim(positiveExtent(sliding ? "swa_v_head_dim" : "v_head_dim", sliding ? c.swaVHeadDim : c.vHeadDim)),
      scale(std::pow(static_cast<float>(headDim), -0.5f)),
      attentionSinkBias(mx::ones({numAttentionHeads}, mx::float32)) {
  // Each key/value head serves an equal group of query heads: 64 query heads with 4 key/value
  // heads makes groups of 16, while 64 with 5 is refused. positiveExtent has already ruled out a
  // zero divisor.
  if (numAttentionHeads % numKeyValueHeads != 0) {
    throw ModelArchitectureError::invalidValue(sliding ? "swa_num_key_value_heads" : "num_key_value_heads",
                                               std::to_string(numKeyValueHeads), "a divisor of the query heads");
  }
  const int hidden = positiveExtent("hidden_size", c.hiddenSize);
  const char* field = sliding ? "swa_num_attention_heads" : "num_attention_heads";
  // The products are formed in 64 bits, so an oversized one reaches checkedExtent intact instead
  // of overflowing an int first.
  wq = std::make_shared<mx::nn::Linear>(hidden, checkedExtent(field, std::int64_t{numAttentionHeads} * headDim), false);
  wk = std::make_shared<mx::nn::Linear>(hidden, checkedExtent(field, std::int64_t{numKeyValueHeads} * headDim), false);
  wv = std::make_shared<mx::nn::Linear>(hidden, checkedExtent(field, std::int64_t{numKeyValueHeads} * vHeadDim), false);
  // The attention output has the width of the values, not of the keys. With 64 heads, headDim 192
  // and vHeadDim 128, the queries are 12288 wide, but this layer takes 8192.
  wo = std::make_shared<mx::nn::Linear>(checkedExtent(field, std::int64_t{numAttentionHeads} * vHeadDim), hidden, false);
  // Derived from the key width, since only queries and keys are rotated; values pass through
  // without a position.
  const int rotated = partialRotaryDims("partial_rotary_factor", c.partialRotaryFactor, headDim);
  rope_ = std::make_shared<RoPE>(rotated, false, sliding ? c.swaRopeTheta : c.ropeTheta, 1.0f);
  child("q_proj", wq);
  child("k_proj", wk);
  child("v_proj", wv);
  child("o_proj", wo);
  // Registered on layers without sinks too, which is why updateMissing has to excuse its absence
  // there.
  parameter("attention_sink_bias", attentionSinkBias);
}

void MiMoV2FlashAttention::updateMissing(const std::string& parameter, unsigned verify, const std::string& path,
                                         const std::string& modulePath) {
  // A layer that does use sinks falls through to the default handling, so a checkpoint lacking
  // them is not quietly run with the initial ones.
  if (parameter == "attention_sink_bias" && !hasSinks) return;
  mx::nn::Module::updateMissing(parameter, verify, path, modulePath);
}

mx::Array MiMoV2FlashAttention::operator()(const mx::Array& x, const AttentionMask& mask, KVCache* cache) const {
  const int b = x.shape(0), l = x.shape(1);
  // Splits the last axis into heads and moves the heads ahead of the positions. The -1 lets one
  // helper serve both widths: it comes out as headDim for queries and keys and as vHeadDim for
  // values.
  auto heads = [&](const mx::Array& a, int count) {
    return mx::transpose(mx::reshape(a, {b, l, count, -1}), {0, 2, 1, 3});
  };
  // Queries and keys are both rotated before attentionWithCacheUpdate receives the cache, so the
  // two see it in the same state.
  auto q = applyRotaryPosition(*rope_, heads((*wq)(x), numAttentionHeads), cache);
  auto k = applyRotaryPosition(*rope_, heads((*wk)(x), numKeyValueHeads), cache);
  auto v = heads((*wv)(x), numKeyValueHeads);
  // A layer without sinks passes nothing rather than its array of ones, because a logit of one
  // would still draw attention weight.
  const std::optional<mx::Array> sinks = hasSinks ? std::optional<mx::Array>(attentionSinkBias) : std::nullopt;
  auto out = attentionWithCacheUpdate(q, k, v, cache, scale, mask, sinks);  // [B, H, L, Dv]
  return (*wo)(mx::reshape(mx::transpose(out, {0, 2, 1, 3}), {b, l, -1}));
}

// selfAttn is declared first and therefore built first, and its constructor checks hidden_size;
// the plain casts of hiddenSize for the norms and the dense MLP rely on that order.
MiMoV2FlashDecoderLayer::MiMoV2FlashDecoderLayer(const MiMoV2FlashConfiguration& c, bool isMoe, bool sliding)
    : selfAttn(std::make_shared<MiMoV2FlashAttention>(c, sliding)),
      isSlidingWindow(sliding),
      inputLayerNorm(std::make_shared<mx::nn::RMSNorm>(static_cast<int>(c.hiddenSize), c.layernormEpsilon)),
      postAttentionLayerNorm(std::make_shared<mx::nn::RMSNorm>(static_cast<int>(c.hiddenSize), c.layernormEpsilon)) {
  if (isMoe) {
    mlp = std::make_shared<SparseMoEBlock>(sparseBlockOf(c));
  } else {
    mlp = std::make_shared<GatedMLP>(static_cast<int>(c.hiddenSize), positiveExtent("intermediate_size", c.intermediateSize));
  }
  child("self_attn", selfAttn);
  child("mlp", mlp);
  child("input_layernorm", inputLayerNorm);
  child("post_attention_layernorm", postAttentionLayerNorm);
}

mx::Array MiMoV2FlashDecoderLayer::operator()(const mx::Array& x, const AttentionMask& mask, KVCache* cache) const {
  auto h = x + (*selfAttn)((*inputLayerNorm)(x), mask, cache);
  return h + (*mlp)((*postAttentionLayerNorm)(h));
}

MiMoV2FlashModelInner::MiMoV2FlashModelInner(const MiMoV2FlashConfiguration& c)
    : slidingWindowSize(positiveExtent("sliding_window_size", c.slidingWindowSize)) {
  if (c.hiddenLayers < 0) throw ModelArchitectureError::outOfRange("num_hidden_layers", c.hiddenLayers, "at least 0");
  const int count = checkedExtent("num_hidden_layers", c.hiddenLayers);
  // The lists may be longer than the layer count, and the surplus entries are ignored. Too short a
  // list is refused here, before the loop indexes both by layer.
  if (static_cast<std::int64_t>(c.hybridLayerPattern.size()) < c.hiddenLayers) {
    throw ModelArchitectureError::tooFewLayerEntries("hybrid_layer_pattern", c.hybridLayerPattern.size(), count);
  }
  if (static_cast<std::int64_t>(c.moeLayerFreq.size()) < c.hiddenLayers) {
    throw ModelArchitectureError::tooFewLayerEntries("moe_layer_freq", c.moeLayerFreq.size(), count);
  }
  // Checks hidden_size before the plain cast for the norm just below.
  embedTokens = std::make_shared<mx::nn::Embedding>(positiveExtent("vocab_size", c.vocabularySize),
                                                    positiveExtent("hidden_size", c.hiddenSize));
  norm = std::make_shared<mx::nn::RMSNorm>(static_cast<int>(c.hiddenSize), c.layernormEpsilon);
  bool sawSliding = false, sawFull = false;
  for (int i = 0; i < count; ++i) {
    const bool sliding = slidingAt(c, static_cast<std::size_t>(i));
    // Every value other than 1 makes a full layer, so the full mask follows the first of them.
    if (sliding && !sawSliding) swaIdx = static_cast<std::size_t>(i);
    // Keeps the first full layer only. For the pattern 0, 1, 1, 0 this leaves gaIdx at 0 and
    // swaIdx at 1.
    if (!sliding && !sawFull) gaIdx = static_cast<std::size_t>(i);
    sawSliding = sawSliding || sliding;
    sawFull = sawFull || !sliding;
    layers.push_back(std::make_shared<MiMoV2FlashDecoderLayer>(c, c.moeLayerFreq[static_cast<std::size_t>(i)] == 1, sliding));
  }
  child("embed_tokens", embedTokens);
  children("layers", layers);
  child("norm", norm);
}

mx::Array MiMoV2FlashModelInner::operator()(const mx::Array& tokens, KVCacheList* cache) const {
  auto h = (*embedTokens)(tokens);
  // An empty list counts as running without a cache; a non-empty one must cover every layer,
  // though it may be longer.
  const bool cached = cache && !cache->empty();
  if (cached && cache->size() < layers.size()) throw ModelArchitectureError::tooFewCaches(cache->size(), layers.size());
  auto at = [&](std::size_t i) -> KVCache* { return cached && i < cache->size() ? (*cache)[i].get() : nullptr; };
  // Both masks are made before the loop because the layers update their caches as they run, and a
  // mask must fit the state before this call. One mask serves all layers of a kind, which assumes
  // that their caches have advanced together. A model lacking one kind still makes that mask but
  // gives it to no layer.
  const AttentionMask full = createAttentionMask(h, at(gaIdx), std::nullopt, false);
  const AttentionMask sliding = createAttentionMask(h, at(swaIdx), slidingWindowSize, false);
  for (std::size_t i = 0; i < layers.size(); ++i) {
    h = (*layers[i])(h, layers[i]->isSlidingWindow ? sliding : full, at(i));
  }
  return (*norm)(h);
}

// model is declared first, so its constructor has already checked the hidden size, vocabulary size
// and layer count when lmHead and kvHeads_ cast them.
MiMoV2FlashModel::MiMoV2FlashModel(const MiMoV2FlashConfiguration& c)
    : model(std::make_shared<MiMoV2FlashModelInner>(c)),
      lmHead(std::make_shared<mx::nn::Linear>(static_cast<int>(c.hiddenSize), static_cast<int>(c.vocabularySize), false)),
      configuration(c),
      kvHeads_(static_cast<std::size_t>(c.hiddenLayers), static_cast<int>(c.kvHeads)) {
  child("model", model);
  child("lm_head", lmHead);
}

mx::Array MiMoV2FlashModel::operator()(const mx::Array& tokens, KVCacheList* cache) {
  return (*lmHead)((*model)(tokens, cache));
}

KVCacheList MiMoV2FlashModel::newCache(const std::optional<GenerateParameters>&) {
  KVCacheList out;
  // Entry i must belong to layer i, since the forward pass pairs them by index.
  for (const auto& layer : model->layers) {
    if (layer->isSlidingWindow) {
      out.push_back(std::make_shared<RotatingKVCache>(model->slidingWindowSize, 0, 256));
    } else {
      out.push_back(std::make_shared<KVCacheSimple>());
    }
  }
  return out;
}

// The pointers are borrowed from the model, which keeps ownership of the layers, so they must not
// outlive it.
std::vector<mx::nn::Module*> MiMoV2FlashModel::loraLayers() {
  std::vector<mx::nn::Module*> out;
  for (auto& layer : model->layers) out.push_back(layer.get());
  return out;
}

WeightMap MiMoV2FlashModel::sanitizeWithMetadata(WeightMap weights, const WeightMetadata&, const StoredDtypes& storedDtypes) {
  // Decodes in place and has to come first: sanitize multiplies weights by their scale grids,
  // which is meaningful for numbers but not for raw codes.
  decodeFp8Weights(weights, storedDtypes);
  return sanitize(std::move(weights));
}

WeightMap MiMoV2FlashModel::sanitize(WeightMap weights) {
  // Back in the type of the decoded weight (the codes were decoded before this step).
  WeightMap out = applyBlockScales(std::move(weights), false);
  // Without a configured count, one expert is assumed.
  const int experts = configuration.nRoutedExperts ? static_cast<int>(*configuration.nRoutedExperts) : 1;
  for (std::int64_t l = 0; l < configuration.hiddenLayers; ++l) {
    // For layer 3 the prefix is "model.layers.3.mlp.", under which the tensors below "experts" are
    // gathered into "switch_mlp". Every layer is visited, dense ones included.
    stackLayerExperts(out, "model.layers." + std::to_string(l) + ".mlp.", "experts", "switch_mlp", experts, gatedProjections());
  }
  // The 9 is the length of "model.mtp" and must change with it. As there is no trailing dot, keys
  // such as "model.mtp_layers.0" are dropped as well.
  for (auto it = out.begin(); it != out.end();) it = it->first.compare(0, 9, "model.mtp") == 0 ? out.erase(it) : std::next(it);
  return out;
}

}  // namespace lm
