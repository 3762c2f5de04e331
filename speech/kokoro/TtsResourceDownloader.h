#pragma once
// Puts Kokoro's data files on disk: the lexicon ("us_lexicon_cache.json") and one embedding file
// per voice ("voices/<id>.json"), fetched from the Kokoro repository on the model hub into the
// Kokoro model folder when missing, and used unchanged once present.
//
//   TtsResourceDownloader::ensureVoiceEmbedding("af_heart");
//   LexiconAssetManager().ensureCoreAssets();   // never fails
//
// A name or voice id holding a path separator, NUL, "." or ".." is refused before any disk or
// network access. Only JSON is stored. Failures: TTSError and the file system's errors.

#include <filesystem>
#include <mutex>
#include <string>

#include "speech/infrastructure/AppLogger.h"

namespace kelmora {

class TtsResourceDownloader {
 public:
  TtsResourceDownloader() = delete;
  static std::filesystem::path ensureLexiconFile(const std::string& name);
  static void ensureVoiceEmbedding(const std::string& voice);
  static std::string downloadVoiceEmbedding(const std::string& voice);
  static const AppLogger& logger();
};

class LexiconAssetManager {
 public:
  LexiconAssetManager() = default;
  void ensureCoreAssets();
  void ensureLexiconCache();

 private:
  AppLogger logger_{"com.kelmora.tts", "LexiconAssetManager"};
  std::mutex mutex_;
};

}  // namespace kelmora
