/*
 * Builds each error from a kind, the caller's raw message and a prefixed description. The
 * description goes to the runtime_error base, while kind and raw message are stored beside it, so
 * a handler can branch on the kind without parsing text.
 */
#include "speech/diarization-offline/OfflineDiarizationError.h"

namespace kelmora {

OfflineDiarizationError OfflineDiarizationError::modelNotLoaded(const std::string& message) {
  return {Kind::modelNotLoaded, message, "Model not loaded: " + message};
}
OfflineDiarizationError OfflineDiarizationError::invalidConfiguration(const std::string& message) {
  return {Kind::invalidConfiguration, message, "Invalid configuration: " + message};
}
OfflineDiarizationError OfflineDiarizationError::invalidBatchSize(const std::string& message) {
  return {Kind::invalidBatchSize, message, "Invalid batch size: " + message};
}
OfflineDiarizationError OfflineDiarizationError::processingFailed(const std::string& message) {
  return {Kind::processingFailed, message, "Processing failed: " + message};
}
OfflineDiarizationError OfflineDiarizationError::exportFailed(const std::string& message) {
  return {Kind::exportFailed, message, "Failed to export data: " + message};
}
// Takes no message, so the fixed description is the only text it carries.
OfflineDiarizationError OfflineDiarizationError::noSpeechDetected() {
  return {Kind::noSpeechDetected, "", "No speech detected in audio"};
}

}  // namespace kelmora
