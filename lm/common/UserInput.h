#pragma once
// What a caller hands to a model before tokenisation: the prompt (plain text, raw message
// dictionaries or chat messages), its images and videos, tool schemas, extra template values
// and image-processing options. A model's UserInputProcessor turns it into LMInput.
//
//   UserInput input(std::vector{Chat::Message::system(rules), Chat::Message::user(text)});
//   input.tools = schemas;
//   LMInput tokens = processor.prepare(input);
//
// With a chat prompt, `images` and `videos` are the messages' lists joined in message order;
// every way of setting a chat prompt re-gathers them. Plain values.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "lm/common/ChatMessage.h"
#include "lm/common/JSONValue.h"
#include "lm/common/UserInputProcessor.h"

namespace lm {

struct UserInput {
  struct Text {
    std::string text;
  };
  // text, raw message dictionaries (passed through unchanged), or chat messages.
  using Prompt = std::variant<Text, std::vector<DynamicDictionary>, std::vector<Chat::Message>>;

  struct Size {
    double width = 0;
    double height = 0;
  };
  struct Processing {
    std::optional<Size> resize;  // none: images keep their size
  };

  // A chat prompt of one user message carrying the images and videos.
  explicit UserInput(const std::string& prompt, std::vector<UserInputImage> images = {},
                     std::vector<UserInputVideo> videos = {},
                     std::optional<std::vector<DynamicDictionary>> tools = std::nullopt,
                     std::optional<DynamicDictionary> additionalContext = std::nullopt);
  // Raw message dictionaries; images and videos as given.
  UserInput(std::vector<DynamicDictionary> messages, std::vector<UserInputImage> images,
            std::vector<UserInputVideo> videos = {},
            std::optional<std::vector<DynamicDictionary>> tools = std::nullopt,
            std::optional<DynamicDictionary> additionalContext = std::nullopt);
  // Any prompt; the lists are ignored for a chat prompt, whose media come from its messages.
  UserInput(Prompt prompt, std::vector<UserInputImage> images, std::vector<UserInputVideo> videos,
            Processing processing, std::optional<std::vector<DynamicDictionary>> tools = std::nullopt,
            std::optional<DynamicDictionary> additionalContext = std::nullopt);
  // Chat messages; media gathered from them.
  explicit UserInput(std::vector<Chat::Message> chat, Processing processing = {},
                     std::optional<std::vector<DynamicDictionary>> tools = std::nullopt,
                     std::optional<DynamicDictionary> additionalContext = std::nullopt);

  const Prompt& prompt() const { return prompt_; }
  // A chat prompt replaces `images` and `videos` with its messages' media; others keep them.
  void setPrompt(Prompt prompt);

  std::vector<UserInputImage> images;
  std::vector<UserInputVideo> videos;
  std::optional<std::vector<DynamicDictionary>> tools;
  std::optional<DynamicDictionary> additionalContext;
  Processing processing;

 private:
  void gatherMedia();
  Prompt prompt_;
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
