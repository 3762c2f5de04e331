// A tokenizer folder: tokenizer.json, then tokenizer_config.json (separated by a "====" line),
// loaded as the cleanup engine loads a model folder, then a fixed text encoded and decoded
// and the chat template, if any, applied.

#include <cstddef>
#include <cstdint>
#include <exception>

#include "fuzz/FuzzInput.h"
#include "lm/tokenizers/ModelTokenizer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static const orvek::fuzz::Scratch scratch;
  auto parts = orvek::fuzz::splitParts(data, size, 2);
  scratch.write("tokenizer.json", parts[0]);
  scratch.write("tokenizer_config.json", parts[1]);
  try {
    auto tokenizer = lm::tokenizers::ModelTokenizer::load(scratch.path());
    auto ids = tokenizer->encode("Hello wörld! 123  <s> café\n\ttabs 🙂 ab", true);
    tokenizer->decode(ids, false);
    tokenizer->decode(ids, true);
    if (tokenizer->hasChatTemplate()) {
      lm::tokenizers::ChatTemplateInput chat;
      chat.messages = nlohmann::ordered_json::parse(R"([{"role": "user", "content": "hi"}])");
      tokenizer->applyChatTemplate(chat);
    }
  } catch (const std::exception&) {
  }
  return 0;
}
