// Ernie 4.5: "rope_scaling" and "rope_traditional" are not read; the rotation pairs adjacent
// features.
#include "lm/models/Ernie45.h"

namespace lm {

// Reads the configuration, writes it back under the same keys, and turns it into the spec from
// which the shared decoder is built. Control runs from decode to the model constructor, which
// hands specOf's result to DecoderModel; the forward pass is inherited from there. The reader
// requires each key, so the zero defaults of the record do not stand in for an absent one.
Ernie45Configuration Ernie45Configuration::decode(const JsonReader& r) {
  Ernie45Configuration c;
  c.hiddenSize = r.require<std::int64_t>("hidden_size");
  c.intermediateSize = r.require<std::int64_t>("intermediate_size");
  c.maxPositionEmbeddings = r.require<std::int64_t>("max_position_embeddings");
  c.numAttentionHeads = r.require<std::int64_t>("num_attention_heads");
  c.numKeyValueHeads = r.require<std::int64_t>("num_key_value_heads");
  c.headDim = r.require<std::int64_t>("head_dim");
  c.numHiddenLayers = r.require<std::int64_t>("num_hidden_layers");
  c.rmsNormEps = r.require<float>("rms_norm_eps");
  c.vocabularySize = r.require<std::int64_t>("vocab_size");
  c.ropeTheta = r.require<float>("rope_theta");
  c.useBias = r.require<bool>("use_bias");
  c.tieWordEmbeddings = r.require<bool>("tie_word_embeddings");
  return c;
}

nlohmann::json Ernie45Configuration::encode() const {
  nlohmann::json j = {
      {"hidden_size", hiddenSize},
      {"intermediate_size", intermediateSize},
      {"max_position_embeddings", maxPositionEmbeddings},
      {"num_attention_heads", numAttentionHeads},
      {"num_key_value_heads", numKeyValueHeads},
      {"head_dim", headDim},
      {"num_hidden_layers", numHiddenLayers},
      {"rms_norm_eps", rmsNormEps},
      {"vocab_size", vocabularySize},
      {"rope_theta", ropeTheta},
      {"use_bias", useBias},
      {"tie_word_embeddings", tieWordEmbeddings},
  };
  return j;
}

namespace {
DecoderSpec specOf(const Ernie45Configuration& c) {
  // The 64-bit sizes go in together; the head size is then set separately below, since DenseSizes
  // is given no head_dim here.
  DecoderSpec s = denseDecoderSpec(DenseSizes{c.hiddenSize, c.numHiddenLayers, c.intermediateSize, c.numAttentionHeads,
                                              c.numKeyValueHeads, c.vocabularySize, c.rmsNormEps, c.tieWordEmbeddings});
  s.headDim = checkedExtent("head_dim", c.headDim);
  // One flag drives the query/key/value, output and MLP biases, so they cannot be switched
  // separately from the configuration.
  s.qkvBias = s.outputBias = s.mlpBias = c.useBias;
  const int maxPositions = checkedExtent("max_position_embeddings", c.maxPositionEmbeddings);
  checkDecoderSpec(s);  // before the rope factory sees the head size
  // The literal true selects the adjacent-pair rotation, and nullopt means no frequency scaling is
  // passed on.
  s.rope = initializeRope(s.headDim, c.ropeTheta, true, std::nullopt, maxPositions);
  return s;
}
}  // namespace

Ernie45Model::Ernie45Model(const Ernie45Configuration& c) : DecoderModel(specOf(c)) {}

}  // namespace lm
