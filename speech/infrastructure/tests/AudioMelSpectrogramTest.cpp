/*
 * Checks the log-mel spectrogram against a slow double-precision reference and against
 * hand-computed shapes and constants. Three parameter sets cover both log floors, both window
 * types, several column paddings and an FFT size that is not a power of two. Each set runs over
 * the same signals through the flat, transposed, pre-padded and nested forms, with the frame
 * counts worked out in the test. The later tests cover pre-emphasis carried between blocks, empty
 * and silent input, and rejected parameters.
 */
#include "speech/infrastructure/AudioMelSpectrogram.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>

#include "platform/testing/ExpectThrow.h"
#include "speech/infrastructure/tests/TestAudio.h"

using kelmora::AudioMelSpectrogram;
using kelmora::AudioMelSpectrogramError;
using LogFloorMode = AudioMelSpectrogram::LogFloorMode;
using PaddingMode = AudioMelSpectrogram::PaddingMode;
using Parameters = AudioMelSpectrogram::Parameters;

namespace {

// The window is centred in the FFT frame, (512 - 400) / 2 = 56 samples from its start. With padTo
// at 1 no columns are added.
const Parameters kStreaming{.sampleRate = 16000, .nMels = 128, .nFFT = 512, .hopLength = 160,
                            .winLength = 400, .preemph = 0.97f, .padTo = 1,
                            .logFloor = 0x1p-24f, .logFloorMode = LogFloorMode::additive,
                            .windowPeriodic = false};
// Without pre-emphasis and with the clamped floor. Here padTo rounds the columns up to a multiple
// of 4.
const Parameters kClamped{.sampleRate = 8000, .nMels = 40, .nFFT = 256, .hopLength = 100,
                          .winLength = 200, .preemph = 0.0f, .padTo = 4, .logFloor = 1e-10f,
                          .logFloorMode = LogFloorMode::clamped, .windowPeriodic = true};
// An FFT length of 400 is no power of two, so a transform limited to such sizes would fail this
// set.
const Parameters kOddFft{.sampleRate = 16000, .nMels = 64, .nFFT = 400, .hopLength = 160,
                         .winLength = 320, .preemph = 0.5f, .padTo = 3, .logFloor = 1e-6f,
                         .logFloorMode = LogFloorMode::additive, .windowPeriodic = true};

// An independent log-mel in double precision: naive DFT, Slaney mel filters from the formulas.
struct Reference {
  Parameters p;
  std::vector<double> window;
  std::vector<std::vector<double>> filters;

  explicit Reference(const Parameters& params) : p(params) {
    // A periodic window divides by its length, a symmetric one by its length minus one. For 400
    // samples the symmetric window returns to 0 at index 399, while the periodic one has its peak
    // of 1 at index 200.
    const double d = p.windowPeriodic ? p.winLength : p.winLength - 1;
    for (int k = 0; k < p.winLength; ++k) window.push_back(0.5 * (1 - std::cos(2 * testaudio::kPi * k / d)));
    const double logStep = std::log(6.4) / 27;
    // Linear below 1000 Hz and logarithmic above. The two branches meet at 15 mel: 3 * 1000 / 200
    // = 15. One factor of 6.4 in frequency adds 27 mel, so 6400 Hz is 42 mel.
    auto toMel = [&](double f) { return f < 1000 ? 3 * f / 200 : 15 + std::log(f / 1000) / logStep; };
    auto toHz = [&](double m) { return m < 15 ? 200 * m / 3 : 1000 * std::exp((m - 15) * logStep); };
    const double top = toMel(p.sampleRate / 2.0);
    for (int b = 0; b < p.nMels; ++b) {
      // Spacing nMels + 2 edges evenly in mel from 0 to half the sample rate gives each filter
      // three neighbouring edges: left foot, peak, right foot. Adjacent filters therefore overlap,
      // one's peak being the next one's left foot.
      const double l = toHz(top * b / (p.nMels + 1)), c = toHz(top * (b + 1) / (p.nMels + 1)),
                   r = toHz(top * (b + 2) / (p.nMels + 1));
      std::vector<double> row;
      for (int k = 0; k <= p.nFFT / 2; ++k) {
        const double f = double(p.sampleRate) * k / p.nFFT;
        const double rise = (f - l) / (c - l), fall = (r - f) / (r - c);
        // The lower of the two slopes, cut at zero, forms the triangle. A height of 2 / (r - l)
        // over a base of r - l gives it unit area in Hz, so wide high-frequency filters do not
        // weigh more than narrow ones.
        row.push_back(2 / (r - l) * std::max(0.0, std::min(rise, fall)));
      }
      filters.push_back(row);
    }
  }

