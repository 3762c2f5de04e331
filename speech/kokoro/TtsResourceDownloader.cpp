/*
 * Fetches Kokoro's lexicon and voice files on demand and keeps them in the model folder. Each path
 * checks the name first, returns early when the file exists, and otherwise downloads, verifies the
 * JSON and writes it. Fetch and verification errors are rethrown as TTSError.modelNotFound, which
 * the lexicon manager turns into a log warning.
 */
#include "speech/kokoro/TtsResourceDownloader.h"

#include "speech/infrastructure/AssetDownloader.h"
#include "speech/infrastructure/DownloadUtils.h"
#include "speech/kokoro/TTSError.h"
#include "speech/kokoro/TtsConstants.h"
#include "speech/kokoro/detail/KokoroFiles.h"

namespace kelmora {

namespace fs = std::filesystem;

const AppLogger& TtsResourceDownloader::logger() {
  static const AppLogger instance("TtsResourceDownloader");
  return instance;
}

fs::path TtsResourceDownloader::ensureLexiconFile(const std::string& name) {
  kokoro::detail::checkFileName(name, "lexicon file name");
  const fs::path folder = TtsModels::kokoroDirectory();
  fs::create_directories(folder);
  const fs::path local = folder / name;
  // With an error code, exists() reports a failed check as false instead of throwing, so the code
  // goes on to the download.
  std::error_code ec;
  if (fs::exists(local, ec)) return local;
  const std::string url = kokoro::detail::remoteURL(name);
  // The writer passed here checks size and JSON before storing, so a rejected response leaves
  // through the same catch as a network error.
  try {
    AssetDownloader::ensure({.description = name,
                             .remoteURL = url,
                             .destinationURL = local,
                             .skipIfExists = true,
                             .transferMode = AssetDownloader::TransferMode::data(
                                 kokoro::detail::jsonOnlyWriter(name, kokoro::detail::maxLexiconBytes))},
                            DownloadUtils::sharedSession(), logger());
  } catch (const std::exception& e) {
    throw TTSError::modelNotFound("Failed to download " + name + ": " + e.what());
  }
  return local;
}

void TtsResourceDownloader::ensureVoiceEmbedding(const std::string& voice) {
  kokoro::detail::checkFileName(voice, "voice identifier");
  const fs::path folder = TtsModels::kokoroDirectory() / "voices";
  fs::create_directories(folder);
  const fs::path local = folder / (voice + ".json");
  std::error_code ec;
  if (fs::exists(local, ec)) return;
  // The bytes come back already verified, which is why the plain default writer is enough here.
  const std::string bytes = downloadVoiceEmbedding(voice);
  AssetDownloader::defaultDataWriter()(bytes, local);
  logger().info("Voice embedding cached: " + voice);
}

// Returns the bytes without storing them. The name is checked again because this method can be
// called directly, not just through ensureVoiceEmbedding.
std::string TtsResourceDownloader::downloadVoiceEmbedding(const std::string& voice) {
  kokoro::detail::checkFileName(voice, "voice identifier");
  const std::string url = kokoro::detail::remoteURL("voices/" + voice + ".json");
  const std::string description = voice + " voice embedding JSON";
  try {
    std::string bytes = AssetDownloader::fetchData(url, description, DownloadUtils::sharedSession(), logger());
    kokoro::detail::requireJson(bytes, description, kokoro::detail::maxVoiceBytes);
    logger().info("Downloaded voice embedding JSON for " + voice);
    return bytes;
  } catch (const std::exception& e) {
    throw TTSError::modelNotFound("Voice embedding JSON unavailable for " + voice + ": " + e.what());
  }
}

void LexiconAssetManager::ensureCoreAssets() { ensureLexiconCache(); }

void LexiconAssetManager::ensureLexiconCache() {
  // Calls on the same manager run one after another, so a waiting call finds the file a successful
  // earlier one stored.
  std::lock_guard lock(mutex_);
  try {
    TtsResourceDownloader::ensureLexiconFile("us_lexicon_cache.json");
  } catch (const std::exception& e) {
    logger_.warning(std::string("Failed to download lexicon cache: ") + e.what());
  }
}

}  // namespace kelmora
