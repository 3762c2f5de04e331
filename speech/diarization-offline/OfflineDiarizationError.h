#pragma once
// The offline diarization pipeline's error. what() is the description, byte for byte.

#include <stdexcept>
#include <string>

namespace kelmora {

class OfflineDiarizationError : public std::runtime_error {
 public:
  enum class Kind {
    modelNotLoaded,
    invalidConfiguration,
    invalidBatchSize,
    processingFailed,
    exportFailed,
    noSpeechDetected,
  };

  Kind kind() const { return kind_; }
  // The payload of the case; empty for noSpeechDetected.
  const std::string& message() const { return message_; }
  // The description, as what() gives it.
  std::string errorDescription() const { return what(); }

  // "Model not loaded: <message>"
  static OfflineDiarizationError modelNotLoaded(const std::string& message);
  // "Invalid configuration: <message>"
  static OfflineDiarizationError invalidConfiguration(const std::string& message);
  // "Invalid batch size: <message>"
  static OfflineDiarizationError invalidBatchSize(const std::string& message);
  // "Processing failed: <message>"
  static OfflineDiarizationError processingFailed(const std::string& message);
  // "Failed to export data: <message>"
  static OfflineDiarizationError exportFailed(const std::string& message);
  // "No speech detected in audio"
  static OfflineDiarizationError noSpeechDetected();

 private:
  OfflineDiarizationError(Kind kind, std::string message, const std::string& description)
      : std::runtime_error(description), kind_(kind), message_(std::move(message)) {}
  Kind kind_;
  std::string message_;
};

}  // namespace kelmora
