#pragma once
// Live recognition for several audio sources at once: one sliding-window recognizer per
// source, all sharing one offline model set loaded once, and, separately, one cache-aware
// streaming engine per source, each loading its own models.
//
//   SlidingWindowAsrSession session;                   // models from the model cache
//   auto mic = session.createStream(AudioSource::microphone, SlidingWindowAsrConfig::streaming());
//   auto sys = session.createEngine(StreamingModelVariant::nemotron560ms, AudioSource::system);
//
// Operations take the session's lock for their whole run, so creations for one source and
// first model loads never overlap.

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "speech/infrastructure/AppLogger.h"
#include "speech/streaming/SlidingWindowAsrManager.h"
#include "speech/streaming/StreamingModelVariant.h"

namespace kelmora {

class SlidingWindowAsrSession {
 public:
  // `modelFolder`: where the shared model set is fetched to (default: the model cache);
  // `engineModelsRoot`: the models root the engines' folders are fetched into (default: the
  // model cache).
  explicit SlidingWindowAsrSession(std::optional<std::filesystem::path> modelFolder = std::nullopt,
                                   std::optional<std::filesystem::path> engineModelsRoot = std::nullopt);

  void loadModels();
  // The source's recognizer, created, given the shared models and started when it has none.
  std::shared_ptr<SlidingWindowAsrManager> createStream(AudioSource source, const SlidingWindowAsrConfig& config);
  std::shared_ptr<SlidingWindowAsrManager> getStream(AudioSource source) const;
  void removeStream(AudioSource source);
  std::map<AudioSource, std::shared_ptr<SlidingWindowAsrManager>> activeStreams() const;
  // The source's engine; a new one of `variant` is created and loaded when it has none (an
  // existing engine is returned whatever its variant). A failed load registers nothing.
  std::shared_ptr<StreamingAsrManager> createEngine(StreamingModelVariant variant, AudioSource source);
  std::shared_ptr<StreamingAsrManager> getEngine(AudioSource source) const;
  // Drops the engine without resetting or cleaning it up.
  void removeEngine(AudioSource source);
  // Cancels every stream and resets every engine, then forgets them and the shared models.
  void cleanup();

 private:
  void loadModelsLocked();

  AppLogger logger_{"SlidingWindowSession"};
  std::optional<std::filesystem::path> modelFolder_, engineModelsRoot_;
  mutable std::mutex lock_;
  std::optional<AsrModels> loadedModels_;
  std::map<AudioSource, std::shared_ptr<SlidingWindowAsrManager>> streams_;
  std::map<AudioSource, std::shared_ptr<StreamingAsrManager>> engines_;
};

}  // namespace kelmora
