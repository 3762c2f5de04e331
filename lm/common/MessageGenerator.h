#pragma once
// Message generators turn chat messages, or a whole UserInput, into the raw message list a
// chat template renders: one {"role", "content"} dictionary per message. Images and videos
// never appear in it; they reach the model through the input's own lists.
//
//   DefaultMessageGenerator().generate(input);    // every message
//   NoSystemMessageGenerator().generate(input);   // system messages dropped (chat prompts)
//
// Stateless; safe to share between threads.

#include <vector>

#include "lm/common/UserInput.h"

namespace lm {

class MessageGenerator {
 public:
  virtual ~MessageGenerator() = default;
  // text: one user message; raw messages: unchanged; chat: generate(messages).
  virtual std::vector<DynamicDictionary> generate(const UserInput& input) const;
  virtual std::vector<DynamicDictionary> generate(const std::vector<Chat::Message>& messages) const;
  virtual DynamicDictionary generate(const Chat::Message& message) const;
};

class DefaultMessageGenerator : public MessageGenerator {};

class NoSystemMessageGenerator : public MessageGenerator {
 public:
  using MessageGenerator::generate;
  std::vector<DynamicDictionary> generate(const std::vector<Chat::Message>& messages) const override;
};

}  // namespace lm
