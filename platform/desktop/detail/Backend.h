#pragma once
// The seam between the desktop stand-in's public calls and the desktop behind them. Each public
// call forwards to the one backend chosen at start (Current.cpp): the scene desktop, the
// no-desktop backend, or a real desktop. Backends hand out well-formed UTF-8 only.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop/Accessibility.h"
#include "platform/desktop/Events.h"
#include "platform/desktop/Pasteboard.h"
#include "platform/desktop/Workspace.h"

namespace desktop::detail {

class Backend {
 public:
  virtual ~Backend() = default;

  virtual AXUIElement systemWide() = 0;
  virtual AXUIElement application(pid_t pid) = 0;
  virtual AXError copyAttribute(const AXUIElement& e, std::string_view name, Value& out) = 0;
  virtual AXError attributeNames(const AXUIElement& e, std::vector<std::string>& out) = 0;
  virtual AXError copyMultiple(const AXUIElement& e, const std::vector<std::string>& names,
                               std::vector<Value>& out) = 0;
  virtual AXError attributeCount(const AXUIElement& e, std::string_view name, long& count) = 0;
  virtual AXError copyRange(const AXUIElement& e, std::string_view name, long index, long max,
                            std::vector<Value>& out) = 0;
  virtual AXError isSettable(const AXUIElement& e, std::string_view name, bool& settable) = 0;
  virtual AXError setAttribute(const AXUIElement& e, std::string_view name, const Value& v) = 0;
  virtual AXError actionNames(const AXUIElement& e, std::vector<std::string>& out) = 0;
  virtual AXError performAction(const AXUIElement& e, std::string_view action) = 0;
  virtual AXError elementAtPosition(const AXUIElement& app, CGPoint p, AXUIElement& out) = 0;
  virtual AXError pid(const AXUIElement& e, pid_t& out) = 0;
  virtual AXError setMessagingTimeout(const AXUIElement& e, float seconds) = 0;
  virtual bool trusted(bool prompt) = 0;
  virtual std::string elementName(const AXUIElement& e) = 0;
  virtual std::optional<AXUIElement> elementNamed(const std::string& name) = 0;

  virtual std::optional<std::vector<Value>> windowList(std::uint32_t option) = 0;

  virtual std::vector<NSRunningApplication> runningApplications() = 0;
  // One entry of runningApplications(), for backends that can read it alone.
  virtual std::optional<NSRunningApplication> runningApplication(pid_t pid) {
    for (auto& app : runningApplications())
      if (app.processIdentifier == pid) return app;
    return std::nullopt;
  }
  virtual std::optional<pid_t> frontmostApplication() = 0;
  virtual bool activate(pid_t pid, unsigned options) = 0;
  virtual bool setHidden(pid_t pid, bool hidden) = 0;
  virtual std::optional<std::string> handlerForScheme(const std::string& scheme) = 0;
  // The bundle at a path: none when there is none, else its identifier (which it may lack).
  virtual std::optional<std::optional<std::string>> bundleAt(const std::string&) { return std::nullopt; }

  virtual void post(std::optional<pid_t> target, const CGEvent& event) = 0;
  virtual CGPoint pointer() = 0;
  virtual void warpPointer(CGPoint p) = 0;
  virtual bool secureInput() = 0;

  virtual long pasteboardChangeCount() = 0;
  virtual std::vector<NSPasteboardItem> pasteboardItems() = 0;
  virtual long clearPasteboard() = 0;
  virtual bool writePasteboard(const std::vector<NSPasteboardItem>& items) = 0;
  virtual std::optional<std::string> primarySelection() { return std::nullopt; }

  virtual std::uint64_t uptimeNanoseconds() = 0;
  virtual std::chrono::system_clock::time_point now() = 0;
  virtual void sleep(std::chrono::nanoseconds d) = 0;

  virtual void publishState() {}
  // The descriptor to watch for the desktop's own traffic (-1: none), and its handling.
  virtual int eventDescriptor() { return -1; }
  virtual void handleEvents() {}
};

// The backend in use, opened on first call. Throws DesktopError when the scene is bad.
Backend& backend();

std::unique_ptr<Backend> makeSceneBackend(const std::string& scenePath,
                                          std::optional<std::string> statePath);
std::unique_ptr<Backend> makeNoDesktopBackend();
// The real desktop, or none when the display does not open or the accessibility bus does not
// answer.
std::unique_ptr<Backend> makeLinuxBackend();

}  // namespace desktop::detail
