// Llama: the rope layer comes from the shared rope factory, the "rope_scaling" block is
// checked while the configuration is decoded, and o_proj takes the attention bias.
#include "lm/models/Llama.h"

namespace lm {

LlamaConfiguration LlamaConfiguration::decode(const JsonReader& r) {
  LlamaConfiguration c;
  c.hiddenSize = r.require<std::int64_t>("hidden_size");
  c.hiddenLayers = r.require<std::int64_t>("num_hidden_layers");
  c.intermediateSize = r.require<std::int64_t>("intermediate_size");
  c.attentionHeads = r.require<std::int64_t>("num_attention_heads");
  c.headDimensions = r.optional<std::int64_t>("head_dim");
  c.rmsNormEps = r.require<float>("rms_norm_eps");
  c.vocabularySize = r.require<std::int64_t>("vocab_size");
  c.kvHeads = r.value<std::int64_t>("num_key_value_heads", c.attentionHeads);
  c.maxPositionEmbeddings = r.optional<std::int64_t>("max_position_embeddings");
  c.ropeTheta = r.value<float>("rope_theta", 10000.0f);
  c.ropeTraditional = r.value<bool>("rope_traditional", false);
  c.ropeScaling = r.optional<RopeScalingConfig>("rope_scaling");
  c.tieWordEmbeddings = r.value<bool>("tie_word_embeddings", true);
  c.attentionBias = r.value<bool>("attention_bias", false);
  c.mlpBias = r.value<bool>("mlp_bias", false);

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
