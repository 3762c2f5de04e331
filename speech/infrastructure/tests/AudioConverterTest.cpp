/*
 * Checks the conversion of audio files, sample arrays and PCM buffers to mono float samples, at 16
 * kHz unless the constructor is given another rate. The inputs are synthesised by the testaudio
 * helpers, encoded where a container is needed, converted, and then measured by length, level and
 * spectral peak or compared sample by sample with values worked out in the test. Buffers of three
 * or more channels are held to a different rule from mono and stereo ones: a plain average
 * followed by linear interpolation. Unreadable files have to surface as AudioFileError.
 */
#include "speech/infrastructure/AudioConverter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "platform/testing/ExpectThrow.h"
#include "platform/testing/TempDir.h"
#include "speech/infrastructure/detail/Resampler.h"
#include "speech/infrastructure/tests/TestAudio.h"

using kelmora::AudioCommonFormat;
using kelmora::AudioConverter;
using kelmora::AudioConverterError;
using kelmora::AudioFileError;
using kelmora::AudioFormat;
using kelmora::AudioPcmBuffer;
using orvek::testing::expectThrowWhat;
using orvek::testing::TempDir;

namespace {

// The codecArgs go to the encoder unchanged. The lossless flag decides whether the output length
// must be exact and how tight the level tolerance is.
struct FileCase {
  const char* name;
  std::vector<std::string> codecArgs;
  int rate;
  int channels;
  bool lossless;
};

// Rounds to the nearest sample: 10 samples at 44100 Hz make 3.63 at 16 kHz, so 4, while a single
// one makes 0.36, so an empty result is correct there.
std::size_t expectedLength(std::size_t n, double from, double to) {
  return std::size_t(std::llround(double(n) * to / from));
}

}  // namespace

// Two seconds of a 1 kHz tone, left channel at 0.6 and right at 0.2, so the mean is 0.4.
TEST(AudioConverterTest, FilesOfEveryFormatBecome16kMono) {
  const std::vector<FileCase> cases = {
      {"s16.wav", {}, 44100, 2, true},
      {"f32.wav", {"-c:a", "pcm_f32le"}, 48000, 1, true},
      {"same.wav", {}, 16000, 1, true},
      {"low.flac", {}, 22050, 1, true},
      {"high.flac", {}, 96000, 2, true},
      {"up.caf", {}, 8000, 1, true},
      {"alac.caf", {"-c:a", "alac"}, 44100, 2, true},
      {"lame.mp3", {}, 44100, 2, false},
      {"aac.m4a", {}, 48000, 1, false},
      {"vorbis.ogg", {}, 32000, 2, false},
  };
  TempDir dir;
  AudioConverter converter;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t n = std::size_t(2 * c.rate);
    std::vector<float> frames = testaudio::sine(1000, c.rate, n, 0.4);
    if (c.channels == 2) {
      frames = testaudio::interleave({testaudio::sine(1000, c.rate, n, 0.6),
                                      testaudio::sine(1000, c.rate, n, 0.2)});
    }
    testaudio::encode(dir / c.name, frames, c.channels, c.rate, c.codecArgs);
    const std::vector<float> out = converter.resampleAudioFile(dir / c.name);
    const std::size_t expected = expectedLength(n, c.rate, 16000);
    if (c.lossless) {
      EXPECT_EQ(out.size(), expected);
    } else {
      // Lossy codecs work in blocks and can add samples at the ends, hence the slack around the
      // ideal 32000.
      EXPECT_NEAR(double(out.size()), double(expected), 2048.0);
    }
    // Stops the test before the measurements below, which start at samples 8000 and 12000, could
    // index past a short result.
    ASSERT_GE(out.size(), 24000u);
    EXPECT_EQ(testaudio::peakBin(out, 12000, 1024), 64u);  // 1000 Hz in 15.625 Hz bins
    // A sine's RMS is its amplitude over the square root of 2, so 0.4 gives 0.283. Measuring 8000
    // samples from the middle keeps the edges of the signal out.
    EXPECT_NEAR(testaudio::rms(out, 8000, 8000), 0.4 / std::sqrt(2.0), c.lossless ? 0.003 : 0.02);
  }
}

