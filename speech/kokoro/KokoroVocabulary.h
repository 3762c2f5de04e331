#pragma once
// The map from Kokoro phoneme token to model input id, from "vocab_index.json" in the Kokoro
// model folder (fetched from the model hub when missing), parsed once per instance.
//
//   auto vocabulary = KokoroVocabulary::shared().getVocabulary();   // {"a": 43, ...}
//
// Failures: TTSError (downloadFailed, processingFailed) and the file system's errors; a failed
// load leaves the vocabulary unloaded, so the next call tries again. Serial per instance.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "speech/infrastructure/AppLogger.h"

namespace kelmora {

class KokoroVocabulary {
 public:
  using Map = std::unordered_map<std::string, std::int32_t>;

  static KokoroVocabulary& shared();
  KokoroVocabulary() = default;

  Map getVocabulary();

  // The vocabulary of a file's text; `path` names the file in errors. Ids outside 32 bits and
  // non-finite values are skipped. Throws TTSError.processingFailed.
  static Map parse(const std::string& bytes, const std::string& path, const AppLogger& logger);

 private:
  void loadVocabulary();
  void downloadVocabularyFile(const std::filesystem::path& cacheFolder);

  AppLogger logger_{"com.kelmora.tts", "KokoroVocabulary"};
  std::mutex mutex_;
  Map vocabulary_;
  bool isLoaded_ = false;
};

}  // namespace kelmora
