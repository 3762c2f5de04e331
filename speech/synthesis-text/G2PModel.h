#pragma once
// English grapheme-to-phoneme conversion for words no lexicon covers: a character encoder and a
// greedy autoregressive decoder, both compiled Core ML models read from the Kokoro model folder
// with "g2p_vocab.json". Output tokens are Kokoro phonemes already.
//
//   auto tokens = G2PModel::shared().phonemize("kelmora");   // none: no usable output
//
// Loaded lazily, once, on the CPU. A missing model is an error unless ORVEK_TTS_G2P_OPTIONAL=1
// (then `phonemize` answers none). Serial: one call at a time per instance.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "speech/infrastructure/AppLogger.h"

namespace coreml {
class MLModel;
}  // namespace coreml

namespace kelmora {

class G2PModel {
 public:
  class G2PModelError : public std::runtime_error {
   public:
    using std::runtime_error::runtime_error;
    static G2PModelError vocabLoadFailed(const std::string& message);  // "Failed to load G2P g2p_vocab.json: " + message
    static G2PModelError modelLoadFailed(const std::string& message);  // "Failed to load G2P CoreML model: " + message
    static G2PModelError encoderPredictionFailed();                    // "G2P encoder prediction failed."
    static G2PModelError decoderPredictionFailed();                    // "G2P decoder prediction failed."
  };

  static constexpr int maxDecodeSteps = 64;

  static G2PModel& shared();
  // An instance reading `folder` instead of the Kokoro model folder (tests, benchmarks).
  explicit G2PModel(std::optional<std::filesystem::path> folder = std::nullopt);
  ~G2PModel();

  std::optional<std::vector<std::string>> phonemize(const std::string& word);
  void ensureModelsAvailable();

 private:
  void loadIfNeeded();
  void loadVocabulary(const std::filesystem::path& file);

  std::optional<std::filesystem::path> folder_;
  AppLogger logger_{"com.kelmora.tts", "G2PModel"};
  std::mutex mutex_;
  std::optional<std::unordered_map<std::string, std::int64_t>> graphemeToId_;
  std::optional<std::unordered_map<std::int64_t, std::string>> idToPhoneme_;
  std::int64_t bosTokenId_ = 1, eosTokenId_ = 2, unkTokenId_ = 3;
  std::shared_ptr<coreml::MLModel> encoder_, decoder_;
};

}  // namespace kelmora
