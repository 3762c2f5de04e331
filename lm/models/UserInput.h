#pragma once
// The prompt of one generation and the pieces that turn it into model input: chat messages,
// the message generators that make template messages of them, and the input-processor
// interface that the model context holds.
//
//   UserInput input{.prompt = UserInput::Prompt{"Why is the sky blue?"}};
//   auto messages = DefaultMessageGenerator().generate(input);   // [{"role": "user", ...}]
//   LMInput prepared = processor->prepare(input);
//
// These are the generation runtime's types as far as the text models use them; images,
// videos and resize settings are not carried, since no text model reads them. Plain values
// and stateless generators: safe to share between threads.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "lm/common/LanguageModel.h"
#include "lm/common/Tokenizer.h"
#include "lm/common/UserInputProcessor.h"

namespace lm {

namespace Chat {
struct Message {
  enum class Role { user, assistant, system, tool };
  Role role = Role::user;
  std::string content;

  static Message user(std::string content) { return {Role::user, std::move(content)}; }
  static Message assistant(std::string content) { return {Role::assistant, std::move(content)}; }
  static Message system(std::string content) { return {Role::system, std::move(content)}; }
};
// "user", "assistant", "system", "tool".
const char* rawValue(Message::Role role);
}  // namespace Chat

struct UserInput {
  // A plain text, template messages taken as they are, or chat messages.
  using Prompt = std::variant<std::string, std::vector<Message>, std::vector<Chat::Message>>;
  Prompt prompt;
  std::optional<std::vector<ToolSpec>> tools = std::nullopt;
  std::optional<TemplateContext> additionalContext = std::nullopt;
};

class MessageGenerator {
 public:
  virtual ~MessageGenerator() = default;
  // A text becomes one user message; template messages pass unchanged; chat messages go
  // through generate(messages).
  virtual std::vector<Message> generate(const UserInput& input) const;
  // generate(message) of each, in order.
  virtual std::vector<Message> generate(const std::vector<Chat::Message>& messages) const;
  virtual Message generate(const Chat::Message& message) const = 0;
};

// {"role": <raw role>, "content": <text>} for every message.
class DefaultMessageGenerator : public MessageGenerator {
 public:
  using MessageGenerator::generate;
  Message generate(const Chat::Message& message) const override;
};

// As the default generator, with system messages left out.
class NoSystemMessageGenerator : public DefaultMessageGenerator {
 public:
  using DefaultMessageGenerator::generate;
  std::vector<Message> generate(const std::vector<Chat::Message>& messages) const override;
};

}  // namespace lm
