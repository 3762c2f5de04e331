#pragma once
// Makes a Pocket voice from 1 to 30 s of a speaker's audio through the Mimi encoder model, and
// saves and loads such voices (raw little-endian floats, 1,024 per frame, 1 to 250 frames).
//
//   auto voice = PocketTtsVoiceCloner::cloneVoice(std::filesystem::path("me.wav"), *encoder);
//   PocketTtsVoiceCloner::saveVoice(voice, "me.bin");      // temporary file, then renamed
//
// Failures: PocketTTSError.processingFailed with the texts below, or the errors of the file
// system and of the model. No shared state.

#include <filesystem>
#include <vector>

#include "platform/coreml/MLModel.h"
#include "speech/pocket/PocketTtsConstants.h"

namespace kelmora {

class PocketTtsVoiceCloner {
 public:
  PocketTtsVoiceCloner() = delete;

  static constexpr int sampleRate = 24000;
  static constexpr int frameSize = 1920;
  static constexpr int maxVoiceFrames = 250;
  static constexpr double minDurationSeconds = 1.0;
  static constexpr double maxDurationSeconds = 30.0;

  // Any audio file, converted to 24,000 Hz mono.
  static PocketTtsVoiceData cloneVoice(const std::filesystem::path& audioFile, const coreml::MLModel& encoder);
  // Mono samples at 24,000 Hz. The encoder's "conditioning" must be [1, F, 1024] float32 or
  // float16; F is capped at 250 frames.
  static PocketTtsVoiceData cloneVoice(const std::vector<float>& samples, const coreml::MLModel& encoder);
  // Written to a temporary file beside `file` and renamed over it: a failure leaves an existing
  // file as it was.
  static void saveVoice(const PocketTtsVoiceData& voice, const std::filesystem::path& file);
  static PocketTtsVoiceData loadVoice(const std::filesystem::path& file);

  static std::vector<float> loadAudio(const std::filesystem::path& file);
};

}  // namespace kelmora
