// A real Linux desktop: applications are read through the accessibility bus (AT-SPI2), windows
// and applications through the X display (EWMH properties, X-Resource) and /proc. It is chosen
// when the display opens and the accessibility bus answers (makeLinuxBackend answers none
// otherwise). The mapping of roles, states, actions and errors is in LinuxMapping.cpp.
//
// Every bus call runs with the messaging time-out of its element's application (the
// system-wide one by default). Once an application has let a call time out, further calls to it
// fail at once until the current answer is published, so a stopped application costs one
// time-out per answer. Nothing the helper reads is cached across calls except roles and
// interfaces, which do not change, and, until the answer is published, what follows from the
// active window: the frontmost application (its owner) and its description, and that
// application's active window element. These hold while the window manager names no other
// active window, which the root window's property changes tell without a round trip (the
// description also needs its process to be the same one). Typing (KeyTyper.cpp) keeps the spare
// key codes it filled until the answer is published, and empties them then.
#include <dirent.h>
#include <unistd.h>

#include <X11/Xlib.h>
#include <atspi/atspi.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <unordered_map>

#include "platform/desktop/Windows.h"
#include "platform/desktop/detail/Backend.h"
#include "platform/desktop/detail/LinuxMapping.h"
#include "platform/desktop/detail/linux/Bus.h"
#include "platform/desktop/detail/linux/DesktopEntries.h"
#include "platform/desktop/detail/linux/Processes.h"
#include "platform/desktop/detail/linux/Input.h"
#include "platform/desktop/detail/linux/Selections.h"
#include "platform/desktop/detail/linux/Text.h"
#include "platform/desktop/detail/linux/XDisplay.h"

namespace desktop::detail {

namespace {

using namespace linux_backend;

// Owns one reference to a GObject and releases it when the scope ends. The constructor takes over
// the reference a library call returned and adds none, so wrapping a borrowed pointer would
// release it once too often. Null is allowed: it tests false and nothing is released, which is how
// calls that return no object are handled.
template <typename T>
struct GObjectRef {
  T* p = nullptr;
  explicit GObjectRef(T* q = nullptr) : p(q) {}
  ~GObjectRef() {
    if (p) g_object_unref(p);
  }
  // A copy would release the same single reference a second time.
  GObjectRef(const GObjectRef&) = delete;
  GObjectRef& operator=(const GObjectRef&) = delete;
  T* get() const { return p; }
  explicit operator bool() const { return p != nullptr; }
};

// True when the accessible offers the interface ("Text", "Component", ...).
bool implements(const char* interface, AtspiAccessible* obj) {
  // The query hands over a new array of new strings. A null array reads as an element without the
  // interface, and the search stops at the first match.
  GArray* names = atspi_accessible_get_interfaces(obj);
  bool found = false;
  for (guint i = 0; names && i < names->len && !found; ++i)
    found = std::strcmp(g_array_index(names, gchar*, i), interface) == 0;
  if (names) {
    // The strings belong to the caller as well as the array, and freeing the array leaves them
    // alone, so they go first.
    for (guint i = 0; i < names->len; ++i) g_free(g_array_index(names, gchar*, i));
    g_array_free(names, TRUE);
  }
  return found;
}

// An element handed out is a token, one more than its index in nodes_. Nodes are appended and not
// removed, so a token stays usable for the backend's whole life. A typical read goes through
// node() to find the entry, Call to set the time-out and refuse a stalled application, read() to
// pick the source, and settled() to discard an answer whose application stalled meanwhile.
class LinuxBackend : public Backend {
 public:
  LinuxBackend(Display* display, std::string a11yAddress, std::unique_ptr<Bus> session,
               std::unique_ptr<Bus> a11y)
      : x_(display), input_(x_), selections_(x_), address_(std::move(a11yAddress)),
        session_(std::move(session)), a11y_(std::move(a11y)) {
    desktop_ = atspi_get_desktop(0);
    // Roles and interfaces stay; states are held only between a fresh read and the next one
    // (the library's own event handlers look at them while a call waits, and must not call the
    // bus from there); everything else is asked for every time.
    atspi_accessible_set_cache_mask(
        desktop_, static_cast<AtspiCache>(ATSPI_CACHE_ROLE | ATSPI_CACHE_INTERFACES |
                                          ATSPI_CACHE_STATES));
    // This must be the first node pushed: node() treats token 1, which is index 0, as the
    // system-wide element and sets its `system` flag on lookup.
    nodes_.push_back({});  // token 1: the system-wide element
  }
  ~LinuxBackend() override {
    // The key codes typing filled are emptied before the clipboard is handed over.
    input_.restoreKeys();
    // Nodes made by handle() hold a reference of their own; placeholders and the system-wide node
    // hold no object.
    for (auto& n : nodes_)
      if (n.obj) g_object_unref(n.obj);
    if (desktop_) g_object_unref(desktop_);
  }

  // ---- elements ----

  AXUIElement systemWide() override { return AXUIElement(1, 1); }

  // handle() takes its own reference when it makes a node, so the one from findApplication() is
  // dropped whether the node is new or known. A process that is not on the bus gets a placeholder:
  // its pid and time-out work, while its attributes answer kAXErrorCannotComplete.
  AXUIElement application(pid_t pid) override {
    if (AtspiAccessible* app = findApplication(pid)) {
      AXUIElement e = handle(app, pid);
      g_object_unref(app);
      return e;
    }
    return placeholder(pid);
  }

  // `out` is written only on success. Pending bus messages are handled before the read. settled()
  // runs after read() has returned, so a value that arrived from an application which stalled
  // during this very read is still turned into an error.
  AXError copyAttribute(const AXUIElement& e, std::string_view name, Value& out) override {
    Node* n = node(e);
    if (!n) return kAXErrorInvalidUIElement;
    pump();
    Value v;
    AXError err = settled(*n, read(*n, name, v));
    if (err == kAXErrorSuccess) out = v;
    return err;
  }

  AXError attributeNames(const AXUIElement& e, std::vector<std::string>& out) override {
    Node* n = node(e);
    if (!n) return kAXErrorInvalidUIElement;
    if (n->system) {
      out = {"AXRole", "AXFocusedApplication", "AXFocusedUIElement"};
      return kAXErrorSuccess;
    }
    // A placeholder has no accessible whose interfaces could be listed.
    if (!n->obj) return kAXErrorCannotComplete;
    Call call(*this, *n);
    if (call.refused()) return kAXErrorCannotComplete;
    // An application's root has a fixed list, which matches the names readApplication() answers.
    // The two are not linked by code, so a name added to one has to be added to the other.
    if (isApplication(*n)) {
      out = {"AXRole", "AXTitle", "AXChildren", "AXWindows", "AXFocusedWindow", "AXMainWindow",
             "AXFocusedUIElement"};
      return kAXErrorSuccess;
    }
    // From here the list grows with what the element offers, without reading the values. A listed
    // name may therefore still answer kAXErrorNoValue, as AXTitle does when the accessible's name
    // is empty.
    out = {"AXRole", "AXSubrole", "AXTitle", "AXLabel", "AXDescription", "AXIdentifier",
           "AXParent", "AXChildren", "AXWindow"};
    std::size_t count;
    const auto* states = linux_map::stateAttributes(count);
    for (std::size_t i = 0; i < count; ++i) out.push_back(states[i].attribute);
    if (implements("Component", n->obj)) out.insert(out.end(), {"AXPosition", "AXSize"});
    bool text = implements("Text", n->obj);
    // AXValue has three possible sources, and read() tries them in this same order: the text, the
    // numeric value, then the on or off state of a toggle. Having one of them is enough for the
    // name to be listed.
    if (text || implements("Value", n->obj) || toggles(*n)) out.push_back("AXValue");
    if (text) out.push_back("AXSelectedText");
    if (implements("Value", n->obj)) out.insert(out.end(), {"AXMinValue", "AXMaxValue"});
    if (implements("Selection", n->obj)) out.push_back("AXSelectedChildren");
    if (atspi_accessible_get_role(n->obj, nullptr) == ATSPI_ROLE_SCROLL_PANE)
      out.insert(out.end(), {"AXVerticalScrollBar", "AXHorizontalScrollBar"});
    if (implements("Hyperlink", n->obj)) out.push_back("AXURL");
    if (implements("Document", n->obj)) out.push_back("AXDocument");
    return kAXErrorSuccess;
  }

