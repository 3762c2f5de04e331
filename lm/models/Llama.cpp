// Llama: the rope layer comes from the shared rope factory, the "rope_scaling" block is
// checked while the configuration is decoded, and o_proj takes the attention bias.
#include "lm/models/Llama.h"

namespace lm {

LlamaConfiguration LlamaConfiguration::decode(const JsonReader& r) {
  LlamaConfiguration c;
  decodeLlamaKeys(r, c);

  if (c.ropeScaling) {
    std::vector<std::string> path = r.codingPath();
    path.push_back("rope_scaling");
    const auto& scaling = *c.ropeScaling;
    if (!scaling.count("factor")) throw DecodingError::dataCorrupted(path, "rope_scaling must contain 'factor'");
    auto type = scaling.find("type");
    if (type == scaling.end()) type = scaling.find("rope_type");
    if (type == scaling.end()) {
      throw DecodingError::dataCorrupted(path, "rope_scaling must contain either 'type' or 'rope_type'");
    }
    if (const std::string* name = type->second.stringValue()) {
      if (*name != "linear" && *name != "dynamic" && *name != "llama3") {
        throw DecodingError::dataCorrupted(path,
                                           "rope_scaling 'type' currently only supports 'linear', 'dynamic', or 'llama3'");
      }
    }
  }
  return c;
}

namespace {
DecoderSpec specOf(const LlamaConfiguration& c) {
  DecoderSpec s = denseDecoderSpec(c);
  s.headDim = headDimOr(c.headDimensions, s.hiddenSize, s.attentionHeads);
  s.qkvBias = c.attentionBias;
  s.outputBias = c.attentionBias;
  s.mlpBias = c.mlpBias;
  const auto maxPositions = optionalExtent("max_position_embeddings", c.maxPositionEmbeddings);
  checkDecoderSpec(s);  // before the rope factory sees the head size
  s.rope = initializeRope(s.headDim, c.ropeTheta, c.ropeTraditional, c.ropeScaling, maxPositions);
  return s;
}
}  // namespace

LlamaModel::LlamaModel(const LlamaConfiguration& c) : DecoderModel(specOf(c)) {}

WeightMap LlamaModel::sanitize(WeightMap weights) { return withoutRotaryFrequencies(std::move(weights)); }

std::shared_ptr<MessageGenerator> LlamaModel::messageGenerator(const Tokenizer& tokenizer) {
  Message probe = Message::object();
  probe["role"] = "system";
  probe["content"] = "test";
  try {
    (void)tokenizer.applyChatTemplate({probe});
  } catch (...) {
    return std::make_shared<NoSystemMessageGenerator>();
  }
  return std::make_shared<DefaultMessageGenerator>();
}

}  // namespace lm
