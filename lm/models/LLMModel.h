#pragma once
// The interface every text-model architecture implements: the language-model interface, the
// adapter interface and the choice of message generator, with the defaults they share.
//
//   auto rest = std::get<LMInput::Text>(model.prepare(input, caches, 512));  // chunked prefill
//   auto logits = model(rest.tokens.reshape(...), &caches);
//
// Not thread-safe: one forward call at a time (the model container serialises use).

#include <memory>
#include <optional>

#include "lm/common/LanguageModel.h"
#include "lm/common/Tokenizer.h"
#include "lm/models/UserInput.h"

namespace lm {

class LLMModel : public LanguageModel, public LoRAModel {
 public:
  // Runs whole windows of the prompt through the model into the caches, evaluating the caches
  // after each window and never the window's logits, and returns the last 1 to `windowSize`
  // tokens (all of a prompt that fits one window). The window defaults to 512; a window
  // below 1 throws ModelArchitectureError.
  PrepareResult prepare(const LMInput& input, KVCacheList& cache, std::optional<int> windowSize) override;
  // A DefaultMessageGenerator; the tokenizer is not consulted.
  virtual std::shared_ptr<MessageGenerator> messageGenerator(const Tokenizer& tokenizer);
};

}  // namespace lm
