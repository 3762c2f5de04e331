/*
 * Implements a transformer decoder whose attention squeezes keys and values through a shared
 * latent of width kvRank. Token ids are embedded, pass through the layers in order, each adding
 * attention and feed-forward results to its input, and end in a final norm and the output
 * projection. The spec picks one of two attention layouts at construction: the absorbed one caches
 * the latent itself under a single head, the other expands it to full keys and values per head
 * before caching. In both, rotary positions are applied before the cache is updated, so queries
 * and keys are turned from the same cache state.
 */
#include "lm/models/LatentAttention.h"

#include <cmath>

#include "lm/common/Attention.h"
#include "lm/common/AttentionMask.h"
#include "lm/common/MultiLinear.h"
#include "lm/common/QuantizedKVCache.h"
#include "lm/models/LatentAttentionStep.h"
#include "lm/models/ModelArchitectureError.h"
#include "platform/mlx/Ops.h"
#include "platform/mlx/Replay.h"

namespace lm {

// The base scale is one over the square root of the head width, and rope scaling multiplies it by
// m squared. With width 64, mscale_all_dim 1 and factor 40, m is 0.1 · ln 40 + 1, about 1.369, so
// 0.125 becomes about 0.234. A missing or non-numeric entry, a zero mscale_all_dim or a factor of
// at most 1 leaves the base scale.
float latentAttentionScale(int queryHeadDim, const std::optional<RopeScalingConfig>& ropeScaling) {
  float scale = std::pow(static_cast<float>(queryHeadDim), -0.5f);
  if (!ropeScaling || ropeScaling->empty()) return scale;
  auto allDim = ropeScaling->find("mscale_all_dim");
  auto factor = ropeScaling->find("factor");
  if (allDim == ropeScaling->end() || factor == ropeScaling->end()) return scale;
  const auto a = allDim->second.asFloat();
  const auto f = factor->second.asFloat();
  if (!a || *a == 0.0f || !f || *f <= 1.0f) return scale;
  const float m = 0.1f * *a * std::log(*f) + 1.0f;
  return scale * m * m;
}

void checkLatentAttentionSpec(const LatentAttentionSpec& s) {
  auto positive = [](const char* field, int value) {
    if (value < 1) throw ModelArchitectureError::outOfRange(field, value, "at least 1");
  };
  positive("num_attention_heads", s.heads);
  positive("kv_lora_rank", s.kvRank);
  positive("v_head_dim", s.value);
  // Zero is a valid rank here: it selects the single direct query projection in the constructor.
  if (s.queryRank < 0) throw ModelArchitectureError::outOfRange("q_lora_rank", s.queryRank, "at least 0");
  if (s.nope < 0) throw ModelArchitectureError::outOfRange("qk_nope_head_dim", s.nope, "at least 0");
  // Rotary embedding turns features in pairs, so an odd width would leave one without a partner.
  if (s.rope < 2 || s.rope % 2 != 0) throw ModelArchitectureError::outOfRange("qk_rope_head_dim", s.rope, "an even width of at least 2");
  // Every projection's output must fit one array extent.
  checkedExtent("num_attention_heads", static_cast<std::int64_t>(s.heads) * (s.nope + s.rope));
  checkedExtent("num_attention_heads", static_cast<std::int64_t>(s.heads) * (s.nope + s.value));
  // The rank is widened to 64 bits before the addition, so the check sees the true sum.
  checkedExtent("kv_lora_rank", static_cast<std::int64_t>(s.kvRank) + s.rope);
}

// Only the projections of the chosen layout are created, and the others stay null; queries()
// relies on that to pick its path. With 4 heads, nope 8, rope 2, value 6 and kvRank 12, queries
// are 40 wide, kvAProj gives 14, kvBProj 56, and oProj takes 24.
LatentAttention::LatentAttention(const LatentAttentionSpec& s) : scale(s.scale), spec_(s) {
  const int queryWidth = s.heads * (s.nope + s.rope);
  if (s.queryRank > 0) {
    qAProj = std::make_shared<mx::nn::Linear>(s.hidden, s.queryRank, s.bias);
    qALayerNorm = std::make_shared<mx::nn::RMSNorm>(s.queryRank, s.latentNormEps);
    qBProj = std::make_shared<mx::nn::Linear>(s.queryRank, queryWidth, false);
    child("q_a_proj", qAProj);
    child("q_a_layernorm", qALayerNorm);
    child("q_b_proj", qBProj);
  } else {
    qProj = std::make_shared<mx::nn::Linear>(s.hidden, queryWidth, false);
    child("q_proj", qProj);
  }
  kvAProj = std::make_shared<mx::nn::Linear>(s.hidden, s.kvRank + s.rope, s.bias);
  kvALayerNorm = std::make_shared<mx::nn::RMSNorm>(s.kvRank, s.latentNormEps);
  oProj = std::make_shared<mx::nn::Linear>(s.heads * s.value, s.hidden, s.bias);
  child("kv_a_proj_with_mqa", kvAProj);
  child("kv_a_layernorm", kvALayerNorm);
  if (s.absorbed) {
    embedQ = std::make_shared<MultiLinear>(s.nope, s.kvRank, s.heads);
    unembedOut = std::make_shared<MultiLinear>(s.kvRank, s.value, s.heads);
    child("embed_q", embedQ);
    child("unembed_out", unembedOut);
  } else {
    kvBProj = std::make_shared<mx::nn::Linear>(s.kvRank, s.heads * (s.nope + s.value), false);
    child("kv_b_proj", kvBProj);
  }
  child("o_proj", oProj);
}

// Gives [B, H, L, nope + rope], by the direct projection if it exists and otherwise through the
// low-rank pair with its norm between.
mx::Array LatentAttention::queries(const mx::Array& x) const {
  const int b = x.shape(0), l = x.shape(1);
  auto q = qProj ? (*qProj)(x) : (*qBProj)((*qALayerNorm)((*qAProj)(x)));
  // One token's features are already in head order: a reshape does the transpose's work.
  if (l == 1) return mx::reshape(q, {b, spec_.heads, 1, spec_.nope + spec_.rope});
  return mx::transpose(mx::reshape(q, {b, l, spec_.heads, spec_.nope + spec_.rope}), {0, 2, 1, 3});
}

namespace {
// [B, H, L, W] -> [B, L, H·W]; a reshape alone for one token.
mx::Array mergeHeads(const mx::Array& out) {
  const int b = out.shape(0), h = out.shape(1), l = out.shape(2), w = out.shape(3);
  if (l == 1) return mx::reshape(out, {b, 1, h * w});
  return mx::reshape(mx::transpose(out, {0, 2, 1, 3}), {b, l, h * w});
}

// The cast is made at each call, so whatever module the field holds at that moment is used, and
// one of another kind raises an error instead of a null dereference.
mx::Array perHead(const std::shared_ptr<mx::nn::Module>& module, const mx::Array& x) {
  auto layer = std::dynamic_pointer_cast<MultiLinear>(module);
  if (!layer) throw ModelArchitectureError("Module must be MultiLinear or QuantizedMultiLinear");
  return (*layer)(x);
}
}  // namespace

// Queries are brought to the latent's width instead of expanding the latent into keys. With kvRank
// 12 and rope 2, the embedded query is 12 + 2 wide and matches the 14-wide keys. The latent
// doubles as the values, so each head's result is 12 wide until unembedOut maps it to the value
// width.
mx::Array LatentAttention::absorbedAttention(const mx::Array& x, const AttentionMask& mask, KVCache* cache) const {
  const int b = x.shape(0), l = x.shape(1);
  auto q = mx::split(queries(x), mx::Shape{spec_.nope}, -1);  // q_nope, q_pe
  // [B, 1, L, C + R]: the one key-value head every query head shares, then its two parts.
  auto c = mx::split(mx::reshape((*kvAProj)(x), {b, 1, l, spec_.kvRank + spec_.rope}), mx::Shape{spec_.kvRank}, -1);
  auto latent = (*kvALayerNorm)(c[0]);
  auto qPe = applyRotaryPosition(*spec_.rotary, q[1], cache);
  auto kPe = applyRotaryPosition(*spec_.rotary, c[1], cache);
  auto keys = mx::concatenate({latent, kPe}, -1);
  // One position over a plain cache: the native step in place of the dozen nodes below. The
  // cache update and the step are one hole of a recorded step, so that a replay reads the
  // cache's current positions while the hole's output keeps its shape.
  auto embed = std::dynamic_pointer_cast<QuantizedMultiLinear>(embedQ);
  auto unembed = std::dynamic_pointer_cast<QuantizedMultiLinear>(unembedOut);
  // The step takes no mask, needs both per-head layers quantized and works on the plain arrays
  // that update returns; any other case takes the general path below.
  if (nativeStep && l == 1 && cache && mask.kind == AttentionMask::Kind::none && embed && unembed &&
      !dynamic_cast<QuantizedKVCacheProtocol*>(cache)) {
    // Copied so that the recorded closure does not hold this object; the cache is held as a raw
    // pointer and must outlive any replay.
    const float s = scale;
    auto out = mx::replayHole(
        [cache, embed, unembed, s](const std::vector<mx::Array>& in) {
          auto [k, v] = cache->update(in[2], in[3]);
          return std::vector<mx::Array>{latentAttentionStep(in[0], in[1], k, v, *embed, *unembed, s)};
        },
        {q[0], qPe, keys, latent});
    // The step's output goes straight to oProj, so it must already have its heads merged, unlike
    // the general path.
    return (*oProj)(out[0]);
  }
  auto queriesAll = mx::concatenate({perHead(embedQ, q[0]), qPe}, -1);
  auto out = attentionWithCacheUpdate(queriesAll, keys, latent, cache, scale, mask);  // [B, H, L, C]
  return (*oProj)(mergeHeads(perHead(unembedOut, out)));
}

mx::Array LatentAttention::operator()(const mx::Array& x, const AttentionMask& mask, KVCache* cache) const {
  if (spec_.absorbed) return absorbedAttention(x, mask, cache);
  const int b = x.shape(0), l = x.shape(1), h = spec_.heads;
  auto q = mx::split(queries(x), mx::Shape{spec_.nope}, -1);  // q_nope, q_pe
  auto c = mx::split((*kvAProj)(x), mx::Shape{spec_.kvRank}, -1);  // latent, k_pe
  auto kPe = mx::reshape(c[1], {b, 1, l, spec_.rope});  // one head: the same order as [B, L, 1, R]
  // Expands the latent into each head's unrotated key part and its values, which are split apart
  // after the heads are laid out.
  auto kv = (*kvBProj)((*kvALayerNorm)(c[0]));
  kv = l == 1 ? mx::reshape(kv, {b, h, 1, spec_.nope + spec_.value})
              : mx::transpose(mx::reshape(kv, {b, l, h, spec_.nope + spec_.value}), {0, 2, 1, 3});
  auto kvParts = mx::split(kv, mx::Shape{spec_.nope}, -1);  // k_nope, values
  auto qPe = applyRotaryPosition(*spec_.rotary, q[1], cache);
  kPe = applyRotaryPosition(*spec_.rotary, kPe, cache);
  // Rotation is done once on the single shared head; the copy across heads follows because
  // concatenation needs equal head counts.
  kPe = mx::broadcastTo(kPe, {b, h, l, spec_.rope});
  auto keys = mx::concatenate({kvParts[0], kPe}, -1);
  auto queriesAll = mx::concatenate({q[0], qPe}, -1);
  auto out = attentionWithCacheUpdate(queriesAll, keys, kvParts[1], cache, scale, mask);
  return (*oProj)(mergeHeads(out));
}

LatentDecoderLayer::LatentDecoderLayer(const LatentAttentionSpec& attention, std::shared_ptr<FeedForwardLayer> feedForward,
                                       float normEps)
    : selfAttn(std::make_shared<LatentAttention>(attention)),
      mlp(std::move(feedForward)),
      inputLayerNorm(std::make_shared<mx::nn::RMSNorm>(attention.hidden, normEps)),
      postAttentionLayerNorm(std::make_shared<mx::nn::RMSNorm>(attention.hidden, normEps)) {
  child("self_attn", selfAttn);
  child("mlp", mlp);
  child("input_layernorm", inputLayerNorm);
  child("post_attention_layernorm", postAttentionLayerNorm);
}

// Each block normalises its input but adds its result to the unnormalised stream, so the second
// one sees the attention output already added.
mx::Array LatentDecoderLayer::operator()(const mx::Array& x, const AttentionMask& mask, KVCache* cache) const {
  auto h = x + (*selfAttn)((*inputLayerNorm)(x), mask, cache);
  return h + (*mlp)((*postAttentionLayerNorm)(h));
}

LatentDecoderInner::LatentDecoderInner(const LatentDecoderSpec& s)
    : embedTokens(std::make_shared<mx::nn::Embedding>(s.vocabularySize, s.hiddenSize)),
      norm(std::make_shared<mx::nn::RMSNorm>(s.hiddenSize, s.rmsNormEps)) {
  for (int i = 0; i < s.hiddenLayers; ++i) {
    // The spec is asked for a feed-forward by layer index, which lets layers differ while the
    // attention settings are shared.
    layers.push_back(std::make_shared<LatentDecoderLayer>(s.attention, s.layerFeedForward(i), s.rmsNormEps));
  }
  child("embed_tokens", embedTokens);
  children("layers", layers);
  child("norm", norm);
}

mx::Array LatentDecoderInner::operator()(const mx::Array& tokens, KVCacheList* cache) const {
  auto h = (*embedTokens)(tokens);
  const bool cached = cache && !cache->empty();
  // A null or empty list means running uncached. Otherwise there must be a cache per layer, or the
  // indexing below would run past the end; surplus caches are ignored.
  if (cached && cache->size() < layers.size()) throw ModelArchitectureError::tooFewCaches(cache->size(), layers.size());
  auto at = [&](std::size_t i) -> KVCache* { return cached ? (*cache)[i].get() : nullptr; };
  // One mask, built from the first layer's cache, serves every layer, so the caches must advance
  // together.
  const AttentionMask mask = createAttentionMask(h, at(0), std::nullopt, false);
  for (std::size_t i = 0; i < layers.size(); ++i) h = (*layers[i])(h, mask, at(i));
  return (*norm)(h);
}

// kvHeads_ gets one equal entry per layer.
LatentDecoderModel::LatentDecoderModel(const LatentDecoderSpec& s, int kvHeads)
    : model(std::make_shared<LatentDecoderInner>(s)),
      lmHead(std::make_shared<mx::nn::Linear>(s.hiddenSize, s.vocabularySize, false)),
      kvHeads_(static_cast<std::size_t>(s.hiddenLayers), kvHeads) {
  child("model", model);
  child("lm_head", lmHead);
}

// Returns logits for every position given, not just the last.
mx::Array LatentDecoderModel::operator()(const mx::Array& tokens, KVCacheList* cache) {
  return (*lmHead)((*model)(tokens, cache));
}

// The pointers are in layer order and stay owned by the model, so they are valid only while its
// layers live.
std::vector<mx::nn::Module*> LatentDecoderModel::loraLayers() {
  std::vector<mx::nn::Module*> out;
  for (auto& layer : model->layers) out.push_back(layer.get());
  return out;
}

}  // namespace lm
