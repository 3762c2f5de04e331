// SmolLM3: every rotating layer shares one plain rope over head_dim ("rope_scaling" has no
// effect) and every other layer the one NoPE.
#include "lm/models/SmolLM3.h"

#include <limits>

namespace lm {

SmolLM3Configuration SmolLM3Configuration::decode(const JsonReader& r) {
  SmolLM3Configuration c;
  c.modelType = r.value<std::string>("model_type", "smollm3");
  decodeLlamaKeys(r, c);
  c.noRopeLayerInterval = r.value<std::int64_t>("no_rope_layer_interval", 4);
  if (auto list = r.optional<std::vector<std::int64_t>>("no_rope_layers")) {
    c.noRopeLayers = std::move(*list);
  } else {
    // The range is checked only when the list must be derived, since the loop below pushes one
    // entry per layer and this count alone bounds its length.
    if (c.hiddenLayers < 0 || c.hiddenLayers > std::numeric_limits<std::int32_t>::max()) {
      throw DecodingError::dataCorrupted(r.codingPath(), "num_hidden_layers is out of range for no_rope_layers");
    }
    // The interval is a divisor below, and a remainder by 0 is undefined. With 0 layers the loop
    // never runs, so an interval of 0 passes.
    if (c.hiddenLayers > 0 && c.noRopeLayerInterval == 0) {
      throw DecodingError::dataCorrupted(r.codingPath(),
                                         "no_rope_layer_interval must not be 0 to derive no_rope_layers");
    }
    // With 8 layers and an interval of 4 this gives 1, 1, 1, 0, 1, 1, 1, 0.
    for (std::int64_t k = 0; k < c.hiddenLayers; ++k) c.noRopeLayers.push_back((k + 1) % c.noRopeLayerInterval == 0 ? 0 : 1);
  }
  return c;
}

nlohmann::json SmolLM3Configuration::encode() const {
  nlohmann::json j = encodeLlamaKeys(*this);
  j["model_type"] = modelType;
  j["no_rope_layer_interval"] = noRopeLayerInterval;
  // The resolved list is written even when it was derived, so decoding this record takes the
  // explicit list and no longer consults the interval.
  j["no_rope_layers"] = noRopeLayers;
  return j;
}

namespace {
DecoderSpec specOf(const SmolLM3Configuration& c) {
  DecoderSpec s = denseDecoderSpec(c);
  s.headDim = headDimOr(c.headDimensions, s.hiddenSize, s.attentionHeads);
  s.qkvBias = s.outputBias = c.attentionBias;
  s.mlpBias = c.mlpBias;
  // Runs before the layer count is cast to an unsigned size for the rope list below.
  checkDecoderSpec(s);
  auto rope = std::make_shared<RoPE>(s.headDim, c.ropeTraditional, c.ropeTheta, 1.0f);
  auto none = std::make_shared<NoPE>();
  s.layerRopes.assign(static_cast<std::size_t>(s.hiddenLayers), rope);
  // Both bounds are needed because an explicit list may be shorter or longer than the layer count.
  for (std::size_t i = 0; i < c.noRopeLayers.size() && i < s.layerRopes.size(); ++i) {
    if (c.noRopeLayers[i] == 0) s.layerRopes[i] = none;
  }
  return s;
}
}  // namespace

SmolLM3Model::SmolLM3Model(const SmolLM3Configuration& c) : DecoderModel(specOf(c)), configuration(c) {}

WeightMap SmolLM3Model::sanitize(WeightMap weights) {
  weights = withoutRotaryFrequencies(std::move(weights));
  if (configuration.tieWordEmbeddings) weights.erase("lm_head.weight");
  return weights;
}

}  // namespace lm
