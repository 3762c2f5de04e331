#pragma once
// What the Kokoro synthesis path runs before chunking: the process-wide pronunciation lexicon
// ("us_lexicon_cache.json", every list reduced to vocabulary tokens), input sanitising and the
// check that out-of-lexicon words have a G2P model to fall back to.
//
//   KokoroSynthesizer::loadSimplePhonemeDictionary();
//   auto text = KokoroSynthesizer::sanitizeInput("  Hello (there)\n world ");   // "Hello there world"
//   KokoroSynthesizer::validateTextHasDictionaryCoverage(text);
//
// Failures: TTSError.processingFailed, and the vocabulary's and cache folder's errors. The
// lexicon cache is serial; sanitizeInput is pure.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>

#include "speech/infrastructure/AppLogger.h"
#include "speech/kokoro/KokoroChunker.h"

namespace kelmora {

class G2PModel;

class KokoroSynthesizer {
 public:
  KokoroSynthesizer() = delete;

  static const AppLogger& logger();

  class LexiconCache {
   public:
    struct Metrics {
      std::int64_t entryCount = 0, phonemeTokenCount = 0, utf16Units = 0;
    };

    // Loads "us_lexicon_cache.json" from the folder unless loaded (with a non-empty
    // case-sensitive map) already; a missing file or an empty "lower" map throws
    // TTSError.processingFailed("Missing lexicon cache (expected us_lexicon_cache.json)").
    void ensureLoaded(const std::filesystem::path& kokoroDirectory, const TokenSet& allowedTokens);
    // Whether the cache is loaded from `file` now; never fails.
    bool loadFromCache(const std::filesystem::path& file, const TokenSet& allowedTokens);
    Metrics metrics();
    Lexicon wordToPhonemes();
    Lexicon caseSensitiveWordToPhonemes();

   private:
    std::mutex mutex_;
    Lexicon wordToPhonemes_, caseSensitiveWordToPhonemes_;
    bool isLoaded_ = false;
  };

  static LexiconCache& lexiconCache();

  static void loadSimplePhonemeDictionary();
  static std::string sanitizeInput(const std::string& text);
  static std::string removeDelimiterCharacters(const std::string& text);
  // `model` is the English G2P model to require (the process-wide one unless given).
  static void validateTextHasDictionaryCoverage(const std::string& text, G2PModel* model = nullptr);
};

}  // namespace kelmora
