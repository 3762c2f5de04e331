/*
 * Each ensure function that fetches looks for its files by name, downloads what is missing and
 * returns a path or the loaded voice. ensureMimiEncoder runs ensureModels first, whereas
 * ensureVoice works on a repository folder passed in by the caller. There is no locking here, so
 * callers that must not download twice have to serialise the calls themselves.
 */
#include "speech/pocket/PocketTtsResourceDownloader.h"

#include "speech/infrastructure/AssetDownloader.h"
#include "speech/infrastructure/ModelNames.h"
#include "speech/infrastructure/ModelRegistry.h"
#include "speech/infrastructure/Repo.h"
#include "speech/kokoro/TtsConstants.h"

namespace kelmora {

namespace fs = std::filesystem;

namespace {

const char* const kRepoId = "Tavrenic/pocket-tts-coreml";

bool present(const fs::path& path) {
  std::error_code ec;
  // The link itself is examined, not its target, so a dangling symbolic link counts as present.
  // The error test is needed because a failed query yields a type other than not_found, which
  // would otherwise read as present.
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

// The loader's size rule for a voice file, applied to a body before it is stored.
void checkVoiceBytes(const std::string& bytes, const std::string& base) {
  constexpr std::int64_t width = PocketTtsConstants::embeddingDim, maxFrames = PocketTtsConstants::maxVoicePromptLength;
  const auto count = static_cast<std::int64_t>(bytes.size() / 4);
  // The explicit minimum catches an empty body, whose count of 0 would pass the remainder test.
  // Division by 4 drops up to three trailing bytes: with width W, a body of 8W + 3 bytes counts as
  // 2W floats, which is two frames.
  if (bytes.size() < 4 || count % width != 0) throw PocketTtsConstantsLoader::LoadError::invalidSize(base, width, count);
  if (count / width > maxFrames) throw PocketTtsConstantsLoader::LoadError::invalidSize(base, maxFrames, count / width);
}

}  // namespace

const AppLogger& PocketTtsResourceDownloader::logger() {
  static const AppLogger instance("PocketTtsResourceDownloader");
  return instance;
}

fs::path PocketTtsResourceDownloader::cacheDirectory() { return TtsModels::cacheDirectoryURL(); }

fs::path PocketTtsResourceDownloader::repositoryDirectory(const std::optional<fs::path>& directory) {
  const fs::path base = directory ? *directory : cacheDirectory();
  return base / PocketTtsConstants::defaultModelsSubdirectory / "pocket-tts";
}

fs::path PocketTtsResourceDownloader::ensureModels(const std::optional<fs::path>& directory,
                                                   const DownloadUtils::ProgressHandler& progressHandler) {
  const fs::path repo = repositoryDirectory(directory);
  bool all = true;
  // One missing entry is enough to start the download of the repository.
  for (const auto& name : ModelNames::PocketTTS::requiredModels()) all = all && present(repo / name);
  if (all) {
    logger().info("PocketTTS models found in cache");
    return repo;
  }
  logger().info("Downloading PocketTTS models from HuggingFace...");
  // The parent is passed because the download is expected to create the pocket-tts folder beneath
  // it. Nothing is rechecked afterwards, so an incomplete result shows up only when the models are
  // loaded.
  DownloadUtils::downloadRepo(Repo::pocketTts, repo.parent_path(), std::nullopt, progressHandler);
  return repo;
}

PocketTtsConstantsBundle PocketTtsResourceDownloader::ensureConstants(const fs::path& repoDirectory) {
  return PocketTtsConstantsLoader::load(repoDirectory);
}

fs::path PocketTtsResourceDownloader::ensureMimiEncoder(const std::optional<fs::path>& directory) {
  const fs::path repo = ensureModels(directory);
  const fs::path encoder = repo / ModelNames::PocketTTS::mimiEncoderFile;
  if (present(encoder)) {
    logger().info("Mimi encoder found in cache");
    return encoder;
  }
  logger().info("Downloading Mimi encoder for voice cloning...");
  DownloadUtils::downloadSubdirectory(Repo::pocketTts, ModelNames::PocketTTS::mimiEncoderFile, repo);
  // The download can return without the folder having appeared, so its presence is tested again
  // before the path is handed out.
  if (present(encoder)) return encoder;
  throw PocketTTSError::downloadFailed("Failed to download Mimi encoder model");
}

PocketTtsVoiceData PocketTtsResourceDownloader::ensureVoice(const std::string& voice, const fs::path& repoDirectory) {
  // The sanitised name builds both the local path and the URL, so the two refer to the same file.
  const std::string name = PocketTtsConstantsLoader::sanitizeVoiceName(voice);
  if (name.empty()) throw PocketTTSError::processingFailed("Invalid voice name: " + voice);
  const std::string base = name + "_audio_prompt";
  const fs::path file = repoDirectory / "constants_bin" / (base + ".bin");
  if (present(file)) return PocketTtsConstantsLoader::loadVoice(voice, repoDirectory);

  logger().info("Downloading voice '" + name + "' from HuggingFace...");
  const std::string url = ModelRegistry::resolveModel(kRepoId, "constants_bin/" + base + ".bin");
  const std::string description = name + " voice prompt";
  logger().debug("Fetching " + description + " from " + url);
  std::string body;
  // A voice holds at most 250 frames; a larger answer is refused while it arrives.
  constexpr std::size_t maxBytes = PocketTtsConstants::maxVoicePromptLength * PocketTtsConstants::embeddingDim * 4 + 3;
  // The extra 3 bytes in the limit match checkVoiceBytes, which ignores an incomplete last float;
  // a full-length voice with such a tail still gets through.
  const HttpResponse response = DownloadUtils::sharedSession().data({.url = url}, body, maxBytes);
  if (response.statusCode < 200 || response.statusCode > 299) {
    // A status of zero or below is reported as -1.
    throw AssetDownloader::Error::invalidResponse(description, response.statusCode > 0 ? response.statusCode : -1);
  }
  checkVoiceBytes(body, base);
  // Written only after the size check, then read back through loadVoice, so a new voice takes the
  // same path as one already on disk.
  AssetDownloader::defaultDataWriter()(body, file);
  logger().info("Downloaded voice '" + name + "' (" + std::to_string(body.size() / 1024) + " KB)");
  return PocketTtsConstantsLoader::loadVoice(voice, repoDirectory);
}

}  // namespace kelmora