  // Log-mel of one FFT frame.
  std::vector<double> logMel(const std::vector<double>& frame) const {
    std::vector<double> power;
    // A real signal's spectrum is symmetric, so nFFT / 2 + 1 bins are enough, for example 257 for
    // 512.
    for (int k = 0; k <= p.nFFT / 2; ++k) {
      std::complex<double> acc = 0;
      for (int j = 0; j < p.nFFT; ++j) acc += frame[std::size_t(j)] * std::polar(1.0, -2 * testaudio::kPi * k * j / p.nFFT);
      // std::norm is the squared magnitude, which makes this the power spectrum and not the
      // amplitude.
      power.push_back(std::norm(acc));
    }
    std::vector<double> out;
    for (const auto& row : filters) {
      double e = 0;
      for (std::size_t k = 0; k < row.size(); ++k) e += row[k] * power[k];
      // The two floors agree on silence, ln(floor), but differ near it: energy equal to the floor
      // gives ln(2 * floor) when added and ln(floor) when clamped.
      out.push_back(p.logFloorMode == LogFloorMode::additive ? std::log(e + p.logFloor)
                                                             : std::log(std::max(e, double(p.logFloor))));
    }
    return out;
  }

  // Frames of the centred (pad = nFFT/2) or pre-padded signal, window centred in each frame.
  std::vector<std::vector<double>> padded(const std::vector<float>& audio, float last, int pad,
                                          int frames) const {
    std::vector<double> s(audio.size() + 2 * std::size_t(pad), 0.0);
    for (std::size_t k = 0; k < audio.size(); ++k) {
      // Pre-emphasis runs on the audio alone, before padding. The first sample has no predecessor
      // in the block, so the caller's last takes its place; the zeros after the end stay zero.
      s[std::size_t(pad) + k] = audio[k] - double(p.preemph) * (k == 0 ? last : audio[k - 1]);
    }
    std::vector<std::vector<double>> out;
    const int o = (p.nFFT - p.winLength) / 2;
    for (int i = 0; i < frames; ++i) {
      std::vector<double> frame(std::size_t(p.nFFT), 0.0);
      for (int j = 0; j < p.winLength; ++j) {
        // With a pad of 256 and an offset of 56, the window of frame 0 covers s[56] to s[455], so
        // the first audio sample, s[256], sits at its middle. Positions past the end count as
        // zero.
        const std::size_t at = std::size_t(i * p.hopLength + o + j);
        if (at < s.size()) frame[std::size_t(o + j)] = s[at] * window[std::size_t(j)];
      }
      out.push_back(logMel(frame));
    }
    return out;
  }

  // Frames with the window at the start, no pre-emphasis or padding.
  std::vector<std::vector<double>> plain(const std::vector<float>& audio, int frames) const {
    std::vector<std::vector<double>> out;
    for (int i = 0; i < frames; ++i) {
      std::vector<double> frame(std::size_t(p.nFFT), 0.0);
      for (int j = 0; j < p.winLength; ++j) {
        // Unlike in padded, the window starts at the first sample of the frame and the zeros all
        // follow it.
        const std::size_t at = std::size_t(i * p.hopLength + j);
        if (at < audio.size()) frame[std::size_t(j)] = audio[at] * window[std::size_t(j)];
      }
      out.push_back(logMel(frame));
    }
    return out;
  }
};

constexpr double kTolerance = 2e-3;  // in log units, float against double

}  // namespace

