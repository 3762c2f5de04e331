#pragma once
// The accessibility helper's request handler and its modes.
//
//   orvek::AccessibilityService service;
//   nlohmann::json response = service.handle(request);   // never throws
//   orvek::writeJSONLine(response, false, STDOUT_FILENO);
//
// Everything runs on the main thread, one request at a time. Commands read and drive the desktop
// through the desktop stand-in (platform/desktop); every wait goes through its clock.

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "accessibility-helper/MeetingControl.h"

namespace orvek {

class AccessibilityService {
 public:
  // Request object in, response envelope out: "id", "command", "ok", "data" or "error",
  // "timings", "protocolVersion".
  nlohmann::json handle(const nlohmann::json& request);
  // Returns when the process is trusted; else throws ProtocolFailure "permission_denied".
  void requirePermission(const nlohmann::json& request);

  // The meeting commands (MeetingControl.cpp), each behind its permission gate but
  // "meetingRestore": the data objects of the answers, or a ProtocolFailure.
  nlohmann::json meetingShortcut(const nlohmann::json& request);
  nlohmann::json meetingFocus(const nlohmann::json& request);
  nlohmann::json meetingRestore(const nlohmann::json& request);
  nlohmann::json meetingClick(const nlohmann::json& request);

  // The focus sessions "meetingFocus" opened and "meetingRestore" has not closed yet, by their
  // upper-case UUID: the only state kept from one request to the next.
  std::map<std::string, MeetingFocusSession> meetingFocusSessions;
};

// Reads request lines from standard input until it ends, answering each on standard output.
void runProtocolService();
// The one-shot inspector: prints the pretty "inspect" envelope; 0 when it is ok, else 2.
int runInspector(const std::vector<std::string>& arguments);
// The usage text, without its final line feed.
extern const char* const kUsageText;

}  // namespace orvek
