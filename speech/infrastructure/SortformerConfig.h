#pragma once
// Settings of the streaming speaker diarizer: sizes, thresholds and context lengths, counted
// in diarization frames (one frame is `subsamplingFactor` mel frames of `melStride` samples).
// `ModelNames::Sortformer` names the model file of a variant; the diarizer lives in a higher
// layer.

#include <algorithm>
#include <cstdint>
#include <optional>

namespace kelmora {

namespace ModelNames::Sortformer {
enum class Variant : int { fastV2, fastV2_1, balancedV2, balancedV2_1, highContextV2, highContextV2_1 };
}

struct SortformerConfig {
  std::optional<ModelNames::Sortformer::Variant> modelVariant;  // fixed at creation
  int numSpeakers = 4;
  int preEncoderDims = 512;
  int subsamplingFactor = 8;
  int chunkLen = 6;  // frames after subsampling
  int chunkLeftContext = 1;
  int chunkRightContext = 7;
  int fifoLen = 40;
  int spkcacheLen = 188;
  int spkcacheUpdatePeriod = 31;
  int spkcacheSilFramesPerSpk = 3;
  bool debugMode = false;
  int sampleRate = 16000;  // Hz
  int melWindow = 400;     // samples
  int melStride = 160;     // samples
  int melFeatures = 128;
  float silenceThreshold = 0.2f;
  float predScoreThreshold = 0.25f;
  float scoresBoostLatest = 0.05f;
  float strongBoostRate = 0.75f;
  float weakBoostRate = 1.5f;
  float minPosScoresRate = 0.5f;
  int maxIndex = 99999;

  SortformerConfig() = default;
  // Stores the arguments, then corrects them: at least one chunk frame, room in the cache for
  // the silence frames plus one frame per speaker, and a cache update period between one
  // chunk and the FIFO plus one chunk.
  SortformerConfig(std::optional<ModelNames::Sortformer::Variant> modelVariant, int chunkLen, int chunkLeftContext,
                   int chunkRightContext, int fifoLen, int spkcacheLen, int spkcacheUpdatePeriod,
                   float silenceThreshold, int spkcacheSilFramesPerSpk, float predScoreThreshold,
                   float scoresBoostLatest, float strongBoostRate, float weakBoostRate, float minPosScoresRate,
                   bool debugMode)
      : modelVariant(modelVariant),
        chunkLen(std::max(1, chunkLen)),
        chunkLeftContext(chunkLeftContext),
        chunkRightContext(chunkRightContext),
        fifoLen(fifoLen),
        spkcacheLen(std::max(spkcacheLen, (spkcacheSilFramesPerSpk + 1) * 4)),
        spkcacheUpdatePeriod(std::max(this->chunkLen, std::min(spkcacheUpdatePeriod, fifoLen + this->chunkLen))),
        spkcacheSilFramesPerSpk(spkcacheSilFramesPerSpk),
        debugMode(debugMode),
        silenceThreshold(silenceThreshold),
        predScoreThreshold(predScoreThreshold),
        scoresBoostLatest(scoresBoostLatest),
        strongBoostRate(strongBoostRate),
        weakBoostRate(weakBoostRate),
        minPosScoresRate(minPosScoresRate) {}

  // The named presets; `defaultConfig()` is the same record as `fastV2_1()`.
  static SortformerConfig defaultConfig() { return fastV2_1(); }
  static SortformerConfig fastV2() { return preset(ModelNames::Sortformer::Variant::fastV2, 6, 7, 40, 31); }
  static SortformerConfig fastV2_1() { return preset(ModelNames::Sortformer::Variant::fastV2_1, 6, 7, 40, 31); }
  static SortformerConfig balancedV2() { return preset(ModelNames::Sortformer::Variant::balancedV2, 6, 7, 188, 144); }
  static SortformerConfig balancedV2_1() {
    return preset(ModelNames::Sortformer::Variant::balancedV2_1, 6, 7, 188, 144);
  }
  static SortformerConfig highContextV2() {
    return preset(ModelNames::Sortformer::Variant::highContextV2, 340, 40, 40, 340);
  }
  static SortformerConfig highContextV2_1() {
    return preset(ModelNames::Sortformer::Variant::highContextV2_1, 340, 40, 40, 340);
  }

  // Mel frames of one model chunk (core plus both contexts): 112 by default.
  std::int64_t chunkMelFrames() const {
    return (std::int64_t(chunkLen) + chunkLeftContext + chunkRightContext) * subsamplingFactor;
  }
  // Mel frames of a chunk's core: 48 by default.
  std::int64_t coreFrames() const { return std::int64_t(chunkLen) * subsamplingFactor; }
  // Seconds of one diarization frame: 0.08.
  float frameDurationSeconds() const { return float(subsamplingFactor) * float(melStride) / float(sampleRate); }

  // Equal model input shapes: chunk mel frames, FIFO and cache lengths.
  bool isCompatible(const SortformerConfig& other) const {
    return chunkMelFrames() == other.chunkMelFrames() && fifoLen == other.fifoLen && spkcacheLen == other.spkcacheLen;
  }

 private:
  static SortformerConfig preset(ModelNames::Sortformer::Variant variant, int chunk, int right, int fifo, int period) {
    return SortformerConfig(variant, chunk, 1, right, fifo, 188, period, 0.2f, 3, 0.25f, 0.05f, 0.75f, 1.5f, 0.5f,
                            false);
  }
};

}  // namespace kelmora
