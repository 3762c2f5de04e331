// An ARPA n-gram file, loaded as the beam-search decoder's word language model and scored on a
// few words it may or may not hold.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include "fuzz/FuzzInput.h"
#include "speech/vocabulary/ARPALanguageModel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static const orvek::fuzz::Scratch scratch;
  auto path = scratch.write("words.arpa", data, size);
  try {
    const auto lm = kelmora::ARPALanguageModel::load(path);
    volatile float total = 0;
    for (const auto& [word, entry] : lm.unigrams) total = total + lm.score(word, std::nullopt);
    for (const auto& [prev, next] : lm.bigrams)
      for (const auto& [word, entry] : next) total = total + lm.score(word, prev);
    total = total + lm.score("york", std::string("new")) + lm.score("", std::string("<s>"));
  } catch (const std::exception&) {
  }
  return 0;
}
