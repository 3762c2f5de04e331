/*
 * Turns a block of samples into log-mel energies. The constructor checks the parameters, then
 * prepares what the frames need: the Hann window, the triangular mel filters with their non-zero
 * bin ranges, and a planned FFT. The two flat forms make a padded copy of the signal and send it
 * frame by frame through melOfFrame(), which leaves its result in mel_ for logOf() and the output
 * layout. compute() builds its frames in local vectors instead but still runs the shared Fft, so
 * despite being const it must not overlap another call on the same instance.
 */
#include "speech/infrastructure/AudioMelSpectrogram.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>

namespace kelmora {

namespace {

// FFTW's planner is not thread-safe; executing distinct plans is.
std::mutex& plannerMutex() {
  // A function-local static is initialised once even when several threads arrive together, and all
  // instances then share the one lock.
  static std::mutex m;
  return m;
}

constexpr float kMelScale = 200.0f / 3.0f;     // Hz per mel below 1 kHz
constexpr float kMelBreak = 15.000001f;        // 1000 Hz in mels
// 27 mels above the break multiply the frequency by 6.4: mel 42 is 1000 * exp(27 * 0.068751775),
// about 6400 Hz.
constexpr float kLogStep = 0.068751775f;       // ln(6.4) / 27

// Linear below 1 kHz and logarithmic above: 500 Hz is mel 7.5, 8000 Hz is 15 + ln(8) /
// 0.068751775, about 45.25.
float hzToMel(float f) { return f < 1000.0f ? f / kMelScale : kMelBreak + std::log(f / 1000.0f) / kLogStep; }
float melToHz(float m) { return m < kMelBreak ? m * kMelScale : 1000.0f * std::exp((m - kMelBreak) * kLogStep); }

}  // namespace

// An unnormalised real-input DFT of one length, planned once.
class AudioMelSpectrogram::Fft {
 public:
  // The plan is tied to these two buffers, so they are allocated before planning and must outlive
  // it. Real input has a symmetric spectrum, so n / 2 + 1 bins are enough: 257 for n = 512.
  explicit Fft(int n) : n_(n) {
    in_ = fftwf_alloc_real(std::size_t(n));
    out_ = fftwf_alloc_complex(std::size_t(n / 2 + 1));
    std::lock_guard lock(plannerMutex());
    plan_ = fftwf_plan_dft_r2c_1d(n, in_, out_, FFTW_ESTIMATE);
  }
  ~Fft() {
    {
      // Destroying a plan touches planner state too, so it takes the same lock; the buffers go
      // only after the plan that points at them.
      std::lock_guard lock(plannerMutex());
      fftwf_destroy_plan(plan_);
    }
    fftwf_free(in_);
    fftwf_free(out_);
  }
  // A copy would share the raw plan and buffers, and both destructors would free them.
  Fft(const Fft&) = delete;
  Fft& operator=(const Fft&) = delete;

  // power[k] = re² + im² of bin k, k = 0 ... n/2, for `frame` of n values.
  void power(const float* frame, float* power) const {
    // The plan reads from in_, so the caller's frame has to be copied there first.
    std::memcpy(in_, frame, std::size_t(n_) * sizeof(float));
    fftwf_execute(plan_);
    for (int k = 0; k <= n_ / 2; ++k) {
      const float re = out_[k][0], im = out_[k][1];
      power[k] = re * re + im * im;
    }
  }

