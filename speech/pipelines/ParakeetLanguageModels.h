#pragma once
// A Parakeet model set for one language (preprocessor, an 8-bit and/or 32-bit encoder, decoder,
// optional joint, vocabulary), published as one hub repository: its static description, the
// loaded set, and fetching, checking and loading it. The Mandarin CTC set is the one
// description (CtcZhCnConfig).
//
//   auto folder = ParakeetLanguageModels::download(CtcZhCnConfig::description());
//   auto models = ParakeetLanguageModels::load(CtcZhCnConfig::description(), folder, true);
//
// Files are fetched into, checked in and loaded from the folder named like the repository's
// local folder ("parakeet-ctc-zh-cn"); a folder of another name is refused, since the
// downloader would put the models beside it rather than in it. Stateless; operations on one
// folder at the same time are not coordinated. Errors: AsrModelsError, the downloader's and
// the model runtime's errors.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "platform/coreml/CoreML.h"
#include "speech/infrastructure/AppLogger.h"
#include "speech/infrastructure/DownloadUtils.h"
#include "speech/infrastructure/Repo.h"

namespace kelmora {

struct ParakeetLanguageModelConfig {
  std::int64_t blankId;
  Repo repository;
  std::string languageLabel;
  std::string loggerCategory;
  std::string preprocessorFile;
  std::string encoderFile;  // the 8-bit encoder when supportsInt8Encoder
  std::string decoderFile;
  std::string vocabularyFile;
  std::optional<std::string> jointFile;
  bool supportsInt8Encoder;
  std::optional<std::string> encoderFp32File;
};

struct CtcZhCnConfig {
  // blank 7000, Repo::parakeetCtcZhCn, "CTC zh-CN", "CtcZhCnModels", "Preprocessor.mlmodelc",
  // "Encoder-v2-int8.mlmodelc", "Decoder.mlmodelc", "vocab.json", no joint, 8-bit supported,
  // "Encoder-v1-fp32.mlmodelc".
  static const ParakeetLanguageModelConfig& description();
};

struct ParakeetLanguageModels {
  using ProgressHandler = DownloadUtils::ProgressHandler;

  std::shared_ptr<coreml::MLModel> preprocessor;
  std::shared_ptr<coreml::MLModel> encoder;
  std::shared_ptr<coreml::MLModel> decoder;
  std::shared_ptr<coreml::MLModel> joint;  // absent when the description names none
  coreml::MLModelConfiguration configuration;
  std::map<std::int64_t, std::string> vocabulary;
  std::int64_t blankId = 0;

  // Low-precision accumulation allowed, CPU and neural engine.
  static coreml::MLModelConfiguration defaultConfiguration();
  static std::filesystem::path defaultCacheDirectory(const ParakeetLanguageModelConfig& config);
  // The encoder file `useInt8Encoder` selects.
  static const std::string& encoderFile(const ParakeetLanguageModelConfig& config, bool useInt8Encoder);

  static ParakeetLanguageModels load(const ParakeetLanguageModelConfig& config, const std::filesystem::path& from,
                                     bool useInt8Encoder,
                                     const std::optional<coreml::MLModelConfiguration>& configuration = {},
                                     const ProgressHandler& progressHandler = {});
  static std::filesystem::path download(const ParakeetLanguageModelConfig& config,
                                        const std::optional<std::filesystem::path>& to, bool useInt8Encoder,
                                        bool downloadBothEncoders = false, bool force = false,
                                        const ProgressHandler& progressHandler = {});
  static ParakeetLanguageModels downloadAndLoad(const ParakeetLanguageModelConfig& config,
                                                const std::optional<std::filesystem::path>& to, bool useInt8Encoder,
                                                const std::optional<coreml::MLModelConfiguration>& configuration = {},
                                                const ProgressHandler& progressHandler = {});
  static bool modelsExist(const ParakeetLanguageModelConfig& config, const std::filesystem::path& at);
  // A JSON array of strings (id = position) or an object of decimal ids to strings, at most
  // 64 MiB.
  static std::map<std::int64_t, std::string> loadVocabulary(const ParakeetLanguageModelConfig& config,
                                                            const std::filesystem::path& from);
};

}  // namespace kelmora
