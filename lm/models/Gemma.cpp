// Gemma: the embedding multiplier is sqrt(hidden) in float32; logits are the final hidden
// states times the embedding matrix transposed.
#include "lm/models/Gemma.h"

#include <cmath>

namespace lm {

// The two rope settings stay optional instead of being filled with defaults here, so encode can
// write back just the keys that were present.
GemmaConfiguration GemmaConfiguration::decode(const JsonReader& r) {
  GemmaConfiguration c;
  c.modelType = r.require<std::string>("model_type");
  decodeGemmaSizes(r, c);
  c.ropeThetaValue = r.optional<float>("rope_theta");
  c.ropeTraditionalValue = r.optional<bool>("rope_traditional");
  return c;
}

nlohmann::json GemmaConfiguration::encode() const {
  nlohmann::json j = nlohmann::json::object();
  j["model_type"] = modelType;
  encodeGemmaSizes(*this, j);
  if (ropeThetaValue) j["rope_theta"] = *ropeThetaValue;
  if (ropeTraditionalValue) j["rope_traditional"] = *ropeTraditionalValue;
  return j;
}

// Starts from the dense spec and overrides it, so the order matters. The head size is taken from
// its own setting after a range check. For a hidden size of 2048 the multiplier is about 45.25.
DecoderSpec gemmaDecoderSpec(const DenseSizes& sizes, std::int64_t headDim, MlpKind mlp) {
  DecoderSpec s = denseDecoderSpec(sizes);
  s.headDim = checkedExtent("head_dim", headDim);
  s.norm = NormKind::gemma;
  s.queryKeyNormKind = NormKind::gemma;
  s.mlp = mlp;
  s.embeddingMultiplier = std::sqrt(static_cast<float>(s.hiddenSize));
  return s;
}

namespace {
DecoderSpec specOf(const GemmaConfiguration& c) {
  DecoderSpec s = gemmaDecoderSpec({c.hiddenSize, c.hiddenLayers, c.intermediateSize, c.attentionHeads, c.kvHeads,
                                    c.vocabularySize, c.rmsNormEps, true},
                                   c.headDimensions, MlpKind::gatedGeluExact);
  // Built after the spec because it uses the checked head size stored there.
  s.rope = std::make_shared<RoPE>(s.headDim, c.ropeTraditional(), c.ropeTheta(), 1.0f);
  return s;
}
}  // namespace

// The base is constructed before the configuration member, so the spec has to be made from the
// parameter c.
GemmaModel::GemmaModel(const GemmaConfiguration& c) : DecoderModel(specOf(c)), configuration(c) {}

// The tokenizer is ignored: the choice of generator does not depend on it.
std::shared_ptr<MessageGenerator> GemmaModel::messageGenerator(const Tokenizer&) {
  return std::make_shared<NoSystemMessageGenerator>();
}

}  // namespace lm
