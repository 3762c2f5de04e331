// NanoChat: every norm of the kit weightless, the q/k norms after the negated-table rotation,
// and the cap as a float32 array, so capped logits are float32.
#include "lm/models/NanoChat.h"

namespace lm {

NanoChatConfiguration NanoChatConfiguration::decode(const JsonReader& r) {
  NanoChatConfiguration c;
  c.modelType = r.value<std::string>("model_type", "nanochat");
  c.hiddenSize = r.require<std::int64_t>("hidden_size");
  c.hiddenLayers = r.require<std::int64_t>("num_hidden_layers");
  c.attentionHeads = r.require<std::int64_t>("num_attention_heads");
  // Falls back to the head count read just above, which must therefore come first: 8 heads without
  // the key give 8 key-value heads, so no sharing.
  c.kvHeads = r.value<std::int64_t>("num_key_value_heads", c.attentionHeads);
  c.vocabularySize = r.require<std::int64_t>("vocab_size");
  c.maxPositionEmbeddings = r.require<std::int64_t>("max_position_embeddings");
  c.intermediateSize = r.require<std::int64_t>("intermediate_size");
  c.ropeTheta = r.value<float>("rope_theta", 10000.0f);
  c.rmsNormEps = r.value<float>("rms_norm_eps", 1e-5f);
  c.logitsSoftcap = r.value<float>("logits_softcap", 15.0f);
  return c;
}

// Writes the same keys that decode reads. tieWordEmbeddings is in neither, so it keeps its initial
// false through a round trip.
nlohmann::json NanoChatConfiguration::encode() const {
  return {{"model_type", modelType},
          {"hidden_size", hiddenSize},
          {"num_hidden_layers", hiddenLayers},
          {"num_attention_heads", attentionHeads},
          {"num_key_value_heads", kvHeads},
          {"vocab_size", vocabularySize},
          {"max_position_embeddings", maxPositionEmbeddings},
          {"intermediate_size", intermediateSize},
          {"rope_theta", ropeTheta},
          {"rms_norm_eps", rmsNormEps},
          {"logits_softcap", logitsSoftcap}};
}

namespace {
// Starts from the shared dense settings and overrides what differs. The key strings become parts
// of the parameter names, so changing one stops the checkpoint's tensors from matching.
DecoderSpec specOf(const NanoChatConfiguration& c) {
  DecoderSpec s = denseDecoderSpec(c);
  s.headDim = derivedHeadDim(s.hiddenSize, s.attentionHeads);
  s.norm = NormKind::weightless;
  s.normalizeEmbeddings = true;
  s.queryKeyNorm = QueryKeyNorm::perHeadAfterRope;
  s.queryKeyNormKind = NormKind::weightless;
  s.mlp = MlpKind::squaredRelu;
  s.mlpInputKey = "c_fc";
  s.mlpOutputKey = "c_proj";
  s.outputProjectionKey = "c_proj";
  s.keys.inner = "transformer";
  s.keys.embedding = "wte";
  s.keys.layers = "h";
  s.keys.attention = "attn";
  s.keys.query = "c_q";
  s.keys.key = "c_k";
  s.keys.value = "c_v";
  // A cap of 0, a negative one or NaN fails this test and leaves the spec's cap settings as
  // denseDecoderSpec set them.
  if (c.logitsSoftcap > 0.0f) {
    s.logitSoftcap = c.logitsSoftcap;
    s.float32Softcap = true;
  }
  checkDecoderSpec(s);  // before the rope sees the head size
  s.rope = std::make_shared<NegatedTableRoPE>(s.headDim, c.ropeTheta);
  return s;
}
}  // namespace

// The base class is built first, so a configuration refused in specOf throws before the copy is
// stored.
NanoChatModel::NanoChatModel(const NanoChatConfiguration& c) : DecoderModel(specOf(c)), configuration(c) {}

}  // namespace lm
