/*
 * Gets a model folder ready and turns it into a loaded set. A download returns the folder at once
 * when it is already complete; otherwise it fetches the files under a models root. Loading then
 * goes through the encoder, the decoder, the embedding table and the vocabulary in that order, and
 * throws at the first one that fails. A model present only as a package is compiled into a
 * temporary folder, installed beside the package by renaming, and loaded from there. The embedding
 * table stays a mapped file whose half-precision rows are widened to floats when asked for.
 */
#include "speech/pipelines/Qwen3AsrModels.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>
#include <random>
#include <system_error>

#include "speech/infrastructure/MLModelConfigurationUtils.h"
#include "speech/pipelines/detail/Journal.h"
#include "speech/pipelines/detail/TextFiles.h"

namespace kelmora {

namespace fs = std::filesystem;
using pipelines::detail::format;
using platformlog::Priority;

namespace {

constexpr const char* category = "Qwen3AsrModels";

void log(Priority priority, const std::string& message) { pipelines::detail::journal(priority, category, message); }

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Builds the value byte by byte, so the result does not depend on the host's byte order or on
// alignment. Bytes 80 51 02 00 (hex) give 0x00025180 = 151936.
std::uint32_t readLe32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

// The process id separates processes and the random number separates calls within one. The
// generator is per thread, so no lock is needed.
std::string uniqueSuffix() {
  static thread_local std::mt19937_64 random{std::random_device{}()};
  return std::to_string(::getpid()) + "-" + std::to_string(random());
}

// Copies a compiled bundle into `target` without a moment at which a partial bundle carries
// the target's name: copy to a hidden name beside it, then rename into place.
void installCompiled(const fs::path& compiled, const fs::path& target) {
  // Staging sits in the target's own parent folder so that the later rename stays on one file
  // system, where it moves the name without copying data.
  const fs::path staging = target.parent_path() / ("." + target.filename().string() + ".partial-" + uniqueSuffix());
  std::error_code ec;
  try {
    fs::copy(compiled, staging, fs::copy_options::recursive);
    fs::path old;
    // symlink_status looks at the link itself, so even a dangling link under the target's name is
    // moved aside. An existing bundle has to go first because a rename cannot replace a non-empty
    // directory.
    if (fs::exists(fs::symlink_status(target))) {
      old = target.parent_path() / ("." + target.filename().string() + ".old-" + uniqueSuffix());
      fs::rename(target, old);
    }
    fs::rename(staging, target);
    // The new bundle is already in place here, so a failure to delete the old one is ignored
    // through the error code.
    if (!old.empty()) fs::remove_all(old, ec);
  } catch (...) {
    fs::remove_all(staging, ec);
    throw;
  }
}

}  // namespace

const std::array<Qwen3AsrVariant, 2>& qwen3AsrVariantAllCases() {
  static const std::array<Qwen3AsrVariant, 2> all{Qwen3AsrVariant::f32, Qwen3AsrVariant::int8};
  return all;
}

const std::string& rawValue(Qwen3AsrVariant variant) {
  static const std::string f32 = "f32", int8 = "int8";
  return variant == Qwen3AsrVariant::f32 ? f32 : int8;
}

// The match is exact and case-sensitive: "int8" is found, "INT8" gives nullopt.
std::optional<Qwen3AsrVariant> qwen3AsrVariantFromRawValue(const std::string& value) {
  for (auto v : qwen3AsrVariantAllCases())
    if (rawValue(v) == value) return v;
  return std::nullopt;
}

Repo repo(Qwen3AsrVariant variant) { return variant == Qwen3AsrVariant::f32 ? Repo::qwen3Asr : Repo::qwen3AsrInt8; }

// --- EmbeddingWeights ---

EmbeddingWeights::EmbeddingWeights(const fs::path& contentsOf) {
  const int fd = ::open(contentsOf.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "Cannot open " + contentsOf.string());
  struct stat info {};
  // A directory can also be opened read-only, so the file type is checked before the size is used.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    const int error = errno ? errno : EINVAL;
    ::close(fd);
    throw std::system_error(error, std::generic_category(), "Cannot read " + contentsOf.string());
  }
  const auto length = static_cast<std::uint64_t>(info.st_size);
  std::uint8_t header[8] = {};
  if (length < 8) {
    ::close(fd);
    throw Qwen3AsrError::invalidVocabulary();
  }
  if (::pread(fd, header, 8, 0) != 8) {
    const int error = errno ? errno : EIO;
    ::close(fd);
    throw std::system_error(error, std::generic_category(), "Cannot read " + contentsOf.string());
  }
  const std::uint32_t vocab = readLe32(header), hidden = readLe32(header + 4);
  // The destructor does not run when a constructor throws, so each failure path has to close the
  // descriptor itself.
  auto fail = [&](const std::string& text) {
    ::close(fd);
    throw Qwen3AsrError::generationFailed(text);
  };
  if (vocab != Qwen3AsrConfig::vocabSize)
    fail("Embedding vocab size " + std::to_string(vocab) + " != config " + std::to_string(Qwen3AsrConfig::vocabSize));
  if (hidden != Qwen3AsrConfig::hiddenSize)
    fail("Embedding hidden size " + std::to_string(hidden) + " != config " + std::to_string(Qwen3AsrConfig::hiddenSize));
  // The exact length, 8 + 151936 × 1024 × 2 = 311,164,936, is what lets embeddingInto check only
  // the token id: a row with a valid id lies wholly inside the mapping.
  if (length != expectedFileSize)
    fail("Embedding file size mismatch: expected " + std::to_string(expectedFileSize) + ", got " + std::to_string(length));
  void* mapped = ::mmap(nullptr, static_cast<std::size_t>(length), PROT_READ, MAP_PRIVATE, fd, 0);
  // errno is saved first because close may change it. The mapping itself remains valid after its
  // descriptor is closed.
  const int error = errno;
  ::close(fd);
  if (mapped == MAP_FAILED) throw std::system_error(error, std::generic_category(), "Cannot map " + contentsOf.string());
  data_ = static_cast<const std::uint8_t*>(mapped);
  size_ = static_cast<std::size_t>(length);
  vocabSize_ = vocab;
  hiddenSize_ = hidden;
}

