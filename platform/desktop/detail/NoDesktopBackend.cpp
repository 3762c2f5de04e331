// A machine without a desktop: the process is not trusted, nothing runs, there are no windows,
// the pasteboard is empty and events go nowhere. Time is the real monotonic clock.
#include <thread>

#include "platform/desktop/detail/Backend.h"

namespace desktop::detail {

namespace {

// Answers the backend interface on a machine with no desktop to talk to. Attribute, action and
// hit-test calls return kAXErrorAPIDisabled and leave their output arguments alone. Handles can
// still be made: an application's handle carries its pid in the token, so pid and elementName can
// read it back later. The one piece of state is an in-memory pasteboard with its change count,
// which starts empty and then serves what has been written to it.
class NoDesktopBackend : public Backend {
 public:
  AXUIElement systemWide() override { return AXUIElement(1, 1); }
  // The token is the pid plus 2, which keeps it clear of token 1, the system-wide element: pid 100
  // gives 102, and pid() takes the 2 off again.
  AXUIElement application(pid_t pid) override {
    return AXUIElement(2 + static_cast<std::uint32_t>(pid), static_cast<std::uint32_t>(pid) * 31 + 7);
  }
  AXError copyAttribute(const AXUIElement&, std::string_view, Value&) override {
    return kAXErrorAPIDisabled;
  }
  AXError attributeNames(const AXUIElement&, std::vector<std::string>&) override {
    return kAXErrorAPIDisabled;
  }
  AXError copyMultiple(const AXUIElement&, const std::vector<std::string>&,
                       std::vector<Value>&) override {
    return kAXErrorAPIDisabled;
  }
  AXError attributeCount(const AXUIElement&, std::string_view, long&) override {
    return kAXErrorAPIDisabled;
  }
  AXError copyRange(const AXUIElement&, std::string_view, long, long, std::vector<Value>&) override {
    return kAXErrorAPIDisabled;
  }
  AXError isSettable(const AXUIElement&, std::string_view, bool&) override {
    return kAXErrorAPIDisabled;
  }
  AXError setAttribute(const AXUIElement&, std::string_view, const Value&) override {
    return kAXErrorAPIDisabled;
  }
  AXError actionNames(const AXUIElement&, std::vector<std::string>&) override {
    return kAXErrorAPIDisabled;
  }
  AXError performAction(const AXUIElement&, std::string_view) override {
    return kAXErrorAPIDisabled;
  }
  AXError elementAtPosition(const AXUIElement&, CGPoint, AXUIElement&) override {
    return kAXErrorAPIDisabled;
  }
  AXError pid(const AXUIElement& e, pid_t& out) override {
    // The system-wide element belongs to no process, so it is refused and out stays untouched.
    if (e.token() < 2) return kAXErrorIllegalArgument;
    out = static_cast<pid_t>(e.token() - 2);
    return kAXErrorSuccess;
  }
  AXError setMessagingTimeout(const AXUIElement&, float) override { return kAXErrorSuccess; }
  bool trusted(bool) override { return false; }
  std::string elementName(const AXUIElement& e) override {
    if (e.token() == 1) return "system-wide";
    return "app:" + std::to_string(e.token() - 2);
  }
  std::optional<AXUIElement> elementNamed(const std::string& name) override {
    if (name == "system-wide") return systemWide();
    return std::nullopt;
  }
  // An empty list says that the query worked and found no windows; nullopt would say that there is
  // no list to be had.
  std::optional<std::vector<Value>> windowList(std::uint32_t) override {
    return std::vector<Value>{};
  }
  std::vector<NSRunningApplication> runningApplications() override { return {}; }
  std::optional<pid_t> frontmostApplication() override { return std::nullopt; }
  bool activate(pid_t, unsigned) override { return false; }
  bool setHidden(pid_t, bool) override { return false; }
  std::optional<std::string> handlerForScheme(const std::string&) override { return std::nullopt; }
  void post(std::optional<pid_t>, const CGEvent&) override {}
  CGPoint pointer() override { return {}; }
  void warpPointer(CGPoint) override {}
  bool secureInput() override { return false; }
  long pasteboardChangeCount() override { return changeCount_; }
  std::vector<NSPasteboardItem> pasteboardItems() override { return items_; }
  // Counts a change even when there was nothing to remove.
  long clearPasteboard() override {
    items_.clear();
    return ++changeCount_;
  }
  // Appends to the items already held, so a caller that wants to replace them clears first, and
  // the two calls together move the count by two.
  bool writePasteboard(const std::vector<NSPasteboardItem>& items) override {
    items_.insert(items_.end(), items.begin(), items.end());
    ++changeCount_;
    return true;
  }
  // The epoch of steady_clock is unspecified, so only the difference between two readings means
  // anything.
  std::uint64_t uptimeNanoseconds() override {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
  }
  std::chrono::system_clock::time_point now() override { return std::chrono::system_clock::now(); }
  void sleep(std::chrono::nanoseconds d) override { std::this_thread::sleep_for(d); }

 private:
  long changeCount_ = 0;
  std::vector<NSPasteboardItem> items_;
};

}  // namespace

std::unique_ptr<Backend> makeNoDesktopBackend() { return std::make_unique<NoDesktopBackend>(); }

}  // namespace desktop::detail
