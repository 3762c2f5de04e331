#pragma once
// The accessibility helper's request handler and its modes.
//
//   orvek::AccessibilityService service;
//   nlohmann::json response = service.handle(request);   // never throws
//   orvek::writeJSONLine(response, false, STDOUT_FILENO);
//
// Everything runs on the main thread, one request at a time. Commands read and drive the desktop
// through the desktop stand-in (platform/desktop); every wait goes through its clock.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvek {

class AccessibilityService {
 public:
  // Request object in, response envelope out: "id", "command", "ok", "data" or "error",
  // "timings", "protocolVersion".
  nlohmann::json handle(const nlohmann::json& request);
  // Returns when the process is trusted; else throws ProtocolFailure "permission_denied".
  void requirePermission(const nlohmann::json& request);
};

// Reads request lines from standard input until it ends, answering each on standard output.
void runProtocolService();
// The one-shot inspector: prints the pretty "inspect" envelope; 0 when it is ok, else 2.
int runInspector(const std::vector<std::string>& arguments);
// The usage text, without its final line feed.
extern const char* const kUsageText;

}  // namespace orvek
