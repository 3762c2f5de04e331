// Gemma 4: a shared layer receives the cached keys and values its source layer produced in
// the same call, with that layer's starting position, so its queries rotate at the same
// positions. Masks are made per layer type at the first layer of the type, from its cache.
#include "lm/models/Gemma4.h"

#include <cmath>
#include <limits>

#include "lm/common/Attention.h"
#include "lm/common/AttentionMask.h"
#include "lm/common/RotatingKVCache.h"
#include "lm/models/Gemma2.h"
#include "lm/models/ModelArchitectureError.h"
#include "platform/mlx/Fast.h"
#include "platform/mlx/Ops.h"

namespace lm {

namespace {
// The two values compared against "layer_types" entries; they are also the keys looked up in
// "rope_parameters", so one spelling selects a layer's shape, mask, cache and rotary settings.
const char* const kFull = "full_attention";
const char* const kSliding = "sliding_attention";

// Looks up parameters[kind][key] and gives nullopt as soon as a level is missing, so a caller can
// supply its own default with value_or. A present entry is returned as asFloat reads it.
std::optional<float> ropeEntry(const std::optional<std::map<std::string, RopeScalingConfig>>& parameters,
                               const std::string& kind, const std::string& key) {
  if (!parameters) return std::nullopt;
  auto inner = parameters->find(kind);
  if (inner == parameters->end()) return std::nullopt;
  auto entry = inner->second.find(key);
  if (entry == inner->second.end()) return std::nullopt;
  return entry->second.asFloat();
}
}  // namespace

// Most keys fall back to the default the struct already holds, so a partial configuration still
// decodes. Layer types and the rotary values are derived afterwards, because they depend on fields
// read earlier.
Gemma4TextConfiguration Gemma4TextConfiguration::decode(const JsonReader& r) {
  Gemma4TextConfiguration c;
  c.modelType = r.value<std::string>("model_type", c.modelType);
  c.hiddenSize = r.value<std::int64_t>("hidden_size", c.hiddenSize);
  c.numHiddenLayers = r.value<std::int64_t>("num_hidden_layers", c.numHiddenLayers);
  c.intermediateSize = r.value<std::int64_t>("intermediate_size", c.intermediateSize);
  c.numAttentionHeads = r.value<std::int64_t>("num_attention_heads", c.numAttentionHeads);
  c.headDim = r.value<std::int64_t>("head_dim", c.headDim);
  c.globalHeadDim = r.value<std::int64_t>("global_head_dim", c.globalHeadDim);
  c.globalPartialRotaryFactor = r.value<float>("global_partial_rotary_factor", c.globalPartialRotaryFactor);
  c.rmsNormEps = r.value<float>("rms_norm_eps", c.rmsNormEps);
  c.vocabSize = r.value<std::int64_t>("vocab_size", c.vocabSize);
  c.vocabSizePerLayerInput = r.value<std::int64_t>("vocab_size_per_layer_input", c.vocabSizePerLayerInput);
  c.numKeyValueHeads = r.value<std::int64_t>("num_key_value_heads", c.numKeyValueHeads);
  c.numGlobalKeyValueHeads = r.optional<std::int64_t>("num_global_key_value_heads");
  c.numKvSharedLayers = r.value<std::int64_t>("num_kv_shared_layers", c.numKvSharedLayers);
  c.hiddenSizePerLayerInput = r.value<std::int64_t>("hidden_size_per_layer_input", c.hiddenSizePerLayerInput);
  c.slidingWindow = r.value<std::int64_t>("sliding_window", c.slidingWindow);
  c.slidingWindowPattern = r.value<std::int64_t>("sliding_window_pattern", c.slidingWindowPattern);
  c.maxPositionEmbeddings = r.value<std::int64_t>("max_position_embeddings", c.maxPositionEmbeddings);
  c.attentionKeqV = r.value<bool>("attention_k_eq_v", c.attentionKeqV);
  c.finalLogitSoftcapping = r.value<float>("final_logit_softcapping", c.finalLogitSoftcapping);
  c.useDoubleWideMlp = r.value<bool>("use_double_wide_mlp", c.useDoubleWideMlp);
  // An explicit list is taken as it stands, without looking at the pattern; its length is checked
  // only when the model is built.
  if (auto types = r.optional<std::vector<std::string>>("layer_types")) {
    c.layerTypes = std::move(*types);
  } else {
    // A pattern below 1 would never fill the list; a layer count beyond 32 bits cannot build.
    if (c.slidingWindowPattern < 1) {
      throw DecodingError::dataCorrupted(r.codingPath(), "sliding_window_pattern must be at least 1 to generate layer_types");
    }
    if (c.numHiddenLayers > std::numeric_limits<std::int32_t>::max()) {
      throw DecodingError::dataCorrupted(r.codingPath(), "num_hidden_layers is too large to generate layer_types");
    }
    // The last layer of each group of slidingWindowPattern layers is a full one. With a pattern of
    // 3 and 7 layers, i % 3 == 2 holds for layers 2 and 5, and the other five slide. A pattern of
    // 1 makes every layer full.
    for (std::int64_t i = 0; i < c.numHiddenLayers; ++i) {
      c.layerTypes.push_back(i % c.slidingWindowPattern == c.slidingWindowPattern - 1 ? kFull : kSliding);
    }
  }
  c.tieWordEmbeddings = r.value<bool>("tie_word_embeddings", c.tieWordEmbeddings);
  c.ropeParameters = r.optional<std::map<std::string, RopeScalingConfig>>("rope_parameters");
  // The three values below are derived from the nested block of each layer kind. A missing block
  // or key gives base 10000 for sliding layers, base 1000000 for full ones and a partial factor of
  // 1.
  c.slidingRopeTheta = ropeEntry(c.ropeParameters, kSliding, "rope_theta").value_or(10000.0f);
  c.fullRopeTheta = ropeEntry(c.ropeParameters, kFull, "rope_theta").value_or(1000000.0f);
  c.fullPartialRotaryFactor = ropeEntry(c.ropeParameters, kFull, "partial_rotary_factor").value_or(1.0f);
  return c;
}

// The derived rotary values are not written as fields of their own; decoding recovers them from
// "rope_parameters". The layer types are written out as a list, so a decoded copy does not
// regenerate them from the pattern.
nlohmann::json Gemma4TextConfiguration::encode() const {
  nlohmann::json j = {
      {"model_type", modelType},
      {"hidden_size", hiddenSize},
      {"num_hidden_layers", numHiddenLayers},
      {"intermediate_size", intermediateSize},
      {"num_attention_heads", numAttentionHeads},
      {"head_dim", headDim},
      {"global_head_dim", globalHeadDim},
      {"global_partial_rotary_factor", globalPartialRotaryFactor},
      {"rms_norm_eps", rmsNormEps},
      {"vocab_size", vocabSize},
      {"vocab_size_per_layer_input", vocabSizePerLayerInput},
      {"num_key_value_heads", numKeyValueHeads},
      {"num_kv_shared_layers", numKvSharedLayers},
      {"hidden_size_per_layer_input", hiddenSizePerLayerInput},
      {"sliding_window", slidingWindow},
      {"sliding_window_pattern", slidingWindowPattern},
      {"max_position_embeddings", maxPositionEmbeddings},
      {"attention_k_eq_v", attentionKeqV},
      {"final_logit_softcapping", finalLogitSoftcapping},
      {"use_double_wide_mlp", useDoubleWideMlp},
      {"layer_types", layerTypes},
      {"tie_word_embeddings", tieWordEmbeddings},
  };
  // Optional fields are left out rather than written as null when they hold nothing.
  if (numGlobalKeyValueHeads) j["num_global_key_value_heads"] = *numGlobalKeyValueHeads;
  if (ropeParameters) {
    nlohmann::json p = nlohmann::json::object();
    for (const auto& [kind, block] : *ropeParameters) p[kind] = encodeRopeScaling(block);
    j["rope_parameters"] = p;
  }
  return j;
}

// Accepts two layouts: text settings nested under "text_config", or all of them at the top level,
// in which case the same reader is decoded a second time as a text configuration.
Gemma4Configuration Gemma4Configuration::decode(const JsonReader& r) {
  Gemma4Configuration c;
  c.modelType = r.value<std::string>("model_type", c.modelType);
  c.vocabSize = r.value<std::int64_t>("vocab_size", c.vocabSize);
  if (r.contains("text_config")) {
    c.textConfig = r.require<Gemma4TextConfiguration>("text_config");
    // The outer vocabulary size replaces the nested one, so the embedding and the output head are
    // sized from the outer value.
    c.textConfig.vocabSize = c.vocabSize;
  } else {
    c.textConfig = Gemma4TextConfiguration::decode(r);
  }
  return c;
}

// Always writes the nested layout, even for a configuration that was read from a flat one;
// decoding the result takes the "text_config" branch.
nlohmann::json Gemma4Configuration::encode() const {
  return {{"model_type", modelType}, {"text_config", textConfig.encode()}, {"vocab_size", vocabSize}};
}

namespace {

// The checked sizes of one layer.
struct LayerShape {
  bool sliding = false, keqV = false;
  int headDim = 0, kvHeads = 0, intermediate = 0;
};

// Inclusive lower bound: a value equal to low passes, a smaller one throws with the field's name
// in the error.
void atLeast(const char* field, std::int64_t value, std::int64_t low) {
  if (value < low) throw ModelArchitectureError::outOfRange(field, value, "at least " + std::to_string(low));
}

// Runs checkedExtent for its check alone and drops the converted value.
void fitsExtent(const char* field, std::int64_t value) { checkedExtent(field, value); }

// Refuses what cannot be built and returns the per-layer shapes.
std::vector<LayerShape> checkedLayers(const Gemma4TextConfiguration& c) {
  // Lower bounds come first because the arithmetic further down relies on them, such as the layer
  // count used as a size and the products of head counts and dimensions.
  atLeast("hidden_size", c.hiddenSize, 1);
  atLeast("num_hidden_layers", c.numHiddenLayers, 0);
  atLeast("intermediate_size", c.intermediateSize, 1);
  atLeast("num_attention_heads", c.numAttentionHeads, 1);
  atLeast("num_key_value_heads", c.numKeyValueHeads, 1);
  atLeast("head_dim", c.headDim, 1);
  atLeast("global_head_dim", c.globalHeadDim, 1);
  atLeast("vocab_size", c.vocabSize, 1);
  atLeast("hidden_size_per_layer_input", c.hiddenSizePerLayerInput, 0);
  // The per-layer vocabulary matters only when per-layer inputs are on; with a width of 0 no such
  // table is built, so a vocabulary of 0 is accepted here.
  if (c.hiddenSizePerLayerInput > 0) atLeast("vocab_size_per_layer_input", c.vocabSizePerLayerInput, 1);
  atLeast("sliding_window", c.slidingWindow, 1);
  atLeast("num_kv_shared_layers", c.numKvSharedLayers, 0);
  for (auto [field, v] : {std::pair{"hidden_size", c.hiddenSize}, {"num_hidden_layers", c.numHiddenLayers},
                          {"vocab_size", c.vocabSize}, {"vocab_size_per_layer_input", c.vocabSizePerLayerInput}}) {
    fitsExtent(field, v);
  }
  // Keeps firstShared at 0 or above, which the iterator ranges and index casts below need.
  if (c.numKvSharedLayers > c.numHiddenLayers) {
    throw ModelArchitectureError::outOfRange("num_kv_shared_layers", c.numKvSharedLayers,
                                             "at most num_hidden_layers (" + std::to_string(c.numHiddenLayers) + ")");
  }
  // A longer list is accepted; entries past the layer count are never read, since later code
  // copies just the first numHiddenLayers of them.
  if (c.layerTypes.size() < static_cast<std::size_t>(c.numHiddenLayers)) {
    throw ModelArchitectureError::tooFewLayerEntries("layer_types", c.layerTypes.size(), static_cast<int>(c.numHiddenLayers));
  }
  // This product is the column count of the per-layer embedding table and of its companion
  // projection: 30 layers of width 256 give 7680 columns.
  fitsExtent("num_hidden_layers * hidden_size_per_layer_input", c.numHiddenLayers * c.hiddenSizePerLayerInput);
  const std::int64_t firstShared = c.numHiddenLayers - c.numKvSharedLayers;
  std::vector<LayerShape> out;
  for (std::int64_t i = 0; i < c.numHiddenLayers; ++i) {
    LayerShape s;
    s.sliding = c.layerTypes[static_cast<std::size_t>(i)] == kSliding;
    s.headDim = static_cast<int>(checkedExtent(s.sliding ? "head_dim" : "global_head_dim", s.sliding ? c.headDim : c.globalHeadDim));
    s.keqV = c.attentionKeqV && !s.sliding;
    // The global key/value head count applies only to a full layer that reuses keys as values, and
    // only when it is given. Each other layer uses num_key_value_heads.
    const std::int64_t kv = s.keqV && c.numGlobalKeyValueHeads ? *c.numGlobalKeyValueHeads : c.numKeyValueHeads;
    const char* kvField = s.keqV && c.numGlobalKeyValueHeads ? "num_global_key_value_heads" : "num_key_value_heads";
    atLeast(kvField, kv, 1);
    // Each key/value head serves an equal group of query heads: 8 heads with 2 key/value heads
    // make groups of 4, while 8 with 3 is refused. The lower bound above must run first, or a
    // count of 0 would divide by zero.
    if (c.numAttentionHeads % kv != 0) throw ModelArchitectureError::outOfRange(kvField, kv, "a divisor of num_attention_heads");
    s.kvHeads = checkedExtent(kvField, kv);
    // The query projection has this width. It need not equal hidden_size, because the output
    // projection maps back to it.
    fitsExtent("num_attention_heads * head_dim", c.numAttentionHeads * s.headDim);
    // Only the shared layers get the doubled feed-forward. With 10 layers of which 4 are shared,
    // firstShared is 6, so layers 6 to 9 use twice intermediate_size and layers 0 to 5 use it
    // once.
    const std::int64_t wide = c.useDoubleWideMlp && firstShared > 0 && i >= firstShared ? 2 : 1;
    s.intermediate = checkedExtent("intermediate_size", wide * c.intermediateSize);
    out.push_back(s);
  }
  // A shared layer whose kind no earlier layer has would keep no keys between calls (the
  // shared layers get no caches): refused rather than attending over the current call only.
  const std::vector<std::string> types(c.layerTypes.begin(), c.layerTypes.begin() + c.numHiddenLayers);
  const auto sources = kvSourceLayers(types, static_cast<int>(firstShared));
  for (std::size_t i = static_cast<std::size_t>(firstShared); i < sources.size(); ++i) {
    // A layer that is its own source has no earlier layer to borrow from. For the types sliding,
    // sliding, full with one shared layer, layer 2 is such a case and the constructor throws.
    if (sources[i] == static_cast<int>(i)) {
      throw ModelArchitectureError::invalidValue("layer_types", "'" + types[i] + "' at shared layer " + std::to_string(i),
                                                 "a layer of that type below the first shared layer " +
                                                     std::to_string(firstShared));
    }
  }
  return out;
}

}  // namespace

// Attention of one layer; see the header for what is special.
class Gemma4Attention : public mx::nn::Module {
 public:
  // What a later shared layer needs besides the output: keys and values as attended to, cached
  // history included, and the position at which this call's queries started. A layer that borrowed
  // its keys and values passes the borrowed ones on.
  struct Result {
    mx::Array output, keys, values;
    int offset;
  };

