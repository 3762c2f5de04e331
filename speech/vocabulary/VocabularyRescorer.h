#pragma once
// Correction of a recognized transcript toward a custom vocabulary. Spans of words whose text
// resembles a term are scored against the CTC log-probabilities of the same audio: the term's
// tokens and the recognized words' tokens, each with the constrained word-spotting programme
// in a window around the span; the term wins when its score plus a context-biasing weight is
// strictly greater. Two search orders: term-centric (every term looked for in the transcript,
// the default) and word-centric (candidate terms looked up per word, by a linear scan or a
// BK-tree), chosen by `useBKTree`.
//
//   auto rescorer = VocabularyRescorer::create(spotter, vocabulary, VocabularyRescorer::Config::defaultConfig(),
//                                              ctcFolder);
//   auto out = rescorer.ctcTokenRescore(text, timings, spot.logProbs, spot.frameDuration, 3.0f, 0.5, 0.5f);
//   // out.text, out.replacements (applied ones, in order), out.wasModified
//
// A rescorer is a value; ctcTokenRescore never fails and may run on several threads at once.
// Candidates whose window cannot be formed (a frame duration that is not positive and finite,
// span times or margin that are not finite) are never replaced, and terms with more than
// ContextBiasingConstants::maxTermTokens tokens are passed over with a warning.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "speech/infrastructure/AppLogger.h"
#include "speech/recognition/ASRResult.h"
#include "speech/vocabulary/BKTree.h"
#include "speech/vocabulary/CtcKeywordSpotter.h"
#include "speech/vocabulary/CtcTokenizer.h"
#include "speech/vocabulary/CustomVocabulary.h"

namespace kelmora {

// True when the token starts with "▁" or a space; the token without that first character.
bool isWordBoundary(const std::string& token);
std::string stripWordBoundaryPrefix(const std::string& token);

struct VocabularyRescorer {
  struct Config {
    bool useAdaptiveThresholds = ContextBiasingConstants::defaultUseAdaptiveThresholds;
    std::int64_t referenceTokenCount = ContextBiasingConstants::defaultReferenceTokenCount;
    static Config defaultConfig() { return {}; }
    float adaptiveCbw(float baseCbw, std::int64_t tokenCount) const;
  };

  struct WordTiming {
    std::string word;
    double startTime;
    double endTime;
    bool operator==(const WordTiming&) const = default;
  };

  struct NormalizedForm {
    std::string normalized;
    std::int64_t wordCount;
    bool operator==(const NormalizedForm&) const = default;
  };

  struct CTCMatchCandidate {
    std::string originalPhrase;
    std::string vocabTerm;
    std::vector<std::int64_t> vocabTokens;
    float similarity;
    std::int64_t spanLength;
    std::vector<std::int64_t> spanIndices;
    double spanStartTime;
    double spanEndTime;
  };

  struct CTCMatchResult {
    bool shouldReplace;
    float originalScore;
    float boostedVocabScore;
    std::string replacement;
    std::string reason;
  };

  struct RescoringResult {
    std::string originalWord;
    float originalScore;
    std::optional<std::string> replacementWord;
    std::optional<float> replacementScore;
    bool shouldReplace;
    std::string reason;
  };

  struct RescoreOutput {
    std::string text;
    std::vector<RescoringResult> replacements;
    bool wasModified;
  };

  struct PendingReplacement {
    CTCMatchCandidate candidate;
    CTCMatchResult result;
    float similarity;
  };

  struct CandidateMatch {
    CustomVocabularyTerm term;
    float similarity;
    std::int64_t spanLength;
  };

  struct ModifiedWord {
    std::string word;
    double startTime;
    double endTime;
  };

  AppLogger logger{"VocabularyRescorer"};
  CtcKeywordSpotter spotter;
  CustomVocabularyContext vocabulary;
  std::shared_ptr<const CtcTokenizer> ctcTokenizer;
  bool debugMode = false;
  bool useBKTree = ContextBiasingConstants::useBkTree;
  std::optional<BKTree> bkTree;
  std::int64_t bkTreeMaxDistance = ContextBiasingConstants::bkTreeMaxDistance;
  Config config;

  // Loads the CTC tokenizer from `ctcModelDirectory` (CtcTokenizer::getCtcModelDirectory() when
  // none); its failure is the only failure.
  static VocabularyRescorer create(const CtcKeywordSpotter& spotter, const CustomVocabularyContext& vocabulary,
                                   const Config& config, const std::optional<std::filesystem::path>& ctcModelDirectory);

  RescoreOutput ctcTokenRescore(const std::string& transcript, const std::vector<TokenTiming>& tokenTimings,
                                const LogProbMatrix& logProbs, double frameDuration, float cbw, double marginSeconds,
                                float minSimilarity) const;
  RescoreOutput rescoreWithConstrainedCTCTermCentric(const std::string& transcript,
                                                     const std::vector<TokenTiming>& tokenTimings,
                                                     const LogProbMatrix& logProbs, double frameDuration, float cbw,
                                                     double marginSeconds, float minSimilarity) const;
  RescoreOutput rescoreWithConstrainedCTCWordCentric(const std::string& transcript,
                                                     const std::vector<TokenTiming>& tokenTimings,
                                                     const LogProbMatrix& logProbs, double frameDuration, float cbw,
                                                     double marginSeconds, float minSimilarity) const;
  std::vector<CandidateMatch> findCandidateTermsForWord(const std::string& normalizedWord,
                                                        const std::vector<std::string>& adjacentNormalized,
                                                        float minSimilarity) const;
  CTCMatchResult evaluateCTCMatch(const CTCMatchCandidate& candidate, const LogProbMatrix& logProbs,
                                  double frameDuration, float cbw, double marginSeconds) const;
  RescoreOutput finalizeReplacements(std::vector<PendingReplacement> pendingReplacements,
                                     std::vector<ModifiedWord>& modifiedWords, std::set<std::int64_t>& replacedIndices,
                                     std::vector<RescoringResult>& replacements) const;

  // Text rules.
  static std::vector<WordTiming> buildWordTimings(const std::vector<TokenTiming>& tokenTimings);
  static std::string normalizeForSimilarity(const std::string& text);
  static float stringSimilarity(const std::string& a, const std::string& b);
  static const std::unordered_set<std::string>& stopwords();
  std::vector<NormalizedForm> buildNormalizedForms(const CustomVocabularyTerm& term) const;
  std::unordered_set<std::string> buildVocabularyNormalizedSet() const;
  float checkLengthRatioRules(const std::string& normalizedWord, const std::string& vocabTerm, float currentSimilarity,
                              float minSimilarity) const;
  struct StopwordDecision {
    bool shouldSkip;
    float adjustedMinSimilarity;
  };
  StopwordDecision checkStopwordRules(const std::string& normalizedWord, std::int64_t spanLength,
                                      const std::vector<std::string>& spanWords, const std::string& vocabTerm,
                                      float currentSimilarity, float minSimilarity) const;
  static std::string preserveCapitalization(const std::string& original, const std::string& replacement);

 private:
  struct SimilarityCache;
  std::vector<CandidateMatch> findCandidates(const std::string& normalizedWord,
                                             const std::vector<std::string>& adjacentNormalized, float minSimilarity,
                                             SimilarityCache& cache) const;
  void debug(const std::string& message) const {
    if (debugMode) logger.debug(message);
  }
  // Terms the spotter and rescorer may score: tokens present and within the token cap.
  const std::vector<std::int64_t>* scorableTokens(const CustomVocabularyTerm& term) const;
};

}  // namespace kelmora
