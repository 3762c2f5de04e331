// The one-shot inspector mode and the usage text.
#include <algorithm>

#include <unistd.h>

#include "accessibility-helper/AccessibilityService.h"
#include "accessibility-helper/JsonLine.h"
#include "accessibility-helper/RequestValues.h"
#include "platform/desktop/Desktop.h"

namespace orvek {

const char* const kUsageText =
    "Orvek macOS Accessibility helper\n"
    "\n"
    "Persistent protocol (default): send one JSON request per stdin line and read one JSON "
    "response per stdout line.\n"
    "Commands: permission, inspect, action, ocr, ping.\n"
    "\n"
    "Inspector:\n"
    "  orvek-accessibility --inspect [--prompt] [--scope window|application]\n"
    "                        [--max-depth N] [--max-nodes N] [--no-values]";

namespace {

// The argument after the first one equal to `flag`; none when absent or last.
const std::string* argumentAfter(const std::vector<std::string>& arguments, const char* flag) {
  auto it = std::find(arguments.begin(), arguments.end(), flag);
  if (it == arguments.end() || it + 1 == arguments.end()) return nullptr;
  return &*(it + 1);
}

bool has(const std::vector<std::string>& arguments, const char* flag) {
  return std::find(arguments.begin(), arguments.end(), flag) != arguments.end();
}

}  // namespace

// The command line becomes an ordinary "inspect" request that goes through
// AccessibilityService::handle, so the flags below only overwrite the defaults set here. Arguments
// that match no flag are ignored.
int runInspector(const std::vector<std::string>& arguments) {
  nlohmann::json request = {{"id", "cli-inspect"}, {"command", "inspect"}, {"scope", "window"},
                            {"maxDepth", 12},      {"maxNodes", 1500},    {"includeValues", true},
                            {"promptPermission", has(arguments, "--prompt")}};
  // The scope text goes into the request unchecked; without a following argument "window" stays.
  if (const std::string* scope = argumentAfter(arguments, "--scope")) request["scope"] = *scope;
  for (const char* flag : {"--max-depth", "--max-nodes"}) {
    // Left unset on purpose: n is read only after parseInteger has returned true. A value that
    // does not parse leaves the default in place, so "--max-depth abc" still asks for 12.
    std::int64_t n;
    if (const std::string* v = argumentAfter(arguments, flag); v && parseInteger(*v, n))
      request[std::string(flag) == "--max-depth" ? "maxDepth" : "maxNodes"] = n;
  }
  if (has(arguments, "--no-values")) request["includeValues"] = false;
  AccessibilityService service;
  nlohmann::json response = service.handle(request);
  writeJSONLine(response, true, STDOUT_FILENO);
  desktop::publishState();
  // The exit status follows the response's "ok": 0 when it is true, otherwise 2, with false as the
  // fallback passed in.
  return boolean(member(response, "ok"), false) ? 0 : 2;
}

}  // namespace orvek
