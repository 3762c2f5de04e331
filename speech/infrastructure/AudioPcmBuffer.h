#pragma once
// Audio formats and PCM buffers: the form in which callers hand whole blocks of audio to the
// converter and the live audio buffer, and in which the file reader returns what it decodes.
//
//   auto format = *AudioFormat::make(AudioCommonFormat::pcmFormatFloat32, 48000, 2, false);
//   AudioPcmBuffer buffer(format, 4096);              // capacity in frames, length 0
//   std::copy(left, left + n, buffer.floatChannelData(0));
//   buffer.setFrameLength(n);
//
// Layout: a non-interleaved buffer holds one array of `frameCapacity` values per channel; an
// interleaved one holds a single array of `frameCapacity` × channels values, frame by frame,
// reached through channel 0. Only the accessor of the buffer's own sample type gives data; the
// others return null. A buffer is a plain value owned by one thread at a time.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kelmora {

enum class AudioCommonFormat { pcmFormatFloat32, pcmFormatInt16, pcmFormatInt32 };

struct AudioFormat {
  AudioCommonFormat commonFormat = AudioCommonFormat::pcmFormatFloat32;
  double sampleRate = 16000.0;  // Hz
  int channelCount = 1;
  bool interleaved = false;

  // A format, or none when the rate is not a positive finite number or the channel count is
  // not in 1 ... maxChannelCount.
  static std::optional<AudioFormat> make(AudioCommonFormat commonFormat, double sampleRate,
                                         int channelCount, bool interleaved);
  // 32-bit float, one channel, non-interleaved at `sampleRate`; none as make() would.
  static std::optional<AudioFormat> monoFloat(double sampleRate);

  // For example "2 ch, 44100 Hz, Float32, non-inter".
  std::string description() const;

  bool operator==(const AudioFormat&) const = default;

  static constexpr int maxChannelCount = 64;
};

class AudioPcmBuffer {
 public:
  // Zero-filled storage for `frameCapacity` frames; the frame length starts at 0.
  AudioPcmBuffer(const AudioFormat& format, std::uint32_t frameCapacity);

  const AudioFormat& format() const { return format_; }
  std::uint32_t frameCapacity() const { return frameCapacity_; }
  std::uint32_t frameLength() const { return frameLength_; }
  // Clamped to the capacity.
  void setFrameLength(std::uint32_t frames);

  // Distance in values between consecutive frames of one channel: the channel count when
  // interleaved, else 1.
  int stride() const { return format_.interleaved ? format_.channelCount : 1; }

  float* floatChannelData(int channel);
  const float* floatChannelData(int channel) const;
  std::int16_t* int16ChannelData(int channel);
  const std::int16_t* int16ChannelData(int channel) const;
  std::int32_t* int32ChannelData(int channel);
  const std::int32_t* int32ChannelData(int channel) const;

  // Sample `frame` of `channel` as a float in [-1, 1) whatever the sample type
  // (integers are divided by 2^15 or 2^31).
  float sampleAsFloat(int channel, std::uint32_t frame) const;

 private:
  std::size_t channelOffset(int channel) const;

  AudioFormat format_;
  std::uint32_t frameCapacity_;
  std::uint32_t frameLength_ = 0;
  std::vector<float> floats_;
  std::vector<std::int16_t> int16s_;
  std::vector<std::int32_t> int32s_;
};

}  // namespace kelmora
