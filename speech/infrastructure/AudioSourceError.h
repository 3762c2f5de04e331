#pragma once
// Errors of AudioSourceFactory: one case, processingFailed, whose description is
// "Processing failed: " + its message. Each message is made by one factory below.

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace kelmora {

class AudioSourceError : public std::runtime_error {
 public:
  static AudioSourceError processingFailed(const std::string& message);

  static AudioSourceError temporaryFileFailed(const std::filesystem::path& path);
  static AudioSourceError unsupportedFormat(const std::string& formatDescription);
  // `kind` is "input" or "output".
  static AudioSourceError allocationFailed(const std::string& kind, std::uint64_t frames);
  static AudioSourceError conversionFailed(const std::string& description);
  static AudioSourceError readFailed(const std::string& description);
  static AudioSourceError missingChannelData();
  static AudioSourceError creationFailed(const std::string& description);
  static AudioSourceError invalidTargetSampleRate(int sampleRate);

  const std::string& message() const { return message_; }

 private:
  explicit AudioSourceError(const std::string& message)
      : std::runtime_error("Processing failed: " + message), message_(message) {}
  std::string message_;
};

}  // namespace kelmora
