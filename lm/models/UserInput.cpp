/*
 * Turns a prompt into the role and content messages handed on for generation. Plain text becomes a
 * single user message and joins the chat path, while ready-made messages bypass the generators
 * altogether.
 */
#include "lm/models/UserInput.h"

namespace lm {

const char* Chat::rawValue(Message::Role role) {
  switch (role) {
    case Message::Role::user: return "user";
    case Message::Role::assistant: return "assistant";
    case Message::Role::system: return "system";
    case Message::Role::tool: return "tool";
  }
  // Reached only by a value outside the enumerators.
  return "user";
}

std::vector<Message> MessageGenerator::generate(const UserInput& input) const {
  if (const auto* text = std::get_if<std::string>(&input.prompt)) {
    return generate(std::vector<Chat::Message>{Chat::Message::user(*text)});
  }
  // Returned as they are, so system entries stay in even with a generator that drops them from
  // chats.
  if (const auto* messages = std::get_if<std::vector<Message>>(&input.prompt)) return *messages;
  return generate(std::get<std::vector<Chat::Message>>(input.prompt));
}

std::vector<Message> MessageGenerator::generate(const std::vector<Chat::Message>& messages) const {
  std::vector<Message> out;
  out.reserve(messages.size());
  for (const auto& m : messages) out.push_back(generate(m));
  return out;
}

Message DefaultMessageGenerator::generate(const Chat::Message& message) const {
  Message out = Message::object();
  out["role"] = Chat::rawValue(message.role);
  out["content"] = message.content;
  return out;
}

std::vector<Message> NoSystemMessageGenerator::generate(const std::vector<Chat::Message>& messages) const {
  std::vector<Message> out;
  for (const auto& m : messages) {
    // The qualified call fixes the default message form. A chat of system messages alone gives an
    // empty list.
    if (m.role != Chat::Message::Role::system) out.push_back(DefaultMessageGenerator::generate(m));
  }
  return out;
}

}  // namespace lm
