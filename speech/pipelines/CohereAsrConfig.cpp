/*
 * Builds the pipeline's errors and answers language lookups from one static table. Lookups by
 * Language index the table directly through entry, while languageFromRawValue scans it for a code.
 * allLanguages copies its order from the same table, and promptSequence places a language's token
 * among the fixed special tokens.
 */
#include "speech/pipelines/CohereAsrConfig.h"

namespace kelmora {

// The prefix goes into what() while message() keeps the bare text: for "x" they are "Model not
// found: x" and "x".
CohereAsrError CohereAsrError::modelNotFound(const std::string& m) { return {Kind::modelNotFound, "Model not found: ", m}; }
CohereAsrError CohereAsrError::encodingFailed(const std::string& m) { return {Kind::encodingFailed, "Encoding failed: ", m}; }
CohereAsrError CohereAsrError::decodingFailed(const std::string& m) { return {Kind::decodingFailed, "Decoding failed: ", m}; }
CohereAsrError CohereAsrError::invalidInput(const std::string& m) { return {Kind::invalidInput, "Invalid input: ", m}; }
CohereAsrError CohereAsrError::generationFailed(const std::string& m) {
  return {Kind::generationFailed, "Generation failed: ", m};
}

namespace CohereAsrConfig {
namespace {

struct Entry {
  Language language;
  std::string code;
  std::string name;
  int token;
};

// Rows must stay in the declaration order of Language, because entry uses the enum value as the
// row number: german is 2 and must be the third row. The table is static, so references to its
// strings stay valid after a lookup returns.
const std::array<Entry, 14>& table() {
  static const std::array<Entry, 14> t{{
      {Language::english, "en", "English", 62},    {Language::french, "fr", "French", 69},
      {Language::german, "de", "German", 76},      {Language::spanish, "es", "Spanish", 169},
      {Language::italian, "it", "Italian", 97},    {Language::portuguese, "pt", "Portuguese", 149},
      {Language::dutch, "nl", "Dutch", 60},        {Language::polish, "pl", "Polish", 148},
      {Language::greek, "el", "Greek", 77},        {Language::arabic, "ar", "Arabic", 28},
      {Language::japanese, "ja", "Japanese", 98},  {Language::chinese, "zh", "Chinese", 50},
      {Language::vietnamese, "vi", "Vietnamese", 194}, {Language::korean, "ko", "Korean", 110},
  }};
  return t;
}

// The value is used as an index without a range check, so it must be one of the declared cases.
const Entry& entry(Language language) { return table()[static_cast<std::size_t>(language)]; }

}  // namespace

const std::array<Language, 14>& allLanguages() {
  static const std::array<Language, 14> all = [] {
    std::array<Language, 14> a{};
    for (std::size_t i = 0; i < a.size(); ++i) a[i] = table()[i].language;
    return a;
  }();
  return all;
}

const std::string& rawValue(Language language) { return entry(language).code; }
const std::string& englishName(Language language) { return entry(language).name; }
int tokenId(Language language) { return entry(language).token; }

// The comparison is exact: "en" gives english, "EN" gives none.
std::optional<Language> languageFromRawValue(std::string_view code) {
  for (const auto& e : table())
    if (e.code == code) return e.language;
  return std::nullopt;
}

std::vector<std::int32_t> promptSequence(Language language) {
  using namespace SpecialTokens;
  // The prompt is positional, and the language token fills both the fifth and the sixth place:
  // French puts 69 in each.
  const int l = tokenId(language);
  return {wordBoundary, startOfContext, startToken, emoUndefined, l, l, pnc, noitn, notimestamp, nodiarize};
}

}  // namespace CohereAsrConfig
}  // namespace kelmora
