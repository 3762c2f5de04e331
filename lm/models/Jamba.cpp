// Jamba: the attention layers are the decoder kit's attention without position embedding,
// the feed-forward halves the MoE kit's gated MLP or sparse block (top k of the router logits,
// softmax over the chosen ones), the Mamba layers the family's own mixer over the native
// selective scan. Every layer's cache is checked before anything reads it.
#include "lm/models/Jamba.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <typeinfo>

#include "lm/common/AttentionMask.h"
#include "lm/common/CacheList.h"
#include "lm/common/ConfigurationLimits.h"
#include "lm/common/RoPE.h"
#include "lm/models/ModelArchitectureError.h"
#include "platform/mlx/Ops.h"

namespace lm {

// With period 3 and offset 1, layers 1, 4 and 7 are attention. A period of 0 is tested first
// because i % 0 is undefined. An offset equal to or above a positive period matches no layer, so
// the result is all "mamba", which checkSizes refuses later.
std::vector<std::string> jambaDefaultLayerTypes(std::int64_t layers, std::int64_t period, std::int64_t offset) {
  std::vector<std::string> out;
  for (std::int64_t i = 0; i < layers; ++i) out.push_back(period != 0 && i % period == offset ? "attention" : "mamba");
  return out;
}

// Reads the plain keys first, then the values that depend on them: the step-size rank needs
// hiddenSize, and the layer pattern needs the layer count, period and offset.
JambaConfiguration JambaConfiguration::decode(const JsonReader& r) {
  JambaConfiguration c;
  c.modelType = r.require<std::string>("model_type");
  c.hiddenSize = r.require<std::int64_t>("hidden_size");
  c.intermediateSize = r.require<std::int64_t>("intermediate_size");
  c.hiddenLayers = r.require<std::int64_t>("num_hidden_layers");
  c.attentionHeads = r.require<std::int64_t>("num_attention_heads");
  c.kvHeads = r.require<std::int64_t>("num_key_value_heads");
  c.attnLayerOffset = r.require<std::int64_t>("attn_layer_offset");
  c.attnLayerPeriod = r.require<std::int64_t>("attn_layer_period");
  c.expertLayerOffset = r.require<std::int64_t>("expert_layer_offset");
  c.expertLayerPeriod = r.require<std::int64_t>("expert_layer_period");
  c.mambaDConv = r.require<std::int64_t>("mamba_d_conv");
  c.mambaDState = r.require<std::int64_t>("mamba_d_state");
  c.mambaExpand = r.require<std::int64_t>("mamba_expand");
  c.numExperts = r.require<std::int64_t>("num_experts");
  c.numExpertsPerTok = r.require<std::int64_t>("num_experts_per_tok");
  c.rmsNormEps = r.require<float>("rms_norm_eps");
  c.maxPositionEmbeddings = r.require<std::int64_t>("max_position_embeddings");
  c.vocabularySize = r.require<std::int64_t>("vocab_size");
  // The default rounds up, so it is at least 1 for a positive hidden size: 2560 gives 160, and 100
  // gives ceil(6.25) = 7.
  c.mambaDtRank = r.optional<std::int64_t>("mamba_dt_rank")
                      .value_or(static_cast<std::int64_t>(std::ceil(static_cast<double>(c.hiddenSize) / 16.0)));
  // These three fall back to the member initialisers in the struct, so a default is changed there
  // and not here.
  c.mambaProjBias = r.value<bool>("mamba_proj_bias", c.mambaProjBias);
  c.mambaConvBias = r.value<bool>("mamba_conv_bias", c.mambaConvBias);
  c.tieWordEmbeddings = r.value<bool>("tie_word_embeddings", c.tieWordEmbeddings);
  // The layer count bounds the default pattern before it is allocated.
  if (c.hiddenLayers < 0 || c.hiddenLayers > configuration_limits::kMaxLayers) {
    throw DecodingError::dataCorrupted(r["num_hidden_layers"].codingPath(),
                                       "num_hidden_layers must be 0 ... " + std::to_string(configuration_limits::kMaxLayers));
  }
  // A listed pattern wins over period and offset, and its length, not num_hidden_layers, decides
  // how many layers are built.
  if (auto given = r.optional<std::vector<std::string>>("layers_block_type")) {
    // One layer is built per entry.
    if (given->size() > static_cast<std::size_t>(configuration_limits::kMaxLayers)) {
      throw DecodingError::dataCorrupted(r["layers_block_type"].codingPath(),
                                         "layers_block_type must have at most " + std::to_string(configuration_limits::kMaxLayers) + " entries");
    }
    c.layersBlockType = std::move(*given);
  } else {
    // Only a derived pattern uses the period, so 0 is accepted when the kinds are listed or there
    // are no layers.
    if (c.hiddenLayers > 0 && c.attnLayerPeriod == 0) {
      throw DecodingError::dataCorrupted(r["attn_layer_period"].codingPath(), "attn_layer_period must not be 0");
    }
    c.layersBlockType = jambaDefaultLayerTypes(c.hiddenLayers, c.attnLayerPeriod, c.attnLayerOffset);
  }
  return c;
}

// Writes resolved values: a derived rank or layer pattern comes out as an explicit key, so
// decoding the result takes it as given and does not derive it again.
nlohmann::json JambaConfiguration::encode() const {
  return nlohmann::json{{"model_type", modelType},
                        {"hidden_size", hiddenSize},
                        {"intermediate_size", intermediateSize},
                        {"num_hidden_layers", hiddenLayers},
                        {"num_attention_heads", attentionHeads},
                        {"num_key_value_heads", kvHeads},
                        {"attn_layer_offset", attnLayerOffset},
                        {"attn_layer_period", attnLayerPeriod},
                        {"expert_layer_offset", expertLayerOffset},
                        {"expert_layer_period", expertLayerPeriod},
                        {"mamba_d_conv", mambaDConv},
                        {"mamba_d_state", mambaDState},
                        {"mamba_expand", mambaExpand},
                        {"num_experts", numExperts},
                        {"num_experts_per_tok", numExpertsPerTok},
                        {"rms_norm_eps", rmsNormEps},
                        {"max_position_embeddings", maxPositionEmbeddings},
                        {"vocab_size", vocabularySize},
                        {"mamba_dt_rank", mambaDtRank},
                        {"mamba_proj_bias", mambaProjBias},
                        {"mamba_conv_bias", mambaConvBias},
                        {"layers_block_type", layersBlockType},
                        {"tie_word_embeddings", tieWordEmbeddings}};
}

namespace {

// Sizes are read as 64-bit but handed to the layers as int. Staying at or below 2147483647 keeps
// the casts in the constructors from changing a value.
constexpr std::int64_t kExtentLimit = std::numeric_limits<std::int32_t>::max();

// Both bounds are inclusive. The field text goes into the error, so callers pass the JSON key or
// the expression being checked.
void inRange(const char* field, std::int64_t value, std::int64_t low) {
  if (value < low) throw ModelArchitectureError::outOfRange(field, value, "at least " + std::to_string(low));
  if (value > kExtentLimit) throw ModelArchitectureError::outOfRange(field, value, "at most " + std::to_string(kExtentLimit));
}

// Every size the layers are built from, before any is allocated.
void checkSizes(const JambaConfiguration& c) {
  inRange("vocab_size", c.vocabularySize, 1);
  inRange("hidden_size", c.hiddenSize, 1);
  inRange("intermediate_size", c.intermediateSize, 1);
  inRange("num_attention_heads", c.attentionHeads, 1);
  inRange("num_key_value_heads", c.kvHeads, 1);
  // Runs after kvHeads is known to be at least 1, so the remainder is defined. 32 heads with 8
  // key-value heads give groups of 4; with 6 the remainder is 2 and the configuration is refused.
  if (c.attentionHeads % c.kvHeads != 0) {
    throw ModelArchitectureError::outOfRange("num_key_value_heads", c.kvHeads, "a divisor of num_attention_heads");
  }
  // Integer division rounds down, so fewer channels than heads gives a head size of 0, which is
  // refused here.
  inRange("hidden_size / num_attention_heads", c.hiddenSize / c.attentionHeads, 1);
  inRange("mamba_d_state", c.mambaDState, 1);
  inRange("mamba_d_conv", c.mambaDConv, 1);
  inRange("mamba_expand", c.mambaExpand, 1);
  inRange("mamba_dt_rank", c.mambaDtRank, 1);
  // Divides instead of multiplying, so a huge expansion cannot overflow the test itself. Half the
  // limit is used because in_proj is twice the inner width. With hidden_size 2560 the largest
  // accepted expansion is 1073741823 / 2560 = 419430.
  if (c.mambaExpand > kExtentLimit / 2 / c.hiddenSize) {
    throw ModelArchitectureError::outOfRange("mamba_expand", c.mambaExpand, "an inner width of at most 2^30 channels");
  }
  // This is the output width of x_proj. Both terms are already within 32 bits, so the 64-bit sum
  // cannot overflow.
  inRange("mamba_dt_rank + 2 * mamba_d_state", c.mambaDtRank + 2 * c.mambaDState, 1);
  // This is the element count of A_log. The previous checks hold the inner width below 2^30 and
  // the state below 2^31, so the product stays below 2^61 and fits 64 bits.
  inRange("mamba_expand * hidden_size * mamba_d_state", c.mambaExpand * c.hiddenSize * c.mambaDState, 1);
  // With 0 or 1 experts the plain MLP is built, so the expert settings are not checked.
  if (c.sparse()) {
    checkExpertBank("num_experts", c.numExperts, c.intermediateSize, c.hiddenSize);
    inRange("num_experts_per_tok", c.numExpertsPerTok, 1);
  }
  // JambaModelInner records the first index of each kind and uses the attention one to pick the
  // cache for the mask. Without an attention entry that index would lie past the end.
  const auto& types = c.layersBlockType;
  if (std::find(types.begin(), types.end(), "attention") == types.end()) {
    throw ModelArchitectureError("Jamba needs at least one \"attention\" entry in layers_block_type");
  }
  if (std::find(types.begin(), types.end(), "mamba") == types.end()) {
    throw ModelArchitectureError("Jamba needs at least one \"mamba\" entry in layers_block_type");
  }
}

// The narrowing casts rely on checkSizes having passed. NoPE takes the place of a rotation, so
// queries and keys carry no position.
DecoderSpec attentionSpec(const JambaConfiguration& c) {
  DecoderSpec s;
  s.hiddenSize = static_cast<int>(c.hiddenSize);
  s.attentionHeads = static_cast<int>(c.attentionHeads);
  s.kvHeads = static_cast<int>(c.kvHeads);
  s.headDim = static_cast<int>(c.hiddenSize / c.attentionHeads);
  s.rope = std::make_shared<NoPE>();
  return s;
}

// Describes the routed block: experts are picked by their raw logits and weighted by a softmax
// over just the picked ones. The gate key puts the router's weights under feed_forward.router.
SparseBlockSpec expertSpec(const JambaConfiguration& c) {
  SparseBlockSpec b;
  b.hidden = static_cast<int>(c.hiddenSize);
  b.expertWidth = static_cast<int>(c.intermediateSize);
  b.router.experts = static_cast<int>(c.numExperts);
  b.router.topK = static_cast<int>(c.numExpertsPerTok);
  b.router.chooseByLogits = true;
  b.router.preciseSoftmax = true;
  b.router.weights = RouterWeights::chosenLogitsSoftmax;
  // The JSON key names are passed along so that a refusal can name the setting at fault.
  checkRouterSpec(b.router, "num_experts", "num_experts_per_tok");
  b.gateKey = "router";
  return b;
}

}  // namespace

// The sizes are declared before aLog and d in the class, so they are set when those two
// initialisers read them. Each row of aLog holds log 1 to log N; for a state size of 4 the forward
// pass turns a row into -1, -2, -3, -4. These are starting values, registered below as parameters
// so that loaded weights can replace them.
JambaMambaMixer::JambaMambaMixer(const JambaConfiguration& c)
    : hiddenSize(static_cast<int>(c.hiddenSize)),
      ssmStateSize(static_cast<int>(c.mambaDState)),
      convKernelSize(static_cast<int>(c.mambaDConv)),
      intermediateSize(static_cast<int>(c.mambaExpand * c.hiddenSize)),
      timeStepRank(static_cast<int>(c.mambaDtRank)),
      aLog(mx::broadcastTo(mx::log(mx::arange(1, ssmStateSize + 1, 1, mx::float32)), {intermediateSize, ssmStateSize})),
      d(mx::ones({intermediateSize})) {
  const int i = intermediateSize, n = ssmStateSize, r = timeStepRank;
  // Twice the inner width, because one projection yields both the convolution input and the gate.
  inProj = std::make_shared<mx::nn::Linear>(hiddenSize, 2 * i, c.mambaProjBias);
  // As many groups as channels makes the convolution depthwise. Padding is 0 because
  // causalConvolution supplies the left context, from the cache when there is one.
  conv1d = std::make_shared<mx::nn::Conv1d>(i, i, convKernelSize, 1, 0, 1, i, c.mambaConvBias);
  // One projection yields the step-size rank and two state-sized parts, B and C. The three norms
  // below have the widths of those parts.
  xProj = std::make_shared<mx::nn::Linear>(i, r + 2 * n, false);
  dtProj = std::make_shared<mx::nn::Linear>(r, i, true);
  outProj = std::make_shared<mx::nn::Linear>(i, hiddenSize, c.mambaProjBias);
  dtLayerNorm = std::make_shared<DecoderNorm>(NormKind::rms, r, c.rmsNormEps);
  bLayerNorm = std::make_shared<DecoderNorm>(NormKind::rms, n, c.rmsNormEps);
  cLayerNorm = std::make_shared<DecoderNorm>(NormKind::rms, n, c.rmsNormEps);
  // The registered names are the weight keys, including the upper-case "A_log" and "D", so
  // renaming one breaks loading.
  child("in_proj", inProj);
  child("conv1d", conv1d);
  child("x_proj", xProj);
  child("dt_proj", dtProj);
  parameter("A_log", aLog);
  parameter("D", d);
  child("out_proj", outProj);
  child("dt_layernorm", dtLayerNorm);
  child("b_layernorm", bLayerNorm);
  child("c_layernorm", cLayerNorm);
}

mx::Array JambaMambaMixer::operator()(const mx::Array& x, MambaCache* cache) const {
  const auto halves = mx::split((*inProj)(x), 2, -1);
  const mx::Array u = causalConvolution(*conv1d, halves[0], cache);  // SiLU'd, [b, L, I]
  // The shape lists cut positions, not sizes. With rank 160 and state 16 the cuts are 160 and 176,
  // giving widths of 160, 16 and 16.
  const auto parts = mx::split((*xProj)(u), mx::Shape{timeStepRank, timeStepRank + ssmStateSize}, -1);
  // logaddexp(v, 0) is log(exp(v) + 1), the softplus, computed without overflow for large v. It
  // keeps the step size above 0; v = 0 gives about 0.693.
  const mx::Array delta = mx::logaddexp((*dtProj)((*dtLayerNorm)(parts[0])), 0);
  // A is rebuilt as the negative of an exponential, so whatever value A_log is trained to, A stays
  // negative and the state decays instead of growing. Slot 1 is read here, before it is replaced
  // below.
  SelectiveScanInputs in{u,
                         delta,
                         mx::negative(mx::exp(aLog)),
                         (*bLayerNorm)(parts[1]),
                         (*cLayerNorm)(parts[2]),
                         d,
                         cache ? (*cache)[1] : std::nullopt};
  auto [y, state] = selectiveScan(in);
  // Stores the state after the last token, so the next call goes on from there. Slot 0, the
  // convolution tail, was handled by causalConvolution above.
  if (cache) cache->setSlot(1, state);
  return (*outProj)(mx::nn::silu(halves[1]) * y);
}

// Builds one mixer and one feed-forward half; the pointers of the other kinds stay null.
// operator() relies on this, choosing the mixer by isAttention and the feed-forward half by
// whether sparseMoe is set.
JambaDecoderLayer::JambaDecoderLayer(const JambaConfiguration& c, bool attention) : isAttention(attention) {
  const int h = static_cast<int>(c.hiddenSize);
  inputLayerNorm = std::make_shared<DecoderNorm>(NormKind::rms, h, c.rmsNormEps);
  preFFLayerNorm = std::make_shared<DecoderNorm>(NormKind::rms, h, c.rmsNormEps);
  child("input_layernorm", inputLayerNorm);
  if (attention) {
    selfAttention = std::make_shared<DecoderAttention>(attentionSpec(c), 0);
    child("self_attn", selfAttention);
  } else {
    mamba = std::make_shared<JambaMambaMixer>(c);
    child("mamba", mamba);
  }
  child("pre_ff_layernorm", preFFLayerNorm);
  // Both kinds are registered as "feed_forward", so the key prefix is the same with and without
  // experts.
  if (c.sparse()) {
    sparseMoe = std::make_shared<SparseMoEBlock>(expertSpec(c));
    child("feed_forward", sparseMoe);
  } else {
    mlp = std::make_shared<GatedMLP>(h, static_cast<int>(c.intermediateSize));
    child("feed_forward", mlp);
  }
}

// Pre-norm residual layer: the mixer and the feed-forward half each read a normalised copy, and
// their output is added to the unnormalised value.
mx::Array JambaDecoderLayer::operator()(const mx::Array& x, const AttentionMask& mask, KVCache* cache) const {
  const mx::Array n = (*inputLayerNorm)(x);
  // Casting a null cache gives null, so an uncached call reaches the mixer as such. The cast
  // assumes the kind was checked by JambaModelInner.
  const mx::Array r = isAttention ? (*selfAttention)(n, mask, cache) : (*mamba)(n, dynamic_cast<MambaCache*>(cache));
  const mx::Array h = x + r;
  const mx::Array f = (*preFFLayerNorm)(h);
  return h + (sparseMoe ? (*sparseMoe)(f) : (*mlp)(f));
}

JambaModelInner::JambaModelInner(const JambaConfiguration& c) {
  // Has to come first: the searches, casts and allocations below depend on the sizes and kinds it
  // has checked.
  checkSizes(c);
  const auto& types = c.layersBlockType;
  attnIdx = static_cast<std::size_t>(std::find(types.begin(), types.end(), "attention") - types.begin());
  ssmIdx = static_cast<std::size_t>(std::find(types.begin(), types.end(), "mamba") - types.begin());
  embedTokens = std::make_shared<mx::nn::Embedding>(static_cast<int>(c.vocabularySize), static_cast<int>(c.hiddenSize));
  // Only the exact text "attention" builds an attention layer; any other entry builds a Mamba
  // layer.
  for (const auto& type : types) layers.push_back(std::make_shared<JambaDecoderLayer>(c, type == "attention"));
  finalLayerNorm = std::make_shared<DecoderNorm>(NormKind::rms, static_cast<int>(c.hiddenSize), c.rmsNormEps);
  child("embed_tokens", embedTokens);
  children("layers", layers);
  child("final_layernorm", finalLayerNorm);
}

mx::Array JambaModelInner::operator()(const mx::Array& tokens, KVCacheList* cache) const {
  mx::Array h = (*embedTokens)(tokens);
  // A null list and an empty one both mean a run without caches, in which case the checking loop
  // is skipped and the layers get null.
  const bool cached = cache && !cache->empty();
  // A longer list is accepted and its extra entries are ignored.
  if (cached && cache->size() < layers.size()) throw ModelArchitectureError::tooFewCaches(cache->size(), layers.size());
  // Each layer's cache, checked against its kind before any is read: a Mamba layer given
  // another kind would run without its state.
  std::vector<KVCache*> layerCaches(layers.size(), nullptr);
  for (std::size_t i = 0; cached && i < layers.size(); ++i) {
    KVCache* c = (*cache)[i].get();
    const bool mambaLayer = !layers[i]->isAttention;
    // The cast turns a null entry into null, so a Mamba layer refuses it too. An attention layer
    // takes any cache except the two container kinds, which hold no single key-value pair to
    // extend.
    const bool fits = mambaLayer ? dynamic_cast<MambaCache*>(c) != nullptr
                                 : c && !dynamic_cast<CacheList*>(c) && !dynamic_cast<ArraysCache*>(c);
    if (!fits) {
      const std::string got = c ? unqualifiedTypeName(typeid(*c)) : std::string("nothing");
      throw ModelArchitectureError("The cache of layer " + std::to_string(i) + " must be " +
                                   (mambaLayer ? "a MambaCache" : "a key-value cache") + ", got " + got);
    }
    layerCaches[i] = c;
  }
  // One mask serves the attention layers. It is built from the first attention layer's cache
  // because layer 0 may be a Mamba layer, whose cache holds no keys or values.
  const AttentionMask mask = createAttentionMask(h, layerCaches[attnIdx], std::nullopt, false);
  for (std::size_t i = 0; i < layers.size(); ++i) {
    h = (*layers[i])(h, layers[i]->isAttention ? mask : AttentionMask{}, layerCaches[i]);
  }
  return (*finalLayerNorm)(h);
}

// The vocabulary size is clamped because it is cast before the inner model, initialised later,
// gets to check it; a value outside the range still throws there. A negative layer count is raised
// to 0, as it would otherwise become an enormous vector size.
JambaModel::JambaModel(const JambaConfiguration& c)
    : vocabularySize(static_cast<int>(std::clamp<std::int64_t>(c.vocabularySize, 0, kExtentLimit))),
      configuration(c),
      model(std::make_shared<JambaModelInner>(c)),
      kvHeads_(static_cast<std::size_t>(std::max<std::int64_t>(c.hiddenLayers, 0)), static_cast<int>(c.kvHeads)) {
  child("model", model);
  if (!c.tieWordEmbeddings) {
    lmHead = std::make_shared<mx::nn::Linear>(static_cast<int>(c.hiddenSize), vocabularySize, false);
    child("lm_head", lmHead);
  }
}

mx::Array JambaModel::operator()(const mx::Array& tokens, KVCacheList* cache) {
  auto h = (*model)(tokens, cache);
  // Tied weights leave lmHead null, and the embedding matrix then doubles as the output
  // projection.
  return lmHead ? (*lmHead)(h) : model->embedTokens->asLinear(h);
}

// Follows the layer order, since JambaModelInner pairs cache i with layer i and checks its kind.
KVCacheList JambaModel::newCache(const std::optional<GenerateParameters>&) {
  KVCacheList out;
  for (const auto& layer : model->layers) {
    if (layer->isAttention) {
      out.push_back(std::make_shared<KVCacheSimple>());
    } else {
      out.push_back(std::make_shared<MambaCache>());
    }
  }
  return out;
}

WeightMap JambaModel::sanitize(WeightMap weights) {
  // Only values are replaced in this loop, not keys, so the iteration stays valid. Erasing and
  // stacking wait until it is done.
  for (auto& [key, value] : weights) {
    if (key.find("conv1d.weight") != std::string::npos) value = convertedConvWeight(value);
  }
  // A tied model registers no lm_head, so a stored copy would have no parameter to fill.
  if (configuration.tieWordEmbeddings) weights.erase("lm_head.weight");
  if (!configuration.sparse()) return weights;
  const int experts = static_cast<int>(std::min<std::int64_t>(configuration.numExperts, kExtentLimit));
  // Layers past the built ones have no experts to receive a stack.
  const auto layers = std::min<std::int64_t>(configuration.hiddenLayers, static_cast<std::int64_t>(model->layers.size()));
  for (std::int64_t i = 0; i < layers; ++i) {
    // For layer 0 the prefix is "model.layers.0.feed_forward.", and expert 3's gate is looked up
    // below it as "experts.3.gate_proj".
    stackLayerExperts(weights, "model.layers." + std::to_string(i) + ".feed_forward.", "experts", "switch_mlp", experts,
                      gatedProjections());
  }
  return weights;
}

// Mamba layers are left out. The pointers are borrowed: the model keeps ownership, so they must
// not outlive it.
std::vector<mx::nn::Module*> JambaModel::loraLayers() {
  std::vector<mx::nn::Module*> out;
  for (auto& layer : model->layers) {
    if (layer->isAttention) out.push_back(layer.get());
  }
  return out;
}

}  // namespace lm
