// Llama: the rope layer comes from the shared rope factory, the "rope_scaling" block is
// checked while the configuration is decoded, and o_proj takes the attention bias.
#include "lm/models/Llama.h"

namespace lm {

LlamaConfiguration LlamaConfiguration::decode(const JsonReader& r) {
  LlamaConfiguration c;
  decodeLlamaKeys(r, c);

  checkRopeScalingKinds(r, c.ropeScaling);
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
  return probedMessageGenerator(tokenizer);
}

}  // namespace lm
