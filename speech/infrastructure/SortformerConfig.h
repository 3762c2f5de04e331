#pragma once
// Settings of the streaming speaker diarizer, as far as the model file names need them:
// `ModelNames::Sortformer` builds a complete record for a model variant and checks a record
// against a variant. The diarizer itself lives in a higher layer.

#include <cstdint>
#include <optional>

namespace kelmora {

namespace ModelNames::Sortformer {
enum class Variant : int;  // defined in ModelNames.h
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
};

}  // namespace kelmora
