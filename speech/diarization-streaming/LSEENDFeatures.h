#pragma once
// LS-EEND input features: log10-mel frames, normalised by their running mean, spliced with
// `contextRecp` neighbours on each side and taken every `subsampling` frames. The offline
// extractor takes a whole signal; the streaming one takes pieces of any size and yields each
// model frame once its right context has arrived.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "speech/diarization-streaming/LSEENDTypes.h"
#include "speech/infrastructure/AudioMelSpectrogram.h"

namespace kelmora {

inline constexpr float lseendLogConversionFactor = 0.4342944920063019f;

struct LSEENDFeatureConfig {
  std::int64_t sampleRate, winLength, hopLength, nFFT, nMels, contextRecp, subsampling, inputDim;

  explicit LSEENDFeatureConfig(const LSEENDModelMetadata& metadata);
  std::int64_t stableBlockSize() const { return hopLength * subsampling; }
  bool operator==(const LSEENDFeatureConfig&) const = default;
};

// The front end of a configuration: no pre-emphasis, log of max(energy, 1e-10), periodic window.
std::shared_ptr<AudioMelSpectrogram> makeLSEENDSpectrogram(const LSEENDFeatureConfig& config);

class LSEENDOfflineFeatureExtractor {
 public:
  LSEENDOfflineFeatureExtractor(const LSEENDModelMetadata& metadata, std::shared_ptr<AudioMelSpectrogram> spectrogram = nullptr);
  LSEENDMatrix extractFeatures(std::span<const float> audio) const;
  const LSEENDFeatureConfig config;

 private:
  std::shared_ptr<AudioMelSpectrogram> spectrogram_;
};

class LSEENDStreamingFeatureExtractor {
 public:
  LSEENDStreamingFeatureExtractor(const LSEENDModelMetadata& metadata,
                                  std::shared_ptr<AudioMelSpectrogram> spectrogram = nullptr);
  LSEENDMatrix pushAudio(std::span<const float> samples);
  LSEENDMatrix finalize();
  const LSEENDFeatureConfig config;

 private:
  void appendSTFTFrames(std::int64_t targetFrameCount, bool allowRightPad, std::int64_t effectiveTotalSamples);
  std::vector<float> spliceFrame(std::int64_t centerIndex, std::int64_t maxIndex) const;
  void dropConsumedAudio();
  void dropConsumedBaseFeatures();
  LSEENDMatrix emit(std::int64_t lastModelFrame, std::int64_t maxIndex, bool untilContext);

  std::shared_ptr<AudioMelSpectrogram> spectrogram_;
  std::vector<float> audioBuffer_;
  std::int64_t audioStartSample_ = 0, totalSamples_ = 0, nextSTFTFrame_ = 0, nextModelFrame_ = 0;
  std::int64_t baseFeatureStart_ = 0, baseFeatureRows_ = 0;
  std::vector<float> baseFeatureBuffer_;
  std::vector<double> cumulativeFeatureSum_;
};

}  // namespace kelmora
