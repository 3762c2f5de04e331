#pragma once
// Cohere Transcribe: up to 35 s of 16 kHz mono audio through the mel front end, the encoder
// once, then the decoder one token per call with its 8 key and 8 value caches held here and
// fed back each step; greedy choice under a repetition penalty and a no-repeat n-gram rule.
//
//   auto models = CoherePipeline::loadModels(encoderDir, decoderDir, vocabDir,
//                                            CoherePipeline::DecoderVariant::v2, MLComputeUnits::cpuOnly);
//   CoherePipeline pipeline(std::make_shared<CohereMelSpectrogram>(config));
//   auto result = pipeline.transcribe(samples, models, Language::english, 96, 1.1f, 3);
//
// A pipeline keeps no state between calls; calls on one pipeline run one at a time. Models
// come from folders the caller names; nothing is downloaded. Errors: CohereAsrError, and the
// model runtime's errors unchanged.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/coreml/CoreML.h"
#include "speech/pipelines/CohereAsrConfig.h"
#include "speech/pipelines/CohereMelSpectrogram.h"

namespace kelmora {

class CoherePipeline {
 public:
  enum class DecoderVariant { v2, v1 };
  static const std::string& compiledFileName(DecoderVariant variant);
  // v2 takes a 108-wide self mask; v1 one that grows by a position per step.
  static bool usesStaticSelfMask(DecoderVariant variant);
  static const std::string& caseName(DecoderVariant variant);  // "v2", "v1"

  using Vocabulary = std::map<std::int64_t, std::string>;

  struct LoadedModels {
    std::shared_ptr<coreml::MLModel> encoder;
    std::shared_ptr<coreml::MLModel> decoder;
    Vocabulary vocabulary;
    DecoderVariant decoderVariant = DecoderVariant::v2;
  };

  struct TranscriptionResult {
    std::string text;
    std::vector<std::int32_t> tokenIds;  // generated, without prompt and end token
    double encoderSeconds = 0;
    double decoderSeconds = 0;
    double totalSeconds = 0;
  };

  // Loads encoderDir/"cohere_encoder.mlmodelc", decoderDir/<variant's file> and
  // vocabDir/"vocab.json"; the decoder must take external caches ("k_cache_0").
  static LoadedModels loadModels(const std::filesystem::path& encoderDir, const std::filesystem::path& decoderDir,
                                 const std::filesystem::path& vocabDir, DecoderVariant decoderVariant,
                                 coreml::MLComputeUnits computeUnits);
  // "vocab.json": an object of decimal ids to token texts, at most 64 MiB.
  static Vocabulary loadVocabulary(const std::filesystem::path& vocabDir);
  // Byte pieces ("<0xE2>") are gathered and decoded as UTF-8 (U+FFFD for bad sequences);
  // ids 0-4, unknown ids, empty texts and control pieces ("<|...") are skipped; "▁" becomes a
  // space; horizontal space is trimmed.
  static std::string convertTokensToText(const std::vector<std::int32_t>& tokens, const Vocabulary& vocabulary);
  static std::optional<std::uint8_t> parseByteFallback(const std::string& text);

  // The front end must give at least 128 bands (CohereAsrError::invalidInput otherwise).
  explicit CoherePipeline(std::shared_ptr<const CohereMelSpectrogram> mel);
  const CohereMelSpectrogram& melExtractor() const { return *melExtractor_; }

  // Audio longer than 35 s is refused (invalidInput) rather than cut. At most maxNewTokens
  // tokens come back.
  TranscriptionResult transcribe(const std::vector<float>& audio, const LoadedModels& models,
                                 CohereAsrConfig::Language language, int maxNewTokens, float repetitionPenalty,
                                 int noRepeatNgram) const;

  // --- Steps, public for tests ---
  static int encoderValidFrames(int featureLength, int encoderSeqLen, int melFrames, int encoderFrames);
  static std::shared_ptr<coreml::MLMultiArray> buildCrossAttentionMask(int encoderSeqLen, int encoderValid,
                                                                       coreml::MLMultiArrayDataType dtype);
  static std::shared_ptr<coreml::MLMultiArray> buildSelfAttentionMask(int step, bool useStatic,
                                                                      coreml::MLMultiArrayDataType dtype);
  static void zeroFill(coreml::MLMultiArray& array);
  static std::vector<float> copyLogitsFloat32(const coreml::MLMultiArray& logits);
  static void applyRepetitionPenalty(std::vector<float>& scores, const std::vector<std::int32_t>& history, float penalty);
  static void applyNoRepeatNgram(std::vector<float>& scores, const std::vector<std::int32_t>& history, int n);

 private:
  std::pair<std::shared_ptr<coreml::MLMultiArray>, int> runEncoder(const std::vector<std::vector<float>>& paddedMel,
                                                                   int featureLength, const coreml::MLModel& encoder) const;
  std::vector<std::int32_t> decodeCacheExternal(const std::shared_ptr<coreml::MLMultiArray>& encoderHidden,
                                                int encoderValidFrames, CohereAsrConfig::Language language,
                                                int maxNewTokens, float repetitionPenalty, int noRepeatNgram,
                                                const coreml::MLModel& decoder, bool useStaticSelfMask) const;

  std::shared_ptr<const CohereMelSpectrogram> melExtractor_;
  mutable std::mutex lock_;
};

}  // namespace kelmora
