#pragma once
// The text models' input processor: renders the conversation with the tokenizer's chat
// template, passing tools and extra template values; without a template it warns on
// standard error and encodes the messages' texts as plain text.
//
//   LLMUserInputProcessor processor(tokenizer, configuration, messageGenerator);
//   LMInput input = processor.prepare(UserInput{.prompt = "Hello"});   // tokens [n]
//
// Immutable; several prepare calls may run at once as far as the tokenizer allows.

#include <memory>

#include "lm/common/ModelConfiguration.h"
#include "lm/common/Tokenizer.h"
#include "lm/models/UserInput.h"

namespace lm {

class LLMUserInputProcessor : public UserInputProcessor {
 public:
  LLMUserInputProcessor(std::shared_ptr<const Tokenizer> tokenizer, ModelConfiguration configuration,
                        std::shared_ptr<const MessageGenerator> messageGenerator)
      : tokenizer_(std::move(tokenizer)),
        configuration_(std::move(configuration)),
        messageGenerator_(std::move(messageGenerator)) {}

  // Token ids as a one-dimensional int32 array, no mask, no image or video. Template failures
  // other than a missing template pass through unchanged.
  LMInput prepare(const UserInput& input) override;

  // The warning written (with a line feed) on every call that falls back to plain text.
  static const char* missingChatTemplateWarning();

 private:
  std::shared_ptr<const Tokenizer> tokenizer_;
  ModelConfiguration configuration_;  // kept for the context; not read
  std::shared_ptr<const MessageGenerator> messageGenerator_;
};

}  // namespace lm
