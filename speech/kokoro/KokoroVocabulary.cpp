/*
 * Loads the phoneme token to model id map on first use and keeps it for the life of the instance.
 * A call to getVocabulary takes the lock, reads the cached file, first downloading it if absent,
 * and hands the bytes to parse. Only after parse succeeds is the instance marked loaded. Read,
 * download and format failures are logged and then rethrown as TTSError.
 */
#include "speech/kokoro/KokoroVocabulary.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "speech/infrastructure/AssetDownloader.h"
#include "speech/infrastructure/DownloadUtils.h"
#include "speech/kokoro/TTSError.h"
#include "speech/kokoro/TtsConstants.h"
#include "speech/kokoro/detail/KokoroFiles.h"
#include "speech/synthesis-text/TtsFiles.h"

namespace kelmora {

namespace fs = std::filesystem;

KokoroVocabulary& KokoroVocabulary::shared() {
  static KokoroVocabulary instance;
  return instance;
}

KokoroVocabulary::Map KokoroVocabulary::getVocabulary() {
  // The lock is held through any download and parse, so concurrent first callers wait and then
  // share one load. The map is returned by value, so callers never touch the guarded member.
  std::lock_guard lock(mutex_);
  if (!isLoaded_) loadVocabulary();
  return vocabulary_;
}

KokoroVocabulary::Map KokoroVocabulary::parse(const std::string& bytes, const std::string& path, const AppLogger& logger) {
  nlohmann::json json;
  // A syntax error is swallowed here because json then stays null, and the object check below
  // rejects it along with valid JSON of the wrong shape.
  try {
    json = tts::parseUntrustedJson(bytes);
  } catch (const std::exception&) {
  }
  if (!json.is_object()) {
    logger.error("Unexpected vocabulary JSON structure");
    throw TTSError::processingFailed("Unexpected Kokoro vocabulary format: " + path);
  }
  const auto vocab = json.find("vocab");
  if (vocab == json.end() || !vocab->is_object()) {
    logger.error("Missing 'vocab' key in vocabulary JSON");
    throw TTSError::processingFailed("Missing 'vocab' key in Kokoro vocabulary: " + path);
  }
  // Only chooses the wording of the log line; the loop below converts both kinds the same way.
  const bool integerMap = std::all_of(vocab->begin(), vocab->end(), [](const nlohmann::json& v) {
    return v.is_number_integer();
  });
  Map map;
  map.reserve(vocab->size());
  constexpr double low = std::numeric_limits<std::int32_t>::min(), high = std::numeric_limits<std::int32_t>::max();
  for (const auto& [token, value] : vocab->items()) {
    if (!value.is_number()) continue;
    double id = 0;
    // Unsigned values are read on their own so that one above the signed 64-bit range stays large
    // and is skipped instead of wrapping negative. Fractions are cut towards zero, so 43.9 becomes
    // 43.
    if (value.is_number_unsigned()) id = static_cast<double>(value.get<std::uint64_t>());
    else if (value.is_number_integer()) id = static_cast<double>(value.get<std::int64_t>());
    else id = std::trunc(value.get<double>());
    // This must come before the cast, since converting an out-of-range double to an integer is
    // undefined.
    if (!std::isfinite(id) || id < low || id > high) continue;
    map[token] = static_cast<std::int32_t>(id);
  }
  logger.info("Loaded " + std::to_string(map.size()) + " vocabulary entries from " +
              (integerMap ? "integer map" : "generic map"));
  return map;
}

void KokoroVocabulary::loadVocabulary() {
  const fs::path cacheFolder = TtsModels::cacheDirectoryURL();
  const fs::path file = cacheFolder / "Models" / "kokoro" / "vocab_index.json";
  // With the error code overload, a path that cannot be examined counts as missing and leads to
  // the download step.
  std::error_code ec;
  if (!fs::exists(file, ec)) {
    logger_.info("Vocabulary file not found in cache, downloading...");
    downloadVocabularyFile(cacheFolder);
  }
  std::string bytes;
  try {
    bytes = tts::readFileCapped(file, kokoro::detail::maxVocabularyBytes);
  } catch (const std::exception& e) {
    logger_.error("Failed to read vocabulary at " + file.string() + ": " + e.what());
    throw TTSError::processingFailed(std::string("Failed to read Kokoro vocabulary: ") + e.what());
  }
  vocabulary_ = parse(bytes, file.string(), logger_);
  isLoaded_ = true;
}

void KokoroVocabulary::downloadVocabularyFile(const fs::path& cacheFolder) {
  const fs::path folder = cacheFolder / "Models" / "kokoro";
  // Outside the try block, so a folder that cannot be created surfaces as a file system error and
  // not as downloadFailed.
  fs::create_directories(folder);
  const std::string url = kokoro::detail::remoteURL("vocab_index.json");
  try {
    AssetDownloader::ensure({.description = "vocab_index.json",
                             .remoteURL = url,
                             .destinationURL = folder / "vocab_index.json",
                             .skipIfExists = true,
                             .transferMode = AssetDownloader::TransferMode::data(
                                 kokoro::detail::jsonOnlyWriter("vocab_index.json", kokoro::detail::maxVocabularyBytes))},
                            DownloadUtils::sharedSession(), logger_);
  } catch (const std::exception& e) {
    logger_.error(std::string("Failed to download vocabulary: ") + e.what());
    throw TTSError::downloadFailed(std::string("Failed to obtain Kokoro vocabulary: ") + e.what());
  }
}

}  // namespace kelmora
