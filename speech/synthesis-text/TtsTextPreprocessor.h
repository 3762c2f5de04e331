#pragma once
// Turns the raw text of a synthesis request into the text Kokoro reads aloud, with the
// pronunciations the request pins to words: SSML, clock times, currency, decimals, units,
// common abbreviations, alias links «[text](alias)», phonetic spans «[word](/phonemes/)» and
// whole numbers.
//
//   auto r = TtsTextPreprocessor::preprocessDetailed("It costs $5.99");
//   // r.text == "It costs five dollars and ninety-nine cents"
//
// A namespace of pure functions over fixed tables built once; never fails, never logs, safe
// from any thread. What a step cannot read stays as written.

#include <string>
#include <vector>

#include "speech/synthesis-text/TtsPreprocessingResult.h"

namespace kelmora {

class TtsTextPreprocessor {
 public:
  TtsTextPreprocessor() = delete;
  static TtsPreprocessingResult preprocessDetailed(const std::string& text);

  // Equal indexes put the SSML override first.
  static std::vector<TtsPhoneticOverride> mergePhoneticOverrides(const std::vector<TtsPhoneticOverride>& ssmlOverrides,
                                                                 const std::vector<TtsPhoneticOverride>& markdownOverrides);
  // The plural of a unit name ("inches", "feet", "liters"); names that are plural already
  // ("pounds", "degrees Celsius") stay.
  static std::string pluralize(const std::string& name);
};

}  // namespace kelmora
