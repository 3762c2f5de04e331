// An audio file of any container the reader accepts (WAV, FLAC, MP3, AAC/M4A, Ogg, CAF, AIFF,
// ...; the reader tells them apart by content), read and resampled to 16 kHz mono as a
// transcription of a file is.

#include <cstddef>
#include <cstdint>
#include <exception>

#include "fuzz/FuzzInput.h"
#include "speech/infrastructure/AudioConverter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static const orvek::fuzz::Scratch scratch;
  static const kelmora::AudioConverter converter;
  auto path = scratch.write("recording", data, size);
  try {
    converter.resampleAudioFile(path);
  } catch (const std::exception&) {
  }
  return 0;
}