  Gemma4Attention(const Gemma4TextConfiguration& c, const LayerShape& s)
      : heads_(static_cast<int>(c.numAttentionHeads)), kvHeads_(s.kvHeads), eps_(c.rmsNormEps), keqV_(s.keqV) {
    const int e = static_cast<int>(c.hiddenSize), d = s.headDim;
    wq = std::make_shared<mx::nn::Linear>(e, heads_ * d, false);
    wk = std::make_shared<mx::nn::Linear>(e, kvHeads_ * d, false);
    wo = std::make_shared<mx::nn::Linear>(heads_ * d, e, false);
    qNorm = std::make_shared<DecoderNorm>(NormKind::rms, d, eps_);
    kNorm = std::make_shared<DecoderNorm>(NormKind::rms, d, eps_);
    child("q_proj", wq);
    child("k_proj", wk);
    // With keys equal to values there is no value projection, so no "v_proj" child is registered
    // and wv stays null; the call operator tests keqV_ before touching it.
    if (!keqV_) {
      wv = std::make_shared<mx::nn::Linear>(e, kvHeads_ * d, false);
      child("v_proj", wv);
    }
    child("o_proj", wo);
    child("q_norm", qNorm);
    child("k_norm", kNorm);
    // Sliding and full layers rotate with different bases. A full layer also passes its partial
    // rotary factor, through the same kind of map a configuration file would supply.
    if (s.sliding) {
      rope = std::make_shared<RoPE>(d, false, c.slidingRopeTheta, 1.0f);
    } else {
      rope = std::make_shared<ProportionalRoPE>(
          d, false, c.fullRopeTheta,
          RopeScalingConfig{{"type", StringOrNumber::string("proportional")},
                            {"partial_rotary_factor", StringOrNumber::float_(c.fullPartialRotaryFactor)}});
    }
  }

