/*
 * Feeds a long prompt through the model in windows, so that only the tail is left for the caller
 * to turn into logits.
 */
#include "lm/models/LLMModel.h"

#include "lm/models/ModelArchitectureError.h"
#include "platform/mlx/Ops.h"
#include "platform/mlx/Transforms.h"

namespace lm {

namespace {
// The prefill chunk gets a leading batch axis when the prompt is one-dimensional.
mx::Array batched(const mx::Array& a) { return a.ndim() == 1 ? mx::expandDims(a, 0) : a; }
}  // namespace

PrepareResult LLMModel::prepare(const LMInput& input, KVCacheList& cache, std::optional<int> windowSize) {
  const int step = windowSize.value_or(512);
  if (step < 1) throw ModelArchitectureError::outOfRange("windowSize", step, "at least 1");
  LMInput::Text y = input.text;
  // The strict comparison leaves at least one token of a non-empty prompt: with a step of 512,
  // 1200 tokens leave 176 and 1024 leave 512.
  while (static_cast<std::int64_t>(y.tokens.size()) > step) {
    LMInput::Text part = y.slice(0, step);
    LMInput::Text chunk{batched(part.tokens), std::nullopt};
    if (part.mask) chunk.mask = batched(*part.mask);
    forward(chunk, cache.empty() ? nullptr : &cache, std::nullopt);  // logits are never evaluated
    std::vector<mx::Array> state;
    for (const auto& c : cache) {
      for (auto& a : c->innerState()) state.push_back(a);
    }
    // Arrays are lazy, so without this each window's graph would stay pending and grow with the
    // prompt.
    if (!state.empty()) mx::eval(state);
    y = y.slice(step, y.tokens.shape(-1));
  }
  return y;
}

std::shared_ptr<MessageGenerator> LLMModel::messageGenerator(const Tokenizer&) {
  return std::make_shared<DefaultMessageGenerator>();
}

}  // namespace lm
