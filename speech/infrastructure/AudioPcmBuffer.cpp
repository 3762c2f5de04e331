/*
 * Validates audio formats and stores PCM samples in one of three typed vectors, chosen by the
 * format when the buffer is built. The other two vectors stay empty, and that emptiness is how the
 * channel accessors know to return null. sampleAsFloat() relies on this, trying each accessor in
 * turn until one gives data.
 */
#include "speech/infrastructure/AudioPcmBuffer.h"

#include <algorithm>
#include <cmath>

#include "speech/infrastructure/detail/Decimal.h"

namespace kelmora {

std::optional<AudioFormat> AudioFormat::make(AudioCommonFormat commonFormat, double sampleRate,
                                             int channelCount, bool interleaved) {
  // The finite check is needed beside the sign check, because NaN compares false with 0 and
  // infinity is positive.
  if (!std::isfinite(sampleRate) || sampleRate <= 0 || channelCount < 1 ||
      channelCount > maxChannelCount) {
    return std::nullopt;
  }
  return AudioFormat{.commonFormat = commonFormat,
                     .sampleRate = sampleRate,
                     .channelCount = channelCount,
                     .interleaved = interleaved};
}

std::optional<AudioFormat> AudioFormat::monoFloat(double sampleRate) {
  return make(AudioCommonFormat::pcmFormatFloat32, sampleRate, 1, false);
}

std::string AudioFormat::description() const {
  const char* type = commonFormat == AudioCommonFormat::pcmFormatFloat32 ? "Float32"
                     : commonFormat == AudioCommonFormat::pcmFormatInt16 ? "Int16"
                                                                         : "Int32";
  return std::to_string(channelCount) + " ch, " + detail::shortestDecimal(sampleRate, false) +
         " Hz, " + type + (interleaved ? ", interleaved" : ", non-inter");
}

AudioPcmBuffer::AudioPcmBuffer(const AudioFormat& format, std::uint32_t frameCapacity)
    : format_(format), frameCapacity_(frameCapacity) {
  // Both factors are widened first, so a large capacity times up to 64 channels does not wrap at
  // 32 bits. A capacity of 0 leaves all three vectors empty, and every accessor then returns null.
  const std::size_t values = std::size_t{frameCapacity} * std::size_t(format.channelCount);
  switch (format.commonFormat) {
    case AudioCommonFormat::pcmFormatFloat32: floats_.assign(values, 0.0f); break;
    case AudioCommonFormat::pcmFormatInt16: int16s_.assign(values, 0); break;
    case AudioCommonFormat::pcmFormatInt32: int32s_.assign(values, 0); break;
  }
}

void AudioPcmBuffer::setFrameLength(std::uint32_t frames) {
  frameLength_ = std::min(frames, frameCapacity_);
}

// Uses the capacity, not the frame length, so setFrameLength() never moves a channel. With
// capacity 4096, channel 1 starts at value 4096, or at value 1 when interleaved.
std::size_t AudioPcmBuffer::channelOffset(int channel) const {
  return format_.interleaved ? std::size_t(channel) : std::size_t(channel) * frameCapacity_;
}

float* AudioPcmBuffer::floatChannelData(int channel) {
  if (floats_.empty() || channel < 0 || channel >= format_.channelCount) return nullptr;
  return floats_.data() + channelOffset(channel);
}
const float* AudioPcmBuffer::floatChannelData(int channel) const {
  // Casting const away lets both overloads share one check; the called overload modifies nothing
  // itself.
  return const_cast<AudioPcmBuffer*>(this)->floatChannelData(channel);
}
std::int16_t* AudioPcmBuffer::int16ChannelData(int channel) {
  if (int16s_.empty() || channel < 0 || channel >= format_.channelCount) return nullptr;
  return int16s_.data() + channelOffset(channel);
}
const std::int16_t* AudioPcmBuffer::int16ChannelData(int channel) const {
  return const_cast<AudioPcmBuffer*>(this)->int16ChannelData(channel);
}
std::int32_t* AudioPcmBuffer::int32ChannelData(int channel) {
  if (int32s_.empty() || channel < 0 || channel >= format_.channelCount) return nullptr;
  return int32s_.data() + channelOffset(channel);
}
const std::int32_t* AudioPcmBuffer::int32ChannelData(int channel) const {
  return const_cast<AudioPcmBuffer*>(this)->int32ChannelData(channel);
}

// Only the channel is checked, so `frame` must be below the capacity. In interleaved stereo, frame
// 3 of channel 1 is value 1 + 3 * 2 = 7; an Int16 value of 16384 reads as 0.5. A bad channel gives
// 0.
float AudioPcmBuffer::sampleAsFloat(int channel, std::uint32_t frame) const {
  const std::size_t at = std::size_t(frame) * std::size_t(stride());
  if (const float* f = floatChannelData(channel)) return f[at];
  if (const std::int16_t* s = int16ChannelData(channel)) return float(s[at]) / 32768.0f;
  if (const std::int32_t* s = int32ChannelData(channel)) return float(double(s[at]) / 2147483648.0);
  return 0.0f;
}

}  // namespace kelmora
