#pragma once
// The fixed numbers of the Pocket networks, the values loaded from the repository's
// "constants_bin" folder, and the error of Pocket synthesis.
//
//   auto bundle = PocketTtsConstantsLoader::load(repoDirectory);          // bos, table, tokenizer
//   auto voice = PocketTtsConstantsLoader::loadVoice("alba", repoDirectory);
//
// The float files are raw little-endian IEEE-754 singles without a header; each is read
// whole and checked against its float count. Nothing is cached: every call reads the files.

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "speech/infrastructure/AppLogger.h"
#include "speech/pocket/SentencePieceTokenizer.h"

namespace kelmora {

struct PocketTtsConstants {
  static constexpr int audioSampleRate = 24000;
  static constexpr int samplesPerFrame = 1920;  // 80 ms
  static constexpr int latentDim = 32;
  static constexpr int transformerDim = 1024;
  static constexpr int vocabSize = 4001;  // token ids 0...4000
  static constexpr int embeddingDim = 1024;
  static constexpr int numLsdSteps = 8;
  static constexpr float temperature = 0.7f;
  static constexpr float eosThreshold = -4.0f;
  static constexpr int shortTextWordThreshold = 5;
  static constexpr int shortTextPadFrames = 3;
  static constexpr int longTextExtraFrames = 1;
  static constexpr int extraFramesAfterDetection = 2;
  static constexpr int maxTokensPerChunk = 50;
  static constexpr int kvCacheLayers = 6;
  static constexpr int kvCacheMaxLen = 512;
  static constexpr const char* defaultVoice = "alba";
  static constexpr int voicePromptLength = 125;  // nominal; loaders accept 1...250 frames
  static constexpr int maxVoicePromptLength = 250;
  static constexpr const char* defaultModelsSubdirectory = "Models";
};

// The contents of "constants_bin".
struct PocketTtsConstantsBundle {
  std::vector<float> bosEmbedding;    // 32 values
  std::vector<float> textEmbedTable;  // 4001 rows of 1024, row-major
  SentencePieceTokenizer tokenizer;
};

// One voice's conditioning: `promptLength` frames of 1024 floats.
struct PocketTtsVoiceData {
  std::vector<float> audioPrompt;
  int promptLength = 0;
};

// The error of Pocket synthesis. what() is the description:
//   downloadFailed(s)   "Download failed: " + s
//   corruptedModel(s)   "Model " + s + " is corrupted"
//   modelNotFound(s)    "Model " + s + " not found"
//   processingFailed(s) "Processing failed: " + s
class PocketTTSError : public std::runtime_error {
 public:
  enum class Kind { downloadFailed, corruptedModel, modelNotFound, processingFailed };

  static PocketTTSError downloadFailed(const std::string& s);
  static PocketTTSError corruptedModel(const std::string& s);
  static PocketTTSError modelNotFound(const std::string& s);
  static PocketTTSError processingFailed(const std::string& s);

  Kind kind() const { return kind_; }
  const std::string& payload() const { return payload_; }

 private:
  PocketTTSError(Kind kind, const std::string& description, std::string payload)
      : std::runtime_error(description), kind_(kind), payload_(std::move(payload)) {}
  Kind kind_;
  std::string payload_;
};

class PocketTtsConstantsLoader {
 public:
  PocketTtsConstantsLoader() = delete;

  // The loader's error. It has no text of its own: what() is a diagnostic of the case and its
  // values, e.g. "invalidSize(bos_emb, expected: 32, actual: 33)".
  class LoadError : public std::runtime_error {
   public:
    enum class Kind { fileNotFound, invalidSize, tokenizerLoadFailed };
    static LoadError fileNotFound(const std::string& name);
    static LoadError invalidSize(const std::string& name, std::int64_t expected, std::int64_t actual);
    static LoadError tokenizerLoadFailed(const std::string& description);

    Kind kind() const { return kind_; }
    const std::string& name() const { return name_; }  // the file, or the tokenizer's description
    std::int64_t expected() const { return expected_; }
    std::int64_t actual() const { return actual_; }

   private:
    LoadError(Kind kind, const std::string& diagnostic, std::string name, std::int64_t expected = 0,
              std::int64_t actual = 0)
        : std::runtime_error(diagnostic), kind_(kind), name_(std::move(name)), expected_(expected), actual_(actual) {}
    Kind kind_;
    std::string name_;
    std::int64_t expected_, actual_;
  };

  static const AppLogger& logger();

  // Reads "bos_emb.bin", "text_embed_table.bin" and "tokenizer.model" of
  // repoDirectory/"constants_bin", in that order, stopping at the first failure. Throws
  // LoadError, or std::filesystem::filesystem_error when a present file cannot be read.
  static PocketTtsConstantsBundle load(const std::filesystem::path& repoDirectory);

  // Reads constants_bin/<name>_audio_prompt.bin, the name kept to its letters, digits and "_".
  // Throws LoadError (an empty name, a missing file, a size that is not 1...250 frames).
  static PocketTtsVoiceData loadVoice(const std::string& voice, const std::filesystem::path& repoDirectory);

  // The letters, digits and "_" of a voice name, in order.
  static std::string sanitizeVoiceName(const std::string& voice);
};

}  // namespace kelmora
