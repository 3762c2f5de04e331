#pragma once
// Writes float samples as the bytes of a complete WAV file in memory: RIFF/WAVE, one channel,
// 16-bit integer PCM, the 44-byte canonical header, all integers little-endian.
//
//   std::vector<std::uint8_t> bytes = AudioWAV::data(samples, 24000);
//
// The samples are peak-normalised first, so a non-silent result reaches full scale
// (±32,767; -32,768 never occurs). Samples that are not finite must not turn into clicks or
// garbage: NaN is written as silence, ±infinity as full scale of its sign, and the peak is
// taken over the finite samples only. Stateless and thread-safe.

#include <cstdint>
#include <span>
#include <stdexcept>
#include <vector>

namespace kelmora {

class AudioWAVError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  // The rate is not a number, negative, or it or its byte rate does not fit 32 bits.
  static AudioWAVError invalidSampleRate(double sampleRate);
  // The PCM data would not fit the 32-bit RIFF sizes.
  static AudioWAVError tooManySamples(std::size_t count);
};

struct AudioWAV {
  // Sample rate in Hz; its integer part is written. Throws AudioWAVError beyond the format's
  // limits.
  static std::vector<std::uint8_t> data(std::span<const float> from, double sampleRate);
};

}  // namespace kelmora
