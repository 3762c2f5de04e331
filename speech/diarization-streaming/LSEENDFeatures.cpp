/*
 * Turns audio into the spliced log-mel rows that the LS-EEND model takes as input. Both extractors
 * compute mel frames, subtract a running mean and join each model frame with its neighbours, one
 * for a complete recording, the other piece by piece. In streaming, pushAudio() emits rows whose
 * right-hand context has arrived, and finalize() then emits the rest with zeros for missing
 * context. Positions count from the start of the stream, while both buffers are trimmed as it
 * advances.
 */
#include "speech/diarization-streaming/LSEENDFeatures.h"

#include <algorithm>

namespace kelmora {

// inputDim comes straight from the metadata and is not derived from the context and mel counts, so
// splicing checks each slot against it.
LSEENDFeatureConfig::LSEENDFeatureConfig(const LSEENDModelMetadata& m)
    : sampleRate(m.resolvedSampleRate()),
      winLength(m.resolvedWinLength()),
      hopLength(m.resolvedHopLength()),
      nFFT(m.resolvedFFTSize()),
      nMels(m.resolvedMelCount()),
      contextRecp(m.resolvedContextRecp()),
      subsampling(m.resolvedSubsampling()),
      inputDim(m.inputDim) {}

// Both extractors fall back to this function, which keeps their mel settings equal. The 1e-10
// floor becomes -10 once normalise() has converted the log to base 10.
std::shared_ptr<AudioMelSpectrogram> makeLSEENDSpectrogram(const LSEENDFeatureConfig& c) {
  AudioMelSpectrogram::Parameters p;
  p.sampleRate = int(c.sampleRate);
  p.nMels = int(c.nMels);
  p.nFFT = int(c.nFFT);
  p.hopLength = int(c.hopLength);
  p.winLength = int(c.winLength);
  p.preemph = 0.0f;
  p.padTo = 1;
  p.logFloor = 1e-10f;
  p.logFloorMode = AudioMelSpectrogram::LogFloorMode::clamped;
  p.windowPeriodic = true;
  return std::make_shared<AudioMelSpectrogram>(p);
}

namespace {

// Converts natural logs to base 10 and subtracts the running mean, frame by frame.
void normalise(std::span<float> frames, std::int64_t nMels, std::int64_t firstIndex, std::vector<double>& sums) {
  const std::int64_t count = std::int64_t(frames.size()) / nMels;
  for (std::int64_t f = 0; f < count; ++f) {
    // firstIndex must equal the number of frames already in sums. The current frame is added
    // before the mean is taken, so converted values 2 and 4 become 2 - 2 = 0 and 4 - 3 = 1.
    const double n = double(firstIndex + f + 1);
    for (std::int64_t j = 0; j < nMels; ++j) {
      float& v = frames[std::size_t(f * nMels + j)];
      v *= lseendLogConversionFactor;
      sums[std::size_t(j)] += double(v);
      v -= float(sums[std::size_t(j)] / n);
    }
  }
}

}  // namespace

LSEENDOfflineFeatureExtractor::LSEENDOfflineFeatureExtractor(const LSEENDModelMetadata& metadata,
                                                             std::shared_ptr<AudioMelSpectrogram> spectrogram)
    : config(metadata), spectrogram_(spectrogram ? std::move(spectrogram) : makeLSEENDSpectrogram(config)) {}

LSEENDMatrix LSEENDOfflineFeatureExtractor::extractFeatures(std::span<const float> audio) const {
  const std::int64_t B = config.stableBlockSize();
  // Rounds down to whole blocks and drops the tail. With a block of 800 and a hop of 80, 4,100
  // samples give U = 4,000 and F = 49.
  const std::int64_t U = std::int64_t(audio.size()) / B * B;
  if (U < 1 || U / config.hopLength < 2) return LSEENDMatrix::empty(config.inputDim);
  const std::int64_t F = U / config.hopLength - 1;
  auto mel = spectrogram_->computeFlatTransposed(audio.first(std::size_t(U)), 0.0f, AudioMelSpectrogram::PaddingMode::center,
                                                 int(F));
  std::vector<float> base(mel.mel.begin(), mel.mel.begin() + F * config.nMels);
  std::vector<double> sums(std::size_t(config.nMels), 0.0);
  normalise(base, config.nMels, 0, sums);
  // Rounds up, so a last partial group still gets a row: 49 frames at a subsampling of 10 give 5
  // rows, centred on frames 0 to 40.
  const std::int64_t rows = (F + config.subsampling - 1) / config.subsampling;
  std::vector<float> out(std::size_t(rows * config.inputDim), 0.0f);
  for (std::int64_t i = 0; i < rows; ++i) {
    const std::int64_t c = i * config.subsampling;
    for (std::int64_t d = -config.contextRecp; d <= config.contextRecp; ++d) {
      const std::int64_t k = c + d;
      if (k < 0 || k >= F) continue;
      const std::int64_t at = i * config.inputDim + (d + config.contextRecp) * config.nMels;
      if (at + config.nMels > (i + 1) * config.inputDim) continue;
      std::copy_n(base.begin() + k * config.nMels, config.nMels, out.begin() + at);
    }
  }
  return LSEENDMatrix(rows, config.inputDim, std::move(out));
}

LSEENDStreamingFeatureExtractor::LSEENDStreamingFeatureExtractor(const LSEENDModelMetadata& metadata,
                                                                 std::shared_ptr<AudioMelSpectrogram> spectrogram)
    : config(metadata),
      spectrogram_(spectrogram ? std::move(spectrogram) : makeLSEENDSpectrogram(config)),
      cumulativeFeatureSum_(std::size_t(config.nMels), 0.0) {}

// Adds mel frames up to, but not including, target. A frame's window starts half an FFT before its
// hop position, so positions before the stream are filled with zeros.
void LSEENDStreamingFeatureExtractor::appendSTFTFrames(std::int64_t target, bool allowRightPad, std::int64_t effectiveTotal) {
  if (target <= nextSTFTFrame_) return;
  const std::int64_t s = nextSTFTFrame_, e = target, half = config.nFFT / 2;
  const std::int64_t from = s * config.hopLength - half, to = (e - 1) * config.hopLength + config.nFFT - half;
  if (from >= 0 && from < audioStartSample_)
    throw LSEENDError::unsupportedAudio("Audio buffer underflow. Need sample " + std::to_string(from) + " but buffer starts at " +
                                        std::to_string(audioStartSample_) + ".");
  std::vector<float> segment;
  segment.reserve(std::size_t(to - from));
  for (std::int64_t n = from; n < to; ++n) {
    if (n < 0) segment.push_back(0.0f);
    else if (n < effectiveTotal && n < totalSamples_) segment.push_back(audioBuffer_[std::size_t(n - audioStartSample_)]);
    else if (allowRightPad) segment.push_back(0.0f);
    else break;
  }
  // The segment already holds the half-window padding, so the spectrogram must not add its own.
  auto mel = spectrogram_->computeFlatTransposed(segment, 0.0f, AudioMelSpectrogram::PaddingMode::prePadded, int(e - s));
  std::span<float> frames(mel.mel.data(), std::size_t((e - s) * config.nMels));
  normalise(frames, config.nMels, s, cumulativeFeatureSum_);
  baseFeatureBuffer_.insert(baseFeatureBuffer_.end(), frames.begin(), frames.end());
  baseFeatureRows_ += e - s;
  nextSTFTFrame_ = e;
  dropConsumedAudio();
}

void LSEENDStreamingFeatureExtractor::dropConsumedAudio() {
  // The same start formula as in appendSTFTFrames(), so the next window stays complete. After 7
  // frames, with a hop of 80 and an FFT of 1,024, samples before 560 - 512 = 48 can go.
  const std::int64_t needed = std::max<std::int64_t>(0, nextSTFTFrame_ * config.hopLength - config.nFFT / 2);
  const std::int64_t drop = std::clamp<std::int64_t>(needed - audioStartSample_, 0, std::int64_t(audioBuffer_.size()));
  audioBuffer_.erase(audioBuffer_.begin(), audioBuffer_.begin() + drop);
  audioStartSample_ += drop;
}

void LSEENDStreamingFeatureExtractor::dropConsumedBaseFeatures() {
  // The next row still reaches contextRecp frames back: row 3 at a subsampling of 10 and a context
  // of 7 needs frame 23.
  const std::int64_t keepFrom = std::max<std::int64_t>(0, nextModelFrame_ * config.subsampling - config.contextRecp);
  const std::int64_t drop = std::clamp<std::int64_t>(keepFrom - baseFeatureStart_, 0, baseFeatureRows_);
  baseFeatureBuffer_.erase(baseFeatureBuffer_.begin(), baseFeatureBuffer_.begin() + drop * config.nMels);
  baseFeatureStart_ += drop;
  baseFeatureRows_ -= drop;
}

// Neighbours below 0 or above maxIndex stay zero, whereas one in range that the buffer does not
// cover is an error.
std::vector<float> LSEENDStreamingFeatureExtractor::spliceFrame(std::int64_t centerIndex, std::int64_t maxIndex) const {
  std::vector<float> row(std::size_t(config.inputDim), 0.0f);
  for (std::int64_t d = -config.contextRecp; d <= config.contextRecp; ++d) {
    const std::int64_t k = centerIndex + d;
    if (k < 0 || k > maxIndex) continue;
    if (k < baseFeatureStart_ || k >= baseFeatureStart_ + baseFeatureRows_)
      throw LSEENDError::unsupportedAudio("Feature buffer underflow. Need frame " + std::to_string(k) + ", buffer covers [" +
                                          std::to_string(baseFeatureStart_) + ", " +
                                          std::to_string(baseFeatureStart_ + baseFeatureRows_ - 1) + "].");
    const std::int64_t at = (d + config.contextRecp) * config.nMels;
    if (at + config.nMels > config.inputDim) continue;
    std::copy_n(baseFeatureBuffer_.begin() + (k - baseFeatureStart_) * config.nMels, config.nMels, row.begin() + at);
  }
  return row;
}

LSEENDMatrix LSEENDStreamingFeatureExtractor::emit(std::int64_t lastModelFrame, std::int64_t maxIndex, bool untilContext) {
  std::vector<float> out;
  std::int64_t rows = 0;
  // With untilContext set, lastModelFrame is ignored and a row waits for its right context: row 2
  // at a subsampling of 10 and a context of 7 needs frame 27, so 28 frames must exist.
  while (untilContext ? nextModelFrame_ * config.subsampling + config.contextRecp <= nextSTFTFrame_ - 1
                      : nextModelFrame_ <= lastModelFrame) {
    const auto row = spliceFrame(nextModelFrame_ * config.subsampling, maxIndex);
    out.insert(out.end(), row.begin(), row.end());
    ++rows;
    ++nextModelFrame_;
    dropConsumedBaseFeatures();
  }
  return LSEENDMatrix(rows, config.inputDim, std::move(out));
}

LSEENDMatrix LSEENDStreamingFeatureExtractor::pushAudio(std::span<const float> samples) {
  if (samples.empty()) return LSEENDMatrix::empty(config.inputDim);
  audioBuffer_.insert(audioBuffer_.end(), samples.begin(), samples.end());
  totalSamples_ += std::int64_t(samples.size());
  const std::int64_t half = config.nFFT / 2;
  // Counts frames whose windows have fully arrived. For 1,000 samples, an FFT of 1,024 and a hop
  // of 80 that is 488 / 80 + 1 = 7; frame 6 ends at sample 992, and frame 7 would need 1,072.
  const std::int64_t target = totalSamples_ <= half ? 0 : (totalSamples_ - half) / config.hopLength + 1;
  appendSTFTFrames(target, false, totalSamples_);
  return emit(0, nextSTFTFrame_ - 1, true);
}

LSEENDMatrix LSEENDStreamingFeatureExtractor::finalize() {
  const std::int64_t B = config.stableBlockSize();
  // The same rounding as in extractFeatures(), so both arrive at the same F. Passing F - 1 as
  // maxIndex leaves later frames out of the remaining rows.
  const std::int64_t E = totalSamples_ / B * B;
  const std::int64_t F = E / config.hopLength >= 2 ? E / config.hopLength - 1 : 0;
  if (F == 0) return LSEENDMatrix::empty(config.inputDim);
  appendSTFTFrames(F, true, E);
  const std::int64_t last = (F + config.subsampling - 1) / config.subsampling - 1;
  return emit(last, F - 1, false);
}

}  // namespace kelmora
