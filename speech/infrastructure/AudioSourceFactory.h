#pragma once
// Makes disk-backed sample sources from audio files: the file is decoded and converted piece
// by piece to mono 32-bit float at a target rate and written to a temporary file, which is
// then memory-mapped, so a recording of any length is never held whole in memory.
//
//   auto [source, seconds] = AudioSourceFactory().makeDiskBackedSource(path, 16000);
//   ... source.copySamples(window, offset, count) ...
//   source.cleanup();                                   // the caller removes the file
//
// The samples equal those of AudioConverter::resampleAudioFile for the same file and rate.
//
// Temporary files live in a private per-user folder, "kelmora-<uid>" under $TMPDIR (or /tmp),
// created with mode 0700 and refused when it is not a real folder owned by this user and closed
// to others; each file, "kelmora-streaming-<UUID>.raw", is created exclusively with mode 0600.
// A creation that fails removes its partial file. Memory for conversion is bounded by a
// 16,384-frame input buffer and the matching output buffer whatever the file's length.

#include <filesystem>

#include "speech/infrastructure/AppLogger.h"
#include "speech/infrastructure/AudioSampleSource.h"
#include "speech/infrastructure/AudioSourceError.h"

namespace kelmora {

class AudioSourceFactory {
 public:
  struct Made {
    DiskBackedAudioSampleSource source;
    double loadDuration;  // seconds spent
  };

  AudioSourceFactory();

  // Throws AudioSourceError.
  Made makeDiskBackedSource(const std::filesystem::path& from, int targetSampleRate) const;

  // The folder temporary sample files go to, created if missing; throws std::system_error
  // when it cannot be made safe.
  static std::filesystem::path temporaryFolder();

 private:
  AppLogger logger_;
};

}  // namespace kelmora