  // x [B, L, E]; `shared` keys and values [B, K, T, D] of another layer replace this layer's
  // own, which then neither reads nor updates the cache.
  Result operator()(const mx::Array& x, const AttentionMask& mask, KVCache* cache,
                    const std::optional<std::pair<mx::Array, mx::Array>>& shared, std::optional<int> positionOffset) const {
    const int b = x.shape(0), l = x.shape(1);
    // Splitting into heads before the norm makes it act on the D values of each head separately.
    // The order is still [B, L, H, D] here; heads move forward just before rotation.
    auto queries = (*qNorm)(mx::reshape((*wq)(x), {b, l, heads_, -1}));
    // Must be read before the cache is updated below, since the update adds this call's tokens. On
    // a shared layer the given offset is essential: its cache is null, so the fallback would start
    // at position 0 on every call.
    const int offset = positionOffset ? *positionOffset : (cache ? static_cast<int>(cache->offset()) : 0);
    // Starting values only; both branches below replace them.
    mx::Array keys = queries, values = queries;
    if (shared) {
      keys = shared->first;
      values = shared->second;
    } else {
      auto projected = mx::reshape((*wk)(x), {b, l, kvHeads_, -1});
      keys = (*rope)(mx::transpose((*kNorm)(projected), {0, 2, 1, 3}), offset);
      // Values start from the raw key projection when the two are shared, before kNorm and
      // rotation: the learned key norm and the positions affect the keys alone.
      auto v = keqV_ ? projected : mx::reshape((*wv)(x), {b, l, kvHeads_, -1});
      // Normalised without a weight, so values have no learned scale of their own.
      values = mx::transpose(mx::fast::rmsNorm(v, std::nullopt, eps_), {0, 2, 1, 3});
      // After this, keys and values cover the cached tokens as well as the new ones, and T may
      // exceed L. Without a cache they hold just this call.
      if (cache) std::tie(keys, values) = cache->update(keys, values);
    }
    queries = (*rope)(mx::transpose(queries, {0, 2, 1, 3}), offset);
    AttentionMask used = mask;
    // Only a mask held as an array can have the wrong width; any other form of mask passes through
    // unchanged.
    if (auto m = mask.explicitMask()) {  // keep the first T columns of a wider mask
      const int t = keys.shape(2);
      if (m->shape(-1) != t) used = AttentionMask::array(detail::sliceAxis(*m, m->ndim() - 1, 0, t));
    }
    // The cache argument is null because the update has already happened above; passing the cache
    // here would add the same tokens twice. The scale is 1 in place of the usual 1/sqrt(D), as
    // queries and keys have been normalised.
    auto o = attentionWithCacheUpdate(queries, keys, values, nullptr, 1.0f, used);
    o = mx::reshape(mx::transpose(o, {0, 2, 1, 3}), {b, l, -1});
    return {(*wo)(o), keys, values, offset};
  }

