#pragma once
// The speaker diarizer's error. Each case has a fixed description; `processingFailed` adds a
// message of its own.

#include <stdexcept>
#include <string>

namespace kelmora {

class DiarizerError : public std::runtime_error {
 public:
  enum class Kind {
    processingFailed,
    notInitialized,
    modelDownloadFailed,
    modelCompilationFailed,
    embeddingExtractionFailed,
    invalidAudioData,
    memoryAllocationFailed,
    invalidArrayBounds,
  };

  static DiarizerError processingFailed(const std::string& message);  // "Processing failed: " + message
  static DiarizerError notInitialized();
  static DiarizerError modelDownloadFailed();
  static DiarizerError modelCompilationFailed();
  static DiarizerError embeddingExtractionFailed();
  static DiarizerError invalidAudioData();
  static DiarizerError memoryAllocationFailed();
  static DiarizerError invalidArrayBounds();

  Kind kind() const { return kind_; }

 private:
  DiarizerError(Kind kind, const std::string& description)
      : std::runtime_error(description), kind_(kind) {}
  Kind kind_;
};

}  // namespace kelmora
