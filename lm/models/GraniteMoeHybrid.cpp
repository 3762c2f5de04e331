// GraniteMoeHybrid: the Mamba-2 layers are the hybrid kit's mixer with the gate applied before
// one RMS norm over the inner width, the attention the decoder kit's with the family's score
// scale, the experts the MoE kit's sparse block (softmax over the chosen logits) beside the
// family's shared MLP. Every layer's cache is checked before anything reads it; attention is
// causal for several tokens with or without caches.
#include "lm/models/GraniteMoeHybrid.h"

#include <algorithm>
#include <limits>
#include <set>
#include <typeinfo>

#include "lm/common/AttentionMask.h"
#include "lm/common/CacheList.h"
#include "lm/common/RoPE.h"
#include "lm/models/ModelArchitectureError.h"
#include "platform/mlx/Ops.h"

namespace lm {

// Builds a decoder whose layers are each either a Mamba-2 mixer or an attention block, chosen by
// name from "layer_types", followed by a dense or a mixture-of-experts feed-forward part. The spec
// helpers check the configuration and narrow it to the kits' int fields while the layers are
// constructed, so a bad value throws before a model exists. A forward call embeds the tokens,
// matches every cache to its layer's kind, makes one mask per kind and runs the layers in order.
// Weights should go through sanitize before loading, because it renames and splits packed tensors
// into the names the modules register.
TimeStepLimit GraniteMoeHybridConfiguration::stepLimit() const {
  // Only the two ends of the list count: {0.001, 0.05, 0.1} gives the limits 0.001 and 0.1, and a
  // single entry serves as both. An empty list is treated like an absent one.
  if (!timeStepLimit || timeStepLimit->empty()) return TimeStepLimit{0.001f, 100.0f};
  return TimeStepLimit{timeStepLimit->front(), timeStepLimit->back()};
}

GraniteMoeHybridConfiguration GraniteMoeHybridConfiguration::decode(const JsonReader& r) {
  GraniteMoeHybridConfiguration c;
  c.modelType = r.value<std::string>("model_type", c.modelType);
  c.vocabularySize = r.require<std::int64_t>("vocab_size");
  c.hiddenSize = r.require<std::int64_t>("hidden_size");
  c.intermediateSize = r.require<std::int64_t>("intermediate_size");
  c.hiddenLayers = r.require<std::int64_t>("num_hidden_layers");
  c.maxPositionEmbeddings = r.require<std::int64_t>("max_position_embeddings");
  c.attentionHeads = r.require<std::int64_t>("num_attention_heads");
  c.kvHeads = r.require<std::int64_t>("num_key_value_heads");
  c.attentionBias = r.require<bool>("attention_bias");
  c.embeddingMultiplier = r.require<float>("embedding_multiplier");
  c.attentionMultiplier = r.require<float>("attention_multiplier");
  c.logitsScaling = r.require<float>("logits_scaling");
  c.residualMultiplier = r.require<float>("residual_multiplier");
  c.layerTypes = r.require<std::vector<std::string>>("layer_types");
  c.rmsNormEps = r.require<float>("rms_norm_eps");
  c.ropeTheta = r.require<float>("rope_theta");
  // These stay optional because whether they are needed depends on the layer kinds and on
  // useMoE(). Their absence is reported by mixerSpec, expertSpec or the shared MLP's constructor,
  // not here.
  c.numLocalExperts = r.optional<std::int64_t>("num_local_experts");
  c.numExpertsPerToken = r.optional<std::int64_t>("num_experts_per_tok");
  c.sharedIntermediateSize = r.optional<std::int64_t>("shared_intermediate_size");
  c.mambaHeads = r.optional<std::int64_t>("mamba_n_heads");
  c.mambaHeadDim = r.optional<std::int64_t>("mamba_d_head");
  c.mambaProjBias = r.optional<bool>("mamba_proj_bias");
  c.mambaStateDim = r.optional<std::int64_t>("mamba_d_state");
  c.mambaConvKernel = r.optional<std::int64_t>("mamba_d_conv");
  c.mambaGroups = r.optional<std::int64_t>("mamba_n_groups");
  c.mambaConvBias = r.optional<bool>("mamba_conv_bias");
  c.mlpBias = r.value<bool>("mlp_bias", c.mlpBias);
  c.positionEmbeddingType = r.value<std::string>("position_embedding_type", c.positionEmbeddingType);
  c.tieWordEmbeddings = r.value<bool>("tie_word_embeddings", c.tieWordEmbeddings);
  c.timeStepLimit = r.optional<std::vector<float>>("time_step_limit");
  return c;
}

nlohmann::json GraniteMoeHybridConfiguration::encode() const {
  nlohmann::json j = {
      {"model_type", modelType},
      {"vocab_size", vocabularySize},
      {"hidden_size", hiddenSize},
      {"intermediate_size", intermediateSize},
      {"num_hidden_layers", hiddenLayers},
      {"max_position_embeddings", maxPositionEmbeddings},
      {"num_attention_heads", attentionHeads},
      {"num_key_value_heads", kvHeads},
      {"attention_bias", attentionBias},
      {"embedding_multiplier", embeddingMultiplier},
      {"attention_multiplier", attentionMultiplier},
      {"logits_scaling", logitsScaling},
      {"residual_multiplier", residualMultiplier},
      {"layer_types", layerTypes},
      {"rms_norm_eps", rmsNormEps},
      {"rope_theta", ropeTheta},
      {"mlp_bias", mlpBias},
      {"position_embedding_type", positionEmbeddingType},
      {"tie_word_embeddings", tieWordEmbeddings},
  };
  // Works for any of the optional member types. An unset member gets no key at all, so decode
  // reads it back as unset.
  auto put = [&j](const char* key, const auto& value) {
    if (value) j[key] = *value;
  };
  put("num_local_experts", numLocalExperts);
  put("num_experts_per_tok", numExpertsPerToken);
  put("shared_intermediate_size", sharedIntermediateSize);
  put("mamba_n_heads", mambaHeads);
  put("mamba_d_head", mambaHeadDim);
  put("mamba_proj_bias", mambaProjBias);
  put("mamba_d_state", mambaStateDim);
  put("mamba_d_conv", mambaConvKernel);
  put("mamba_n_groups", mambaGroups);
  put("mamba_conv_bias", mambaConvBias);
  put("time_step_limit", timeStepLimit);
  return j;
}

namespace {

// The record holds 64-bit sizes while the layers take int, so this is the largest value that
// survives the narrowing casts below.
constexpr std::int64_t kExtentLimit = std::numeric_limits<std::int32_t>::max();

// Both bounds are inclusive. With low = 1, a value of 0 fails as "at least 1" and 2147483648 fails
// as "at most 2147483647". Call it before casting a size to int.
void inRange(const char* field, std::int64_t value, std::int64_t low) {
  if (value < low) throw ModelArchitectureError::outOfRange(field, value, "at least " + std::to_string(low));
  if (value > kExtentLimit) throw ModelArchitectureError::outOfRange(field, value, "at most " + std::to_string(kExtentLimit));
}

// The match is exact and case-sensitive, and there is no fallback kind. The layer's constructor
// calls this in its initialiser list, so an unknown name throws before any submodule is made.
GraniteMoeHybridLayerType layerTypeOf(const std::string& s) {
  if (s == "mamba") return GraniteMoeHybridLayerType::mamba;
  if (s == "attention") return GraniteMoeHybridLayerType::attention;
  throw ModelArchitectureError("Unknown layer type: " + s);
}

// Relies on GraniteMoeHybridModelInner having checked hidden_size before it builds a layer, since
// the size is cast here without another check.
DecoderSpec attentionSpec(const GraniteMoeHybridConfiguration& c) {
  inRange("num_attention_heads", c.attentionHeads, 1);
  inRange("num_key_value_heads", c.kvHeads, 1);
  // The range checks above must come first: they keep the divisor of this remainder from being 0.
  if (c.attentionHeads % c.kvHeads != 0) {
    throw ModelArchitectureError::outOfRange("num_key_value_heads", c.kvHeads, "a divisor of num_attention_heads");
  }
  DecoderSpec s;
  s.hiddenSize = static_cast<int>(c.hiddenSize);
  s.attentionHeads = static_cast<int>(c.attentionHeads);
  s.kvHeads = static_cast<int>(c.kvHeads);
  s.headDim = static_cast<int>(c.hiddenSize / c.attentionHeads);
  // The integer division can reach 0, for example 8 / 16 when there are more heads than hidden
  // units, and such a head size is refused here.
  inRange("hidden_size / num_attention_heads", s.headDim, 1);
  s.qkvBias = s.outputBias = c.attentionBias;
  s.scale = c.attentionMultiplier;
  // Only the exact string "nope" turns the rotation off. Every other value, known or not, takes
  // the rotary branch.
  if (c.positionEmbeddingType == "nope") {
    s.rope = std::make_shared<NoPE>();
  } else {
    s.rope = initializeRope(s.headDim, c.ropeTheta, false, std::nullopt, static_cast<int>(c.maxPositionEmbeddings));
  }
  return s;
}

// Runs only for layers of the mamba kind, so a model made up of attention layers alone may leave
// all the Mamba keys out.
Mamba2Spec mixerSpec(const GraniteMoeHybridConfiguration& c) {
  // Must precede the dereferences below. The two bias flags and the step limits are not demanded,
  // because they have defaults.
  if (!c.mambaHeads || !c.mambaHeadDim || !c.mambaStateDim || !c.mambaConvKernel || !c.mambaGroups) {
    throw ModelArchitectureError("GraniteMoeHybridMamba2Mixer requires Mamba parameters in the configuration");
  }
  inRange("mamba_n_heads", *c.mambaHeads, 1);
  inRange("mamba_d_head", *c.mambaHeadDim, 1);
  inRange("mamba_d_state", *c.mambaStateDim, 1);
  inRange("mamba_n_groups", *c.mambaGroups, 1);
  inRange("mamba_d_conv", *c.mambaConvKernel, 1);
  Mamba2Spec s;
  s.hiddenSize = static_cast<int>(c.hiddenSize);
  s.heads = static_cast<int>(*c.mambaHeads);
  s.headDim = static_cast<int>(*c.mambaHeadDim);
  s.stateSize = static_cast<int>(*c.mambaStateDim);
  s.groups = static_cast<int>(*c.mambaGroups);
  s.convKernel = static_cast<int>(*c.mambaConvKernel);
  s.convBias = c.mambaConvBias.value_or(false);
  // One key governs the bias of both the input and the output projection.
  s.projectionBias = s.outputBias = c.mambaProjBias.value_or(false);
  s.normEps = c.rmsNormEps;
  s.norm = GatedNorm::gateThenNorm;
  s.timeStepLimit = c.stepLimit();
  checkMamba2Spec(s, {"hidden_size", "mamba_n_heads", "mamba_d_head", "mamba_d_state", "mamba_n_groups", "mamba_d_conv"});
  return s;
}

// Runs once for every layer when useMoE() holds, whether the layer is mamba or attention.
SparseBlockSpec expertSpec(const GraniteMoeHybridConfiguration& c) {
  if (!c.numLocalExperts || !c.numExpertsPerToken) {
    throw ModelArchitectureError("GraniteMoeHybridMoE requires MoE parameters in the configuration");
  }
  inRange("num_local_experts", *c.numLocalExperts, 1);
  inRange("num_experts_per_tok", *c.numExpertsPerToken, 1);
  // Looks at the expert count together with both widths, ahead of the casts that narrow them.
  checkExpertBank("num_local_experts", *c.numLocalExperts, c.intermediateSize, c.hiddenSize);
  SparseBlockSpec b;
  b.hidden = static_cast<int>(c.hiddenSize);
  b.expertWidth = static_cast<int>(c.intermediateSize);
  b.router.experts = static_cast<int>(*c.numLocalExperts);
  b.router.topK = static_cast<int>(*c.numExpertsPerToken);
  b.router.chooseByLogits = true;
  b.router.preciseSoftmax = true;
  b.router.weights = RouterWeights::chosenLogitsSoftmax;
  checkRouterSpec(b.router, "num_local_experts", "num_experts_per_tok");
  // The gate is a linear layer nested inside another module, so its key has two parts, "router"
  // and then "layer".
  b.gateForm = GateForm::nestedLinear;
  b.gateKey = "router";
  b.linearKey = "layer";
  return b;
}

// Rows [start, stop) of axis `axis`.
mx::Array rows(const mx::Array& a, int axis, int start, int stop) {
  // Every other axis keeps its full range. For shape [8, 4], axis 0, start 0 and stop 4, the
  // bounds are [0, 0] and [4, 4], which gives the first four rows.
  mx::Shape lo(static_cast<std::size_t>(a.ndim()), 0), hi = a.shape();
  lo[static_cast<std::size_t>(axis)] = start;
  hi[static_cast<std::size_t>(axis)] = stop;
  return mx::slice(a, lo, hi);
}

// A quantised layer stores its scales and offsets beside the weight. All three share the leading
// axes, so one split along an output axis is valid for each of them. "biases" are the quantisation
// offsets, not a layer's "bias".
const char* const kSuffixes[] = {"weight", "scales", "biases"};

// The packed gate-and-up tensor `from`.<s> (halves along `axis`) into `gate`.<s> and `up`.<s>,
// and `fromDown`.<s> into `down`.<s>, for every suffix present.
void unpack(WeightMap& w, const std::string& from, const std::string& fromDown, int axis, const std::string& gate,
            const std::string& up, const std::string& down) {
  for (const char* s : kSuffixes) {
    if (auto it = w.find(from + "." + s); it != w.end()) {
      // Taken out of the map before the erase, which would leave a reference to the entry
      // dangling.
      const mx::Array packed = it->second;
      w.erase(it);
      // With 8 entries along the axis, 0 to 3 become the gate and 4 to 7 the up projection. The
      // order has to agree with GraniteMoeHybridSharedMLP, which passes the first half through the
      // activation.
      const int half = packed.shape(axis) / 2;
      w.insert_or_assign(gate + "." + s, rows(packed, axis, 0, half));
      w.insert_or_assign(up + "." + s, rows(packed, axis, half, packed.shape(axis)));
    }
    // Independent of the packed tensor: the down projection is only renamed, and an absent one is
    // skipped silently.
    if (auto it = w.find(fromDown + "." + s); it != w.end()) {
      const mx::Array d = it->second;
      w.erase(it);
      w.insert_or_assign(down + "." + s, d);
    }
  }
}

}  // namespace

GraniteMoeHybridSharedMLP::GraniteMoeHybridSharedMLP(const GraniteMoeHybridConfiguration& c) {
  if (!c.sharedIntermediateSize) {
    throw ModelArchitectureError("GraniteMoeHybridSharedMLP requires shared_intermediate_size when MoE is enabled");
  }
  inRange("shared_intermediate_size", *c.sharedIntermediateSize, 1);
  // The input projection is twice as wide, so the doubled size must fit an int too: 1500000000
  // passes the line above, but 3000000000 fails here. The doubling itself cannot overflow, because
  // the first check has already bounded the value.
  inRange("2 * shared_intermediate_size", 2 * *c.sharedIntermediateSize, 1);
  const int d = static_cast<int>(c.hiddenSize), s = static_cast<int>(*c.sharedIntermediateSize);
  inputLinear = std::make_shared<mx::nn::Linear>(d, 2 * s, false);
  outputLinear = std::make_shared<mx::nn::Linear>(s, d, false);
  child("input_linear", inputLinear);
  child("output_linear", outputLinear);
}

// A gated block with gate and up projection in a single matrix: [..., d] becomes [..., 2s], is cut
// into two [..., s] halves, and their product is projected back to [..., d].
mx::Array GraniteMoeHybridSharedMLP::operator()(const mx::Array& x) const {
  auto halves = mx::split((*inputLinear)(x), 2, -1);
  return (*outputLinear)(mx::nn::silu(halves[0]) * halves[1]);
}

// Exactly one of mamba and selfAttention is set, and either mlp alone or blockSparseMoE together
// with sharedMLP. The unset pointers stay null, and the forward pass relies on that. The child
// names form the weight paths, so sanitize has to produce the same ones.
GraniteMoeHybridLayer::GraniteMoeHybridLayer(const GraniteMoeHybridConfiguration& c, const std::string& type)
    : layerType(layerTypeOf(type)), residualMultiplier(c.residualMultiplier) {
  const int d = static_cast<int>(c.hiddenSize);
  if (layerType == GraniteMoeHybridLayerType::mamba) {
    mamba = std::make_shared<Mamba2Mixer>(mixerSpec(c));
    child("mamba", mamba);
  } else {
    selfAttention = std::make_shared<DecoderAttention>(attentionSpec(c), 0);
    child("self_attn", selfAttention);
  }
  inputLayerNorm = std::make_shared<DecoderNorm>(NormKind::rms, d, c.rmsNormEps);
  postAttentionLayerNorm = std::make_shared<DecoderNorm>(NormKind::rms, d, c.rmsNormEps);
  child("input_layernorm", inputLayerNorm);
  child("post_attention_layernorm", postAttentionLayerNorm);
  if (c.useMoE()) {
    blockSparseMoE = std::make_shared<SparseMoEBlock>(expertSpec(c));
    sharedMLP = std::make_shared<GraniteMoeHybridSharedMLP>(c);
    child("block_sparse_moe", blockSparseMoE);
    child("shared_mlp", sharedMLP);
  } else {
    mlp = std::make_shared<GatedMLP>(d, static_cast<int>(c.intermediateSize), c.mlpBias);
    child("mlp", mlp);
  }
}

mx::Array GraniteMoeHybridLayer::operator()(const mx::Array& x, const AttentionMask& attentionMask,
                                            const std::optional<mx::Array>& ssmMask, KVCache* cache) const {
  const mx::Array n = (*inputLayerNorm)(x);
  // The cast cannot hide a wrong cache, because the inner model has matched each cache to its
  // layer's kind beforehand. Without caches the pointer is null and the cast keeps it null.
  const mx::Array r = layerType == GraniteMoeHybridLayerType::mamba ? (*mamba)(n, dynamic_cast<MambaCache*>(cache), ssmMask)
                                                                     : (*selfAttention)(n, attentionMask, cache);
  const mx::Array h = x + r * residualMultiplier;
  const mx::Array g = (*postAttentionLayerNorm)(h);
  // The experts and the shared MLP both read the same normalised input, and their sum is scaled
  // once by the residual multiplier.
  const mx::Array f = blockSparseMoE ? (*blockSparseMoE)(g) + (*sharedMLP)(g) : (*mlp)(g);
  return h + f * residualMultiplier;
}

GraniteMoeHybridModelInner::GraniteMoeHybridModelInner(const GraniteMoeHybridConfiguration& c)
    : embeddingMultiplier(c.embeddingMultiplier) {
  // These checks have to stay ahead of the embedding and the layer loop, where the same sizes are
  // cast to int without being looked at again.
  inRange("vocab_size", c.vocabularySize, 1);
  inRange("hidden_size", c.hiddenSize, 1);
  inRange("intermediate_size", c.intermediateSize, 1);
  embedTokens = std::make_shared<mx::nn::Embedding>(static_cast<int>(c.vocabularySize), static_cast<int>(c.hiddenSize));
  // The length of "layer_types" decides how many layers are built; "num_hidden_layers" plays no
  // part here.
  for (std::size_t i = 0; i < c.layerTypes.size(); ++i) {
    layers.push_back(std::make_shared<GraniteMoeHybridLayer>(c, c.layerTypes[i]));
    const bool attention = layers.back()->layerType == GraniteMoeHybridLayerType::attention;
    // Remembers the first layer of each kind, whose cache later shapes that kind's mask. For
    // mamba, mamba, attention the indices are 0 for mamba and 2 for attention; a kind that does
    // not occur stays unset.
    if (attention && !firstAttentionIndex) firstAttentionIndex = i;
    if (!attention && !firstMambaIndex) firstMambaIndex = i;
  }
  norm = std::make_shared<DecoderNorm>(NormKind::rms, static_cast<int>(c.hiddenSize), c.rmsNormEps);
  child("embed_tokens", embedTokens);
  children("layers", layers);
  child("norm", norm);
}

mx::Array GraniteMoeHybridModelInner::operator()(const mx::Array& tokens, KVCacheList* cache) const {
  mx::Array h = (*embedTokens)(tokens) * embeddingMultiplier;
  // A null list and an empty one both mean running without caches. A list longer than the layers
  // is accepted and its tail ignored, while a shorter one throws.
  const bool cached = cache && !cache->empty();
  if (cached && cache->size() < layers.size()) throw ModelArchitectureError::tooFewCaches(cache->size(), layers.size());
  // Each layer's cache, checked against its kind before any is read.
  std::vector<KVCache*> layerCaches(layers.size(), nullptr);
  for (std::size_t i = 0; cached && i < layers.size(); ++i) {
    KVCache* c = (*cache)[i].get();
    const bool mambaLayer = layers[i]->layerType == GraniteMoeHybridLayerType::mamba;
    // A null entry fits neither kind, so a non-empty list must hold a cache for every layer. An
    // attention layer takes any key-value cache but refuses the container and array-state kinds.
    const bool fits = mambaLayer ? dynamic_cast<MambaCache*>(c) != nullptr
                                 : c && !dynamic_cast<CacheList*>(c) && !dynamic_cast<ArraysCache*>(c);
    if (!fits) {
      // The type is read through the object, so the message names the concrete cache class and not
      // the base. The null test keeps typeid from being applied to a null pointer.
      const std::string got = c ? unqualifiedTypeName(typeid(*c)) : std::string("nothing");
      throw ModelArchitectureError("The cache of layer " + std::to_string(i) + " must be " +
                                   (mambaLayer ? "a MambaCache" : "a key-value cache") + ", got " + got);
    }
    layerCaches[i] = c;
  }
  // Causal for several tokens also without caches.
  const KVCache* firstAttention = cached && firstAttentionIndex ? layerCaches[*firstAttentionIndex] : nullptr;
  // One mask serves all attention layers, so their caches must have advanced by the same number of
  // tokens. It is made before the loop, from the caches as they stand on entry.
  const AttentionMask attentionMask = createAttentionMask(h, firstAttention, std::nullopt, false);
  std::optional<mx::Array> ssmMask;
  // Stays unset without caches or without a mamba layer. The cast succeeds here because the loop
  // above has accepted this cache as a MambaCache.
  if (cached && firstMambaIndex) ssmMask = createSSMMask(h, dynamic_cast<MambaCache*>(layerCaches[*firstMambaIndex]));
  for (std::size_t i = 0; i < layers.size(); ++i) h = (*layers[i])(h, attentionMask, ssmMask, layerCaches[i]);
  return (*norm)(h);
}

// The clamp only keeps the cast to int in range and does not make a bad vocabulary size
// acceptable: the inner model checks the unclamped value and throws. A tied model registers no
// lm_head.
GraniteMoeHybridModel::GraniteMoeHybridModel(const GraniteMoeHybridConfiguration& c)
    : vocabularySize(static_cast<int>(std::clamp<std::int64_t>(c.vocabularySize, 0, kExtentLimit))),
      logitsScaling(c.logitsScaling),
      configuration(c),
      model(std::make_shared<GraniteMoeHybridModelInner>(c)) {
  for (const auto& layer : model->layers) {
    // A mamba layer has no key-value heads and is listed as 0, which keeps the list's positions
    // aligned with the layers.
    kvHeads_.push_back(layer->layerType == GraniteMoeHybridLayerType::attention ? static_cast<int>(c.kvHeads) : 0);
  }
  child("model", model);
  if (!c.tieWordEmbeddings) {
    lmHead = std::make_shared<mx::nn::Linear>(static_cast<int>(c.hiddenSize), vocabularySize, false);
    child("lm_head", lmHead);
  }
}

mx::Array GraniteMoeHybridModel::operator()(const mx::Array& tokens, KVCacheList* cache) {
  auto h = (*model)(tokens, cache);
  // With tied embeddings the token table doubles as the output projection. The division applies to
  // both forms.
  return (lmHead ? (*lmHead)(h) : model->embedTokens->asLinear(h)) / logitsScaling;
}

// Follows the layer order, and gives each layer a kind of cache that the forward pass accepts for
// it. The generation parameters have no influence.
KVCacheList GraniteMoeHybridModel::newCache(const std::optional<GenerateParameters>&) {
  KVCacheList out;
  for (const auto& layer : model->layers) {
    if (layer->layerType == GraniteMoeHybridLayerType::mamba) {
      out.push_back(std::make_shared<MambaCache>());
    } else {
      out.push_back(std::make_shared<KVCacheSimple>());
    }
  }
  return out;
}

// The order matters: the tied head and the convolution weights are handled for every model first,
// then the feed-forward tensors are renamed according to useMoE(). Entries that match no rule pass
// through unchanged.
WeightMap GraniteMoeHybridModel::sanitize(WeightMap weights) {
  // A tied model has no lm_head module that could take this entry.
  if (configuration.tieWordEmbeddings) weights.erase("lm_head.weight");
  for (auto& [key, value] : weights) {
    // Replaces values only and leaves the keys alone, so the map can be changed while it is being
    // iterated.
    if (key.find("conv1d.weight") != std::string::npos) value = convertedConvWeight(value);
  }
  if (weights.empty()) return weights;
  const auto layerPrefix = [](std::int64_t i) { return "model.layers." + std::to_string(i) + "."; };
  // The layers below "num_hidden_layers" that have weights: only they can have anything to
  // rewrite, and a huge layer count costs nothing.
  std::set<std::int64_t> layers;
  const std::string stem = "model.layers.";
  // The indices are gathered in a pass of their own because the rewriting below inserts and erases
  // entries, which must not happen during this iteration. The set also reduces a layer's many
  // tensors to one index.
  for (const auto& entry : weights) {
    const std::string& key = entry.first;
    if (key.compare(0, stem.size(), stem) != 0) continue;
    const auto dot = key.find('.', stem.size());
    // For "model.layers.12.mamba.norm.weight" this is "12".
    const std::string digits = key.substr(stem.size(), dot == std::string::npos ? std::string::npos : dot - stem.size());
    // At most nine digits are accepted, so stoll cannot overflow, and anything that is not a plain
    // number is passed over.
    if (digits.empty() || digits.size() > 9 || !std::all_of(digits.begin(), digits.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
      continue;
    }
    const std::int64_t i = std::stoll(digits);
    if (i < configuration.hiddenLayers) layers.insert(i);
  }
  if (!configuration.useMoE()) {
    // Layer 0 decides for the whole map: without a packed shared MLP there, the weights are taken
    // to be split already and returned as they are.
    if (!weights.count("model.layers.0.shared_mlp.input_linear.weight")) return weights;
    for (std::int64_t i : layers) {
      const std::string p = layerPrefix(i);
      if (!weights.count(p + "shared_mlp.input_linear.weight")) continue;
      // A dense model's layers register a GatedMLP under "mlp", so the packed shared MLP is split
      // into its three projections. Axis 0 is the output axis of a [2s, d] weight.
      unpack(weights, p + "shared_mlp.input_linear", p + "shared_mlp.output_linear", 0, p + "mlp.gate_proj", p + "mlp.up_proj",
             p + "mlp.down_proj");
    }
    return weights;
  }
  const bool packed = weights.count("model.layers.0.block_sparse_moe.input_linear.weight") > 0;
  // Dereferences the expert count, so useMoE() must imply that it is set.
  const int experts = static_cast<int>(std::min<std::int64_t>(*configuration.numLocalExperts, kExtentLimit));
  for (std::int64_t i : layers) {
    const std::string p = layerPrefix(i) + "block_sparse_moe.";
    if (packed && weights.count(p + "input_linear.weight")) {
      // Axis 0 counts the experts here, so the halves lie along axis 1: [experts, 2w, d] becomes
      // two tensors of [experts, w, d]. The layer's "shared_mlp" stays packed, because
      // GraniteMoeHybridSharedMLP reads it in that form.
      unpack(weights, p + "input_linear", p + "output_linear", 1, p + "switch_mlp.gate_proj", p + "switch_mlp.up_proj",
             p + "switch_mlp.down_proj");
    }
    // Runs for every collected layer, packed or not, so that weights stored separately per expert
    // also end up under "switch_mlp".
    stackLayerExperts(weights, p, "experts", "switch_mlp", experts, gatedProjections());
  }
  return weights;
}

// Hands out whole layers, not just their attention. The pointers are borrowed from model->layers
// and remain valid only while those layers live.
std::vector<mx::nn::Module*> GraniteMoeHybridModel::loraLayers() {
  std::vector<mx::nn::Module*> out;
  for (auto& layer : model->layers) out.push_back(layer.get());
  return out;
}

}  // namespace lm
