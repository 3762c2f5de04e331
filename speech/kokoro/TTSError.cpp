/*
 * Each factory passes its argument on twice, inside the readable description and bare as the
 * payload, so a caller can get the subject without parsing what().
 */
#include "speech/kokoro/TTSError.h"

namespace kelmora {

TTSError TTSError::downloadFailed(const std::string& s) { return {Kind::downloadFailed, "Download failed: " + s, s}; }
TTSError TTSError::corruptedModel(const std::string& s) { return {Kind::corruptedModel, "Model " + s + " is corrupted", s}; }
TTSError TTSError::modelNotFound(const std::string& s) { return {Kind::modelNotFound, "Model " + s + " not found", s}; }
TTSError TTSError::processingFailed(const std::string& s) {
  return {Kind::processingFailed, "Processing failed: " + s, s};
}

}  // namespace kelmora
