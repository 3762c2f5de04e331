/*
 * Checks that the sizes and rates fit the header's 32-bit fields, finds the loudest finite sample,
 * then writes the header and one 16-bit value per sample in a second pass. The checks come before
 * the allocation, so refused input never reserves the output.
 */
#include "speech/infrastructure/AudioWAV.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "speech/infrastructure/detail/Decimal.h"

namespace kelmora {

namespace {

constexpr double kMaxUint32 = double(std::numeric_limits<std::uint32_t>::max());

// Shifting gives little-endian bytes on any host: 24,000 becomes C0 5D 00 00.
void put32(std::uint8_t* at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = std::uint8_t(v >> (8 * i));
}
void put16(std::uint8_t* at, std::uint16_t v) {
  at[0] = std::uint8_t(v);
  at[1] = std::uint8_t(v >> 8);
}

}  // namespace

AudioWAVError AudioWAVError::invalidSampleRate(double sampleRate) {
  return AudioWAVError("Invalid WAV sample rate " + detail::shortestDecimal(sampleRate));
}

AudioWAVError AudioWAVError::tooManySamples(std::size_t count) {
  return AudioWAVError("Too many samples for a WAV file: " + std::to_string(count));
}

std::vector<std::uint8_t> AudioWAV::data(std::span<const float> from, double sampleRate) {
  // The negated comparison also catches NaN, and infinity fails the next one.
  if (!(sampleRate >= 0) || std::trunc(sampleRate) > kMaxUint32 ||
      std::trunc(sampleRate * 2) > kMaxUint32) {
    throw AudioWAVError::invalidSampleRate(sampleRate);
  }
  const std::uint64_t dataSize = std::uint64_t(from.size()) * 2;
  // The RIFF size counts the 36 header bytes after its own field, so at most 2,147,483,629 samples
  // fit.
  if (dataSize + 36 > std::numeric_limits<std::uint32_t>::max()) {
    throw AudioWAVError::tooManySamples(from.size());
  }

  float peak = 0.0f;
  for (float x : from) {
    if (std::isfinite(x)) peak = std::max(peak, std::fabs(x));
  }

  std::vector<std::uint8_t> out(44 + dataSize);
  std::uint8_t* h = out.data();
  std::memcpy(h, "RIFF", 4);
  put32(h + 4, std::uint32_t(dataSize + 36));
  std::memcpy(h + 8, "WAVEfmt ", 8);
  put32(h + 16, 16);
  put16(h + 20, 1);  // integer PCM
  put16(h + 22, 1);  // channels
  put32(h + 24, std::uint32_t(sampleRate));
  put32(h + 28, std::uint32_t(sampleRate * 2));
  put16(h + 32, 2);   // block align
  put16(h + 34, 16);  // bits per sample
  std::memcpy(h + 36, "data", 4);
  put32(h + 40, std::uint32_t(dataSize));

  std::uint8_t* pcm = h + 44;
  for (float x : from) {
    float y;
    if (std::isnan(x)) {
      y = 0.0f;
    } else if (std::isinf(x)) {
      y = x > 0 ? 1.0f : -1.0f;
    } else {
      y = peak > 0.0f ? x / peak : x;
    }
    // The cast below drops the fraction: samples 0.25 and -0.5 have a peak of 0.5, so they scale
    // to 16,383.5, written as 16,383, and to -32,767.
    const float v = y < 1.0f ? std::max(y, -1.0f) * 32767.0f : 32767.0f;
    put16(pcm, std::uint16_t(std::int16_t(v)));
    pcm += 2;
  }
  return out;
}

}  // namespace kelmora
