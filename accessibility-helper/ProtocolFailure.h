#pragma once
// The accessibility helper's error value: every expected failure of a command is thrown as a
// ProtocolFailure and answered as {"code", "message", "details"?}. Fixed texts are made only by
// the factories below (defined in ProtocolFailure.cpp).

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace orvek {

class ProtocolFailure : public std::runtime_error {
 public:
  ProtocolFailure(std::string code, std::string message,
                  std::optional<nlohmann::json> details = std::nullopt);

  const std::string& code() const { return code_; }
  const std::string& message() const { return message_; }
  const std::optional<nlohmann::json>& details() const { return details_; }
  // {"code", "message"} and "details" only when present.
  nlohmann::json json() const;

  static ProtocolFailure invalidJson(const std::string& parserError);
  static ProtocolFailure notAnObject();
  static ProtocolFailure unsupportedCommand(const std::string& command);
  static ProtocolFailure permissionDenied(bool promptRequested);
  static ProtocolFailure noActiveApplication();
  static ProtocolFailure activeApplicationUnavailable(const std::string& axError);
  static ProtocolFailure applicationUnavailable(std::int64_t requestedPid);
  // Redaction, text insertion and selected text.
  static ProtocolFailure processTextTooLong();
  static ProtocolFailure invalidText();
  static ProtocolFailure secureInput();
  static ProtocolFailure noApplication();
  static ProtocolFailure destinationChanged();
  static ProtocolFailure secureField();
  static ProtocolFailure disabledField();
  static ProtocolFailure focusChangedBeforeInsertion();
  static ProtocolFailure clipboardBusy();
  static ProtocolFailure staleSelectionReference(std::int64_t requestedPid, std::int64_t activePid);
  static ProtocolFailure clipboardNotPreserved();
  // File-manager selection; the file name is put between typographic quotation marks.
  static ProtocolFailure finderNotActive();
  static ProtocolFailure noSelectedFile();
  static ProtocolFailure selectionTooLarge();
  static ProtocolFailure noLocalFileURL();
  static ProtocolFailure fileUnavailable(const std::string& fileName);
  static ProtocolFailure notARegularFile(const std::string& fileName);
  // Text recognition.
  static ProtocolFailure ocrRequiresImage();
  static ProtocolFailure imageUndecodable();
  static ProtocolFailure imageUnreadable();
  static ProtocolFailure bitmapUnavailable();
  static ProtocolFailure recognitionFailed(const nlohmann::json& details);
  static ProtocolFailure noTextFound();
  // Process Memory capture.
  static ProtocolFailure invalidCoordinates();
  static ProtocolFailure elementUnavailable(const std::string& axError);
  static ProtocolFailure clickedApplicationUnavailable();

 private:
  std::string code_;
  std::string message_;
  std::optional<nlohmann::json> details_;
};

}  // namespace orvek
