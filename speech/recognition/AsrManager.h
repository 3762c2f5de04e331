#pragma once
// The offline speech recognizer: holds one loaded transducer model set and turns 16 kHz mono
// float samples, a PCM buffer or an audio file into an ASRResult.
//
//   AsrManager asr(ASRConfig::defaultConfig(), models);
//   TdtDecoderState state(asr.decoderLayerCount());
//   ASRResult result = asr.transcribe(samples, state, std::nullopt);
//
// At most 240,000 samples (15 s) are recognized as one window with the caller's decoder state;
// longer audio, and every file that takes the disk-backed path, goes through ChunkProcessor on
// a pool of worker clones that share the loaded models (the caller's state is then untouched).
// Long transcriptions publish progress on transcriptionProgressStream().
//
// Threads: the recognizer's fields are guarded by one mutex; a window's work runs on the
// calling thread with the models read at its start, so clones decode in parallel. One
// recognizer runs one window at a time per caller. Cancellation: the calling thread's token,
// checked before the preprocessor and encoder predictions, in the decoder and in the chunker.
// Errors: ASRError, and model, converter and file errors unchanged.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/coreml/MLModel.h"
#include "speech/infrastructure/AppLogger.h"
#include "speech/infrastructure/AudioConverter.h"
#include "speech/infrastructure/AudioPcmBuffer.h"
#include "speech/infrastructure/AudioSampleSource.h"
#include "speech/infrastructure/ProgressEmitter.h"
#include "speech/infrastructure/TokenLanguageFilter.h"
#include "speech/recognition/ASRConfig.h"
#include "speech/recognition/ASRResult.h"
#include "speech/recognition/AsrModels.h"
#include "speech/recognition/TdtDecoderState.h"

namespace kelmora {

// Seconds spent in each stage, summed over every window of a recognizer and its clones.
struct AsrStageTimings {
  std::atomic<double> preprocessor{0};
  std::atomic<double> encoder{0};
  std::atomic<double> decoder{0};
  void add(std::atomic<double>& stage, double seconds) {
    double old = stage.load();
    while (!stage.compare_exchange_weak(old, old + seconds)) {
    }
  }
};

class AsrManager {
 public:
  struct WindowResult {
    TdtHypothesis hypothesis;
    std::int64_t encoderSequenceLength;
  };

  AsrManager(ASRConfig config, std::optional<AsrModels> models);

  void loadModels(const AsrModels& models);
  bool isAvailable() const;
  // The model version's decoder layers; 2 without a model set.
  std::int64_t decoderLayerCount() const;
  std::int64_t parallelChunkConcurrency() const { return config_.parallelChunkConcurrency(); }
  const ASRConfig& config() const { return config_; }
  std::optional<AsrModels> asrModels() const;
  // A new recognizer over the same config and model set, or null without a model set.
  std::shared_ptr<AsrManager> makeWorkerClone() const;
  std::shared_ptr<ProgressStream> transcriptionProgressStream();
  const std::shared_ptr<AsrStageTimings>& stageTimings() const { return stageTimings_; }

  ASRResult transcribe(const std::vector<float>& samples, TdtDecoderState& decoderState,
                       const std::optional<Language>& language);
  ASRResult transcribe(const std::filesystem::path& file, TdtDecoderState& decoderState,
                       const std::optional<Language>& language);
  ASRResult transcribe(const AudioPcmBuffer& buffer, TdtDecoderState& decoderState,
                       const std::optional<Language>& language);
  ASRResult transcribeDiskBacked(const std::filesystem::path& file, TdtDecoderState& decoderState,
                                 const std::optional<Language>& language);
  ASRResult transcribeWithState(const std::vector<float>& samples, TdtDecoderState& decoderState,
                                const std::optional<Language>& language);

  // Empties the shared array pool.
  void reset();
  // Drops the model set and the models; the vocabulary stays.
  void cleanup();

  // --- One window (at most 240,000 samples, already padded by the caller) ---
  WindowResult executeMLInferenceWithTimings(const std::vector<float>& samples, std::optional<std::int64_t> originalLength,
                                             std::optional<std::int64_t> actualAudioFrames,
                                             TdtDecoderState& decoderState, std::int64_t contextFrameAdjustment,
                                             bool isLastChunk, std::int64_t globalFrameOffset,
                                             const std::optional<Language>& language);
  // The samples with zeros up to the next multiple of 1280 when that stays within 187 frames,
  // and the valid length.
  static std::pair<std::vector<float>, std::int64_t> frameAlignedAudio(std::vector<float> samples, bool allowAlignment);
  static std::shared_ptr<coreml::MLMultiArray> createScalarArray(std::int64_t value, const std::vector<std::int64_t>& shape,
                                                                 coreml::MLMultiArrayDataType dataType);
  static std::shared_ptr<coreml::MLFeatureProvider> prepareEncoderInput(
      const coreml::MLModel& encoder, const std::shared_ptr<coreml::MLFeatureProvider>& preprocessorOutput,
      const coreml::MLFeatureProvider& originalInput);

  // --- Results ---
  std::string convertTokensToText(const std::vector<std::int64_t>& tokens) const;
  static std::string normalizedTimingToken(std::string token);
  std::vector<TokenTiming> createTokenTimings(const std::vector<std::int64_t>& tokens,
                                              const std::vector<std::int64_t>& timestamps,
                                              const std::vector<float>& confidences,
                                              const std::vector<std::int64_t>& tokenDurations) const;
  float calculateConfidence(std::int64_t tokenCount, bool isEmpty, const std::vector<float>& tokenConfidences) const;
  struct Deduplicated {
    std::vector<std::int64_t> deduped;
    std::int64_t removedCount;
  };
  Deduplicated removeDuplicateTokenSequence(const std::vector<std::int64_t>& previous,
                                            const std::vector<std::int64_t>& current, std::int64_t maxOverlap) const;

 private:
  struct Snapshot {
    std::shared_ptr<coreml::MLModel> preprocessor, encoder, decoder, joint;
    std::optional<AsrModels> models;
    std::shared_ptr<const Vocabulary> vocabulary;
  };
  Snapshot snapshot() const;
  ASRResult singleWindowResult(const TdtHypothesis& hypothesis, std::chrono::steady_clock::time_point start,
                               std::int64_t sampleCount) const;
  ASRResult chunked(std::shared_ptr<const AudioSampleSource> source, std::int64_t count,
                    std::chrono::steady_clock::time_point start, const std::optional<Language>& language);

  AppLogger logger_{"ASR"};
  const ASRConfig config_;
  AudioConverter audioConverter_;
  mutable std::mutex lock_;
  std::shared_ptr<coreml::MLModel> preprocessorModel_, encoderModel_, decoderModel_, jointModel_;
  std::optional<AsrModels> asrModels_;
  std::shared_ptr<ProgressEmitter> progressEmitter_ = std::make_shared<ProgressEmitter>();
  std::shared_ptr<const Vocabulary> vocabulary_ = std::make_shared<const Vocabulary>();
  coreml::MLPredictionOptions predictionOptions_;
  std::shared_ptr<AsrStageTimings> stageTimings_ = std::make_shared<AsrStageTimings>();
};

}  // namespace kelmora