// The tone rises linearly with time, so a stretch of the output stands for a band of frequencies
// and its RMS shows the filter's gain there. The 16 kHz output has its Nyquist limit at 8 kHz; the
// gap from 7 to 9 kHz is left unmeasured because the filter needs room to fall off.
TEST(AudioConverterTest, SweepKeepsThePassbandAndRemovesEverythingAboveNyquist) {
  const double rate = 44100;
  const std::size_t n = 4 * 44100;  // 100 Hz to 20 kHz in 4 s
  const auto in = testaudio::sweep(100, 20000, rate, n, 0.5);
  const auto out = AudioConverter().resample(in, rate);
  ASSERT_EQ(out.size(), 64000u);
  auto timeAt = [](double hz) { return (hz - 100) / 19900 * 4; };  // seconds
  // Worked through, 300 Hz comes at 0.040 s or sample 643, and 7000 Hz at 1.387 s or sample 22190.
  const auto passStart = std::size_t(timeAt(300) * 16000), passEnd = std::size_t(timeAt(7000) * 16000);
  EXPECT_NEAR(testaudio::rms(out, passStart, passEnd - passStart), 0.5 / std::sqrt(2.0), 0.005);
  const auto stopStart = std::size_t(timeAt(9000) * 16000);
  // From sample 28623 on the input lies above 9 kHz. An RMS under 1e-4 against a passband level of
  // 0.354 means about 71 dB of rejection. The last 200 samples are left out because the abrupt end
  // of the input spreads energy over all frequencies.
  EXPECT_LT(testaudio::rms(out, stopStart, out.size() - stopStart - 200), 1e-4);
}

TEST(AudioConverterTest, ResampleLengthsAndShortcuts) {
  AudioConverter converter;
  EXPECT_TRUE(converter.resample({}, 44100).empty());
  const auto noise = testaudio::noise(1000, 0.9, 7);
  // Equal rates must hand the samples back bit for bit, with no filter applied.
  EXPECT_EQ(converter.resample(noise, 16000), noise);
  for (double from : {8000.0, 22050.0, 44100.0, 48000.0}) {
    // The lengths reach from one sample, shorter than a single output step at the higher rates, to
    // 123457, which at 44100 Hz makes 44791.65 and so 44792.
    for (std::size_t n : {1u, 10u, 441u, 44100u, 123457u}) {
      SCOPED_TRACE(std::to_string(from) + " Hz, " + std::to_string(n) + " samples");
      EXPECT_EQ(converter.resample(testaudio::noise(n, 0.5, 3), from).size(),
                expectedLength(n, from, 16000));
    }
  }
  // The constructor argument is the target rate, and resample takes the source rate: 1000 * 24000
  // / 16000 = 1500. A target of zero is refused by the constructor itself, before any audio is
  // seen.
  EXPECT_EQ(AudioConverter(24000.0).resample(testaudio::noise(1000, 0.5, 1), 16000).size(), 1500u);
  expectThrowWhat<AudioConverterError>([] { AudioConverter(0.0); },
                                       "Failed to create audio converter");
}

// The comparison is exact, not within a tolerance, so the resampler must carry its state across
// calls in a way that leaves the float arithmetic untouched by where the input is cut.
TEST(AudioConverterTest, ResamplingInPiecesGivesTheSamplesOfOneShot) {
  const auto in = testaudio::noise(100003, 0.8, 11);
  auto runIn = [&](std::size_t piece) {
    std::vector<float> out;
    kelmora::detail::Resampler resampler(44100, 16000);
    auto sink = [&](const float* s, std::size_t n) { out.insert(out.end(), s, s + n); };
    // The length 100003 is no multiple of 777 or 16384, so std::min shortens the last piece (to
    // 547 and 1699 samples).
    for (std::size_t at = 0; at < in.size(); at += piece) {
      resampler.process(in.data() + at, std::min(piece, in.size() - at), sink);
    }
    // Has to come after the last piece: the output that still waits for later input is delivered
    // here, and without it the result would be short.
    resampler.drain(sink);
    return out;
  };
  const auto whole = AudioConverter().resample(in, 44100);
  EXPECT_EQ(runIn(1), whole);
  EXPECT_EQ(runIn(777), whole);
  EXPECT_EQ(runIn(16384), whole);
}

