#pragma once
// Live recognition with the Nemotron 0.6B cache-aware streaming transducer: a preprocessor
// model turns each chunk of 16 kHz audio into mel frames, the last `preEncodeCache` frames of
// the previous chunk are put before them, the encoder runs with its carried caches, and the
// encoder frames are decoded greedily (up to ten tokens a frame) with the decoder state and the
// previous token carried from chunk to chunk. Chunks do not overlap; the geometry comes from
// the model folder's "metadata.json".
//
//   StreamingNemotronAsrManager nemotron({}, NemotronChunkSize::ms560);
//   nemotron.loadModels(modelsRoot);     // root / "nemotron-streaming/560ms", fetched when missing
//   nemotron.setPartialCallback([](const std::string& text) { ... });
//   nemotron.process(buffer);  ...  std::string text = nemotron.finish();
//
// Threads: one lock per operation; the callback runs inside it and must not call back in.
// A chunk changes the caches, the decoder state and the token list only when it succeeds.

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
#include "speech/infrastructure/DownloadUtils.h"
#include "speech/streaming/NemotronStreamingConfig.h"
#include "speech/streaming/RnntDecoder.h"
#include "speech/streaming/StreamingAsrManager.h"

namespace kelmora {

class StreamingNemotronAsrManager : public StreamingAsrManager {
 public:
  static constexpr int maxSymbolsPerFrame = 10;

  explicit StreamingNemotronAsrManager(coreml::MLModelConfiguration configuration = {},
                                       std::optional<NemotronChunkSize> requestedChunkSize = std::nullopt);

  // "Nemotron 0.6B (" + config().chunkMs + "ms)".
  std::string displayName() const override;
  NemotronStreamingConfig config() const;
  coreml::MLModelConfiguration mlConfiguration() const;
  std::optional<NemotronChunkSize> requestedChunkSize() const { return requestedChunkSize_; }

  void loadModels() override;
  // `to` is the models root: the folder root / "nemotron-streaming/<size>" is fetched from the
  // hub unless all six of its files are there, then loaded.
  void loadModels(const std::optional<std::filesystem::path>& to,
                  const std::optional<coreml::MLModelConfiguration>& configuration = std::nullopt,
                  const DownloadUtils::ProgressHandler& progressHandler = {});
  // Reads "metadata.json" when present (its geometry is validated), then the four models and
  // "tokenizer.json", and resets the recognizer state.
  void loadModelsFrom(const std::filesystem::path& folder);

  void appendAudio(const AudioPcmBuffer& buffer) override;
  std::string process(const AudioPcmBuffer& buffer);
  void processBufferedAudio() override;
  // Runs the chunk loop, then the remainder padded with zeros as one chunk.
  std::string finish() override;
  std::string getPartialTranscript() const override;
  void setPartialCallback(TranscriptCallback callback);
  void setPartialTranscriptCallback(TranscriptCallback callback) override { setPartialCallback(std::move(callback)); }
  void reset() override;
  void cleanup() override;

  // The encoder's mel input [1, melFeatures, totalMelFrames]: the cached frames (at most
  // preEncodeCache of them) first, then the chunk's first totalMelFrames − preEncodeCache
  // frames, zeros elsewhere. `mel` is float32 [1, >= melFeatures, T]; `melCache` may be null.
  static std::shared_ptr<coreml::MLMultiArray> prependMelCache(const coreml::MLMultiArray& mel,
                                                               const coreml::MLMultiArray* melCache,
                                                               const NemotronStreamingConfig& config);
  // The last min(T, preEncodeCache) frames of `mel`, [1, melFeatures, C].
  static std::shared_ptr<coreml::MLMultiArray> extractMelCache(const coreml::MLMultiArray& mel,
                                                               const NemotronStreamingConfig& config);

 private:
  void loadModelsFromLocked(const std::filesystem::path& folder);
  void resetStates();
  void resetLocked();
  void requireModels() const;
  void runChunkLoop();
  void processChunk(const std::vector<float>& chunk);

  AppLogger logger_{"NemotronStreaming"};
  const std::optional<NemotronChunkSize> requestedChunkSize_;

  mutable std::mutex lock_;  // everything below
  std::shared_ptr<coreml::MLModel> preprocessor_, encoder_, decoder_, joint_;
  AudioConverter audioConverter_;
  std::unique_ptr<Tokenizer> tokenizer_;
  NemotronStreamingConfig config_;
  std::vector<float> audioBuffer_;
  std::vector<std::int64_t> accumulatedTokenIds_;
  std::shared_ptr<coreml::MLMultiArray> cacheChannel_, cacheTime_, cacheLen_, melCache_, hState_, cState_;
  std::int32_t lastToken_ = 1024;
  TranscriptCallback partialCallback_;
  std::int64_t processedChunks_ = 0;
  coreml::MLModelConfiguration mlConfiguration_;
};

}  // namespace kelmora
