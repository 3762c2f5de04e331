// A real Linux desktop: applications are read through the accessibility bus (AT-SPI2), windows
// and applications through the X display (EWMH properties, X-Resource) and /proc. It is chosen
// when the display opens and the accessibility bus answers (makeLinuxBackend answers none
// otherwise). The mapping of roles, states, actions and errors is in LinuxMapping.cpp.
//
// The backend is a composition of the parts beside this file, each one concern: the buses and
// the rule calls run under (Bus.h), elements (Elements.h), the X display (XDisplay.h), input
// (Input.h), the selections (Selections.h), processes (Processes.h) and desktop entries
// (DesktopEntries.h). What needs two of them is answered here: the system-wide element, the
// focused element, the attributes of window elements that the display answers, the element at a
// point, the window list and the running applications.
//
// It holds only what stays valid until the answer is published: what follows from the active
// window, namely the frontmost application (its owner) and its description, and that
// application's active window element. These hold while the window manager names no other
// active window, which the root window's property changes tell without a round trip (the
// description also needs its process to be the same one). Publishing also forgets the
// applications that timed out (Bus.h) and empties the key codes typing filled (Input.h).
#include <X11/Xlib.h>
#include <atspi/atspi.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>
#include <thread>

#include "platform/desktop/Windows.h"
#include "platform/desktop/detail/Backend.h"
#include "platform/desktop/detail/linux/Bus.h"
#include "platform/desktop/detail/linux/DesktopEntries.h"
#include "platform/desktop/detail/linux/Elements.h"
#include "platform/desktop/detail/linux/Input.h"
#include "platform/desktop/detail/linux/Processes.h"
#include "platform/desktop/detail/linux/Selections.h"
#include "platform/desktop/detail/linux/XDisplay.h"

namespace desktop::detail {

namespace {

using namespace linux_backend;

// Attributes of window elements that the X display answers.
bool isWindowAttribute(std::string_view name) {
  return name == "AXPosition" || name == "AXSize" || name == "AXMinimized" || name == "AXFullScreen";
}

class LinuxBackend : public Backend {
 public:
  LinuxBackend(Display* display, std::unique_ptr<Bus> session, std::unique_ptr<Bus> a11y)
      : session_(std::move(session)), a11y_(std::move(a11y)), x_(display), input_(x_),
        selections_(x_), elements_(calls_) {}
  // The key codes typing filled are emptied before the clipboard is handed over.
  ~LinuxBackend() override { input_.restoreKeys(); }

  // ---- elements ----

  AXUIElement systemWide() override { return Elements::systemWide(); }
  AXUIElement application(pid_t pid) override { return elements_.application(pid); }

  AXError copyAttribute(const AXUIElement& e, std::string_view name, Value& out) override {
    Node* n = elements_.node(e);
    if (!n) return kAXErrorInvalidUIElement;
    elements_.pump();
    Value v;
    AXError err = calls_.settled(n->system, n->pid, read(*n, name, v));
    if (err == kAXErrorSuccess) out = v;
    return err;
  }

  AXError attributeNames(const AXUIElement& e, std::vector<std::string>& out) override {
    Node* n = elements_.node(e);
    if (!n) return kAXErrorInvalidUIElement;
    return elements_.attributeNames(*n, out);
  }

  AXError copyMultiple(const AXUIElement& e, const std::vector<std::string>& names,
                       std::vector<Value>& out) override {
    Node* n = elements_.node(e);
    if (!n) return kAXErrorInvalidUIElement;
    elements_.pump();
    out.clear();
    for (const auto& name : names) {
      Value v;
      AXError err = calls_.settled(n->system, n->pid, read(*n, name, v));
      if (err == kAXErrorInvalidUIElement && out.empty()) return err;
      out.push_back(err == kAXErrorSuccess ? v : Value::axError(err));
    }
    return kAXErrorSuccess;
  }

  AXError attributeCount(const AXUIElement& e, std::string_view name, long& count) override {
    Node* n = elements_.node(e);
    if (!n) return kAXErrorInvalidUIElement;
    if (name != "AXChildren" || n->system) {
      Value v;
      AXError err = read(*n, name, v);
      if (err != kAXErrorSuccess) return err;
      if (v.kind() != CFTypeKind::array) return kAXErrorIllegalArgument;
      count = static_cast<long>(v.array().size());
      return kAXErrorSuccess;
    }
    if (!n->obj) return kAXErrorCannotComplete;
    return elements_.childCount(*n, count);
  }