  // Gives one entry for each name, in the order asked, so positions in `out` match those in
  // `names`. A name that fails gets its error as a value in its place: if the second of three
  // names has no value, the answer is value, error, value, and the call itself succeeds.
  AXError copyMultiple(const AXUIElement& e, const std::vector<std::string>& names,
                       std::vector<Value>& out) override {
    Node* n = node(e);
    if (!n) return kAXErrorInvalidUIElement;
    pump();
    out.clear();
    for (const auto& name : names) {
      Value v;
      AXError err = settled(*n, read(*n, name, v));
      // Only the first name can fail the whole call, and only with a dead element. Once something
      // has been gathered, the same error is stored like the others.
      if (err == kAXErrorInvalidUIElement && out.empty()) return err;
      out.push_back(err == kAXErrorSuccess ? v : Value::axError(err));
    }
    return kAXErrorSuccess;
  }

  AXError attributeCount(const AXUIElement& e, std::string_view name, long& count) override {
    Node* n = node(e);
    if (!n) return kAXErrorInvalidUIElement;
    // For AXChildren the bus is asked for the number alone, and no child is fetched. Other names
    // are read in full and measured, so a name whose value is not an array answers
    // kAXErrorIllegalArgument.
    if (name != "AXChildren" || n->system) {
      Value v;
      AXError err = read(*n, name, v);
      if (err != kAXErrorSuccess) return err;
      if (v.kind() != CFTypeKind::array) return kAXErrorIllegalArgument;
      count = static_cast<long>(v.array().size());
      return kAXErrorSuccess;
    }
    if (!n->obj) return kAXErrorCannotComplete;
    Call call(*this, *n);
    if (call.refused()) return kAXErrorCannotComplete;
    Error err;
    gint c = atspi_accessible_get_child_count(n->obj, err.out());
    if (err) return call.failed(err);
    count = c;
    return settled(*n, kAXErrorSuccess);
  }

  AXError copyRange(const AXUIElement& e, std::string_view name, long index, long max,
                    std::vector<Value>& out) override {
    Node* n = node(e);
    if (!n) return kAXErrorInvalidUIElement;
    // The general path reads the whole array and cuts the slice from it. AXChildren of an element
    // on the bus takes the path below, which fetches only the children asked for.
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
    Call call(*this, *n);
    if (call.refused()) return kAXErrorCannotComplete;
    Error err;
    long count = atspi_accessible_get_child_count(n->obj, err.out());
    if (err) return call.failed(err);
    out.clear();
    // With index 40 and max 20, children 40 to 59 are fetched, or fewer when the count ends
    // sooner. A child that comes back null is skipped, so an answer shorter than `max` does not by
    // itself mean that the list has ended.
    for (long i = index; i < count && i < index + max; ++i) {
      Error childErr;
      AtspiAccessible* child =
          atspi_accessible_get_child_at_index(n->obj, static_cast<gint>(i), childErr.out());
      if (childErr) return call.failed(childErr);
      if (!child) continue;
      out.push_back(Value::element(handle(child, n->pid)));
      g_object_unref(child);
    }
    return settled(*n, kAXErrorSuccess);
  }

  AXError isSettable(const AXUIElement& e, std::string_view name, bool& settable) override {
    Node* n = node(e);
    if (!n) return kAXErrorInvalidUIElement;
    settable = false;
    // Nothing can be set on the system-wide element, a placeholder or an application's root; that
    // is a successful answer with `settable` false, not an error. setAttribute() refuses the same
    // three.
    if (n->system || !n->obj || isApplication(*n)) return kAXErrorSuccess;
    Call call(*this, *n);
    if (call.refused()) return kAXErrorCannotComplete;
    // Text counts as settable only when the EditableText interface and the editable state come
    // together; the interface alone is not enough. A numeric value needs just its interface.
    if (name == "AXValue")
      settable = (implements("EditableText", n->obj) && hasState(*n, ATSPI_STATE_EDITABLE)) ||
                 implements("Value", n->obj);
    else if (name == "AXSelectedText")
      settable = implements("EditableText", n->obj) && hasState(*n, ATSPI_STATE_EDITABLE);
    else if (name == "AXFocused")
      settable = hasState(*n, ATSPI_STATE_FOCUSABLE);
    else if (name == "AXPosition" || name == "AXSize" || name == "AXMinimized" ||
             name == "AXFullScreen")
      settable = xWindowFor(*n).has_value();
    return call.dead ? kAXErrorInvalidUIElement : kAXErrorSuccess;
  }

  AXError setAttribute(const AXUIElement& e, std::string_view name, const Value& v) override {
    Node* n = node(e);
    if (!n) return kAXErrorInvalidUIElement;
    if (n->system || !n->obj || isApplication(*n)) return kAXErrorAttributeUnsupported;
    Call call(*this, *n);
    if (call.refused()) return kAXErrorCannotComplete;
    // Position, size, minimized and full screen go to the X display. setWindow() answers none for
    // other names and for elements without a matching X window, and only then are the bus
    // interfaces tried.
    if (auto answer = setWindow(*n, name, v)) return *answer;
    Error err;
    // A branch is taken only when both the interface and the kind of value fit. A number given as
    // AXValue to an element that offers EditableText but not Value passes every branch and ends as
    // kAXErrorAttributeUnsupported.
    if (name == "AXValue" && implements("EditableText", n->obj) &&
        v.kind() == CFTypeKind::string) {
      GObjectRef<AtspiEditableText> t(atspi_accessible_get_editable_text_iface(n->obj));
      atspi_editable_text_set_text_contents(t.get(), v.string().c_str(), err.out());
    } else if (name == "AXValue" && implements("Value", n->obj) &&
               v.kind() == CFTypeKind::number) {
      GObjectRef<AtspiValue> val(atspi_accessible_get_value_iface(n->obj));
      atspi_value_set_current_value(val.get(), v.doubleValue(), err.out());
    } else if (name == "AXSelectedText" && implements("EditableText", n->obj) &&
               v.kind() == CFTypeKind::string) {
      GObjectRef<AtspiText> t(atspi_accessible_get_text_iface(n->obj));
      GObjectRef<AtspiEditableText> et(atspi_accessible_get_editable_text_iface(n->obj));
      // Replaces the first selection, or inserts at the caret when nothing is selected. With
      // offsets 3 to 7 selected, `start` is 3 and `end` is 7: the text between them is deleted and
      // the new text goes in at 3. With a bare caret, `end` equals `start` and nothing is deleted.
      gint start = atspi_text_get_caret_offset(t.get(), err.out()), end = start;
      // The error is tested on both sides because the call in the middle can set it; a count that
      // came with an error must not be followed by a read of the selection.
      if (!err && atspi_text_get_n_selections(t.get(), err.out()) > 0 && !err) {
        AtspiRange* r = atspi_text_get_selection(t.get(), 0, err.out());
        if (r) {
          start = r->start_offset, end = r->end_offset;
          g_free(r);
        }
      }
      if (!err && end > start) atspi_editable_text_delete_text(et.get(), start, end, err.out());
      // After a failed deletion nothing is inserted, so the new text does not end up beside the
      // old one.
      if (!err)
        atspi_editable_text_insert_text(et.get(), start, v.string().c_str(),
                                        static_cast<gint>(v.string().size()), err.out());
    } else if (name == "AXFocused" && v.kind() == CFTypeKind::boolean &&
               implements("Component", n->obj)) {
      // Focus can be given but not taken away: setting false succeeds and does nothing.
      if (!v.booleanValue()) return kAXErrorSuccess;
      GObjectRef<AtspiComponent> c(atspi_accessible_get_component_iface(n->obj));
      atspi_component_grab_focus(c.get(), err.out());
    } else {
      return kAXErrorAttributeUnsupported;
    }
    if (err) return call.failed(err);
    return kAXErrorSuccess;
  }