EmbeddingWeights::~EmbeddingWeights() {
  if (data_) ::munmap(const_cast<std::uint8_t*>(data_), size_);
}

void EmbeddingWeights::embeddingInto(std::int64_t tokenId, float* destination) const {
  // An id out of range yields a zero row instead of an error, so callers that need to tell the two
  // apart must check the id themselves.
  if (tokenId < 0 || tokenId >= vocabSize_) {
    std::memset(destination, 0, static_cast<std::size_t>(hiddenSize_) * sizeof(float));
    return;
  }
  // Rows begin after the 8-byte header and take 2048 bytes each, so token 1 starts at byte 2056.
  // The const_cast only satisfies the view's constructor: the pages are mapped read-only and a
  // write through this pointer would crash.
  auto* row = const_cast<std::uint8_t*>(data_ + 8 + static_cast<std::size_t>(tokenId) * static_cast<std::size_t>(hiddenSize_) * 2);
  // A read-only view; copyTo widens the halves in blocks.
  coreml::MLMultiArray view(row, {hiddenSize_}, coreml::MLMultiArrayDataType::float16, {1});
  view.copyTo(destination);
}

std::vector<float> EmbeddingWeights::embedding(std::int64_t tokenId) const {
  std::vector<float> row(static_cast<std::size_t>(hiddenSize_));
  embeddingInto(tokenId, row.data());
  return row;
}

std::vector<float> EmbeddingWeights::embeddings(const std::vector<std::int32_t>& tokenIds) const {
  // Sized in full beforehand, so each row is written straight to its place; an empty id list gives
  // an empty vector.
  std::vector<float> rows(tokenIds.size() * static_cast<std::size_t>(hiddenSize_));
  for (std::size_t i = 0; i < tokenIds.size(); ++i)
    embeddingInto(tokenIds[i], rows.data() + i * static_cast<std::size_t>(hiddenSize_));
  return rows;
}

// --- Qwen3AsrModels ---

fs::path Qwen3AsrModels::defaultCacheDirectory(Qwen3AsrVariant variant) {
  // Never a shared temporary folder: without Application Support this throws.
  return MLModelConfigurationUtils::defaultModelsDirectory(std::nullopt) / repoFolderName(repo(variant));
}

