/*
 * Loads the speech models and constants on demand, keeps them in memory and hands out shared
 * pointers to them. loadIfNeeded has to run before the step-model getters, which otherwise throw;
 * loadMimiEncoderIfNeeded plays the same part for the encoder that both cloneVoice overloads use.
 * Either one records the repository folder that voiceData needs. The store's mutex guards the
 * fields, a process-wide lock keyed by path covers the work on disk, and the mutex is taken before
 * the path lock.
 */
#include "speech/pocket/PocketTtsModelStore.h"

#include <chrono>
#include <cstdio>

#include "platform/tasks/Cancellation.h"
#include "speech/infrastructure/ModelNames.h"
#include "speech/pocket/PocketTtsResourceDownloader.h"
#include "speech/pocket/PocketTtsVoiceCloner.h"

namespace kelmora {

namespace fs = std::filesystem;

namespace {

// One lock per key (a repository folder, or a voice file in it) for the whole process, so two
// stores never download into the same place at once.
std::shared_ptr<std::mutex> processLock(const std::string& key) {
  static std::mutex guard;
  // The map holds weak pointers, so a mutex lives only while some caller keeps the returned
  // pointer. Callers store that pointer in a local declared before their lock_guard, which makes
  // the guard unlock before the mutex can be destroyed. An expired entry stays in the map and gets
  // a new mutex on the next request.
  static std::map<std::string, std::weak_ptr<std::mutex>> locks;
  std::lock_guard lock(guard);
  auto& slot = locks[key];
  auto held = slot.lock();
  if (!held) slot = held = std::make_shared<std::mutex>();
  return held;
}

std::string seconds(std::chrono::steady_clock::time_point start) {
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", elapsed.count());
  return text;
}

coreml::MLModelConfiguration configuration() {
  coreml::MLModelConfiguration c;
  c.computeUnits = coreml::MLComputeUnits::cpuAndGPU;
  return c;
}

// The order matters: loadIfNeeded picks each model out of the map by its index here.
const char* const kModelFiles[4] = {"cond_step.mlmodelc", "flowlm_step.mlmodelc", "flow_decoder.mlmodelc",
                                    "mimi_decoder_v2.mlmodelc"};

}  // namespace

PocketTtsModelStore::PocketTtsModelStore(std::optional<fs::path> directory) : directory_(std::move(directory)) {}

void PocketTtsModelStore::loadModels(const fs::path& folder, std::map<std::string, Model>& models) {
  for (const char* file : kModelFiles) {
    models[file] = coreml::MLModel::load(folder / file, configuration());
    logger().info(std::string("Loaded ") + file);
  }
}

void PocketTtsModelStore::loadIfNeeded() {
  std::lock_guard lock(mutex_);
  // Both are tested because the models are stored before the constants are read. If that read
  // throws, condStepModel_ is set but the bundle is still null, so the next call does the whole
  // load again.
  if (condStepModel_ && constantsBundle_) return;
  const fs::path repo = PocketTtsResourceDownloader::repositoryDirectory(directory_);
  // Made absolute and normalised so that "models/../models/x" and "models/x" give one key. The
  // normalisation is purely lexical, so a symbolic link to the same folder gets a different key.
  const auto repoLock = processLock(fs::absolute(repo).lexically_normal().string());
  std::lock_guard downloading(*repoLock);
  const fs::path folder = PocketTtsResourceDownloader::ensureModels(directory_);
  repoDirectory_ = folder;
  logger().info("Loading PocketTTS CoreML models...");
  const auto start = std::chrono::steady_clock::now();
  std::map<std::string, Model> models;
  try {
    loadModels(folder, models);
  } catch (const tasks::CancellationError&) {
    // Caught ahead of the general handler so that a cancelled load doesn't delete the downloaded
    // repository.
    throw;
  } catch (const std::exception& e) {
    // Present by name but not loadable (an interrupted download): fetch the repository once more.
    logger().warning(std::string("First load failed: ") + e.what());
    // Drops the models that did load, so the retry fills an empty map and none of them is held
    // while its files are deleted.
    models.clear();
    std::error_code ec;
    // ensureModels checks names only, so without this removal it would find the broken entries and
    // download nothing. The whole folder goes, including voices and a Mimi encoder stored in it;
    // those are fetched again when next needed from disk.
    fs::remove_all(folder, ec);
    if (ec) logger().warning("Failed to delete cache: " + ec.message());
    PocketTtsResourceDownloader::ensureModels(directory_);
    loadModels(folder, models);
  }
  // The fields are assigned only once all four loads have succeeded, so a failed load or retry
  // leaves the previous values in place.
  condStepModel_ = models[kModelFiles[0]];
  flowlmStepModel_ = models[kModelFiles[1]];
  flowDecoderModel_ = models[kModelFiles[2]];
  mimiDecoderModel_ = models[kModelFiles[3]];
  logger().info("All PocketTTS models loaded in " + seconds(start) + "s");
  constantsBundle_ = std::make_shared<const PocketTtsConstantsBundle>(PocketTtsConstantsLoader::load(folder));
  logger().info("PocketTTS constants loaded");
}

PocketTtsModelStore::Model PocketTtsModelStore::condStep() {
  std::lock_guard lock(mutex_);
  if (!condStepModel_) throw PocketTTSError::modelNotFound("PocketTTS cond_step model not loaded");
  return condStepModel_;
}

PocketTtsModelStore::Model PocketTtsModelStore::flowlmStep() {
  std::lock_guard lock(mutex_);
  if (!flowlmStepModel_) throw PocketTTSError::modelNotFound("PocketTTS flowlm_step model not loaded");
  return flowlmStepModel_;
}

PocketTtsModelStore::Model PocketTtsModelStore::flowDecoder() {
  std::lock_guard lock(mutex_);
  if (!flowDecoderModel_) throw PocketTTSError::modelNotFound("PocketTTS flow_decoder model not loaded");
  return flowDecoderModel_;
}

PocketTtsModelStore::Model PocketTtsModelStore::mimiDecoder() {
  std::lock_guard lock(mutex_);
  if (!mimiDecoderModel_) throw PocketTTSError::modelNotFound("PocketTTS mimi_decoder model not loaded");
  return mimiDecoderModel_;
}

PocketTtsConstantsBundle PocketTtsModelStore::constants() {
  std::lock_guard lock(mutex_);
  if (!constantsBundle_) throw PocketTTSError::modelNotFound("PocketTTS constants not loaded");
  return *constantsBundle_;
}

std::shared_ptr<const PocketTtsConstantsBundle> PocketTtsModelStore::constantsBundle() {
  std::lock_guard lock(mutex_);
  // Returns null before loading, where constants() throws, so the caller has to check.
  return constantsBundle_;
}

fs::path PocketTtsModelStore::repoDir() {
  std::lock_guard lock(mutex_);
  if (!repoDirectory_) throw PocketTTSError::modelNotFound("PocketTTS repository not loaded");
  return *repoDirectory_;
}

PocketTtsVoiceData PocketTtsModelStore::voiceData(const std::string& voice) {
  std::lock_guard lock(mutex_);
  if (const auto it = voiceCache_.find(voice); it != voiceCache_.end()) return it->second;
  if (!repoDirectory_) throw PocketTTSError::modelNotFound("PocketTTS repository not loaded");
  // The newline and name keep this key apart from the folder's own key. Spellings that sanitise to
  // the same name share a lock, while different voices can be fetched by different stores at the
  // same time.
  const auto voiceLock = processLock(fs::absolute(*repoDirectory_).lexically_normal().string() + "\n" +
                                     PocketTtsConstantsLoader::sanitizeVoiceName(voice));
  std::lock_guard downloading(*voiceLock);
  auto data = PocketTtsResourceDownloader::ensureVoice(voice, *repoDirectory_);
  // Reached only when the fetch succeeded, so a failed voice is tried again on the next call. The
  // cache key is the name as given, not the sanitised one, so two spellings of one voice get an
  // entry each.
  voiceCache_[voice] = data;
  return data;
}

void PocketTtsModelStore::loadMimiEncoderIfNeeded() {
  std::lock_guard lock(mutex_);
  if (mimiEncoderModel_) return;
  const fs::path repo = PocketTtsResourceDownloader::repositoryDirectory(directory_);
  const auto repoLock = processLock(fs::absolute(repo).lexically_normal().string());
  std::lock_guard downloading(*repoLock);
  const fs::path url = PocketTtsResourceDownloader::ensureMimiEncoder(directory_);
  // The encoder sits directly inside the repository, so its parent is the repository folder.
  // Setting it here lets voiceData and repoDir work even if loadIfNeeded never ran.
  if (!repoDirectory_) repoDirectory_ = url.parent_path();
  logger().info("Loading Mimi encoder for voice cloning...");
  const auto start = std::chrono::steady_clock::now();
  mimiEncoderModel_ = coreml::MLModel::load(url, configuration());
  logger().info("Mimi encoder loaded in " + seconds(start) + "s");
}

PocketTtsModelStore::Model PocketTtsModelStore::mimiEncoder() {
  std::lock_guard lock(mutex_);
  if (!mimiEncoderModel_) throw PocketTTSError::modelNotFound("Mimi encoder not loaded. Call loadMimiEncoderIfNeeded() first.");
  return mimiEncoderModel_;
}

bool PocketTtsModelStore::isMimiEncoderAvailable() {
  std::lock_guard lock(mutex_);
  if (!repoDirectory_) return false;
  std::error_code ec;
  return fs::exists(*repoDirectory_ / ModelNames::PocketTTS::mimiEncoderFile, ec);
}

PocketTtsVoiceData PocketTtsModelStore::cloneVoice(const fs::path& audioFile) {
  // mimiEncoder() releases the store's mutex on return, so reading the audio and encoding it don't
  // block other calls. The local shared pointer keeps the encoder alive meanwhile.
  const auto encoder = mimiEncoder();
  return PocketTtsVoiceCloner::cloneVoice(PocketTtsVoiceCloner::loadAudio(audioFile), *encoder);
}

PocketTtsVoiceData PocketTtsModelStore::cloneVoice(const std::vector<float>& samples) {
  const auto encoder = mimiEncoder();
  return PocketTtsVoiceCloner::cloneVoice(samples, *encoder);
}

}  // namespace kelmora
