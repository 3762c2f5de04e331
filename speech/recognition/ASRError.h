#pragma once
// The recognizer's error. what() is the description the host sees, byte for byte.

#include <filesystem>
#include <stdexcept>
#include <string>

namespace kelmora {

class ASRError : public std::runtime_error {
 public:
  enum class Kind {
    processingFailed,
    unsupportedPlatform,
    streamingConversionFailed,
    fileAccessFailed,
    notInitialized,
    invalidAudioData,
    modelLoadFailed,
    modelCompilationFailed,
  };

  Kind kind() const { return kind_; }

  // "ASR processing failed: <message>"
  static ASRError processingFailed(const std::string& message);
  // "<message>"
  static ASRError unsupportedPlatform(const std::string& message);
  // "Streaming audio conversion failed: <underlying description>"
  static ASRError streamingConversionFailed(const std::exception& underlying);
  // "Failed to access audio file at <path>: <underlying description>"
  static ASRError fileAccessFailed(const std::filesystem::path& file,
                                   const std::exception& underlying);
  static ASRError notInitialized();
  static ASRError invalidAudioData();
  static ASRError modelLoadFailed();
  static ASRError modelCompilationFailed();

 private:
  ASRError(Kind kind, const std::string& description)
      : std::runtime_error(description), kind_(kind) {}
  Kind kind_;
};

}  // namespace kelmora