TEST(AudioMelSpectrogramTest, EveryLayoutMatchesANaiveReference) {
  // The last field is the sample taken to precede the first one, used by pre-emphasis.
  struct Signal {
    const char* name;
    std::vector<float> samples;
    float last;
  };
  std::vector<float> tone = testaudio::sine(1000, 16000, 2001, 0.3);
  const auto hiss = testaudio::noise(2001, 0.05, 5);
  // The hiss puts energy into all bands. In a nearly empty band the logarithm would magnify float
  // rounding beyond the tolerance.
  for (std::size_t i = 0; i < tone.size(); ++i) tone[i] += hiss[i];
  std::vector<float> clicks(1500, 0.0f);
  // 97 divides neither hop length, so the clicks fall at shifting places within successive frames.
  for (std::size_t i = 0; i < clicks.size(); i += 97) clicks[i] = 0.8f;
  const std::vector<Signal> signals = {
      {"noise", testaudio::noise(3000, 0.5, 1), 0.0f},
      {"tone", tone, 0.3f},
      {"clicks", clicks, -0.5f},
      {"clipped noise", testaudio::noise(900, 2.0, 9, 0.7), 0.0f},
      {"short", testaudio::noise(250, 0.5, 2), 0.1f},
  };
  for (const Parameters& p : {kStreaming, kClamped, kOddFft}) {
    AudioMelSpectrogram mel(p);
    const Reference ref(p);
    for (const auto& s : signals) {
      SCOPED_TRACE(std::string(s.name) + ", nFFT " + std::to_string(p.nFFT));
      const int count = int(s.samples.size());
      // For 3000 samples, kStreaming gives 3112 / 160 + 1 = 20 frames and kClamped gives 3056 /
      // 100 + 1 = 31.
      const int frames = (count + p.nFFT - p.winLength) / p.hopLength + 1;
      // Rounds up to a multiple of padTo: 31 frames with padTo 4 become 34 / 4 * 4 = 32 columns.
      const int columns = (frames + p.padTo - 1) / p.padTo * p.padTo;

      const auto flat = mel.computeFlat(s.samples, s.last);
      // melLength counts the real frames and numFrames the columns stored, padding included.
      // Mixing them up breaks the indexing.
      ASSERT_EQ(flat.melLength, frames);
      ASSERT_EQ(flat.numFrames, columns);
      ASSERT_EQ(flat.mel.size(), std::size_t(p.nMels * columns));
      // Two extra frames are computed so that the same reference serves the transposed check
      // below.
      const auto centred = ref.padded(s.samples, s.last, p.nFFT / 2, frames + 2);
      for (int b = 0; b < p.nMels; ++b) {
        for (int i = 0; i < columns; ++i) {
          // Columns added by padTo hold plain zeros, not the logarithm of the floor.
          const double want = i < frames ? centred[std::size_t(i)][std::size_t(b)] : 0.0;
          // In the flat form the frames of one band lie together; in the transposed form the bands
          // of one frame do, hence i * nMels + b there.
          ASSERT_NEAR(flat.mel[std::size_t(b * columns + i)], want, kTolerance) << b << "," << i;
        }
      }

      // Two frames more than the audio holds: they see only the padding.
      const auto transposed =
          mel.computeFlatTransposed(s.samples, s.last, PaddingMode::center, frames + 2);
      ASSERT_EQ(transposed.melLength, frames + 2);
      const int tColumns = (frames + 2 + p.padTo - 1) / p.padTo * p.padTo;
      ASSERT_EQ(transposed.numFrames, tColumns);
      for (int i = 0; i < frames + 2; ++i) {
        for (int b = 0; b < p.nMels; ++b) {
          ASSERT_NEAR(transposed.mel[std::size_t(i * p.nMels + b)], centred[std::size_t(i)][std::size_t(b)],
                      kTolerance) << i << "," << b;
        }
      }

      // Integer division truncates toward zero. The 250-sample signal gives -262 / 160 + 1 = 0
      // frames with an FFT of 512, but -6 / 100 + 1 = 1 frame with 256.
      const int prePaddedFrames = std::max(0, (count - p.nFFT) / p.hopLength + 1);
      const auto pre = mel.computeFlatTransposed(s.samples, s.last, PaddingMode::prePadded);
      ASSERT_EQ(pre.melLength, prePaddedFrames);
      // No zeros in front, yet the window keeps its centring offset within the frame.
      const auto uncentred = ref.padded(s.samples, s.last, 0, prePaddedFrames);
      for (int i = 0; i < prePaddedFrames; ++i) {
        for (int b = 0; b < p.nMels; ++b) {
          ASSERT_NEAR(pre.mel[std::size_t(i * p.nMels + b)], uncentred[std::size_t(i)][std::size_t(b)],
                      kTolerance);
        }
      }

      // Truncation toward zero: a shortfall of less than one hop still gives a frame.
      const int plainFrames = std::max(0, (count - p.winLength) / p.hopLength + 1);
      const auto nested = mel.compute(s.samples);
      ASSERT_EQ(nested.melLength, plainFrames);
      const auto plain = ref.plain(s.samples, plainFrames);
      // Without frames there is no mel[0] to index, so the checks below must be skipped.
      if (plainFrames == 0) {
        EXPECT_TRUE(nested.mel.empty());
        continue;
      }
      // The nested result is indexed as batch, band, frame, with a batch of one.
      ASSERT_EQ(nested.mel.size(), 1u);
      ASSERT_EQ(nested.mel[0].size(), std::size_t(p.nMels));
      for (int b = 0; b < p.nMels; ++b) {
        for (int i = 0; i < plainFrames; ++i) {
          ASSERT_NEAR(nested.mel[0][std::size_t(b)][std::size_t(i)], plain[std::size_t(i)][std::size_t(b)], kTolerance);
        }
      }
    }
  }
}

