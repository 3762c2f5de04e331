// Request lines of orvek-accessibility, read and answered by the helper's own protocol loop
// against a scene desktop (platform/desktop/SCENE.md): an editor with a window, a text field,
// a button and a list, the pasteboard, and a scheduled change. Answers go to /dev/null. The
// scene is one desktop for the whole process, so what one input does to it (a press, a value
// set, an application activated) is what the next input finds, as in a long-running helper.

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>

#include "accessibility-helper/AccessibilityService.h"
#include "fuzz/FuzzInput.h"
#include "platform/desktop/Desktop.h"

namespace {

constexpr const char* kScene = R"({
  "trusted": true, "trustedAfterPrompt": true, "secureInput": false,
  "uptimeMs": 0, "wallTime": 1800000000,
  "frontmost": 101, "focusedApplication": 101, "pointer": {"x": 5, "y": 5},
  "windowListAvailable": true,
  "applications": [
    {"pid": 101, "bundleIdentifier": "org.example.Editor", "name": "Editor", "policy": "regular",
     "path": "/usr/bin/editor", "executable": "/usr/bin/editor", "activation": "succeeds",
     "element": "app", "schemes": ["https", "mailto"], "messagingTimeout": 6},
    {"pid": 202, "bundleIdentifier": "org.example.Meeting", "name": "Meeting", "policy": "regular",
     "activation": "succeeds", "element": "meet"}
  ],
  "windows": [
    {"pid": 101, "layer": 0, "bounds": {"x": 0, "y": 0, "width": 800, "height": 600},
     "name": "Untitled", "number": 1, "onScreen": true},
    {"pid": 202, "layer": 0, "bounds": {"x": 100, "y": 100, "width": 400, "height": 300},
     "name": "Call", "number": 2, "onScreen": true}
  ],
  "elements": {
    "app": {"attributes": {"AXRole": "AXApplication", "AXTitle": "Editor",
                           "AXFocusedWindow": {"element": "win"}, "AXFocusedUIElement": {"element": "field"},
                           "AXWindows": [{"element": "win"}]},
            "children": ["win"]},
    "win": {"attributes": {"AXRole": "AXWindow", "AXTitle": "Untitled",
                           "AXPosition": {"point": [0, 0]}, "AXSize": {"size": [800, 600]}},
            "settable": ["AXPosition", "AXSize"], "actions": ["AXRaise"], "children": ["field", "b1", "list"]},
    "field": {"pid": 101, "attributes": {"AXRole": "AXTextField", "AXValue": "Dear Sarah Johnson,",
                                         "AXFocused": true, "AXSelectedText": "Sarah",
                                         "AXSelectedTextRange": {"range": [5, 5]},
                                         "AXPosition": {"point": [10, 40]}, "AXSize": {"size": [300, 24]}},
              "settable": ["AXValue", "AXFocused", "AXSelectedTextRange", "AXSelectedText"]},
    "b1": {"attributes": {"AXRole": "AXButton", "AXTitle": "OK", "AXDescription": "Confirm",
                          "AXPosition": {"point": [10, 10]}, "AXSize": {"size": [80, 20]}},
           "actions": ["AXPress"],
           "onAction": {"AXPress": [{"set": {"element": "self", "attribute": "AXTitle", "value": "Pressed"}}]}},
    "list": {"attributes": {"AXRole": "AXList", "AXPosition": {"point": [10, 80]}, "AXSize": {"size": [200, 200]}},
             "actions": ["AXScrollDownByPage"], "children": ["row"]},
    "row": {"attributes": {"AXRole": "AXStaticText", "AXValue": "Item one"}},
    "meet": {"attributes": {"AXRole": "AXApplication", "AXTitle": "Meeting",
                            "AXFocusedWindow": {"element": "call"}}, "children": ["call"]},
    "call": {"attributes": {"AXRole": "AXWindow", "AXTitle": "Call"}, "children": ["mute"]},
    "mute": {"attributes": {"AXRole": "AXButton", "AXTitle": "Mute", "AXPosition": {"point": [120, 120]},
                            "AXSize": {"size": [40, 20]}}, "actions": ["AXPress"]}
  },
  "pasteboard": {"changeCount": 3, "items": [[["public.utf8-plain-text", "hello"]]]},
  "schedule": [{"atMs": 500, "do": [{"frontmost": 202}]}, {"atMs": 900, "do": [{"frontmost": 101}]}]
})";

struct Helper {
  orvek::fuzz::Scratch scratch;
  Helper() {
    const auto scene = scratch.write("scene.json", kScene);
    // The scene, never a desktop the machine has.
    ::setenv("ORVEK_DESKTOP_SCENE", scene.c_str(), 1);
    // No state file: the scene would write its whole log after every line.
    ::unsetenv("ORVEK_DESKTOP_SCENE_STATE");
    ::unsetenv("DISPLAY");
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    desktop::initialize();
    // The answer lines are written straight to standard output's descriptor.
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0 || ::dup2(null, STDOUT_FILENO) != STDOUT_FILENO) std::abort();
    ::close(null);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static Helper helper;
  std::istringstream lines(std::string(reinterpret_cast<const char*>(data), size));
  auto* previous = std::cin.rdbuf(lines.rdbuf());
  orvek::runProtocolService();
  std::cin.rdbuf(previous);
  std::cin.clear();
  return 0;
}
