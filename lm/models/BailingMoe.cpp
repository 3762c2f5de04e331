// BailingMoe: head_dim is hidden / heads; the rotation covers partial_rotary_factor × head_dim
// features. The router's weights are the bias-corrected scores it chose by (normalised with
// 1e-20 and scaled always, returned in the logits' type).
#include "lm/models/BailingMoe.h"

#include "lm/common/Attention.h"
#include "lm/common/AttentionMask.h"
#include "lm/models/ModelArchitectureError.h"
#include "lm/models/MoEKit.h"
#include "platform/mlx/Ops.h"

namespace lm {

// Implements a decoder in which the early layers use a dense MLP and the later ones a mixture of
// experts. The configuration is decoded from JSON and checked as a whole, then translated into the
// kit's dense and sparse building blocks while the inner model creates its layers. At run time
// tokens are embedded, pass through attention and feed-forward with residual additions, are
// normalised, and are projected to the vocabulary by the head or the tied embedding table. One
// mask serves the layers, and each one updates its own cache.
BailingMoeConfiguration BailingMoeConfiguration::decode(const JsonReader& r) {
  BailingMoeConfiguration c;
  c.modelType = r.require<std::string>("model_type");
  c.hiddenSize = r.require<std::int64_t>("hidden_size");
  c.intermediateSize = r.require<std::int64_t>("intermediate_size");
  c.maxPositionEmbeddings = r.optional<std::int64_t>("max_position_embeddings");
  c.moeIntermediateSize = r.require<std::int64_t>("moe_intermediate_size");
  c.numExperts = r.require<std::int64_t>("num_experts");
  c.numSharedExperts = r.require<std::int64_t>("num_shared_experts");
  c.normTopkProb = r.require<bool>("norm_topk_prob");
  c.attentionHeads = r.require<std::int64_t>("num_attention_heads");
  c.numExpertsPerToken = r.require<std::int64_t>("num_experts_per_tok");
  c.hiddenLayers = r.require<std::int64_t>("num_hidden_layers");
  c.kvHeads = r.require<std::int64_t>("num_key_value_heads");
  c.rmsNormEps = r.require<float>("rms_norm_eps");
  c.ropeTheta = r.require<float>("rope_theta");
  c.vocabularySize = r.require<std::int64_t>("vocab_size");
  c.firstKDenseReplace = r.require<std::int64_t>("first_k_dense_replace");
  c.ropeScaling = r.optional<RopeScalingConfig>("rope_scaling");
  c.useBias = r.require<bool>("use_bias");
  c.useQKVBias = r.require<bool>("use_qkv_bias");
  c.useQKNorm = r.require<bool>("use_qk_norm");
  c.tieWordEmbeddings = r.require<bool>("tie_word_embeddings");
  c.partialRotaryFactor = r.require<float>("partial_rotary_factor");
  c.moeRouterEnableExpertBias = r.require<bool>("moe_router_enable_expert_bias");
  c.routedScalingFactor = r.require<float>("routed_scaling_factor");
  c.scoreFunction = r.require<std::string>("score_function");
  c.nGroup = r.require<std::int64_t>("n_group");
  c.topkGroup = r.require<std::int64_t>("topk_group");
  c.moeSharedExpertIntermediateSize = r.optional<std::int64_t>("moe_shared_expert_intermediate_size");
  return c;
}

nlohmann::json BailingMoeConfiguration::encode() const {
  nlohmann::json j = {
      {"model_type", modelType},
      {"hidden_size", hiddenSize},
      {"intermediate_size", intermediateSize},
      {"moe_intermediate_size", moeIntermediateSize},
      {"num_experts", numExperts},
      {"num_shared_experts", numSharedExperts},
      {"norm_topk_prob", normTopkProb},
      {"num_attention_heads", attentionHeads},
      {"num_experts_per_tok", numExpertsPerToken},
      {"num_hidden_layers", hiddenLayers},
      {"num_key_value_heads", kvHeads},
      {"rms_norm_eps", rmsNormEps},
      {"rope_theta", ropeTheta},
      {"vocab_size", vocabularySize},
      {"first_k_dense_replace", firstKDenseReplace},
      {"use_bias", useBias},
      {"use_qkv_bias", useQKVBias},
      {"use_qk_norm", useQKNorm},
      {"tie_word_embeddings", tieWordEmbeddings},
      {"partial_rotary_factor", partialRotaryFactor},
      {"moe_router_enable_expert_bias", moeRouterEnableExpertBias},
      {"routed_scaling_factor", routedScalingFactor},
      {"score_function", scoreFunction},
      {"n_group", nGroup},
      {"topk_group", topkGroup},
  };
  // Optional fields are written only when present, so an absent value stays absent when the JSON
  // is decoded again.
  if (maxPositionEmbeddings) j["max_position_embeddings"] = *maxPositionEmbeddings;
  if (ropeScaling) j["rope_scaling"] = encodeRopeScaling(*ropeScaling);
  if (moeSharedExpertIntermediateSize) j["moe_shared_expert_intermediate_size"] = *moeSharedExpertIntermediateSize;
  return j;
}

namespace {

// The dense sizes, checked as the dense kit checks them, before any layer is built.
DecoderSpec checkedSizes(const BailingMoeConfiguration& c) {
  // DenseSizes is filled by position and several neighbours share one integer type, so swapping
  // two of them would still compile.
  DecoderSpec s = denseDecoderSpec(DenseSizes{c.hiddenSize, c.hiddenLayers, c.intermediateSize, c.attentionHeads,
                                              c.kvHeads, c.vocabularySize, c.rmsNormEps, c.tieWordEmbeddings});
  // The head size must be in the spec before checkDecoderSpec examines it.
  s.headDim = derivedHeadDim(s.hiddenSize, s.attentionHeads);
  checkDecoderSpec(s);
  // This is the output width of the fused projection. With hidden_size 2048, 16 heads and 4
  // key-value heads, the head size is 128 and the width (16 + 8) * 128 = 3072. Checking it in 64
  // bits here lets the attention compute the same product in int.
  checkedExtent("num_attention_heads + 2 num_key_value_heads",
                (c.attentionHeads + 2 * c.kvHeads) * static_cast<std::int64_t>(s.headDim));
  return s;
}

// With first_k_dense_replace at 1 and four layers, layer 0 is dense and layers 1 to 3 are sparse.
// Zero experts makes the whole model dense.
bool sparseLayer(const BailingMoeConfiguration& c, int layer) { return c.numExperts >= 1 && layer >= c.firstKDenseReplace; }

// Translates the configuration into the kit's sparse block, checking sizes before they are
// narrowed to int. It throws on bad values, so checked also calls it purely as a test.
SparseBlockSpec sparseSpec(const BailingMoeConfiguration& c) {
  SparseBlockSpec block;
  block.hidden = static_cast<int>(c.hiddenSize);
  block.expertWidth = checkedExtent("moe_intermediate_size", c.moeIntermediateSize);
  RouterSpec& router = block.router;
  router.experts = checkedExtent("num_experts", c.numExperts);
  router.topK = checkedExtent("num_experts_per_tok", c.numExpertsPerToken);
  router.score = RouterScore::sigmoid;
  // The scores are computed in float32 and, through castToLogitsType below, the resulting weights
  // go back to the logits' own type.
  router.float32Logits = true;
  router.groups = checkedExtent("n_group", c.nGroup);
  router.topkGroup = checkedExtent("topk_group", c.topkGroup);
  router.weights = RouterWeights::biasedScores;
  router.normalize = c.normTopkProb;
  // Keeps the division defined when the chosen scores sum to zero.
  router.normalizeEpsilon = 1e-20f;
  router.scale = c.routedScalingFactor;
  router.castToLogitsType = true;
  checkRouterSpec(router, "num_experts", "num_experts_per_tok");
  checkExpertBank("num_experts", c.numExperts, c.moeIntermediateSize, c.hiddenSize);
  // The gate is a linear layer nested one level down, so its weights sit under "gate.gate_proj"
  // while the bias lies directly under "gate". These strings must match the names in the weights.
  block.gateForm = GateForm::nestedLinear;
  block.gateKey = "gate";
  block.linearKey = "gate_proj";
  block.biasKey = "gate.expert_bias";
  block.expertBias = c.useBias;
  if (c.numSharedExperts >= 1) {
    // The shared experts are built as one wide MLP instead of several. Two of them at width 1024
    // give 2 * 1024 = 2048. The width falls back to that of the routed experts, and with no shared
    // experts sharedWidth keeps its default.
    const std::int64_t width = c.moeSharedExpertIntermediateSize.value_or(c.moeIntermediateSize);
    checkExpertBank("num_shared_experts", c.numSharedExperts, width, c.hiddenSize);
    block.sharedWidth = checkedExtent("num_shared_experts", c.numSharedExperts * width);
    block.sharedBias = c.useBias;
  }
  return block;
}

}  // namespace

BailingMoeAttention::BailingMoeAttention(const BailingMoeConfiguration& c)
    : heads_(static_cast<int>(c.attentionHeads)),
      kvHeads_(static_cast<int>(c.kvHeads)),
      headDim_(derivedHeadDim(static_cast<int>(c.hiddenSize), static_cast<int>(c.attentionHeads))),
      scale_(1.0f / std::sqrt(static_cast<float>(headDim_))) {
  const int hidden = static_cast<int>(c.hiddenSize);
  // One projection yields queries, keys and values together; operator() has to split it in that
  // same order. Its bias follows use_qkv_bias, while the output projection follows use_bias.
  queryKeyValue = std::make_shared<mx::nn::Linear>(hidden, (heads_ + 2 * kvHeads_) * headDim_, c.useQKVBias);
  dense = std::make_shared<mx::nn::Linear>(heads_ * headDim_, hidden, c.useBias);
  child("query_key_value", queryKeyValue);
  child("dense", dense);
  // Both norms are created together or not at all, so operator() tests only queryNorm. They are
  // headDim_ wide and therefore normalise each head separately.
  if (c.useQKNorm) {
    queryNorm = std::make_shared<mx::nn::RMSNorm>(headDim_, c.rmsNormEps);
    keyNorm = std::make_shared<mx::nn::RMSNorm>(headDim_, c.rmsNormEps);
    child("query_layernorm", queryNorm);
    child("key_layernorm", keyNorm);
  }
  // A factor of 0.5 with heads of 128 features rotates 64 of them; the others carry no position.
  const int ropeDims = partialRotaryDims("partial_rotary_factor", c.partialRotaryFactor, headDim_);
  rope_ = initializeRope(ropeDims, c.ropeTheta, false, c.ropeScaling, std::nullopt);
}

mx::Array BailingMoeAttention::operator()(const mx::Array& x, const AttentionMask& mask, KVCache* cache) const {
  const int b = x.shape(0), l = x.shape(1);
  // These are split points: with 16 heads, 4 key-value heads and 128 features they are 2048 and
  // 2560, and the values fill the rest up to 3072.
  auto parts = mx::split((*queryKeyValue)(x), mx::Shape{heads_ * headDim_, (heads_ + kvHeads_) * headDim_}, -1);
  auto queries = mx::reshape(parts[0], {b, l, heads_, -1});
  auto keys = mx::reshape(parts[1], {b, l, kvHeads_, headDim_});
  // The norms act on the last axis, so they need the heads already separated by the reshape above.
  if (queryNorm) {
    queries = (*queryNorm)(queries);
    keys = (*keyNorm)(keys);
  }
  queries = mx::transpose(queries, {0, 2, 1, 3});
  keys = mx::transpose(keys, {0, 2, 1, 3});
  auto values = mx::transpose(mx::reshape(parts[2], {b, l, kvHeads_, headDim_}), {0, 2, 1, 3});
  // Rotation comes before attentionWithCacheUpdate, so queries and new keys are placed from the
  // same cache position and the stored keys are already rotated.
  queries = applyRotaryPosition(*rope_, queries, cache);
  keys = applyRotaryPosition(*rope_, keys, cache);
  auto out = attentionWithCacheUpdate(queries, keys, values, cache, scale_, mask);
  return (*dense)(mx::reshape(mx::transpose(out, {0, 2, 1, 3}), {b, l, -1}));
}

// The caller decides whether the feed-forward part is dense or sparse. Either kind is registered
// as "mlp", so the block runs both through the same call.
BailingMoeBlock::BailingMoeBlock(const BailingMoeConfiguration& c, std::shared_ptr<FeedForwardLayer> feedForward)
    : attention(std::make_shared<BailingMoeAttention>(c)),
      mlp(std::move(feedForward)),
      inputLayerNorm(std::make_shared<mx::nn::RMSNorm>(static_cast<int>(c.hiddenSize), c.rmsNormEps)),
      postAttentionLayerNorm(std::make_shared<mx::nn::RMSNorm>(static_cast<int>(c.hiddenSize), c.rmsNormEps)) {
  child("attention", attention);
  child("mlp", mlp);
  child("input_layernorm", inputLayerNorm);
  child("post_attention_layernorm", postAttentionLayerNorm);
}

mx::Array BailingMoeBlock::operator()(const mx::Array& x, const AttentionMask& mask, KVCache* cache) const {
  // The norm is applied to the input of each sub-layer and the unnormalised value is added back,
  // so the residual path runs unchanged through the stack.
  auto h = x + (*attention)((*inputLayerNorm)(x), mask, cache);
  return h + (*mlp)((*postAttentionLayerNorm)(h));
}

BailingMoeInner::BailingMoeInner(const BailingMoeConfiguration& c)
    : wordEmbeddings(std::make_shared<mx::nn::Embedding>(static_cast<int>(c.vocabularySize), static_cast<int>(c.hiddenSize))),
      norm(std::make_shared<mx::nn::RMSNorm>(static_cast<int>(c.hiddenSize), c.rmsNormEps)) {
  std::optional<SparseBlockSpec> sparse;
  for (int i = 0; i < c.hiddenLayers; ++i) {
    std::shared_ptr<FeedForwardLayer> feedForward;
    if (sparseLayer(c, i)) {
      // The sparse spec is the same for each sparse layer, so it is built once, at the first one.
      // A dense-only model never builds it, and its expert fields are then not checked.
      if (!sparse) sparse = sparseSpec(c);
      feedForward = std::make_shared<SparseMoEBlock>(*sparse);
    } else {
      feedForward = std::make_shared<GatedMLP>(static_cast<int>(c.hiddenSize), static_cast<int>(c.intermediateSize), c.useBias);
    }
    layers.push_back(std::make_shared<BailingMoeBlock>(c, feedForward));
  }
  child("word_embeddings", wordEmbeddings);
  children("layers", layers);
  child("norm", norm);
}

mx::Array BailingMoeInner::operator()(const mx::Array& tokens, KVCacheList* cache) const {
  auto h = (*wordEmbeddings)(tokens);
  const bool cached = cache && !cache->empty();
  // A list with too few entries is refused before at() could index past its end. Extra entries are
  // ignored.
  if (cached && cache->size() < layers.size()) throw ModelArchitectureError::tooFewCaches(cache->size(), layers.size());
  auto at = [&](std::size_t i) -> KVCache* { return cached ? (*cache)[i].get() : nullptr; };
  // The mask is taken from the first layer's cache before any layer advances it, and all layers
  // share it, which relies on their caches being at the same position.
  const AttentionMask mask = createAttentionMask(h, at(0), std::nullopt, false);
  for (std::size_t i = 0; i < layers.size(); ++i) h = (*layers[i])(h, mask, at(i));
  return (*norm)(h);
}

namespace {
// Runs the builders only for the errors they throw and discards their results, then returns its
// argument so it can sit in an initialiser.
const BailingMoeConfiguration& checked(const BailingMoeConfiguration& c) {
  checkedSizes(c);
  // True exactly when at least one layer will be sparse: the last index, hiddenLayers - 1, has
  // reached first_k_dense_replace. With 4 layers and a value of 4, the expert fields are not
  // examined.
  if (c.numExperts >= 1 && c.firstKDenseReplace < c.hiddenLayers) sparseSpec(c);
  partialRotaryDims("partial_rotary_factor", c.partialRotaryFactor,
                    derivedHeadDim(static_cast<int>(c.hiddenSize), static_cast<int>(c.attentionHeads)));
  return c;
}
}  // namespace

BailingMoeModel::BailingMoeModel(const BailingMoeConfiguration& c)
    : configuration(checked(c)),
      model(std::make_shared<BailingMoeInner>(c)),
      kvHeads_(static_cast<std::size_t>(c.hiddenLayers), static_cast<int>(c.kvHeads)) {
  child("model", model);
  // When tied, no "lm_head" child is registered and lmHead stays null, which is what operator()
  // tests to choose the output projection.
  if (!c.tieWordEmbeddings) {
    lmHead = std::make_shared<mx::nn::Linear>(static_cast<int>(c.hiddenSize), static_cast<int>(c.vocabularySize), false);
    child("lm_head", lmHead);
  }
}

mx::Array BailingMoeModel::operator()(const mx::Array& tokens, KVCacheList* cache) {
  auto h = (*model)(tokens, cache);
  return lmHead ? (*lmHead)(h) : model->wordEmbeddings->asLinear(h);
}

// Hands out non-owning pointers in layer order; model->layers keeps the ownership.
std::vector<mx::nn::Module*> BailingMoeModel::loraLayers() {
  std::vector<mx::nn::Module*> out;
  for (auto& layer : model->layers) out.push_back(layer.get());
  return out;
}

}  // namespace lm
