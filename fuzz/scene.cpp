// A scene file of the desktop stand-in (platform/desktop/SCENE.md), opened as
// ORVEK_DESKTOP_SCENE opens it, then read the way the accessibility helper reads a desktop:
// the applications, their element trees (bounded) with every attribute and action, the window
// list and the pasteboard; each element's first action is performed, virtual time is moved on
// so that scheduled changes fire, and the state file is written.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "fuzz/FuzzInput.h"
#include "platform/desktop/Windows.h"
#include "platform/desktop/detail/Backend.h"

namespace {

using desktop::AXUIElement;
using desktop::Value;

struct Walk {
  desktop::detail::Backend& backend;
  int budget = 400;  // elements visited per input

  void visit(const AXUIElement& element, int depth) {
    if (depth > 6 || --budget < 0) return;
    std::vector<std::string> names;
    if (backend.attributeNames(element, names) != desktop::kAXErrorSuccess) return;
    std::vector<Value> values;
    backend.copyMultiple(element, names, values);
    long count = 0;
    backend.attributeCount(element, "AXChildren", count);
    std::vector<Value> range;
    backend.copyRange(element, "AXChildren", 0, 8, range);
    for (const auto& name : names) {
      Value value;
      if (backend.copyAttribute(element, name, value) != desktop::kAXErrorSuccess) continue;
      bool settable = false;
      backend.isSettable(element, name, settable);
      follow(value, depth);
    }
    std::vector<std::string> actions;
    if (backend.actionNames(element, actions) == desktop::kAXErrorSuccess && !actions.empty())
      backend.performAction(element, actions.front());
    backend.elementName(element);
  }

  void follow(const Value& value, int depth) {
    if (value.kind() == desktop::CFTypeKind::element) {
      visit(value.element(), depth + 1);
    } else if (value.kind() == desktop::CFTypeKind::array) {
      for (const auto& member : value.array()) follow(member, depth);
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static const orvek::fuzz::Scratch scratch;
  const auto scene = scratch.write("scene.json", data, size);
  try {
    auto backend = desktop::detail::makeSceneBackend(scene.string(), (scratch.path() / "state.json").string());
    Walk walk{*backend};
    backend->trusted(false);
    walk.visit(backend->systemWide(), 0);
    for (const auto& app : backend->runningApplications()) {
      const auto element = backend->application(app.processIdentifier);
      walk.visit(element, 0);
      AXUIElement hit;
      backend->elementAtPosition(element, {10, 10}, hit);
    }
    backend->windowList(desktop::kCGWindowListOptionOnScreenOnly | desktop::kCGWindowListExcludeDesktopElements);
    backend->pasteboardItems();
    backend->frontmostApplication();
    backend->sleep(std::chrono::seconds(5));
    backend->runningApplications();
    backend->publishState();
  } catch (const std::exception&) {
  }
  return 0;
}
