#pragma once
// CTC keyword spotting: per-frame CTC log-probabilities of a recording (mono 16 kHz float
// samples) from the two models of a CtcModels set, and the vocabulary terms found in them.
//
//   CtcKeywordSpotter spotter(models, static_cast<std::int64_t>(models.vocabulary->size()));
//   auto result = spotter.spotKeywordsWithLogProbs(samples, vocabulary, std::nullopt);
//   // result.detections, and result.logProbs / frameDuration for the rescorer
//
// The mel model always sees 240,000 samples (15 s); longer audio runs in chunks of that size
// with a 2 s overlap whose frames are averaged; up to four chunks are computed at once. Model outputs are checked for rank, element
// type and size before they are read, through their strides. Terms with more than
// ContextBiasingConstants::maxTermTokens tokens are skipped with a warning. The spotter is an
// immutable value, safe to use from several threads. Errors: ASRError::processingFailed and the
// models' errors unchanged.

#include <cstdint>
#include <optional>
#include <vector>

#include "speech/infrastructure/AppLogger.h"
#include "speech/vocabulary/CtcDPAlgorithm.h"
#include "speech/vocabulary/CtcModels.h"
#include "speech/vocabulary/CustomVocabulary.h"

namespace kelmora {

class CtcKeywordSpotter {
 public:
  struct KeywordDetection {
    CustomVocabularyTerm term;
    float score;
    std::int64_t totalFrames;
    std::int64_t startFrame;
    std::int64_t endFrame;
    double startTime;
    double endTime;
  };

  struct SpotKeywordsResult {
    std::vector<KeywordDetection> detections;
    LogProbMatrix logProbs;
    double frameDuration = 0;
    std::int64_t totalFrames = 0;
  };

  struct CtcLogProbResult {
    LogProbMatrix logProbs;
    double frameDuration = 0;
    std::int64_t totalFrames = 0;
    std::int64_t audioSamplesUsed = 0;
  };

  static constexpr std::int64_t sampleRate = 16000;
  static constexpr std::int64_t maxModelSamples = 240000;
  static constexpr std::int64_t chunkOverlapSamples = 32000;
  // Chunks of long audio computed at the same time.
  static constexpr std::size_t chunkConcurrency = 4;
  // Largest CTC output read: frames x tokens (outside input from the model bundle).
  static constexpr std::int64_t maxOutputElements = std::int64_t(1) << 24;

  CtcKeywordSpotter(CtcModels models, std::int64_t blankId);

  SpotKeywordsResult spotKeywordsWithLogProbs(const std::vector<float>& audioSamples,
                                              const CustomVocabularyContext& customVocabulary,
                                              std::optional<float> minScore) const;
  SpotKeywordsResult spotKeywordsFromLogProbs(const LogProbMatrix& logProbs, double frameDuration,
                                              const CustomVocabularyContext& customVocabulary,
                                              std::optional<float> minScore) const;
  static LogProbMatrix applyLogSoftmax(const LogProbMatrix& rawLogits, std::int64_t blankId, float temperature,
                                       float blankBias);

  // One model pass over at most maxModelSamples samples, and the chunked form for longer audio.
  CtcLogProbResult computeWithStagedModels(const std::vector<float>& audioSamples) const;
  CtcLogProbResult computeLogProbsChunked(const std::vector<float>& audioSamples) const;
  // The chunk boundaries [start, end) for `count` samples above maxModelSamples.
  static std::vector<std::pair<std::int64_t, std::int64_t>> chunkLayout(std::int64_t count);
  // Joins chunk matrices, averaging `overlapFrames` frames where consecutive chunks meet.
  static LogProbMatrix joinChunks(const std::vector<LogProbMatrix>& chunks, std::int64_t overlapFrames);

  const CtcModels& models() const { return models_; }
  std::int64_t blankId() const { return blankId_; }

 private:
  std::vector<KeywordDetection> spot(const LogProbMatrix& logProbs, double frameDuration,
                                     const CustomVocabularyContext& vocabulary, std::optional<float> minScore) const;
  LogProbMatrix makeLogProbs(const coreml::MLMultiArray& output) const;
  static std::vector<float> logSoftmax(const std::vector<float>& row, float temperature);
  static LogProbMatrix trimLogProbs(LogProbMatrix logProbs, std::int64_t audioSampleCount);

  AppLogger logger_{"CtcKeywordSpotter"};
  CtcModels models_;
  std::int64_t blankId_;
  bool debugMode_ = false;
  float temperature_ = ContextBiasingConstants::ctcTemperature;
  float blankBias_ = ContextBiasingConstants::blankBias;
};

}  // namespace kelmora
