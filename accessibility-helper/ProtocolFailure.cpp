#include "accessibility-helper/ProtocolFailure.h"

namespace orvek {

ProtocolFailure::ProtocolFailure(std::string code, std::string message,
                                 std::optional<nlohmann::json> details)
    : std::runtime_error(message),
      code_(std::move(code)),
      message_(std::move(message)),
      details_(std::move(details)) {}

nlohmann::json ProtocolFailure::json() const {
  nlohmann::json j = {{"code", code_}, {"message", message_}};
  if (details_) j["details"] = *details_;
  return j;
}

ProtocolFailure ProtocolFailure::invalidJson(const std::string& parserError) {
  return {"invalid_json", "Each input line must be one valid JSON object.",
          nlohmann::json{{"parserError", parserError}}};
}

ProtocolFailure ProtocolFailure::notAnObject() {
  return {"invalid_json", "Each input line must be one JSON object."};
}

ProtocolFailure ProtocolFailure::unsupportedCommand(const std::string& command) {
  return {"unsupported_command", "Expected a supported Orvek accessibility command.",
          nlohmann::json{{"command", command}}};
}

ProtocolFailure ProtocolFailure::permissionDenied(bool promptRequested) {
  return {"permission_denied",
          "Accessibility permission is required before inspecting or controlling another "
          "application.",
          nlohmann::json{{"promptRequested", promptRequested},
                         {"instructions",
                          "Enable Orvek Accessibility in System Settings \u2192 Privacy & "
                          "Security \u2192 Accessibility."}}};
}

ProtocolFailure ProtocolFailure::noActiveApplication() {
  return {"no_active_application",
          "macOS did not report a focused application. Activate a window and try again."};
}

ProtocolFailure ProtocolFailure::activeApplicationUnavailable(const std::string& axError) {
  return {"active_application_unavailable",
          "The focused application's process identifier could not be read.",
          nlohmann::json{{"axError", axError}}};
}

ProtocolFailure ProtocolFailure::applicationUnavailable(std::int64_t requestedPid) {
  return {"application_unavailable", "The requested application is no longer running.",
          nlohmann::json{{"requestedPid", requestedPid}}};
}

ProtocolFailure ProtocolFailure::processTextTooLong() {
  return {"invalid_request", "Process text must contain at most 10,000 characters."};
}

ProtocolFailure ProtocolFailure::invalidText() { return {"invalid_text", "No text to insert."}; }

ProtocolFailure ProtocolFailure::secureInput() {
  return {"secure_input", "macOS Secure Input is active. Click a non-password field and try again."};
}

ProtocolFailure ProtocolFailure::noApplication() {
  return {"no_application", "Activate the destination app and try again."};
}

ProtocolFailure ProtocolFailure::destinationChanged() {
  return {"target_changed", "The destination app changed."};
}

ProtocolFailure ProtocolFailure::secureField() { return {"secure_field", "Protected field."}; }

ProtocolFailure ProtocolFailure::disabledField() { return {"not_editable", "Disabled field."}; }

ProtocolFailure ProtocolFailure::focusChangedBeforeInsertion() {
  return {"target_changed", "Focus changed before insertion."};
}

ProtocolFailure ProtocolFailure::clipboardBusy() {
  return {"clipboard_busy", "Cannot preserve the current clipboard."};
}

ProtocolFailure ProtocolFailure::staleSelectionReference(std::int64_t requestedPid,
                                                         std::int64_t activePid) {
  return {"stale_reference",
          "The active application changed before the selected text could be read.",
          nlohmann::json{{"requestedPid", requestedPid}, {"activePid", activePid}}};
}

ProtocolFailure ProtocolFailure::clipboardNotPreserved() {
  return {"selection_unavailable", "Cannot preserve the current clipboard."};
}

ProtocolFailure ProtocolFailure::finderNotActive() {
  return {"finder_not_active", "Select files in Finder before starting this Voice Action."};
}

ProtocolFailure ProtocolFailure::noSelectedFile() {
  return {"selection_unavailable",
          "Finder did not expose a selected file. Select the files and try again."};
}

ProtocolFailure ProtocolFailure::selectionTooLarge() {
  return {"selection_too_large", "Voice Actions support up to 200 selected files at once."};
}

ProtocolFailure ProtocolFailure::noLocalFileURL() {
  return {"unsupported_file", "One selected Finder item did not expose a local file URL."};
}

ProtocolFailure ProtocolFailure::fileUnavailable(const std::string& fileName) {
  return {"file_unavailable", "Finder could not read metadata for \u201c" + fileName + "\u201d."};
}

ProtocolFailure ProtocolFailure::notARegularFile(const std::string& fileName) {
  return {"unsupported_file", "\u201c" + fileName + "\u201d is not a regular local file."};
}

ProtocolFailure ProtocolFailure::ocrRequiresImage() {
  return {"invalid_request", "ocr requires imageBase64 or an absolute imagePath."};
}

ProtocolFailure ProtocolFailure::imageUndecodable() {
  return {"image_unavailable", "The in-memory screen image could not be decoded."};
}

ProtocolFailure ProtocolFailure::imageUnreadable() {
  return {"image_unavailable", "The selected screen image could not be read."};
}

ProtocolFailure ProtocolFailure::bitmapUnavailable() {
  return {"image_unavailable", "The selected screen image could not be decoded."};
}

ProtocolFailure ProtocolFailure::recognitionFailed(const nlohmann::json& details) {
  return {"recognition_failed", "macOS could not recognise text in that selection.", details};
}

ProtocolFailure ProtocolFailure::noTextFound() {
  return {"no_text_found",
          "No readable text was found in that selection. Try a tighter or larger area."};
}

ProtocolFailure ProtocolFailure::invalidCoordinates() {
  return {"invalid_request", "elementAtPoint requires finite x and y coordinates."};
}

ProtocolFailure ProtocolFailure::elementUnavailable(const std::string& axError) {
  return {"element_unavailable", "macOS could not identify the control at that click position.",
          nlohmann::json{{"axError", axError}}};
}

ProtocolFailure ProtocolFailure::clickedApplicationUnavailable() {
  return {"application_unavailable", "The clicked application's identity could not be read."};
}

}  // namespace orvek