  AXError actionNames(const AXUIElement& e, std::vector<std::string>& out) override {
    Node* n = node(e);
    if (!n) return kAXErrorInvalidUIElement;
    out.clear();
    if (n->system || !n->obj || isApplication(*n)) return kAXErrorSuccess;
    Call call(*this, *n);
    if (call.refused()) return kAXErrorCannotComplete;
    // Raising is done through the X display and not through the Action interface, so it is offered
    // by role alone, before that interface is looked for. Whether an X window matches is only
    // found out in performAction().
    if (isWindowRole(atspi_accessible_get_role(n->obj, nullptr))) out.push_back("AXRaise");
    if (!implements("Action", n->obj)) return kAXErrorSuccess;
    GObjectRef<AtspiAction> a(atspi_accessible_get_action_iface(n->obj));
    // The visitor returns false throughout, so the walk covers all the actions. Two actions that
    // map to one name are listed once, and performAction() then runs the first of them.
    return walkActions(call, a.get(), [&](gint, const std::string& mapped) {
      if (!mapped.empty() && std::find(out.begin(), out.end(), mapped) == out.end())
        out.push_back(mapped);
      return false;
    });
  }

  AXError performAction(const AXUIElement& e, std::string_view action) override {
    Node* n = node(e);
    if (!n) return kAXErrorInvalidUIElement;
    if (n->system || !n->obj || isApplication(*n)) return kAXErrorActionUnsupported;
    Call call(*this, *n);
    if (call.refused()) return kAXErrorCannotComplete;
    if (action == "AXRaise") {
      auto w = xWindowFor(*n);
      // A window element without a matching X window cannot be raised, even though actionNames()
      // offers it by role.
      if (!w) return kAXErrorActionUnsupported;
      x_.activate(w->id);
      return kAXErrorSuccess;
    }
    if (!implements("Action", n->obj)) return kAXErrorActionUnsupported;
    GObjectRef<AtspiAction> a(atspi_accessible_get_action_iface(n->obj));
    // `result` stays unsupported until the visitor meets the name, and then holds the outcome of
    // the action. `walked` holds a failure to read the names and takes precedence, so "no such
    // action" and "could not find out" give different errors.
    AXError result = kAXErrorActionUnsupported;
    AXError walked = walkActions(call, a.get(), [&](gint i, const std::string& mapped) {
      if (mapped != action) return false;
      Error doErr;
      atspi_action_do_action(a.get(), i, doErr.out());
      result = doErr ? call.failed(doErr) : kAXErrorSuccess;
      return true;
    });
    return walked != kAXErrorSuccess ? walked : result;
  }

  AXError elementAtPosition(const AXUIElement& app, CGPoint p, AXUIElement& out) override {
    Node* n = node(app);
    if (!n) return kAXErrorInvalidUIElement;
    std::vector<pid_t> candidates;
    // For the system-wide element the X windows name the process. A window without a known pid is
    // passed over, so one further down the list may answer instead. An application element uses
    // its own pid, whatever covers the point on the screen. Either way there is at most one
    // candidate.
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
    for (pid_t pid : candidates) {
      AtspiAccessible* root = findApplication(pid);
      if (!root) continue;
      // This reference stays valid while handle() appends further nodes below, because adding at
      // the end of a deque does not move its elements. The node keeps its own reference to the
      // root, so the local one can go.
      Node& rootNode = nodes_[handle(root, pid).token() - 1];
      g_object_unref(root);
      Call call(*this, rootNode);
      if (call.refused()) return kAXErrorCannotComplete;
      Error err;
      gint count = atspi_accessible_get_child_count(rootNode.obj, err.out());
      if (err) return call.failed(err);
      for (gint i = 0; i < count; ++i) {
        Error e2;
        GObjectRef<AtspiAccessible> win(atspi_accessible_get_child_at_index(rootNode.obj, i, e2.out()));
        if (e2) return call.failed(e2);
        if (!win || !implements("Component", win.get())) continue;
        GObjectRef<AtspiStateSet> states(freshStates(win.get()));
        // A top-level that is not showing is passed over, so the search goes on to the
        // application's next one.
        if (!states || !atspi_state_set_contains(states.get(), ATSPI_STATE_SHOWING)) continue;
        AtspiAccessible* current = win.get();
        // `current` needs a reference of its own, apart from the one `win` holds, because the
        // descent releases and replaces it at each step.
        g_object_ref(current);
        bool inside = false;
        {
          GObjectRef<AtspiComponent> c(atspi_accessible_get_component_iface(current));
          Error e3;
          inside = atspi_component_contains(c.get(), static_cast<gint>(p.x),
                                            static_cast<gint>(p.y), ATSPI_COORD_TYPE_SCREEN,
                                            e3.out());
        }
        if (!inside) {
          g_object_unref(current);
          continue;
        }
        // Goes down one answer at a time: the accessible found under the point is asked for the
        // point again. It ends at an accessible without the Component interface, or when the
        // answer is an error, none, or the accessible itself; the last one reached is the result.
        // The limit of 64 steps ends a walk among accessibles that keep naming each other.
        for (int depth = 0; depth < 64; ++depth) {
          if (!implements("Component", current)) break;
          GObjectRef<AtspiComponent> c(atspi_accessible_get_component_iface(current));
          Error e4;
          AtspiAccessible* next = atspi_component_get_accessible_at_point(
              c.get(), static_cast<gint>(p.x), static_cast<gint>(p.y), ATSPI_COORD_TYPE_SCREEN,
              e4.out());
          // An answer equal to `current` still came with a reference of its own, which has to be
          // released.
          if (e4 || !next || next == current) {
            if (next) g_object_unref(next);
            break;
          }
          g_object_unref(current);
          current = next;
        }
        out = handle(current, pid);
        g_object_unref(current);
        return kAXErrorSuccess;
      }
    }
    return kAXErrorNoValue;
  }

  AXError pid(const AXUIElement& e, pid_t& out) override {
    Node* n = node(e);
    if (!n) return kAXErrorInvalidUIElement;
    // The system-wide element belongs to no process.
    if (n->system) return kAXErrorIllegalArgument;
    out = n->pid;
    return kAXErrorSuccess;
  }

  AXError setMessagingTimeout(const AXUIElement& e, float seconds) override {
    Node* n = node(e);
    if (!n) return kAXErrorInvalidUIElement;
    // Zero stands for the default and is stored as that value: an application set to zero keeps
    // kDefaultTimeoutSeconds even while the system-wide time-out is a different one.
    float value = seconds == 0 ? kDefaultTimeoutSeconds : seconds;
    if (n->system) systemTimeout_ = value;
    else timeouts_[n->pid] = value;
    return kAXErrorSuccess;
  }

  bool trusted(bool prompt) override {
    if (prompt) enableAccessibility(*session_);
    return registryAnswers(*a11y_);
  }

  std::string elementName(const AXUIElement& e) override {
    Node* n = node(e);
    if (!n) return "gone";
    if (n->system) return "system-wide";
    if (!n->obj) return "app:" + std::to_string(n->pid);
    return n->key;
  }

  // The inverse of elementName(): names are the keys under which handle() and placeholder() filed
  // their nodes, such as "app:4321" for process 4321 off the bus. Only elements this backend has
  // already handed out are found; a name seen for the first time starts no search on the bus.
  std::optional<AXUIElement> elementNamed(const std::string& name) override {
    if (name == "system-wide") return systemWide();
    auto it = byKey_.find(name);
    if (it == byKey_.end()) return std::nullopt;
    return AXUIElement(it->second, hashOf(name));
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
      // Owner and name are left out when unknown, so the caller sees a missing key and not a zero
      // pid or an empty title.
      if (w.pid > 0) d[kCGWindowOwnerPID] = Value::integer(w.pid);
      if (!w.name.empty()) d[kCGWindowName] = Value::string(w.name);
      out.push_back(Value::dictionary(std::move(d)));
    }
    return out;
  }

