// MiniCPM: scale_emb applies only when it is not exactly 1; a dim_model_base equal to the
// hidden size leaves the final hidden states as they are.
#include "lm/models/MiniCPM.h"

#include <cmath>

#include "lm/models/ModelArchitectureError.h"

namespace lm {

MiniCPMConfiguration MiniCPMConfiguration::decode(const JsonReader& r) {
  MiniCPMConfiguration c;
  c.modelType = r.value<std::string>("model_type", "minicpm");
  c.hiddenSize = r.require<std::int64_t>("hidden_size");
  c.hiddenLayers = r.require<std::int64_t>("num_hidden_layers");
  c.intermediateSize = r.require<std::int64_t>("intermediate_size");
  c.attentionHeads = r.require<std::int64_t>("num_attention_heads");
  c.rmsNormEps = r.require<float>("rms_norm_eps");
  c.vocabularySize = r.require<std::int64_t>("vocab_size");
  // The fallback reads c.attentionHeads, so this line must stay below the one that sets it.
  // Without the key, each attention head has its own key/value head.
  c.kvHeads = r.value<std::int64_t>("num_key_value_heads", c.attentionHeads);
  c.ropeTheta = r.value<float>("rope_theta", 10000.0f);
  c.ropeScaling = r.optional<RopeScalingConfig>("rope_scaling");
  c.maxPositionEmbeddings = r.require<std::int64_t>("max_position_embeddings");
  // Falls back to the hidden size read above, which makes the divisor in specOf exactly 1 and so
  // leaves it unset.
  c.dimModelBase = r.value<std::int64_t>("dim_model_base", c.hiddenSize);
  c.scaleDepth = r.value<float>("scale_depth", 1.0f);
  c.scaleEmb = r.value<float>("scale_emb", 1.0f);
  c.tieWordEmbeddings = r.value<bool>("tie_word_embeddings", false);
  return c;
}

nlohmann::json MiniCPMConfiguration::encode() const {
  nlohmann::json j = {
      {"model_type", modelType},
      {"hidden_size", hiddenSize},
      {"num_hidden_layers", hiddenLayers},
      {"intermediate_size", intermediateSize},
      {"num_attention_heads", attentionHeads},
      {"rms_norm_eps", rmsNormEps},
      {"vocab_size", vocabularySize},
      {"num_key_value_heads", kvHeads},
      {"rope_theta", ropeTheta},
      {"max_position_embeddings", maxPositionEmbeddings},
      {"dim_model_base", dimModelBase},
      {"scale_depth", scaleDepth},
      {"scale_emb", scaleEmb},
      {"tie_word_embeddings", tieWordEmbeddings},
  };
  // Written only when set, so decoding the result again finds the key absent rather than null.
  if (ropeScaling) j["rope_scaling"] = encodeRopeScaling(*ropeScaling);
  return j;
}

namespace {
// With scale_depth 1.4 and 40 layers this gives 1.4 / 6.3246, about 0.2214. Both the decoder spec
// and the model's public residualScale take the value from here, so the two cannot differ.
float residualScaleOf(const MiniCPMConfiguration& c) {
  return c.scaleDepth / std::sqrt(static_cast<float>(c.hiddenLayers));
}

DecoderSpec specOf(const MiniCPMConfiguration& c) {
  DecoderSpec s = denseDecoderSpec(c);
  // The configuration has no head size of its own, so it is derived from the hidden size and the
  // head count.
  s.headDim = derivedHeadDim(s.hiddenSize, s.attentionHeads);
  s.residualMultiplier = residualScaleOf(c);
  if (c.scaleEmb != 1.0f) s.embeddingMultiplier = c.scaleEmb;
  // A base of 0 would divide the hidden states by infinity and zero every logit.
  if (c.dimModelBase < 1) throw ModelArchitectureError::outOfRange("dim_model_base", c.dimModelBase, "at least 1");
  // For example, hidden size 2304 over a base of 256 gives 9. Both sides are converted first,
  // because an integer division would drop the fraction.
  const float d = static_cast<float>(c.hiddenSize) / static_cast<float>(c.dimModelBase);
  // A hidden size of 0 gives d = 0, which is not stored as a divisor.
  if (d != 0.0f && d != 1.0f) s.hiddenDivisor = d;
  const int maxPositions = checkedExtent("max_position_embeddings", c.maxPositionEmbeddings);
  checkDecoderSpec(s);  // before the rope factory sees the head size
  s.rope = initializeRope(s.headDim, c.ropeTheta, false, c.ropeScaling, maxPositions);
  return s;
}
}  // namespace

// The base class is built before the members below it, so the spec comes from a free function of c
// and not from the configuration member.
MiniCPMModel::MiniCPMModel(const MiniCPMConfiguration& c)
    : DecoderModel(specOf(c)), configuration(c), residualScale(residualScaleOf(c)) {}

WeightMap MiniCPMModel::sanitize(WeightMap weights) {
  if (configuration.tieWordEmbeddings) weights.erase("lm_head.weight");
  return weights;
}

}  // namespace lm
