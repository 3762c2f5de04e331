#pragma once
// The 128-band log-mel front end in the Whisper convention, as the Qwen3-ASR audio encoder
// takes it: 400-sample periodic Hann frames every 160 samples from the first sample (no
// centring; only the end is zero-padded), the 201-bin power spectrum from dense DFT tables,
// an HTK-scale mel bank with area normalisation, log10 clamped at 1e-10, a floor 8 decades
// under the global maximum, then (v + 4) / 4.
//
//   WhisperMelSpectrogram mel;
//   auto features = mel.compute(samples);   // features[band][frame]; empty under 160 samples
//
// Samples are 16 kHz floats, taken as they are. One instance must not compute on two threads
// at once (it reuses its working buffers).

#include <vector>

namespace kelmora {

class WhisperMelSpectrogram {
 public:
  static constexpr int nFFT = 400;
  static constexpr int hopLength = 160;
  static constexpr int nMels = 128;
  static constexpr int sampleRate = 16000;
  static constexpr int bins = nFFT / 2 + 1;

  WhisperMelSpectrogram();

  std::vector<std::vector<float>> compute(const std::vector<float>& audio);

  const std::vector<float>& hannWindow() const { return hannWindow_; }
  const std::vector<float>& melFilterbankFlat() const { return melFilterbankFlat_; }  // [128][201]

 private:
  static std::vector<float> createMelFilterbank(int nFFT, int nMels, int sampleRate, float fMin, float fMax);

  std::vector<float> hannWindow_;
  std::vector<float> dftBasis_;  // [402][400]: the cosine rows, then the sine rows
  std::vector<float> melFilterbankFlat_;
  // Working buffers for a block of frames, grown as needed and reused.
  std::vector<float> frames_, spectra_, power_, mel_;
};

}  // namespace kelmora
