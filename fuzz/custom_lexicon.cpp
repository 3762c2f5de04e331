// A custom pronunciation lexicon file, loaded, merged with itself and looked up by its own words.

#include <cstddef>
#include <cstdint>
#include <exception>

#include "fuzz/FuzzInput.h"
#include "speech/kokoro/TtsCustomLexicon.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static const orvek::fuzz::Scratch scratch;
  const auto path = scratch.write("lexicon.txt", data, size);
  try {
    const auto lexicon = kelmora::TtsCustomLexicon::load(path);
    const auto merged = lexicon.merged(lexicon);
    for (const auto& [word, tokens] : merged.entries()) (void)lexicon.phonemes(word + "S");
  } catch (const std::exception&) {
  }
  return 0;
}
