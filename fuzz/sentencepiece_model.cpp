// A SentencePiece "tokenizer.model", parsed and, when it parses, used to encode a few texts.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "speech/pocket/SentencePieceTokenizer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  try {
    const kelmora::SentencePieceTokenizer tokenizer(bytes);
    for (std::string_view text : {"", " ", "Hello world.", "a\tb  c\n\xC3\xA9t\xC3\xA9 \xE2\x96\x81"})
      (void)tokenizer.encode(text);
    (void)tokenizer.encode(bytes.substr(0, 256));
  } catch (const kelmora::SentencePieceProto::ParseError&) {
  }
  return 0;
}
