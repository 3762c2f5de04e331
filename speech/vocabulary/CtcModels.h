#pragma once
// The CTC model pair of vocabulary boosting: a mel-spectrogram front end and an encoder with
// a CTC head, with the head's token vocabulary, in one folder of the model cache:
//
//   <models root>/parakeet-ctc-110m-coreml/MelSpectrogram.mlmodelc
//                                         /AudioEncoder.mlmodelc
//                                         /vocab.json        token id -> token text
//                                         /tokenizer.json    read by CtcTokenizer
//
//   auto models = CtcModels::downloadAndLoad(std::nullopt, CtcModelVariant::ctc110m);
//
// download and load work on the variant's own folder only: a folder whose last component is
// not the variant's folder name is refused (the downloader would otherwise fill a sibling).
// "vocab.json" is outside input, read up to maxVocabularyBytes. Operations are static and keep
// no state; a CtcModels value shares its two models. Errors: AsrModelsError, the downloader's
// errors, coreml::MLModelError, nlohmann::json::parse_error and file-system errors.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/coreml/MLModel.h"
#include "speech/infrastructure/AppLogger.h"
#include "speech/infrastructure/Repo.h"

namespace kelmora {

enum class CtcModelVariant { ctc110m, ctc06b };

struct CtcModelVariantInfo {
  static const std::vector<CtcModelVariant>& allCases();
  static std::optional<CtcModelVariant> fromRawValue(const std::string& rawValue);
  static std::string rawValue(CtcModelVariant variant);
  static std::string displayName(CtcModelVariant variant);
  static Repo repo(CtcModelVariant variant);
  static std::string folderName(CtcModelVariant variant);
};

struct CtcModels {
  static constexpr std::uintmax_t maxVocabularyBytes = 16u << 20;

  std::shared_ptr<coreml::MLModel> melSpectrogram;
  std::shared_ptr<coreml::MLModel> encoder;
  coreml::MLModelConfiguration configuration;
  std::shared_ptr<const std::unordered_map<std::int64_t, std::string>> vocabulary;
  CtcModelVariant variant = CtcModelVariant::ctc110m;

  static const AppLogger& logger();

  static CtcModels downloadAndLoad(const std::optional<std::filesystem::path>& to, CtcModelVariant variant);
  static std::filesystem::path download(const std::optional<std::filesystem::path>& to, CtcModelVariant variant,
                                        bool force);
  static CtcModels load(const std::filesystem::path& from, CtcModelVariant variant);
  // Loads the folder's two bundles without the downloader; a bundle that does not load
  // directly is compiled (MLModel::compileModel) and the result loaded.
  static CtcModels loadDirect(const std::filesystem::path& from, CtcModelVariant variant);
  // Throws CocoaError when the user has no Application Support folder.
  static std::filesystem::path defaultCacheDirectory(CtcModelVariant variant);
  static coreml::MLModelConfiguration defaultConfiguration();
  static bool modelsExist(const std::filesystem::path& at);
  static std::unordered_map<std::int64_t, std::string> loadVocabulary(const std::filesystem::path& from);
  // The reading rules of "vocab.json" applied to any file (not logged; same errors).
  static std::unordered_map<std::int64_t, std::string> readVocabularyFile(const std::filesystem::path& path);
};

}  // namespace kelmora
