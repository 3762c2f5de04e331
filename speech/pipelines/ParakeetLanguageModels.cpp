/*
 * Carries out the steps that take one language's Core ML model set from its repository to a ready
 * ParakeetLanguageModels value, driven by a ParakeetLanguageModelConfig. download and load both
 * run their folder through checkedFolder, then pass its parent to DownloadUtils::loadModels. Both
 * ask encoderFile for the encoder name, so separate calls need the same useInt8Encoder to mean the
 * same file. load reads the vocabulary last, from the same folder, and throws instead of returning
 * a partial set. downloadAndLoad chains the two.
 */
#include "speech/pipelines/ParakeetLanguageModels.h"

#include <nlohmann/json.hpp>

#include "speech/infrastructure/MLModelConfigurationUtils.h"
#include "speech/pipelines/detail/TextFiles.h"
#include "speech/recognition/AsrModels.h"

namespace kelmora {

namespace fs = std::filesystem;

namespace {

// The downloader and loader work on parent / repoFolderName; the folder must be that one.
fs::path checkedFolder(const ParakeetLanguageModelConfig& config, const fs::path& folder) {
  // Normalising first means "models/./x/../parakeet-ctc-zh-cn" compares like the plain path. The
  // step is purely lexical, so the folder need not exist yet and symbolic links are not followed.
  fs::path f = fs::absolute(folder).lexically_normal();
  // A trailing separator leaves an empty last component: "/m/parakeet-ctc-zh-cn/" has no filename
  // until parent_path drops the slash. Without this a correctly named folder would be refused.
  if (f.filename().empty()) f = f.parent_path();
  const std::string& expected = repoFolderName(config.repository);
  // The match is exact, letter case included.
  if (f.filename() != expected)
    throw AsrModelsError::loadingFailed("the model folder " + f.string() + " must be named " + expected);
  return f;
}

}  // namespace

const ParakeetLanguageModelConfig& CtcZhCnConfig::description() {
  // Built on the first call, with thread-safe initialisation, and never destroyed before exit, so
  // callers may keep the reference. The designated initialisers must stay in the order of the
  // struct's fields.
  static const ParakeetLanguageModelConfig d{
      .blankId = 7000,
      .repository = Repo::parakeetCtcZhCn,
      .languageLabel = "CTC zh-CN",
      .loggerCategory = "CtcZhCnModels",
      .preprocessorFile = "Preprocessor.mlmodelc",
      .encoderFile = "Encoder-v2-int8.mlmodelc",
      .decoderFile = "Decoder.mlmodelc",
      .vocabularyFile = "vocab.json",
      .jointFile = std::nullopt,
      .supportsInt8Encoder = true,
      .encoderFp32File = "Encoder-v1-fp32.mlmodelc",
  };
  return d;
}

coreml::MLModelConfiguration ParakeetLanguageModels::defaultConfiguration() {
  return MLModelConfigurationUtils::defaultConfiguration(coreml::MLComputeUnits::cpuAndNeuralEngine);
}

fs::path ParakeetLanguageModels::defaultCacheDirectory(const ParakeetLanguageModelConfig& config) {
  return MLModelConfigurationUtils::defaultModelsDirectory(config.repository);
}

const std::string& ParakeetLanguageModels::encoderFile(const ParakeetLanguageModelConfig& config, bool useInt8Encoder) {
  // The 32-bit file is chosen only when the description supports an 8-bit encoder, names a 32-bit
  // one and the caller asked for it. For zh-CN, true gives "Encoder-v2-int8.mlmodelc" and false
  // "Encoder-v1-fp32.mlmodelc". The result refers into config, which must outlive it.
  if (!config.supportsInt8Encoder || useInt8Encoder || !config.encoderFp32File) return config.encoderFile;
  return *config.encoderFp32File;
}

// Checks names on disk, not contents. When the description has two encoders either one is enough,
// so true does not tell which precision is present.
bool ParakeetLanguageModels::modelsExist(const ParakeetLanguageModelConfig& config, const fs::path& at) {
  // With an error code, exists returns false for a path it cannot query instead of throwing; such
  // a file counts as absent.
  std::error_code ec;
  auto has = [&](const std::string& name) { return fs::exists(at / name, ec); };
  if (!has(config.preprocessorFile) || !has(config.decoderFile)) return false;
  const bool encoder = config.supportsInt8Encoder && config.encoderFp32File
                           ? has(config.encoderFile) || has(*config.encoderFp32File)
                           : has(config.encoderFile);
  if (!encoder) return false;
  if (config.jointFile && !has(*config.jointFile)) return false;
  return has(config.vocabularyFile);
}

std::map<std::int64_t, std::string> ParakeetLanguageModels::loadVocabulary(const ParakeetLanguageModelConfig& config,
                                                                          const fs::path& from) {
  const AppLogger logger(config.loggerCategory);
  const fs::path file = from / config.vocabularyFile;
  std::error_code ec;
  if (!fs::exists(file, ec)) throw AsrModelsError::modelNotFound("vocab.json", file);
  const auto json = nlohmann::json::parse(pipelines::detail::readFileCapped(file, pipelines::detail::maxVocabularyBytes));
  // Covers well-formed JSON of the wrong shape. Malformed text has already left the parse call
  // above as nlohmann's own exception.
  const auto parseFailure = AsrModelsError::loadingFailed("Failed to parse vocab.json - expected array or dictionary format");
  std::map<std::int64_t, std::string> vocabulary;
  if (json.is_array()) {
    std::int64_t id = 0;
    // Ids come from positions: ["a", "b"] gives 0 to "a" and 1 to "b". A non-string element ends
    // the load, because passing over it without counting would shift the ids after it.
    for (const auto& v : json) {
      if (!v.is_string()) throw parseFailure;
      vocabulary[id++] = v.get<std::string>();
    }
  } else if (json.is_object()) {
    // This pass looks at every value, including those whose keys the next loop skips, so one
    // non-string anywhere rejects the object.
    for (const auto& [key, value] : json.items())
      if (!value.is_string()) throw parseFailure;
    // Entries whose key does not parse as an integer are left out. If two keys parse to the same
    // id, the one visited later wins.
    for (const auto& [key, value] : json.items())
      if (auto id = pipelines::detail::parseIntegerKey(key)) vocabulary[*id] = value.get<std::string>();
  } else {
    throw parseFailure;
  }
  logger.info("Loaded " + config.languageLabel + " vocabulary with " + std::to_string(vocabulary.size()) +
              " tokens from " + file.string());
  return vocabulary;
}

ParakeetLanguageModels ParakeetLanguageModels::load(const ParakeetLanguageModelConfig& config, const fs::path& from,
                                                    bool useInt8Encoder,
                                                    const std::optional<coreml::MLModelConfiguration>& configuration,
                                                    const ProgressHandler& progressHandler) {
  const AppLogger logger(config.loggerCategory);
  const fs::path folder = checkedFolder(config, from);
  logger.info("Loading " + config.languageLabel + " models from: " + folder.string());
  // An explicit configuration replaces the default as a whole; the two are not merged.
  const auto used = configuration.value_or(defaultConfiguration());
  const std::string& encoderName = encoderFile(config, useInt8Encoder);
  std::vector<std::string> names{config.preprocessorFile, encoderName, config.decoderFile};
  if (config.jointFile) names.push_back(*config.jointFile);
  auto loaded = DownloadUtils::loadModels(config.repository, names, folder.parent_path(), used.computeUnits,
                                          std::nullopt, progressHandler);
  // Looks up without inserting, so a model the loader did not return shows up as null and is
  // reported by the checks below.
  auto take = [&](const std::string& name) -> std::shared_ptr<coreml::MLModel> {
    auto it = loaded.find(name);
    return it == loaded.end() ? nullptr : it->second;
  };
  ParakeetLanguageModels models;
  models.preprocessor = take(config.preprocessorFile);
  models.encoder = take(encoderName);
  models.decoder = take(config.decoderFile);
  if (!models.preprocessor || !models.encoder || !models.decoder)
    throw AsrModelsError::loadingFailed("Failed to load " + config.languageLabel +
                                        " models (preprocessor, encoder, or decoder missing)");
  // The joint model is required only when the description names one. Otherwise the pointer stays
  // null, which the log line below relies on.
  if (config.jointFile) {
    models.joint = take(*config.jointFile);
    if (!models.joint) throw AsrModelsError::loadingFailed("Failed to load " + config.languageLabel + " joint model");
  }
  // Used for the log only. "default" means the description offers no 8-bit choice; otherwise the
  // chosen name is compared with encoderFile.
  const std::string kind = !config.supportsInt8Encoder ? "default" : encoderName == config.encoderFile ? "int8" : "fp32";
  logger.info("Loaded preprocessor, encoder (" + kind + "), decoder" + (models.joint ? ", and joint" : ""));
  // The vocabulary is not among the names given to the loader, so its file must be in the folder
  // by the time the models are loaded.
  models.vocabulary = loadVocabulary(config, folder);
  logger.info("Successfully loaded " + config.languageLabel + " models with " + std::to_string(models.vocabulary.size()) +
              " tokens");
  models.configuration = used;
  models.blankId = config.blankId;
  return models;
}

fs::path ParakeetLanguageModels::download(const ParakeetLanguageModelConfig& config, const std::optional<fs::path>& to,
                                          bool useInt8Encoder, bool downloadBothEncoders, bool force,
                                          const ProgressHandler& progressHandler) {
  const AppLogger logger(config.loggerCategory);
  // The default cache directory goes through the same name check as a caller's folder.
  const fs::path target = checkedFolder(config, to ? *to : defaultCacheDirectory(config));
  logger.info("Preparing " + config.languageLabel + " models at: " + target.string());
  // force deletes the whole folder with everything in it, then goes on to fetch. Without force, a
  // folder that modelsExist accepts is returned as it is, whatever the encoder flags say. The
  // calls here have no error code, so a folder that cannot be removed raises a filesystem error.
  if (force) {
    if (fs::exists(target)) fs::remove_all(target);
  } else if (modelsExist(config, target)) {
    logger.info(config.languageLabel + " models already present at: " + target.string());
    return target;
  }
  const std::string& chosen = encoderFile(config, useInt8Encoder);
  std::vector<std::string> names{config.preprocessorFile, config.decoderFile, chosen};
  // Adds whichever encoder was not chosen, so neither name is listed twice.
  if (downloadBothEncoders && config.supportsInt8Encoder && config.encoderFp32File)
    names.push_back(chosen == config.encoderFile ? *config.encoderFp32File : config.encoderFile);
  if (config.jointFile) names.push_back(*config.jointFile);
  // The returned models are dropped; the call is made for the files it leaves in the target
  // folder.
  DownloadUtils::loadModels(config.repository, names, target.parent_path(), coreml::MLComputeUnits::cpuAndNeuralEngine,
                            std::nullopt, progressHandler);
  logger.info("Successfully downloaded " + config.languageLabel + " models");
  return target;
}

ParakeetLanguageModels ParakeetLanguageModels::downloadAndLoad(const ParakeetLanguageModelConfig& config,
                                                               const std::optional<fs::path>& to, bool useInt8Encoder,
                                                               const std::optional<coreml::MLModelConfiguration>& configuration,
                                                               const ProgressHandler& progressHandler) {
  // download runs first, as its result is the folder load reads. It fetches just the selected
  // encoder and does not force, and the same progress handler is given to both steps.
  return load(config, download(config, to, useInt8Encoder, false, false, progressHandler), useInt8Encoder, configuration,
              progressHandler);
}

}  // namespace kelmora