  std::shared_ptr<mx::nn::Linear> wq, wk, wv, wo;  // wv null on a keys-equal-values layer
  std::shared_ptr<DecoderNorm> qNorm, kNorm;
  std::shared_ptr<RopeLayer> rope;

 private:
  int heads_, kvHeads_;
  float eps_;
  bool keqV_;
};

// One decoder layer: attention and feed-forward, each normalised both before and after and added
// to the hidden state, then an optional gated per-layer input and a final learned scale. The child
// names are the weight names, so renaming one breaks loading.
class Gemma4Layer : public mx::nn::Module {
 public:
  Gemma4Layer(const Gemma4TextConfiguration& c, const LayerShape& s)
      : attention(std::make_shared<Gemma4Attention>(c, s)), layerScalar(mx::ones({1}, mx::float16)) {
    DecoderSpec mlpSpec;
    mlpSpec.hiddenSize = static_cast<int>(c.hiddenSize);
    mlpSpec.intermediateSize = s.intermediate;
    mlpSpec.mlp = MlpKind::gatedGeluTanh;
    mlp = std::make_shared<DecoderMLP>(mlpSpec);
    const int e = static_cast<int>(c.hiddenSize), r = static_cast<int>(c.hiddenSizePerLayerInput);
    auto norm = [&] { return std::make_shared<DecoderNorm>(NormKind::rms, e, c.rmsNormEps); };
    inputLayerNorm = norm();
    postAttentionLayerNorm = norm();
    preFeedforwardLayerNorm = norm();
    postFeedforwardLayerNorm = norm();
    child("self_attn", attention);
    child("mlp", mlp);
    child("input_layernorm", inputLayerNorm);
    child("post_attention_layernorm", postAttentionLayerNorm);
    child("pre_feedforward_layernorm", preFeedforwardLayerNorm);
    child("post_feedforward_layernorm", postFeedforwardLayerNorm);
    // These three modules exist together or not at all; the call operator tests only the gate
    // before using the other two.
    if (r > 0) {
      perLayerInputGate = std::make_shared<mx::nn::Linear>(e, r, false);
      perLayerProjection = std::make_shared<mx::nn::Linear>(r, e, false);
      postPerLayerInputNorm = norm();
      child("per_layer_input_gate", perLayerInputGate);
      child("per_layer_projection", perLayerProjection);
      child("post_per_layer_input_norm", postPerLayerInputNorm);
    }
    parameter("layer_scalar", layerScalar);
  }

