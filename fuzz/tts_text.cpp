// Synthesis text: normalised, sanitised and chunked against a tiny lexicon (words it lacks go
// to a G2P model that is missing and allowed to be).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>

#include "fuzz/FuzzInput.h"
#include "speech/kokoro/KokoroChunker.h"
#include "speech/kokoro/KokoroSynthesizer.h"
#include "speech/synthesis-text/G2PModel.h"
#include "speech/synthesis-text/TtsTextPreprocessor.h"

// Takes raw bytes through preprocessing, sanitizing and chunking in that order, with the sanitized
// text and the preprocessor's phonetic overrides meeting again in the chunker call. The lexicon,
// token set and model are built once and passed by address, so they have to outlive each call,
// which their static storage ensures.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static const orvek::fuzz::Scratch scratch;
  // Statics initialize in the order written, so the variable is set before the model below is
  // constructed.
  static const bool optional = setenv("ORVEK_TTS_G2P_OPTIONAL", "1", 1) == 0;
  static kelmora::G2PModel missing(scratch.path() / "none");
  static const kelmora::Lexicon lexicon = {{"a", {"a"}}, {"cat", {"k", "a", "t"}}, {"one", {"w", "a", "n"}}};
  static const kelmora::TokenSet allowed = {"a", "k", "t", "w", "n", ",", ".", " "};
  (void)optional;
  const auto result = kelmora::TtsTextPreprocessor::preprocessDetailed(std::string(reinterpret_cast<const char*>(data), size));
  std::string text;
  try {
    text = kelmora::KokoroSynthesizer::sanitizeInput(result.text);
  } catch (const std::exception&) {
    // Text the sanitizer rejects never reaches the chunker.
    return 0;
  }
  (void)kelmora::KokoroChunker::chunk({.text = text,
                                       .wordToPhonemes = &lexicon,
                                       .caseSensitiveLexicon = &lexicon,
                                       .targetTokens = 20,
                                       .allowedPhonemes = &allowed,
                                       .phoneticOverrides = result.phoneticOverrides,
                                       .models = {.english = &missing}});
  return 0;
}
