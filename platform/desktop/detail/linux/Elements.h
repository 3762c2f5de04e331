#pragma once
// Elements over AT-SPI2: the handles the helper is given for accessibles (a token, and a hash of
// the accessible's bus name and path; kept for the process's life), their attributes, actions,
// values, text and states, the applications on the accessibility bus, and an application's
// windows, focused element and element at a point. Every call runs under the bus's rule
// (Bus.h). Nothing read is cached across calls except roles and interfaces, which do not change;
// states are held only between a fresh read and the next.
//
// Owns the library's desktop and the element table. Never touches the X display or /proc:
// attributes that the display answers (a window's frame and states) are the backend's.

#include <atspi/atspi.h>
#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/desktop/AXUIElement.h"
#include "platform/desktop/Accessibility.h"
#include "platform/desktop/Values.h"
#include "platform/desktop/detail/linux/Bus.h"

namespace desktop::detail::linux_backend {

// An element the helper holds a handle to.
struct Node {
  AtspiAccessible* obj = nullptr;  // none: the system-wide element or an application off the bus
  pid_t pid = 0;
  bool system = false;
  std::string key;
};

// Owns a reference to a library object.
template <typename T>
struct GObjectRef {
  T* p = nullptr;
  explicit GObjectRef(T* q = nullptr) : p(q) {}
  ~GObjectRef() {
    if (p) g_object_unref(p);
  }
  GObjectRef(const GObjectRef&) = delete;
  GObjectRef& operator=(const GObjectRef&) = delete;
  T* get() const { return p; }
  explicit operator bool() const { return p != nullptr; }
};

// True when the accessible offers the interface ("Text", "Component", ...).
bool implements(const char* interface, AtspiAccessible* obj);
// The element's states as they are now.
AtspiStateSet* freshStates(AtspiAccessible* obj);

class Elements {
 public:
  explicit Elements(Calls& calls);
  ~Elements();
  Elements(const Elements&) = delete;
  Elements& operator=(const Elements&) = delete;

  // ---- handles ----

  static AXUIElement systemWide() { return AXUIElement(1, 1); }
  // The node of a handle; none for a handle this table never gave out.
  Node* node(const AXUIElement& e);
  // The node of a handle known to be valid (one this table just gave out).
  Node& at(const AXUIElement& e) { return nodes_[e.token() - 1]; }
  AXUIElement handle(AtspiAccessible* obj, pid_t pid);
  // The application's root on the bus, else a placeholder for it.
  AXUIElement application(pid_t pid);
  // The application's root when it is on the bus.
  std::optional<AXUIElement> applicationOnBus(pid_t pid);
  std::string name(const AXUIElement& e);
  std::optional<AXUIElement> named(const std::string& name);

  bool isApplication(const Node& n) const;
  // True for an element with a window's role.
  bool isWindow(const Node& n);

  // ---- reading and writing ----

  // Everything but what the display answers; `call` is the read's bus call.
  AXError read(Node& n, std::string_view name, Value& out, Call& call);
  // An application's root; the focused element is the backend's.
  AXError readApplication(Node& n, std::string_view name, Value& out);
  AXError attributeNames(Node& n, std::vector<std::string>& out);
  AXError childCount(Node& n, long& count);
  AXError children(Node& n, long index, long max, std::vector<Value>& out);
  // Whether the value, the selected text or the focus can be set (other names: unchanged).
  void settable(Node& n, std::string_view name, bool& settable);
  AXError set(Node& n, std::string_view name, const Value& v, Call& call);
  AXError actionNames(Node& n, std::vector<std::string>& out);
  AXError perform(Node& n, std::string_view action, Call& call);

  // ---- applications and windows ----

  // The deepest element at the point in the application's showing windows; none when the
  // application is not on the bus or no window of it holds the point.
  std::optional<AXError> elementAt(pid_t pid, CGPoint p, AXUIElement& out);
  // The windows of an application's root: its frames and dialogs, the active one first known.
  AXError windowsOf(Node& n, std::vector<Value>& out, std::optional<AXUIElement>* active);
  // The focused element in a window of the application: a collection match on the focused
  // state, else none.
  AXError focusedInWindow(Node& app, Node& w, Value& out);
  // A window element's title and, when it has them, its extents on the screen; none when it is
  // not a window or its title cannot be read.
  std::optional<std::pair<std::string, std::optional<CGRect>>> windowTitle(Node& n);
  // Pid and name of every application on the accessibility bus.
  std::vector<std::pair<pid_t, std::string>> busApplications();
  // True when the application is on the bus; its name (asked briefly) in `name` when it has one.
  bool applicationName(pid_t pid, std::optional<std::string>& name);

  // Lets the libraries handle what the buses sent meanwhile.
  void pump();

 private:
  static std::uint64_t hashOf(const std::string& key) { return std::hash<std::string>{}(key) | 1; }
  AXUIElement placeholder(pid_t pid);
  // The application's root on the accessibility bus (a new reference), or none.
  AtspiAccessible* findApplication(pid_t pid);
  bool hasState(const Node& n, AtspiStateType state);
  bool toggles(const Node& n);
  // Walks an element's actions in the interface's order, each under the name this desktop gives
  // it, until `visit(index, name)` returns true; a failed read ends the walk with its error.
  template <class Visit>
  AXError walkActions(Call& call, AtspiAction* a, Visit visit);

  Calls& calls_;
  AtspiAccessible* desktop_ = nullptr;
  std::deque<Node> nodes_;  // a deque: nodes stay in place while new ones are added
  std::unordered_map<std::string, std::uint64_t> byKey_;
};

}  // namespace desktop::detail::linux_backend