  // Returns the attention's record with its output replaced by the layer's output, so keys, values
  // and offset travel on to the caller for later shared layers.
  Gemma4Attention::Result operator()(const mx::Array& x, const AttentionMask& mask, KVCache* cache,
                                     const std::optional<mx::Array>& perLayerInput,
                                     const std::optional<std::pair<mx::Array, mx::Array>>& shared,
                                     std::optional<int> positionOffset) const {
    auto r = (*attention)((*inputLayerNorm)(x), mask, cache, shared, positionOffset);
    auto h = x + (*postAttentionLayerNorm)(r.output);
    h = h + (*postFeedforwardLayerNorm)((*mlp)((*preFeedforwardLayerNorm)(h)));
    // The hidden state is narrowed from E to R, passed through GELU and multiplied elementwise by
    // this layer's input for each token; the product is widened back to E, normalised and added.
    if (perLayerInputGate && perLayerInput) {
      auto g = mx::nn::geluApprox((*perLayerInputGate)(h)) * *perLayerInput;
      h = h + (*postPerLayerInputNorm)((*perLayerProjection)(g));
    }
    r.output = h * layerScalar;
    return r;
  }

  std::shared_ptr<Gemma4Attention> attention;
  std::shared_ptr<DecoderMLP> mlp;
  std::shared_ptr<DecoderNorm> inputLayerNorm, postAttentionLayerNorm, preFeedforwardLayerNorm, postFeedforwardLayerNorm,
      postPerLayerInputNorm;
  std::shared_ptr<mx::nn::Linear> perLayerInputGate, perLayerProjection;  // null without per-layer inputs
  mx::Array layerScalar;  // [1]
};

// The stack below the output head. It prepares the per-layer inputs and the masks once, then runs
// the layers in order while keeping each one's attention record, so that shared layers can pick up
// keys and values from an earlier layer within the same call.
class Gemma4TextInner : public mx::nn::Module {
 public:
  explicit Gemma4TextInner(const Gemma4TextConfiguration& c)
      : config(c),
        embedTokens(std::make_shared<mx::nn::Embedding>(static_cast<int>(c.vocabSize), static_cast<int>(c.hiddenSize))),
        norm(std::make_shared<DecoderNorm>(NormKind::rms, static_cast<int>(c.hiddenSize), c.rmsNormEps)) {
    const auto shapes = checkedLayers(c);
    const int n = static_cast<int>(c.numHiddenLayers), r = static_cast<int>(c.hiddenSizePerLayerInput);
    for (const auto& s : shapes) layers.push_back(std::make_shared<Gemma4Layer>(c, s));
    child("embed_tokens", embedTokens);
    children("layers", layers);
    child("norm", norm);
    if (r >= 1) {
      // One table serves all layers: a token's row holds n slices of width r, and layer i takes
      // slice i after the reshape in the call operator.
      embedTokensPerLayer = std::make_shared<mx::nn::Embedding>(static_cast<int>(c.vocabSizePerLayerInput), n * r);
      perLayerModelProjection = std::make_shared<mx::nn::Linear>(static_cast<int>(c.hiddenSize), n * r, false);
      perLayerProjectionNorm = std::make_shared<DecoderNorm>(NormKind::rms, r, c.rmsNormEps);
      child("embed_tokens_per_layer", embedTokensPerLayer);
      child("per_layer_model_projection", perLayerModelProjection);
      child("per_layer_projection_norm", perLayerProjectionNorm);
    }
    firstShared = n - static_cast<int>(c.numKvSharedLayers);
    // Cut to the layer count so that indices match the layers, even when the configured list is
    // longer.
    previousKvs = kvSourceLayers(std::vector<std::string>(c.layerTypes.begin(), c.layerTypes.begin() + n), firstShared);
  }

