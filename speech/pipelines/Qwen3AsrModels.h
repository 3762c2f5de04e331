#pragma once
// The Qwen3-ASR model set on disk: the hub variant (f32 or int8), its folder in the model
// cache, the check that a folder is complete, loading of the audio encoder and the stateful
// decoder (a ".mlpackage" is compiled once and its compiled copy kept beside it), the token
// embedding table and the vocabulary.
//
//   auto folder = Qwen3AsrModels::download(Qwen3AsrVariant::int8);
//   auto models = Qwen3AsrModels::load(folder, MLComputeUnits::cpuOnly);
//   auto row = models.embeddingWeights->embedding(151644);     // 1024 floats
//
// Everything here is immutable once made and may be read from any thread; two processes
// compiling into one folder at once each install a complete copy (the later rename wins).
// Logs go to the system log (subsystem "Kelmora", category "Qwen3AsrModels").

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/coreml/CoreML.h"
#include "speech/infrastructure/DownloadUtils.h"
#include "speech/infrastructure/Repo.h"
#include "speech/pipelines/Qwen3AsrConfig.h"

namespace kelmora {

enum class Qwen3AsrVariant { f32, int8 };

const std::array<Qwen3AsrVariant, 2>& qwen3AsrVariantAllCases();
const std::string& rawValue(Qwen3AsrVariant variant);  // "f32", "int8"
std::optional<Qwen3AsrVariant> qwen3AsrVariantFromRawValue(const std::string& rawValue);
Repo repo(Qwen3AsrVariant variant);  // Repo::qwen3Asr, Repo::qwen3AsrInt8

// The token embedding table: a header of two little-endian 32-bit integers (151936 rows, 1024
// values) and the rows as half-precision floats, 311,164,936 bytes in all. The file is mapped
// read-only and checked whole before any row is read.
class EmbeddingWeights {
 public:
  static constexpr std::uint64_t expectedFileSize = 8 + std::uint64_t(151936) * 1024 * 2;

  // Throws Qwen3AsrError (invalidVocabulary under 8 bytes; generationFailed for a wrong header
  // or length) or std::system_error when the file cannot be read.
  explicit EmbeddingWeights(const std::filesystem::path& contentsOf);
  ~EmbeddingWeights();
  EmbeddingWeights(const EmbeddingWeights&) = delete;
  EmbeddingWeights& operator=(const EmbeddingWeights&) = delete;

  std::int64_t vocabSize() const { return vocabSize_; }
  std::int64_t hiddenSize() const { return hiddenSize_; }

  // The row of a token as floats; hiddenSize zeros for an id outside [0, vocabSize).
  std::vector<float> embedding(std::int64_t tokenId) const;
  // The rows of the ids one after another: ids.size() × hiddenSize floats.
  std::vector<float> embeddings(const std::vector<std::int32_t>& tokenIds) const;
  // Writes one row to `destination` (hiddenSize floats).
  void embeddingInto(std::int64_t tokenId, float* destination) const;

 private:
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  std::int64_t vocabSize_ = 0;
  std::int64_t hiddenSize_ = 0;
};

struct Qwen3AsrModels {
  std::shared_ptr<coreml::MLModel> audioEncoder;
  std::shared_ptr<coreml::MLModel> decoderStateful;
  std::shared_ptr<const EmbeddingWeights> embeddingWeights;
  std::map<std::int64_t, std::string> vocabulary;

  static inline const std::string audioEncoderName = "qwen3_asr_audio_encoder_v2";
  static inline const std::string decoderName = "qwen3_asr_decoder_stateful";
  static inline const std::string embeddingsFile = "qwen3_asr_embeddings.bin";
  static inline const std::string vocabularyFile = "vocab.json";

  // download (no force), then load from the folder it returns.
  static Qwen3AsrModels downloadAndLoad(Qwen3AsrVariant variant, const std::optional<std::filesystem::path>& to,
                                        coreml::MLComputeUnits computeUnits,
                                        const DownloadUtils::ProgressHandler& progressHandler = {});
  // Makes sure the variant's folder holds the model set and returns it. Files land in
  // modelsRoot / "qwen3-asr-0.6b/<variant>"; a folder of the caller's (`to`) is accepted only
  // when it is complete already or is named like that (".../qwen3-asr-0.6b/f32"), in which case
  // the files land in it. Anything else is refused with modelNotFound.
  static std::filesystem::path download(Qwen3AsrVariant variant, const std::optional<std::filesystem::path>& to = {},
                                        bool force = false, const DownloadUtils::ProgressHandler& progressHandler = {});
  static Qwen3AsrModels load(const std::filesystem::path& from, coreml::MLComputeUnits computeUnits);
  // Application Support / "Kelmora/Models/qwen3-asr-0.6b/<variant>". Throws CocoaError when
  // the user has no Application Support folder (never a shared temporary folder).
  static std::filesystem::path defaultCacheDirectory(Qwen3AsrVariant variant);
  // The encoder and decoder (compiled or as packages), the embedding table and the vocabulary
  // are there.
  static bool modelsExist(const std::filesystem::path& at);
  // "vocab.json": an object of token texts to integer ids, at most 64 MiB; inverted.
  static std::map<std::int64_t, std::string> loadVocabulary(const std::filesystem::path& file);
  // Loads name + ".mlmodelc", or compiles name + ".mlpackage" into it first (also when the
  // compiled copy fails to load and the package is there).
  static std::shared_ptr<coreml::MLModel> loadModel(const std::string& name, const std::filesystem::path& folder,
                                                    const coreml::MLModelConfiguration& configuration);
};

}  // namespace kelmora