  AXError copyRange(const AXUIElement& e, std::string_view name, long index, long max,
                    std::vector<Value>& out) override {
    Node* n = elements_.node(e);
    if (!n) return kAXErrorInvalidUIElement;
    if (name != "AXChildren" || n->system || !n->obj) {
      Value v;
      AXError err = read(*n, name, v);
      if (err != kAXErrorSuccess) return err;
      if (v.kind() != CFTypeKind::array) return kAXErrorIllegalArgument;
      const auto& all = v.array();
      out.clear();
      for (long i = index; i < static_cast<long>(all.size()) && i < index + max; ++i)
        out.push_back(all[static_cast<std::size_t>(i)]);
      return kAXErrorSuccess;
    }
    return elements_.children(*n, index, max, out);
  }

  AXError isSettable(const AXUIElement& e, std::string_view name, bool& settable) override {
    Node* n = elements_.node(e);
    if (!n) return kAXErrorInvalidUIElement;
    settable = false;
    if (n->system || !n->obj || elements_.isApplication(*n)) return kAXErrorSuccess;
    Call call(calls_, n->pid);
    if (call.refused()) return kAXErrorCannotComplete;
    if (isWindowAttribute(name)) settable = xWindowFor(*n).has_value();
    else elements_.settable(*n, name, settable);
    return call.dead ? kAXErrorInvalidUIElement : kAXErrorSuccess;
  }

  AXError setAttribute(const AXUIElement& e, std::string_view name, const Value& v) override {
    Node* n = elements_.node(e);
    if (!n) return kAXErrorInvalidUIElement;
    if (n->system || !n->obj || elements_.isApplication(*n)) return kAXErrorAttributeUnsupported;
    Call call(calls_, n->pid);
    if (call.refused()) return kAXErrorCannotComplete;
    if (auto answer = setWindow(*n, name, v)) return *answer;
    return elements_.set(*n, name, v, call);
  }

  AXError actionNames(const AXUIElement& e, std::vector<std::string>& out) override {
    Node* n = elements_.node(e);
    if (!n) return kAXErrorInvalidUIElement;
    return elements_.actionNames(*n, out);
  }

  AXError performAction(const AXUIElement& e, std::string_view action) override {
    Node* n = elements_.node(e);
    if (!n) return kAXErrorInvalidUIElement;
    if (n->system || !n->obj || elements_.isApplication(*n)) return kAXErrorActionUnsupported;
    Call call(calls_, n->pid);
    if (call.refused()) return kAXErrorCannotComplete;
    if (action == "AXRaise") {
      auto w = xWindowFor(*n);
      if (!w) return kAXErrorActionUnsupported;
      x_.activate(w->id);
      return kAXErrorSuccess;
    }
    return elements_.perform(*n, action, call);
  }

  AXError elementAtPosition(const AXUIElement& app, CGPoint p, AXUIElement& out) override {
    Node* n = elements_.node(app);
    if (!n) return kAXErrorInvalidUIElement;
    std::vector<pid_t> candidates;
    if (n->system) {
      // The topmost X window under the point names the application.
      for (const auto& w : x_.windows())
        if (w.viewable && !w.hidden && CGRectContainsPoint(w.frame, p) && w.pid > 0) {
          candidates.push_back(w.pid);
          break;
        }
    } else {
      candidates.push_back(n->pid);
    }
    for (pid_t pid : candidates)
      if (auto answer = elements_.elementAt(pid, p, out)) return *answer;
    return kAXErrorNoValue;
  }

  AXError pid(const AXUIElement& e, pid_t& out) override {
    Node* n = elements_.node(e);
    if (!n) return kAXErrorInvalidUIElement;
    if (n->system) return kAXErrorIllegalArgument;
    out = n->pid;
    return kAXErrorSuccess;
  }

  AXError setMessagingTimeout(const AXUIElement& e, float seconds) override {
    Node* n = elements_.node(e);
    if (!n) return kAXErrorInvalidUIElement;
    calls_.setTimeout(n->system, n->pid, seconds);
    return kAXErrorSuccess;
  }

  bool trusted(bool prompt) override {
    if (prompt) enableAccessibility(*session_);
    return registryAnswers(*a11y_);
  }

  std::string elementName(const AXUIElement& e) override { return elements_.name(e); }
  std::optional<AXUIElement> elementNamed(const std::string& name) override {
    return elements_.named(name);
  }

  // ---- windows and applications ----

