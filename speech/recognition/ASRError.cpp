/*
 * Builds the recognizer's errors: each factory pairs a kind, for code to branch on, with the
 * finished description that what() returns. The constructor is private, so outside callers go
 * through these factories, which keeps kind and wording in step.
 */
#include "speech/recognition/ASRError.h"

namespace kelmora {

ASRError ASRError::processingFailed(const std::string& message) {
  return {Kind::processingFailed, "ASR processing failed: " + message};
}

ASRError ASRError::unsupportedPlatform(const std::string& message) {
  return {Kind::unsupportedPlatform, message};
}

// The text of the underlying exception is copied into the description, so that exception need not
// outlive the call. Its type is not kept.
ASRError ASRError::streamingConversionFailed(const std::exception& underlying) {
  return {Kind::streamingConversionFailed,
          std::string("Streaming audio conversion failed: ") + underlying.what()};
}

ASRError ASRError::fileAccessFailed(const std::filesystem::path& file,
                                    const std::exception& underlying) {
  return {Kind::fileAccessFailed,
          "Failed to access audio file at " + file.string() + ": " + underlying.what()};
}

ASRError ASRError::notInitialized() {
  return {Kind::notInitialized, "AsrManager not initialized. Call initialize() first."};
}

ASRError ASRError::invalidAudioData() {
  return {Kind::invalidAudioData,
          "Invalid audio data provided. Must be at least 300ms of 16kHz audio."};
}

ASRError ASRError::modelLoadFailed() {
  return {Kind::modelLoadFailed, "Failed to load Parakeet CoreML models."};
}

ASRError ASRError::modelCompilationFailed() {
  return {Kind::modelCompilationFailed,
          "CoreML model compilation failed after recovery attempts."};
}

}  // namespace kelmora