// Tests names only, not contents, so a damaged file still counts as present. The error code makes
// an unreadable path count as absent instead of throwing.
bool Qwen3AsrModels::modelsExist(const fs::path& at) {
  std::error_code ec;
  // A model may also be there as its package, which load() compiles.
  for (const std::string& name : {audioEncoderName, decoderName})
    if (!fs::exists(at / (name + ".mlmodelc"), ec) && !fs::exists(at / (name + ".mlpackage"), ec)) return false;
  for (const std::string& name : {embeddingsFile, vocabularyFile})
    if (!fs::exists(at / name, ec)) return false;
  return true;
}

fs::path Qwen3AsrModels::download(Qwen3AsrVariant variant, const std::optional<fs::path>& to, bool force,
                                  const DownloadUtils::ProgressHandler& progressHandler) {
  const std::string& folderName = repoFolderName(repo(variant));  // "qwen3-asr-0.6b/f32"
  fs::path target, modelsRoot;
  if (to) {
    target = fs::absolute(*to).lexically_normal();
    // A path ending in a slash has an empty last component; dropping it lets the name check below
    // see the real folder name.
    if (target.filename().empty()) target = target.parent_path();
    // This comes before the name check, so a complete folder is accepted under any name. With
    // force the check below always applies.
    if (!force && modelsExist(target)) {
      log(Priority::info, format("Qwen3-ASR %s models already present at: %s", rawValue(variant).c_str(), target.c_str()));
      return target;
    }
    // The downloader writes to modelsRoot / folderName; the caller's folder must be that folder.
    const fs::path expected = fs::path(folderName);
    // Compares the last two components. For "/data/qwen3-asr-0.6b/f32" they match the f32 variant,
    // and modelsRoot becomes "/data", so the downloader's own subfolder is the caller's folder
    // again.
    const fs::path tail = target.parent_path().filename() / target.filename();
    if (tail != expected)
      throw Qwen3AsrError::modelNotFound("cannot download into " + target.string() + ": the folder must be named " +
                                         expected.string());
    modelsRoot = target.parent_path().parent_path();
  } else {
    modelsRoot = MLModelConfigurationUtils::defaultModelsDirectory(std::nullopt);
    target = modelsRoot / folderName;
  }
  // Deletion happens only after a caller's folder has passed the name check, so a wrongly named
  // folder is refused with its contents untouched.
  if (force) {
    std::error_code ec;
    fs::remove_all(target, ec);
  } else if (modelsExist(target)) {
    log(Priority::info, format("Qwen3-ASR %s models already present at: %s", rawValue(variant).c_str(), target.c_str()));
    return target;
  }
  log(Priority::info, format("Downloading Qwen3-ASR %s models from HuggingFace...", rawValue(variant).c_str()));
  DownloadUtils::downloadRepo(repo(variant), modelsRoot, std::nullopt, progressHandler);
  log(Priority::info, format("Successfully downloaded Qwen3-ASR %s models", rawValue(variant).c_str()));
  return target;
}

