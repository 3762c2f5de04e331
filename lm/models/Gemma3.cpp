// Gemma 3: the global mask comes from the first global layer's cache, the windowed one from
// the first sliding layer's; global layers' simple caches grow by 1024 positions.
#include "lm/models/Gemma3.h"

#include <cmath>

#include "lm/common/Gemma.h"
#include "lm/models/Gemma.h"
#include "lm/models/Gemma2.h"
#include "lm/models/ModelArchitectureError.h"

namespace lm {

// Decodes a configuration, expands it into a per-layer decoder spec and builds the model from that
// spec through the base class. One rule, isGlobalLayer, picks each layer's kind, and the kinds
// then decide which rope a layer gets. Checkpoint weights go through sanitize, which narrows the
// names, trims the rows and fills in a missing head, in that order, because each step looks names
// up in the form the step before left them.
Gemma3TextConfiguration Gemma3TextConfiguration::decode(const JsonReader& top) {
  const JsonReader r = top.contains("text_config") ? top["text_config"] : top;
  Gemma3TextConfiguration c;
  c.modelType = r.require<std::string>("model_type");
  // The fallback passed for a missing key is the field's own initial value, so the defaults live
  // in the struct alone and changing one there is enough.
  c.hiddenSize = r.value<std::int64_t>("hidden_size", c.hiddenSize);
  c.hiddenLayers = r.value<std::int64_t>("num_hidden_layers", c.hiddenLayers);
  c.intermediateSize = r.value<std::int64_t>("intermediate_size", c.intermediateSize);
  c.attentionHeads = r.value<std::int64_t>("num_attention_heads", c.attentionHeads);
  c.headDim = r.value<std::int64_t>("head_dim", c.headDim);
  c.rmsNormEps = r.value<float>("rms_norm_eps", c.rmsNormEps);
  c.vocabularySize = r.value<std::int64_t>("vocab_size", c.vocabularySize);
  c.kvHeads = r.value<std::int64_t>("num_key_value_heads", c.kvHeads);
  c.ropeTheta = r.value<float>("rope_theta", c.ropeTheta);
  c.ropeLocalBaseFreq = r.value<float>("rope_local_base_freq", c.ropeLocalBaseFreq);
  c.ropeTraditional = r.value<bool>("rope_traditional", c.ropeTraditional);
  c.queryPreAttnScalar = r.value<float>("query_pre_attn_scalar", c.queryPreAttnScalar);
  c.slidingWindow = r.value<std::int64_t>("sliding_window", c.slidingWindow);
  c.slidingWindowPattern = r.value<std::int64_t>("sliding_window_pattern", c.slidingWindowPattern);
  c.maxPositionEmbeddings = r.value<std::int64_t>("max_position_embeddings", c.maxPositionEmbeddings);
  c.ropeScaling = r.optional<RopeScalingConfig>("rope_scaling");
  return c;
}

nlohmann::json Gemma3TextConfiguration::encode() const {
  nlohmann::json j = nlohmann::json::object();
  j["model_type"] = modelType;
  j["hidden_size"] = hiddenSize;
  j["num_hidden_layers"] = hiddenLayers;
  j["intermediate_size"] = intermediateSize;
  j["num_attention_heads"] = attentionHeads;
  j["head_dim"] = headDim;
  j["rms_norm_eps"] = rmsNormEps;
  j["vocab_size"] = vocabularySize;
  j["num_key_value_heads"] = kvHeads;
  j["rope_theta"] = ropeTheta;
  j["rope_local_base_freq"] = ropeLocalBaseFreq;
  j["rope_traditional"] = ropeTraditional;
  j["query_pre_attn_scalar"] = queryPreAttnScalar;
  j["sliding_window"] = slidingWindow;
  j["sliding_window_pattern"] = slidingWindowPattern;
  j["max_position_embeddings"] = maxPositionEmbeddings;
  if (ropeScaling) j["rope_scaling"] = encodeRopeScaling(*ropeScaling);
  return j;
}

namespace {
DecoderSpec specOf(const Gemma3TextConfiguration& c) {
  // Has to come before isGlobalLayer is called below, which takes a remainder by this value; a
  // remainder by 0 is undefined.
  if (c.slidingWindowPattern < 1) {
    throw ModelArchitectureError::outOfRange("sliding_window_pattern", c.slidingWindowPattern, "at least 1");
  }
  DecoderSpec s = gemmaDecoderSpec({c.hiddenSize, c.hiddenLayers, c.intermediateSize, c.attentionHeads, c.kvHeads,
                                    c.vocabularySize, c.rmsNormEps, false},
                                   c.headDim, MlpKind::gatedGeluTanh);
  // Replaces the unrounded multiplier from the shared spec. With a hidden size of 1152 the root is
  // about 33.94, and bfloat16, whose steps are 0.25 in that range, makes it 34.
  s.embeddingMultiplier = Gemma::bfloat16RoundedSqrt(s.hiddenSize);
  s.form = BlockForm::fourNorms;
  s.clipResidual = true;
  s.queryKeyNorm = QueryKeyNorm::perHead;
  s.scale = std::pow(positiveFinite("query_pre_attn_scalar", c.queryPreAttnScalar), -0.5f);
  s.slidingWindow = checkedExtent("sliding_window", c.slidingWindow);
  s.fullCacheStep = 1024;
  // With 26 layers and a pattern of 6, layers 5, 11, 17 and 23 are full and the others sliding; a
  // pattern of 1 makes every layer full.
  for (int i = 0; i < s.hiddenLayers; ++i) s.layerKinds.push_back(c.isGlobalLayer(i) ? LayerKind::full : LayerKind::sliding);
  checkDecoderSpec(s);  // before the rope factory sees the head size
  const int maxPositions = checkedExtent("max_position_embeddings", c.maxPositionEmbeddings);
  // One rope object per kind, made when the first layer of that kind turns up and shared by the
  // later ones. The configured scaling and the position limit go to the global rope only; the
  // local rope gets its own base and neither of them.
  std::shared_ptr<const RopeLayer> global, local;
  for (LayerKind kind : s.layerKinds) {
    if (kind == LayerKind::full) {
      if (!global) global = initializeRope(s.headDim, c.ropeTheta, false, c.ropeScaling, maxPositions);
      s.layerRopes.push_back(global);
    } else {
      if (!local) local = initializeRope(s.headDim, c.ropeLocalBaseFreq, false, std::nullopt, std::nullopt);
      s.layerRopes.push_back(local);
    }
  }
  return s;
}
}  // namespace

Gemma3TextModel::Gemma3TextModel(const Gemma3TextConfiguration& c) : DecoderModel(specOf(c)), configuration(c) {}

WeightMap Gemma3TextModel::sanitize(WeightMap weights) {
  // The prefixes used below are relative to the text model, so the subtree has to be taken out
  // first.
  weights = Gemma::subtree(std::move(weights), "language_model");
  Gemma::trimQuantizedRows(weights, "model.embed_tokens.", vocabularySize);
  Gemma::trimQuantizedRows(weights, "lm_head.", vocabularySize);
  // Runs after the trimming, so a head copied from the embedding already has its reduced rows.
  // Scales and biases are copied only if the embedding has them, and a checkpoint with its own
  // head weight is left as it is.
  if (!weights.count("lm_head.weight")) {
    for (const char* suffix : {"weight", "scales", "biases"}) {
      auto embedding = weights.find(std::string("model.embed_tokens.") + suffix);
      if (embedding != weights.end()) weights.insert_or_assign(std::string("lm_head.") + suffix, embedding->second);
    }
  }
  return weights;
}

PrepareResult Gemma3TextModel::prepare(const LMInput& input, KVCacheList&, std::optional<int>) {
  return Gemma::prepareWithoutPrefill(input);
}

}  // namespace lm