  std::vector<NSRunningApplication> runningApplications() override {
    // Two sources are merged by pid: the X windows give the identifier, the policy and the
    // visibility, and the bus gives the name. `activePid` stays 0 when the active window has no
    // known owner, and then no application is reported as active, since pid 0 is kept out of both
    // sources.
    std::map<pid_t, Seen> seen;
    pid_t activePid = 0;
    Window active = x_.activeWindow();
    for (const auto& w : x_.windows()) {
      if (w.pid <= 0) continue;
      if (w.id == active) activePid = w.pid;
      seen[w.pid].add(x_, w);
    }
    for (auto& [pid, name] : busApplications()) {
      // This also makes an entry for an application without windows. An empty name is not stored,
      // so that describeApplication() falls back to its other sources.
      Seen& s = seen[pid];
      if (!name.empty()) s.name = name;
    }
    std::vector<std::pair<unsigned long long, NSRunningApplication>> list;
    for (auto& [pid, s] : seen) {
      auto start = processStart(pid);
      // The start time is the sort key, so the oldest process comes first. A process whose start
      // cannot be read gets the largest key and goes last. Equal keys keep the order of the map,
      // which is by pid, because the sort is stable.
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
    // front_ is filled by frontmostApplication(), so a description is kept only once that has been
    // called since the last published answer. Other processes are described anew each time.
    bool frontmost = front_ && front_->changes == changes && front_->pid == pid;
    auto start = processStart(pid);
    // A pid can be used again by another process, hence the comparison of start times. `app` is an
    // optional inside an optional: the outer one is empty while nothing was asked, and an inner
    // empty one is a remembered "no such application", which is returned without asking again.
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
      // A missing or negative owner is stored as 0, so "no frontmost application" is remembered
      // too, until the next change of the active window.
      front_ = Front{changes, std::max(pid, 0), std::nullopt, std::nullopt};
    }
    if (front_->pid <= 0) return std::nullopt;
    return front_->pid;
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
      // The owner is looked up first so that the windows of other processes are not described. The
      // active window is the exception: its description decides `activePid`, whoever owns it.
      if (owner != pid && id != active) continue;
      auto w = x_.describe(id, false, owner);
      if (!w || w->pid <= 0) continue;
      if (w->id == active) activePid = w->pid;
      if (w->pid != pid) continue;
      s.add(x_, *w);
      any = true;
    }
    // A stalled application is not asked again. It still counts as present, and its name then
    // comes from its windows or its process.
    if (!stalled_.count(pid)) {
      if (AtspiAccessible* app = findApplication(pid)) {
        any = true;
        // A temporary node lets Call run with the brief listing time-out. It borrows `app`, which
        // is released below; that works because Node itself does not release what it points to.
        Node probe{app, pid, false, ""};
        Call call(*this, probe, kListingTimeoutMs);
        Error err;
        gchar* name = atspi_accessible_get_name(app, err.out());
        if (!err && name && *name) s.name = clean(name);
        g_free(name);
        g_object_unref(app);
      }
    } else {
      any = true;
    }
    // A process with neither a window nor an entry on the bus is not an application here, even
    // when it is running.
    if (!any) return std::nullopt;
    return describeApplication(pid, s, start, activePid);
  }

 public:
  bool activate(pid_t pid, unsigned) override {
    // Takes the first normal window in the list. True means that such a window was found and its
    // activation asked for, not that it has come to the front.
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
        // There is no state for a whole application, so hiding iconifies its normal windows one by
        // one, and showing activates them one by one. False means it had none.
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
    // Taken from the steady clock, so it does not jump when the wall clock is set; now() below
    // does follow the wall clock.
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
  }
  std::chrono::system_clock::time_point now() override { return std::chrono::system_clock::now(); }
  // Waits serve the clipboard's clients.
  void sleep(std::chrono::nanoseconds d) override {
    // Bus messages are handled on both sides of the wait, so the next call starts from what has
    // arrived during it.
    pump();
    selections_.serveFor(d);
    pump();
  }

  // An answer was written: applications that timed out get asked again, and the key codes
  // typing filled are emptied.
  void publishState() override {
    // Only what holds for one answer is dropped here. Nodes, keys and time-outs stay, so elements
    // handed out earlier remain usable in later answers.
    stalled_.clear();
    front_.reset();
    activeWindows_.clear();
    input_.restoreKeys();
  }

 private:
  // Holds no logic for its reference: handle() takes it and the backend's destructor releases it.
  // Copies and short-lived nodes that borrow an object are therefore possible, as in
  // describeRunning() and busApplications().
  struct Node {
    AtspiAccessible* obj = nullptr;  // none: the system-wide element or an application off the bus
    pid_t pid = 0;
    bool system = false;
    std::string key;
  };

  // Runs one bus call with its application's time-out; notes an application that let it pass.
  struct Call {
    // The library keeps one time-out for all its calls, so it is set anew for each Call and stays
    // in force after it. An explicit value wins, then the application's own, then the system-wide
    // one. Seconds are rounded to milliseconds with a floor of 1: 0.25 becomes 250.
    Call(LinuxBackend& b, Node& n, std::optional<int> timeoutMs = std::nullopt) : b_(b), n_(n) {
      float seconds = b.systemTimeout_;
      if (auto it = b.timeouts_.find(n.pid); it != b.timeouts_.end()) seconds = it->second;
      ms_ = timeoutMs.value_or(std::max(1, static_cast<int>(std::lround(seconds * 1000))));
      // A Call with an explicit time-out is only a brief probe, so running out of time in it does
      // not mark the application as stalled.
      marks_ = !timeoutMs;
      atspi_set_timeout(ms_, ms_);
      start_ = std::chrono::steady_clock::now();
    }
    // The library does not always report a time-out as an error: a call that took the whole
    // time-out is one.
    ~Call() {
      auto took = std::chrono::steady_clock::now() - start_;
      // Nine tenths of the time-out count as all of it: with 1000 ms, a scope that lasted 900 ms
      // marks the application. What is measured is the whole life of the Call, however many
      // requests it covers.
      if (marks_ && took >= std::chrono::milliseconds(ms_ * 9 / 10)) b_.stalled_.insert(n_.pid);
    }
    // To be asked before the first request: a stalled application then costs no further wait.
    bool refused() const { return b_.stalled_.count(n_.pid) > 0; }
    // Translates the error and records what follows from it: an application that could not
    // complete is refused from now until publishState(), whatever `marks_` says. It has to be
    // called while the error is still in scope.
    AXError failed(const Error& e) {
      AXError mapped = linux_map::error(e.e);
      if (mapped == kAXErrorCannotComplete) b_.stalled_.insert(n_.pid);
      if (mapped == kAXErrorInvalidUIElement) dead = true;
      return mapped;
    }
    LinuxBackend& b_;
    Node& n_;
    bool dead = false;
    int ms_ = 0;
    bool marks_ = true;
    std::chrono::steady_clock::time_point start_;
  };

  // Walks an element's actions in the interface's order, each under the name this desktop gives
  // it, until `visit(index, name)` returns true; a failed read ends the walk with its error.
  template <class Visit>
  AXError walkActions(Call& call, AtspiAction* a, Visit visit) {
    Error err;
    gint count = atspi_action_get_n_actions(a, err.out());
    if (err) return call.failed(err);
    for (gint i = 0; i < count; ++i) {
      Error nameErr;
      gchar* raw = atspi_action_get_action_name(a, i, nameErr.out());
      if (nameErr) return call.failed(nameErr);
      // clean() makes its own string from the raw name, which is then freed before the visitor
      // runs.
      std::string name = clean(raw);
      g_free(raw);
      // A name without a translation is passed on as the application gave it, so its own actions
      // can still be listed and performed.
      if (visit(i, linux_map::action(name).value_or(name))) break;
    }
    return kAXErrorSuccess;
  }

  // An answer read from an application that let a call time out meanwhile is not trusted.
  AXError settled(const Node& n, AXError err) {
    // The system-wide node stands for no process, so its error passes unchanged.
    return !n.system && stalled_.count(n.pid) ? kAXErrorCannotComplete : err;
  }

  static std::uint64_t hashOf(const std::string& key) {
    // Setting the lowest bit keeps the hash from being zero: 0 becomes 1 and 6 becomes 7.
    return std::hash<std::string>{}(key) | 1;
  }

  Node* node(const AXUIElement& e) {
    // Token 0 names nothing, and the highest valid token equals the number of nodes: token 3 is
    // nodes_[2]. The pointer returned stays valid while nodes are added.
    if (e.token() == 0 || e.token() > nodes_.size()) return nullptr;
    Node& n = nodes_[e.token() - 1];
    if (e.token() == 1) n.system = true;
    return &n;
  }

