/*
 * Answers language lookups from one static table and lays out the token prompt for the recognizer.
 * makeTable builds the rows and derives each instruction sequence, table keeps them for the life
 * of the program, and entry picks a row by the enum's numeric value. The references handed out
 * point into that table, so they stay valid. buildPromptTokens combines a row's instruction with
 * the fixed ids from the header and reserves one slot per audio frame.
 */
#include "speech/pipelines/Qwen3AsrConfig.h"

#include <algorithm>

namespace kelmora {

// The constructor is private, so callers create errors through these factories, which keeps each
// kind paired with its message prefix.
Qwen3AsrError Qwen3AsrError::modelNotFound(const std::string& t) { return {Kind::modelNotFound, "Qwen3-ASR model not found: " + t}; }
Qwen3AsrError Qwen3AsrError::encoderFailed(const std::string& t) { return {Kind::encoderFailed, "Audio encoder failed: " + t}; }
Qwen3AsrError Qwen3AsrError::decoderFailed(const std::string& t) { return {Kind::decoderFailed, "Decoder failed: " + t}; }
Qwen3AsrError Qwen3AsrError::generationFailed(const std::string& t) { return {Kind::generationFailed, "Generation failed: " + t}; }
Qwen3AsrError Qwen3AsrError::invalidVocabulary() { return {Kind::invalidVocabulary, "Invalid vocabulary file"}; }

namespace Qwen3AsrConfig {
namespace {

// One language's row. ids holds one id, or two for Cantonese and Macedonian; task stays empty
// until makeTable derives it from ids.
struct Entry {
  Language language;
  std::string code, name;
  std::vector<std::int32_t> ids;
  std::vector<std::int32_t> task;
};

std::vector<Entry> makeTable() {
  // Rows must stand in the order of the Language enum, because entry indexes by its value:
  // cantonese is 2 and sits in the third row. Adding a language at different places in the two
  // would return another language's data.
  std::vector<Entry> t{
      {Language::chinese, "zh", "Chinese", {8449}, {}},         {Language::english, "en", "English", {6364}, {}},
      {Language::cantonese, "yue", "Cantonese", {56782, 26730}, {}}, {Language::arabic, "ar", "Arabic", {17900}, {}},
      {Language::german, "de", "German", {6581}, {}},           {Language::french, "fr", "French", {8620}, {}},
      {Language::spanish, "es", "Spanish", {14610}, {}},        {Language::portuguese, "pt", "Portuguese", {42322}, {}},
      {Language::indonesian, "id", "Indonesian", {66986}, {}},  {Language::italian, "it", "Italian", {15333}, {}},
      {Language::korean, "ko", "Korean", {15791}, {}},          {Language::russian, "ru", "Russian", {10479}, {}},
      {Language::thai, "th", "Thai", {40764}, {}},              {Language::vietnamese, "vi", "Vietnamese", {48416}, {}},
      {Language::japanese, "ja", "Japanese", {11411}, {}},      {Language::turkish, "tr", "Turkish", {38703}, {}},
      {Language::hindi, "hi", "Hindi", {43083}, {}},            {Language::malay, "ms", "Malay", {80985}, {}},
      {Language::dutch, "nl", "Dutch", {19227}, {}},            {Language::swedish, "sv", "Swedish", {54259}, {}},
      {Language::danish, "da", "Danish", {39093}, {}},          {Language::finnish, "fi", "Finnish", {56391}, {}},
      {Language::polish, "pl", "Polish", {34827}, {}},          {Language::czech, "cs", "Czech", {51728}, {}},
      {Language::filipino, "fil", "Filipino", {66847}, {}},     {Language::persian, "fa", "Persian", {59181}, {}},
      {Language::greek, "el", "Greek", {18173}, {}},            {Language::hungarian, "hu", "Hungarian", {57751}, {}},
      {Language::macedonian, "mk", "Macedonian", {17067, 103881}, {}}, {Language::romanian, "ro", "Romanian", {56949}, {}},
  };
  for (auto& e : t) {
    // The language's ids go between a fixed start and end. Macedonian becomes 3246, 56541, 279,
    // 7461, 311, 17067, 103881, 1467, 13.
    e.task = {3246, 56541, 279, 7461, 311};
    e.task.insert(e.task.end(), e.ids.begin(), e.ids.end());
    e.task.push_back(1467);
    e.task.push_back(13);
  }
  return t;
}

const std::vector<Entry>& table() {
  static const std::vector<Entry> t = makeTable();
  return t;
}
// The index is not range-checked, so l must be one of the declared enumerators.
const Entry& entry(Language l) { return table()[static_cast<std::size_t>(l)]; }

std::string lower(std::string_view text) {
  std::string s(text);
  // Changes ASCII letters only, independent of the locale: 'E' (69) becomes 'e' (101), while bytes
  // of multi-byte characters pass unchanged.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  return s;
}

}  // namespace

bool isEosToken(std::int64_t id) { return std::find(eosTokenIds.begin(), eosTokenIds.end(), id) != eosTokenIds.end(); }

const std::array<Language, 30>& allLanguages() {
  static const std::array<Language, 30> all = [] {
    std::array<Language, 30> a{};
    // Reads exactly 30 rows, so the array size, the enum and the table must grow together.
    for (std::size_t i = 0; i < a.size(); ++i) a[i] = table()[i].language;
    return a;
  }();
  return all;
}

const std::string& rawValue(Language l) { return entry(l).code; }
const std::string& englishName(Language l) { return entry(l).name; }
const std::vector<std::int32_t>& taskTokens(Language l) { return entry(l).task; }
const std::vector<std::int32_t>& languageTokenIds(Language l) { return entry(l).ids; }

std::optional<Language> languageFromRawValue(std::string_view code) {
  for (const auto& e : table())
    if (e.code == code) return e.language;
  return std::nullopt;
}

std::optional<Language> languageFrom(std::string_view text) {
  const std::string l = lower(text);
  // The table's codes are all lower case, so lowering the input is enough to match "EN". Names are
  // lowered on both sides below. Surrounding spaces are not removed, so " english" finds nothing.
  if (auto byCode = languageFromRawValue(l)) return byCode;
  for (const auto& e : table())
    if (lower(e.name) == l) return e.language;
  return std::nullopt;
}

std::vector<std::int32_t> buildPromptTokens(std::int64_t numAudioFrames, std::optional<Language> language) {
  // Opens the system turn. Without a language it stays empty but is still closed below, so the
  // layout keeps its shape.
  std::vector<std::int32_t> p{std::int32_t(imStartTokenId), std::int32_t(systemTokenId), std::int32_t(newlineTokenId)};
  if (language) {
    const auto& task = taskTokens(*language);
    p.insert(p.end(), task.begin(), task.end());
  }
  for (auto id : {imEndTokenId, newlineTokenId, imStartTokenId, userTokenId, newlineTokenId, audioStartTokenId})
    p.push_back(std::int32_t(id));
  // Placeholders whose embeddings the manager later overwrites with encoder output, one per frame.
  // A negative count becomes 0, since casting it to an unsigned size would ask for an enormous
  // insertion.
  p.insert(p.end(), static_cast<std::size_t>(std::max<std::int64_t>(numAudioFrames, 0)), std::int32_t(audioTokenId));
  // Ends with the assistant turn open, so the next predicted token begins the answer. For English
  // and 10 frames the total is 3 + 8 + 6 + 10 + 6 = 33 ids.
  for (auto id : {audioEndTokenId, imEndTokenId, newlineTokenId, imStartTokenId, assistantTokenId, newlineTokenId})
    p.push_back(std::int32_t(id));
  return p;
}

}  // namespace Qwen3AsrConfig
}  // namespace kelmora
