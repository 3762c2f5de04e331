#pragma once
// Grapheme-to-phoneme conversion for the non-English Kokoro voices: a byte-level model (an
// encoder and a greedy decoder, compiled Core ML models in the Kokoro model folder) selected by
// a language prefix ("<fra>: "). Answers IPA, one character per entry; PhonemeMapper maps it.
//
//   auto lang = MultilingualG2PLanguage::fromKokoroVoice("ff_siwis");   // french
//   auto ipa = MultilingualG2PModel::shared().phonemize("bonjour", *lang);
//
// Loaded lazily, once, on the CPU. A missing model is an error unless ORVEK_TTS_G2P_OPTIONAL=1.
// Serial: one call at a time per instance.

#include <array>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "speech/infrastructure/AppLogger.h"

namespace coreml {
class MLModel;
}

namespace kelmora {

class MultilingualG2PLanguage {
 public:
  enum Value { americanEnglish, britishEnglish, spanish, french, hindi, italian, japanese, brazilianPortuguese, mandarinChinese };

  constexpr MultilingualG2PLanguage(Value value) : value_(value) {}
  constexpr operator Value() const { return value_; }

  static const std::array<MultilingualG2PLanguage, 9>& allCases();
  // Exactly one of the nine codes, case-sensitively.
  static std::optional<MultilingualG2PLanguage> fromRawValue(const std::string& rawValue);
  // By the voice id's first two characters ("ff" and "fm" are French, ...).
  static std::optional<MultilingualG2PLanguage> fromKokoroVoice(const std::string& voice);

  const std::string& charsiuCode() const;  // also the raw value: "eng-us", "fra", "por-bz", ...
  std::string prefix() const { return "<" + charsiuCode() + ">: "; }

 private:
  Value value_;
};

class MultilingualG2PModel {
 public:
  class MultilingualG2PError : public std::runtime_error {
   public:
    using std::runtime_error::runtime_error;
    static MultilingualG2PError modelLoadFailed(const std::string& message);
    static MultilingualG2PError encoderPredictionFailed();
    static MultilingualG2PError decoderPredictionFailed();
  };

  static constexpr int maxDecodeSteps = 128;

  static MultilingualG2PModel& shared();
  explicit MultilingualG2PModel(std::optional<std::filesystem::path> folder = std::nullopt);
  ~MultilingualG2PModel();

  std::optional<std::vector<std::string>> phonemize(const std::string& word, MultilingualG2PLanguage language);
  void ensureModelsAvailable();

 private:
  void loadIfNeeded();

  std::optional<std::filesystem::path> folder_;
  AppLogger logger_{"com.kelmora.tts", "MultilingualG2PModel"};
  std::mutex mutex_;
  std::shared_ptr<coreml::MLModel> encoder_, decoder_;
};

}  // namespace kelmora
