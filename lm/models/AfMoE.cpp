// AfMoE: the router scores in float32 (sigmoid for "sigmoid", else a softmax); the expert
// bias and the group masking decide the choice, the unbiased scores are the weights.
#include "lm/models/AfMoE.h"

#include <cmath>

#include "lm/common/Attention.h"
#include "lm/common/AttentionMask.h"
#include "lm/common/RotatingKVCache.h"
#include "lm/models/ModelArchitectureError.h"
#include "lm/models/MoEKit.h"
#include "platform/mlx/Ops.h"

namespace lm {

// Passes each member's initial value as the fallback, so the struct's initializers are the
// defaults. No range is checked here: a decoded configuration can still be refused when the model
// is built from it.
AfMoEConfiguration AfMoEConfiguration::decode(const JsonReader& r) {
  AfMoEConfiguration c;
  c.modelType = r.value<std::string>("model_type", c.modelType);
  c.vocabularySize = r.value<std::int64_t>("vocab_size", c.vocabularySize);
  c.hiddenSize = r.value<std::int64_t>("hidden_size", c.hiddenSize);
  c.intermediateSize = r.value<std::int64_t>("intermediate_size", c.intermediateSize);
  c.moeIntermediateSize = r.value<std::int64_t>("moe_intermediate_size", c.moeIntermediateSize);
  c.hiddenLayers = r.value<std::int64_t>("num_hidden_layers", c.hiddenLayers);
  c.attentionHeads = r.value<std::int64_t>("num_attention_heads", c.attentionHeads);
  c.kvHeads = r.value<std::int64_t>("num_key_value_heads", c.kvHeads);
  c.headDim = r.value<std::int64_t>("head_dim", c.headDim);
  c.maxPositionEmbeddings = r.value<std::int64_t>("max_position_embeddings", c.maxPositionEmbeddings);
  c.rmsNormEps = r.value<float>("rms_norm_eps", c.rmsNormEps);
  c.ropeTheta = r.value<float>("rope_theta", c.ropeTheta);
  c.ropeScaling = r.optional<RopeScalingConfig>("rope_scaling");
  c.tieWordEmbeddings = r.value<bool>("tie_word_embeddings", c.tieWordEmbeddings);
  c.numExperts = r.value<std::int64_t>("num_experts", c.numExperts);
  c.numExpertsPerToken = r.value<std::int64_t>("num_experts_per_tok", c.numExpertsPerToken);
  c.numSharedExperts = r.value<std::int64_t>("num_shared_experts", c.numSharedExperts);
  c.numDenseLayers = r.value<std::int64_t>("num_dense_layers", c.numDenseLayers);
  c.routeNorm = r.value<bool>("route_norm", c.routeNorm);
  c.routeScale = r.value<float>("route_scale", c.routeScale);
  c.scoreFunc = r.value<std::string>("score_func", c.scoreFunc);
  c.nGroup = r.value<std::int64_t>("n_group", c.nGroup);
  c.topkGroup = r.value<std::int64_t>("topk_group", c.topkGroup);
  // Has no fallback, because the list decides each layer's attention kind. Its length is compared
  // with the layer count only in checkedSpec.
  c.layerTypes = r.require<std::vector<std::string>>("layer_types");
  c.slidingWindow = r.value<std::int64_t>("sliding_window", c.slidingWindow);
  c.mupEnabled = r.value<bool>("mup_enabled", c.mupEnabled);
  return c;
}

nlohmann::json AfMoEConfiguration::encode() const {
  nlohmann::json j = {
      {"model_type", modelType},
      {"vocab_size", vocabularySize},
      {"hidden_size", hiddenSize},
      {"intermediate_size", intermediateSize},
      {"moe_intermediate_size", moeIntermediateSize},
      {"num_hidden_layers", hiddenLayers},
      {"num_attention_heads", attentionHeads},
      {"num_key_value_heads", kvHeads},
      {"head_dim", headDim},
      {"max_position_embeddings", maxPositionEmbeddings},
      {"rms_norm_eps", rmsNormEps},
      {"rope_theta", ropeTheta},
      {"tie_word_embeddings", tieWordEmbeddings},
      {"num_experts", numExperts},
      {"num_experts_per_tok", numExpertsPerToken},
      {"num_shared_experts", numSharedExperts},
      {"num_dense_layers", numDenseLayers},
      {"route_norm", routeNorm},
      {"route_scale", routeScale},
      {"score_func", scoreFunc},
      {"n_group", nGroup},
      {"topk_group", topkGroup},
      {"layer_types", layerTypes},
      {"sliding_window", slidingWindow},
      {"mup_enabled", mupEnabled},
  };
  // Left out when unset instead of written as null, so decoding the result gives an unset value
  // again.
  if (ropeScaling) j["rope_scaling"] = encodeRopeScaling(*ropeScaling);
  return j;
}

namespace {

// An exact match. It decides a layer's rotation, mask and cache together, through the flag stored
// in the layer.
bool slidingType(const std::string& type) { return type == "sliding_attention"; }

// Every size checked before a layer is built; the sparse block's spec when a layer is sparse.
std::optional<SparseBlockSpec> checkedSpec(const AfMoEConfiguration& c) {
  // The layers are built by walking this list, while the per-layer head counts and the sanitizer
  // go by num_hidden_layers, so the two must agree exactly. A longer list is refused as well as a
  // shorter one.
  if (static_cast<std::int64_t>(c.layerTypes.size()) != c.hiddenLayers) {
    throw ModelArchitectureError::tooFewLayerEntries("layer_types", c.layerTypes.size(), static_cast<int>(c.hiddenLayers));
  }
  DecoderSpec s = denseDecoderSpec(DenseSizes{c.hiddenSize, c.hiddenLayers, c.intermediateSize, c.attentionHeads,
                                              c.kvHeads, c.vocabularySize, c.rmsNormEps, c.tieWordEmbeddings});
  // Set before the spec is checked, because the head size is a setting of its own and need not
  // equal hidden size / heads. With a hidden size of 2048, 32 heads of 128 are a valid choice that
  // projects to 4096.
  s.headDim = checkedExtent("head_dim", c.headDim);
  checkDecoderSpec(s);
  checkedExtent("sliding_window", c.slidingWindow);
  // Applies even when no layer in the list is a sliding one.
  if (c.slidingWindow < 1) throw ModelArchitectureError::outOfRange("sliding_window", c.slidingWindow, "at least 1");
  // With every layer dense, the router and expert settings are not looked at, so odd values there
  // do not stop the model from being built. The caller may dereference the result only for a layer
  // index of at least num_dense_layers.
  if (c.numDenseLayers >= c.hiddenLayers) return std::nullopt;
  SparseBlockSpec block;
  block.hidden = s.hiddenSize;
  block.expertWidth = checkedExtent("moe_intermediate_size", c.moeIntermediateSize);
  RouterSpec& router = block.router;
  router.experts = checkedExtent("num_experts", c.numExperts);
  router.topK = checkedExtent("num_experts_per_tok", c.numExpertsPerToken);
  router.score = c.scoreFunc == "sigmoid" ? RouterScore::sigmoid : RouterScore::softmax;
  router.float32Logits = true;
  router.groups = checkedExtent("n_group", c.nGroup);
  router.topkGroup = checkedExtent("topk_group", c.topkGroup);
  router.normalize = c.routeNorm;
  router.scale = c.routeScale;
  checkRouterSpec(router, "num_experts", "num_experts_per_tok");
  checkExpertBank("num_experts", c.numExperts, c.moeIntermediateSize, c.hiddenSize);
  // These keys become part of the parameter paths, so they must match the names in the weight
  // files. "experts" must also stay equal to the target name that sanitize stacks the expert
  // tensors into.
  block.gateForm = GateForm::nestedLinear;
  block.gateKey = "router";
  block.linearKey = "gate";
  block.biasKey = "expert_bias";
  block.expertsKey = "experts";
  // The shared experts are treated as one block of their combined width: 2 experts of 1024 give
  // 2048. With a count below 1, sharedWidth keeps its initial value.
  if (c.numSharedExperts >= 1) {
    checkExpertBank("num_shared_experts", c.numSharedExperts, c.moeIntermediateSize, c.hiddenSize);
    block.sharedWidth = checkedExtent("num_shared_experts", c.numSharedExperts * c.moeIntermediateSize);
  }
  return block;
}

}  // namespace

// The projections are sized by heads times head size, not by the hidden size, and the output
// projection maps back. With the defaults, queries are 32 * 64 = 2048 wide, keys and values 4 * 64
// = 256. The scale is 1 / sqrt(head size), 0.125 for 64.
AfMoEAttention::AfMoEAttention(const AfMoEConfiguration& c, bool sliding)
    : heads_(static_cast<int>(c.attentionHeads)),
      kvHeads_(static_cast<int>(c.kvHeads)),
      headDim_(static_cast<int>(c.headDim)),
      scale_(std::pow(static_cast<float>(c.headDim), -0.5f)) {
  const int hidden = static_cast<int>(c.hiddenSize);
  wq = std::make_shared<mx::nn::Linear>(hidden, heads_ * headDim_, false);
  wk = std::make_shared<mx::nn::Linear>(hidden, kvHeads_ * headDim_, false);
  wv = std::make_shared<mx::nn::Linear>(hidden, kvHeads_ * headDim_, false);
  wo = std::make_shared<mx::nn::Linear>(heads_ * headDim_, hidden, false);
  // As wide as the joined heads, because its output is multiplied with theirs element by element.
  gate = std::make_shared<mx::nn::Linear>(hidden, heads_ * headDim_, false);
  // Sized for a single head, so these norms can only be applied after the split into heads.
  qNorm = std::make_shared<mx::nn::RMSNorm>(headDim_, c.rmsNormEps);
  kNorm = std::make_shared<mx::nn::RMSNorm>(headDim_, c.rmsNormEps);
  child("q_proj", wq);
  child("k_proj", wk);
  child("v_proj", wv);
  child("o_proj", wo);
  child("gate_proj", gate);
  child("q_norm", qNorm);
  child("k_norm", kNorm);
  // Left null for the other layers; the call operator takes that as the sign to skip the rotation.
  if (sliding) rope_ = initializeRope(headDim_, c.ropeTheta, false, c.ropeScaling, std::nullopt);
}

mx::Array AfMoEAttention::operator()(const mx::Array& x, const AttentionMask& mask, KVCache* cache) const {
  const int b = x.shape(0), l = x.shape(1);
  // Turns [batch, length, n * headDim] into [batch, n, length, headDim]. The head count is a
  // parameter because keys and values have fewer heads than queries.
  auto heads = [&](const mx::Array& a, int n) { return mx::transpose(mx::reshape(a, {b, l, n, headDim_}), {0, 2, 1, 3}); };
  auto queries = (*qNorm)(heads((*wq)(x), heads_));
  auto keys = (*kNorm)(heads((*wk)(x), kvHeads_));
  auto values = heads((*wv)(x), kvHeads_);
  // Must come before the attention call, which adds the keys to the cache: the rotation takes its
  // starting position from the cache as it was before this step. Queries and keys need the same
  // start, or their relative positions would be wrong.
  if (rope_) {
    queries = applyRotaryPosition(*rope_, queries, cache);
    keys = applyRotaryPosition(*rope_, keys, cache);
  }
  auto out = attentionWithCacheUpdate(queries, keys, values, cache, scale_, mask);
  // Joins the heads again; the -1 resolves to heads * headDim, which may differ from the hidden
  // size.
  out = mx::reshape(mx::transpose(out, {0, 2, 1, 3}), {b, l, -1});
  // The gate is computed from the layer's input, not from the attention result. Its sigmoid scales
  // each channel by a factor between 0 and 1 before the output projection mixes the heads.
  return (*wo)(out * mx::sigmoid((*gate)(x)));
}

// The feed-forward part is handed in ready-made, so the layer runs the same way whether it is
// dense or sparse.
AfMoEDecoderLayer::AfMoEDecoderLayer(const AfMoEConfiguration& c, bool sliding, std::shared_ptr<FeedForwardLayer> feedForward)
    : useSliding(sliding), attention(std::make_shared<AfMoEAttention>(c, sliding)), mlp(std::move(feedForward)) {
  // Makes a new norm on each call; one shared object would tie the weights of all four.
  auto norm = [&c] { return std::make_shared<mx::nn::RMSNorm>(static_cast<int>(c.hiddenSize), c.rmsNormEps); };
  inputLayerNorm = norm();
  postAttentionLayerNorm = norm();
  preMlpLayerNorm = norm();
  postMlpLayerNorm = norm();
  child("self_attn", attention);
  child("mlp", mlp);
  child("input_layernorm", inputLayerNorm);
  child("post_attention_layernorm", postAttentionLayerNorm);
  child("pre_mlp_layernorm", preMlpLayerNorm);
  child("post_mlp_layernorm", postMlpLayerNorm);
}

mx::Array AfMoEDecoderLayer::operator()(const mx::Array& x, const AttentionMask& mask, KVCache* cache) const {
  // Each sub-layer's output is normalized once more before it is added, while the running sum
  // itself passes through without a norm until the model's final one.
  auto h = x + (*postAttentionLayerNorm)((*attention)((*inputLayerNorm)(x), mask, cache));
  return h + (*postMlpLayerNorm)((*mlp)((*preMlpLayerNorm)(h)));
}

AfMoEModelInner::AfMoEModelInner(const AfMoEConfiguration& c)
    : embedTokens(std::make_shared<mx::nn::Embedding>(static_cast<int>(c.vocabularySize), static_cast<int>(c.hiddenSize))),
      norm(std::make_shared<mx::nn::RMSNorm>(static_cast<int>(c.hiddenSize), c.rmsNormEps)),
      mupEnabled_(c.mupEnabled),
      embeddingScale_(std::sqrt(static_cast<float>(c.hiddenSize))),
      slidingWindow_(static_cast<int>(c.slidingWindow)) {
  const auto sparse = checkedSpec(c);
  for (std::size_t i = 0; i < c.layerTypes.size(); ++i) {
    const bool sliding = slidingType(c.layerTypes[i]);
    // Remembers the first sliding layer, whose cache later stands for all sliding layers when
    // their mask is made.
    if (sliding && !slidingIndex_) slidingIndex_ = i;
    std::shared_ptr<FeedForwardLayer> feedForward;
    // With the defaults, layers 0 and 1 are dense and layers 2 to 31 are sparse.
    if (static_cast<std::int64_t>(i) < c.numDenseLayers) {
      feedForward = std::make_shared<GatedMLP>(static_cast<int>(c.hiddenSize), static_cast<int>(c.intermediateSize));
    } else {
      // The spec is present here: reaching this branch means num_dense_layers is below the layer
      // count, the case in which checkedSpec returns one.
      feedForward = std::make_shared<SparseMoEBlock>(*sparse);
    }
    layers.push_back(std::make_shared<AfMoEDecoderLayer>(c, sliding, feedForward));
  }
  // Finds the layer whose cache shapes the full-attention mask. If every layer slides, the index
  // stays 0 and the mask made from it goes unused.
  for (std::size_t i = 0; i < c.layerTypes.size(); ++i) {
    if (c.layerTypes[i] == "full_attention") {
      fullIndex_ = i;
      break;
    }
  }
  child("embed_tokens", embedTokens);
  children("layers", layers);
  child("norm", norm);
}

mx::Array AfMoEModelInner::operator()(const mx::Array& tokens, KVCacheList* cache) const {
  auto h = (*embedTokens)(tokens);
  // With a hidden size of 2048 the factor is about 45.25.
  if (mupEnabled_) h = h * embeddingScale_;
  // An empty list counts as no cache, just like a null pointer; each layer then gets a null cache.
  const bool cached = cache && !cache->empty();
  // Checked before any indexing. A longer list is accepted and its extra entries are ignored.
  if (cached && cache->size() < layers.size()) throw ModelArchitectureError::tooFewCaches(cache->size(), layers.size());
  auto at = [&](std::size_t i) -> KVCache* { return cached ? (*cache)[i].get() : nullptr; };
  // One mask per attention kind serves all layers of that kind, since their caches advance
  // together. Both are made before the loop because running a layer updates its cache, and a mask
  // made afterwards would see the wrong length.
  const AttentionMask fullMask = createAttentionMask(h, at(fullIndex_), std::nullopt, false);
  const AttentionMask slidingMask =
      slidingIndex_ ? createAttentionMask(h, at(*slidingIndex_), slidingWindow_, false) : AttentionMask{};
  for (std::size_t i = 0; i < layers.size(); ++i) h = (*layers[i])(h, layers[i]->useSliding ? slidingMask : fullMask, at(i));
  return (*norm)(h);
}

AfMoEModel::AfMoEModel(const AfMoEConfiguration& c)
    : configuration(c),
      model(std::make_shared<AfMoEModelInner>(c)),
      kvHeads_(static_cast<std::size_t>(c.hiddenLayers), static_cast<int>(c.kvHeads)) {
  child("model", model);
  if (!c.tieWordEmbeddings) {
    lmHead = std::make_shared<mx::nn::Linear>(static_cast<int>(c.hiddenSize), static_cast<int>(c.vocabularySize), false);
    child("lm_head", lmHead);
  }
}

mx::Array AfMoEModel::operator()(const mx::Array& tokens, KVCacheList* cache) {
  auto h = (*model)(tokens, cache);
  // With tied embeddings there is no separate head, and the embedding matrix serves as the output
  // projection.
  return lmHead ? (*lmHead)(h) : model->embedTokens->asLinear(h);
}

// Entry i belongs to layer i, the order in which the forward pass indexes the list. The choice
// goes by the same flag that picks the mask, so cache and mask kinds stay in step.
KVCacheList AfMoEModel::newCache(const std::optional<GenerateParameters>&) {
  KVCacheList out;
  for (const auto& layer : model->layers) {
    if (layer->useSliding) {
      out.push_back(std::make_shared<RotatingKVCache>(static_cast<int>(configuration.slidingWindow), 0, 256));
    } else {
      out.push_back(std::make_shared<KVCacheSimple>());
    }
  }
  return out;
}

// The pointers are borrowed: the model keeps ownership, so they must not outlive it.
std::vector<mx::nn::Module*> AfMoEModel::loraLayers() {
  std::vector<mx::nn::Module*> out;
  for (auto& layer : model->layers) out.push_back(layer.get());
  return out;
}

WeightMap AfMoEModel::sanitize(WeightMap weights) {
  for (auto it = weights.begin(); it != weights.end();) {
    // erase returns the next iterator, so the loop must not advance after removing an entry.
    it = it->first.find("rotary_emb.inv_freq") != std::string::npos ? weights.erase(it) : std::next(it);
  }
  // A tied model registers no "lm_head" child, so this tensor would have no parameter to go to.
  if (configuration.tieWordEmbeddings) weights.erase("lm_head.weight");
  // A negative num_dense_layers starts at layer 0, in line with the constructor, which then makes
  // every layer sparse. Dense layers are skipped because they have no per-expert tensors.
  for (std::int64_t l = std::max<std::int64_t>(0, configuration.numDenseLayers); l < configuration.hiddenLayers; ++l) {
    // For layer 2 the prefix is "model.layers.2.mlp.". The expert count must equal the one the
    // router spec was built with, as the stacked banks hold one slice per expert.
    stackLayerExperts(weights, "model.layers." + std::to_string(l) + ".mlp.", "experts", "experts",
                      static_cast<int>(configuration.numExperts), gatedProjections());
  }
  return weights;
}

}  // namespace lm
