#pragma once
// Live recognition for several audio sources at once: one sliding-window recognizer per
// source, all sharing one offline model set loaded once.
//
//   SlidingWindowAsrSession session;                   // models from the model cache
//   auto mic = session.createStream(AudioSource::microphone, SlidingWindowAsrConfig::streaming());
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

namespace kelmora {

class SlidingWindowAsrSession {
 public:
  // `modelFolder`: where the shared model set is fetched to (default: the model cache).
  explicit SlidingWindowAsrSession(std::optional<std::filesystem::path> modelFolder = std::nullopt);

  void loadModels();
  // The source's recognizer, created, given the shared models and started when it has none.
  std::shared_ptr<SlidingWindowAsrManager> createStream(AudioSource source, const SlidingWindowAsrConfig& config);
  std::shared_ptr<SlidingWindowAsrManager> getStream(AudioSource source) const;
  void removeStream(AudioSource source);
  std::map<AudioSource, std::shared_ptr<SlidingWindowAsrManager>> activeStreams() const;
  void cleanup();

 private:
  void loadModelsLocked();

  AppLogger logger_{"SlidingWindowSession"};
  std::optional<std::filesystem::path> modelFolder_;
  mutable std::mutex lock_;
  std::optional<AsrModels> loadedModels_;
  std::map<AudioSource, std::shared_ptr<SlidingWindowAsrManager>> streams_;
};

}  // namespace kelmora
