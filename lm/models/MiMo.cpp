// MiMo: head_dim is hidden_size / num_attention_heads; o_proj has no bias.
#include "lm/models/MiMo.h"

namespace lm {

// Turns the JSON configuration into the DecoderSpec that the shared DecoderModel base is built
// from, and filters checkpoint entries before they are loaded. The constructor runs specOf first,
// so a size that checkDecoderSpec refuses stops construction before the base exists. The forward
// pass is the base's; only the specification and the weight filter are particular to this model.
MiMoConfiguration MiMoConfiguration::decode(const JsonReader& r) {
  MiMoConfiguration c;
  decodeRequiredSizes(r, c);
  c.maxPositionEmbeddings = r.value<std::int64_t>("max_position_embeddings", 32768);
  c.ropeTheta = r.value<float>("rope_theta", 10000.0f);
  c.ropeTraditional = r.value<bool>("rope_traditional", false);
  c.ropeScaling = r.optional<RopeScalingConfig>("rope_scaling");
  c.tieWordEmbeddings = r.value<bool>("tie_word_embeddings", false);
  c.numNextnPredictLayers = r.value<std::int64_t>("num_nextn_predict_layers", 2);
  return c;
}

nlohmann::json MiMoConfiguration::encode() const {
  nlohmann::json j = {
      {"hidden_size", hiddenSize},
      {"num_hidden_layers", hiddenLayers},
      {"intermediate_size", intermediateSize},
      {"num_attention_heads", attentionHeads},
      {"rms_norm_eps", rmsNormEps},
      {"vocab_size", vocabularySize},
      {"num_key_value_heads", kvHeads},
      {"max_position_embeddings", maxPositionEmbeddings},
      {"rope_theta", ropeTheta},
      {"rope_traditional", ropeTraditional},
      {"tie_word_embeddings", tieWordEmbeddings},
      {"num_nextn_predict_layers", numNextnPredictLayers},
  };
  // Left out when unset, so decoding the result yields an empty optional again.
  if (ropeScaling) j["rope_scaling"] = encodeRopeScaling(*ropeScaling);
  return j;
}

namespace {
DecoderSpec specOf(const MiMoConfiguration& c) {
  DecoderSpec s = denseDecoderSpec(c);
  s.headDim = derivedHeadDim(s.hiddenSize, s.attentionHeads);
  s.qkvBias = true;
  checkDecoderSpec(s);  // before the rope factory sees the head size
  s.rope = initializeRope(s.headDim, c.ropeTheta, c.ropeTraditional, c.ropeScaling, std::nullopt);
  return s;
}
}  // namespace

MiMoModel::MiMoModel(const MiMoConfiguration& c) : DecoderModel(specOf(c)), configuration(c) {}

WeightMap MiMoModel::sanitize(WeightMap weights) {
  if (configuration.tieWordEmbeddings) weights.erase("lm_head.weight");
  weights = withoutRotaryFrequencies(std::move(weights));
  // The prefix must stand at position 0, so a key that merely contains it further on is kept.
  // erase returns the entry after the removed one; advancing again there would skip an entry.
  for (auto it = weights.begin(); it != weights.end();) {
    it = it->first.rfind("model.mtp_layers.", 0) == 0 ? weights.erase(it) : std::next(it);
  }
  return weights;
}

}  // namespace lm
