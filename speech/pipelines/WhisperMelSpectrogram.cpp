/*
 * Computes normalised log-mel rows with dense matrix products instead of an FFT. The constructor
 * builds the window, the DFT rows and the mel bank once, and compute only reads them. A call cuts
 * the audio into blocks of frames, multiplies each block by the DFT rows, squares to power,
 * multiplies by the mel bank and takes log10. The final scaling needs the maximum of the whole
 * result, so it runs after the last block. The block buffers are members that the next call
 * overwrites.
 */
#include "speech/pipelines/WhisperMelSpectrogram.h"

#include <cblas.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace kelmora {

namespace {
// Caps the working buffers, so their size does not grow with the audio length.
constexpr int blockFrames = 256;
constexpr float pi = 3.14159265358979323846f;
}  // namespace

WhisperMelSpectrogram::WhisperMelSpectrogram() {
  hannWindow_.resize(nFFT);
  // Dividing by nFFT, not nFFT - 1, makes the window periodic: weight 0 at n = 0, 1 at n = 200,
  // and no closing zero at n = 399.
  for (int n = 0; n < nFFT; ++n) hannWindow_[static_cast<std::size_t>(n)] = 0.5f * (1.0f - std::cos(2.0f * pi * float(n) / float(nFFT)));
  dftBasis_.resize(static_cast<std::size_t>(2 * bins) * nFFT);
  const float step = -2.0f * pi / float(nFFT);
  for (int k = 0; k < bins; ++k)
    for (int n = 0; n < nFFT; ++n) {
      const float theta = (float(k) * step) * float(n);
      dftBasis_[static_cast<std::size_t>(k) * nFFT + static_cast<std::size_t>(n)] = std::cos(theta);
      // The sine rows start at row 201, so one product yields both parts, and compute finds the
      // imaginary part of bin k at column 201 + k.
      dftBasis_[static_cast<std::size_t>(bins + k) * nFFT + static_cast<std::size_t>(n)] = std::sin(theta);
    }
  melFilterbankFlat_ = createMelFilterbank(nFFT, nMels, sampleRate, 0.0f, 8000.0f);
}

std::vector<float> WhisperMelSpectrogram::createMelFilterbank(int nFFT, int nMels, int sampleRate, float fMin, float fMax) {
  const int bins = nFFT / 2 + 1;
  auto mel = [](float f) { return 2595.0f * std::log10(1.0f + f / 700.0f); };
  const float melMin = mel(fMin), melMax = mel(fMax);
  // Neighbouring bands share edges: band m rises from edge m to m + 1 and falls to m + 2, hence
  // 130 edges for 128 bands.
  std::vector<float> h(static_cast<std::size_t>(nMels + 2));
  for (int j = 0; j < nMels + 2; ++j)
    h[static_cast<std::size_t>(j)] =
        700.0f * (std::pow(10.0f, (melMin + (melMax - melMin) * float(j) / float(nMels + 1)) / 2595.0f) - 1.0f);
  std::vector<float> bank(static_cast<std::size_t>(nMels) * bins, 0.0f);
  for (int m = 0; m < nMels; ++m) {
    const float d0 = h[static_cast<std::size_t>(m + 1)] - h[static_cast<std::size_t>(m)];
    const float d1 = h[static_cast<std::size_t>(m + 2)] - h[static_cast<std::size_t>(m + 1)];
    const float norm = 2.0f / (h[static_cast<std::size_t>(m + 2)] - h[static_cast<std::size_t>(m)]);
    for (int k = 0; k < bins; ++k) {
      const float f = float(sampleRate) * float(k) / float(nFFT);
      const float lower = (f - h[static_cast<std::size_t>(m)]) / d0;
      const float upper = (h[static_cast<std::size_t>(m + 2)] - f) / d1;
      // The lower of the two slopes forms the triangle; outside it one slope is negative, and the
      // max with 0 clears the bin.
      bank[static_cast<std::size_t>(m) * bins + static_cast<std::size_t>(k)] = std::max(0.0f, std::min(lower, upper)) * norm;
    }
  }
  return bank;
}

std::vector<std::vector<float>> WhisperMelSpectrogram::compute(const std::vector<float>& audio) {
  const std::size_t n = audio.size();
  if (n < static_cast<std::size_t>(hopLength)) return {};
  // Rounds down: 16000 samples give 100 frames, and 16100 still give 100.
  const std::size_t frames = n / hopLength;
  std::vector<std::vector<float>> result(nMels, std::vector<float>(frames, 0.0f));
  frames_.resize(static_cast<std::size_t>(blockFrames) * nFFT);
  spectra_.resize(static_cast<std::size_t>(blockFrames) * 2 * bins);
  power_.resize(static_cast<std::size_t>(blockFrames) * bins);
  mel_.resize(static_cast<std::size_t>(blockFrames) * nMels);
  constexpr float largest = std::numeric_limits<float>::max();
  for (std::size_t first = 0; first < frames; first += blockFrames) {
    // The last block may be short: 300 frames run as 256 and 44. Rows past count are not read.
    const int count = int(std::min<std::size_t>(blockFrames, frames - first));
    for (int f = 0; f < count; ++f) {
      const std::size_t start = (first + static_cast<std::size_t>(f)) * hopLength;
      float* dst = frames_.data() + static_cast<std::size_t>(f) * nFFT;
      for (int i = 0; i < nFFT; ++i) {
        const std::size_t at = start + static_cast<std::size_t>(i);
        dst[i] = at < n ? audio[at] * hannWindow_[static_cast<std::size_t>(i)] : 0.0f;
      }
    }
    // [count, 400] x [402, 400]^T -> [count, 402]: real parts, then imaginary parts.
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, count, 2 * bins, nFFT, 1.0f, frames_.data(), nFFT,
                dftBasis_.data(), nFFT, 0.0f, spectra_.data(), 2 * bins);
    for (int f = 0; f < count; ++f) {
      const float* s = spectra_.data() + static_cast<std::size_t>(f) * 2 * bins;
      float* p = power_.data() + static_cast<std::size_t>(f) * bins;
      for (int k = 0; k < bins; ++k) p[k] = s[k] * s[k] + s[bins + k] * s[bins + k];
    }
    // [count, 201] x [128, 201]^T -> [count, 128].
    cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, count, nMels, bins, 1.0f, power_.data(), bins,
                melFilterbankFlat_.data(), bins, 0.0f, mel_.data(), nMels);
    for (int f = 0; f < count; ++f)
      for (int m = 0; m < nMels; ++m) {
        const float e = std::clamp(mel_[static_cast<std::size_t>(f) * nMels + static_cast<std::size_t>(m)], 1e-10f, largest);
        result[static_cast<std::size_t>(m)][first + static_cast<std::size_t>(f)] = std::log10(e);
      }
  }
  float maximum = -std::numeric_limits<float>::infinity();
  for (const auto& row : result)
    for (float v : row) maximum = std::max(maximum, v);
  // Digital silence clamps to -10 everywhere, so the floor is -18 and the output is (-10 + 4) / 4
  // = -1.5.
  const float floor = maximum - 8.0f;
  for (auto& row : result)
    for (float& v : row) v = (std::clamp(v, floor, largest) + 4.0f) / 4.0f;
  return result;
}

}  // namespace kelmora
