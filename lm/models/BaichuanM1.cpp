// BaichuanM1: its attention is the family's own (the convolution and its state in the
// layer's CacheList); the MLP and the norms are the kit's. Each layer's cache is checked to
// be a CacheList of a MambaCache and a key-value cache before anything reads it, and the
// sliding layers' window comes from their own mask as well as from their rotating caches,
// so cached and cache-free calls agree past the window.
#include "lm/models/BaichuanM1.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "lm/common/ArraysCache.h"
#include "lm/common/Attention.h"
#include "lm/common/AttentionMask.h"
#include "lm/common/CacheList.h"
#include "lm/common/RotatingKVCache.h"
#include "lm/models/ModelArchitectureError.h"
#include "platform/mlx/Ops.h"

namespace lm {

// Implements a decoder whose attention mixes each key and value with the one before it, so a layer
// must remember more than its key-value cache holds. The model checks the shared sizes, the inner
// model embeds tokens, validates the layer caches and builds one full and one windowed mask, and
// each layer then runs attention and MLP with residual additions. The layer's CacheList is the
// shared state: slot 0 carries the last raw key and value, slot 1 the attended history. newCache,
// keyValueChild and the attention must agree on that order.
BaichuanM1Configuration BaichuanM1Configuration::decode(const JsonReader& r) {
  BaichuanM1Configuration c;
  c.vocabularySize = r.require<std::int64_t>("vocab_size");
  c.hiddenSize = r.require<std::int64_t>("hidden_size");
  c.intermediateSize = r.require<std::int64_t>("intermediate_size");
  c.hiddenLayers = r.require<std::int64_t>("num_hidden_layers");
  c.attentionHeads = r.require<std::int64_t>("num_attention_heads");
  c.kvHeads = r.require<std::int64_t>("num_key_value_heads");
  c.ropeTheta = r.require<float>("rope_theta");
  c.slidingWindow = r.require<std::int64_t>("sliding_window");
  c.slidingWindowLayers = r.require<std::vector<std::int64_t>>("sliding_window_layers");
  c.convWindow = r.require<std::int64_t>("conv_window");
  c.rmsNormEps = r.require<float>("rms_norm_eps");
  c.swaAttentionHeads = r.optional<std::int64_t>("num_swa_attention_heads");
  c.swaKvHeads = r.optional<std::int64_t>("num_swa_key_value_heads");
  c.tieWordEmbeddings = r.require<bool>("tie_word_embeddings");
  return c;
}

nlohmann::json BaichuanM1Configuration::encode() const {
  nlohmann::json j = {
      {"vocab_size", vocabularySize},
      {"hidden_size", hiddenSize},
      {"intermediate_size", intermediateSize},
      {"num_hidden_layers", hiddenLayers},
      {"num_attention_heads", attentionHeads},
      {"num_key_value_heads", kvHeads},
      {"rope_theta", ropeTheta},
      {"sliding_window", slidingWindow},
      {"sliding_window_layers", slidingWindowLayers},
      {"conv_window", convWindow},
      {"rms_norm_eps", rmsNormEps},
      {"tie_word_embeddings", tieWordEmbeddings},
  };
  // An absent override is left out rather than written as null or as the general count, so
  // decoding the result finds it absent again.
  if (swaAttentionHeads) j["num_swa_attention_heads"] = *swaAttentionHeads;
  if (swaKvHeads) j["num_swa_key_value_heads"] = *swaKvHeads;
  return j;
}

bool BaichuanM1Configuration::isSliding(int layer) const {
  return std::find(slidingWindowLayers.begin(), slidingWindowLayers.end(), layer) != slidingWindowLayers.end();
}

namespace {
// The sizes arrive as 64-bit integers but the layers take int, so larger values must be refused
// before any static_cast narrows them.
constexpr std::int64_t kExtentLimit = std::numeric_limits<std::int32_t>::max();

void atLeast(const char* field, std::int64_t value, std::int64_t low) {
  if (value < low) throw ModelArchitectureError::outOfRange(field, value, "at least " + std::to_string(low));
}
void fits(const char* field, std::int64_t value) {
  if (value > kExtentLimit) throw ModelArchitectureError::outOfRange(field, value, "at most " + std::to_string(kExtentLimit));
}

// The sizes every layer shares, checked before any layer is built.
const BaichuanM1Configuration& checked(const BaichuanM1Configuration& c) {
  atLeast("vocab_size", c.vocabularySize, 1);
  // Zero layers is accepted. A negative count must not get through, since the model's constructor
  // converts it to std::size_t for a vector length.
  atLeast("num_hidden_layers", c.hiddenLayers, 0);
  atLeast("hidden_size", c.hiddenSize, 1);
  atLeast("intermediate_size", c.intermediateSize, 1);
  atLeast("sliding_window", c.slidingWindow, 1);
  atLeast("conv_window", c.convWindow, 2);  // taps 0 and 1 are read
  fits("vocab_size", c.vocabularySize);
  fits("num_hidden_layers", c.hiddenLayers);
  fits("hidden_size", c.hiddenSize);
  fits("intermediate_size", c.intermediateSize);
  fits("sliding_window", c.slidingWindow);
  fits("conv_window", c.convWindow);
  return c;
}

// Only these three fields are set; the rest of the DecoderSpec keeps its defaults.
DecoderSpec mlpSpec(const BaichuanM1Configuration& c) {
  DecoderSpec s;
  s.hiddenSize = static_cast<int>(c.hiddenSize);
  s.intermediateSize = static_cast<int>(c.intermediateSize);
  s.rmsNormEps = c.rmsNormEps;
  return s;
}

// A sliding layer takes its own head count when one is given, otherwise the general one. With
// hidden_size 4096, 32 general heads and 16 sliding heads, a full layer gets heads of 128 features
// and a sliding one heads of 256. The field name follows the same choice, so the error points at
// the key that supplied the number. The lower bound is tested first because zero would break the
// remainder.
int layerHeads(const BaichuanM1Configuration& c, int layer) {
  const std::int64_t heads = c.isSliding(layer) && c.swaAttentionHeads ? *c.swaAttentionHeads : c.attentionHeads;
  const char* field = c.isSliding(layer) && c.swaAttentionHeads ? "num_swa_attention_heads" : "num_attention_heads";
  atLeast(field, heads, 1);
  fits(field, heads);
  if (c.hiddenSize % heads != 0) throw ModelArchitectureError::outOfRange(field, heads, "a divisor of hidden_size");
  return static_cast<int>(heads);
}

// Expects the head count already validated by layerHeads for the same layer. The two overrides are
// independent: a sliding layer may take its query heads from the override and its key-value heads
// from the general field. With 32 query heads, 8 key-value heads pass and 6 are refused.
int layerKvHeads(const BaichuanM1Configuration& c, int layer, int heads) {
  const std::int64_t kv = c.isSliding(layer) && c.swaKvHeads ? *c.swaKvHeads : c.kvHeads;
  const char* field = c.isSliding(layer) && c.swaKvHeads ? "num_swa_key_value_heads" : "num_key_value_heads";
  atLeast(field, kv, 1);
  fits(field, kv);
  if (heads % kv != 0) throw ModelArchitectureError::outOfRange(field, kv, "a divisor of the layer's query heads");
  return static_cast<int>(kv);
}

// The key-value child of a layer's cache list; null without a cache. Anything but a
// CacheList of a MambaCache and a key-value cache is refused, naming the layer.
KVCache* keyValueChild(KVCache* cache, std::size_t layer) {
  if (!cache) return nullptr;
  auto* list = dynamic_cast<CacheList*>(cache);
  // A null first child fails its dynamic_cast and is refused with the wrong types; the second
  // child needs its own null test because the casts after it look for types to reject.
  if (!list || list->children().size() != 2 || !dynamic_cast<MambaCache*>(list->children()[0].get()) ||
      !list->children()[1] || dynamic_cast<CacheList*>(list->children()[1].get()) ||
      dynamic_cast<ArraysCache*>(list->children()[1].get())) {
    // typeid on a reference to a polymorphic object gives the type of the actual cache, so the
    // message names what was passed and not the base class.
    const KVCache& given = *cache;
    throw ModelArchitectureError("The cache of layer " + std::to_string(layer) +
                                 " must be a CacheList of a MambaCache and a key-value cache, got " +
                                 unqualifiedTypeName(typeid(given)));
  }
  return list->children()[1].get();
}
}  // namespace

// Members are initialised in the order the class declares them, and several depend on earlier
// ones: numKVHeads reads numHeads, headDim reads hiddenSize and numHeads, and scale, the taps and
// rope read those. Reordering the declarations would use values not yet set. The taps start at
// zero, so until weights are loaded the convolved keys and values are zero.
BaichuanM1Attention::BaichuanM1Attention(const BaichuanM1Configuration& c, int layer)
    : isSWA(c.isSliding(layer)),
      numHeads(layerHeads(c, layer)),
      numKVHeads(layerKvHeads(c, layer, numHeads)),
      hiddenSize(static_cast<int>(c.hiddenSize)),
      headDim(hiddenSize / numHeads),
      scale(std::pow(static_cast<float>(headDim), -0.5f)),
      convK(mx::zeros({1, 1, numKVHeads, 1, static_cast<int>(c.convWindow)})),
      convV(mx::zeros({1, 1, numKVHeads, 1, static_cast<int>(c.convWindow)})),
      rope(headDim, false, c.ropeTheta, 1.0f) {
  const std::int64_t kvWidth = static_cast<std::int64_t>(numKVHeads) * headDim;  // both below 2^31: no overflow
  fits("num_key_value_heads * head_dim", kvWidth);
  // The fused output holds queries, keys and values side by side. With hidden_size 4096, heads of
  // 128 features and 8 key-value heads it is 4096 + 2 * 1024 = 6144. The sum is taken in 64 bits
  // so it can be tested before the cast to int.
  const std::int64_t packed = static_cast<std::int64_t>(hiddenSize) + 2 * kvWidth;
  fits("hidden_size + 2 * num_key_value_heads * head_dim", packed);
  wPack = std::make_shared<mx::nn::Linear>(hiddenSize, static_cast<int>(packed), false);
  oProj = std::make_shared<mx::nn::Linear>(numHeads * headDim, hiddenSize, false);
  child("W_pack", wPack);
  child("o_proj", oProj);
  parameter("conv_k", convK);
  parameter("conv_v", convV);
}

// The convolution is written as a shift and two products. With tap0 = 0.25, tap1 = 0.75, state 4
// and inputs 1, 2, 3, the shifted row is 4, 1, 2 and the result is 1.75, 1.75, 2.75. Nothing looks
// ahead, so cached decoding can continue from the last input alone.
mx::Array BaichuanM1Attention::customConvolution(const mx::Array& u, const mx::Array& taps,
                                                 const std::optional<mx::Array>& state) {
  const int b = u.shape(0), h = u.shape(1), l = u.shape(2), d = u.shape(3);
  // Moves the head axis to position 1 so that each head's taps broadcast over batch, sequence and
  // features. Only taps 0 and 1 are used, even when the window is longer.
  auto w = mx::reshape(taps, {1, h, taps.shape(-1), 1, 1});
  auto wPrev = mx::reshape(detail::sliceAxis(w, 2, 0, 1), {1, h, 1, 1});
  auto wCur = mx::reshape(detail::sliceAxis(w, 2, 1, 2), {1, h, 1, 1});
  const mx::Array previous = state ? *state : mx::zeros({b, h, 1, d}, u.dtype());
  // For a single position the state is the whole shifted row, so no slice is taken; this is the
  // usual case when generating token by token.
  const mx::Array shifted = l <= 1 ? previous : mx::concatenate({previous, detail::sliceAxis(u, 2, 0, l - 1)}, 2);
  return shifted * wPrev + u * wCur;
}

mx::Array BaichuanM1Attention::operator()(const mx::Array& x, const AttentionMask& mask, KVCache* cache) const {
  const int b = x.shape(0), l = x.shape(1);
  const int kvWidth = numKVHeads * headDim;
  // The numbers are split points, not sizes: queries end at hiddenSize, keys at hiddenSize +
  // kvWidth, and values take the remainder.
  auto parts = mx::split((*wPack)(x), mx::Shape{hiddenSize, hiddenSize + kvWidth}, -1);
  auto heads = [&](const mx::Array& a, int n) { return mx::transpose(mx::reshape(a, {b, l, n, headDim}), {0, 2, 1, 3}); };
  auto queries = heads(parts[0], numHeads);
  auto keys = heads(parts[1], numKVHeads);
  auto values = heads(parts[2], numKVHeads);

  // The states are read before anything is written.
  auto* list = dynamic_cast<CacheList*>(cache);
  KVCache* kvCache = list ? (*list)[1].get() : nullptr;
  auto* states = list ? dynamic_cast<MambaCache*>((*list)[0].get()) : nullptr;
  // On a first call the slots are empty, and customConvolution then uses zeros as the position
  // before the start.
  const std::optional<mx::Array> keyState = states ? (*states)[0] : std::nullopt;
  const std::optional<mx::Array> valueState = states ? (*states)[1] : std::nullopt;

  auto kConv = customConvolution(keys, convK, keyState);
  auto vConv = customConvolution(values, convV, valueState);
  // Queries and keys are rotated with the same cache before attentionWithCacheUpdate adds the new
  // entries, so both see the same starting position. Values are convolved but not rotated.
  queries = applyRotaryPosition(rope, queries, kvCache);
  kConv = applyRotaryPosition(rope, kConv, kvCache);
  auto output = attentionWithCacheUpdate(queries, kConv, vConv, kvCache, scale, mask);
  // The next call convolves its first position with these, so storing the convolved ones would
  // apply the taps twice. The length test keeps l - 1 from going negative on an empty input, which
  // leaves the old state in place.
  if (states && l >= 1) {  // the last raw (unconvolved, unrotated) key and value
    states->setSlot(0, detail::sliceAxis(keys, 2, l - 1, l));
    states->setSlot(1, detail::sliceAxis(values, 2, l - 1, l));
  }
  output = mx::reshape(mx::transpose(output, {0, 2, 1, 3}), {b, l, numHeads * headDim});
  return (*oProj)(output);
}

BaichuanM1DecoderLayer::BaichuanM1DecoderLayer(const BaichuanM1Configuration& c, int layer)
    : attention(std::make_shared<BaichuanM1Attention>(c, layer)),
      mlp(std::make_shared<DecoderMLP>(mlpSpec(c))),
      inputLayerNorm(std::make_shared<DecoderNorm>(NormKind::rms, static_cast<int>(c.hiddenSize), c.rmsNormEps)),
      postAttentionLayerNorm(std::make_shared<DecoderNorm>(NormKind::rms, static_cast<int>(c.hiddenSize), c.rmsNormEps)) {
  child("self_attn", attention);
  child("mlp", mlp);
  child("input_layernorm", inputLayerNorm);
  child("post_attention_layernorm", postAttentionLayerNorm);
}

mx::Array BaichuanM1DecoderLayer::operator()(const mx::Array& x, const AttentionMask& mask, KVCache* cache) const {
  auto h = x + (*attention)((*inputLayerNorm)(x), mask, cache);
  return h + (*mlp)((*postAttentionLayerNorm)(h));
}

BaichuanM1ModelInner::BaichuanM1ModelInner(const BaichuanM1Configuration& c)
    : embedTokens(std::make_shared<mx::nn::Embedding>(static_cast<int>(c.vocabularySize), static_cast<int>(c.hiddenSize))),
      norm(std::make_shared<DecoderNorm>(NormKind::rms, static_cast<int>(c.hiddenSize), c.rmsNormEps)),
      window_(static_cast<int>(c.slidingWindow)) {
  for (int i = 0; i < static_cast<int>(c.hiddenLayers); ++i) {
    layers.push_back(std::make_shared<BaichuanM1DecoderLayer>(c, i));
    // Kept index for index with layers, so the forward pass need not search the configured list
    // again.
    sliding_.push_back(c.isSliding(i));
  }
  child("embed_tokens", embedTokens);
  children("layers", layers);
  child("norm", norm);
}

mx::Array BaichuanM1ModelInner::operator()(const mx::Array& tokens, KVCacheList* cache) const {
  auto h = (*embedTokens)(tokens);
  // An empty list counts as no cache, while a non-empty one must cover the layers; surplus entries
  // are ignored.
  const bool cached = cache && !cache->empty();
  if (cached && cache->size() < layers.size()) throw ModelArchitectureError::tooFewCaches(cache->size(), layers.size());
  std::vector<KVCache*> caches(layers.size(), nullptr);
  std::vector<KVCache*> keyValues(layers.size(), nullptr);
  // All the caches are checked here, before the first layer runs, so a wrong one is refused before
  // any cache has been changed.
  for (std::size_t i = 0; cached && i < layers.size(); ++i) {
    caches[i] = (*cache)[i].get();
    keyValues[i] = keyValueChild(caches[i], i);
  }
  // Finds the key-value cache that stands for one kind of layer when its mask is built. It is null
  // without caches or when no layer is of that kind.
  auto first = [&](bool sliding) -> KVCache* {
    for (std::size_t i = 0; i < layers.size(); ++i) {
      if (sliding_[i] == sliding) return keyValues[i];
    }
    return nullptr;
  };
  // Both masks are made before the loop, because the layers advance their caches as they run. Each
  // kind of layer shares one mask, which relies on caches of the same kind being at the same
  // position.
  const AttentionMask fullMask = createAttentionMask(h, first(false), std::nullopt, false);
  const AttentionMask slidingMask = createAttentionMask(h, first(true), window_, false);
  // The layer receives the whole CacheList, not the key-value child used for the masks, since its
  // attention also needs the convolution state.
  for (std::size_t i = 0; i < layers.size(); ++i) h = (*layers[i])(h, sliding_[i] ? slidingMask : fullMask, caches[i]);
  return (*norm)(h);
}

// vocabularySize is declared first in the class, so checked runs before the inner model is built
// and before hiddenLayers becomes a vector length. The clamp on kvHeads keeps its cast in range
// where no layer has validated that field, as with zero layers.
BaichuanM1Model::BaichuanM1Model(const BaichuanM1Configuration& c)
    : vocabularySize(static_cast<int>(checked(c).vocabularySize)),
      configuration(c),
      model(std::make_shared<BaichuanM1ModelInner>(c)),
      kvHeads_(static_cast<std::size_t>(c.hiddenLayers), static_cast<int>(std::clamp<std::int64_t>(c.kvHeads, 0, kExtentLimit))) {
  child("model", model);
  if (!c.tieWordEmbeddings) {
    lmHead = std::make_shared<mx::nn::Linear>(static_cast<int>(c.hiddenSize), vocabularySize, false);
    child("lm_head", lmHead);
  }
}

mx::Array BaichuanM1Model::operator()(const mx::Array& tokens, KVCacheList* cache) {
  auto h = (*model)(tokens, cache);
  // With tied embeddings there is no lmHead, and the embedding table is used as the output
  // projection.
  return lmHead ? (*lmHead)(h) : model->embedTokens->asLinear(h);
}

KVCacheList BaichuanM1Model::newCache(const std::optional<GenerateParameters>&) {
  KVCacheList out;
  for (const auto& layer : model->layers) {
    std::shared_ptr<KVCache> keyValues;
    if (layer->attention->isSWA) {
      keyValues = std::make_shared<RotatingKVCache>(configuration.slidingWindow, 0, 256);
    } else {
      keyValues = std::make_shared<KVCacheSimple>();
    }
    // The MambaCache has to come first: the attention reads its states from child 0 and its keys
    // and values from child 1.
    out.push_back(std::make_shared<CacheList>(KVCacheList{std::make_shared<MambaCache>(), keyValues}));
  }
  return out;
}

WeightMap BaichuanM1Model::sanitize(WeightMap weights) {
  auto head = weights.find("lm_head.weight");
  // A "lm_head.scales" entry goes with quantised weights, whose packed values cannot be normalised
  // as rows of numbers, so they are left alone.
  if (!weights.empty() && !weights.count("lm_head.scales") && head != weights.end()) {
    // Converting first keeps the squares from overflowing in a half-precision type. A row (3, 4)
    // has length 5 and becomes about (0.6, 0.8); the small constant keeps an all-zero row at zero
    // instead of dividing by zero.
    auto w = mx::astype(head->second, mx::float32);
    auto length = mx::sqrt(mx::sum(mx::square(w), -1, true));
    head->second = w / (length + 1e-7f);
  }
  if (configuration.tieWordEmbeddings) weights.erase("lm_head.weight");
  return weights;
}

// The pointers are borrowed from model->layers and are valid only while those layers exist.
std::vector<mx::nn::Module*> BaichuanM1Model::loraLayers() {
  std::vector<mx::nn::Module*> out;
  for (auto& layer : model->layers) out.push_back(layer.get());
  return out;
}

}  // namespace lm
