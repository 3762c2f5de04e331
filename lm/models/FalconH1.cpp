// FalconH1: the attention, the MLP and the norms are the decoder kit's, the mixer is the
// hybrid kit's Mamba-2 mixer with the family's two norm orders. Caches are checked per layer
// before anything reads them; the model refuses sizes that do not fit at construction.
#include "lm/models/FalconH1.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "lm/common/AttentionMask.h"
#include "lm/common/CacheList.h"
#include "lm/common/RoPE.h"
#include "lm/models/ModelArchitectureError.h"
#include "platform/mlx/Ops.h"

namespace lm {

// Decodes the configuration, checks its sizes, and builds and runs a stack in which each layer
// adds a Mamba-2 mixer and an attention side by side. The model constructor goes through checked,
// then the inner model derives one decoder spec for its layers and the multiplier vector. In a
// forward pass the inner model validates the caches, makes both masks once, and runs the layers
// before the final norm and the output projection. The embedding, head and projection multipliers
// do not appear in the forward code here: sanitize multiplies them into the weights, so it must
// run on unconverted weights before they are loaded.
FalconH1Configuration FalconH1Configuration::decode(const JsonReader& r) {
  FalconH1Configuration c;
  c.attentionBias = r.value<bool>("attention_bias", c.attentionBias);
  c.attentionDropout = r.value<float>("attention_dropout", c.attentionDropout);
  c.attentionInMultiplier = r.value<float>("attention_in_multiplier", c.attentionInMultiplier);
  c.attentionOutMultiplier = r.value<float>("attention_out_multiplier", c.attentionOutMultiplier);
  c.bosTokenId = r.value<std::int64_t>("bos_token_id", c.bosTokenId);
  c.embeddingMultiplier = r.value<float>("embedding_multiplier", c.embeddingMultiplier);
  c.eosTokenId = r.value<std::int64_t>("eos_token_id", c.eosTokenId);
  c.headDim = r.value<std::int64_t>("head_dim", c.headDim);
  c.hiddenAct = r.value<std::string>("hidden_act", c.hiddenAct);
  c.hiddenSize = r.value<std::int64_t>("hidden_size", c.hiddenSize);
  c.initializerRange = r.value<float>("initializer_range", c.initializerRange);
  c.intermediateSize = r.optional<std::int64_t>("intermediate_size");
  c.keyMultiplier = r.value<float>("key_multiplier", c.keyMultiplier);
  c.lmHeadMultiplier = r.value<float>("lm_head_multiplier", c.lmHeadMultiplier);
  c.mambaChunkSize = r.value<std::int64_t>("mamba_chunk_size", c.mambaChunkSize);
  c.mambaConvBias = r.value<bool>("mamba_conv_bias", c.mambaConvBias);
  c.mambaDConv = r.value<std::int64_t>("mamba_d_conv", c.mambaDConv);
  c.mambaDHead = r.value<std::int64_t>("mamba_d_head", c.mambaDHead);
  c.mambaDSsm = r.value<std::int64_t>("mamba_d_ssm", c.mambaDSsm);
  c.mambaDState = r.value<std::int64_t>("mamba_d_state", c.mambaDState);
  c.mambaExpand = r.value<std::int64_t>("mamba_expand", c.mambaExpand);
  c.mambaNGroups = r.value<std::int64_t>("mamba_n_groups", c.mambaNGroups);
  c.mambaNHeads = r.value<std::int64_t>("mamba_n_heads", c.mambaNHeads);
  c.mambaNormBeforeGate = r.value<bool>("mamba_norm_before_gate", c.mambaNormBeforeGate);
  c.mambaProjBias = r.value<bool>("mamba_proj_bias", c.mambaProjBias);
  c.mambaRmsNorm = r.value<bool>("mamba_rms_norm", c.mambaRmsNorm);
  c.mambaUseMlp = r.value<bool>("mamba_use_mlp", c.mambaUseMlp);
  c.maxPositionEmbeddings = r.value<std::int64_t>("max_position_embeddings", c.maxPositionEmbeddings);
  c.mlpBias = r.value<bool>("mlp_bias", c.mlpBias);
  c.mlpExpansionFactor = r.value<std::int64_t>("mlp_expansion_factor", c.mlpExpansionFactor);
  c.mlpMultipliers = r.value<std::vector<float>>("mlp_multipliers", c.mlpMultipliers);
  c.modelType = r.value<std::string>("model_type", c.modelType);
  c.attentionHeads = r.value<std::int64_t>("num_attention_heads", c.attentionHeads);
  c.hiddenLayers = r.value<std::int64_t>("num_hidden_layers", c.hiddenLayers);
  c.kvHeads = r.value<std::int64_t>("num_key_value_heads", c.kvHeads);
  c.numLogitsToKeep = r.value<std::int64_t>("num_logits_to_keep", c.numLogitsToKeep);
  c.padTokenId = r.value<std::int64_t>("pad_token_id", c.padTokenId);
  c.projectorsBias = r.value<bool>("projectors_bias", c.projectorsBias);
  c.rmsNormEps = r.value<float>("rms_norm_eps", c.rmsNormEps);
  c.ropeTraditional = r.value<bool>("rope_traditional", c.ropeTraditional);
  c.ropeScaling = r.optional<float>("rope_scaling");
  c.ropeTheta = r.value<float>("rope_theta", c.ropeTheta);
  c.ssmInMultiplier = r.value<float>("ssm_in_multiplier", c.ssmInMultiplier);
  c.ssmMultipliers = r.value<std::vector<float>>("ssm_multipliers", c.ssmMultipliers);
  c.ssmOutMultiplier = r.value<float>("ssm_out_multiplier", c.ssmOutMultiplier);
  c.tieWordEmbeddings = r.value<bool>("tie_word_embeddings", c.tieWordEmbeddings);
  c.torchDtype = r.value<std::string>("torch_dtype", c.torchDtype);
  c.vocabularySize = r.value<std::int64_t>("vocab_size", c.vocabularySize);
  return c;
}

// The two optional members are written only when set, so decoding the result leaves them unset
// again instead of meeting a null. The MLP width derived from the hidden size is not written out
// either.
nlohmann::json FalconH1Configuration::encode() const {
  nlohmann::json j = {
      {"attention_bias", attentionBias},
      {"attention_dropout", attentionDropout},
      {"attention_in_multiplier", attentionInMultiplier},
      {"attention_out_multiplier", attentionOutMultiplier},
      {"bos_token_id", bosTokenId},
      {"embedding_multiplier", embeddingMultiplier},
      {"eos_token_id", eosTokenId},
      {"head_dim", headDim},
      {"hidden_act", hiddenAct},
      {"hidden_size", hiddenSize},
      {"initializer_range", initializerRange},
      {"key_multiplier", keyMultiplier},
      {"lm_head_multiplier", lmHeadMultiplier},
      {"mamba_chunk_size", mambaChunkSize},
      {"mamba_conv_bias", mambaConvBias},
      {"mamba_d_conv", mambaDConv},
      {"mamba_d_head", mambaDHead},
      {"mamba_d_ssm", mambaDSsm},
      {"mamba_d_state", mambaDState},
      {"mamba_expand", mambaExpand},
      {"mamba_n_groups", mambaNGroups},
      {"mamba_n_heads", mambaNHeads},
      {"mamba_norm_before_gate", mambaNormBeforeGate},
      {"mamba_proj_bias", mambaProjBias},
      {"mamba_rms_norm", mambaRmsNorm},
      {"mamba_use_mlp", mambaUseMlp},
      {"max_position_embeddings", maxPositionEmbeddings},
      {"mlp_bias", mlpBias},
      {"mlp_expansion_factor", mlpExpansionFactor},
      {"mlp_multipliers", mlpMultipliers},
      {"model_type", modelType},
      {"num_attention_heads", attentionHeads},
      {"num_hidden_layers", hiddenLayers},
      {"num_key_value_heads", kvHeads},
      {"num_logits_to_keep", numLogitsToKeep},
      {"pad_token_id", padTokenId},
      {"projectors_bias", projectorsBias},
      {"rms_norm_eps", rmsNormEps},
      {"rope_traditional", ropeTraditional},
      {"rope_theta", ropeTheta},
      {"ssm_in_multiplier", ssmInMultiplier},
      {"ssm_multipliers", ssmMultipliers},
      {"ssm_out_multiplier", ssmOutMultiplier},
      {"tie_word_embeddings", tieWordEmbeddings},
      {"torch_dtype", torchDtype},
      {"vocab_size", vocabularySize},
  };
  if (intermediateSize) j["intermediate_size"] = *intermediateSize;
  if (ropeScaling) j["rope_scaling"] = *ropeScaling;
  return j;
}

// An absent "intermediate_size" means four times the hidden size, so 1024 gives 4096. Callers
// should use this and not the optional member.
std::int64_t FalconH1Configuration::mlpWidth() const { return intermediateSize ? *intermediateSize : 4 * hiddenSize; }

// One factor per output row of the mixer's input projection, laid out as consecutive constant
// runs. With mamba_d_ssm 8, 1 group, state size 3 and 2 heads, the runs are 8, 8, 3, 3 and 2 long,
// 24 entries in all. The run order must match the order in which the mixer splits that projection.
mx::Array computeMupVector(const FalconH1Configuration& c) {
  const std::int64_t gts = c.mambaNGroups * c.mambaDState;
  const std::vector<std::int64_t> sizes{c.mambaDSsm, c.mambaDSsm, gts, gts, c.mambaNHeads};
  std::vector<mx::Array> pieces;
  // Stops at the shorter of the two lists: multipliers past the fifth are ignored, and a missing
  // one would leave its run out. The model's constructor demands five.
  for (std::size_t i = 0; i < sizes.size() && i < c.ssmMultipliers.size(); ++i) {
    pieces.push_back(mx::full({static_cast<int>(sizes[i])}, c.ssmMultipliers[i]));
  }
  // Concatenation needs at least one array, so an empty multiplier list gives an empty vector.
  if (pieces.empty()) return mx::zeros({0});
  return mx::concatenate(pieces, 0);
}

namespace {

// Sizes are decoded as 64-bit but array extents are 32-bit ints; values up to this bound pass
// through the static_cast<int> calls below unchanged.
constexpr std::int64_t kExtentLimit = std::numeric_limits<std::int32_t>::max();

void inRange(const char* field, std::int64_t value, std::int64_t low) {
  if (value < low) throw ModelArchitectureError::outOfRange(field, value, "at least " + std::to_string(low));
  if (value > kExtentLimit) throw ModelArchitectureError::outOfRange(field, value, "at most " + std::to_string(kExtentLimit));
}

// Every size checked before any layer is built.
const FalconH1Configuration& checked(const FalconH1Configuration& c) {
  inRange("vocab_size", c.vocabularySize, 1);
  inRange("hidden_size", c.hiddenSize, 1);
  inRange("num_hidden_layers", c.hiddenLayers, 0);
  inRange("num_attention_heads", c.attentionHeads, 1);
  inRange("num_key_value_heads", c.kvHeads, 1);
  inRange("head_dim", c.headDim, 1);
  // The hidden size has already been bounded, so the fourfold default cannot overflow 64 bits. It
  // can still exceed the extent limit, in which case the error names "intermediate_size".
  inRange("intermediate_size", c.mlpWidth(), 1);
  inRange("mamba_d_conv", c.mambaDConv, 1);
  inRange("mamba_d_head", c.mambaDHead, 1);
  inRange("mamba_d_state", c.mambaDState, 1);
  inRange("mamba_n_groups", c.mambaNGroups, 1);
  inRange("mamba_n_heads", c.mambaNHeads, 1);
  inRange("mamba_d_ssm", c.mambaDSsm, 1);
  if (c.attentionHeads % c.kvHeads != 0) {
    throw ModelArchitectureError::outOfRange("num_key_value_heads", c.kvHeads, "a divisor of num_attention_heads");
  }
  // Both factors are at most 2^31 - 1 by now, so their 64-bit product cannot overflow. With 2
  // heads of 4 channels, mamba_d_ssm has to be 8.
  if (c.mambaDSsm != c.mambaNHeads * c.mambaDHead) {
    throw ModelArchitectureError::outOfRange("mamba_d_ssm", c.mambaDSsm, "mamba_n_heads * mamba_d_head");
  }
  inRange("num_attention_heads * head_dim", c.attentionHeads * c.headDim, 1);
  // sanitize reads entries 0 and 1 without a further check.
  if (c.mlpMultipliers.size() < 2) {
    throw ModelArchitectureError::outOfRange("mlp_multipliers", static_cast<std::int64_t>(c.mlpMultipliers.size()), "at least 2 entries");
  }
  if (c.ssmMultipliers.size() < 5) {
    throw ModelArchitectureError::outOfRange("ssm_multipliers", static_cast<std::int64_t>(c.ssmMultipliers.size()), "at least 5 entries");
  }
  return c;
}

// Relies on checked having run: the sizes it bounds are narrowed here with plain casts. The spec
// is made once per model and passed to each layer, so the rope is built only once.
DecoderSpec layerSpec(const FalconH1Configuration& c) {
  DecoderSpec s;
  s.hiddenSize = static_cast<int>(c.hiddenSize);
  s.hiddenLayers = static_cast<int>(c.hiddenLayers);
  s.intermediateSize = static_cast<int>(c.mlpWidth());
  s.attentionHeads = static_cast<int>(c.attentionHeads);
  s.kvHeads = static_cast<int>(c.kvHeads);
  s.headDim = static_cast<int>(c.headDim);
  s.vocabularySize = static_cast<int>(c.vocabularySize);
  s.rmsNormEps = c.rmsNormEps;
  s.qkvBias = s.outputBias = c.attentionBias;
  s.mlpBias = c.mlpBias;
  std::optional<RopeScalingConfig> scaling;
  // The configuration holds a bare number, while the rope factory takes a keyed record. A value of
  // 2 becomes type "linear" with factor 2.
  if (c.ropeScaling) {
    scaling = RopeScalingConfig{{"type", StringOrNumber::string("linear")}, {"factor", StringOrNumber::float_(*c.ropeScaling)}};
  }
  s.rope = initializeRope(s.headDim, c.ropeTheta, c.ropeTraditional, scaling, static_cast<int>(c.maxPositionEmbeddings));
  return s;
}

// The mixer takes its biases from three separate keys: the convolution, the projections and the
// output each have their own.
Mamba2Spec mixerSpec(const FalconH1Configuration& c) {
  Mamba2Spec s;
  s.hiddenSize = static_cast<int>(c.hiddenSize);
  s.heads = static_cast<int>(c.mambaNHeads);
  s.headDim = static_cast<int>(c.mambaDHead);
  s.stateSize = static_cast<int>(c.mambaDState);
  s.groups = static_cast<int>(c.mambaNGroups);
  s.convKernel = static_cast<int>(c.mambaDConv);
  s.convBias = c.mambaConvBias;
  s.projectionBias = c.mambaProjBias;
  s.outputBias = c.projectorsBias;
  s.normEps = c.rmsNormEps;
  // "mamba_rms_norm" decides first: when it is false there is no norm, and
  // "mamba_norm_before_gate" has no effect. Otherwise that flag picks which of the two orders
  // applies.
  s.norm = !c.mambaRmsNorm ? GatedNorm::none : c.mambaNormBeforeGate ? GatedNorm::normThenGate : GatedNorm::gateThenNorm;
  checkMamba2Spec(s, {"hidden_size", "mamba_n_heads", "mamba_d_head", "mamba_d_state", "mamba_n_groups", "mamba_d_conv"});
  return s;
}

// The layout of one layer's cache list. The layer reads slot 0 as the mixer's state and slot 1 as
// keys and values, and newCache builds them in that order, so the three must change together.
const std::vector<HybridChild> kLayerCache{HybridChild::mamba, HybridChild::keyValue};

}  // namespace

FalconH1DecoderLayer::FalconH1DecoderLayer(const FalconH1Configuration& c, const DecoderSpec& spec)
    : attention(std::make_shared<DecoderAttention>(spec, 0)),
      mamba(std::make_shared<Mamba2Mixer>(mixerSpec(c))),
      feedForward(std::make_shared<DecoderMLP>(spec)),
      inputLayerNorm(std::make_shared<DecoderNorm>(NormKind::rms, spec.hiddenSize, c.rmsNormEps)),
      preFfLayerNorm(std::make_shared<DecoderNorm>(NormKind::rms, spec.hiddenSize, c.rmsNormEps)) {
  // Child names form the weight paths, such as "model.layers.0.mamba.conv1d.weight", which
  // sanitize looks up by name. Renaming one breaks the match with stored weights.
  child("feed_forward", feedForward);
  child("mamba", mamba);
  child("self_attn", attention);
  child("input_layernorm", inputLayerNorm);
  child("pre_ff_layernorm", preFfLayerNorm);
}

mx::Array FalconH1DecoderLayer::operator()(const mx::Array& x, CacheList* cache, const AttentionMask& attentionMask,
                                           const std::optional<mx::Array>& mambaMask) const {
  // Mixer and attention both read this one normalised input; neither sees the other's output.
  // Their results are added to the unnormalised x, and the MLP then adds its own residual on top
  // of that sum.
  const mx::Array h = (*inputLayerNorm)(x);
  // The cast gives null for another cache type, which would pass no state to the mixer. The inner
  // model has checked the slot types beforehand, so a direct caller must keep to the same layout.
  auto* states = cache ? dynamic_cast<MambaCache*>((*cache)[0].get()) : nullptr;
  KVCache* keyValues = cache ? (*cache)[1].get() : nullptr;
  const mx::Array m = (*mamba)(h, states, mambaMask);
  const mx::Array a = (*attention)(h, attentionMask, keyValues);
  const mx::Array r = x + m + a;
  return r + (*feedForward)((*preFfLayerNorm)(r));
}

// The mixers' settings are derived again for each layer, but the decoder spec is shared. The
// multiplier vector is kept as a member for sanitize; the forward pass does not use it.
FalconH1ModelInner::FalconH1ModelInner(const FalconH1Configuration& c)
    : embedTokens(std::make_shared<mx::nn::Embedding>(static_cast<int>(c.vocabularySize), static_cast<int>(c.hiddenSize))),
      finalLayerNorm(std::make_shared<DecoderNorm>(NormKind::rms, static_cast<int>(c.hiddenSize), c.rmsNormEps)),
      mupVector(computeMupVector(c)) {
  const DecoderSpec spec = layerSpec(c);
  for (int i = 0; i < static_cast<int>(c.hiddenLayers); ++i) layers.push_back(std::make_shared<FalconH1DecoderLayer>(c, spec));
  child("embed_tokens", embedTokens);
  children("layers", layers);
  child("final_layernorm", finalLayerNorm);
}

mx::Array FalconH1ModelInner::operator()(const mx::Array& tokens, KVCacheList* cache) const {
  mx::Array h = (*embedTokens)(tokens);
  // An empty list is treated like no list, so the stack runs without caches. A non-empty list must
  // cover each layer; entries beyond the last layer are ignored.
  const bool cached = cache && !cache->empty();
  if (cached && cache->size() < layers.size()) throw ModelArchitectureError::tooFewCaches(cache->size(), layers.size());
  std::vector<CacheList*> lists(layers.size(), nullptr);
  // The whole list is checked before the first layer runs, so a bad entry at a late layer throws
  // before the earlier layers have advanced their caches.
  for (std::size_t i = 0; cached && i < layers.size(); ++i) {
    KVCache* c = (*cache)[i].get();
    if (!c) throw ModelArchitectureError("The cache of layer " + std::to_string(i) + " is missing");
    lists[i] = &checkedCacheList(*c, i, kLayerCache);
  }
  std::optional<mx::Array> mambaMask;
  const KVCache* firstKeyValues = nullptr;
  // Layer 0's caches stand for the whole stack, which assumes that the layers' caches have
  // advanced together. Both masks are made before the loop because running layer 0 changes the
  // very caches they are derived from.
  if (!lists.empty() && lists[0]) {
    mambaMask = createSSMMask(h, dynamic_cast<MambaCache*>((*lists[0])[0].get()));
    firstKeyValues = (*lists[0])[1].get();
  }
  const AttentionMask attentionMask = createAttentionMask(h, firstKeyValues, std::nullopt, false);
  for (std::size_t i = 0; i < layers.size(); ++i) h = (*layers[i])(h, lists[i], attentionMask, mambaMask);
  return (*finalLayerNorm)(h);
}

// The call to checked sits in an initialiser so that bad sizes throw before layers are allocated.
// Members initialise in declaration order, whatever the order written here, so vocabularySize must
// stay declared ahead of model and kvHeads_.
FalconH1Model::FalconH1Model(const FalconH1Configuration& c)
    : vocabularySize(static_cast<int>(checked(c).vocabularySize)),
      configuration(c),
      model(std::make_shared<FalconH1ModelInner>(c)),
      lmHead(std::make_shared<mx::nn::Linear>(static_cast<int>(c.hiddenSize), static_cast<int>(c.vocabularySize), false)),
      kvHeads_(static_cast<std::size_t>(c.hiddenLayers), static_cast<int>(c.kvHeads)) {
  child("model", model);
  child("lm_head", lmHead);
}

mx::Array FalconH1Model::operator()(const mx::Array& tokens, KVCacheList* cache) { return (*lmHead)((*model)(tokens, cache)); }

// The parameters are ignored: each layer gets its own pair of a fresh mixer state and a growing
// key-value cache, in the slot order of kLayerCache.
KVCacheList FalconH1Model::newCache(const std::optional<GenerateParameters>&) {
  KVCacheList out;
  for (std::size_t i = 0; i < model->layers.size(); ++i) {
    out.push_back(std::make_shared<CacheList>(KVCacheList{std::make_shared<MambaCache>(), std::make_shared<KVCacheSimple>()}));
  }
  return out;
}

// Folds the configured multipliers into the weights and converts the convolution layout, both in
// one pass. Layer 0's convolution weight is the probe for the whole set, so weights without it are
// refused.
WeightMap FalconH1Model::sanitize(WeightMap weights) {
  auto first = weights.find("model.layers.0.mamba.conv1d.weight");
  if (first == weights.end()) throw ModelArchitectureError("FalconH1 weights lack model.layers.0.mamba.conv1d.weight");
  // A converted layout means the multipliers are already in the weights. Returning here keeps a
  // second call from scaling them twice.
  if (!inCheckpointConvLayout(first->second)) return weights;
  const FalconH1Configuration& c = configuration;
  // The length test comes first because the subtraction is unsigned and would wrap for a key
  // shorter than the suffix.
  auto endsWith = [](const std::string& key, const std::string& suffix) {
    return key.size() >= suffix.size() && key.compare(key.size() - suffix.size(), suffix.size(), suffix) == 0;
  };
  const mx::Array& mup = model->mupVector;
  // The first matching suffix wins, so a weight is changed at most once. Keys that match no
  // branch, biases and "up_proj.weight" among them, pass unchanged.
  for (auto& [key, value] : weights) {
    if (endsWith(key, "embed_tokens.weight")) {
      value = value * c.embeddingMultiplier;
    } else if (endsWith(key, "lm_head.weight")) {
      value = value * c.lmHeadMultiplier;
    } else if (endsWith(key, "q_proj.weight") || endsWith(key, "k_proj.weight")) {
      value = value * c.attentionInMultiplier;
    } else if (endsWith(key, "key_proj.weight")) {
      value = value * (c.attentionInMultiplier * c.keyMultiplier);
    } else if (endsWith(key, "o_proj.weight")) {
      value = value * c.attentionOutMultiplier;
    } else if (endsWith(key, "out_proj.weight")) {
      value = value * c.ssmOutMultiplier;
    } else if (endsWith(key, "gate_proj.weight")) {
      value = value * c.mlpMultipliers[0];
    } else if (endsWith(key, "down_proj.weight")) {
      value = value * c.mlpMultipliers[1];
    } else if (endsWith(key, "in_proj.weight")) {
      // The rank is tested first, so the row count is read only from a matrix. In the 24-entry
      // example above, the weight must have 24 rows.
      if (value.ndim() != 2 || value.shape(0) != mup.shape(0)) {
        throw ModelArchitectureError("FalconH1 weight " + key + " has " + std::to_string(value.ndim() ? value.shape(0) : 0) +
                                     " rows, the multiplier vector " + std::to_string(mup.shape(0)));
      }
      // The vector of R factors becomes [R, 1] and broadcasts across the columns, so row i is
      // scaled by mup[i] times the input multiplier. Casting to the weight's type first keeps a
      // half-precision weight from being promoted.
      value = value * mx::expandDims(mx::astype(mx::multiply(mup, c.ssmInMultiplier), value.dtype()), -1);
    } else if (key.find("conv1d.weight") != std::string::npos) {
      value = convertedConvWeight(value);
    }
  }
  return weights;
}

// The pointers are not owning; they stay valid only while the model keeps its layers.
std::vector<mx::nn::Module*> FalconH1Model::loraLayers() {
  std::vector<mx::nn::Module*> out;
  for (auto& layer : model->layers) out.push_back(layer.get());
  return out;
}

}  // namespace lm
