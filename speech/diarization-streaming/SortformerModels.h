#pragma once
// The Sortformer model: its errors, the loaded model with its preallocated inputs, one model
// call, the log-mel front end and the offline chunk loader.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "platform/coreml/MLModel.h"
#include "platform/coreml/MLModelConfiguration.h"
#include "platform/coreml/MLMultiArray.h"
#include "speech/infrastructure/ANEMemoryOptimizer.h"
#include "speech/infrastructure/AudioMelSpectrogram.h"
#include "speech/infrastructure/DownloadUtils.h"
#include "speech/infrastructure/SortformerConfig.h"

namespace kelmora {

class SortformerError : public std::runtime_error {
 public:
  enum class Kind {
    modelLoadFailed,
    preprocessorFailed,
    inferenceFailed,
    invalidState,
    configurationError,
    insufficientChunkLength,
    insufficientPredsLength,
    notInitialized,
    invalidAudioData
  };
  static SortformerError modelLoadFailed(const std::string& m) { return {Kind::modelLoadFailed, "Failed to load Sortformer model: " + m}; }
  static SortformerError preprocessorFailed(const std::string& m) { return {Kind::preprocessorFailed, "Preprocessor failed: " + m}; }
  static SortformerError inferenceFailed(const std::string& m) { return {Kind::inferenceFailed, "Inference failed: " + m}; }
  static SortformerError invalidState(const std::string& m) { return {Kind::invalidState, "Invalid state: " + m}; }
  static SortformerError configurationError(const std::string& m) { return {Kind::configurationError, "Configuration error: " + m}; }
  static SortformerError insufficientChunkLength(const std::string& m) {
    return {Kind::insufficientChunkLength, "Insufficient chunk length: " + m};
  }
  static SortformerError insufficientPredsLength(const std::string& m) {
    return {Kind::insufficientPredsLength, "Insufficient preds length: " + m};
  }
  static SortformerError notInitialized() {
    return {Kind::notInitialized, "Sortformer diarizer not initialized. Call initialize() first."};
  }
  static SortformerError invalidAudioData() { return {Kind::invalidAudioData, "Invalid audio data provided."}; }

  Kind kind() const { return kind_; }
  std::string errorDescription() const { return what(); }

 private:
  SortformerError(Kind kind, const std::string& description) : std::runtime_error(description), kind_(kind) {}
  Kind kind_;
};

// The fixed log-mel front end of the Sortformer model (16 kHz, 128 bands, FFT 512, hop 160,
// symmetric Hann window of 400, pre-emphasis 0.97, log(power + 2^-24)).
AudioMelSpectrogram::Parameters sortformerMelParameters();

// Features of one stream on one frame grid: feature frame j is centred on sample 160 j of the
// stream, and the stream starts with the front end's 256 samples of zero padding. Audio can
// arrive in any pieces; the features are those of the audio in one piece.
class SortformerFeatureStream {
 public:
  SortformerFeatureStream();

  // Appends samples of the stream (the zero padding goes in before the first one).
  void append(std::span<const float> samples);
  // Appends zero samples as audio of the stream.
  void appendSilence(std::int64_t count);
  // Frames the buffered samples give now.
  std::int64_t framesAvailable() const;
  // Samples still missing before `frames` frames are available (0 when they are).
  std::int64_t samplesMissingFor(std::int64_t frames) const;
  // Computes every available frame, appends them (128 values each) to `features` and drops
  // the samples no later frame needs.
  std::int64_t convert(std::vector<float>& features);
  // True when no stream audio is held.
  bool empty() const { return !started_; }
  void clear();

 private:
  static constexpr std::int64_t span_ = 456;  // samples from a frame's padded start to its window's end
  std::unique_ptr<AudioMelSpectrogram> mel_;
  std::vector<float> pending_;
  float history_ = 0;
  bool started_ = false;
};

struct SortformerModels {
  struct MainModelOutput {
    std::vector<float> predictions;      // frame-major, numSpeakers per frame
    std::vector<float> chunkEmbeddings;  // frame-major, preEncoderDims per frame
    std::int64_t chunkLength = 0;
  };

  std::shared_ptr<coreml::MLModel> mainModel;
  double compilationDuration = 0;
  std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer;
  std::shared_ptr<coreml::MLMultiArray> chunkArray, chunkLengthArray, fifoArray, fifoLengthArray, spkcacheArray,
      spkcacheLengthArray;

  SortformerModels(const SortformerConfig& config, std::shared_ptr<coreml::MLModel> main, double compilationDuration);

  // Compiles the ML Program package at `mainModelPath` (through the compiled-model cache when
  // it is a package; a compiled bundle loads as it is) and loads it on all compute units.
  static SortformerModels load(const SortformerConfig& config, const std::filesystem::path& mainModelPath,
                               const std::optional<coreml::MLModelConfiguration>& configuration = std::nullopt);
  static SortformerModels loadFromHuggingFace(const SortformerConfig& config,
                                              const std::optional<std::filesystem::path>& cacheDirectory,
                                              coreml::MLComputeUnits computeUnits,
                                              const DownloadUtils::ProgressHandler& progressHandler = {});
  static coreml::MLModelConfiguration defaultConfiguration();

  MainModelOutput runMainModel(std::span<const float> chunk, std::int64_t chunkLength, std::span<const float> spkcache,
                               std::int64_t spkcacheLength, std::span<const float> fifo, std::int64_t fifoLength,
                               const SortformerConfig& config) const;
};

// Features of a whole recording, handed out chunk by chunk. Lengths are in mel frames.
struct SortformerFeatureLoader {
  struct Chunk {
    std::vector<float> chunkFeatures;
    std::int64_t chunkLength, leftOffset, rightOffset;
  };

  std::int64_t numChunks, lc, rc, chunkLen, melFeatures;
  std::vector<float> featSeq;
  std::int64_t featLength, featSeqLength;
  std::int64_t startFeat = 0, endFeat = 0;

  // `padToCompleteChunk` adds the zero samples after the recording that let its last chunk
  // form with full right context, so that every frame up to the recording's end is covered.
  SortformerFeatureLoader(const SortformerConfig& config, std::span<const float> audio, bool padToCompleteChunk = false);
  std::optional<Chunk> next();
};

}  // namespace kelmora
