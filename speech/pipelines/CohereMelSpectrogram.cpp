/*
 * Turns audio samples into a log-mel spectrogram normalised per band. The constructor prepares the
 * window, the mel filter and the FFT plan once; compute then only reads them and works in buffers
 * of its own, so calls on one object can run at the same time. padOrTruncate afterwards fits the
 * result to a fixed number of frames, taking the valid frame count that compute returned.
 */
#include "speech/pipelines/CohereMelSpectrogram.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <stdexcept>
#include <string>

#include "speech/pipelines/CohereAsrConfig.h"

namespace kelmora {

namespace {

// FFTW's planner is not thread-safe; executing a finished plan on new arrays is.
std::mutex& plannerLock() {
  static std::mutex m;
  return m;
}

// The scale is linear below 1000 Hz and logarithmic above. The two parts meet at 15 mel, since
// 1000 / 66.67 is 15; 2000 Hz gives about 25.08.
float hzToMel(float hz) {
  return hz < 1000.0f ? hz / 66.666664f : 15.0f + std::log(hz / 1000.0f) / 0.068751775f;
}
// Inverse of hzToMel, so its break at 15 mel and its constants must change together with that
// function.
float melToHz(float mel) {
  return mel < 15.0f ? mel * 66.666664f : 1000.0f * std::exp((mel - 15.0f) * 0.068751775f);
}

}  // namespace

// Owns the FFTW plan. Destroying a plan also touches planner state, hence the lock. The pointer
// stays null if planning failed.
struct CohereMelSpectrogram::Plan {
  fftwf_plan plan = nullptr;
  ~Plan() {
    std::lock_guard lock(plannerLock());
    if (plan) fftwf_destroy_plan(plan);
  }
};

CohereMelSpectrogram::CohereMelSpectrogram(const Config& config) : config_(config) {
  if (config.hopLength < 1) throw CohereAsrError::invalidInput("mel hop length must be at least 1 sample");
  // The window formula divides by winLength - 1, which would be zero for a length of 1.
  if (config.winLength < 2) throw CohereAsrError::invalidInput("mel window must be at least 2 samples");
  if (config.nMels < 0) throw CohereAsrError::invalidInput("mel band count must not be negative");
  // The limit keeps the doubling below within int: nFFT_ reaches 2^24 at most.
  if (config.winLength > (1 << 24)) throw CohereAsrError::invalidInput("mel window is too long");
  // Finds the smallest power of two that holds the window: 400 gives 512, and 512 stays 512.
  nFFT_ = 2;
  while (nFFT_ < config.winLength) nFFT_ *= 2;
  paddedWindow_.assign(static_cast<std::size_t>(nFFT_), 0.0f);
  // Centres a shorter window in the FFT frame: 400 in 512 leaves 56 zeros on each side.
  const int offset = (nFFT_ - config.winLength) / 2;
  // Dividing by winLength - 1 makes the Hann window symmetric, with zero at both its first and
  // last sample.
  const double denominator = double(config.winLength - 1);
  for (int n = 0; n < config.winLength; ++n)
    paddedWindow_[static_cast<std::size_t>(offset + n)] =
        float(0.5 * (1.0 - std::cos(2.0 * M_PI * double(n) / denominator)));
  melFilter_ = slaneyMelFilter(config.sampleRate, nFFT_, config.nMels, config.fMin, config.fMax);
  // Keeps the half-open range of non-zero weights per band, so that compute can skip the rest. A
  // row of zeros gives an empty range and adds nothing to the energy.
  for (const auto& row : melFilter_) {
    int first = 0, last = int(row.size());
    while (first < last && row[static_cast<std::size_t>(first)] == 0.0f) ++first;
    while (last > first && row[static_cast<std::size_t>(last - 1)] == 0.0f) --last;
    filterSpan_.emplace_back(first, last);
  }
  plan_ = std::make_unique<Plan>();
  // These buffers serve planning only and die with the constructor. compute passes other arrays,
  // whose alignment may differ, which is why the plan needs FFTW_UNALIGNED.
  std::vector<float> in(static_cast<std::size_t>(nFFT_));
  std::vector<fftwf_complex> out(static_cast<std::size_t>(nFFT_ / 2 + 1));
  // Declared last, so if the throw below happens the lock is released before the Plan member is
  // destroyed and takes it again.
  std::lock_guard lock(plannerLock());
  plan_->plan = fftwf_plan_dft_r2c_1d(nFFT_, in.data(), out.data(), FFTW_ESTIMATE | FFTW_UNALIGNED);
  if (!plan_->plan) throw std::runtime_error("vDSP.FFT setup failed for n=" + std::to_string(nFFT_));
}

// Defined here because destroying the unique_ptr needs the complete Plan type.
CohereMelSpectrogram::~CohereMelSpectrogram() = default;

std::vector<std::vector<float>> CohereMelSpectrogram::slaneyMelFilter(int sampleRate, int nFFT, int nMels, float fMin,
                                                                     float fMax) {
  const int bins = nFFT / 2 + 1;
  std::vector<float> freqs(static_cast<std::size_t>(bins));
  for (int k = 0; k < bins; ++k) freqs[static_cast<std::size_t>(k)] = float(sampleRate) * float(k) / float(nFFT);
  const float melMin = hzToMel(fMin), melMax = hzToMel(fMax);
  // The bands share edges: band i runs from edge i to edge i + 2 with its peak at i + 1. That
  // takes nMels + 2 edges and so nMels + 1 equal steps in mel.
  const float step = (melMax - melMin) / float(nMels + 1);
  std::vector<float> hz(static_cast<std::size_t>(nMels + 2));
  for (int j = 0; j < nMels + 2; ++j) hz[static_cast<std::size_t>(j)] = melToHz(melMin + step * float(j));
  std::vector<std::vector<float>> filter(static_cast<std::size_t>(std::max(nMels, 0)),
                                         std::vector<float>(static_cast<std::size_t>(bins), 0.0f));
  for (int i = 0; i < nMels; ++i) {
    const float lower = hz[static_cast<std::size_t>(i)], centre = hz[static_cast<std::size_t>(i + 1)],
                upper = hz[static_cast<std::size_t>(i + 2)];
    auto& row = filter[static_cast<std::size_t>(i)];
    for (int k = 0; k < bins; ++k) {
      const float f = freqs[static_cast<std::size_t>(k)];
      if (f < lower || f > upper) continue;
      // The weight rises to the centre and falls after it. The 1e-10 floor avoids dividing by zero
      // when two edges coincide.
      row[static_cast<std::size_t>(k)] =
          f <= centre ? (f - lower) / std::max(centre - lower, 1e-10f) : (upper - f) / std::max(upper - centre, 1e-10f);
    }
    const float width = upper - lower;
    // A triangle of height 2 / width has area 1 in Hz, so wide bands do not outweigh narrow ones.
    // The constant is the same formula at the 1e-10 limit.
    const float scale = width <= 1e-10f ? 2e10f : 2.0f / width;
    for (auto& w : row) w *= scale;
  }
  return filter;
}

int CohereMelSpectrogram::validFrameCount(long long forSamples) const {
  // Counts whole hops: 16000 samples at hop 160 give 100. Negative counts give 0.
  return int(std::max(0LL, forSamples) / config_.hopLength);
}

CohereMelSpectrogram::Output CohereMelSpectrogram::compute(const std::vector<float>& audio) const {
  const std::size_t n = audio.size();
  const int pad = nFFT_ / 2;
  const int hop = config_.hopLength;
  // Pre-emphasised, centred signal: pad zeros, x, pad zeros.
  std::vector<float> padded(n + 2 * static_cast<std::size_t>(pad), 0.0f);
  // The first sample has no predecessor and is copied unchanged.
  const bool emphasise = config_.preemph != 0.0f && n >= 2;
  for (std::size_t i = 0; i < n; ++i)
    padded[static_cast<std::size_t>(pad) + i] = emphasise && i > 0 ? audio[i] - config_.preemph * audio[i - 1] : audio[i];
  // The padding adds exactly nFFT_ samples, so this is n / hop + 1: 101 frames for 16000 samples
  // at hop 160, one more than validFrameCount. Empty audio still gives one frame.
  const int frames = int((padded.size() - static_cast<std::size_t>(nFFT_)) / static_cast<std::size_t>(hop) + 1);
  const int bins = nFFT_ / 2 + 1;
  const int mels = config_.nMels;

  Output out;
  out.mel.assign(static_cast<std::size_t>(mels), std::vector<float>(static_cast<std::size_t>(frames), 0.0f));
  std::vector<float> frame(static_cast<std::size_t>(nFFT_));
  std::vector<fftwf_complex> spectrum(static_cast<std::size_t>(bins));
  std::vector<float> power(static_cast<std::size_t>(bins));
  const bool squared = config_.magPower == 2.0f;
  for (int t = 0; t < frames; ++t) {
    const float* src = padded.data() + static_cast<std::size_t>(t) * static_cast<std::size_t>(hop);
    for (int i = 0; i < nFFT_; ++i) frame[static_cast<std::size_t>(i)] = src[i] * paddedWindow_[static_cast<std::size_t>(i)];
    // The arrays must have the sizes used for planning. Running the finished plan on local arrays
    // needs no lock.
    fftwf_execute_dft_r2c(plan_->plan, frame.data(), spectrum.data());
    for (int k = 0; k < bins; ++k) {
      const float re = spectrum[static_cast<std::size_t>(k)][0], im = spectrum[static_cast<std::size_t>(k)][1];
      const float p = re * re + im * im;
      power[static_cast<std::size_t>(k)] = squared ? p : std::pow(std::sqrt(p), config_.magPower);
    }
    for (int m = 0; m < mels; ++m) {
      const auto& row = melFilter_[static_cast<std::size_t>(m)];
      const auto [first, last] = filterSpan_[static_cast<std::size_t>(m)];
      float e = 0.0f;
      for (int k = first; k < last; ++k) e += row[static_cast<std::size_t>(k)] * power[static_cast<std::size_t>(k)];
      // With a positive logZeroGuard, silence gives a finite value instead of log(0).
      out.mel[static_cast<std::size_t>(m)][static_cast<std::size_t>(t)] = std::log(config_.logZeroGuard + e);
    }
  }

  const int valid = std::min(validFrameCount(static_cast<long long>(n)), frames);
  out.validFrames = valid;
  for (auto& row : out.mel) {
    // The deviation divides by valid - 1, so a single valid frame is left as its plain log value.
    if (valid > 1) {
      double sum = 0;
      for (int t = 0; t < valid; ++t) sum += row[static_cast<std::size_t>(t)];
      const double mean = sum / valid;
      double squares = 0;
      for (int t = 0; t < valid; ++t) {
        const double d = row[static_cast<std::size_t>(t)] - mean;
        squares += d * d;
      }
      // For the values 1 and 3 the mean is 2, the squares add up to 2 and sigma is about 1.41.
      // Frames after `valid` take no part in these statistics.
      float sigma = float(std::sqrt(squares / double(valid - 1)));
      if (!std::isfinite(sigma)) sigma = 0.0f;
      const float denominator = sigma + config_.cmvnEpsilon;
      for (int t = 0; t < valid; ++t)
        row[static_cast<std::size_t>(t)] = float((row[static_cast<std::size_t>(t)] - mean) / denominator);
    }
    // Zero is also the mean of a normalised row, and the value padOrTruncate pads with.
    std::fill(row.begin() + valid, row.end(), 0.0f);
  }
  return out;
}

std::pair<std::vector<std::vector<float>>, int> CohereMelSpectrogram::padOrTruncate(std::vector<std::vector<float>> mel,
                                                                                   int validFrames, int fixedFrames) {
  if (mel.empty()) return {std::move(mel), 0};
  // With fixedFrames 3500, 100 valid frames give 100 and 4000 give 3500; negative input gives 0.
  const int featureLength = std::max(0, std::min(fixedFrames, validFrames));
  const std::size_t fixed = static_cast<std::size_t>(std::max(fixedFrames, 0));
  // The width of the first row decides for all rows.
  if (mel[0].size() == fixed) return {std::move(mel), featureLength};
  const std::size_t columns = mel[0].size();
  for (auto& row : mel) {
    // Cutting never lengthens a row that is already shorter. Padding adds the same number of zeros
    // to each row: from 101 to 3500 columns that is 3399.
    if (fixed < columns) row.resize(std::min(row.size(), fixed));
    else row.resize(row.size() + (fixed - columns), 0.0f);
  }
  return {std::move(mel), featureLength};
}

}  // namespace kelmora
