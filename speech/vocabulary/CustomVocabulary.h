#pragma once
// A custom vocabulary: the terms toward which recognized text is corrected, the two file
// formats they come in (a JSON document and a plain-text list), the sanitising of every term
// read from a file, and the tuning constants that spotting and rescoring share.
//
//   auto vocab = CustomVocabularyContext::loadFromSimpleFormat("terms.txt");
//   // "Zephyrine: zephyr in, zefirin" -> term "Zephyrine" with two aliases, weight 10
//   auto [withIds, models] = CustomVocabularyContext::loadWithCtcTokens("terms.txt", CtcModelVariant::ctc110m);
//
// Files are outside input: a file larger than maxFileBytes is refused, and a term longer than
// maxTermBytes (after sanitising) is skipped with a warning. Everything here is a value, safe to
// share between threads. Errors: CustomVocabularyError (reading, size, UTF-8) and
// nlohmann::json exceptions (decoding).

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "speech/vocabulary/CtcModels.h"

namespace kelmora {

class CtcTokenizer;

class CustomVocabularyError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct CustomVocabularyTerm {
  CustomVocabularyTerm(std::string text, std::optional<float> weight = std::nullopt,
                       std::optional<std::vector<std::string>> aliases = std::nullopt,
                       std::optional<std::vector<std::int64_t>> tokenIds = std::nullopt,
                       std::optional<std::vector<std::int64_t>> ctcTokenIds = std::nullopt);

  std::string text;
  std::optional<float> weight;
  std::optional<std::vector<std::string>> aliases;
  std::optional<std::vector<std::int64_t>> tokenIds;
  std::optional<std::vector<std::int64_t>> ctcTokenIds;
  std::string textLowercased;

  // The ids spotting and rescoring use: ctcTokenIds, else tokenIds; none when the one taken is
  // absent or empty (an empty ctcTokenIds does not fall back).
  const std::vector<std::int64_t>* spottingTokens() const;

  nlohmann::ordered_json toJson() const;
  // Throws nlohmann::json exceptions for a missing "text" or a value of the wrong type.
  static CustomVocabularyTerm fromJson(const nlohmann::json& json);
  bool operator==(const CustomVocabularyTerm&) const = default;
};

struct CustomVocabularyConfig {
  std::optional<float> alpha;
  std::vector<CustomVocabularyTerm> terms;
  std::optional<float> minCtcScore;
  std::optional<float> minSimilarity;
  std::optional<float> minCombinedConfidence;
  std::optional<std::int64_t> minTermLength;

  nlohmann::ordered_json toJson() const;
  static CustomVocabularyConfig fromJson(const nlohmann::json& json);
};

struct ContextBiasingConstants {
  static constexpr std::int64_t wildcardTokenId = -1;
  static constexpr std::int64_t defaultBlankId = 1024;
  static constexpr float defaultMinSpotterScore = -15.0f;
  static constexpr float defaultMinVocabCtcScore = -12.0f;
  static constexpr float ctcTemperature = 1.0f;
  static constexpr float blankBias = 0.0f;
  static constexpr float minSimilarityFloor = 0.5f;
  static constexpr float defaultMinSimilarity = 0.52f;
  static constexpr float defaultMinCombinedConfidence = 0.54f;
  static constexpr float lengthRatioThreshold = 0.75f;
  static constexpr float shortWordSimilarity = 0.8f;
  static constexpr float stopwordSpanSimilarity = 0.85f;
  static constexpr float defaultCbw = 3.0f;
  static constexpr float defaultAlpha = 0.5f;
  static constexpr double defaultMarginSeconds = 0.5;
  static constexpr std::int64_t largeVocabThreshold = 10;
  static constexpr std::int64_t baselineTokenCountForThreshold = 3;
  static constexpr float thresholdRelaxationPerToken = 1.0f;
  static constexpr std::int64_t defaultReferenceTokenCount = 3;
  static constexpr bool defaultUseAdaptiveThresholds = true;
  static constexpr std::int64_t shortWordMaxLength = 4;
  static constexpr bool useBkTree = false;
  static constexpr std::int64_t bkTreeMaxDistance = 3;

  // Safety limits for outside input: a term with more tokens than this is skipped with a
  // warning by the spotter and the rescorer (their tables hold (frames + 1) x (tokens + 1)
  // cells per term).
  static constexpr std::int64_t maxTermTokens = 64;

  struct VocabSizeConfig {
    float minSimilarity;
    float cbw;
  };
  static VocabSizeConfig rescorerConfig(std::int64_t forVocabSize);
};

struct CustomVocabularyContext {
  static constexpr std::uintmax_t maxFileBytes = 8u << 20;
  static constexpr std::size_t maxTermBytes = 1024;

  CustomVocabularyContext(std::vector<CustomVocabularyTerm> terms, float alpha, float minCtcScore, float minSimilarity,
                          float minCombinedConfidence, std::int64_t minTermLength);

  std::vector<CustomVocabularyTerm> terms;
  float alpha;
  float minCtcScore;
  float minSimilarity;
  float minCombinedConfidence;
  std::int64_t minTermLength;

  // A JSON vocabulary file.
  static CustomVocabularyContext load(const std::filesystem::path& from);
  // A plain-text vocabulary file: one term a line, "term: alias, alias", "#" comments.
  static CustomVocabularyContext loadFromSimpleFormat(const std::filesystem::path& from);

  struct WithModels;
  // Fetches (when needed) and loads the variant's CTC models from the model cache, reads the
  // plain-text file and gives each term the CTC token ids of its text.
  static WithModels loadWithCtcTokens(const std::string& from, CtcModelVariant ctcVariant);
  // The encoding step of loadWithCtcTokens: terms whose text encodes to nothing are dropped,
  // the others get their encoding as ctcTokenIds and lose tokenIds; default thresholds.
  static CustomVocabularyContext withCtcTokens(const CustomVocabularyContext& vocabulary,
                                               const CtcTokenizer& tokenizer);

  struct Sanitized {
    std::string sanitized;
    std::vector<std::string> warnings;
  };
  static Sanitized sanitizeVocabularyTerm(const std::string& term);
};

struct CustomVocabularyContext::WithModels {
  CustomVocabularyContext vocab;
  CtcModels models;
};

}  // namespace kelmora
