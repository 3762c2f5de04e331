#pragma once
// Log-mel spectrogram features on the CPU for the models that take mel input.
//
//   AudioMelSpectrogram mel({.sampleRate = 16000, .nMels = 128, .nFFT = 512, .hopLength = 160,
//                            .winLength = 400, .preemph = 0.97f, .padTo = 1,
//                            .logFloor = 0x1p-24f, .logFloorMode = LogFloorMode::additive,
//                            .windowPeriodic = false});
//   auto [values, frames, columns] = mel.computeFlat(samples);   // [nMels][columns]
//
// Hann window (periodic or symmetric) of `winLength` samples centred in an `nFFT`-point frame,
// power spectrum of an unnormalised real DFT (planned once per instance), Slaney mel
// scale and filter normalisation between 0 Hz and half the sample rate, natural log with the
// floor added (`additive`) or as a lower bound (`clamped`). All arithmetic is 32-bit float.
//
// Layouts: compute() gives [1][nMels][frames] with the window at the start of each frame and
// no padding or pre-emphasis; computeFlat() gives mel-major [nMels × numFrames];
// computeFlatTransposed() gives frame-major [numFrames × nMels]. The flat forms pad the frame
// count up to a multiple of `padTo` with zero columns and take `lastAudioSample` (the sample
// before the block) so that pre-emphasis runs on across consecutive blocks.
//
// Not safe for concurrent use: the flat forms share the instance's work buffers.

#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace kelmora {

class AudioMelSpectrogramError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  // A count is negative, the rate or the hop is under 1, or the window is longer than the FFT.
  static AudioMelSpectrogramError invalidParameters(const std::string& what);
};

class AudioMelSpectrogram {
 public:
  enum class PaddingMode { center, prePadded };
  enum class LogFloorMode { additive, clamped };

  struct Parameters {
    int sampleRate = 16000;  // Hz
    int nMels = 128;
    int nFFT = 512;
    int hopLength = 160;  // samples between frame starts
    int winLength = 400;  // at most nFFT
    float preemph = 0.97f;
    int padTo = 1;  // values below 2 mean no padding
    float logFloor = 0x1p-24f;
    LogFloorMode logFloorMode = LogFloorMode::additive;
    bool windowPeriodic = false;
  };

  struct Result {
    std::vector<std::vector<std::vector<float>>> mel;  // [1][nMels][melLength]
    int melLength = 0;
  };
  struct FlatResult {
    std::vector<float> mel;
    int melLength = 0;  // frames computed
    int numFrames = 1;  // frames in the layout, padded to a multiple of padTo
  };

  // Throws AudioMelSpectrogramError for parameters outside the limits above.
  explicit AudioMelSpectrogram(const Parameters& parameters);
  ~AudioMelSpectrogram();
  AudioMelSpectrogram(const AudioMelSpectrogram&) = delete;
  AudioMelSpectrogram& operator=(const AudioMelSpectrogram&) = delete;

  int nFFT() const { return nFFT_; }

  Result compute(std::span<const float> audio) const;
  FlatResult computeFlat(std::span<const float> audio, float lastAudioSample = 0.0f);
  FlatResult computeFlatTransposed(std::span<const float> audio, float lastAudioSample,
                                   PaddingMode paddingMode,
                                   std::optional<int> expectedFrameCount = std::nullopt);
  FlatResult computeFlatTransposed(std::span<const float> audio, float lastAudioSample = 0.0f) {
    return computeFlatTransposed(audio, lastAudioSample, PaddingMode::center);
  }

  // [nMels][nFFT / 2 + 1] filter weights.
  const std::vector<std::vector<float>>& getFilterbank() const { return melFilterbank_; }
  const std::vector<float>& getHannWindow() const { return hannWindow_; }

 private:
  class Fft;

  float logOf(float energy) const;
  std::vector<float> paddedSignal(std::span<const float> audio, float lastAudioSample,
                                  int pad, bool preemphasis) const;
  // Fills frame_ with frame i of `padded`, then powerSpec_ and mel_.
  void melOfFrame(const std::vector<float>& padded, int i);

  int sampleRate_, nFFT_, hopLength_, winLength_;
  float fMin_ = 0.0f, fMax_;
  float preemph_, logFloor_;
  LogFloorMode logFloorMode_;
  float padValue_ = 0.0f;
  int nMels_, padTo_;
  bool windowPeriodic_;
  std::vector<float> hannWindow_;
  std::vector<std::vector<float>> melFilterbank_;
  std::vector<float> melFilterbankFlat_;  // [nMels][nFFT / 2 + 1], row-major by band
  std::vector<int> bandFirst_, bandEnd_;  // the non-zero bins [first, end) of each band
  std::unique_ptr<Fft> fft_;              // absent when nFFT is 0
  std::vector<float> frame_, powerSpec_, mel_;
};

}  // namespace kelmora
