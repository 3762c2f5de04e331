// Kokoro's "vocab_index.json", parsed as a downloaded or cached file is.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "speech/kokoro/KokoroVocabulary.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static const kelmora::AppLogger logger("fuzz");
  try {
    kelmora::KokoroVocabulary::parse(std::string(reinterpret_cast<const char*>(data), size), "vocab_index.json", logger);
  } catch (const std::exception&) {
  }
  return 0;
}
