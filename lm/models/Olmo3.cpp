// Olmo3: the full mask comes from the first full layer's cache and the windowed one from the
// first sliding layer's; newCache ignores the generation parameters' key-value limit.
#include "lm/models/Olmo3.h"

#include <limits>

#include "lm/models/ModelArchitectureError.h"

namespace lm {

// Each key is read on its own, except that the key-value head count and the generated layer types
// are derived from fields read earlier, so those reads must stay in this order.
Olmo3Configuration Olmo3Configuration::decode(const JsonReader& r) {
  Olmo3Configuration c;
  c.hiddenSize = r.require<std::int64_t>("hidden_size");
  c.hiddenLayers = r.require<std::int64_t>("num_hidden_layers");
  c.intermediateSize = r.require<std::int64_t>("intermediate_size");
  c.attentionHeads = r.require<std::int64_t>("num_attention_heads");
  c.headDimensions = r.optional<std::int64_t>("head_dim");
  c.rmsNormEps = r.require<float>("rms_norm_eps");
  c.vocabularySize = r.require<std::int64_t>("vocab_size");
  // Without the key there is one key-value head per attention head: 32 attention heads give 32.
  c.kvHeads = r.value<std::int64_t>("num_key_value_heads", c.attentionHeads);
  c.maxPositionEmbeddings = r.require<std::int64_t>("max_position_embeddings");
  c.slidingWindow = r.require<std::int64_t>("sliding_window");
  c.ropeTheta = r.value<float>("rope_theta", 10000.0f);
  c.attentionBias = r.value<bool>("attention_bias", false);
  // A given list is taken as it stands; specOf compares its length with the layer count later.
  if (auto types = r.optional<std::vector<std::string>>("layer_types")) {
    c.layerTypes = std::move(*types);
  } else {
    // Bounds the loop below, which adds one string per layer before specOf has looked at the
    // count. A zero or negative count passes and leaves the list empty.
    if (c.hiddenLayers > std::numeric_limits<std::int32_t>::max()) {
      throw DecodingError::dataCorrupted(r.codingPath(), "num_hidden_layers is too large to generate layer_types");
    }
    // Every fourth layer is full: with 8 layers, indices 3 and 7 are full and the other six
    // sliding.
    for (std::int64_t i = 0; i < c.hiddenLayers; ++i) {
      c.layerTypes.push_back((i + 1) % 4 == 0 ? "full_attention" : "sliding_attention");
    }
  }
  c.ropeScaling = r.optional<RopeScalingConfig>("rope_scaling");
  c.tieWordEmbeddings = r.value<bool>("tie_word_embeddings", false);
  return c;
}

// The layer types are written even when decode generated them, so decoding the result takes the
// given-list branch.
nlohmann::json Olmo3Configuration::encode() const {
  nlohmann::json j = {
      {"hidden_size", hiddenSize},
      {"num_hidden_layers", hiddenLayers},
      {"intermediate_size", intermediateSize},
      {"num_attention_heads", attentionHeads},
      {"rms_norm_eps", rmsNormEps},
      {"vocab_size", vocabularySize},
      {"num_key_value_heads", kvHeads},
      {"max_position_embeddings", maxPositionEmbeddings},
      {"sliding_window", slidingWindow},
      {"rope_theta", ropeTheta},
      {"attention_bias", attentionBias},
      {"layer_types", layerTypes},
      {"tie_word_embeddings", tieWordEmbeddings},
  };
  if (headDimensions) j["head_dim"] = *headDimensions;
  if (ropeScaling) j["rope_scaling"] = encodeRopeScaling(*ropeScaling);
  return j;
}

namespace {
DecoderSpec specOf(const Olmo3Configuration& c) {
  DecoderSpec s = denseDecoderSpec(c);
  s.headDim = headDimOr(c.headDimensions, s.hiddenSize, s.attentionHeads);
  s.qkvBias = s.outputBias = c.attentionBias;
  s.queryKeyNorm = QueryKeyNorm::wholeProjection;
  s.form = BlockForm::postNorms;
  s.slidingWindow = checkedExtent("sliding_window", c.slidingWindow);
  const int maxPositions = checkedExtent("max_position_embeddings", c.maxPositionEmbeddings);
  // Guards the indexing below; surplus entries are ignored. The sign test comes first because a
  // negative count cast to size_t would become huge and report a short list.
  if (s.hiddenLayers > 0 && c.layerTypes.size() < static_cast<std::size_t>(s.hiddenLayers)) {
    throw ModelArchitectureError::tooFewLayerEntries("layer_types", c.layerTypes.size(), s.hiddenLayers);
  }
  for (int i = 0; i < s.hiddenLayers; ++i) {
    // Only this exact string selects a full layer; every other string gives a sliding one.
    s.layerKinds.push_back(c.layerTypes[static_cast<std::size_t>(i)] == "full_attention" ? LayerKind::full
                                                                                          : LayerKind::sliding);
  }
  checkDecoderSpec(s);  // before the rope factory sees the head size
  // One rope per kind, built when its first layer is met and then shared, with layerRopes kept
  // parallel to layerKinds. Rope scaling and the position limit reach only the full rope; a model
  // with sliding layers alone never passes them to the factory.
  std::shared_ptr<const RopeLayer> full, sliding;
  for (LayerKind kind : s.layerKinds) {
    if (kind == LayerKind::full) {
      if (!full) full = initializeRope(s.headDim, c.ropeTheta, false, c.ropeScaling, maxPositions);
      s.layerRopes.push_back(full);
    } else {
      if (!sliding) sliding = std::make_shared<RoPE>(s.headDim, false, c.ropeTheta, 1.0f);
      s.layerRopes.push_back(sliding);
    }
  }
  return s;
}
}  // namespace

// specOf runs before the base is built, so a rejected configuration throws before any layer
// exists.
Olmo3Model::Olmo3Model(const Olmo3Configuration& c) : DecoderModel(specOf(c)), configuration(c) {}

WeightMap Olmo3Model::sanitize(WeightMap weights) { return withoutRotaryFrequencies(std::move(weights)); }

}  // namespace lm