// The reference is built in double precision: average the channels first, then interpolate between
// neighbouring frames.
TEST(AudioConverterTest, BuffersOfThreeOrMoreChannelsAreAveragedAndInterpolated) {
  for (bool interleaved : {false, true}) {
    SCOPED_TRACE(interleaved ? "interleaved" : "planar");
    const int channels = 6;
    const std::uint32_t frames = 4801;
    // The second constructor argument is the capacity; how many frames count as audio is set later
    // by setFrameLength.
    AudioPcmBuffer buffer(*AudioFormat::make(AudioCommonFormat::pcmFormatFloat32, 44100,
                                             channels, interleaved), frames);
    std::vector<double> mono(frames, 0.0);
    for (int c = 0; c < channels; ++c) {
      const auto s = testaudio::noise(frames, 0.9, unsigned(c + 1));
      for (std::uint32_t i = 0; i < frames; ++i) {
        // Stepping by the stride reaches frame i of a channel in both the planar and the
        // interleaved layout.
        buffer.floatChannelData(c)[std::size_t(i) * std::size_t(buffer.stride())] = s[i];
        mono[i] += s[i] / channels;
      }
    }
    buffer.setFrameLength(frames);
    const auto out = AudioConverter().resampleBuffer(buffer);
    // This path truncates the length where the resampler rounds: 4801 / 2.75625 = 1741.86 gives
    // 1741, not 1742.
    ASSERT_EQ(out.size(), std::size_t(frames / 2.75625));  // 44100 / 16000
    for (std::size_t i = 0; i < out.size(); ++i) {
      const double pos = 2.75625 * double(i);
      const auto k = std::size_t(pos);
      const double frac = pos - double(k);
      // For output 1 the position is 2.75625, so the value is 0.24375 * mono[2] + 0.75625 *
      // mono[3]. The test on k + 1 keeps the read inside mono.
      const double want = k + 1 < frames ? (1 - frac) * mono[k] + frac * mono[k + 1] : mono[k];
      ASSERT_NEAR(out[i], want, 1e-5) << i;
    }
    // At the target rate only the mix is made.
    AudioPcmBuffer same(*AudioFormat::make(AudioCommonFormat::pcmFormatFloat32, 16000, 3,
                                           interleaved), 2);
    // Frame 0 holds 0, 1, 2 with mean 1, and frame 1 holds 0, -3, -6 with mean -3.
    for (int c = 0; c < 3; ++c) {
      same.floatChannelData(c)[0] = float(c);
      same.floatChannelData(c)[same.stride()] = -3.0f * float(c);
    }
    same.setFrameLength(2);
    EXPECT_EQ(AudioConverter().resampleBuffer(same), (std::vector<float>{1.0f, -3.0f}));
  }
  // Averaging many channels is expected to take float samples only, so six 16-bit channels are
  // refused, although 16-bit stereo converts in the next test.
  AudioPcmBuffer integers(*AudioFormat::make(AudioCommonFormat::pcmFormatInt16, 48000, 6, false), 16);
  integers.setFrameLength(16);
  expectThrowWhat<AudioConverterError>([&] { AudioConverter().resampleBuffer(integers); },
                                       "Failed to create conversion buffer");
}

TEST(AudioConverterTest, MonoAndStereoBuffersGoThroughTheResampler) {
  // A buffer already in the target format is copied.
  AudioPcmBuffer target(AudioConverter::defaultTargetFormat(), 8);
  // Eighths are exact in float, so equality can be demanded. The capacity is 8 but the frame
  // length is 5, and the output must follow the frame length.
  for (int i = 0; i < 5; ++i) target.floatChannelData(0)[i] = float(i) / 8;
  target.setFrameLength(5);
  EXPECT_EQ(AudioConverter().resampleBuffer(target),
            (std::vector<float>{0.0f, 0.125f, 0.25f, 0.375f, 0.5f}));

  // Stereo 16-bit at 32 kHz: opposite tones cancel in the mean, equal ones keep their level.
  const std::uint32_t frames = 32000;
  AudioPcmBuffer stereo(*AudioFormat::make(AudioCommonFormat::pcmFormatInt16, 32000, 2, true), frames);
  const auto tone = testaudio::sine(1000, 32000, frames, 0.5);
  for (std::uint32_t i = 0; i < frames; ++i) {
    // An interleaved stereo frame has two samples, hence the step of 2. std::lround rounds halves
    // away from zero, so a value and its negative give exact opposites and the mean is exactly
    // zero.
    stereo.int16ChannelData(0)[2 * i] = std::int16_t(std::lround(tone[i] * 32767));
    stereo.int16ChannelData(1)[2 * i] = std::int16_t(std::lround(-tone[i] * 32767));
  }
  stereo.setFrameLength(frames);
  auto out = AudioConverter().resampleBuffer(stereo);
  ASSERT_EQ(out.size(), 16000u);
  EXPECT_LT(testaudio::rms(out, 0, out.size()), 1e-4);
  for (std::uint32_t i = 0; i < frames; ++i) stereo.int16ChannelData(1)[2 * i] = stereo.int16ChannelData(0)[2 * i];
  out = AudioConverter().resampleBuffer(stereo);
  // The window starts 2000 samples in and ends 2000 before the end, clear of the filter's edges.
  EXPECT_NEAR(testaudio::rms(out, 2000, 12000), 0.5 / std::sqrt(2.0), 0.002);
}

