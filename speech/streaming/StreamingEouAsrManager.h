#pragma once
// Live recognition with the cache-aware Parakeet end-of-utterance models ("Parakeet EOU
// 120M"): buffered 16 kHz audio is cut into overlapping chunks, each chunk's log-mel features
// run through the streaming encoder with its carried caches, the encoder frames are decoded by
// RnntDecoder, and an end of utterance is confirmed once the model's end-of-utterance token has
// kept coming without new text for `eouDebounceMs` of audio.
//
//   StreamingEouAsrManager eou({}, StreamingChunkSize::ms160);
//   eou.loadModels(modelsRoot);            // root / "parakeet-eou-streaming/160ms", fetched when missing
//   eou.setEouCallback([](const std::string& text) { ... });
//   eou.process(buffer);  ...  std::string text = eou.finish();
//
// Threads: one lock per operation; callbacks run inside it and must not call back in.
// A chunk changes the caches, the decoder state and the counters only when it succeeds.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/coreml/MLModel.h"
#include "speech/infrastructure/AppLogger.h"
#include "speech/infrastructure/AudioConverter.h"
#include "speech/infrastructure/AudioMelSpectrogram.h"
#include "speech/infrastructure/DownloadUtils.h"
#include "speech/infrastructure/Repo.h"
#include "speech/streaming/RnntDecoder.h"
#include "speech/streaming/StreamingAsrManager.h"

namespace kelmora {

enum class StreamingChunkSize { ms160, ms320, ms1280 };

struct StreamingChunkSizeInfo {
  std::int64_t chunkSamples;    // samples handed to the encoder per chunk
  std::int64_t melFrames;       // mel frames of one chunk
  std::int64_t durationMs;      // audio of one chunk (630 for ms320)
  std::int64_t validOutputLen;  // encoder frames decoded per chunk
  std::int64_t shiftSamples;    // samples the chunk window advances
  std::int64_t preCacheSize;    // mel frames of the pre-cache
  const char* modelSubdirectory;
};
const StreamingChunkSizeInfo& chunkSizeInfo(StreamingChunkSize size);
Repo chunkSizeRepo(StreamingChunkSize size);

class StreamingEouAsrManager : public StreamingAsrManager {
 public:
  static constexpr std::int64_t cacheLayers = 17, cacheContext = 70, cacheWidth = 512, cacheTimeSteps = 8;

  explicit StreamingEouAsrManager(coreml::MLModelConfiguration configuration = {},
                                  StreamingChunkSize chunkSize = StreamingChunkSize::ms160,
                                  std::int64_t eouDebounceMs = 1280, bool debugFeatures = false);

  // "Parakeet EOU 120M (" + durationMs + "ms)".
  std::string displayName() const override;
  StreamingChunkSize chunkSize() const { return chunkSize_; }
  bool eouDetected() const;
  std::int64_t eouDebounceMs() const;
  void setEouDebounceMs(std::int64_t milliseconds);
  coreml::MLModelConfiguration configuration() const;
  bool debugFeatures() const { return debugFeatures_; }

  // The default model cache (Application Support/Kelmora/Models).
  void loadModels() override;
  // `to` is the models root: the folder root / "parakeet-eou-streaming/<size>" is fetched from
  // the hub when one of its four files is missing, then loaded.
  void loadModels(const std::optional<std::filesystem::path>& to,
                  const std::optional<coreml::MLModelConfiguration>& configuration = std::nullopt,
                  const DownloadUtils::ProgressHandler& progressHandler = {});
  void loadModelsFrom(const std::filesystem::path& folder);

  void appendAudio(const AudioPcmBuffer& buffer) override;
  // Appends, runs the chunk loop and returns "" (the text goes to the callbacks).
  std::string process(const AudioPcmBuffer& buffer);
  void processBufferedAudio() override;
  // Runs the chunk loop, then the remainder padded with zeros as one chunk.
  std::string finish() override;
  // Appends ⌊seconds × 16000⌋ zeros; a negative or non-finite duration appends nothing.
  void injectSilence(double seconds);
  std::string getPartialTranscript() const override;
  void setEouCallback(TranscriptCallback callback);
  void setPartialCallback(TranscriptCallback callback);
  void setPartialTranscriptCallback(TranscriptCallback callback) override { setPartialCallback(std::move(callback)); }
  void reset() override;
  void cleanup() override;
  // Writes {"mel_features": [...], "count": n} (written under a temporary name, then renamed).
  void saveDebugFeatures(const std::filesystem::path& to) const;

 private:
  void loadModelsFromLocked(const std::filesystem::path& folder);
  void resetStates();
  void resetLocked();
  void runChunkLoop(std::unique_lock<std::mutex>& lock);
  void processChunkAndDecode(const std::vector<float>& chunk);
  std::string transcriptLocked() const;

  AppLogger logger_{"StreamingEOU"};
  const StreamingChunkSize chunkSize_;
  const bool debugFeatures_;
  const std::int64_t hopLength_ = 160;

  mutable std::mutex lock_;  // everything below
  std::int64_t processedChunks_ = 0;
  std::shared_ptr<coreml::MLModel> streamingEncoder_, decoder_, joint_;
  std::unique_ptr<RnntDecoder> rnntDecoder_;
  AudioConverter audioConverter_;
  std::unique_ptr<Tokenizer> tokenizer_;
  AudioMelSpectrogram melProcessor_;
  std::vector<float> audioBuffer_;
  std::vector<std::int64_t> accumulatedTokenIds_;
  bool eouDetected_ = false;
  TranscriptCallback eouCallback_, partialCallback_;
  std::int64_t eouDebounceMs_;
  std::optional<std::int64_t> eouFirstDetectedAt_;
  std::int64_t totalSamplesProcessed_ = 0;
  coreml::MLModelConfiguration configuration_;
  std::vector<float> debugFeatureBuffer_;
  std::shared_ptr<coreml::MLMultiArray> preCache_, cacheLastChannel_, cacheLastTime_, cacheLastChannelLen_;
};

}  // namespace kelmora
