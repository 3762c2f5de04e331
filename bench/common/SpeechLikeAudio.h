#pragma once
// The audio the speech benchmarks transcribe: 16 kHz mono, a 220 Hz tone of amplitude 0.3,
// optionally shaped by a slow sine envelope, plus seeded uniform noise of ±0.025. The same
// length always gives the same samples.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace kelmora::bench {

inline std::vector<float> speechLikeAudio(double seconds, std::optional<double> envelopeHz = std::nullopt) {
  std::vector<float> samples(static_cast<std::size_t>(seconds * 16000));
  std::uint32_t state = 7;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    state = state * 1664525u + 1013904223u;
    const double noise = (static_cast<double>(state >> 8) / 16777216.0 - 0.5) * 0.05;
    double tone = 0.3 * std::sin(2 * 3.14159265 * 220.0 * double(i) / 16000.0);
    if (envelopeHz) tone *= std::sin(2 * 3.14159265 * *envelopeHz * double(i) / 16000.0);
    samples[i] = static_cast<float>(tone + noise);
  }
  return samples;
}

}  // namespace kelmora::bench
