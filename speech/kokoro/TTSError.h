#pragma once
// The error of Kokoro synthesis. what() is the description:
//   downloadFailed(s)   "Download failed: " + s
//   corruptedModel(s)   "Model " + s + " is corrupted"
//   modelNotFound(s)    "Model " + s + " not found"
//   processingFailed(s) "Processing failed: " + s

#include <stdexcept>
#include <string>

namespace kelmora {

class TTSError : public std::runtime_error {
 public:
  enum class Kind { downloadFailed, corruptedModel, modelNotFound, processingFailed };

  static TTSError downloadFailed(const std::string& s);
  static TTSError corruptedModel(const std::string& s);
  static TTSError modelNotFound(const std::string& s);
  static TTSError processingFailed(const std::string& s);

  Kind kind() const { return kind_; }
  const std::string& payload() const { return payload_; }

 private:
  TTSError(Kind kind, const std::string& description, std::string payload)
      : std::runtime_error(description), kind_(kind), payload_(std::move(payload)) {}
  Kind kind_;
  std::string payload_;
};

}  // namespace kelmora