  // tokens [B, L] -> normalised hidden states [B, L, E].
  mx::Array operator()(const mx::Array& tokens, KVCacheList* cache) const {
    const int n = static_cast<int>(layers.size());
    auto h = (*embedTokens)(tokens);
    // Embeddings are scaled by the square root of the hidden size, for example by 48 when it is
    // 2304.
    h = h * std::sqrt(static_cast<float>(config.hiddenSize));
    std::optional<mx::Array> perLayer;  // [B, L, N, R]
    if (embedTokensPerLayer) {
      const int b = tokens.shape(0), l = tokens.shape(1), r = static_cast<int>(config.hiddenSizePerLayerInput);
      // Ids the per-layer table lacks read its row 0 rather than past its end.
      auto ids = mx::where(mx::logicalAnd(mx::greaterEqual(tokens, 0), mx::less(tokens, static_cast<int>(config.vocabSizePerLayerInput))),
                           tokens, mx::ScalarOrArray(0));
      auto t = mx::reshape((*embedTokensPerLayer)(ids) * std::sqrt(static_cast<float>(r)), {b, l, n, r});
      // Undoes the embedding scale, since the projection has no bias: with a hidden size of 2304
      // the factors 48 and 1/48 cancel, up to rounding. This must use h before any layer changes
      // it.
      auto p = (*perLayerModelProjection)(h) * std::pow(static_cast<float>(config.hiddenSize), -0.5f);
      p = (*perLayerProjectionNorm)(mx::reshape(p, {b, l, n, r}));
      // The factor is about 1/sqrt(2), which keeps the sum of the two parts at a scale similar to
      // either one.
      perLayer = (p + t) * 0.70710677f;
    }
    // Gives null when there is no cache list or it is too short. The list from newCache ends at
    // the first shared layer, so shared layers get null here.
    auto at = [&](int i) -> KVCache* {
      return cache && static_cast<std::size_t>(i) < cache->size() ? (*cache)[static_cast<std::size_t>(i)].get() : nullptr;
    };
    std::map<std::string, AttentionMask> masks;
    // All masks are made before the first layer runs, while the caches still stand at their
    // positions from before this call; an update in between would shift the offset a mask is built
    // from. The first layer of a type is never a shared one, as checkedLayers has verified.
    for (int i = 0; i < n; ++i) {
      const std::string& type = config.layerTypes[static_cast<std::size_t>(i)];
      if (masks.count(type)) continue;
      const std::optional<int> window =
          type == kSliding ? std::optional<int>(static_cast<int>(config.slidingWindow)) : std::nullopt;
      masks.emplace(type, createAttentionMask(h, at(i), window, false));
    }
    std::vector<std::optional<Gemma4Attention::Result>> records(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
      // For a layer that computes its own keys, the source is the layer itself, whose record is
      // still empty at this point, so source is null. For a shared layer it is an earlier index,
      // already filled.
      const auto& source = records[static_cast<std::size_t>(previousKvs[static_cast<std::size_t>(i)])];
      std::optional<std::pair<mx::Array, mx::Array>> shared;
      std::optional<int> offset;
      if (source) {
        shared = std::pair{source->keys, source->values};
        offset = source->offset;
      }
      std::optional<mx::Array> input;
      // Takes layer i's slice out of [B, L, N, R] and drops the layer axis, leaving [B, L, R].
      if (perLayer) input = mx::squeeze(detail::sliceAxis(*perLayer, 2, i, i + 1), 2);
      auto r = (*layers[static_cast<std::size_t>(i)])(h, masks.at(config.layerTypes[static_cast<std::size_t>(i)]),
                                                      shared ? nullptr : at(i), input, shared, offset);
      h = r.output;
      // The move comes last because h needs the output first. The vector has its full size from
      // the start, so references into it stay valid.
      records[static_cast<std::size_t>(i)] = std::move(r);
    }
    return (*norm)(h);
  }

