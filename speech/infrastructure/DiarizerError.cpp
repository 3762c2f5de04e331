/*
 * Pairs each failure kind with its what() text. The constructor is private, so these factories are
 * the way to make a fresh error, and kind and text stay in step; a new kind needs a factory here.
 * The braced returns rely on that constructor not being explicit. Only processingFailed carries
 * text from its caller.
 */
#include "speech/infrastructure/DiarizerError.h"

namespace kelmora {

DiarizerError DiarizerError::processingFailed(const std::string& message) {
  return {Kind::processingFailed, "Processing failed: " + message};
}
DiarizerError DiarizerError::notInitialized() {
  return {Kind::notInitialized, "Diarization system not initialized. Call initialize() first."};
}
DiarizerError DiarizerError::modelDownloadFailed() {
  return {Kind::modelDownloadFailed, "Failed to download required models."};
}
DiarizerError DiarizerError::modelCompilationFailed() {
  return {Kind::modelCompilationFailed, "Failed to compile CoreML models."};
}
DiarizerError DiarizerError::embeddingExtractionFailed() {
  return {Kind::embeddingExtractionFailed, "Failed to extract speaker embedding from audio."};
}
DiarizerError DiarizerError::invalidAudioData() {
  return {Kind::invalidAudioData, "Invalid audio data provided."};
}
DiarizerError DiarizerError::memoryAllocationFailed() {
  return {Kind::memoryAllocationFailed, "Failed to allocate ANE-aligned memory."};
}
DiarizerError DiarizerError::invalidArrayBounds() {
  return {Kind::invalidArrayBounds, "Array bounds exceeded for zero-copy view."};
}

}  // namespace kelmora
