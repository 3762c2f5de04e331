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

 private:
  std::string code_;
  std::string message_;
  std::optional<nlohmann::json> details_;
};

}  // namespace orvek