  AXUIElement handle(AtspiAccessible* obj, pid_t pid) {
    // The bus name and the object path together identify an accessible, so one reached by two
    // ways, say as a child and as the focused element, gets the same token. The key is also the
    // name elementName() gives out.
    std::string key = "atspi:" + clean(obj->parent.app ? obj->parent.app->bus_name : "") + ":" +
                      clean(obj->parent.path);
    auto it = byKey_.find(key);
    if (it != byKey_.end()) return AXUIElement(it->second, hashOf(key));
    // Only a new node takes a reference, and the caller keeps the one it came with in both cases.
    // After the push the size is the new node's index plus one, which is its token.
    g_object_ref(obj);
    nodes_.push_back({obj, pid, false, key});
    std::uint64_t token = nodes_.size();
    byKey_[key] = token;
    return AXUIElement(token, hashOf(key));
  }

  // When the process later appears on the bus, application() returns an element with an "atspi:"
  // key and another token. The placeholder is not upgraded and goes on answering that it cannot
  // complete.
  AXUIElement placeholder(pid_t pid) {
    std::string key = "app:" + std::to_string(pid);
    auto it = byKey_.find(key);
    if (it != byKey_.end()) return AXUIElement(it->second, hashOf(key));
    nodes_.push_back({nullptr, pid, false, key});
    byKey_[key] = nodes_.size();
    return AXUIElement(nodes_.size(), hashOf(key));
  }

  bool isApplication(const Node& n) const {
    // The root of every application has this one path in AT-SPI, so comparing the string the
    // accessible already carries tells it apart without a bus call.
    return n.obj && n.obj->parent.path && std::strcmp(n.obj->parent.path, "/org/a11y/atspi/accessible/root") == 0;
  }

  // What the windows and the bus tell of one process.
  struct Seen {
    std::optional<std::string> name, id;
    bool regular = false, anyShown = false, anyWindow = false;
    // Collects over all windows of one process: a single normal window makes it regular and a
    // single visible one makes it shown. The first window that has an identifier settles it, and
    // later windows are not asked.
    void add(XDisplay& x, const XWindow& w) {
      anyWindow = true;
      if (w.normal) regular = true;
      if (!w.hidden && w.viewable) anyShown = true;
      if (!id) id = x.applicationId(w.id);
    }
  };

  static NSRunningApplication describeApplication(pid_t pid, const Seen& s,
                                                  std::optional<unsigned long long> start,
                                                  pid_t activePid) {
    NSRunningApplication a;
    a.processIdentifier = pid;
    // A process whose start time cannot be read counts as ended.
    a.isTerminated = !start;
    a.bundleIdentifier = s.id;
    // The name from the bus comes first, then the identifier from the windows, and last the
    // process name from /proc, which the kernel ends with a line feed.
    a.localizedName = s.name ? s.name : s.id;
    if (!a.localizedName) {
      std::string comm = readFile("/proc/" + std::to_string(pid) + "/comm");
      while (!comm.empty() && comm.back() == '\n') comm.pop_back();
      if (!comm.empty()) a.localizedName = clean(comm.c_str());
    }
    a.activationPolicy = s.regular ? NSApplicationActivationPolicy::regular
                                   : NSApplicationActivationPolicy::accessory;
    a.isActive = pid == activePid;
    // An application without any window is not hidden; it needs at least one window, none of them
    // shown.
    a.isHidden = s.anyWindow && !s.anyShown;
    a.executableURL = executable(pid);
    a.bundleURL = a.executableURL;
    return a;
  }

  // Lets the libraries handle what the buses sent meanwhile.
  void pump() {
    // FALSE keeps an iteration from waiting when nothing is pending. The limit of 64 stops a
    // steady stream of bus events from holding up the call that pumps; what is left over is
    // handled at the next pump.
    for (int i = 0; i < 64 && g_main_context_iteration(nullptr, FALSE); ++i) {
    }
  }

  // Pid and name of every application on the accessibility bus.
  std::vector<std::pair<pid_t, std::string>> busApplications() {
    std::vector<std::pair<pid_t, std::string>> out;
    atspi_set_timeout(kProbeTimeoutMs, kProbeTimeoutMs);
    Error err;
    gint count = atspi_accessible_get_child_count(desktop_, err.out());
    // When the registry does not answer, the list is empty and no error is reported, so
    // runningApplications() goes on with what the windows tell.
    if (err) return out;
    for (gint i = 0; i < count; ++i) {
      Error e2;
      GObjectRef<AtspiAccessible> app(atspi_accessible_get_child_at_index(desktop_, i, e2.out()));
      if (e2 || !app) continue;
      Error e3;
      guint pid = atspi_accessible_get_process_id(app.get(), e3.out());
      if (e3 || pid == 0) continue;
      // A stalled application stays in the list without a name; asking for it would cost another
      // wait.
      if (stalled_.count(static_cast<pid_t>(pid))) {
        out.push_back({static_cast<pid_t>(pid), ""});
        continue;
      }
      // Names are asked briefly: one that does not come is taken from the windows instead.
      Node probe{app.get(), static_cast<pid_t>(pid), false, ""};
      Call call(*this, probe, kListingTimeoutMs);
      Error e4;
      gchar* name = atspi_accessible_get_name(app.get(), e4.out());
      out.push_back({static_cast<pid_t>(pid), e4 ? std::string() : clean(name)});
      g_free(name);
    }
    return out;
  }