TEST(AudioConverterTest, BrokenFilesFailClearly) {
  TempDir dir;
  const auto tone = testaudio::sine(440, 16000, 16000);
  // The error field is the text the message has to start with; the file's path must also appear in
  // it.
  struct Broken {
    std::string name;
    std::string bytes;
    std::string error;
  };
  std::string flac;
  {
    testaudio::encode(dir / "whole.flac", tone, 1, 16000);
    flac = orvek::testing::readFile(dir / "whole.flac");
  }
  std::string noise(5000, '\0');
  // A computed pattern rather than a random one, so the bytes are the same in each run.
  for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = char((i * 7919u) >> 3);
  // The cases fail at different stages. The first two are not recognised on opening, short.wav
  // announces 64000 data bytes but holds 1000 samples, and cut.flac keeps its header, so it opens
  // and fails only while being read.
  const std::vector<Broken> cases = {
      {"noise.wav", noise, "Cannot open audio file "},
      {"text.mp3", "just some text, no audio here\n", "Cannot open audio file "},
      {"short.wav", testaudio::wavBytes(std::vector<float>(1000, 0.1f), {.dataSizeOverride = 64000}),
       "Truncated audio file "},
      {"cut.flac", flac.substr(0, flac.size() / 2), "Cannot read audio from "},
      {"rate0.wav", testaudio::wavBytes(tone, {.sampleRate = 0}), ""},
      {"rate500.wav", testaudio::wavBytes(tone, {.sampleRate = 500}), ""},
      {"ratehuge.wav", testaudio::wavBytes(tone, {.sampleRate = 4'000'000'000u}), ""},
      {"manychannels.wav", testaudio::wavBytes(std::vector<float>(2000, 0.0f), {.channels = 200}), ""},
  };
  AudioConverter converter;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testaudio::writeBytes(dir / c.name, c.bytes);
    try {
      converter.resampleAudioFile(dir / c.name);
      ADD_FAILURE() << "no error";
    } catch (const AudioFileError& e) {
      // Searching backwards from position 0 can match only at the start, so this is a prefix test.
      EXPECT_EQ(std::string(e.what()).rfind(c.error, 0), 0u) << e.what();
      EXPECT_NE(std::string(e.what()).find((dir / c.name).string()), std::string::npos) << e.what();
    }
  }
  const auto missing = dir / "missing.wav";
  expectThrowWhat<AudioFileError>([&] { converter.resampleAudioFile(missing); },
                                  "Cannot open audio file " + missing.string() +
                                      ": No such file or directory");
  // A valid header with no samples is not an error: it gives an empty result.
  testaudio::writeBytes(dir / "empty.wav", testaudio::wavBytes({}, {.sampleRate = 44100}));
  EXPECT_TRUE(converter.resampleAudioFile(dir / "empty.wav").empty());
}

// Damaged files of every container: each either decodes or fails with AudioFileError.
TEST(AudioConverterTest, DamagedFilesNeverCrash) {
  TempDir dir;
  const auto tone = testaudio::sine(440, 22050, 4410, 0.5);
  // The fixed seed makes a failing round reproducible; the messages name the file and round.
  std::mt19937 gen(42);
  AudioConverter converter;
  for (const char* name : {"a.wav", "a.flac", "a.mp3", "a.m4a", "a.ogg", "a.caf"}) {
    testaudio::encode(dir / name, tone, 1, 22050);
    const std::string original = orvek::testing::readFile(dir / name);
    for (int round = 0; round < 40; ++round) {
      std::string bytes = original;
      const int flips = 1 + int(gen() % 8);
      for (int f = 0; f < flips; ++f) {
        // Mostly the headers, sometimes anywhere.
        const std::size_t limit = gen() % 2 ? std::min<std::size_t>(bytes.size(), 128) : bytes.size();
        bytes[gen() % limit] = char(gen());
      }
      // Every fifth round also cuts the file, to anything from zero bytes up to one less than its
      // full size.
      if (round % 5 == 0) bytes.resize(gen() % bytes.size());
      testaudio::writeBytes(dir / "damaged", bytes);
      // An exception of another type is not caught here and fails the test.
      try {
        const auto out = converter.resampleAudioFile(dir / "damaged");
        // The intact file gives 3200 samples. The limit of 4194304, about 262 s at 16 kHz, catches
        // a damaged header that makes the converter produce absurd amounts of output.
        EXPECT_LT(out.size(), 1u << 22) << name << " round " << round;
      } catch (const AudioFileError&) {
      }
    }
  }
}