  Gemma4TextConfiguration config;
  std::shared_ptr<mx::nn::Embedding> embedTokens;
  std::vector<std::shared_ptr<Gemma4Layer>> layers;
  std::shared_ptr<DecoderNorm> norm;
  std::shared_ptr<mx::nn::Embedding> embedTokensPerLayer;       // null without per-layer inputs
  std::shared_ptr<mx::nn::Linear> perLayerModelProjection;     // times hidden^-0.5
  std::shared_ptr<DecoderNorm> perLayerProjectionNorm;
  int firstShared = 0;
  std::vector<int> previousKvs;
};

Gemma4TextModel::Gemma4TextModel(const Gemma4TextConfiguration& c)
    : configuration(c), model(std::make_shared<Gemma4TextInner>(c)) {
  // The cap is a divisor in the call operator, so zero, negative and non-finite values are refused
  // here.
  positiveFinite("final_logit_softcapping", c.finalLogitSoftcapping);
  child("model", model);
  // With tied embeddings lmHead stays null and the call operator uses the embedding table as the
  // output projection.
  if (!c.tieWordEmbeddings) {
    lmHead = std::make_shared<mx::nn::Linear>(static_cast<int>(c.hiddenSize), static_cast<int>(c.vocabSize), false);
    child("lm_head", lmHead);
  }
}

mx::Array Gemma4TextModel::operator()(const mx::Array& tokens, KVCacheList* cache) {
  auto out = (*model)(tokens, cache);
  auto logits = lmHead ? (*lmHead)(out) : model->embedTokens->asLinear(out);
  const float cap = configuration.finalLogitSoftcapping;
  // Squeezes logits smoothly into the range from -cap to cap without changing their order, apart
  // from rounding. With a cap of 30, a logit of 60 becomes 30 * tanh(2), about 28.9, while small
  // logits stay almost as they are.
  return mx::tanh(logits / cap) * cap;
}

// Entry i belongs to layer i, which the model relies on when it indexes the list directly. Shared
// layers come last and get no entry, so the list has firstShared elements.
KVCacheList Gemma4TextModel::newCache(const std::optional<GenerateParameters>&) {
  KVCacheList out;
  for (int i = 0; i < model->firstShared; ++i) {
    if (configuration.layerTypes[static_cast<std::size_t>(i)] == kFull) {
      out.push_back(std::make_shared<KVCacheSimple>());
    } else {
      out.push_back(std::make_shared<RotatingKVCache>(configuration.slidingWindow, 0, 256));
    }
  }
  return out;
}

// Removes each weight whose name contains one of these parts anywhere, since no module here
// registers a parameter for them. Erasing yields the next iterator, so the loop must not advance
// again after a removal.
WeightMap Gemma4TextModel::sanitize(WeightMap weights) {
  for (auto it = weights.begin(); it != weights.end();) {
    bool drop = false;
    for (const char* part : {"self_attn.rotary_emb", "input_max", "input_min", "output_max", "output_min"}) {
      if (it->first.find(part) != std::string::npos) drop = true;
    }
    it = drop ? weights.erase(it) : std::next(it);
  }
  return weights;
}

std::vector<int> Gemma4TextModel::kvHeads() const {
  return std::vector<int>(model->layers.size(), static_cast<int>(configuration.numKeyValueHeads));
}

// Exposes only the attention modules as adapter targets. The pointers are borrowed: the layers own
// the modules, so they are valid only as long as the model lives.
std::vector<mx::nn::Module*> Gemma4TextModel::loraLayers() {
  std::vector<mx::nn::Module*> out;
  for (auto& layer : model->layers) out.push_back(layer->attention.get());
  return out;
}

const std::vector<int>& Gemma4TextModel::previousKvs() const { return model->previousKvs; }

// An index past the last layer throws std::out_of_range. The reference is to an object owned by
// that layer's attention.
const RopeLayer& Gemma4TextModel::rope(std::size_t layer) const { return *model->layers.at(layer)->attention->rope; }

// A thin wrapper that places the text model under the "language_model" prefix; calls and caches
// are forwarded unchanged.
Gemma4Model::Gemma4Model(const Gemma4Configuration& c)
    : configuration(c), languageModel(std::make_shared<Gemma4TextModel>(c.textConfig)) {
  child("language_model", languageModel);
}

mx::Array Gemma4Model::operator()(const mx::Array& tokens, KVCacheList* cache) { return (*languageModel)(tokens, cache); }

KVCacheList Gemma4Model::newCache(const std::optional<GenerateParameters>& parameters) {
  return languageModel->newCache(parameters);
}

// Renames weights to this module tree, drops those of the other towers and hands the rest to the
// text model's own filter, which matches parts of names and so works under the longer prefix too.
WeightMap Gemma4Model::sanitize(WeightMap weights) {
  WeightMap out;
  auto startsWith = [](const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; };
  for (auto& [name, array] : weights) {
    const bool underModel = startsWith(name, "model.");
    std::string key = underModel ? name.substr(6) : name;
    bool drop = false;
    // Tested after "model." is removed, so "model.vision_tower.x" and "vision_tower.x" are both
    // dropped.
    for (const char* tower : {"vision_tower", "multi_modal_projector", "audio_tower", "embed_audio", "embed_vision"}) {
      if (startsWith(key, tower)) drop = true;
    }
    if (drop) continue;
    // The text model holds its stack in a child named "model", so that level is inserted:
    // "model.language_model.norm.weight" becomes "language_model.model.norm.weight". A name
    // without the leading "model." is kept as it is.
    if (underModel && startsWith(key, "language_model.")) key = "language_model.model." + key.substr(15);
    // If two names end up as the same key, the one visited later replaces the earlier.
    out.insert_or_assign(key, array);
  }
  return languageModel->sanitize(std::move(out));
}

}  // namespace lm
