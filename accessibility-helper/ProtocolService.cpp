// The protocol loop: one request per standard-input line, one response line per non-blank line.
#include <iostream>
#include <string>

#include <unistd.h>

#include "accessibility-helper/AccessibilityService.h"
#include "accessibility-helper/JsonLine.h"
#include "accessibility-helper/ProtocolFailure.h"
#include "accessibility-helper/Workspace.h"
#include "platform/desktop/Desktop.h"
#include "platform/text/Utf8.h"

namespace orvek {

namespace {

void writeUnreadable(const ProtocolFailure& failure) {
  writeJSONLine({{"id", nullptr}, {"command", nullptr}, {"ok", false}, {"error", failure.json()},
                 {"protocolVersion", 1}},
                false, STDOUT_FILENO);
}

// The parser's own words, without the library's bracketed exception tag.
std::string parserDescription(const std::exception& e) {
  std::string text = e.what();
  if (!text.empty() && text[0] == '[') {
    auto close = text.find("] ");
    if (close != std::string::npos) text = text.substr(close + 2);
  }
  return text;
}

}  // namespace

void runProtocolService() {
  AccessibilityService service;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Bytes that are not UTF-8 are repaired as the line is decoded.
    if (!utf8::isValid(line)) line = utf8::repair(line);
    if (trimmed(line).empty()) continue;
    nlohmann::json request;
    try {
      request = nlohmann::json::parse(line);
      // Only an object or an array may stand at the top level; other values are unreadable.
      if (!request.is_object() && !request.is_array())
        throw std::invalid_argument("The top-level value is neither an object nor an array.");
    } catch (const std::exception& e) {
      writeUnreadable(ProtocolFailure::invalidJson(parserDescription(e)));
      desktop::publishState();
      continue;
    }
    if (!request.is_object()) {
      writeUnreadable(ProtocolFailure::notAnObject());
    } else {
      writeJSONLine(service.handle(request), false, STDOUT_FILENO);
    }
    desktop::publishState();
  }
}

}  // namespace orvek
