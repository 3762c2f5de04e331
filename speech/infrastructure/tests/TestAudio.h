#pragma once
// Generated test audio for the audio tests: signals, raw and WAV files, files of other formats
// made with the ffmpeg command, and a naive DFT for checking frequency content.

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

extern char** environ;

namespace testaudio {

constexpr double kPi = 3.14159265358979323846;

inline std::vector<float> sine(double hz, double rate, std::size_t n, double amplitude = 0.5) {
  std::vector<float> s(n);
  for (std::size_t i = 0; i < n; ++i) s[i] = float(amplitude * std::sin(2 * kPi * hz * double(i) / rate));
  return s;
}

// Linear sweep from f0 to f1 Hz over n samples.
inline std::vector<float> sweep(double f0, double f1, double rate, std::size_t n,
                                double amplitude = 0.5) {
  std::vector<float> s(n);
  const double seconds = double(n) / rate;
  for (std::size_t i = 0; i < n; ++i) {
    const double t = double(i) / rate;
    s[i] = float(amplitude * std::sin(2 * kPi * (f0 * t + 0.5 * (f1 - f0) / seconds * t * t)));
  }
  return s;
}

// Uniform noise in [-amplitude, amplitude], optionally clipped to [-clip, clip].
inline std::vector<float> noise(std::size_t n, double amplitude, unsigned seed,
                                double clip = 10.0) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> dist(-amplitude, amplitude);
  std::vector<float> s(n);
  for (float& v : s) v = float(std::clamp(dist(gen), -clip, clip));
  return s;
}

// Frames of several channels, interleaved.
inline std::vector<float> interleave(const std::vector<std::vector<float>>& channels) {
  std::vector<float> out(channels[0].size() * channels.size());
  for (std::size_t i = 0; i < channels[0].size(); ++i) {
    for (std::size_t c = 0; c < channels.size(); ++c) out[i * channels.size() + c] = channels[c][i];
  }
  return out;
}

inline void writeBytes(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(bytes.data(), std::streamsize(bytes.size()));
}

inline std::string le32(std::uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[std::size_t(i)] = char((v >> (8 * i)) & 0xff);
  return s;
}
inline std::string le16(std::uint16_t v) { return {char(v & 0xff), char(v >> 8)}; }

// A 16-bit PCM WAV file of interleaved float samples (clamped, scaled by 32767). The header
// fields can be overridden to make broken files.
struct WavHeader {
  std::uint32_t sampleRate = 16000;
  std::uint16_t channels = 1;
  std::int64_t dataSizeOverride = -1;
};
inline std::string wavBytes(const std::vector<float>& interleaved, const WavHeader& header) {
  std::string pcm;
  for (float v : interleaved) {
    const auto q = std::int16_t(std::lround(std::clamp(v, -1.0f, 1.0f) * 32767.0f));
    pcm += le16(std::uint16_t(q));
  }
  const std::uint32_t d =
      header.dataSizeOverride >= 0 ? std::uint32_t(header.dataSizeOverride) : std::uint32_t(pcm.size());
  return "RIFF" + le32(d + 36) + "WAVE" + "fmt " + le32(16) + le16(1) + le16(header.channels) +
         le32(header.sampleRate) + le32(header.sampleRate * 2u * header.channels) +
         le16(std::uint16_t(2 * header.channels)) + le16(16) + "data" + le32(d) + pcm;
}

// Runs a program with arguments (no shell); true when it exits with status 0.
inline bool run(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return false;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Encodes interleaved float frames into `path` with ffmpeg; the extension picks the container
// and `codecArgs` (for example {"-c:a", "alac"}) the codec.
inline void encode(const std::filesystem::path& path, const std::vector<float>& interleaved,
                   int channels, int rate, const std::vector<std::string>& codecArgs = {}) {
  const auto raw = path.string() + ".f32";
  writeBytes(raw, std::string(reinterpret_cast<const char*>(interleaved.data()),
                              interleaved.size() * sizeof(float)));
  std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-loglevel", "error", "-y",
                                   "-f", "f32le", "-ar", std::to_string(rate), "-ac",
                                   std::to_string(channels), "-i", raw};
  argv.insert(argv.end(), codecArgs.begin(), codecArgs.end());
  argv.push_back(path.string());
  ASSERT_TRUE(run(argv)) << "ffmpeg could not write " << path;
  std::filesystem::remove(raw);
}

// Index of the largest bin of a Hann-windowed naive DFT of `n` samples starting at `start`.
inline std::size_t peakBin(const std::vector<float>& s, std::size_t start, std::size_t n) {
  std::size_t best = 0;
  double bestPower = -1;
  for (std::size_t k = 1; k < n / 2; ++k) {
    std::complex<double> acc = 0;
    for (std::size_t j = 0; j < n; ++j) {
      const double w = 0.5 - 0.5 * std::cos(2 * kPi * double(j) / double(n));
      acc += double(s[start + j]) * w * std::polar(1.0, -2 * kPi * double(k * j) / double(n));
    }
    if (std::norm(acc) > bestPower) {
      bestPower = std::norm(acc);
      best = k;
    }
  }
  return best;
}

inline double rms(const std::vector<float>& s, std::size_t start, std::size_t n) {
  double sum = 0;
  for (std::size_t i = start; i < start + n; ++i) sum += double(s[i]) * double(s[i]);
  return std::sqrt(sum / double(n));
}

}  // namespace testaudio
