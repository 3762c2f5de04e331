/*
 * Turns sample arrays, buffers and whole files into mono float samples at the target rate. Arrays
 * and files reach convertBuffer through resampleMono, which wraps them in a mono buffer, while
 * resampleBuffer hands over its buffer as it is. convertBuffer sends three or more channels to
 * linearResample and the others through a Resampler built for that one call. The constructors
 * establish a valid target format and the conversions only read it, so no state passes from one
 * conversion to the next.
 */
#include "speech/infrastructure/AudioConverter.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "speech/infrastructure/detail/Decimal.h"
#include "speech/infrastructure/detail/MonoMix.h"
#include "speech/infrastructure/detail/Resampler.h"

namespace kelmora {

namespace {

// Reading a file reserves room for the length it declares, but never more than this many
// samples up front: the declared length is the file's claim, not a fact.
constexpr std::int64_t kMaxReservedSamples = std::int64_t{1} << 26;
constexpr std::uint32_t kMaxReadValues = 1u << 20;

// Copies channel 0 in one block when its samples are adjacent, otherwise steps by the stride: with
// a stride of 2, frame 3 comes from index 6. A buffer without float data gives an empty result, so
// monoSamples checks for float data before it calls this.
std::vector<float> channelZero(const AudioPcmBuffer& buffer) {
  const float* data = buffer.floatChannelData(0);
  if (data == nullptr || buffer.frameLength() == 0) return {};
  if (buffer.stride() == 1) return {data, data + buffer.frameLength()};
  std::vector<float> out(buffer.frameLength());
  for (std::uint32_t i = 0; i < buffer.frameLength(); ++i) {
    out[i] = data[std::size_t(i) * std::size_t(buffer.stride())];
  }
  return out;
}

}  // namespace

namespace detail {

// With `mix` off, channel 0 stands for the whole buffer. With it on, the channels are summed and
// the sum is scaled once at the end: a stereo frame of 0.6 and 0.2 adds up to 0.8 and becomes 0.4.
std::vector<float> monoSamples(const AudioPcmBuffer& buffer, bool mix) {
  const std::uint32_t frames = buffer.frameLength();
  const int channels = buffer.format().channelCount;
  if (frames == 0) return {};
  if (channels == 1 || !mix) {
    if (buffer.floatChannelData(0) != nullptr) return channelZero(buffer);
    std::vector<float> out(frames);
    for (std::uint32_t i = 0; i < frames; ++i) out[i] = buffer.sampleAsFloat(0, i);
    return out;
  }
  std::vector<float> out(frames, 0.0f);
  for (int c = 0; c < channels; ++c) {
    for (std::uint32_t i = 0; i < frames; ++i) out[i] += buffer.sampleAsFloat(c, i);
  }
  const float scale = 1.0f / float(channels);
  for (float& v : out) v *= scale;
  return out;
}

}  // namespace detail

AudioFormat AudioConverter::defaultTargetFormat() { return *AudioFormat::monoFloat(16000.0); }

AudioConverter::AudioConverter(const std::optional<AudioFormat>& targetFormat, bool debug)
    : logger_("AudioConverter"),
      targetFormat_(targetFormat.value_or(defaultTargetFormat())),
      debug_(debug) {
  // The given format may not have come from make, so its fields go through make again; a
  // combination that make rejects fails here rather than in the middle of a conversion.
  if (!AudioFormat::make(targetFormat_.commonFormat, targetFormat_.sampleRate,
                         targetFormat_.channelCount, targetFormat_.interleaved)) {
    throw AudioConverterError::failedToCreateConverter();
  }
}

AudioConverter::AudioConverter(double sampleRate, bool debug)
    : logger_("AudioConverter"), debug_(debug) {
  auto format = AudioFormat::monoFloat(sampleRate);
  if (!format) throw AudioConverterError::failedToCreateConverter();
  targetFormat_ = *format;
}

std::vector<float> AudioConverter::resample(std::span<const float> samples,
                                            double sampleRate) const {
  if (samples.empty()) return {};
  if (sampleRate == targetFormat_.sampleRate) return {samples.begin(), samples.end()};
  return resampleMono(samples, sampleRate, targetFormat_.sampleRate);
}

std::vector<float> AudioConverter::resampleAudioFile(const std::filesystem::path& path) const {
  AudioFile file(path);
  const AudioFormat& format = file.processingFormat();
  const double rate = format.sampleRate;
  std::vector<float> samples;
  samples.reserve(std::size_t(std::min(file.length(), kMaxReservedSamples)));
  // One second per read (at least 4,096 frames), but never more than kMaxReadValues values
  // however many channels the file has.
  const auto wholeRate = std::uint32_t(rate);
  const std::uint32_t second = wholeRate <= 4096 ? 4096 : wholeRate;
  // At 48,000 Hz stereo the second wins, 48,000 frames against a limit of 524,288; at 192,000 Hz
  // with 8 channels the limit wins and a read takes 131,072 frames.
  const std::uint32_t chunk =
      std::min(second, std::max<std::uint32_t>(4096, kMaxReadValues / std::uint32_t(format.channelCount)));
  AudioPcmBuffer buffer(format, chunk);
  while (file.read(buffer, chunk) > 0) {
    std::vector<float> mono = extractMonoFloat32(buffer);
    samples.insert(samples.end(), mono.begin(), mono.end());
  }
  // Converting each chunk on its own would drain the resampler at every chunk border, so the
  // signal is joined first.
  if (samples.empty() || rate == targetFormat_.sampleRate) return samples;
  return resampleMono(samples, rate, targetFormat_.sampleRate);
}

std::vector<float> AudioConverter::resampleBuffer(const AudioPcmBuffer& buffer) const {
  if (isTargetFormat(buffer.format())) return channelZero(buffer);
  return convertBuffer(buffer, targetFormat_);
}

std::vector<float> AudioConverter::resampleMono(std::span<const float> samples, double from,
                                                double to) const {
  auto source = AudioFormat::monoFloat(from);
  auto destination = AudioFormat::monoFloat(to);
  if (!source || !destination) throw AudioConverterError::failedToCreateSourceFormat();
  // Buffer frame counts are 32-bit, so a longer array is refused before the casts below could
  // wrap.
  if (samples.size() > std::numeric_limits<std::uint32_t>::max()) {
    throw AudioConverterError::failedToCreateBuffer();
  }
  AudioPcmBuffer buffer(*source, std::uint32_t(samples.size()));
  std::copy(samples.begin(), samples.end(), buffer.floatChannelData(0));
  buffer.setFrameLength(std::uint32_t(samples.size()));
  return convertBuffer(buffer, *destination);
}

std::vector<float> AudioConverter::convertBuffer(const AudioPcmBuffer& buffer,
                                                 const AudioFormat& to) const {
  if (buffer.format().channelCount > 2) return linearResample(buffer, to);
  const double from = buffer.format().sampleRate;
  const std::uint32_t frames = buffer.frameLength();
  const double capacity = std::ceil(to.sampleRate / from * double(frames));
  // Written as a negated <= so that a NaN capacity is refused too.
  if (!(capacity <= double(std::numeric_limits<std::uint32_t>::max()))) {
    throw AudioConverterError::failedToCreateBuffer();
  }
  std::vector<float> result;
  result.reserve(std::size_t(capacity));
  const std::vector<float> mono = detail::monoSamples(buffer, to.channelCount == 1);
  detail::Resampler resampler(from, to.sampleRate);
  auto append = [&](const float* s, std::size_t n) { result.insert(result.end(), s, s + n); };
  resampler.process(mono.data(), mono.size(), append);
  // The resampler can still hold the tail of the signal after process, so drain comes second and
  // passes the remaining samples to the same append.
  resampler.drain(append);
  if (debug_) {
    logger_.debug("Audio conversion: " + std::to_string(frames) + " samples → " +
                  std::to_string(result.size()) + " samples, ratio: " +
                  detail::shortestDecimal(double(result.size()) / double(frames)));
  }
  return result;
}

std::vector<float> AudioConverter::linearResample(const AudioPcmBuffer& buffer,
                                                  const AudioFormat& to) const {
  if (buffer.floatChannelData(0) == nullptr) throw AudioConverterError::failedToCreateBuffer();
  const std::vector<float> mono = detail::monoSamples(buffer, true);
  const double from = buffer.format().sampleRate;
  if (from == to.sampleRate) return mono;
  const double ratio = from / to.sampleRate;
  const std::size_t frames = mono.size();
  const auto count = std::size_t(double(frames) / ratio);
  std::vector<float> out(count, 0.0f);
  for (std::size_t i = 0; i < count; ++i) {
    // At 44,100 to 16,000 Hz the ratio is 2.75625, so output 1 lies at 2.75625 and blends 0.24375
    // of sample 2 with 0.75625 of sample 3. When upsampling, the last positions have no right
    // neighbour and repeat the final sample: 4 frames at 8,000 Hz give 8 outputs at 16,000 Hz, and
    // output 7 at position 3.5 takes sample 3.
    const double pos = ratio * double(i);
    const auto k = std::size_t(pos);
    const auto frac = float(pos - double(k));
    if (k + 1 < frames) {
      out[i] = (1.0f - frac) * mono[k] + frac * mono[k + 1];
    } else if (k < frames) {
      out[i] = mono[k];
    }
  }
  if (debug_) {
    logger_.debug("Manual resampling: " + std::to_string(buffer.format().channelCount) +
                  " channels → mono, " + detail::shortestDecimal(from) + "Hz → " +
                  detail::shortestDecimal(to.sampleRate) + "Hz");
  }
  return out;
}

bool AudioConverter::isTargetFormat(const AudioFormat& format) const {
  return format == targetFormat_;
}

std::vector<float> AudioConverter::extractMonoFloat32(const AudioPcmBuffer& buffer) {
  if (buffer.frameLength() == 0) return {};
  return detail::monoSamples(buffer, true);
}

}  // namespace kelmora