  std::optional<std::vector<Value>> windowList(std::uint32_t option) override {
    std::vector<Value> out;
    for (const auto& w : x_.windows()) {
      bool onScreen = w.viewable && !w.hidden;
      if ((option & kCGWindowListOptionOnScreenOnly) && !onScreen) continue;
      std::map<std::string, Value> d = {
          {kCGWindowLayer, Value::integer(w.normal ? 0 : 25)},
          {kCGWindowNumber, Value::integer(static_cast<std::int64_t>(w.id))},
          {kCGWindowIsOnscreen, Value::boolean(onScreen)},
          {kCGWindowBounds, Value::dictionary({{"X", Value::real(w.frame.origin.x)},
                                               {"Y", Value::real(w.frame.origin.y)},
                                               {"Width", Value::real(w.frame.size.width)},
                                               {"Height", Value::real(w.frame.size.height)}})}};
      if (w.pid > 0) d[kCGWindowOwnerPID] = Value::integer(w.pid);
      if (!w.name.empty()) d[kCGWindowName] = Value::string(w.name);
      out.push_back(Value::dictionary(std::move(d)));
    }
    return out;
  }

  std::vector<NSRunningApplication> runningApplications() override {
    std::map<pid_t, Seen> seen;
    pid_t activePid = 0;
    Window active = x_.activeWindow();
    for (const auto& w : x_.windows()) {
      if (w.pid <= 0) continue;
      if (w.id == active) activePid = w.pid;
      see(seen[w.pid], w);
    }
    for (auto& [pid, name] : elements_.busApplications()) {
      Seen& s = seen[pid];
      if (!name.empty()) s.name = name;
    }
    std::vector<std::pair<unsigned long long, NSRunningApplication>> list;
    for (auto& [pid, s] : seen) {
      auto start = processStart(pid);
      list.push_back({start.value_or(~0ull), describeApplication(pid, s, start, activePid)});
    }
    std::stable_sort(list.begin(), list.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<NSRunningApplication> out;
    for (auto& [start, a] : list) out.push_back(a);
    return out;
  }

  // One process as runningApplications() describes it, reading only its own windows and its own
  // entry on the accessibility bus.
  std::optional<NSRunningApplication> runningApplication(pid_t pid) override {
    if (pid <= 0) return std::nullopt;
    // The frontmost application's description holds while no other window has become active
    // and its process is the same one (the foreground checks ask for it again and again).
    long changes = x_.activeChanges();
    bool frontmost = front_ && front_->changes == changes && front_->pid == pid;
    auto start = processStart(pid);
    if (frontmost && front_->app && front_->start == start) return *front_->app;
    auto app = describeRunning(pid, start);
    if (frontmost) front_->app = app, front_->start = start;
    return app;
  }

  std::optional<pid_t> frontmostApplication() override {
    long changes = x_.activeChanges();
    if (!front_ || front_->changes != changes) {
      // Read after the count: a change that comes meanwhile raises it and this is read again.
      Window active = x_.activeWindow();
      pid_t pid = active ? x_.ownerPid(active) : 0;
      front_ = Front{changes, std::max(pid, 0), std::nullopt, std::nullopt};
    }
    if (front_->pid <= 0) return std::nullopt;
    return front_->pid;
  }

  bool activate(pid_t pid, unsigned) override {
    for (const auto& w : x_.windows())
      if (w.pid == pid && w.normal) {
        x_.activate(w.id);
        return true;
      }
    return false;
  }

  bool setHidden(pid_t pid, bool hidden) override {
    bool any = false;
    for (const auto& w : x_.windows())
      if (w.pid == pid && w.normal) {
        if (hidden) x_.iconify(w.id);
        else x_.activate(w.id);
        any = true;
      }
    return any;
  }

  std::optional<std::string> handlerForScheme(const std::string& scheme) override {
    return linux_backend::handlerForScheme(scheme);
  }
  std::optional<std::optional<std::string>> bundleAt(const std::string& path) override {
    return linux_backend::bundleAt(path);
  }

  // ---- input, pasteboard ----

  void post(std::optional<pid_t>, const CGEvent& e) override { input_.post(e); }
  CGPoint pointer() override { return input_.pointer(); }
  void warpPointer(CGPoint p) override { input_.warp(p); }
  bool secureInput() override { return input_.keyboardGrabbed(); }

  long pasteboardChangeCount() override { return selections_.changes(); }
  std::vector<NSPasteboardItem> pasteboardItems() override { return selections_.items(); }
  long clearPasteboard() override { return selections_.clear(); }
  bool writePasteboard(const std::vector<NSPasteboardItem>& items) override {
    return selections_.write(items);
  }
  std::optional<std::string> primarySelection() override { return selections_.primaryText(); }

  int eventDescriptor() override { return x_.descriptor(); }
  void handleEvents() override { selections_.handleEvents(); }

  // ---- clock ----

  std::uint64_t uptimeNanoseconds() override {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
  }
  std::chrono::system_clock::time_point now() override { return std::chrono::system_clock::now(); }
  // Waits serve the clipboard's clients.
  void sleep(std::chrono::nanoseconds d) override {
    elements_.pump();
    selections_.serveFor(d);
    elements_.pump();
  }

  // An answer was written: applications that timed out get asked again, and the key codes
  // typing filled are emptied.
  void publishState() override {
    calls_.answerPublished();
    front_.reset();
    activeWindows_.clear();
    input_.restoreKeys();
  }

 private:
  std::optional<NSRunningApplication> describeRunning(pid_t pid,
                                                      std::optional<unsigned long long> start) {
    Seen s;
    pid_t activePid = 0;
    Window active = x_.activeWindow();
    bool any = false;
    for (Window id : x_.stacking()) {
      pid_t owner = x_.ownerPid(id);
      if (owner != pid && id != active) continue;
      auto w = x_.describe(id, false, owner);
      if (!w || w->pid <= 0) continue;
      if (w->id == active) activePid = w->pid;
      if (w->pid != pid) continue;
      see(s, *w);
      any = true;
    }
    if (!calls_.stalled(pid)) {
      if (elements_.applicationName(pid, s.name)) any = true;
    } else {
      any = true;
    }
    if (!any) return std::nullopt;
    return describeApplication(pid, s, start, activePid);
  }

  // A window of the process: its kind and state, and the application id the first names.
  void see(Seen& s, const XWindow& w) {
    s.addWindow(w.normal, !w.hidden && w.viewable);
    if (!s.id) s.id = x_.applicationId(w.id);
  }

  // The focused element in the application's active window. The active window of the frontmost
  // application is asked for once per active-window change on the display (a window of it
  // becomes active only through one); the focused element in it is asked for every time.
  AXError focusedIn(Node& app, Value& out) {
    long changes = x_.activeChanges();
    bool frontmost = frontmostApplication() == app.pid;
    auto known = activeWindows_.find(app.pid);
    if (frontmost && known != activeWindows_.end() && known->second.first == changes) {
      AXError err = elements_.focusedInWindow(app, elements_.at(AXUIElement(known->second.second, 0)), out);
      if (err != kAXErrorCannotComplete && err != kAXErrorInvalidUIElement) return err;
      activeWindows_.erase(app.pid);
      if (calls_.stalled(app.pid)) return err;
    }
    std::vector<Value> windows;
    std::optional<AXUIElement> active;
    if (AXError err = elements_.windowsOf(app, windows, &active); err != kAXErrorSuccess) return err;
    if (!active) return kAXErrorNoValue;
    if (frontmost) activeWindows_[app.pid] = {changes, active->token()};
    return elements_.focusedInWindow(app, elements_.at(*active), out);
  }

  AXError readSystem(std::string_view name, Value& out) {
    if (name == "AXRole") {
      out = Value::string("AXSystemWide");
      return kAXErrorSuccess;
    }
    if (name == "AXFocusedApplication" || name == "AXFocusedUIElement") {
      // The application that owns the active window, as an element.
      auto pid = frontmostApplication();
      auto app = pid ? elements_.applicationOnBus(*pid) : std::nullopt;
      if (!app) return kAXErrorNoValue;
      if (name == "AXFocusedApplication") {
        out = Value::element(*app);
        return kAXErrorSuccess;
      }
      return focusedIn(elements_.at(*app), out);
    }
    return kAXErrorAttributeUnsupported;
  }

  AXError read(Node& n, std::string_view name, Value& out) {
    if (n.system) return readSystem(name, out);
    if (!n.obj) return kAXErrorCannotComplete;
    if (elements_.isApplication(n))
      return name == "AXFocusedUIElement" ? focusedIn(n, out) : elements_.readApplication(n, name, out);
    Call call(calls_, n.pid);
    if (call.refused()) return kAXErrorCannotComplete;
    if (auto answer = readWindow(n, name, out)) return *answer;
    return elements_.read(n, name, out, call);
  }

  // The X window of a window element: the application's window with its title, the one nearest
  // its extents when there are several.
  std::optional<XWindow> xWindowFor(Node& n) {
    auto element = elements_.windowTitle(n);
    if (!element) return std::nullopt;
    const auto& [title, extents] = *element;
    std::optional<XWindow> best;
    double bestDistance = 0;
    for (const auto& w : x_.windows()) {
      if (w.pid != n.pid || w.name != title) continue;
      double d = extents ? std::fabs(w.frame.origin.x - extents->origin.x) +
                               std::fabs(w.frame.origin.y - extents->origin.y)
                         : 0;
      if (!best || d < bestDistance) best = w, bestDistance = d;
    }
    return best;
  }

  // Window attributes the X display answers, for elements that are windows.
  std::optional<AXError> readWindow(Node& n, std::string_view name, Value& out) {
    if (!isWindowAttribute(name)) return std::nullopt;
    auto w = xWindowFor(n);
    if (!w) return std::nullopt;
    if (name == "AXPosition") out = Value::point(w->frame.origin);
    else if (name == "AXSize") out = Value::size(w->frame.size);
    else if (name == "AXMinimized") out = Value::boolean(w->hidden);
    else out = Value::boolean(w->fullscreen);
    return kAXErrorSuccess;
  }

  std::optional<AXError> setWindow(Node& n, std::string_view name, const Value& v) {
    if (!isWindowAttribute(name)) return std::nullopt;
    auto w = xWindowFor(n);
    if (!w) return std::nullopt;
    CGRect target = w->frame;
    if (name == "AXMinimized" || name == "AXFullScreen") {
      if (v.kind() != CFTypeKind::boolean) return kAXErrorIllegalArgument;
      if (name == "AXFullScreen") x_.setFullScreen(w->id, v.booleanValue());
      else if (v.booleanValue()) x_.iconify(w->id);
      else x_.activate(w->id);
      return kAXErrorSuccess;
    }
    if (name == "AXPosition" && !v.getValue(target.origin)) return kAXErrorIllegalArgument;
    if (name == "AXSize" && !v.getValue(target.size)) return kAXErrorIllegalArgument;
    x_.moveResize(w->id, target);
    // The manager places the window a moment later; the frame reads back once it has.
    for (int i = 0; i < 100; ++i) {
      auto now = x_.describe(w->id);
      if (!now) break;
      if (std::fabs(now->frame.origin.x - target.origin.x) < 1 &&
          std::fabs(now->frame.origin.y - target.origin.y) < 1 &&
          std::fabs(now->frame.size.width - target.size.width) < 1 &&
          std::fabs(now->frame.size.height - target.size.height) < 1)
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return kAXErrorSuccess;
  }

  // The parts, in the order they are built (and the reverse of their ending: the selections hand
  // the clipboard over while typing and the display still listen).
  std::unique_ptr<Bus> session_, a11y_;
  XDisplay x_;
  Input input_;
  Selections selections_;
  Calls calls_;
  Elements elements_;

  // ---- per answer ----

  // The active window's owner (0: none) as of `changes` active-window changes, and its
  // description once asked for.
  struct Front {
    long changes = 0;
    pid_t pid = 0;
    std::optional<unsigned long long> start;
    std::optional<std::optional<NSRunningApplication>> app;
  };
  std::optional<Front> front_;
  // Per frontmost application: its active window's token as of that many active-window changes.
  std::map<pid_t, std::pair<long, std::uint64_t>> activeWindows_;
};

}  // namespace

std::unique_ptr<Backend> makeLinuxBackend() {
  const char* display = std::getenv("DISPLAY");
  const char* sessionAddress = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // Without an address nothing is asked: the bus library would start a bus of its own.
  if (!display || !*display || !sessionAddress || !*sessionAddress) return nullptr;
  auto session = std::make_unique<Bus>();
  if (!session->open(sessionAddress)) return nullptr;
  auto address = accessibilityAddress(*session);
  if (!address) return nullptr;
  auto a11y = std::make_unique<Bus>();
  if (!a11y->open(*address) || !registryAnswers(*a11y)) return nullptr;
  Display* d = XOpenDisplay(nullptr);
  if (!d) return nullptr;
  setenv("AT_SPI_BUS_ADDRESS", address->c_str(), 1);
  if (atspi_init() > 1) {
    XCloseDisplay(d);
    return nullptr;
  }
  return std::make_unique<LinuxBackend>(d, std::move(session), std::move(a11y));
}

}  // namespace desktop::detail
