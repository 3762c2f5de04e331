/*
 * Turns user input into a one-dimensional array of token ids. The message generator first produces
 * structured messages, which the tokenizer renders through its chat template; if that call throws
 * TokenizerError, the messages' texts are joined and encoded instead.
 */
#include "lm/models/LLMUserInputProcessor.h"

#include <string>
#include <vector>

#include "platform/log/SystemLog.h"
#include "platform/mlx/Array.h"

namespace lm {

const char* LLMUserInputProcessor::missingChatTemplateWarning() {
  return "No chat template was included or provided, so converting messages to simple text format. This is not "
         "optimal for model performance, so applications should provide a chat template if none is included with "
         "the model.";
}

LMInput LLMUserInputProcessor::prepare(const UserInput& input) {
  const std::vector<Message> messages = messageGenerator_->generate(input);
  std::vector<TokenId> ids;
  try {
    ids = tokenizer_->applyChatTemplate(messages, input.tools, input.additionalContext);
  } catch (const TokenizerError&) {
    // Standard output carries protocol lines only, so the warning goes to standard error
    // (and the journal).
    const std::string warning = missingChatTemplateWarning();
    platformlog::journalWrite(platformlog::Priority::warning, "lm", "LLMUserInputProcessor", warning);
    platformlog::writeStandardError(warning + "\n");
    std::string text;
    bool first = true;
    for (const auto& m : messages) {
      // Messages without string content are skipped, and roles and tools are not carried into the
      // plain text.
      if (!m.is_object()) continue;
      auto it = m.find("content");
      if (it == m.end() || !it->is_string()) continue;
      // The separator depends on text already taken, not on position, so a skipped message leaves
      // no gap: "Hi", a skipped one and "Bye" give "Hi\n\nBye".
      if (!first) text += "\n\n";
      text += it->get<std::string>();
      first = false;
    }
    ids = tokenizer_->encode(text);
  }
  std::vector<std::int32_t> tokens(ids.begin(), ids.end());
  return LMInput(mx::Array(tokens.data(), tokens.size(), {static_cast<int>(tokens.size())}, mx::int32));
}

}  // namespace lm
