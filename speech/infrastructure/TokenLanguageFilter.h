#pragma once
// The languages a caller may name for a recording, their scripts, and the filter that picks,
// from the joint network's top-K candidates of one decoding step, the best candidate written in
// the wanted script. Stateless; safe from any thread.
//
//   auto pick = TokenLanguageFilter::filterTopK(ids, logits, vocabulary, Script::cyrillic);
//   if (pick) use(pick->tokenId, pick->probability);   // probability over the top K only

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace kelmora {

enum class Script { latin, cyrillic };

enum class Language {
  english, spanish, french, german, italian, portuguese, romanian, polish, czech, slovak,
  slovenian, croatian, bosnian, russian, ukrainian, belarusian, bulgarian, serbian,
};

struct Languages {
  // Every language in declaration order.
  static const std::array<Language, 18>& allCases();
  // The two-letter code ("en", ...).
  static std::string_view rawValue(Language language);
  // The language with exactly this code (case-sensitive), or none.
  static std::optional<Language> fromRawValue(std::string_view code);
  static Script script(Language language);
};

struct TokenLanguageFilter {
  struct Pick {
    std::int64_t tokenId;
    float probability;
  };

  // True when every scalar of `text` (UTF-8) is accepted by the script; the empty text always
  // matches. Ill-formed UTF-8 never matches.
  static bool matches(std::string_view text, Script script);

  static std::optional<Pick> filterTopK(
      const std::vector<std::int64_t>& topKIds, const std::vector<float>& topKLogits,
      const std::unordered_map<std::int64_t, std::string>& vocabulary, Script preferredScript);
};

}  // namespace kelmora
