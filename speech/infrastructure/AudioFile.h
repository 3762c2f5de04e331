#pragma once
// Reads an audio file of any common container and codec (WAV, FLAC, MP3, AAC/M4A, Ogg, CAF,
// AIFF, ...) as planar 32-bit float frames at the file's own rate and channel count.
//
//   AudioFile file(path);                              // throws AudioFileError
//   AudioPcmBuffer buffer(file.processingFormat(), 16384);
//   while (file.read(buffer, 16384) > 0) use(buffer);
//
// The file is untrusted: only local files and the audio containers above are opened (nothing
// a file names is followed), rates outside minSampleRate ... maxSampleRate or more than
// AudioFormat::maxChannelCount channels are refused, so is a stream whose rate or channel
// count changes midway, and a file whose decoding fails, whose last packet is cut short, or
// that ends before the frame count it declares (PCM and FLAC declare exact counts) fails with
// AudioFileError rather than returning partial audio.
// Memory stays bounded by one decoded packet plus the caller's buffer whatever the file's
// length. One thread at a time.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "speech/infrastructure/AudioPcmBuffer.h"

namespace kelmora {

// Errors of the file reader; what() is the description.
class AudioFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  static AudioFileError cannotOpen(const std::filesystem::path& path, const std::string& reason);
  static AudioFileError noAudioStream(const std::filesystem::path& path);
  static AudioFileError unsupportedFormat(const std::filesystem::path& path,
                                          const std::string& reason);
  static AudioFileError readFailed(const std::filesystem::path& path, const std::string& reason);
  static AudioFileError truncated(const std::filesystem::path& path);
  static AudioFileError wrongBufferFormat();
};

class AudioFile {
 public:
  // Rates outside these bounds are refused: no real recording has them, and a damaged header
  // claiming 1 Hz would make a tiny file resample into hours of audio.
  static constexpr double minSampleRate = 1'000.0;
  static constexpr double maxSampleRate = 1'536'000.0;

  explicit AudioFile(const std::filesystem::path& path);
  ~AudioFile();
  AudioFile(const AudioFile&) = delete;
  AudioFile& operator=(const AudioFile&) = delete;

  // 32-bit float, non-interleaved, at the file's rate and channel count.
  const AudioFormat& processingFormat() const;
  // Frames the file declares (an estimate for some codecs; 0 when unknown). Only a hint for
  // reserving memory: it is never trusted to size anything.
  std::int64_t length() const;
  // Frames handed out so far.
  std::int64_t framePosition() const;

  // Decodes up to min(frames, buffer capacity) frames into `buffer`, which must be in the
  // processing format, and sets its frame length; returns the frames read, 0 at the end.
  // Throws AudioFileError.
  std::uint32_t read(AudioPcmBuffer& buffer, std::uint32_t frames);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kelmora
