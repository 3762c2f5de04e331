/*
 * Turns vocabulary files into CustomVocabularyContext values and writes terms and configs back to
 * JSON. The two loaders differ in parsing but end alike: a term's text is sanitised, an empty or
 * overlong one is skipped, and its aliases go through sanitizedAliases. withCtcTokens is a
 * separate later step that needs a tokenizer, and loadWithCtcTokens chains it after the plain-text
 * loader. The loaders hold no shared state apart from one logger, and they build a new context
 * instead of changing an existing one.
 */
#include "speech/vocabulary/CustomVocabulary.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "speech/infrastructure/AppLogger.h"
#include "platform/text/Utf8.h"
#include "speech/vocabulary/CtcTokenizer.h"
#include "speech/vocabulary/VocabularyText.h"

namespace kelmora {

namespace fs = std::filesystem;
using vocabtext::scalars;

namespace {

// Built on the first call; C++ guarantees that a function-local static is initialised once even
// when several threads arrive together.
const AppLogger& vocabularyLogger() {
  static const AppLogger logger("CustomVocabulary");
  return logger;
}

// A number the wanted type holds. A float beyond it, or a fraction read as an integer, would
// convert with undefined behaviour, so the file is refused as a mistyped one.
template <class T>
void requireFits(const nlohmann::json& v, const char* key) {
  // Only a JSON float can exceed the float range: 1e39 parses as a double but is above about
  // 3.4e38. JSON integers always fit the range, and a value that is not a number falls through to
  // the conversion, which throws.
  if constexpr (std::is_same_v<T, float>) {
    if (v.is_number_float() && std::fabs(v.get<double>()) > std::numeric_limits<float>::max())
      throw nlohmann::json::type_error::create(302, std::string("\"") + key + "\" is out of range", &v);
  } else if constexpr (std::is_same_v<T, std::vector<std::int64_t>>) {
    if (!v.is_array()) return;  // the conversion reports it
    // The JSON library stores a large positive integer as unsigned, so an id above INT64_MAX would
    // turn negative when converted. Negative ids within range pass.
    for (const auto& n : v)
      if (!n.is_number_integer() || (n.is_number_unsigned() && n.get<std::uint64_t>() > std::uint64_t(INT64_MAX)))
        throw nlohmann::json::type_error::create(302, std::string("\"") + key + "\" holds a value that is not a token id", &v);
  }
}

template <class T>
std::optional<T> optionalValue(const nlohmann::json& json, const char* key) {
  const auto it = json.find(key);
  // An explicit null counts as absent, so "weight": null and a missing weight give the same
  // result. A present value of the wrong type throws and is not treated as absent.
  if (it == json.end() || it->is_null()) return std::nullopt;
  requireFits<T>(*it, key);
  return it->get<T>();
}

// Aliases sanitised, empty results dropped, none when nothing is left.
std::optional<std::vector<std::string>> sanitizedAliases(const std::optional<std::vector<std::string>>& aliases) {
  if (!aliases) return std::nullopt;
  std::vector<std::string> kept;
  for (const auto& alias : *aliases) {
    // Unlike a term, an alias that is empty or too long after sanitising goes without a log
    // message; the term itself stays.
    auto s = CustomVocabularyContext::sanitizeVocabularyTerm(alias).sanitized;
    if (!s.empty() && s.size() <= CustomVocabularyContext::maxTermBytes) kept.push_back(std::move(s));
  }
  if (kept.empty()) return std::nullopt;
  return kept;
}

bool tooLong(const std::string& text) {
  if (text.size() <= CustomVocabularyContext::maxTermBytes) return false;
  vocabularyLogger().warning("Term '" + text.substr(0, 64) + "...' is longer than " +
                             std::to_string(CustomVocabularyContext::maxTermBytes) + " bytes, skipping");
  return true;
}

}  // namespace

// textLowercased is computed from the member text, not from the moved-from parameter. This relies
// on text being declared before it in the struct, because members are initialised in declaration
// order. Assigning to text later does not refresh it.
CustomVocabularyTerm::CustomVocabularyTerm(std::string text_, std::optional<float> weight_,
                                           std::optional<std::vector<std::string>> aliases_,
                                           std::optional<std::vector<std::int64_t>> tokenIds_,
                                           std::optional<std::vector<std::int64_t>> ctcTokenIds_)
    : text(std::move(text_)),
      weight(weight_),
      aliases(std::move(aliases_)),
      tokenIds(std::move(tokenIds_)),
      ctcTokenIds(std::move(ctcTokenIds_)),
      textLowercased(vocabtext::lowercased(text)) {}

const std::vector<std::int64_t>* CustomVocabularyTerm::spottingTokens() const {
  // Both operands are const lvalues of one type, so chosen refers to the member itself and nothing
  // is copied. The returned pointer therefore points into this term and is valid only while the
  // term lives and that id list is unchanged.
  const auto& chosen = ctcTokenIds ? ctcTokenIds : tokenIds;
  if (!chosen || chosen->empty()) return nullptr;
  return &*chosen;
}

// Absent optionals are left out instead of written as null, and the ordered type keeps the keys in
// the order set here. textLowercased is not written, since the constructor derives it again on
// reading.
nlohmann::ordered_json CustomVocabularyTerm::toJson() const {
  nlohmann::ordered_json j;
  j["text"] = text;
  if (weight) j["weight"] = *weight;
  if (aliases) j["aliases"] = *aliases;
  if (tokenIds) j["tokenIds"] = *tokenIds;
  if (ctcTokenIds) j["ctcTokenIds"] = *ctcTokenIds;
  return j;
}

CustomVocabularyTerm CustomVocabularyTerm::fromJson(const nlohmann::json& json) {
  return CustomVocabularyTerm(json.at("text").get<std::string>(), optionalValue<float>(json, "weight"),
                              optionalValue<std::vector<std::string>>(json, "aliases"),
                              optionalValue<std::vector<std::int64_t>>(json, "tokenIds"),
                              optionalValue<std::vector<std::int64_t>>(json, "ctcTokenIds"));
}

nlohmann::ordered_json CustomVocabularyConfig::toJson() const {
  nlohmann::ordered_json j;
  if (alpha) j["alpha"] = *alpha;
  // Written even when there are no terms, because fromJson requires the key and an array under it.
  j["terms"] = nlohmann::ordered_json::array();
  for (const auto& t : terms) j["terms"].push_back(t.toJson());
  if (minCtcScore) j["minCtcScore"] = *minCtcScore;
  if (minSimilarity) j["minSimilarity"] = *minSimilarity;
  if (minCombinedConfidence) j["minCombinedConfidence"] = *minCombinedConfidence;
  if (minTermLength) j["minTermLength"] = *minTermLength;
  return j;
}

CustomVocabularyConfig CustomVocabularyConfig::fromJson(const nlohmann::json& json) {
  CustomVocabularyConfig c;
  // Tested first because find on a value that is not an object reports the key as missing, so the
  // optional fields would look absent instead of wrong.
  if (!json.is_object()) throw nlohmann::json::type_error::create(302, "vocabulary file is not a JSON object", &json);
  c.alpha = optionalValue<float>(json, "alpha");
  const auto& terms = json.at("terms");
  if (!terms.is_array()) throw nlohmann::json::type_error::create(302, "\"terms\" is not an array", &terms);
  // One malformed term throws out of the whole call, so a file with a bad entry yields no config
  // at all.
  for (const auto& t : terms) c.terms.push_back(CustomVocabularyTerm::fromJson(t));
  c.minCtcScore = optionalValue<float>(json, "minCtcScore");
  c.minSimilarity = optionalValue<float>(json, "minSimilarity");
  c.minCombinedConfidence = optionalValue<float>(json, "minCombinedConfidence");
  if (const auto it = json.find("minTermLength"); it != json.end() && !it->is_null()) {
    // Without this test the conversion would accept a fraction and cut it, so 3.7 would become 3.
    if (!it->is_number_integer())
      throw nlohmann::json::type_error::create(302, "\"minTermLength\" is not an integer", &*it);
    c.minTermLength = it->get<std::int64_t>();
  }
  return c;
}

ContextBiasingConstants::VocabSizeConfig ContextBiasingConstants::rescorerConfig(std::int64_t forVocabSize) {
  // The bound itself belongs to the smaller side: size 10 gives {0.5, 3.0} and size 11 gives {0.6,
  // 2.5}, a higher similarity bar with a smaller bonus.
  if (forVocabSize > largeVocabThreshold) return {0.6f, 2.5f};
  return {0.5f, 3.0f};
}

CustomVocabularyContext::CustomVocabularyContext(std::vector<CustomVocabularyTerm> terms_, float alpha_,
                                                 float minCtcScore_, float minSimilarity_,
                                                 float minCombinedConfidence_, std::int64_t minTermLength_)
    : terms(std::move(terms_)),
      alpha(alpha_),
      minCtcScore(minCtcScore_),
      minSimilarity(minSimilarity_),
      minCombinedConfidence(minCombinedConfidence_),
      minTermLength(minTermLength_) {}

CustomVocabularyContext::Sanitized CustomVocabularyContext::sanitizeVocabularyTerm(const std::string& term) {
  // The result starts as the input, so a term without control or format characters comes back byte
  // for byte. Warnings alone reject nothing; the callers decide by the sanitised text.
  Sanitized out{term, {}};
  const std::u32string s = scalars(term);
  bool control = false, digits = false, unusual = false;
  for (char32_t c : s) {
    control = control || vocabtext::isControlOrFormat(c);
  }
  if (control) {
    out.warnings.push_back("contains control characters");
    std::string rebuilt;
    // The choice is made per grapheme by its first scalar, so a base letter and its combining
    // marks are kept together.
    for (const auto& g : vocabtext::graphemes(term)) {
      const std::u32string first = scalars(g);
      if (first.empty() || first[0] == U' ' || !vocabtext::isWhiteSpace(first[0])) rebuilt += g;
    }
    out.sanitized = rebuilt;
  }
  if (vocabtext::foldDiacritics(out.sanitized) != vocabtext::nfc(out.sanitized))
    out.warnings.push_back("contains diacritics - consider adding ASCII alias");
  // Runs over the sanitised text, so characters already dropped above raise no further warning.
  for (char32_t c : scalars(out.sanitized)) {
    digits = digits || vocabtext::isDecimalDigit(c);
    unusual = unusual || !(vocabtext::isLetterOrMark(c) || vocabtext::isHorizontalSpace(c) || c == U'-' || c == U'\'');
  }
  if (digits) out.warnings.push_back("contains numbers");
  if (unusual) out.warnings.push_back("contains unusual characters");
  return out;
}

CustomVocabularyContext CustomVocabularyContext::load(const fs::path& from) {
  const auto config = CustomVocabularyConfig::fromJson(nlohmann::json::parse(readCappedFile(from, maxFileBytes, "vocabulary file")));
  const auto& logger = vocabularyLogger();
  std::vector<CustomVocabularyTerm> terms;
  for (const auto& term : config.terms) {
    // The warnings quote the text as it stands in the file, so the entry can be found there. They
    // are logged before the skips below, so a skipped term can produce two messages.
    auto [sanitized, warnings] = sanitizeVocabularyTerm(term.text);
    if (!warnings.empty()) logger.warning("Term '" + term.text + "': " + vocabtext::join(warnings, ", "));
    if (sanitized.empty()) {
      logger.warning("Term '" + term.text + "' is empty after sanitization, skipping");
      continue;
    }
    if (tooLong(sanitized)) continue;
    // A missing weight stays missing here, while the plain-text loader sets one. Ids from the file
    // are carried over as given and not recomputed from the sanitised text.
    terms.emplace_back(sanitized, term.weight, sanitizedAliases(term.aliases), term.tokenIds, term.ctcTokenIds);
  }
  return CustomVocabularyContext(std::move(terms), config.alpha.value_or(ContextBiasingConstants::defaultAlpha),
                                 config.minCtcScore.value_or(ContextBiasingConstants::defaultMinVocabCtcScore),
                                 config.minSimilarity.value_or(ContextBiasingConstants::defaultMinSimilarity),
                                 config.minCombinedConfidence.value_or(ContextBiasingConstants::defaultMinCombinedConfidence),
                                 config.minTermLength.value_or(3));
}

CustomVocabularyContext CustomVocabularyContext::loadFromSimpleFormat(const fs::path& from) {
  const std::string bytes = readCappedFile(from, maxFileBytes, "vocabulary file");
  // Checked before any splitting, because the text helpers below work on characters. The JSON
  // loader needs no such step, as its parser rejects invalid UTF-8 itself.
  if (!utf8::isValid(bytes)) throw CustomVocabularyError("Vocabulary file is not valid UTF-8: " + from.string());
  std::vector<CustomVocabularyTerm> terms;
  for (const auto& raw : vocabtext::splitLines(bytes)) {
    const std::string line = vocabtext::trimWhiteSpace(raw);
    // The line is already trimmed, so an indented "#" also starts a comment. A "#" further along
    // is part of the term or alias.
    if (line.empty() || line[0] == '#') continue;
    std::string term = line;
    std::optional<std::vector<std::string>> aliases;
    // Only the first colon separates; later ones stay in the alias text. A line such as ":
    // zefirin" leaves an empty term and is skipped below with its aliases.
    if (const auto colon = line.find(':'); colon != std::string::npos) {
      term = vocabtext::trimHorizontal(line.substr(0, colon));
      std::vector<std::string> list;
      const std::string rest = line.substr(colon + 1);
      std::size_t start = 0;
      // The bound includes rest.size() so that the last piece is handled, and end + 1 then passes
      // it and ends the loop. For "a,b" start goes 0, 2, 4; for "a," the final piece is empty and
      // is dropped.
      while (start <= rest.size()) {
        std::size_t end = rest.find(',', start);
        if (end == std::string::npos) end = rest.size();
        std::string alias = vocabtext::trimHorizontal(rest.substr(start, end - start));
        if (!alias.empty()) list.push_back(std::move(alias));
        start = end + 1;
      }
      // May be an empty list, as for "Zephyrine:"; sanitizedAliases turns that into no aliases.
      aliases = list;
    }
    std::string sanitized = sanitizeVocabularyTerm(term).sanitized;
    if (sanitized.empty() || tooLong(sanitized)) continue;
    terms.emplace_back(sanitized, 10.0f, sanitizedAliases(aliases), std::nullopt, std::nullopt);
  }
  return CustomVocabularyContext(std::move(terms), ContextBiasingConstants::defaultAlpha,
                                 ContextBiasingConstants::defaultMinVocabCtcScore,
                                 ContextBiasingConstants::defaultMinSimilarity,
                                 ContextBiasingConstants::defaultMinCombinedConfidence, 3);
}

CustomVocabularyContext CustomVocabularyContext::withCtcTokens(const CustomVocabularyContext& vocabulary,
                                                               const CtcTokenizer& tokenizer) {
  std::vector<CustomVocabularyTerm> terms;
  for (const auto& term : vocabulary.terms) {
    auto ids = tokenizer.encode(term.text);
    if (ids.empty()) continue;
    CustomVocabularyTerm t = term;
    // Works on a copy, so the input vocabulary keeps its own ids. Only the term's text is encoded,
    // not its aliases.
    t.tokenIds.reset();
    t.ctcTokenIds = std::move(ids);
    terms.push_back(std::move(t));
  }
  return CustomVocabularyContext(std::move(terms), ContextBiasingConstants::defaultAlpha,
                                 ContextBiasingConstants::defaultMinVocabCtcScore,
                                 ContextBiasingConstants::defaultMinSimilarity,
                                 ContextBiasingConstants::defaultMinCombinedConfidence, 3);
}

CustomVocabularyContext::WithModels CustomVocabularyContext::loadWithCtcTokens(const std::string& from,
                                                                               CtcModelVariant ctcVariant) {
  const fs::path folder = CtcModels::download(std::nullopt, ctcVariant, false);
  CtcModels models = CtcModels::load(folder, ctcVariant);
  const auto vocabulary = loadFromSimpleFormat(from);
  const auto tokenizer = CtcTokenizer::load(CtcModels::defaultCacheDirectory(ctcVariant));
  // The tokenizer is needed only for this encoding; the terms keep plain ids and hold no link to
  // it.
  return {withCtcTokens(vocabulary, *tokenizer), std::move(models)};
}

}  // namespace kelmora
