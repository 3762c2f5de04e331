#pragma once
// The Cohere Transcribe front end: pre-emphasis, centred 512-point frames under a symmetric
// Hann window, |X|^magPower spectra, a Slaney mel bank, ln(guard + energy), and per-band
// normalisation over the frames that carry audio; then padOrTruncate fits the matrix to the
// encoder's 3500 frames.
//
//   CohereMelSpectrogram mel({.sampleRate = 16000, .winLength = 400, .hopLength = 160, .nMels = 128,
//                             .fMin = 0, .fMax = 8000, .preemph = 0.97f, .magPower = 2,
//                             .logZeroGuard = 0x1p-24f, .cmvnEpsilon = 1e-5f});
//   auto out = mel.compute(samples);      // out.mel[band][frame], out.validFrames
//
// Immutable after creation; compute() may run on several threads at once (each call has its
// own buffers). Creation throws CohereAsrError::invalidInput for a hop below 1, a window below
// 2 samples or a negative band count, and std::runtime_error ("vDSP.FFT setup failed for n=...")
// when the transform cannot be planned.

#include <memory>
#include <utility>
#include <vector>

namespace kelmora {

class CohereMelSpectrogram {
 public:
  struct Config {
    int sampleRate;
    int winLength;
    int hopLength;
    int nMels;
    float fMin;
    float fMax;
    float preemph;
    float magPower;
    float logZeroGuard;
    float cmvnEpsilon;
  };

  struct Output {
    std::vector<std::vector<float>> mel;  // [nMels][frames]
    int validFrames = 0;
  };

  explicit CohereMelSpectrogram(const Config& config);
  ~CohereMelSpectrogram();
  CohereMelSpectrogram(const CohereMelSpectrogram&) = delete;
  CohereMelSpectrogram& operator=(const CohereMelSpectrogram&) = delete;

  const Config& config() const { return config_; }
  int nFFT() const { return nFFT_; }
  const std::vector<float>& paddedWindow() const { return paddedWindow_; }
  const std::vector<std::vector<float>>& melFilter() const { return melFilter_; }

  Output compute(const std::vector<float>& audio) const;
  // max(0, samples) / hopLength.
  int validFrameCount(long long forSamples) const;

  // Cuts or zero-pads every row to `fixedFrames`; featureLength = min(fixedFrames, validFrames)
  // (0 for a matrix without rows).
  static std::pair<std::vector<std::vector<float>>, int> padOrTruncate(std::vector<std::vector<float>> mel,
                                                                      int validFrames, int fixedFrames);
  // nMels rows of nFFT / 2 + 1 weights: Slaney mel scale, Slaney area normalisation.
  static std::vector<std::vector<float>> slaneyMelFilter(int sampleRate, int nFFT, int nMels, float fMin, float fMax);

 private:
  struct Plan;
  Config config_;
  int nFFT_ = 1;
  std::vector<float> paddedWindow_;
  std::vector<std::vector<float>> melFilter_;
  std::vector<std::pair<int, int>> filterSpan_;  // non-zero bins [first, last) of each row
  std::unique_ptr<Plan> plan_;
};

}  // namespace kelmora
