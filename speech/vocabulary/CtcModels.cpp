/*
 * Finds, downloads and loads the two CTC models and the token vocabulary that make up a CtcModels
 * value. A variant picks the repository and with it the folder name, which download and load both
 * demand of the path they get. In downloadAndLoad, download fills the folder or returns early when
 * modelsExist accepts it, then load gets both models through DownloadUtils and reads the
 * vocabulary. loadDirect opens the bundles itself, compiling one where needed. The only state kept
 * here is two function-local statics, the variant list and the logger.
 */
#include "speech/vocabulary/CtcModels.h"

#include <charconv>
#include <nlohmann/json.hpp>

#include "speech/infrastructure/DownloadUtils.h"
#include "speech/infrastructure/MLModelConfigurationUtils.h"
#include "speech/infrastructure/ModelNames.h"
#include "speech/recognition/AsrModels.h"
#include "speech/vocabulary/VocabularyText.h"

namespace kelmora {

namespace fs = std::filesystem;

// Built on the first call and kept for the rest of the program, so the returned reference stays
// valid. fromRawValue searches this list, so a variant left out of it could not be read back from
// its text.
const std::vector<CtcModelVariant>& CtcModelVariantInfo::allCases() {
  static const std::vector<CtcModelVariant> cases{CtcModelVariant::ctc110m, CtcModelVariant::ctc06b};
  return cases;
}

// Exact, case-sensitive inverse of rawValue: "ctc06b" gives ctc06b, while "CTC06B" gives nullopt.
std::optional<CtcModelVariant> CtcModelVariantInfo::fromRawValue(const std::string& rawValue) {
  for (auto v : allCases())
    if (CtcModelVariantInfo::rawValue(v) == rawValue) return v;
  return std::nullopt;
}

// Like displayName and repo, this tests for ctc110m alone and takes any other value as ctc06b, so
// a third variant needs a change in all three and in allCases.
std::string CtcModelVariantInfo::rawValue(CtcModelVariant variant) {
  return variant == CtcModelVariant::ctc110m ? "ctc110m" : "ctc06b";
}

std::string CtcModelVariantInfo::displayName(CtcModelVariant variant) {
  return variant == CtcModelVariant::ctc110m ? "Parakeet CTC 110M (hybrid)" : "Parakeet CTC 0.6B (pure)";
}

Repo CtcModelVariantInfo::repo(CtcModelVariant variant) {
  return variant == CtcModelVariant::ctc110m ? Repo::parakeetCtc110m : Repo::parakeetCtc06b;
}

std::string CtcModelVariantInfo::folderName(CtcModelVariant variant) { return repoFolderName(repo(variant)); }

const AppLogger& CtcModels::logger() {
  static const AppLogger logger("CtcModels");
  return logger;
}

namespace {

// The downloader works on <parent>/<repository folder>; any other folder name would make it
// fill a sibling folder while the caller reads the one it named.
void requireVariantFolder(const fs::path& folder, CtcModelVariant variant, bool downloading) {
  // Only the last path component is compared. A path with a trailing separator has an empty
  // filename and is refused too. The downloading flag changes just the kind of error, not the
  // test.
  const std::string expected = CtcModelVariantInfo::folderName(variant);
  if (folder.filename() == expected) return;
  const std::string message = "CTC model folder must be named '" + expected + "' for " +
                              CtcModelVariantInfo::displayName(variant) + ": " + folder.string();
  throw downloading ? AsrModelsError::downloadFailed(message) : AsrModelsError::loadingFailed(message);
}

// Turns a JSON key into a token id. "12" and "+12" give 12 and "-3" gives -3, while "-", "1a" and
// " 1" give nullopt.
std::optional<std::int64_t> parseTokenId(const std::string& key) {
  std::string_view s = key;
  // std::from_chars accepts a minus sign but no plus, so the plus has to go first.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  std::string_view digits = s;
  if (!digits.empty() && digits.front() == '-') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // The characters were checked above, so a failure here means a number outside 64 bits, such as
  // 99999999999999999999.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// Compiles the bundle only when the plain load throws MLModelError. Other exceptions pass straight
// through, as do errors from the compilation or the second load. On return, direct tells the
// caller which way worked.
std::shared_ptr<coreml::MLModel> loadOrCompile(const fs::path& entry, const coreml::MLModelConfiguration& configuration,
                                               bool& direct) {
  try {
    direct = true;
    return coreml::MLModel::load(entry, configuration);
  } catch (const coreml::MLModelError&) {
    CtcModels::logger().info("Direct load failed, attempting compilation...");
  }
  direct = false;
  const fs::path compiled = coreml::MLModel::compileModel(entry);
  return coreml::MLModel::load(compiled, configuration);
}

}  // namespace

fs::path CtcModels::defaultCacheDirectory(CtcModelVariant variant) {
  return MLModelConfigurationUtils::defaultModelsDirectory(std::nullopt) / CtcModelVariantInfo::folderName(variant);
}

coreml::MLModelConfiguration CtcModels::defaultConfiguration() {
  return MLModelConfigurationUtils::defaultConfiguration(coreml::MLComputeUnits::cpuAndNeuralEngine);
}

// symlink_status does not follow links, so an entry that is a link counts as present whatever it
// points to. With the error code overload a failed lookup reads as absent instead of throwing.
bool CtcModels::modelsExist(const fs::path& at) {
  std::error_code ec;
  for (const auto& name : ModelNames::CTC::requiredModels())
    if (!fs::exists(fs::symlink_status(at / name, ec))) return false;
  return fs::exists(fs::symlink_status(at / ModelNames::CTC::vocabularyPath, ec));
}

fs::path CtcModels::download(const std::optional<fs::path>& to, CtcModelVariant variant, bool force) {
  const fs::path target = to ? *to : defaultCacheDirectory(variant);
  const std::string display = CtcModelVariantInfo::displayName(variant);
  logger().info("Preparing CTC models (" + display + ") at: " + target.string());
  // Has to run before the remove_all below: with force set, a wrong path would otherwise lose a
  // folder that does not belong to this variant.
  requireVariantFolder(target, variant, true);
  const fs::path parent = target.parent_path();
  if (force) {
    // If the target is itself a link, remove_all deletes the link and leaves the folder behind it.
    if (fs::exists(fs::symlink_status(target))) fs::remove_all(target);
  } else if (modelsExist(target)) {
    logger().info("CTC models already present at: " + target.string());
    return target;
  }
  const Repo repo = CtcModelVariantInfo::repo(variant);
  // The loader below fetches only when a model is missing, so a folder that has both models but
  // lacks "vocab.json" or "tokenizer.json" is completed here (present files are skipped).
  DownloadUtils::downloadRepo(repo, parent, std::nullopt);
  // The returned models are dropped, since this method yields only the path; load asks for them
  // again.
  for (const auto& name : {ModelNames::CTC::melSpectrogramPath, ModelNames::CTC::audioEncoderPath})
    DownloadUtils::loadModels(repo, {name}, parent, coreml::MLComputeUnits::cpuAndNeuralEngine, std::nullopt);
  logger().info("Successfully downloaded CTC models (" + display + ")");
  return target;
}

CtcModels CtcModels::load(const fs::path& from, CtcModelVariant variant) {
  const std::string display = CtcModelVariantInfo::displayName(variant);
  logger().info("Loading CTC models (" + display + ") from: " + from.string());
  requireVariantFolder(from, variant, false);
  const auto configuration = defaultConfiguration();
  auto models = DownloadUtils::loadModels(CtcModelVariantInfo::repo(variant),
                                          {ModelNames::CTC::melSpectrogramPath, ModelNames::CTC::audioEncoderPath},
                                          from.parent_path(), configuration.computeUnits, std::nullopt);
  const auto mel = models.find(ModelNames::CTC::melSpectrogramPath);
  const auto encoder = models.find(ModelNames::CTC::audioEncoderPath);
  // A key may be absent or hold a null pointer. Both end here, so a CtcModels returned from load
  // has two non-null models.
  if (mel == models.end() || encoder == models.end() || !mel->second || !encoder->second)
    throw AsrModelsError::loadingFailed("Failed to load CTC MelSpectrogram or AudioEncoder models");
  // A pointer to const lets copies of the CtcModels value share one map that none of them can
  // change through it.
  auto vocabulary = std::make_shared<const std::unordered_map<std::int64_t, std::string>>(loadVocabulary(from));
  logger().info("Successfully loaded CTC models (" + display + ") and vocabulary");
  return CtcModels{mel->second, encoder->second, configuration, std::move(vocabulary), variant};
}

// The folder may have any name, as the downloader takes no part. variant is only stored in the
// result and does not affect which entries are loaded.
CtcModels CtcModels::loadDirect(const fs::path& from, CtcModelVariant variant) {
  logger().info("Loading CTC models directly from: " + from.string());
  const auto configuration = defaultConfiguration();
  std::shared_ptr<coreml::MLModel> loaded[2];
  const std::pair<std::string, std::string> entries[2] = {
      {ModelNames::CTC::melSpectrogramPath, ModelNames::CTC::melSpectrogram},
      {ModelNames::CTC::audioEncoderPath, ModelNames::CTC::audioEncoder}};
  // Index 0 is the mel model and index 1 the encoder; the return statement relies on that order.
  for (int i = 0; i < 2; ++i) {
    const fs::path entry = from / entries[i].first;
    if (!fs::exists(fs::symlink_status(entry))) throw AsrModelsError::modelNotFound(entries[i].second, entry);
    bool direct = true;
    loaded[i] = loadOrCompile(entry, configuration, direct);
    if (direct) logger().info("Loaded " + entries[i].second + " directly from: " + entry.string());
  }
  const auto units = configuration.computeUnits;
  // toString is called only for the four units listed here; another value is logged as "unknown".
  const bool known = units == coreml::MLComputeUnits::cpuOnly || units == coreml::MLComputeUnits::cpuAndGPU ||
                     units == coreml::MLComputeUnits::all || units == coreml::MLComputeUnits::cpuAndNeuralEngine;
  logger().info("CTC models loaded with computeUnits: " + (known ? coreml::toString(units) : std::string("unknown")));
  auto vocabulary = std::make_shared<const std::unordered_map<std::int64_t, std::string>>(loadVocabulary(from));
  logger().info("Successfully loaded CTC models directly (" + std::to_string(vocabulary->size()) + " vocab tokens)");
  return CtcModels{loaded[0], loaded[1], configuration, std::move(vocabulary), variant};
}

CtcModels CtcModels::downloadAndLoad(const std::optional<fs::path>& to, CtcModelVariant variant) {
  return load(download(to, variant, false), variant);
}

// Tests for the file first, so that an absent one is reported as modelNotFound with its path and
// not as a read error.
std::unordered_map<std::int64_t, std::string> CtcModels::loadVocabulary(const fs::path& from) {
  const fs::path path = from / ModelNames::CTC::vocabularyPath;
  if (!fs::exists(fs::symlink_status(path))) throw AsrModelsError::modelNotFound(ModelNames::CTC::vocabularyPath, path);
  auto vocabulary = readVocabularyFile(path);
  logger().info("Loaded CTC vocabulary with " + std::to_string(vocabulary.size()) + " tokens from " + path.string());
  return vocabulary;
}

// Malformed JSON throws, but well-formed JSON of the wrong shape gives an empty map. The map's
// size matters to callers that pass it to CtcKeywordSpotter as the blank id, as its header shows.
std::unordered_map<std::int64_t, std::string> CtcModels::readVocabularyFile(const fs::path& path) {
  const nlohmann::json json = nlohmann::json::parse(readCappedFile(path, maxVocabularyBytes, "CTC vocabulary"));
  std::unordered_map<std::int64_t, std::string> vocabulary;
  // One value that is not a string rejects the whole file, while a key that is not an integer
  // drops only its own entry. So {"0":"a","x":"b"} gives one token and {"0":"a","1":2} gives none.
  bool allStrings = json.is_object();
  if (allStrings)
    for (const auto& [key, value] : json.items())
      if (!value.is_string()) allStrings = false;
  if (allStrings)
    for (const auto& [key, value] : json.items())
      if (auto id = parseTokenId(key)) vocabulary[*id] = value.get<std::string>();
  return vocabulary;
}

}  // namespace kelmora
