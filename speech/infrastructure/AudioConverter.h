#pragma once
// Converts audio from sample arrays, PCM buffers and audio files into one channel of 32-bit
// float samples at the converter's target format, by default mono at 16,000 Hz (what the
// recognizers take).
//
//   AudioConverter converter;                                  // 16 kHz mono float
//   std::vector<float> a = converter.resample(samples, 44100);
//   std::vector<float> b = converter.resampleAudioFile("meeting.m4a");
//
// Sources with one or two channels go through the very-high-quality resampler; two channels
// are mixed to mono as their mean. For n input frames the resampler gives n × target ÷ source
// rate samples rounded to the nearest integer, and a conversion fed piece by piece gives the
// same samples as one fed whole (AudioSourceFactory relies on it).
// Sources with three or more channels are averaged and linearly interpolated instead.
//
// A converter is immutable: calls from several threads are independent, and each builds and
// frees its own resampler. Failures throw AudioConverterError, except those of reading a file,
// which throw AudioFileError unchanged.
//
// Media sample buffers of the original platform have no counterpart here, so the entry points
// taking them are not provided; their error cases are kept for callers that report them.

#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "speech/infrastructure/AppLogger.h"
#include "speech/infrastructure/AudioConverterError.h"
#include "speech/infrastructure/AudioFile.h"
#include "speech/infrastructure/AudioPcmBuffer.h"

namespace kelmora {

class AudioConverter {
 public:
  // 32-bit float, 1 channel, non-interleaved, 16,000 Hz.
  static AudioFormat defaultTargetFormat();

  // Without a target format, the default one. With `debug`, each conversion writes one
  // debug-level summary line.
  explicit AudioConverter(const std::optional<AudioFormat>& targetFormat = std::nullopt,
                          bool debug = false);
  // Mono float at `sampleRate`; a rate that is not positive and finite throws
  // AudioConverterError::failedToCreateConverter().
  explicit AudioConverter(double sampleRate, bool debug = false);

  const AudioFormat& targetFormat() const { return targetFormat_; }

  // Mono samples at `sampleRate` to the target rate. Empty input gives an empty result and a
  // rate equal to the target's gives the input unchanged.
  std::vector<float> resample(std::span<const float> samples, double sampleRate) const;

  // Reads the whole file, mixes it to mono at the file's rate one second at a time, then
  // resamples it once to the target rate. For files too long to hold decoded, use
  // AudioSourceFactory.
  std::vector<float> resampleAudioFile(const std::filesystem::path& path) const;

  // Channel 0 of the buffer converted to the target format; a copy when it already is in it.
  std::vector<float> resampleBuffer(const AudioPcmBuffer& buffer) const;

 private:
  std::vector<float> resampleMono(std::span<const float> samples, double from, double to) const;
  std::vector<float> convertBuffer(const AudioPcmBuffer& buffer, const AudioFormat& to) const;
  std::vector<float> linearResample(const AudioPcmBuffer& buffer, const AudioFormat& to) const;
  bool isTargetFormat(const AudioFormat& format) const;
  static std::vector<float> extractMonoFloat32(const AudioPcmBuffer& buffer);

  AppLogger logger_;
  AudioFormat targetFormat_;
  bool debug_;
};

}  // namespace kelmora
