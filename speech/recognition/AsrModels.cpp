/*
 * Turns a model version into repository, folder and file names, makes those files ready on disk,
 * and loads them into one AsrModels value. download() and load() both go through loadOne(), which
 * hands each file to DownloadUtils, while modelsExist(), isModelValid() and loadVocabulary() look
 * at the version's folder directly. All of them use only the parent of the path they are given and
 * add the version's own folder name to it, so a path returned by download() can go straight into
 * load(). Model files are loaded before the vocabulary, and a required part that can't be had ends
 * the load with an exception.
 */
#include "speech/recognition/AsrModels.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>
#include <vector>

#include "speech/infrastructure/MLModelConfigurationUtils.h"
#include "speech/infrastructure/ModelNames.h"
#include "platform/tasks/Cancellation.h"

namespace kelmora {

namespace fs = std::filesystem;
using coreml::MLComputeUnits;

namespace {

// The function-local static is built on first use, and C++ makes that initialization safe when
// several threads arrive at once.
const AppLogger& logger() {
  static const AppLogger instance("AsrModels");
  return instance;
}

// A vocabulary file larger than this is refused rather than read.
constexpr std::uintmax_t maxVocabularyBytes = 64u << 20;

// Every enumerator has its own case and there is no default label, so a compiler that warns about
// unhandled enumerators can point here when a version is added. The return after the switch covers
// only a value outside the enumeration and falls back to v3, as the other version tables do.
Repo repoOf(AsrModelVersion version) {
  switch (version) {
    case AsrModelVersion::v2: return Repo::parakeetV2;
    case AsrModelVersion::v3: return Repo::parakeetV3;
    case AsrModelVersion::tdtCtc110m: return Repo::parakeetTdtCtc110m;
    case AsrModelVersion::ctcZhCn: return Repo::parakeetCtcZhCn;
    case AsrModelVersion::tdtJa: return Repo::parakeetJa;
  }
  return Repo::parakeetV3;
}

// Names the model files that modelsExist() demands. The vocabulary file is checked there
// separately.
const ModelNameSet& requiredSet(AsrModelVersion version) {
  switch (version) {
    case AsrModelVersion::v2:
    case AsrModelVersion::ctcZhCn: return ModelNames::ASR::requiredModels();
    case AsrModelVersion::v3: return ModelNames::ASR::requiredModelsV3();
    case AsrModelVersion::tdtCtc110m: return ModelNames::ASR::requiredModelsFused();
    case AsrModelVersion::tdtJa: return ModelNames::TDTJa::requiredModels();
  }
  return ModelNames::ASR::requiredModelsV3();
}

// Drops the last component whatever its name: "/models/mine" gives "/models". The caller's folder
// name therefore never decides where files are looked up.
fs::path modelsRootOf(const fs::path& url) { return url.parent_path(); }

// Must name the same folder that DownloadUtils uses for repoOf(version) under the same root. If
// the two differed, modelsExist() and loadVocabulary() would look beside the files that loadOne()
// works with.
fs::path modelFolderOf(const fs::path& url, AsrModelVersion version) {
  return modelsRootOf(url) / AsrModelVersionInfo::folderName(version);
}

struct ModelSpec {
  std::string fileName;
  MLComputeUnits computeUnits;
};

// The caller's compute units reach the encoder only; a separate preprocessor is pinned to the CPU
// whatever the configuration says. In tdtCtc110m the encoder is fused into the preprocessor file,
// so that single file takes the configured units instead.
std::vector<ModelSpec> createModelSpecs(const coreml::MLModelConfiguration& configuration, AsrModelVersion version) {
  if (version == AsrModelVersion::tdtCtc110m) return {{ModelNames::ASR::preprocessorFile, configuration.computeUnits}};
  return {{ModelNames::ASR::preprocessorFile, MLComputeUnits::cpuOnly},
          {ModelNames::ASR::encoderFile, configuration.computeUnits}};
}

// Asks for one file at a time so that each can have its own compute units. Returns null when the
// result map lacks the file, which callers must check; exceptions from DownloadUtils pass through.
std::shared_ptr<coreml::MLModel> loadOne(AsrModelVersion version, const std::string& fileName, const fs::path& root,
                                         MLComputeUnits units, const AsrModels::ProgressHandler& progress) {
  auto models = DownloadUtils::loadModels(repoOf(version), {fileName}, root, units, std::nullopt, progress);
  auto found = models.find(fileName);
  return found == models.end() ? nullptr : found->second;
}

void refuseCtcOnlyDownload(AsrModelVersion version) {
  if (AsrModelVersionInfo::isCtcOnly(version))
    throw AsrModelsError::downloadFailed("CTC-only model " + AsrModelVersionInfo::caseName(version) +
                                         " must be downloaded via its dedicated model class (e.g., CtcZhCnModels)");
}

// A decimal integer key: optional sign, one or more digits, within 64 bits.
std::optional<std::int64_t> parseId(const std::string& key) {
  // i is the index of the first digit. "-12" starts at 1 and parses to -12; "" and a lone "+" have
  // no digit left and give no id.
  std::size_t i = 0;
  if (!key.empty() && (key[0] == '+' || key[0] == '-')) i = 1;
  if (i >= key.size()) return std::nullopt;
  // This loop also rejects leading blanks, which strtoll would skip, so " 5" is not taken as 5.
  // The cast to unsigned char is needed because isdigit is undefined for negative char values.
  for (std::size_t k = i; k < key.size(); ++k)
    if (!std::isdigit(static_cast<unsigned char>(key[k]))) return std::nullopt;
  // strtoll sets errno only on failure, so a stale ERANGE from an earlier call would make a good
  // key look out of range without this reset.
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(key.c_str(), &end, 10);
  if (errno == ERANGE || end != key.c_str() + key.size()) return std::nullopt;
  return static_cast<std::int64_t>(v);
}

// The CTC head of the 110M model lives in another repository that may not ship it. The
// repository is fetched only while its own required files are missing, and nothing is deleted
// when the head is absent, so later loads neither download nor delete anything.
std::shared_ptr<coreml::MLModel> loadCtcHead(const fs::path& modelsRoot,
                                             const coreml::MLModelConfiguration& configuration) {
  // Only the compute units are carried over; the other settings keep the defaults of
  // MLModelConfiguration.
  coreml::MLModelConfiguration headConfiguration;
  headConfiguration.computeUnits = configuration.computeUnits;
  // This folder name is the one folderName() gives for tdtCtc110m, so a head placed beside the
  // main model files is found first and nothing has to be fetched.
  const fs::path local = modelsRoot / "parakeet-tdt-ctc-110m" / ModelNames::ASR::ctcHeadFile;
  // With an error_code the exists() calls don't throw; a path that can't be examined counts as
  // absent.
  std::error_code ec;
  if (fs::exists(local, ec)) {
    try {
      auto head = coreml::MLModel::load(local, headConfiguration);
      logger().info("[Beta] Loaded CTC head model from local directory");
      return head;
    } catch (const std::exception&) {
      // A head that fails to load here is not fatal: control goes on to the copy in the other
      // repository.
      logger().warning("CTC head model found but failed to load: " + local.string());
    }
  }
  try {
    const fs::path repoFolder = modelsRoot / repoFolderName(Repo::parakeetCtc110m);
    bool complete = true;
    // Checks the repository's own required names, not the head file. A complete repository without
    // a head thus skips the download and ends at the null return below.
    for (const auto& name : ModelNames::getRequiredModelNames(Repo::parakeetCtc110m, std::nullopt))
      if (!fs::exists(repoFolder / name, ec)) complete = false;
    if (!complete) DownloadUtils::downloadRepo(Repo::parakeetCtc110m, modelsRoot, std::nullopt);
    const fs::path head = repoFolder / ModelNames::ASR::ctcHeadFile;
    if (!fs::exists(head, ec)) return nullptr;
    auto model = coreml::MLModel::load(head, headConfiguration);
    logger().info("[Beta] Loaded CTC head model from HF repo");
    return model;
  } catch (const tasks::CancellationError&) {
    // Cancellation must leave this function as an exception. The general handler after it would
    // otherwise be able to turn a cancelled download into "no head available" and let the load
    // carry on.
    throw;
  } catch (const std::exception& error) {
    // Other failures, including a failed download, become a null head, since load() accepts a set
    // without one.
    logger().warning(std::string("CTC head model not available: ") + error.what());
    return nullptr;
  }
}

}  // namespace

// Token id of the blank symbol for each version. It has to match the loaded model set, so take it
// from the version stored in AsrModels: 1024 for v2, but 8192 for v3.
std::int64_t AsrModelVersionInfo::blankId(AsrModelVersion v) {
  switch (v) {
    case AsrModelVersion::v2: return 1024;
    case AsrModelVersion::v3: return 8192;
    case AsrModelVersion::tdtCtc110m: return 1024;
    case AsrModelVersion::ctcZhCn: return 7000;
    case AsrModelVersion::tdtJa: return 3072;
  }
  return 8192;
}
// Decoder states are sized by this count, so a state made for tdtCtc110m (1 layer) doesn't fit the
// other versions (2 layers).
std::int64_t AsrModelVersionInfo::decoderLayers(AsrModelVersion v) { return v == AsrModelVersion::tdtCtc110m ? 1 : 2; }
std::int64_t AsrModelVersionInfo::encoderHiddenSize(AsrModelVersion v) {
  return v == AsrModelVersion::tdtCtc110m ? 512 : 1024;
}
bool AsrModelVersionInfo::hasFusedEncoder(AsrModelVersion v) { return v == AsrModelVersion::tdtCtc110m; }
bool AsrModelVersionInfo::isCtcOnly(AsrModelVersion v) { return v == AsrModelVersion::ctcZhCn; }
std::string AsrModelVersionInfo::caseName(AsrModelVersion v) {
  switch (v) {
    case AsrModelVersion::v2: return "v2";
    case AsrModelVersion::v3: return "v3";
    case AsrModelVersion::tdtCtc110m: return "tdtCtc110m";
    case AsrModelVersion::ctcZhCn: return "ctcZhCn";
    case AsrModelVersion::tdtJa: return "tdtJa";
  }
  return "v3";
}
// These names are both the folders on disk and the text that the path-only modelsExist() searches
// for in a lower-cased path, so they must stay in lower case.
std::string AsrModelVersionInfo::folderName(AsrModelVersion v) {
  switch (v) {
    case AsrModelVersion::v2: return "parakeet-tdt-0.6b-v2";
    case AsrModelVersion::v3: return "parakeet-tdt-0.6b-v3";
    case AsrModelVersion::tdtCtc110m: return "parakeet-tdt-ctc-110m";
    case AsrModelVersion::ctcZhCn: return "parakeet-ctc-zh-cn";
    case AsrModelVersion::tdtJa: return "parakeet-ja";
  }
  return "parakeet-tdt-0.6b-v3";
}
std::string AsrModelVersionInfo::decoderFile(AsrModelVersion v) {
  return v == AsrModelVersion::tdtJa ? ModelNames::TDTJa::decoderFile : ModelNames::ASR::decoderFile;
}
// v3 has a joint file of its own, while v2, tdtCtc110m and ctcZhCn share the common name. The same
// name is used for downloading, loading and validating.
std::string AsrModelVersionInfo::jointFile(AsrModelVersion v) {
  if (v == AsrModelVersion::v3) return ModelNames::ASR::jointV3File;
  if (v == AsrModelVersion::tdtJa) return ModelNames::TDTJa::jointFile;
  return ModelNames::ASR::jointFile;
}
std::string AsrModelVersionInfo::vocabularyFile(AsrModelVersion v) {
  return v == AsrModelVersion::tdtJa ? ModelNames::TDTJa::vocabularyFile : ModelNames::ASR::vocabularyFile;
}

// The constructor is private, so new errors come from these factories, which keeps each kind
// paired with its message prefix.
AsrModelsError AsrModelsError::modelNotFound(const std::string& name, const fs::path& location) {
  return {Kind::modelNotFound, "ASR model '" + name + "' not found at: " + location.string()};
}
AsrModelsError AsrModelsError::downloadFailed(const std::string& text) {
  return {Kind::downloadFailed, "Failed to download ASR models: " + text};
}
AsrModelsError AsrModelsError::loadingFailed(const std::string& text) {
  return {Kind::loadingFailed, "Failed to load ASR models: " + text};
}
AsrModelsError AsrModelsError::modelCompilationFailed(const std::string& text) {
  return {Kind::modelCompilationFailed,
          "Failed to compile ASR models: " + text + ". Try deleting the models and re-downloading."};
}

coreml::MLModelConfiguration AsrModels::defaultConfiguration() {
  coreml::MLModelConfiguration c;
  c.allowLowPrecisionAccumulationOnGPU = true;
  c.computeUnits = MLComputeUnits::cpuAndNeuralEngine;
  return c;
}

// Only the presence of the CI environment variable counts, not its value: even CI set to "0"
// selects the CPU alone.
coreml::MLModelConfiguration AsrModels::optimizedConfiguration(bool enableFP16) {
  coreml::MLModelConfiguration c;
  c.computeUnits = std::getenv("CI") != nullptr ? MLComputeUnits::cpuOnly : MLComputeUnits::cpuAndNeuralEngine;
  c.allowLowPrecisionAccumulationOnGPU = enableFP16;
  return c;
}

coreml::MLPredictionOptions AsrModels::optimizedPredictionOptions() { return {}; }

fs::path AsrModels::defaultCacheDirectory(AsrModelVersion version) {
  return MLModelConfigurationUtils::defaultModelsDirectory(repoOf(version));
}

fs::path AsrModels::download(const std::optional<fs::path>& to, bool force, AsrModelVersion version,
                             const ProgressHandler& progressHandler) {
  // Runs before any path is touched, so a refused version can't cause the deletion that force
  // performs below.
  refuseCtcOnlyDownload(version);
  const fs::path target = to ? *to : defaultCacheDirectory(version);
  logger().info("Downloading ASR models to: " + target.string());
  // For a target of "/m/mine" and v2, the root is "/m" and the files belong in
  // "/m/parakeet-tdt-0.6b-v2". The function still returns "/m/mine", from which load() derives the
  // same folder.
  const fs::path root = modelsRootOf(target);
  if (force) {
    // The files live in the version's model folder; the caller's target may be any folder of
    // theirs and is never deleted.
    const fs::path modelFolder = modelFolderOf(target, version);
    // symlink_status looks at the link itself, so a link whose target is gone is still found and
    // removed. remove_all deletes a link, not what it points to.
    if (fs::exists(fs::symlink_status(modelFolder))) fs::remove_all(modelFolder);
  } else if (modelsExist(target, version)) {
    logger().info("ASR models already present at: " + target.string());
    return target;
  }
  // There is no configuration parameter here, so the default units are used; load() may later
  // choose others for the same files.
  const auto units = defaultConfiguration().computeUnits;
  std::vector<ModelSpec> specs;
  // The unit choice repeats the rule in createModelSpecs(); change both together.
  specs.push_back({ModelNames::ASR::preprocessorFile,
                   version == AsrModelVersion::tdtCtc110m ? units : MLComputeUnits::cpuOnly});
  if (version != AsrModelVersion::tdtCtc110m) specs.push_back({ModelNames::ASR::encoderFile, units});
  specs.push_back({AsrModelVersionInfo::decoderFile(version), units});
  specs.push_back({AsrModelVersionInfo::jointFile(version), units});
  // The returned models are dropped at once. The calls are made for their effect on disk, and
  // load() obtains the models again.
  for (const auto& spec : specs) loadOne(version, spec.fileName, root, spec.computeUnits, progressHandler);
  logger().info("Successfully downloaded ASR models");
  return target;
}

// Fills the set step by step and returns it only when preprocessor, decoder, joint and vocabulary
// are present, plus the encoder where the version has a separate one. On an exception the partly
// filled set is destroyed and its model references are released.
AsrModels AsrModels::load(const fs::path& from, const std::optional<coreml::MLModelConfiguration>& configuration,
                          AsrModelVersion version, const ProgressHandler& progressHandler) {
  if (AsrModelVersionInfo::isCtcOnly(version))
    throw AsrModelsError::loadingFailed("CTC-only model " + AsrModelVersionInfo::caseName(version) +
                                        " must be loaded via its dedicated manager class (e.g., CtcZhCnManager)");
  logger().info("Loading ASR models from: " + from.string());
  const auto config = configuration ? *configuration : defaultConfiguration();
  const fs::path root = modelsRootOf(from);

  AsrModels models;
  models.configuration = config;
  models.version = version;
  for (const auto& spec : createModelSpecs(config, version)) {
    auto model = loadOne(version, spec.fileName, root, spec.computeUnits, progressHandler);
    // A missing file is passed over here and reported by the checks after the loop, which name the
    // part that failed.
    if (!model) continue;
    logger().info("Loaded " + spec.fileName + " with compute units: " + coreml::toString(spec.computeUnits));
    if (spec.fileName == ModelNames::ASR::preprocessorFile) {
      models.preprocessor = model;
    } else {
      // Whatever isn't the preprocessor is stored as the encoder. That holds while
      // createModelSpecs() lists just these two files; a third entry would overwrite the encoder.
      models.encoder = model;
    }
  }
  if (!models.preprocessor) throw AsrModelsError::loadingFailed("Failed to load preprocessor model");
  if (!models.encoder && version != AsrModelVersion::tdtCtc110m)
    throw AsrModelsError::loadingFailed("Failed to load encoder model (required for split frontend)");

  models.decoder = loadOne(version, AsrModelVersionInfo::decoderFile(version), root, config.computeUnits, progressHandler);
  if (!models.decoder) throw AsrModelsError::loadingFailed("Failed to load decoder model");
  const std::string jointFile = AsrModelVersionInfo::jointFile(version);
  models.joint = loadOne(version, jointFile, root, config.computeUnits, progressHandler);
  if (!models.joint) {
    std::string text = "Failed to load joint model " + jointFile;
    if (version == AsrModelVersion::v3)
      text += " (required for v3; delete the models directory to force a fresh download)";
    throw AsrModelsError::loadingFailed(text);
  }
  logger().info("Loaded " + jointFile);
  // The head is optional, so null is stored without an error and users of ctcHead must test it.
  if (version == AsrModelVersion::tdtCtc110m) models.ctcHead = loadCtcHead(root, config);

  // Shared as const, so copies of the set refer to one vocabulary that none of them can change
  // through this pointer.
  models.vocabulary = std::make_shared<const Vocabulary>(loadVocabulary(from, version));
  logger().info("Successfully loaded all ASR models with optimized compute units");
  return models;
}

AsrModels AsrModels::downloadAndLoad(const std::optional<fs::path>& to,
                                     const std::optional<coreml::MLModelConfiguration>& configuration,
                                     AsrModelVersion version, const ProgressHandler& progressHandler) {
  // force is false, so a complete set on disk is kept and download() returns without fetching.
  auto folder = download(to, false, version, progressHandler);
  return load(folder, configuration, version, progressHandler);
}

AsrModels AsrModels::loadFromCache(const std::optional<coreml::MLModelConfiguration>& configuration,
                                   AsrModelVersion version, const ProgressHandler& progressHandler) {
  return load(defaultCacheDirectory(version), configuration, version, progressHandler);
}

// A load() fixed to v3, from the given folder or the default one for that version; errors from
// load() reach the caller.
AsrModels AsrModels::loadWithAutoRecovery(const std::optional<fs::path>& from,
                                          const std::optional<coreml::MLModelConfiguration>& configuration,
                                          const ProgressHandler& progressHandler) {
  const fs::path folder = from ? *from : MLModelConfigurationUtils::defaultModelsDirectory(Repo::parakeetV3);
  return load(folder, configuration, AsrModelVersion::v3, progressHandler);
}

bool AsrModels::modelsExist(const fs::path& at, AsrModelVersion version) {
  const fs::path folder = modelFolderOf(at, version);
  std::error_code ec;
  // The first name that is absent, or can't be examined, settles the answer as false. This tests
  // presence only; isModelValid() also tries to load the files.
  for (const auto& name : requiredSet(version))
    if (!fs::exists(folder / name, ec)) return false;
  return fs::exists(folder / AsrModelVersionInfo::vocabularyFile(version), ec);
}

bool AsrModels::modelsExist(const fs::path& at) {
  std::string path = at.string();
  // Lower-casing makes the match ignore ASCII case: "/M/Parakeet-TDT-0.6B-v2" selects v2, and then
  // "/M/parakeet-tdt-0.6b-v2" is checked. The original path is passed on, so the parent keeps its
  // spelling. The unsigned char parameter keeps tolower defined for bytes above 127.
  std::transform(path.begin(), path.end(), path.begin(), [](unsigned char c) { return std::tolower(c); });
  AsrModelVersion version = AsrModelVersion::v3;
  for (auto candidate : {AsrModelVersion::tdtCtc110m, AsrModelVersion::v2, AsrModelVersion::v3, AsrModelVersion::tdtJa})
    if (path.find(AsrModelVersionInfo::folderName(candidate)) != std::string::npos) {
      version = candidate;
      break;
    }
  return modelsExist(at, version);
}

// Loads every model file of the default cache folder in turn and stops at the first failure. Load
// errors are logged and reported as false instead of being thrown. The vocabulary is only checked
// for presence, and the optional CTC head isn't looked at.
bool AsrModels::isModelValid(AsrModelVersion version) {
  const fs::path folder = defaultCacheDirectory(version);
  if (!modelsExist(folder, version)) {
    logger().info("Model validation failed: model files not found");
    return false;
  }
  const fs::path modelFolder = modelFolderOf(folder, version);
  coreml::MLModelConfiguration cpu;
  // CPU only, so the answer doesn't depend on a GPU or Neural Engine being available.
  cpu.computeUnits = MLComputeUnits::cpuOnly;
  std::vector<std::pair<std::string, std::string>> parts{{"Preprocessor", ModelNames::ASR::preprocessorFile}};
  if (version != AsrModelVersion::tdtCtc110m) parts.push_back({"Encoder", ModelNames::ASR::encoderFile});
  parts.push_back({"Decoder", AsrModelVersionInfo::decoderFile(version)});
  parts.push_back({"Joint", AsrModelVersionInfo::jointFile(version)});
  for (const auto& [shortName, file] : parts) {
    try {
      // The model is discarded; what matters is whether loading throws.
      coreml::MLModel::load(modelFolder / file, cpu);
    } catch (const std::exception& error) {
      logger().error("Model validation failed: " + shortName + " - " + error.what());
      return false;
    }
  }
  return true;
}

Vocabulary AsrModels::loadVocabulary(const fs::path& from, AsrModelVersion version) {
  const fs::path file = modelFolderOf(from, version) / AsrModelVersionInfo::vocabularyFile(version);
  std::error_code ec;
  if (!fs::exists(file, ec)) {
    logger().warning("Vocabulary file not found at " + file.string() +
                     ". Please ensure the vocab file is downloaded with the models.");
    // A missing file has its own error kind, so callers can tell it from one that is present but
    // unreadable, which ends as loadingFailed.
    throw AsrModelsError::modelNotFound(AsrModelVersionInfo::vocabularyFile(version), file);
  }
  nlohmann::json json;
  try {
    const auto size = fs::file_size(file);
    // Checked before reading, so an oversized file never fills memory. This throw and the next are
    // caught just below, which puts the detail in the log while the caller gets one general
    // message.
    if (size > maxVocabularyBytes) throw std::runtime_error("the file is larger than 64 MB");
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("the file could not be opened");
    std::stringstream text;
    text << in.rdbuf();
    json = nlohmann::json::parse(text.str());
  } catch (const std::exception& error) {
    logger().error("Failed to load or parse vocabulary file at " + file.string() + ": " + error.what());
    throw AsrModelsError::loadingFailed("Vocabulary parsing failed");
  }
  Vocabulary vocabulary;
  // A single entry that isn't a string rejects the whole file, because skipping it would shift the
  // ids of all later tokens. all_of is true for an empty array, which gives an empty vocabulary.
  if (json.is_array() && std::all_of(json.begin(), json.end(), [](const auto& v) { return v.is_string(); })) {
    std::int64_t id = 0;
    // ["a", "b"] becomes 0 for "a" and 1 for "b".
    for (const auto& v : json) vocabulary[id++] = v.template get<std::string>();
  } else if (json.is_object() && std::all_of(json.begin(), json.end(), [](const auto& v) { return v.is_string(); })) {
    // Keys that parseId() refuses are skipped without an error. Two spellings of one number, such
    // as "5" and "05", share an id, and the one visited later replaces the other.
    for (auto it = json.begin(); it != json.end(); ++it)
      if (auto id = parseId(it.key())) vocabulary[*id] = it.value().get<std::string>();
  } else {
    throw AsrModelsError::loadingFailed("Vocabulary file has unexpected format");
  }
  logger().info("Loaded vocabulary with " + std::to_string(vocabulary.size()) + " tokens from " + file.string());
  return vocabulary;
}

}  // namespace kelmora
