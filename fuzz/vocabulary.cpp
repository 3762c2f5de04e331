// A custom vocabulary file, read both as the JSON form and as the plain-text form
// ("term: alias, alias" a line) that vocab-boost and stream-transcribe accept.

#include <cstddef>
#include <cstdint>
#include <exception>

#include "fuzz/FuzzInput.h"
#include "speech/vocabulary/CustomVocabulary.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static const orvek::fuzz::Scratch scratch;
  auto path = scratch.write("vocabulary", data, size);
  try {
    kelmora::CustomVocabularyContext::load(path);
  } catch (const std::exception&) {
  }
  try {
    kelmora::CustomVocabularyContext::loadFromSimpleFormat(path);
  } catch (const std::exception&) {
  }
  return 0;
}