TEST(AudioMelSpectrogramTest, ConsecutiveBlocksContinueThePreEmphasis) {
  AudioMelSpectrogram mel(kStreaming);
  const auto audio = testaudio::noise(3200, 0.5, 4);
  const std::vector<float> second(audio.begin() + 1600, audio.end());
  // Sample 1599 is the one just before the second block, so passing it makes the pre-emphasis the
  // same as over the unbroken signal.
  const auto carried = mel.computeFlat(second, audio[1599]);
  const auto fresh = mel.computeFlat(second, 0.0f);
  Reference ref(kStreaming);
  const auto want = ref.padded(second, audio[1599], 256, carried.melLength);
  // Frame 0 is compared because the carried value alters only the block's first sample, which lies
  // near the peak of that frame's window.
  for (int b = 0; b < 128; ++b) {
    EXPECT_NEAR(carried.mel[std::size_t(b * carried.numFrames)], want[0][std::size_t(b)], kTolerance);
  }
  EXPECT_NE(carried.mel, fresh.mel);
}

TEST(AudioMelSpectrogramTest, ShapesWindowsAndFloors) {
  AudioMelSpectrogram mel(kStreaming);
  const std::vector<float> second(16000, 0.0f);
  auto flat = mel.computeFlat(second);
  // 16112 / 160 + 1 = 101, from (16000 + 512 - 400) / 160 + 1.
  EXPECT_EQ(flat.melLength, 101);
  EXPECT_EQ(flat.numFrames, 101);
  for (float v : flat.mel) ASSERT_NEAR(v, -16.6355f, 1e-4);  // ln(2^-24)

  // Empty input still yields one column of zeros, but melLength 0 tells the caller that none of it
  // is audio.
  for (const auto& empty : {mel.computeFlat({}), mel.computeFlatTransposed({})}) {
    EXPECT_EQ(empty.mel, std::vector<float>(128, 0.0f));
    EXPECT_EQ(empty.melLength, 0);
    EXPECT_EQ(empty.numFrames, 1);
  }
  // 400 samples are fewer than the FFT's 512, but -112 / 160 truncates to 0, which leaves one
  // frame.
  EXPECT_EQ(mel.computeFlatTransposed(std::vector<float>(400, 0.1f), 0, PaddingMode::prePadded).melLength, 1);

  Parameters padded = kStreaming;
  padded.padTo = 8;
  AudioMelSpectrogram eight(padded);
  flat = eight.computeFlat(testaudio::noise(16000, 0.5, 3));
  EXPECT_EQ(flat.numFrames, 104);
  // 101 frames round up to 104 columns, so columns 101 to 103 are the padding.
  for (int b = 0; b < 128; ++b) {
    for (int i = 101; i < 104; ++i) EXPECT_EQ(flat.mel[std::size_t(b * 104 + i)], 0.0f);
  }

  const auto& symmetric = mel.getHannWindow();
  ASSERT_EQ(symmetric.size(), 400u);
  EXPECT_EQ(symmetric[0], 0.0f);
  EXPECT_NEAR(symmetric[399], 0.0f, 1e-6);
  Parameters periodicSet = kStreaming;
  periodicSet.windowPeriodic = true;
  AudioMelSpectrogram periodicMel(periodicSet);
  const auto& periodic = periodicMel.getHannWindow();
  EXPECT_EQ(periodic[0], 0.0f);
  EXPECT_NEAR(periodic[200], 1.0f, 1e-6);
  EXPECT_EQ(mel.getFilterbank().size(), 128u);
  EXPECT_EQ(mel.getFilterbank()[0].size(), 257u);

  AudioMelSpectrogram clamped(kClamped);
  const auto silent = clamped.computeFlatTransposed(std::vector<float>(800, 0.0f));
  ASSERT_EQ(silent.melLength, 9);
  // Transposed frames lie one after another, so the first 9 * 40 values are just the real frames;
  // the columns added to reach a multiple of 4 come after them.
  for (int i = 0; i < 9 * 40; ++i) ASSERT_NEAR(silent.mel[std::size_t(i)], -23.0259f, 1e-4);  // ln(1e-10)
  Parameters bad = kStreaming;
  // 600 exceeds the FFT length of 512, and the constructor must refuse it.
  bad.winLength = 600;
  orvek::testing::expectThrowWhat<AudioMelSpectrogramError>(
      [&] { AudioMelSpectrogram m(bad); },
      "Invalid mel spectrogram parameters: window longer than the FFT");
}
