#pragma once
// Errors of AudioConverter. what() is the description, byte for byte.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

namespace kelmora {

class AudioConverterError : public std::runtime_error {
 public:
  enum class Case {
    conversionFailed,
    sampleBufferCopyFailed,
    failedToCreateConverter,
    failedToCreateBuffer,
    sampleBufferFormatMissing,
    failedToCreateSourceFormat,
  };

  // "Audio conversion failed: " + the underlying description, or "Unknown error".
  static AudioConverterError conversionFailed(const std::optional<std::string>& underlying);
  static AudioConverterError sampleBufferCopyFailed(std::int32_t status);
  static AudioConverterError failedToCreateConverter();
  static AudioConverterError failedToCreateBuffer();
  static AudioConverterError sampleBufferFormatMissing();
  static AudioConverterError failedToCreateSourceFormat();

  Case errorCase() const { return case_; }

 private:
  AudioConverterError(Case c, const std::string& description)
      : std::runtime_error(description), case_(c) {}
  Case case_;
};

}  // namespace kelmora
