#pragma once
// The speech helper's own error. Its description (what()) is the message the host sees in the
// error answer, byte for byte; every fixed text is made by one factory below.

#include <stdexcept>
#include <string>

namespace orvek {

class HelperError : public std::runtime_error {
 public:
  explicit HelperError(const std::string& message) : std::runtime_error(message) {}

  const char* message() const noexcept { return what(); }

  // Request validation (dispatcher).
  static HelperError invalidHelperRequest();
  static HelperError unknownHelperRequest();
  static HelperError invalidTranscriptionRequest();
  static HelperError invalidLocalCleanupRequest();

  // Speech engine.
  static HelperError speechModelUnavailable();
  static HelperError invalidAudioFormat();
  static HelperError recordingTooShort();
  static HelperError emptyTranscription();

  // Cleanup model.
  static HelperError cleanupModelMissing();
  static HelperError cleanupModelNotDownloaded();
  static HelperError cleanupRuntimeIncomplete();
  static HelperError invalidCleanupContext();

  // A failure that carries no description of its own.
  static HelperError unknownFailure();
};

}  // namespace orvek
