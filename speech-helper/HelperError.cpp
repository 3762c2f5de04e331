/*
 * Keeps the helper's fixed error sentences in one place. The factories only build the error and
 * return it by value; throwing it is left to the caller, as LocalCleanupEngine does.
 */
#include "speech-helper/HelperError.h"

namespace orvek {

HelperError HelperError::invalidHelperRequest() { return HelperError("Invalid helper request."); }

HelperError HelperError::unknownHelperRequest() { return HelperError("Unknown helper request."); }

HelperError HelperError::invalidTranscriptionRequest() {
  return HelperError("Invalid transcription request.");
}

HelperError HelperError::invalidLocalCleanupRequest() {
  return HelperError("Invalid local cleanup request.");
}

HelperError HelperError::speechModelUnavailable() {
  return HelperError("The local speech model is unavailable.");
}

HelperError HelperError::invalidAudioFormat() {
  return HelperError("The local audio format is invalid.");
}

HelperError HelperError::recordingTooShort() {
  return HelperError("The recording was too short to transcribe locally.");
}

HelperError HelperError::emptyTranscription() {
  return HelperError("The local transcription was empty.");
}

HelperError HelperError::cleanupModelMissing() {
  // Adjacent literals are joined with nothing between them, so the space before the closing quote
  // has to stay.
  return HelperError(
      "The trained Orvek V4 model is missing, incomplete or failed verification. Reinstall it "
      "from Orvek Settings.");
}

// The apostrophes below are U+2019.
HelperError HelperError::cleanupModelNotDownloaded() {
  // The engine's loadLocked() also throws this when no model folder is configured or a file does
  // not match its digest.
  return HelperError("Orvek\u2019s local cleanup model has not finished downloading.");
}

HelperError HelperError::cleanupRuntimeIncomplete() {
  // Comes from the loader of CleanupBackend::standard(), and from loadLocked() when neither the
  // MLX backend nor a metallib file is found.
  return HelperError(
      "Orvek\u2019s local Smart Formatting runtime is incomplete. Rebuild or reinstall Orvek, "
      "then try again.");
}

// Thrown by cleanup() before the model runs, when the finished context JSON is not valid UTF-8.
HelperError HelperError::invalidCleanupContext() {
  return HelperError("Invalid local cleanup context.");
}

HelperError HelperError::unknownFailure() { return HelperError("An unknown error occurred."); }

}  // namespace orvek