 private:
  int n_;
  float* in_;
  fftwf_complex* out_;
  fftwf_plan plan_;
};

AudioMelSpectrogramError AudioMelSpectrogramError::invalidParameters(const std::string& what) {
  return AudioMelSpectrogramError("Invalid mel spectrogram parameters: " + what);
}

AudioMelSpectrogram::AudioMelSpectrogram(const Parameters& p)
    : sampleRate_(p.sampleRate),
      nFFT_(p.nFFT),
      hopLength_(p.hopLength),
      winLength_(p.winLength),
      fMax_(float(p.sampleRate) * 0.5f),
      preemph_(p.preemph),
      logFloor_(p.logFloor),
      logFloorMode_(p.logFloorMode),
      nMels_(p.nMels),
      padTo_(p.padTo < 2 ? 1 : p.padTo),
      windowPeriodic_(p.windowPeriodic) {
  // Runs before any value is used as a size, since a negative int cast to size_t would ask for a
  // huge vector. Zero stays allowed for nMels, nFFT and winLength.
  if (p.sampleRate < 0 || p.nMels < 0 || p.nFFT < 0 || p.winLength < 0) {
    throw AudioMelSpectrogramError::invalidParameters("negative count");
  }
  if (p.sampleRate < 1) throw AudioMelSpectrogramError::invalidParameters("sample rate under 1");
  if (p.hopLength < 1) throw AudioMelSpectrogramError::invalidParameters("hop length under 1");
  if (p.winLength > p.nFFT) {
    throw AudioMelSpectrogramError::invalidParameters("window longer than the FFT");
  }

  const int L = winLength_;
  hannWindow_.resize(std::size_t(L));
  // Symmetric windows reach 0 at both ends, periodic ones stop a step earlier: for L = 4 they are
  // 0, 0.75, 0.75, 0 and 0, 0.5, 1, 0.5.
  const float denominator = float(windowPeriodic_ ? L : L - 1);
  for (int k = 0; k < L; ++k) {
    hannWindow_[std::size_t(k)] = 0.5f * (1.0f - std::cos(6.283185f * float(k) / denominator));
  }

  const int bins = nFFT_ / 2 + 1;
  const float melMin = hzToMel(fMin_), melMax = hzToMel(fMax_);
  // Band b rises from edge b to edge b + 1 and falls to edge b + 2, so nMels bands need nMels + 2
  // edges, evenly spaced in mels.
  std::vector<float> edges(std::size_t(nMels_ + 2));
  for (int i = 0; i < nMels_ + 2; ++i) {
    edges[std::size_t(i)] = melToHz(melMin + (melMax - melMin) * float(i) / float(nMels_ + 1));
  }
  std::vector<float> binHz(static_cast<std::size_t>(bins));
  // With nFFT 0 the single bin is 0 / 0, NaN; the comparisons below then fail and its weights stay
  // 0.
  for (int k = 0; k < bins; ++k) binHz[std::size_t(k)] = float(sampleRate_) * float(k) / float(nFFT_);
  melFilterbank_.assign(std::size_t(nMels_), std::vector<float>(std::size_t(bins), 0.0f));
  bandFirst_.assign(std::size_t(nMels_), 0);
  bandEnd_.assign(std::size_t(nMels_), 0);
  for (int b = 0; b < nMels_; ++b) {
    const float left = edges[std::size_t(b)], centre = edges[std::size_t(b + 1)],
                right = edges[std::size_t(b + 2)];
    // Gives each triangle unit area over Hz: a band from 0 to 100 Hz peaks at 0.02, and 100 * 0.02
    // / 2 = 1.
    const float scale = 2.0f / (right - left);
    auto& row = melFilterbank_[std::size_t(b)];
    int first = bins, end = 0;
    for (int k = 0; k < bins; ++k) {
      const float f = binHz[std::size_t(k)];
      float w = 0.0f;
      if (left <= f && f < centre) {
        w = scale * (f - left) / (centre - left);
      } else if (centre <= f && f <= right) {
        w = scale * (right - f) / (right - centre);
      }
      row[std::size_t(k)] = w;
      if (w != 0.0f) {
        first = std::min(first, k);
        end = k + 1;
      }
    }
    // A band too narrow to hold a bin keeps first = bins and end = 0; taking the minimum turns
    // that into the empty range [0, 0).
    bandFirst_[std::size_t(b)] = std::min(first, end);
    bandEnd_[std::size_t(b)] = end;
    melFilterbankFlat_.insert(melFilterbankFlat_.end(), row.begin(), row.end());
  }

  // Without an Fft, powerSpec_ keeps the zeros assigned below and every band energy is 0.
  if (nFFT_ > 0) fft_ = std::make_unique<Fft>(nFFT_);
  frame_.assign(std::size_t(nFFT_), 0.0f);
  powerSpec_.assign(std::size_t(bins), 0.0f);
  mel_.assign(std::size_t(nMels_), 0.0f);
}

// Defined here, where Fft is a complete type, because destroying the unique_ptr needs its
// definition.
AudioMelSpectrogram::~AudioMelSpectrogram() = default;

// The floor keeps silence finite: with energy 0 both modes give log(logFloor_), about -16.64 for
// 2^-24.
float AudioMelSpectrogram::logOf(float energy) const {
  return logFloorMode_ == LogFloorMode::additive ? std::log(energy + logFloor_)
                                                 : std::log(std::max(energy, logFloor_));
}

std::vector<float> AudioMelSpectrogram::paddedSignal(std::span<const float> audio,
                                                     float lastAudioSample, int pad,
                                                     bool preemphasis) const {
  std::vector<float> padded(audio.size() + 2 * std::size_t(pad), padValue_);
  float* out = padded.data() + pad;
  if (!preemphasis) {
    std::copy(audio.begin(), audio.end(), out);
    return padded;
  }
  // Reads audio[0], so pre-emphasis needs a non-empty block; both callers return early on an empty
  // one. With a coefficient of 0.97 and a previous sample of 0, the input 1, 1 becomes 1, 0.03.
  out[0] = audio[0] - preemph_ * lastAudioSample;
  for (std::size_t k = 1; k < audio.size(); ++k) out[k] = audio[k] - preemph_ * audio[k - 1];
  return padded;
}

void AudioMelSpectrogram::melOfFrame(const std::vector<float>& padded, int i) {
  std::fill(frame_.begin(), frame_.end(), 0.0f);
  // Centres the window in the frame: (512 - 400) / 2 = 56. With 256 samples of padding, frame 0
  // then covers audio samples -200 to 199.
  const int o = (nFFT_ - winLength_) / 2;
  const long long s = (long long)i * hopLength_ + o;
  // Frame counts leave out the offset o, so a last window can run past the end; its missing values
  // stay 0. For a frame starting beyond the signal the length is negative and the whole frame
  // stays 0.
  const long long length = std::min<long long>((long long)padded.size() - s, winLength_);
  for (long long j = 0; j < length; ++j) {
    frame_[std::size_t(o + j)] = padded[std::size_t(s + j)] * hannWindow_[std::size_t(j)];
  }
  if (fft_) fft_->power(frame_.data(), powerSpec_.data());
  const std::size_t bins = powerSpec_.size();
  for (int b = 0; b < nMels_; ++b) {
    const float* row = melFilterbankFlat_.data() + std::size_t(b) * bins;
    float sum = 0.0f;
    for (int k = bandFirst_[std::size_t(b)]; k < bandEnd_[std::size_t(b)]; ++k) {
      sum += row[k] * powerSpec_[std::size_t(k)];
    }
    mel_[std::size_t(b)] = sum;
  }
}

AudioMelSpectrogram::FlatResult AudioMelSpectrogram::computeFlat(std::span<const float> audio,
                                                                 float lastAudioSample) {
  const int pad = nFFT_ / 2;
  const long long padded = (long long)audio.size() + 2LL * pad;
  // 16000 samples with a 512-point FFT, window 400 and hop 160 give (16512 - 400) / 160 + 1 = 101
  // frames.
  const long long frames = (padded - winLength_) / hopLength_ + 1;
  if (frames <= 0 || audio.empty()) {
    return {.mel = std::vector<float>(std::size_t(nMels_), 0.0f), .melLength = 0, .numFrames = 1};
  }
  // Rounds up to a multiple of padTo_: 101 frames with padTo 16 give (100 / 16 + 1) * 16 = 112
  // columns. The 11 extra columns hold plain 0, not the log of the floor.
  const long long columns = ((frames - 1) / padTo_ + 1) * padTo_;
  const std::vector<float> signal = paddedSignal(audio, lastAudioSample, pad, true);
  std::vector<float> out(std::size_t(nMels_) * std::size_t(columns), 0.0f);
  for (long long i = 0; i < frames; ++i) {
    melOfFrame(signal, int(i));
    for (int b = 0; b < nMels_; ++b) {
      out[std::size_t(b) * std::size_t(columns) + std::size_t(i)] = logOf(mel_[std::size_t(b)]);
    }
  }
  return {.mel = std::move(out), .melLength = int(frames), .numFrames = int(columns)};
}

AudioMelSpectrogram::FlatResult AudioMelSpectrogram::computeFlatTransposed(
    std::span<const float> audio, float lastAudioSample, PaddingMode paddingMode,
    std::optional<int> expectedFrameCount) {
  const long long count = (long long)audio.size();
  int pad = 0;
  long long frames = 0;
  if (paddingMode == PaddingMode::center) {
    pad = nFFT_ / 2;
    frames = (count + 2LL * pad - winLength_) / hopLength_ + 1;
  } else {
    // Without padding here, frames are counted by the full FFT length: 1600 samples give (1600 -
    // 512) / 160 + 1 = 7.
    frames = std::max(0LL, (count - nFFT_) / hopLength_ + 1);
  }
  // An expected count replaces the computed one. A smaller count drops the last frames; a larger
  // one adds frames past the signal, which come out as the log of the floor.
  const long long n = expectedFrameCount ? (long long)*expectedFrameCount : frames;
  if (n <= 0 || audio.empty()) {
    return {.mel = std::vector<float>(std::size_t(nMels_), 0.0f), .melLength = 0, .numFrames = 1};
  }
  const long long columns = (n + padTo_ - 1) / padTo_ * padTo_;
  const std::vector<float> signal = paddedSignal(audio, lastAudioSample, pad, preemph_ != 0.0f);
  std::vector<float> out(std::size_t(columns) * std::size_t(nMels_), 0.0f);
  for (long long i = 0; i < n; ++i) {
    melOfFrame(signal, int(i));
    float* row = out.data() + std::size_t(i) * std::size_t(nMels_);
    for (int b = 0; b < nMels_; ++b) row[b] = logOf(mel_[std::size_t(b)]);
  }
  return {.mel = std::move(out), .melLength = int(n), .numFrames = int(columns)};
}

AudioMelSpectrogram::Result AudioMelSpectrogram::compute(std::span<const float> audio) const {
  const long long count = (long long)audio.size();
  const long long frames = (count - winLength_) / hopLength_ + 1;
  if (frames <= 0) return {};
  const std::size_t bins = std::size_t(nFFT_ / 2 + 1);
  Result result;
  result.mel.assign(1, std::vector<std::vector<float>>(std::size_t(nMels_),
                                                        std::vector<float>(std::size_t(frames))));
  std::vector<float> frame(static_cast<std::size_t>(nFFT_));
  std::vector<float> power(bins);
  for (long long i = 0; i < frames; ++i) {
    std::fill(frame.begin(), frame.end(), 0.0f);
    for (int j = 0; j < winLength_; ++j) {
      const long long at = i * hopLength_ + j;
      // Division rounds toward zero, so a block slightly shorter than the window still makes a
      // frame: 300 samples give -100 / 160 + 1 = 1, and this check leaves the last 100 values at
      // 0.
      if (at < count) frame[std::size_t(j)] = audio[std::size_t(at)] * hannWindow_[std::size_t(j)];
    }
    std::fill(power.begin(), power.end(), 0.0f);
    if (fft_) fft_->power(frame.data(), power.data());
    for (int b = 0; b < nMels_; ++b) {
      const auto& filter = melFilterbank_[std::size_t(b)];
      float sum = 0.0f;
      for (std::size_t k = 0; k < bins; ++k) sum += filter[k] * power[k];
      result.mel[0][std::size_t(b)][std::size_t(i)] = logOf(sum);
    }
  }
  result.melLength = int(frames);
  return result;
}

}  // namespace kelmora
