#pragma once
// Puts the Pocket repository's files on disk before the model store loads them: the four step
// models and "constants_bin" (one repository download), the Mimi encoder for voice cloning, and
// each built-in voice's conditioning file, fetched on first use.
//
//   auto repo = PocketTtsResourceDownloader::ensureModels();   // <cache>/Models/pocket-tts
//   auto voice = PocketTtsResourceDownloader::ensureVoice("alba", repo);
//
// Presence is decided by names only. A downloaded voice is size-checked before it is moved
// into place, so a bad answer never leaves a file that breaks the voice. No shared state;
// concurrent calls for one voice may both download it, and the last complete write wins.

#include <filesystem>
#include <optional>
#include <string>

#include "speech/infrastructure/AppLogger.h"
#include "speech/infrastructure/DownloadUtils.h"
#include "speech/pocket/PocketTtsConstants.h"

namespace kelmora {

class PocketTtsResourceDownloader {
 public:
  PocketTtsResourceDownloader() = delete;

  // The repository folder: <directory or the synthesis cache folder>/Models/pocket-tts.
  static std::filesystem::path repositoryDirectory(const std::optional<std::filesystem::path>& directory = std::nullopt);

  // Downloads the repository's required set unless all five entries exist; returns the
  // repository folder. Download failures pass through unchanged.
  static std::filesystem::path ensureModels(const std::optional<std::filesystem::path>& directory = std::nullopt,
                                            const DownloadUtils::ProgressHandler& progressHandler = {});
  // PocketTtsConstantsLoader::load.
  static PocketTtsConstantsBundle ensureConstants(const std::filesystem::path& repoDirectory);
  // The encoder's model folder, fetched (after the main models) when missing. Throws
  // PocketTTSError.downloadFailed("Failed to download Mimi encoder model") when it is still
  // missing after the download.
  static std::filesystem::path ensureMimiEncoder(const std::optional<std::filesystem::path>& directory = std::nullopt);
  // The voice's conditioning, fetched into constants_bin when missing. An empty sanitised name
  // throws PocketTTSError.processingFailed("Invalid voice name: " + voice); a non-2xx answer
  // AssetDownloader::Error::invalidResponse; a body of the wrong size the loader's
  // invalidSize, with nothing written.
  static PocketTtsVoiceData ensureVoice(const std::string& voice, const std::filesystem::path& repoDirectory);

 private:
  static const AppLogger& logger();
  static std::filesystem::path cacheDirectory();
};

}  // namespace kelmora
