// Starcoder2: head_dim is always hidden_size / num_attention_heads ("head_dim" is not read);
// the MLP keys are "c_fc" and "c_proj".
#include "lm/models/Starcoder2.h"

namespace lm {

// The four sizes and the key-value head count are required, with no fallback from the latter to
// the attention head count. Every other key has a default, so a record holding just those five
// decodes.
Starcoder2Configuration Starcoder2Configuration::decode(const JsonReader& r) {
  Starcoder2Configuration c;
  c.hiddenSize = r.require<std::int64_t>("hidden_size");
  c.hiddenLayers = r.require<std::int64_t>("num_hidden_layers");
  c.intermediateSize = r.require<std::int64_t>("intermediate_size");
  c.attentionHeads = r.require<std::int64_t>("num_attention_heads");
  c.kvHeads = r.require<std::int64_t>("num_key_value_heads");
  c.maxPositionEmbeddings = r.value<std::int64_t>("max_position_embeddings", 16384);
  c.normEpsilon = r.value<float>("norm_epsilon", 1e-5f);
  c.normType = r.value<std::string>("norm_type", "layer_norm");
  c.vocabularySize = r.value<std::int64_t>("vocab_size", 49152);
  c.ropeTheta = r.value<float>("rope_theta", 100000.0f);
  c.tieWordEmbeddings = r.value<bool>("tie_word_embeddings", true);
  return c;
}

// Every member is written, defaults included, so a record that relied on defaults comes back with
// them spelled out and decodes to the same values.
nlohmann::json Starcoder2Configuration::encode() const {
  nlohmann::json j = {
      {"hidden_size", hiddenSize},
      {"num_hidden_layers", hiddenLayers},
      {"intermediate_size", intermediateSize},
      {"num_attention_heads", attentionHeads},
      {"num_key_value_heads", kvHeads},
      {"max_position_embeddings", maxPositionEmbeddings},
      {"norm_epsilon", normEpsilon},
      {"norm_type", normType},
      {"vocab_size", vocabularySize},
      {"rope_theta", ropeTheta},
      {"tie_word_embeddings", tieWordEmbeddings},
  };
  return j;
}

namespace {
// Translates the configuration into the shared decoder's terms, which is all that sets this
// architecture apart. normType and maxPositionEmbeddings are not passed on.
DecoderSpec specOf(const Starcoder2Configuration& c) {
  DecoderSpec s = denseDecoderSpec(DenseSizes{c.hiddenSize, c.hiddenLayers, c.intermediateSize, c.attentionHeads,
                                              c.kvHeads, c.vocabularySize, c.normEpsilon, c.tieWordEmbeddings});
  // Must be set before the rope is built, which takes this width. A hidden size of 64 with 4 heads
  // gives 16.
  s.headDim = derivedHeadDim(s.hiddenSize, s.attentionHeads);
  s.qkvBias = s.outputBias = s.mlpBias = true;
  s.mlp = MlpKind::geluExact;
  s.mlpInputKey = "c_fc";
  s.mlpOutputKey = "c_proj";
  s.norm = NormKind::layer;
  // One rope goes to the whole decoder, in the non-traditional layout and with a position scale of
  // 1.
  s.rope = std::make_shared<RoPE>(s.headDim, false, c.ropeTheta, 1.0f);
  return s;
}
}  // namespace

Starcoder2Model::Starcoder2Model(const Starcoder2Configuration& c) : DecoderModel(specOf(c)), configuration(c) {}

}  // namespace lm
