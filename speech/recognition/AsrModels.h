#pragma once
// One loaded set of the transducer recognition models of one model version, and the static
// operations that make a version's files ready in the model cache and load them.
//
//   auto folder = AsrModels::download(target, false, AsrModelVersion::v3, onProgress);
//   AsrModels models = AsrModels::load(folder, std::nullopt, AsrModelVersion::v3, onProgress);
//
// The model folder of a set is always the version's repository folder inside the parent of
// the URL an operation is given. A loaded set is a value; its models are shared references.
// Operations share no mutable state and may run on any thread. Errors: AsrModelsError, and the
// hub, cache and load errors of DownloadUtils unchanged.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "platform/coreml/MLModel.h"
#include "speech/infrastructure/DownloadUtils.h"
#include "speech/infrastructure/Repo.h"

namespace kelmora {

using Vocabulary = std::unordered_map<std::int64_t, std::string>;

enum class AsrModelVersion { v2, v3, tdtCtc110m, ctcZhCn, tdtJa };

struct AsrModelVersionInfo {
  static std::int64_t blankId(AsrModelVersion version);
  static std::int64_t decoderLayers(AsrModelVersion version);
  static std::int64_t encoderHiddenSize(AsrModelVersion version);
  static bool hasFusedEncoder(AsrModelVersion version);
  static bool isCtcOnly(AsrModelVersion version);
  // "v2", "v3", "tdtCtc110m", "ctcZhCn", "tdtJa"
  static std::string caseName(AsrModelVersion version);
  // The version's folder in the model cache ("parakeet-tdt-0.6b-v3", ...).
  static std::string folderName(AsrModelVersion version);
  static std::string decoderFile(AsrModelVersion version);
  static std::string jointFile(AsrModelVersion version);
  static std::string vocabularyFile(AsrModelVersion version);
};

class AsrModelsError : public std::runtime_error {
 public:
  enum class Kind { modelNotFound, downloadFailed, loadingFailed, modelCompilationFailed };
  // "ASR model '<name>' not found at: <path>"
  static AsrModelsError modelNotFound(const std::string& name, const std::filesystem::path& location);
  // "Failed to download ASR models: <text>"
  static AsrModelsError downloadFailed(const std::string& text);
  // "Failed to load ASR models: <text>"
  static AsrModelsError loadingFailed(const std::string& text);
  // "Failed to compile ASR models: <text>. Try deleting the models and re-downloading."
  static AsrModelsError modelCompilationFailed(const std::string& text);
  Kind kind() const { return kind_; }

 private:
  AsrModelsError(Kind kind, const std::string& description) : std::runtime_error(description), kind_(kind) {}
  Kind kind_;
};

struct AsrModels {
  using ProgressHandler = DownloadUtils::ProgressHandler;

  std::shared_ptr<coreml::MLModel> encoder;  // null for the fused-encoder version
  std::shared_ptr<coreml::MLModel> preprocessor;
  std::shared_ptr<coreml::MLModel> decoder;
  std::shared_ptr<coreml::MLModel> joint;
  std::shared_ptr<coreml::MLModel> ctcHead;  // only ever set for tdtCtc110m
  coreml::MLModelConfiguration configuration;
  std::shared_ptr<const Vocabulary> vocabulary;
  AsrModelVersion version = AsrModelVersion::v3;

  bool usesSplitFrontend() const { return version != AsrModelVersion::tdtCtc110m; }

  // Makes the version's model files ready in the version's folder inside the parent of `to`
  // (the default folder when none) and returns `to`. With `force` the version's model folder
  // is deleted first.
  static std::filesystem::path download(const std::optional<std::filesystem::path>& to, bool force,
                                        AsrModelVersion version, const ProgressHandler& progressHandler = {});
  static AsrModels load(const std::filesystem::path& from,
                        const std::optional<coreml::MLModelConfiguration>& configuration, AsrModelVersion version,
                        const ProgressHandler& progressHandler = {});
  static AsrModels downloadAndLoad(const std::optional<std::filesystem::path>& to,
                                   const std::optional<coreml::MLModelConfiguration>& configuration,
                                   AsrModelVersion version, const ProgressHandler& progressHandler = {});
  static AsrModels loadFromCache(const std::optional<coreml::MLModelConfiguration>& configuration,
                                 AsrModelVersion version, const ProgressHandler& progressHandler = {});
  static AsrModels loadWithAutoRecovery(const std::optional<std::filesystem::path>& from,
                                        const std::optional<coreml::MLModelConfiguration>& configuration,
                                        const ProgressHandler& progressHandler = {});

  static std::filesystem::path defaultCacheDirectory(AsrModelVersion version);
  static bool modelsExist(const std::filesystem::path& at, AsrModelVersion version);
  // The version is inferred from the path (first of tdtCtc110m, v2, v3, tdtJa whose folder
  // name it contains, in lower case; v3 otherwise).
  static bool modelsExist(const std::filesystem::path& at);
  static bool isModelValid(AsrModelVersion version);

  static coreml::MLModelConfiguration defaultConfiguration();
  static coreml::MLModelConfiguration optimizedConfiguration(bool enableFP16);
  static coreml::MLPredictionOptions optimizedPredictionOptions();

  // The vocabulary of the version's model folder inside the parent of `from`: a JSON array of
  // strings (id = position) or an object of decimal-integer keys to strings.
  static Vocabulary loadVocabulary(const std::filesystem::path& from, AsrModelVersion version);
};

}  // namespace kelmora