std::shared_ptr<coreml::MLModel> Qwen3AsrModels::loadModel(const std::string& name, const fs::path& folder,
                                                           const coreml::MLModelConfiguration& configuration) {
  const fs::path compiled = folder / (name + ".mlmodelc");
  const fs::path package = folder / (name + ".mlpackage");
  std::error_code ec;
  // Whether a package exists decides if a failed load of the compiled copy can be recovered from.
  const bool hasPackage = fs::is_directory(package, ec);
  auto loadCompiled = [&] {
    const auto start = std::chrono::steady_clock::now();
    auto model = coreml::MLModel::load(compiled, configuration);
    log(Priority::debug, format("  %s: loaded in %.2fs", name.c_str(), secondsSince(start)));
    return model;
  };
  if (fs::exists(compiled, ec)) {
    // With nothing to compile from, the runtime's load error goes to the caller unchanged.
    if (!hasPackage) return loadCompiled();
    try {
      return loadCompiled();
    } catch (const std::exception& e) {
      // A damaged compiled copy beside its package is made again from the package.
      log(Priority::warning, format("  %s: compiled copy failed to load (%s); compiling again", name.c_str(), e.what()));
    }
  }
  // Reached with no compiled copy, or with one that failed to load beside its package; only the
  // first case can throw here.
  if (!hasPackage) throw Qwen3AsrError::modelNotFound(name);
  log(Priority::info, format("Compiling %s.mlpackage -> .mlmodelc ...", name.c_str()));
  const auto start = std::chrono::steady_clock::now();
  const fs::path temporary = coreml::MLModel::compileModel(package);
  log(Priority::info, format("  %s: compiled in %.2fs", name.c_str(), secondsSince(start)));
  // The compiler's private folder goes with its bundle.
  auto removeTemporary = [&] {
    fs::remove_all(temporary, ec);
    // Plain remove deletes a directory only when it is empty, so a parent that holds anything else
    // survives.
    fs::remove(temporary.parent_path(), ec);
  };
  try {
    installCompiled(temporary, compiled);
  } catch (...) {
    removeTemporary();
    throw;
  }
  removeTemporary();
  // Loads from the installed path, not the temporary one, which is gone by now. A failure here is
  // final: there is no second compile.
  return loadCompiled();
}

// Turns text-to-id pairs into an id-to-text map. If two texts share an id, the later one in the
// JSON object's iteration order stays. One non-integer id, even 3.0, rejects the whole file.
std::map<std::int64_t, std::string> Qwen3AsrModels::loadVocabulary(const fs::path& file) {
  const auto json = nlohmann::json::parse(pipelines::detail::readFileCapped(file, pipelines::detail::maxVocabularyBytes));
  if (!json.is_object()) throw Qwen3AsrError::invalidVocabulary();
  std::map<std::int64_t, std::string> vocabulary;
  for (const auto& [text, id] : json.items()) {
    if (!id.is_number_integer()) throw Qwen3AsrError::invalidVocabulary();
    vocabulary[id.get<std::int64_t>()] = text;
  }
  return vocabulary;
}

Qwen3AsrModels Qwen3AsrModels::load(const fs::path& from, coreml::MLComputeUnits computeUnits) {
  coreml::MLModelConfiguration configuration;
  configuration.computeUnits = computeUnits;
  log(Priority::info, format("Loading Qwen3-ASR models (2-model pipeline) from %s", from.c_str()));
  const auto start = std::chrono::steady_clock::now();
  Qwen3AsrModels models;
  models.audioEncoder = loadModel(audioEncoderName, from, configuration);
  models.decoderStateful = loadModel(decoderName, from, configuration);
  std::error_code ec;
  // Checked beforehand so that an absent table is reported as a missing model file by name, not as
  // a system error from open.
  if (!fs::exists(from / embeddingsFile, ec)) throw Qwen3AsrError::modelNotFound(embeddingsFile);
  const auto embeddingStart = std::chrono::steady_clock::now();
  // Held by shared pointer, so copies of the model set share one mapping, which is released with
  // the last of them.
  models.embeddingWeights = std::make_shared<EmbeddingWeights>(from / embeddingsFile);
  log(Priority::info, format("Loaded embedding weights in %.2fs (%ld x %ld)", secondsSince(embeddingStart),
                             long(models.embeddingWeights->vocabSize()), long(models.embeddingWeights->hiddenSize())));
  log(Priority::info, format("Loaded Qwen3-ASR models (2-model) in %.2fs", secondsSince(start)));
  if (!fs::exists(from / vocabularyFile, ec)) throw Qwen3AsrError::modelNotFound(vocabularyFile);
  models.vocabulary = loadVocabulary(from / vocabularyFile);
  log(Priority::info, format("Loaded vocabulary: %ld tokens", long(models.vocabulary.size())));
  return models;
}

Qwen3AsrModels Qwen3AsrModels::downloadAndLoad(Qwen3AsrVariant variant, const std::optional<fs::path>& to,
                                               coreml::MLComputeUnits computeUnits,
                                               const DownloadUtils::ProgressHandler& progressHandler) {
  // Passing false for force means a folder that is already complete is loaded without any
  // download.
  return load(download(variant, to, false, progressHandler), computeUnits);
}

}  // namespace kelmora