  // The application's root on the accessibility bus (a new reference), or none.
  AtspiAccessible* findApplication(pid_t pid) {
    // Asks the entries for their pid one after another, and the first match wins, so the cost
    // grows with the number of applications listed before it. The probe time-out stays set
    // afterwards: open a Call before asking the application itself for something.
    atspi_set_timeout(kProbeTimeoutMs, kProbeTimeoutMs);
    Error err;
    gint count = atspi_accessible_get_child_count(desktop_, err.out());
    if (err) return nullptr;
    for (gint i = 0; i < count; ++i) {
      Error e2;
      AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop_, i, e2.out());
      if (e2 || !app) continue;
      Error e3;
      guint p = atspi_accessible_get_process_id(app, e3.out());
      // This reference passes to the caller; those of the entries that do not match are released
      // as the loop goes on.
      if (!e3 && static_cast<pid_t>(p) == pid) return app;
      g_object_unref(app);
    }
    return nullptr;
  }

  // The element's states as they are now.
  static AtspiStateSet* freshStates(AtspiAccessible* obj) {
    // States are part of the cache mask set in the constructor, so without clearing the cache
    // first an earlier set could be returned. The caller owns the result, which may be null.
    atspi_accessible_clear_cache(obj);
    return atspi_accessible_get_state_set(obj);
  }

  // False also when no state set could be read. The states are fetched again on every call, so
  // testing two of them costs two fetches.
  bool hasState(const Node& n, AtspiStateType state) {
    GObjectRef<AtspiStateSet> s(freshStates(n.obj));
    return s && atspi_state_set_contains(s.get(), state);
  }

  bool toggles(const Node& n) {
    AtspiRole r = atspi_accessible_get_role(n.obj, nullptr);
    return r == ATSPI_ROLE_TOGGLE_BUTTON || r == ATSPI_ROLE_CHECK_BOX ||
           r == ATSPI_ROLE_RADIO_BUTTON;
  }

  static bool isWindowRole(AtspiRole r) {
    return r == ATSPI_ROLE_FRAME || r == ATSPI_ROLE_DIALOG || r == ATSPI_ROLE_WINDOW ||
           r == ATSPI_ROLE_ALERT || r == ATSPI_ROLE_FILE_CHOOSER;
  }

  // The windows of an application's root: its frames and dialogs, the active one first known.
  AXError windowsOf(Node& n, std::vector<Value>& out, std::optional<AXUIElement>* active) {
    Call call(*this, n);
    if (call.refused()) return kAXErrorCannotComplete;
    Error err;
    gint count = atspi_accessible_get_child_count(n.obj, err.out());
    if (err) return call.failed(err);
    for (gint i = 0; i < count; ++i) {
      Error e2;
      GObjectRef<AtspiAccessible> child(atspi_accessible_get_child_at_index(n.obj, i, e2.out()));
      if (e2) return call.failed(e2);
      if (!child) continue;
      Error e3;
      AtspiRole r = atspi_accessible_get_role(child.get(), e3.out());
      if (e3) return call.failed(e3);
      // Children of the root that are not windows are left out, so AXChildren of an application
      // lists the same elements as AXWindows.
      if (!isWindowRole(r)) continue;
      AXUIElement e = handle(child.get(), n.pid);
      out.push_back(Value::element(e));
      // A null `active` means that the caller has no use for it and spares the fetch of states.
      // Otherwise windows are tested only until the first active one is found.
      if (active && !*active) {
        GObjectRef<AtspiStateSet> s(freshStates(child.get()));
        if (s && atspi_state_set_contains(s.get(), ATSPI_STATE_ACTIVE)) *active = e;
      }
    }
    return kAXErrorSuccess;
  }

  // The focused element in the application's active window: a collection match on the focused
  // state, else none. The active window of the frontmost application is asked for once per
  // active-window change on the display (a window of it becomes active only through one); the
  // focused element in it is asked for every time.
  AXError focusedIn(Node& app, Value& out) {
    // The count is read before the window is looked up. If the active window changes meanwhile,
    // the entry is stored under the old count, no longer matches, and the next call looks again.
    // With no frontmost application the comparison below is false.
    long changes = x_.activeChanges();
    bool frontmost = frontmostApplication() == app.pid;
    auto known = activeWindows_.find(app.pid);
    if (frontmost && known != activeWindows_.end() && known->second.first == changes) {
      AXError err = focusedInWindow(app, nodes_[known->second.second - 1], out);
      // kAXErrorNoValue is a proper answer, meaning that nothing in the window has the focus. The
      // other two errors can mean that the remembered window is gone, so its entry is dropped and
      // the windows are listed afresh.
      if (err != kAXErrorCannotComplete && err != kAXErrorInvalidUIElement) return err;
      activeWindows_.erase(app.pid);
      // A new listing would be refused for a stalled application, so its error is returned at
      // once.
      if (stalled_.count(app.pid)) return err;
    }
    std::vector<Value> windows;
    std::optional<AXUIElement> active;
    if (AXError err = windowsOf(app, windows, &active); err != kAXErrorSuccess) return err;
    if (!active) return kAXErrorNoValue;
    // Only the frontmost application's window is remembered, because for other applications the
    // count of active-window changes on the display proves nothing about which of their windows is
    // active.
    if (frontmost) activeWindows_[app.pid] = {changes, active->token()};
    return focusedInWindow(app, nodes_[active->token() - 1], out);
  }

  AXError focusedInWindow(Node& app, Node& w, Value& out) {
    Call call(*this, w);
    if (!implements("Collection", w.obj)) return kAXErrorNoValue;
    GObjectRef<AtspiCollection> coll(atspi_accessible_get_collection_iface(w.obj));
    GObjectRef<AtspiStateSet> states(atspi_state_set_new(nullptr));
    atspi_state_set_add(states.get(), ATSPI_STATE_FOCUSED);
    // Only the states carry a condition; attributes, roles and interfaces are left open. The
    // search runs inside the application and stops at one match, so it costs a single request and
    // no walk through the tree from here.
    GObjectRef<AtspiMatchRule> rule(atspi_match_rule_new(
        states.get(), ATSPI_Collection_MATCH_ALL, nullptr, ATSPI_Collection_MATCH_NONE, nullptr,
        ATSPI_Collection_MATCH_NONE, nullptr, ATSPI_Collection_MATCH_NONE, FALSE));
    Error err;
    GArray* found = atspi_collection_get_matches(coll.get(), rule.get(),
                                                 ATSPI_Collection_SORT_ORDER_CANONICAL, 1, TRUE,
                                                 err.out());
    if (err) return call.failed(err);
    AXError answer = kAXErrorNoValue;
    if (found && found->len > 0) {
      out = Value::element(handle(g_array_index(found, AtspiAccessible*, 0), app.pid));
      answer = kAXErrorSuccess;
    }
    if (found) {
      // The caller owns the references in the array. handle() has taken its own for the element
      // returned, so all of them are released here.
      for (guint i = 0; i < found->len; ++i) g_object_unref(g_array_index(found, AtspiAccessible*, i));
      g_array_free(found, TRUE);
    }
    return answer;
  }

  // The application that owns the active window, as an element.
  std::optional<AXUIElement> focusedApplication() {
    auto pid = frontmostApplication();
    if (!pid) return std::nullopt;
    AtspiAccessible* app = findApplication(*pid);
    // An active window whose process is not on the bus gives no focused application, though
    // frontmostApplication() still names its pid.
    if (!app) return std::nullopt;
    AXUIElement e = handle(app, *pid);
    g_object_unref(app);
    return e;
  }

  AXError readSystem(std::string_view name, Value& out) {
    if (name == "AXRole") {
      out = Value::string("AXSystemWide");
      return kAXErrorSuccess;
    }
    if (name == "AXFocusedApplication" || name == "AXFocusedUIElement") {
      auto app = focusedApplication();
      if (!app) return kAXErrorNoValue;
      if (name == "AXFocusedApplication") {
        out = Value::element(*app);
        return kAXErrorSuccess;
      }
      // The node exists: focusedApplication() got the token from handle(), which files every
      // element it returns.
      return focusedIn(nodes_[app->token() - 1], out);
    }
    return kAXErrorAttributeUnsupported;
  }

  AXError readApplication(Node& n, std::string_view name, Value& out) {
    if (name == "AXRole") {
      out = Value::string("AXApplication");
      return kAXErrorSuccess;
    }
    if (name == "AXTitle") {
      Call call(*this, n);
      if (call.refused()) return kAXErrorCannotComplete;
      Error err;
      gchar* s = atspi_accessible_get_name(n.obj, err.out());
      if (err) return call.failed(err);
      out = Value::string(clean(s));
      g_free(s);
      return kAXErrorSuccess;
    }
    if (name == "AXChildren" || name == "AXWindows") {
      std::vector<Value> windows;
      if (AXError err = windowsOf(n, windows, nullptr); err != kAXErrorSuccess) return err;
      out = Value::array(std::move(windows));
      return kAXErrorSuccess;
    }
    if (name == "AXFocusedWindow" || name == "AXMainWindow") {
      std::vector<Value> windows;
      std::optional<AXUIElement> active;
      if (AXError err = windowsOf(n, windows, &active); err != kAXErrorSuccess) return err;
      // With no active window the two names differ: AXMainWindow falls back to the first window in
      // the root's order, while AXFocusedWindow has no value.
      if (active) out = Value::element(*active);
      else if (name == "AXMainWindow" && !windows.empty()) out = windows[0];
      else return kAXErrorNoValue;
      return kAXErrorSuccess;
    }
    if (name == "AXFocusedUIElement") return focusedIn(n, out);
    return kAXErrorAttributeUnsupported;
  }

  // The X window of a window element: the application's window with its title, the one nearest
  // its extents when there are several.
  std::optional<XWindow> xWindowFor(Node& n) {
    AtspiRole r = atspi_accessible_get_role(n.obj, nullptr);
    // The role is tested first, so for an element that is not a window neither its name nor its
    // extents are asked for.
    if (!isWindowRole(r)) return std::nullopt;
    Call call(*this, n);
    Error err;
    gchar* raw = atspi_accessible_get_name(n.obj, err.out());
    std::string title = clean(raw);
    g_free(raw);
    if (err) return std::nullopt;
    std::optional<CGRect> extents;
    if (GObjectRef<AtspiComponent> c(atspi_accessible_get_component_iface(n.obj)); c) {
      Error e2;
      if (AtspiRect* rect = atspi_component_get_extents(c.get(), ATSPI_COORD_TYPE_SCREEN, e2.out())) {
        extents = CGRect{{double(rect->x), double(rect->y)}, {double(rect->width), double(rect->height)}};
        g_free(rect);
      }
    }
    std::optional<XWindow> best;
    double bestDistance = 0;
    for (const auto& w : x_.windows()) {
      // The process and the title must both be equal to those of the accessible; a window that
      // fails either test is not considered, however near it is.
      if (w.pid != n.pid || w.name != title) continue;
      // The distance is the horizontal plus the vertical gap between the top left corners. For an
      // element at (100, 50), a window at (104, 52) scores 6 and beats one at (300, 50), which
      // scores 200. Without extents they all score 0 and the first in the list stays.
      double d = extents ? std::fabs(w.frame.origin.x - extents->origin.x) +
                               std::fabs(w.frame.origin.y - extents->origin.y)
                         : 0;
      if (!best || d < bestDistance) best = w, bestDistance = d;
    }
    return best;
  }

  // Window attributes the X display answers, for elements that are windows.
  std::optional<AXError> readWindow(Node& n, std::string_view name, Value& out) {
    if (name != "AXPosition" && name != "AXSize" && name != "AXMinimized" && name != "AXFullScreen")
      return std::nullopt;
    auto w = xWindowFor(n);
    // Without an X window read() goes on, so position and size can still come from the
    // accessible's own extents.
    if (!w) return std::nullopt;
    if (name == "AXPosition") out = Value::point(w->frame.origin);
    else if (name == "AXSize") out = Value::size(w->frame.size);
    else if (name == "AXMinimized") out = Value::boolean(w->hidden);
    else out = Value::boolean(w->fullscreen);
    return kAXErrorSuccess;
  }

  std::optional<AXError> setWindow(Node& n, std::string_view name, const Value& v) {
    if (name != "AXPosition" && name != "AXSize" && name != "AXMinimized" && name != "AXFullScreen")
      return std::nullopt;
    auto w = xWindowFor(n);
    if (!w) return std::nullopt;
    // Starts from the present frame, so setting the position keeps the size and setting the size
    // keeps the position.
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
      // Compared with a tolerance of less than one unit in each of the four numbers. A window that
      // can no longer be described ends the wait.
      auto now = x_.describe(w->id);
      if (!now) break;
      if (std::fabs(now->frame.origin.x - target.origin.x) < 1 &&
          std::fabs(now->frame.origin.y - target.origin.y) < 1 &&
          std::fabs(now->frame.size.width - target.size.width) < 1 &&
          std::fabs(now->frame.size.height - target.size.height) < 1)
        break;
      // At most 100 rounds of 5 ms, about half a second and the time the queries take. Success is
      // answered even if the frame never matched, since a window manager may choose another one.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return kAXErrorSuccess;
  }

  // The order of these tests matters. `obj` is null for the system-wide node and for placeholders,
  // so both must be handled before isApplication() and the bus reads. Window attributes are then
  // tried on the X display, and what is left is asked of the accessible.
  AXError read(Node& n, std::string_view name, Value& out) {
    if (n.system) return readSystem(name, out);
    if (!n.obj) return kAXErrorCannotComplete;
    if (isApplication(n)) return readApplication(n, name, out);
    Call call(*this, n);
    if (call.refused()) return kAXErrorCannotComplete;
    if (auto answer = readWindow(n, name, out)) return *answer;
    AtspiAccessible* o = n.obj;
    Error err;
    // Takes over the string and frees it. The request stands in the argument, so it has finished,
    // and `err` holds its outcome, before this body runs. An empty string counts as no value.
    auto text = [&](gchar* s) {
      if (err) return call.failed(err);
      std::string t = clean(s);
      g_free(s);
      if (t.empty()) return kAXErrorNoValue;
      out = Value::string(std::move(t));
      return kAXErrorSuccess;
    };
    if (name == "AXRole" || name == "AXSubrole") {
      AtspiRole r = atspi_accessible_get_role(o, err.out());
      if (err) return call.failed(err);
      // The state is fetched only for the text role, the one case where it can change the mapping.
      bool multiLine = r == ATSPI_ROLE_TEXT && hasState(n, ATSPI_STATE_MULTI_LINE);
      auto m = linux_map::role(r, multiLine);
      const char* v = name == "AXRole" ? m.role : m.subrole;
      if (!v) return kAXErrorNoValue;
      out = Value::string(v);
      return kAXErrorSuccess;
    }
    if (name == "AXTitle") return text(atspi_accessible_get_name(o, err.out()));
    if (name == "AXDescription") return text(atspi_accessible_get_description(o, err.out()));
    if (name == "AXIdentifier") return text(atspi_accessible_get_accessible_id(o, err.out()));
    if (name == "AXLabel") {
      GArray* relations = atspi_accessible_get_relation_set(o, err.out());
      if (err) return call.failed(err);
      std::optional<std::string> label;
      for (guint i = 0; relations && i < relations->len; ++i) {
        AtspiRelation* r = g_array_index(relations, AtspiRelation*, i);
        // The first label with a non-empty name is taken. The loop still runs to the end, because
        // the remaining relations have to be released as well.
        if (!label && atspi_relation_get_relation_type(r) == ATSPI_RELATION_LABELLED_BY &&
            atspi_relation_get_n_targets(r) > 0) {
          GObjectRef<AtspiAccessible> target(atspi_relation_get_target(r, 0));
          Error e2;
          gchar* s = target ? atspi_accessible_get_name(target.get(), e2.out()) : nullptr;
          if (!e2 && s && *s) label = clean(s);
          g_free(s);
        }
        g_object_unref(r);
      }
      if (relations) g_array_free(relations, TRUE);
      if (!label) return kAXErrorNoValue;
      out = Value::string(*label);
      return kAXErrorSuccess;
    }
    std::size_t stateCount;
    const auto* states = linux_map::stateAttributes(stateCount);
    for (std::size_t i = 0; i < stateCount; ++i)
      if (name == states[i].attribute) {
        GObjectRef<AtspiStateSet> s(freshStates(o));
        if (!s) return kAXErrorCannotComplete;
        // An accessible whose object is gone has the defunct state; without this test the
        // attribute would read as an ordinary true or false.
        if (atspi_state_set_contains(s.get(), ATSPI_STATE_DEFUNCT)) return kAXErrorInvalidUIElement;
        out = Value::boolean(atspi_state_set_contains(s.get(), states[i].state));
        return kAXErrorSuccess;
      }
    if (name == "AXPosition" || name == "AXSize") {
      if (!implements("Component", o)) return kAXErrorAttributeUnsupported;
      GObjectRef<AtspiComponent> c(atspi_accessible_get_component_iface(o));
      AtspiRect* r = atspi_component_get_extents(c.get(), ATSPI_COORD_TYPE_SCREEN, err.out());
      if (err) return call.failed(err);
      // The toolkit places what is not on the screen at the smallest integer.
      if (!r || r->x == G_MININT || r->y == G_MININT) {
        g_free(r);
        return kAXErrorNoValue;
      }
      if (name == "AXPosition") out = Value::point({static_cast<double>(r->x), static_cast<double>(r->y)});
      else out = Value::size({static_cast<double>(r->width), static_cast<double>(r->height)});
      g_free(r);
      return kAXErrorSuccess;
    }
    if (name == "AXValue" || name == "AXSelectedText") {
      if (implements("Text", o)) {
        GObjectRef<AtspiText> t(atspi_accessible_get_text_iface(o));
        if (name == "AXValue") {
          // An end offset of -1 means up to the end of the text.
          gchar* s = atspi_text_get_text(t.get(), 0, -1, err.out());
          if (err) return call.failed(err);
          out = Value::string(clean(s));
          g_free(s);
          return kAXErrorSuccess;
        }
        gint selections = atspi_text_get_n_selections(t.get(), err.out());
        if (err) return call.failed(err);
        std::string selected;
        if (selections > 0) {
          AtspiRange* r = atspi_text_get_selection(t.get(), 0, err.out());
          if (err) return call.failed(err);
          // Only the first selection is read, and an empty range is not asked for. No selection at
          // all is a success with an empty string, unlike AXTitle, where an empty string is
          // kAXErrorNoValue.
          if (r && r->end_offset > r->start_offset) {
            gchar* s = atspi_text_get_text(t.get(), r->start_offset, r->end_offset, err.out());
            if (err) {
              g_free(r);
              return call.failed(err);
            }
            selected = clean(s);
            g_free(s);
          }
          g_free(r);
        }
        out = Value::string(selected);
        return kAXErrorSuccess;
      }
      if (name == "AXSelectedText") return kAXErrorAttributeUnsupported;
      if (implements("Value", o)) {
        GObjectRef<AtspiValue> v(atspi_accessible_get_value_iface(o));
        double d = atspi_value_get_current_value(v.get(), err.out());
        if (err) return call.failed(err);
        out = Value::real(d);
        return kAXErrorSuccess;
      }
      if (toggles(n)) {
        // A check box reports its state as checked and a toggle button may report it as pressed,
        // so either one gives 1.
        out = Value::integer(hasState(n, ATSPI_STATE_CHECKED) || hasState(n, ATSPI_STATE_PRESSED) ? 1 : 0);
        return kAXErrorSuccess;
      }
      return kAXErrorAttributeUnsupported;
    }
    if (name == "AXMinValue" || name == "AXMaxValue") {
      if (!implements("Value", o)) return kAXErrorAttributeUnsupported;
      GObjectRef<AtspiValue> v(atspi_accessible_get_value_iface(o));
      double d = name == "AXMinValue" ? atspi_value_get_minimum_value(v.get(), err.out())
                                      : atspi_value_get_maximum_value(v.get(), err.out());
      if (err) return call.failed(err);
      out = Value::real(d);
      return kAXErrorSuccess;
    }
    if (name == "AXSelectedChildren") {
      if (!implements("Selection", o)) return kAXErrorAttributeUnsupported;
      GObjectRef<AtspiSelection> s(atspi_accessible_get_selection_iface(o));
      gint count = atspi_selection_get_n_selected_children(s.get(), err.out());
      if (err) return call.failed(err);
      std::vector<Value> list;
      for (gint i = 0; i < count; ++i) {
        Error e2;
        GObjectRef<AtspiAccessible> c(atspi_selection_get_selected_child(s.get(), i, e2.out()));
        if (e2) return call.failed(e2);
        if (c) list.push_back(Value::element(handle(c.get(), n.pid)));
      }
      out = Value::array(std::move(list));
      return kAXErrorSuccess;
    }
    if (name == "AXURL") {
      if (!implements("Hyperlink", o)) return kAXErrorAttributeUnsupported;
      GObjectRef<AtspiHyperlink> link(atspi_accessible_get_hyperlink(o));
      if (!link) return kAXErrorNoValue;
      // A link may have several anchors, each with its own address; the first is taken.
      gchar* uri = atspi_hyperlink_get_uri(link.get(), 0, err.out());
      if (err) return call.failed(err);
      std::string u = clean(uri);
      g_free(uri);
      if (u.empty()) return kAXErrorNoValue;
      out = Value::url(u);
      return kAXErrorSuccess;
    }
    if (name == "AXDocument") {
      if (!implements("Document", o)) return kAXErrorAttributeUnsupported;
      GObjectRef<AtspiDocument> d(atspi_accessible_get_document_iface(o));
      // The library's parameter is not const, so the name is put in a writable array instead of
      // being passed as a literal.
      char key[] = "DocURL";
      return text(atspi_document_get_document_attribute_value(d.get(), key, err.out()));
    }
    if (name == "AXChildren") {
      // One request for the count and at least one for each child; a single failure discards the
      // list. copyRange() serves callers that want only a part.
      gint count = atspi_accessible_get_child_count(o, err.out());
      if (err) return call.failed(err);
      std::vector<Value> list;
      for (gint i = 0; i < count; ++i) {
        Error e2;
        GObjectRef<AtspiAccessible> c(atspi_accessible_get_child_at_index(o, i, e2.out()));
        if (e2) return call.failed(e2);
        if (c) list.push_back(Value::element(handle(c.get(), n.pid)));
      }
      out = Value::array(std::move(list));
      return kAXErrorSuccess;
    }
    if (name == "AXVerticalScrollBar" || name == "AXHorizontalScrollBar") {
      // A scroll pane's bar of that orientation: its first scroll-bar child in that state.
      if (atspi_accessible_get_role(o, err.out()) != ATSPI_ROLE_SCROLL_PANE)
        return err ? call.failed(err) : kAXErrorAttributeUnsupported;
      AtspiStateType wanted = name == "AXVerticalScrollBar" ? ATSPI_STATE_VERTICAL : ATSPI_STATE_HORIZONTAL;
      // No more than the first 64 children are looked at, which bounds the number of requests on a
      // pane with many children.
      gint count = std::min(atspi_accessible_get_child_count(o, err.out()), 64);
      if (err) return call.failed(err);
      for (gint i = 0; i < count; ++i) {
        Error e2;
        GObjectRef<AtspiAccessible> c(atspi_accessible_get_child_at_index(o, i, e2.out()));
        if (e2) return call.failed(e2);
        if (!c || atspi_accessible_get_role(c.get(), nullptr) != ATSPI_ROLE_SCROLL_BAR) continue;
        GObjectRef<AtspiStateSet> states(freshStates(c.get()));
        if (states && atspi_state_set_contains(states.get(), wanted)) {
          out = Value::element(handle(c.get(), n.pid));
          return kAXErrorSuccess;
        }
      }
      return kAXErrorNoValue;
    }
    if (name == "AXParent" || name == "AXWindow") {
      GObjectRef<AtspiAccessible> p(atspi_accessible_get_parent(o, err.out()));
      if (err) return call.failed(err);
      if (!p) return kAXErrorNoValue;
      if (name == "AXParent") {
        out = Value::element(handle(p.get(), n.pid));
        return kAXErrorSuccess;
      }
      // The window is the ancestor just below the application's root.
      AtspiAccessible* current = o;
      // The extra reference lets the loop release `current` the same way in each round, including
      // the first, where it is the node's own object.
      g_object_ref(current);
      for (int depth = 0; depth < 256; ++depth) {
        Error e2;
        AtspiAccessible* parent = atspi_accessible_get_parent(current, e2.out());
        if (e2 || !parent) {
          if (parent) g_object_unref(parent);
          break;
        }
        // For button, panel, frame, root, the walk climbs until the parent is the root and returns
        // the frame. Asked of the frame itself, it ends in the first round and the frame is its
        // own window.
        if (parent->parent.path && std::strcmp(parent->parent.path, "/org/a11y/atspi/accessible/root") == 0) {
          g_object_unref(parent);
          out = Value::element(handle(current, n.pid));
          g_object_unref(current);
          return kAXErrorSuccess;
        }
        g_object_unref(current);
        current = parent;
      }
      g_object_unref(current);
      return kAXErrorNoValue;
    }
    return kAXErrorAttributeUnsupported;
  }

 private:
  // Members are built in the order declared, and input_ and selections_ are constructed from x_,
  // so x_ has to stay ahead of them.
  XDisplay x_;
  Input input_;
  Selections selections_;
  std::string address_;
  std::unique_ptr<Bus> session_, a11y_;
  AtspiAccessible* desktop_ = nullptr;
  std::deque<Node> nodes_;  // a deque: nodes stay in place while new ones are added
  // From the key handle() or placeholder() builds to the token. Entries are not removed, so a name
  // stays resolvable for as long as the backend lives.
  std::unordered_map<std::string, std::uint64_t> byKey_;
  std::map<pid_t, float> timeouts_;
  float systemTimeout_ = kDefaultTimeoutSeconds;
  // The processes that let a call time out. Call adds to it, refused() and settled() consult it,
  // and publishState() empties it.
  std::set<pid_t> stalled_;
  // The active window's owner (0: none) as of `changes` active-window changes, and its
  // description once asked for; held until the answer is published.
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
  // The buses are tried before the display is opened, so the returns up to here have no display to
  // close.
  auto session = std::make_unique<Bus>();
  if (!session->open(sessionAddress)) return nullptr;
  auto address = accessibilityAddress(*session);
  if (!address) return nullptr;
  auto a11y = std::make_unique<Bus>();
  if (!a11y->open(*address) || !registryAnswers(*a11y)) return nullptr;
  Display* d = XOpenDisplay(nullptr);
  if (!d) return nullptr;
  // Must come before atspi_init(): the library takes the bus address from this variable, and so
  // talks to the same bus that `a11y` has just been checked on.
  setenv("AT_SPI_BUS_ADDRESS", address->c_str(), 1);
  // The call gives 0 on success and 1 when the library was already initialised; only larger values
  // are errors.
  if (atspi_init() > 1) {
    XCloseDisplay(d);
    return nullptr;
  }
  return std::make_unique<LinuxBackend>(d, *address, std::move(session), std::move(a11y));
}

}  // namespace desktop::detail
