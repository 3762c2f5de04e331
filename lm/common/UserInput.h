#pragma once
// What a caller hands to a model before tokenisation: the prompt (plain text, raw message
// dictionaries or chat messages), its images and videos, tool schemas, extra template values
// and image-processing options. A model's UserInputProcessor turns it into LMInput.
//
//   auto input = UserInput::fromChat({Chat::Message::system(rules), Chat::Message::user(text)});
//   UserInput plain{.prompt = std::string("Why is the sky blue?")};
//   LMInput tokens = processor.prepare(input);
//
// With a chat prompt, `images` and `videos` are the messages' lists joined in message order:
// the factories and setPrompt() gather them (a prompt assigned directly is taken as it is).
// Plain values.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "lm/common/ChatMessage.h"
#include "lm/common/JSONValue.h"
#include "lm/common/UserInputProcessor.h"

namespace lm {

struct UserInputSize {
  double width = 0;
  double height = 0;
};

// Image-processing options; only model-specific processors read them.
struct UserInputProcessing {
  std::optional<UserInputSize> resize = std::nullopt;  // none: images keep their size
};

struct UserInput {
  // Plain text, raw message dictionaries (passed through unchanged), or chat messages.
  using Prompt = std::variant<std::string, std::vector<DynamicDictionary>, std::vector<Chat::Message>>;
  using Size = UserInputSize;
  using Processing = UserInputProcessing;

  Prompt prompt = std::string();
  std::vector<UserInputImage> images = {};
  std::vector<UserInputVideo> videos = {};
  std::optional<std::vector<DynamicDictionary>> tools = std::nullopt;
  std::optional<DynamicDictionary> additionalContext = std::nullopt;
  Processing processing = {};

  // A chat prompt of one user message carrying the images and videos.
  static UserInput fromText(const std::string& prompt, std::vector<UserInputImage> images = {},
                            std::vector<UserInputVideo> videos = {},
                            std::optional<std::vector<DynamicDictionary>> tools = std::nullopt,
                            std::optional<DynamicDictionary> additionalContext = std::nullopt);
  // Raw message dictionaries; images and videos as given.
  static UserInput fromMessages(std::vector<DynamicDictionary> messages, std::vector<UserInputImage> images = {},
                                std::vector<UserInputVideo> videos = {},
                                std::optional<std::vector<DynamicDictionary>> tools = std::nullopt,
                                std::optional<DynamicDictionary> additionalContext = std::nullopt);
  // Any prompt; the lists are ignored for a chat prompt, whose media come from its messages.
  static UserInput fromPrompt(Prompt prompt, std::vector<UserInputImage> images, std::vector<UserInputVideo> videos,
                              Processing processing, std::optional<std::vector<DynamicDictionary>> tools = std::nullopt,
                              std::optional<DynamicDictionary> additionalContext = std::nullopt);
  // Chat messages; media gathered from them.
  static UserInput fromChat(std::vector<Chat::Message> chat, Processing processing = {},
                            std::optional<std::vector<DynamicDictionary>> tools = std::nullopt,
                            std::optional<DynamicDictionary> additionalContext = std::nullopt);

  // A chat prompt replaces `images` and `videos` with its messages' media; others keep them.
  void setPrompt(Prompt newPrompt);
};

// The prompt as text: the string; each dictionary's JSON joined by "\n"; or the messages'
// contents joined by "\n".
std::string describe(const UserInput::Prompt& prompt);

// Fills the processor slot of a context built around an already tokenised prompt.
class StandInUserInputProcessor : public UserInputProcessor {
 public:
  // Always throws UserInputError::notImplemented().
  LMInput prepare(const UserInput& input) override;
};

}  // namespace lm
