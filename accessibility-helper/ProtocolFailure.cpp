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

}  // namespace orvek
