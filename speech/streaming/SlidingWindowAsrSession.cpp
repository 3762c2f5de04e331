/*
 * Keeps two independent registries keyed by audio source, one of sliding-window recognizers and
 * one of streaming engines, behind a single mutex. Creating a stream loads the shared model set on
 * first use, hands it to the new recognizer, starts it and only then registers it. Engines bypass
 * that set and load through their own path. Lookups hand out shared pointers, so a recognizer or
 * engine outlives its registry entry while a caller still holds it.
 */
#include "speech/streaming/SlidingWindowAsrSession.h"

namespace kelmora {

namespace {
std::string name(AudioSource source) { return source == AudioSource::system ? "system" : "microphone"; }
}  // namespace

// Only stores the paths; model loading waits for loadModels() or the first createStream().
SlidingWindowAsrSession::SlidingWindowAsrSession(std::optional<std::filesystem::path> modelFolder,
                                                 std::optional<std::filesystem::path> engineModelsRoot)
    : modelFolder_(std::move(modelFolder)), engineModelsRoot_(std::move(engineModelsRoot)) {
  logger_.info("Created new SlidingWindowAsrSession");
}

void SlidingWindowAsrSession::loadModels() {
  std::lock_guard guard(lock_);
  loadModelsLocked();
}

// The caller must hold lock_. The mutex is not recursive, so createStream() calls this instead of
// loadModels(), which would lock it again. loadedModels_ is assigned after both download and load
// return, so an exception leaves it empty and the next call tries again.
void SlidingWindowAsrSession::loadModelsLocked() {
  if (loadedModels_) {
    logger_.info("Models already loaded, skipping initialization");
    return;
  }
  logger_.info("Loading ASR models for session...");
  const auto folder = AsrModels::download(modelFolder_, false, AsrModelVersion::v3);
  loadedModels_ = AsrModels::load(folder, std::nullopt, AsrModelVersion::v3);
  logger_.info("ASR models loaded successfully");
}

std::shared_ptr<SlidingWindowAsrManager> SlidingWindowAsrSession::createStream(AudioSource source,
                                                                               const SlidingWindowAsrConfig& config) {
  std::lock_guard guard(lock_);
  // An existing entry wins and the passed config is ignored. To change the configuration of a
  // source, call removeStream() first.
  if (auto found = streams_.find(source); found != streams_.end()) {
    logger_.warning("Stream already exists for source: " + name(source) + ". Returning existing stream.");
    return found->second;
  }
  if (!loadedModels_) loadModelsLocked();
  if (!loadedModels_) throw SlidingWindowAsrError::modelsNotLoaded();
  logger_.info("Creating new stream for source: " + name(source));
  auto stream = std::make_shared<SlidingWindowAsrManager>(config);
  stream->loadModels(*loadedModels_);
  stream->startStreaming(source);
  // Registered last: if construction, model hand-over or start throws, the source stays free for
  // another attempt, while the loaded models are kept.
  streams_[source] = stream;
  return stream;
}

std::shared_ptr<SlidingWindowAsrManager> SlidingWindowAsrSession::getStream(AudioSource source) const {
  std::lock_guard guard(lock_);
  auto found = streams_.find(source);
  return found == streams_.end() ? nullptr : found->second;
}

void SlidingWindowAsrSession::removeStream(AudioSource source) {
  std::lock_guard guard(lock_);
  // Drops the registry's reference without calling cancel() or finish().
  if (streams_.erase(source)) logger_.info("Removed stream for source: " + name(source));
}

std::map<AudioSource, std::shared_ptr<SlidingWindowAsrManager>> SlidingWindowAsrSession::activeStreams() const {
  std::lock_guard guard(lock_);
  // Returns a copy of the map, so the caller can iterate without the lock; later additions and
  // removals do not show in it.
  return streams_;
}

std::shared_ptr<StreamingAsrManager> SlidingWindowAsrSession::createEngine(StreamingModelVariant variant,
                                                                         AudioSource source) {
  std::lock_guard guard(lock_);
  if (auto found = engines_.find(source); found != engines_.end()) {
    logger_.warning("Engine already exists for source: " + name(source) + ". Returning existing engine.");
    return found->second;
  }
  logger_.info("Creating " + StreamingModelVariants::displayName(variant) + " engine for source: " + name(source));
  auto engine = StreamingModelVariants::createManager(variant);
  if (engineModelsRoot_)
    StreamingModelVariants::loadModels(*engine, *engineModelsRoot_);
  else
    engine->loadModels();
  engines_[source] = engine;
  return engine;
}

std::shared_ptr<StreamingAsrManager> SlidingWindowAsrSession::getEngine(AudioSource source) const {
  std::lock_guard guard(lock_);
  auto found = engines_.find(source);
  return found == engines_.end() ? nullptr : found->second;
}

void SlidingWindowAsrSession::removeEngine(AudioSource source) {
  std::lock_guard guard(lock_);
  if (engines_.erase(source)) logger_.info("Removed engine for source: " + name(source));
}

void SlidingWindowAsrSession::cleanup() {
  std::lock_guard guard(lock_);
  logger_.info("Cleaning up SlidingWindowAsrSession...");
  for (const auto& [source, stream] : streams_) {
    stream->cancel();
    logger_.info("Cancelled stream for source: " + name(source));
  }
  for (const auto& [source, engine] : engines_) {
    try {
      engine->reset();
    } catch (const std::exception&) {
      // A failed reset does not stop the clean-up.
    }
    logger_.info("Reset engine for source: " + name(source));
  }
  // Cleared after both loops, which still need the entries. The model paths stay, so a later
  // createStream() loads the models again.
  streams_.clear();
  engines_.clear();
  loadedModels_.reset();
  logger_.info("SlidingWindowAsrSession cleanup complete");
}

}  // namespace kelmora
