// Both mel front ends against plain double-precision references written here from the formats
// (direct DFT sums, the mel scales from their definitions), on short, exact-length and odd
// lengths, and their edge rules.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "platform/testing/ExpectThrow.h"
#include "speech/pipelines/CohereAsrConfig.h"
#include "speech/pipelines/CohereMelSpectrogram.h"
#include "speech/pipelines/WhisperMelSpectrogram.h"

namespace kelmora {
namespace {

using orvek::testing::expectThrowWhat;
using Matrix = std::vector<std::vector<double>>;

// A deterministic test signal: two tones and a little pseudo-random noise.
std::vector<float> signal(std::size_t n) {
  std::vector<float> x(n);
  // A fixed seed makes the signal the same on every run, so a mismatch can be reproduced.
  std::uint32_t state = 12345;
  for (std::size_t i = 0; i < n; ++i) {
    // A linear congruential generator; the unsigned 32-bit arithmetic wraps, which serves as its
    // modulus.
    state = state * 1664525u + 1013904223u;
    // Drops the low 8 bits, the least random ones in such a generator. The remaining 24 bits give
    // a value in [0, 1), which is moved to [-0.01, 0.01). With tones of 0.3 and 0.2 the signal
    // stays within about 0.51.
    const double noise = (double(state >> 8) / double(1u << 24) - 0.5) * 0.02;
    x[i] = float(0.3 * std::sin(2 * M_PI * 440.0 * double(i) / 16000.0) +
                 0.2 * std::sin(2 * M_PI * 3100.0 * double(i) / 16000.0) + noise);
  }
  return x;
}

CohereMelSpectrogram::Config cohereConfig() {
  return {.sampleRate = 16000, .winLength = 400, .hopLength = 160, .nMels = 128, .fMin = 0, .fMax = 8000,
          .preemph = 0.97f, .magPower = 2, .logZeroGuard = 0x1p-24f, .cmvnEpsilon = 1e-5f};
}

// Cohere: pre-emphasis, centred frames, symmetric Hann, |X|², Slaney bank, ln, normalisation.
Matrix cohereReference(const std::vector<float>& audio, int& validFrames) {
  // 512 is the first power of two that holds the 400-sample window, and a real signal then has 512
  // / 2 + 1 = 257 distinct bins.
  const int nFFT = 512, win = 400, hop = 160, mels = 128, bins = 257;
  const std::size_t n = audio.size();
  std::vector<double> x(n);
  for (std::size_t i = 0; i < n; ++i) x[i] = n >= 2 && i > 0 ? double(audio[i]) - 0.97 * double(audio[i - 1]) : audio[i];
  std::vector<double> padded(n + nFFT, 0.0);
  // The shift by 256 zeros puts the middle of frame t on sample t * 160. The last frame starts at
  // or before n, so its 512 samples end within the n + 512 of the buffer.
  for (std::size_t i = 0; i < n; ++i) padded[i + nFFT / 2] = x[i];
  const int frames = int(n / hop) + 1;
  std::vector<double> window(nFFT, 0.0);
  // The window sits in the middle of the transform: (512 - 400) / 2 = 56. Dividing by win - 1
  // makes it symmetric, with zeros at both ends.
  for (int i = 0; i < win; ++i) window[std::size_t(56 + i)] = 0.5 * (1 - std::cos(2 * M_PI * i / double(win - 1)));
  // The Slaney scale is linear up to 1000 Hz, which is mel 15, and logarithmic above, where 27
  // mels multiply the frequency by 6.4. 8000 Hz comes to about 45.25.
  auto toMel = [](double hz) { return hz < 1000 ? hz * 3.0 / 200.0 : 15.0 + std::log(hz / 1000.0) / (std::log(6.4) / 27.0); };
  auto toHz = [](double mel) { return mel < 15 ? mel * 200.0 / 3.0 : 1000.0 * std::exp((mel - 15.0) * std::log(6.4) / 27.0); };
  std::vector<double> edges(mels + 2);
  // 128 triangles need 130 edges, as band m rises from edge m to edge m + 1 and falls to edge m +
  // 2.
  for (int j = 0; j < mels + 2; ++j) edges[std::size_t(j)] = toHz(toMel(8000.0) * j / double(mels + 1));
  Matrix out(mels, std::vector<double>(std::size_t(frames), 0.0));
  for (int t = 0; t < frames; ++t) {
    std::vector<double> power(bins);
    for (int k = 0; k < bins; ++k) {
      double re = 0, im = 0;
      for (int i = 0; i < nFFT; ++i) {
        const double s = padded[std::size_t(t * hop + i)] * window[std::size_t(i)];
        re += s * std::cos(2 * M_PI * k * i / nFFT);
        im -= s * std::sin(2 * M_PI * k * i / nFFT);
      }
      power[std::size_t(k)] = re * re + im * im;
    }
    for (int m = 0; m < mels; ++m) {
      const double lo = edges[std::size_t(m)], c = edges[std::size_t(m + 1)], hi = edges[std::size_t(m + 2)];
      double e = 0;
      for (int k = 0; k < bins; ++k) {
        const double f = 16000.0 * k / nFFT;
        // Beyond the edges the slopes below would turn negative, so those bins must be left out.
        if (f < lo || f > hi) continue;
        // The factor 2 / (hi - lo) gives each triangle an area of 1, so wide high bands do not
        // outweigh narrow low ones.
        e += (f <= c ? (f - lo) / (c - lo) : (hi - f) / (hi - c)) * 2.0 / (hi - lo) * power[std::size_t(k)];
      }
      // The guard is added, not used as a minimum. Silence gives ln(2^-24), about -16.64.
      out[std::size_t(m)][std::size_t(t)] = std::log(std::ldexp(1.0, -24) + e);
    }
  }
  validFrames = int(n / hop);
  for (auto& row : out) {
    // The deviation divides by validFrames - 1, so a single frame would divide by zero and keeps
    // its raw values instead.
    if (validFrames > 1) {
      double mean = 0, sq = 0;
      for (int t = 0; t < validFrames; ++t) mean += row[std::size_t(t)];
      mean /= validFrames;
      for (int t = 0; t < validFrames; ++t) sq += (row[std::size_t(t)] - mean) * (row[std::size_t(t)] - mean);
      const double sigma = std::sqrt(sq / (validFrames - 1));
      // The small constant keeps a constant row, whose sigma is 0, from dividing by zero.
      for (int t = 0; t < validFrames; ++t) row[std::size_t(t)] = (row[std::size_t(t)] - mean) / (sigma + 1e-5);
    }
    // Runs after the normalisation and clears what lies past the valid frames. For 159 samples
    // that is the only frame, since 159 / 160 is 0.
    for (int t = validFrames; t < frames; ++t) row[std::size_t(t)] = 0;
  }
  return out;
}

// Whisper: periodic Hann from the first sample, |X|², HTK bank, log10, floor, scale.
Matrix whisperReference(const std::vector<float>& audio) {
  const int nFFT = 400, hop = 160, mels = 128, bins = 201;
  const std::size_t n = audio.size();
  if (n < 160) return {};
  // There is no extra frame here, unlike the centred Cohere layout: 16159 samples give 100 frames,
  // not 101.
  const std::size_t frames = n / hop;
  // The HTK formula puts 8000 Hz at about 2840 mel. The edges are spaced evenly up to there and
  // turned back into Hz by the inverse formula.
  const double melMax = 2595.0 * std::log10(1.0 + 8000.0 / 700.0);
  std::vector<double> h(mels + 2);
  for (int j = 0; j < mels + 2; ++j) h[std::size_t(j)] = 700.0 * (std::pow(10.0, melMax * j / (mels + 1) / 2595.0) - 1.0);
  Matrix out(mels, std::vector<double>(frames));
  // Log values can be negative, down to -10, so starting from 0 could leave a maximum that no
  // frame reached.
  double maximum = -INFINITY;
  for (std::size_t t = 0; t < frames; ++t) {
    std::vector<double> power(bins);
    for (int k = 0; k < bins; ++k) {
      double re = 0, im = 0;
      for (int i = 0; i < nFFT; ++i) {
        const std::size_t at = t * hop + std::size_t(i);
        // Samples past the end count as zero: with 160 samples the single frame reads 160 real
        // ones and 240 zeros. Dividing by nFFT instead of nFFT - 1 makes the window periodic.
        const double s = at < n ? audio[at] * 0.5 * (1 - std::cos(2 * M_PI * i / nFFT)) : 0.0;
        re += s * std::cos(2 * M_PI * k * i / nFFT);
        im -= s * std::sin(2 * M_PI * k * i / nFFT);
      }
      power[std::size_t(k)] = re * re + im * im;
    }
    for (int m = 0; m < mels; ++m) {
      double e = 0;
      for (int k = 0; k < bins; ++k) {
        const double f = 40.0 * k;
        // The smaller of the rising and falling slopes forms the triangle, and the clamp to 0
        // removes everything outside it.
        const double w = std::max(0.0, std::min((f - h[std::size_t(m)]) / (h[std::size_t(m + 1)] - h[std::size_t(m)]),
                                                (h[std::size_t(m + 2)] - f) / (h[std::size_t(m + 2)] - h[std::size_t(m + 1)])));
        e += w * 2.0 / (h[std::size_t(m + 2)] - h[std::size_t(m)]) * power[std::size_t(k)];
      }
      out[std::size_t(m)][t] = std::log10(std::max(e, 1e-10));
      maximum = std::max(maximum, out[std::size_t(m)][t]);
    }
  }
  // Needs a second pass, because the floor depends on the largest value over all bands and frames.
  for (auto& row : out)
    for (auto& v : row) v = (std::max(v, maximum - 8.0) + 4.0) / 4.0;
  return out;
}

void expectNear(const std::vector<std::vector<float>>& actual, const Matrix& expected, double tolerance) {
  // The sizes must match before anything is indexed. A failed ASSERT leaves this helper at the
  // first mismatch but does not end the calling test.
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t m = 0; m < actual.size(); ++m) {
    ASSERT_EQ(actual[m].size(), expected[m].size()) << "band " << m;
    for (std::size_t t = 0; t < actual[m].size(); ++t)
      ASSERT_NEAR(actual[m][t], expected[m][t], tolerance) << "band " << m << ", frame " << t;
  }
}

TEST(MelFrontEndsTest, CohereMatchesTheReference) {
  CohereMelSpectrogram mel(cohereConfig());
  EXPECT_EQ(mel.nFFT(), 512);
  struct Case {
    std::size_t samples;
    int frames, valid;
  };
  // The lengths lie around the hop boundaries: 159 is one sample short of a hop, 160 is exactly
  // one, and 16159 is the last length before a further frame would appear (16160 / 160 = 101).
  for (const Case c : {Case{159, 1, 0}, Case{160, 2, 1}, Case{16000, 101, 100}, Case{16159, 101, 100}}) {
    SCOPED_TRACE(c.samples);
    const auto audio = signal(c.samples);
    const auto out = mel.compute(audio);
    int valid = 0;
    const auto expected = cohereReference(audio, valid);
    EXPECT_EQ(out.validFrames, c.valid);
    // Checks the reference as well, so that a shared wrong count cannot pass as agreement.
    EXPECT_EQ(valid, c.valid);
    ASSERT_EQ(out.mel.size(), 128u);
    EXPECT_EQ(int(out.mel[0].size()), c.frames);
    expectNear(out.mel, expected, 2e-3);
    for (const auto& row : out.mel) EXPECT_EQ(row.back(), 0.0f);  // the last frame never carries audio
  }
  // One valid frame keeps its raw log-mel values: nothing to normalise over.
  EXPECT_LT(mel.compute(signal(160)).mel[10][0], -1.0f);
}

TEST(MelFrontEndsTest, CohereEdgeRules) {
  CohereMelSpectrogram mel(cohereConfig());
  // Silence: every valid value equal in its row, so each normalises to 0.
  for (const auto& row : mel.compute(std::vector<float>(16000, 0.0f)).mel)
    for (float v : row) EXPECT_EQ(v, 0.0f);
  // padOrTruncate: 35 s keeps 3500 frames; 159 samples report no features.
  auto long_ = mel.compute(std::vector<float>(560000, 0.1f));
  // 560000 / 160 = 3500 valid frames plus the extra one. padOrTruncate then drops exactly that
  // extra frame.
  EXPECT_EQ(long_.mel[0].size(), 3501u);
  auto [cut, length] = CohereMelSpectrogram::padOrTruncate(long_.mel, long_.validFrames, 3500);
  EXPECT_EQ(cut[0].size(), 3500u);
  EXPECT_EQ(length, 3500);
  auto short_ = mel.compute(std::vector<float>(159, 0.1f));
  auto [padded, none] = CohereMelSpectrogram::padOrTruncate(short_.mel, short_.validFrames, 3500);
  EXPECT_EQ(padded[127].size(), 3500u);
  EXPECT_EQ(none, 0);
  // The claimed 5 valid frames do not count when there is no mel to take them from.
  EXPECT_EQ(CohereMelSpectrogram::padOrTruncate({}, 5, 3500).second, 0);
  // A single sample is never pre-emphasised, so the coefficient makes no difference to it.
  auto config = cohereConfig();
  config.preemph = 0;
  CohereMelSpectrogram plain(config);
  std::vector<float> one(1, 0.5f);
  EXPECT_EQ(plain.compute(one).mel, mel.compute(one).mel);
  EXPECT_EQ(mel.validFrameCount(-5), 0);
  // 321 / 160 is rounded down to 2; the negative count above is held at 0.
  EXPECT_EQ(mel.validFrameCount(321), 2);
  // Filters: non-zero only between their edges; the first starts at 0 Hz.
  const auto& f = mel.melFilter();
  ASSERT_EQ(f.size(), 128u);
  // Bin 0 lies on the first band's lower edge, where the weight is 0. Bin 1 is at 31.25 Hz,
  // between that band's edges of 0 and about 46.8 Hz.
  EXPECT_EQ(f[0][0], 0.0f);
  EXPECT_GT(f[0][1], 0.0f);
  for (const auto& row : f) {
    // Skips the leading zeros, then the non-zero run, and expects only zeros after it, so each
    // filter is one unbroken stretch. For a row of zeros the later loops have nothing to do.
    std::size_t first = 0;
    while (first < row.size() && row[first] == 0.0f) ++first;
    std::size_t k = first;
    while (k < row.size() && row[k] != 0.0f) ++k;
    for (; k < row.size(); ++k) EXPECT_EQ(row[k], 0.0f);
  }
}

TEST(MelFrontEndsTest, CohereRefusesConfigurationsItCannotCompute) {
  // Each case spoils one field and leaves the others valid, so the message can only concern that
  // field. A hop of 0 would divide by zero in the frame count, and a window of 1 would do so in
  // the symmetric Hann formula.
  struct Case {
    int win, hop, mels;
    const char* message;
  };
  for (const Case c : {Case{400, 0, 128, "Invalid input: mel hop length must be at least 1 sample"},
                       Case{1, 160, 128, "Invalid input: mel window must be at least 2 samples"},
                       Case{400, 160, -1, "Invalid input: mel band count must not be negative"}}) {
    auto config = cohereConfig();
    config.winLength = c.win;
    config.hopLength = c.hop;
    config.nMels = c.mels;
    expectThrowWhat<CohereAsrError>([&] { CohereMelSpectrogram m(config); }, c.message);
  }
  // 2 is the smallest window accepted, and as a power of two it is also the transform length.
  auto two = cohereConfig();
  two.winLength = 2;
  EXPECT_EQ(CohereMelSpectrogram(two).nFFT(), 2);
}

TEST(MelFrontEndsTest, WhisperMatchesTheReference) {
  WhisperMelSpectrogram mel;
  EXPECT_TRUE(mel.compute(signal(159)).empty());
  for (std::size_t n : {std::size_t(160), std::size_t(16000), std::size_t(16159)}) {
    SCOPED_TRACE(n);
    const auto audio = signal(n);
    const auto out = mel.compute(audio);
    EXPECT_EQ(out[0].size(), n / 160);
    expectNear(out, whisperReference(audio), 2e-3);
    EXPECT_EQ(mel.compute(audio), out);  // no memory of earlier calls
  }
  // Silence falls to the 1e-10 minimum, so every log is -10. The maximum is then -10 as well, the
  // floor of -18 changes nothing, and (-10 + 4) / 4 = -1.5.
  for (const auto& row : mel.compute(std::vector<float>(16000, 0.0f)))
    for (float v : row) EXPECT_EQ(v, -1.5f);
}

TEST(MelFrontEndsTest, WhisperRaisesQuietValuesToTheFloor) {
  // A loud first second and digital silence after it: the silent frames sit at M - 8.
  auto audio = signal(32000);
  for (std::size_t i = 16000; i < audio.size(); ++i) audio[i] = 0;
  WhisperMelSpectrogram mel;
  // Frame 150 covers samples 24000 to 24399, well inside the silence that starts at 16000. Its raw
  // value would be -10, so the floor M - 8 shows as soon as M is above -2.
  const auto out = mel.compute(audio);
  float maximum = -100;
  for (const auto& row : out)
    for (float v : row) maximum = std::max(maximum, v);
  EXPECT_FLOAT_EQ(out[0][150], maximum - 2.0f);  // ((M' - 8) + 4) / 4 = (M' + 4) / 4 - 2
}

}  // namespace
}  // namespace kelmora
