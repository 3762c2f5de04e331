// Granite: the embedding multiplier applies always (1 included); the residual multiplier
// scales the sub-layer outputs, never the residual stream.
#include "lm/models/Granite.h"

#include <cmath>

#include "lm/models/ModelArchitectureError.h"

namespace lm {

// Translates the configuration into the decoder kit's terms; no tensor is computed here, since
// DecoderModel supplies the forward pass. JSON is read into the record by decode, specOf checks
// and converts that record into a DecoderSpec, and the constructor hands the spec to the base
// class. A new setting therefore has to go through decode, encode and specOf to have an effect and
// survive a round trip.
GraniteConfiguration GraniteConfiguration::decode(const JsonReader& r) {
  GraniteConfiguration c;
  c.hiddenSize = r.require<std::int64_t>("hidden_size");
  c.hiddenLayers = r.require<std::int64_t>("num_hidden_layers");
  c.intermediateSize = r.require<std::int64_t>("intermediate_size");
  c.attentionHeads = r.require<std::int64_t>("num_attention_heads");
  c.rmsNormEps = r.require<float>("rms_norm_eps");
  c.vocabularySize = r.require<std::int64_t>("vocab_size");
  c.logitsScaling = r.require<float>("logits_scaling");
  c.attentionMultiplier = r.require<float>("attention_multiplier");
  c.embeddingMultiplier = r.require<float>("embedding_multiplier");
  c.residualMultiplier = r.require<float>("residual_multiplier");
  c.maxPositionEmbeddings = r.require<std::int64_t>("max_position_embeddings");
  c.kvHeads = r.require<std::int64_t>("num_key_value_heads");
  c.attentionBias = r.require<bool>("attention_bias");
  c.mlpBias = r.require<bool>("mlp_bias");
  c.ropeTheta = r.value<float>("rope_theta", 10000000.0f);
  c.ropeScaling = r.optional<RopeScalingConfig>("rope_scaling");
  c.tieWordEmbeddings = r.require<bool>("tie_word_embeddings");
  return c;
}

// Writes each key that decode requires, and "rope_theta" even when it came from the default, so
// the result can be decoded again.
nlohmann::json GraniteConfiguration::encode() const {
  nlohmann::json j = {
      {"hidden_size", hiddenSize},
      {"num_hidden_layers", hiddenLayers},
      {"intermediate_size", intermediateSize},
      {"num_attention_heads", attentionHeads},
      {"rms_norm_eps", rmsNormEps},
      {"vocab_size", vocabularySize},
      {"logits_scaling", logitsScaling},
      {"attention_multiplier", attentionMultiplier},
      {"embedding_multiplier", embeddingMultiplier},
      {"residual_multiplier", residualMultiplier},
      {"max_position_embeddings", maxPositionEmbeddings},
      {"num_key_value_heads", kvHeads},
      {"attention_bias", attentionBias},
      {"mlp_bias", mlpBias},
      {"rope_theta", ropeTheta},
      {"tie_word_embeddings", tieWordEmbeddings},
  };
  if (ropeScaling) j["rope_scaling"] = encodeRopeScaling(*ropeScaling);
  return j;
}

namespace {
DecoderSpec specOf(const GraniteConfiguration& c) {
  DecoderSpec s = denseDecoderSpec(c);
  s.headDim = derivedHeadDim(s.hiddenSize, s.attentionHeads);
  s.qkvBias = s.outputBias = c.attentionBias;
  s.mlpBias = c.mlpBias;
  s.scale = c.attentionMultiplier;
  s.embeddingMultiplier = c.embeddingMultiplier;
  s.residualMultiplier = c.residualMultiplier;
  // The division by this value is why 0 is refused. NaN compares unequal to 0 and gets past the
  // first test, so isfinite is needed to catch it.
  if (c.logitsScaling == 0.0f || !std::isfinite(c.logitsScaling)) {
    throw ModelArchitectureError::invalidValue("logits_scaling", c.logitsScaling,
                                               "a finite number other than 0");
  }
  s.logitDivisor = c.logitsScaling;
  const int maxPositions = checkedExtent("max_position_embeddings", c.maxPositionEmbeddings);
  checkDecoderSpec(s);  // before the rope factory sees the head size
  s.rope = initializeRope(s.headDim, c.ropeTheta, false, c.ropeScaling, maxPositions);
  return s;
}
}  // namespace

// The base is built before the members, so specOf has to read the argument c; the configuration
// member does not exist yet. A failed check thus throws before any member is constructed.
GraniteModel::GraniteModel(const GraniteConfiguration& c)
    : DecoderModel(specOf(c)), configuration(c), logitsScaling(c.logitsScaling) {}

}  // namespace lm
