/*
 * Converts user input into role and content dictionaries. Text and chat input both pass through
 * the overload taking a message list, which is virtual, so a subclass that filters there affects
 * both. Raw dictionaries skip that path.
 */
#include "lm/common/MessageGenerator.h"

namespace lm {

std::vector<DynamicDictionary> MessageGenerator::generate(const UserInput& input) const {
  const auto& prompt = input.prompt;
  if (const auto* text = std::get_if<std::string>(&prompt)) {
    return generate(std::vector<Chat::Message>{Chat::Message::user(*text)});
  }
  // Returned without filtering, so system entries in a raw list survive even in
  // NoSystemMessageGenerator.
  if (const auto* raw = std::get_if<std::vector<DynamicDictionary>>(&prompt)) return *raw;
  return generate(std::get<std::vector<Chat::Message>>(prompt));
}

std::vector<DynamicDictionary> MessageGenerator::generate(const std::vector<Chat::Message>& messages) const {
  std::vector<DynamicDictionary> out;
  out.reserve(messages.size());
  for (const auto& m : messages) out.push_back(generate(m));
  return out;
}

DynamicDictionary MessageGenerator::generate(const Chat::Message& message) const {
  DynamicDictionary d = DynamicDictionary::object();
  d["role"] = Chat::toString(message.role);
  d["content"] = message.content;
  return d;
}

std::vector<DynamicDictionary> NoSystemMessageGenerator::generate(const std::vector<Chat::Message>& messages) const {
  std::vector<DynamicDictionary> out;
  for (const auto& m : messages) {
    // The qualified call bypasses virtual dispatch and uses the base conversion.
    if (m.role != Chat::Role::system) out.push_back(MessageGenerator::generate(m));
  }
  return out;
}

}  // namespace lm
