/*
 * Builds each conversion error as a pair of a case, which code can branch on, and a ready-made
 * description that becomes what(). The factories return the error rather than throw it, so the
 * throw stands at the call site.
 */
#include "speech/infrastructure/AudioConverterError.h"

namespace kelmora {

// Only an absent description becomes "Unknown error"; a present but empty one leaves the text
// ending after the colon.
AudioConverterError AudioConverterError::conversionFailed(
    const std::optional<std::string>& underlying) {
  return {Case::conversionFailed, "Audio conversion failed: " + underlying.value_or("Unknown error")};
}
AudioConverterError AudioConverterError::sampleBufferCopyFailed(std::int32_t status) {
  return {Case::sampleBufferCopyFailed,
          "Failed to copy samples from CMSampleBuffer (status: " + std::to_string(status) + ")"};
}
AudioConverterError AudioConverterError::failedToCreateConverter() {
  return {Case::failedToCreateConverter, "Failed to create audio converter"};
}
AudioConverterError AudioConverterError::failedToCreateBuffer() {
  return {Case::failedToCreateBuffer, "Failed to create conversion buffer"};
}
AudioConverterError AudioConverterError::sampleBufferFormatMissing() {
  return {Case::sampleBufferFormatMissing,
          "Sample buffer is missing a valid audio format description."};
}
AudioConverterError AudioConverterError::failedToCreateSourceFormat() {
  return {Case::failedToCreateSourceFormat,
          "Failed to create a source audio format description for CMSampleBuffer."};
}

}  // namespace kelmora
