/*
 * Turns AT-SPI accessibles into token handles, and answers attribute, action, window and hit-test
 * questions about them over the accessibility bus. A handle's token is a position in nodes_, while
 * byKey_ leads from an accessible's key back to its token, so one object keeps one handle.
 * Operations such as children and windowsOf open a Call for the application's pid, stop when it is
 * refused and pass a library error through call.failed; set and perform run under the Call their
 * caller opened. Searches by pid start at desktop_, whose children are the applications on the
 * bus. Library references are counted by hand or by GObjectRef, and each node with an object holds
 * one until the table is destroyed.
 */
#include "platform/desktop/detail/linux/Elements.h"

#include <algorithm>
#include <cstring>

#include "platform/desktop/detail/LinuxMapping.h"
#include "platform/desktop/detail/linux/Text.h"

namespace desktop::detail::linux_backend {

namespace {

// Shared by isWindow and windowsOf, so a single element and a window listing agree on what counts
// as a window. A role added here also gains AXRaise in actionNames.
bool isWindowRole(AtspiRole r) {
  return r == ATSPI_ROLE_FRAME || r == ATSPI_ROLE_DIALOG || r == ATSPI_ROLE_WINDOW ||
         r == ATSPI_ROLE_ALERT || r == ATSPI_ROLE_FILE_CHOOSER;
}

}  // namespace

bool implements(const char* interface, AtspiAccessible* obj) {
  GArray* names = atspi_accessible_get_interfaces(obj);
  bool found = false;
  for (guint i = 0; names && i < names->len && !found; ++i)
    found = std::strcmp(g_array_index(names, gchar*, i), interface) == 0;
  // The array owns neither its strings nor their release: g_array_free drops only the storage, so
  // each name is freed first. The search above stops at the first match, but this loop must still
  // cover the full length.
  if (names) {
    for (guint i = 0; i < names->len; ++i) g_free(g_array_index(names, gchar*, i));
    g_array_free(names, TRUE);
  }
  return found;
}

// Clearing the object's cache first makes the library ask the application again; without it the
// set could be the one held since the last read. The caller owns the returned set, hence the
// GObjectRef around it at the call sites.
AtspiStateSet* freshStates(AtspiAccessible* obj) {
  atspi_accessible_clear_cache(obj);
  return atspi_accessible_get_state_set(obj);
}

Elements::Elements(Calls& calls) : calls_(calls) {
  desktop_ = atspi_get_desktop(0);
  // Roles and interfaces stay; states are held only between a fresh read and the next one
  // (the library's own event handlers look at them while a call waits, and must not call the
  // bus from there); everything else is asked for every time.
  atspi_accessible_set_cache_mask(
      desktop_, static_cast<AtspiCache>(ATSPI_CACHE_ROLE | ATSPI_CACHE_INTERFACES |
                                        ATSPI_CACHE_STATES));
  nodes_.push_back({});  // token 1: the system-wide element
}

// Nodes without an object are the system-wide element and the placeholders; the others give back
// the reference that handle took for them.
Elements::~Elements() {
  for (auto& n : nodes_)
    if (n.obj) g_object_unref(n.obj);
  if (desktop_) g_object_unref(desktop_);
}

// ---- handles ----

Node* Elements::node(const AXUIElement& e) {
  // Tokens count from 1, so 0 is never valid. With three nodes, tokens 1 to 3 pass and 4 gives
  // null.
  if (e.token() == 0 || e.token() > nodes_.size()) return nullptr;
  Node& n = nodes_[e.token() - 1];
  // The constructor pushes a blank node for token 1; it is marked as the system-wide element here,
  // on lookup. at() does not set the mark.
  if (e.token() == 1) n.system = true;
  return &n;
}

// Gives the accessible its lasting handle. Bus name and path together form the key, because a path
// is unique only within one application's connection. A known key returns its first token and
// takes no further reference; a new one takes a reference of its own, so callers still release
// theirs.
AXUIElement Elements::handle(AtspiAccessible* obj, pid_t pid) {
  std::string key = "atspi:" + clean(obj->parent.app ? obj->parent.app->bus_name : "") + ":" +
                    clean(obj->parent.path);
  auto it = byKey_.find(key);
  if (it != byKey_.end()) return AXUIElement(it->second, hashOf(key));
  g_object_ref(obj);
  nodes_.push_back({obj, pid, false, key});
  // Read after the push, so the size is the new node's 1-based token: the second node ever added
  // gets token 2 and sits at index 1.
  std::uint64_t token = nodes_.size();
  byKey_[key] = token;
  return AXUIElement(token, hashOf(key));
}

// Stands for a process that has no root on the bus. The "app:" prefix keeps its key apart from the
// "atspi:" keys. If the application appears on the bus later, application() returns a different
// handle, and this node stays without an object.
AXUIElement Elements::placeholder(pid_t pid) {
  std::string key = "app:" + std::to_string(pid);
  auto it = byKey_.find(key);
  if (it != byKey_.end()) return AXUIElement(it->second, hashOf(key));
  nodes_.push_back({nullptr, pid, false, key});
  byKey_[key] = nodes_.size();
  return AXUIElement(nodes_.size(), hashOf(key));
}

AXUIElement Elements::application(pid_t pid) {
  if (auto e = applicationOnBus(pid)) return *e;
  return placeholder(pid);
}

std::optional<AXUIElement> Elements::applicationOnBus(pid_t pid) {
  AtspiAccessible* app = findApplication(pid);
  if (!app) return std::nullopt;
  AXUIElement e = handle(app, pid);
  // handle keeps its own reference when it needs one, so the one from findApplication is dropped
  // here.
  g_object_unref(app);
  return e;
}

// Gives a text form that named() can turn back into a handle: the node's key, or "system-wide".
// "gone" matches no key, since keys start with "atspi:" or "app:".
std::string Elements::name(const AXUIElement& e) {
  Node* n = node(e);
  if (!n) return "gone";
  if (n->system) return "system-wide";
  if (!n->obj) return "app:" + std::to_string(n->pid);
  return n->key;
}

std::optional<AXUIElement> Elements::named(const std::string& name) {
  if (name == "system-wide") return systemWide();
  auto it = byKey_.find(name);
  if (it == byKey_.end()) return std::nullopt;
  // The hash is computed from the name just as handle and placeholder compute it from the key, so
  // the result equals the handle first given out.
  return AXUIElement(it->second, hashOf(name));
}

// AT-SPI applications publish their top accessible under this fixed path, so the test needs no bus
// call and works inside a Call or outside one.
bool Elements::isApplication(const Node& n) const {
  return n.obj && n.obj->parent.path && std::strcmp(n.obj->parent.path, "/org/a11y/atspi/accessible/root") == 0;
}

bool Elements::isWindow(const Node& n) {
  return isWindowRole(atspi_accessible_get_role(n.obj, nullptr));
}

bool Elements::hasState(const Node& n, AtspiStateType state) {
  // A state set that could not be read counts as the state being absent.
  GObjectRef<AtspiStateSet> s(freshStates(n.obj));
  return s && atspi_state_set_contains(s.get(), state);
}

bool Elements::toggles(const Node& n) {
  AtspiRole r = atspi_accessible_get_role(n.obj, nullptr);
  return r == ATSPI_ROLE_TOGGLE_BUTTON || r == ATSPI_ROLE_CHECK_BOX ||
         r == ATSPI_ROLE_RADIO_BUTTON;
}

// ---- attributes and actions ----

AXError Elements::attributeNames(Node& n, std::vector<std::string>& out) {
  if (n.system) {
    out = {"AXRole", "AXFocusedApplication", "AXFocusedUIElement"};
    return kAXErrorSuccess;
  }
  // A placeholder has no object to ask; the system-wide element, which has none either, was
  // answered above.
  if (!n.obj) return kAXErrorCannotComplete;
  Call call(calls_, n.pid);
  if (call.refused()) return kAXErrorCannotComplete;
  if (isApplication(n)) {
    out = {"AXRole", "AXTitle", "AXChildren", "AXWindows", "AXFocusedWindow", "AXMainWindow",
           "AXFocusedUIElement"};
    return kAXErrorSuccess;
  }
  out = {"AXRole", "AXSubrole", "AXTitle", "AXLabel", "AXDescription", "AXIdentifier",
         "AXParent", "AXChildren", "AXWindow"};
  std::size_t count;
  // stateAttributes hands back a table and writes its length to count, which is why count starts
  // unset.
  const auto* states = linux_map::stateAttributes(count);
  for (std::size_t i = 0; i < count; ++i) out.push_back(states[i].attribute);
  if (implements("Component", n.obj)) out.insert(out.end(), {"AXPosition", "AXSize"});
  bool text = implements("Text", n.obj);
  // One entry covers three sources, so an element offering both Text and Value still lists AXValue
  // once. Toggle buttons, check boxes and radio buttons get it by role even without either
  // interface.
  if (text || implements("Value", n.obj) || toggles(n)) out.push_back("AXValue");
  if (text) out.push_back("AXSelectedText");
  if (implements("Value", n.obj)) out.insert(out.end(), {"AXMinValue", "AXMaxValue"});
  if (implements("Selection", n.obj)) out.push_back("AXSelectedChildren");
  if (atspi_accessible_get_role(n.obj, nullptr) == ATSPI_ROLE_SCROLL_PANE)
    out.insert(out.end(), {"AXVerticalScrollBar", "AXHorizontalScrollBar"});
  if (implements("Hyperlink", n.obj)) out.push_back("AXURL");
  if (implements("Document", n.obj)) out.push_back("AXDocument");
  return kAXErrorSuccess;
}

AXError Elements::childCount(Node& n, long& count) {
  Call call(calls_, n.pid);
  if (call.refused()) return kAXErrorCannotComplete;
  Error err;
  gint c = atspi_accessible_get_child_count(n.obj, err.out());
  if (err) return call.failed(err);
  // Written only after a successful read; on an error the caller's count stays as it was.
  count = c;
  return calls_.settled(n.system, n.pid, kAXErrorSuccess);
}

// Returns one page of children. With four children, index 2 and max 3, the loop reads children 2
// and 3 and stops at the count. out is cleared only once the count is known, so a refused call or
// failed count leaves it untouched.
AXError Elements::children(Node& n, long index, long max, std::vector<Value>& out) {
  Call call(calls_, n.pid);
  if (call.refused()) return kAXErrorCannotComplete;
  Error err;
  long count = atspi_accessible_get_child_count(n.obj, err.out());
  if (err) return call.failed(err);
  out.clear();
  for (long i = index; i < count && i < index + max; ++i) {
    Error childErr;
    AtspiAccessible* child =
        atspi_accessible_get_child_at_index(n.obj, static_cast<gint>(i), childErr.out());
    // One failed child ends the page with its error, and out then holds just the children read
    // before it.
    if (childErr) return call.failed(childErr);
    // A child may be missing without an error, so a page can be shorter than the count suggests.
    if (!child) continue;
    out.push_back(Value::element(handle(child, n.pid)));
    g_object_unref(child);
  }
  return calls_.settled(n.system, n.pid, kAXErrorSuccess);
}

void Elements::settable(Node& n, std::string_view name, bool& settable) {
  // Text needs both the interface and the editable state, because an element can offer
  // EditableText while it is read-only. For a numeric value the Value interface alone is enough.
  if (name == "AXValue")
    settable = (implements("EditableText", n.obj) && hasState(n, ATSPI_STATE_EDITABLE)) ||
               implements("Value", n.obj);
  else if (name == "AXSelectedText")
    settable = implements("EditableText", n.obj) && hasState(n, ATSPI_STATE_EDITABLE);
  else if (name == "AXFocused")
    settable = hasState(n, ATSPI_STATE_FOCUSABLE);
}

// The interface and the kind of the value together choose the branch. An element with both
// EditableText and Value takes a string as text and a number as its value; a string for an element
// with only Value falls through to unsupported.
AXError Elements::set(Node& n, std::string_view name, const Value& v, Call& call) {
  Error err;
  if (name == "AXValue" && implements("EditableText", n.obj) &&
      v.kind() == CFTypeKind::string) {
    GObjectRef<AtspiEditableText> t(atspi_accessible_get_editable_text_iface(n.obj));
    atspi_editable_text_set_text_contents(t.get(), v.string().c_str(), err.out());
  } else if (name == "AXValue" && implements("Value", n.obj) &&
             v.kind() == CFTypeKind::number) {
    GObjectRef<AtspiValue> val(atspi_accessible_get_value_iface(n.obj));
    atspi_value_set_current_value(val.get(), v.doubleValue(), err.out());
  } else if (name == "AXSelectedText" && implements("EditableText", n.obj) &&
             v.kind() == CFTypeKind::string) {
    GObjectRef<AtspiText> t(atspi_accessible_get_text_iface(n.obj));
    GObjectRef<AtspiEditableText> et(atspi_accessible_get_editable_text_iface(n.obj));
    // Without a selection both ends stay at the caret, so nothing is deleted and the text goes in
    // there. With a selection from 3 to 7, characters 3 to 6 are deleted and the insertion happens
    // at 3.
    gint start = atspi_text_get_caret_offset(t.get(), err.out()), end = start;
    if (!err && atspi_text_get_n_selections(t.get(), err.out()) > 0 && !err) {
      AtspiRange* r = atspi_text_get_selection(t.get(), 0, err.out());
      if (r) {
        start = r->start_offset, end = r->end_offset;
        g_free(r);
      }
    }
    // The deletion must come first: start still marks the right place afterwards, whereas
    // inserting first would shift the selected range. A failed step skips the ones after it.
    if (!err && end > start) atspi_editable_text_delete_text(et.get(), start, end, err.out());
    if (!err)
      atspi_editable_text_insert_text(et.get(), start, v.string().c_str(),
                                      static_cast<gint>(v.string().size()), err.out());
  } else if (name == "AXFocused" && v.kind() == CFTypeKind::boolean &&
             implements("Component", n.obj)) {
    // Clearing the focus is accepted but does nothing; only a true value reaches the bus.
    if (!v.booleanValue()) return kAXErrorSuccess;
    GObjectRef<AtspiComponent> c(atspi_accessible_get_component_iface(n.obj));
    atspi_component_grab_focus(c.get(), err.out());
  } else {
    return kAXErrorAttributeUnsupported;
  }
  if (err) return call.failed(err);
  return kAXErrorSuccess;
}

// Shared by actionNames and perform, so a name that is listed is matched by the same mapping when
// it is performed. An action without a mapping keeps its own cleaned name. A visitor that stops
// the walk still yields success, so it has to carry its own outcome out.
template <class Visit>
AXError Elements::walkActions(Call& call, AtspiAction* a, Visit visit) {
  Error err;
  gint count = atspi_action_get_n_actions(a, err.out());
  if (err) return call.failed(err);
  for (gint i = 0; i < count; ++i) {
    Error nameErr;
    gchar* raw = atspi_action_get_action_name(a, i, nameErr.out());
    if (nameErr) return call.failed(nameErr);
    std::string name = clean(raw);
    g_free(raw);
    if (visit(i, linux_map::action(name).value_or(name))) break;
  }
  return kAXErrorSuccess;
}

AXError Elements::actionNames(Node& n, std::vector<std::string>& out) {
  out.clear();
  if (n.system || !n.obj || isApplication(n)) return kAXErrorSuccess;
  Call call(calls_, n.pid);
  if (call.refused()) return kAXErrorCannotComplete;
  if (isWindow(n)) out.push_back("AXRaise");
  if (!implements("Action", n.obj)) return kAXErrorSuccess;
  GObjectRef<AtspiAction> a(atspi_accessible_get_action_iface(n.obj));
  return walkActions(call, a.get(), [&](gint, const std::string& mapped) {
    // Several library actions can map to one name, and a window may already have AXRaise from
    // above; each name is listed once and empty ones are dropped.
    if (!mapped.empty() && std::find(out.begin(), out.end(), mapped) == out.end())
      out.push_back(mapped);
    return false;
  });
}

AXError Elements::perform(Node& n, std::string_view action, Call& call) {
  if (!implements("Action", n.obj)) return kAXErrorActionUnsupported;
  GObjectRef<AtspiAction> a(atspi_accessible_get_action_iface(n.obj));
  // Stands unless an action matches. The visitor stores the outcome of the action here, since
  // walkActions returns only errors from reading counts and names; a walk error takes precedence
  // at the end.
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

// ---- applications and windows ----

std::optional<AXError> Elements::elementAt(pid_t pid, CGPoint p, AXUIElement& out) {
  AtspiAccessible* root = findApplication(pid);
  if (!root) return std::nullopt;
  // The node lives in a deque, so this reference survives the handle call below that may add
  // another node.
  Node& rootNode = at(handle(root, pid));
  g_object_unref(root);
  Call call(calls_, rootNode.pid);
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
    // Hidden windows can still report extents that cover the point, so they are passed over before
    // the hit test. The first showing window that holds the point decides the answer, in the bus's
    // child order.
    if (!states || !atspi_state_set_contains(states.get(), ATSPI_STATE_SHOWING)) continue;
    AtspiAccessible* current = win.get();
    // The descent releases current at each step while win releases its own reference on leaving
    // the scope, so current needs a separate one.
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
    // Each round asks the current element for the one at the point, going a level deeper. The
    // bound ends the descent even if an application's answers go round in a circle.
    for (int depth = 0; depth < 64; ++depth) {
      if (!implements("Component", current)) break;
      GObjectRef<AtspiComponent> c(atspi_accessible_get_component_iface(current));
      Error e4;
      AtspiAccessible* next = atspi_component_get_accessible_at_point(
          c.get(), static_cast<gint>(p.x), static_cast<gint>(p.y), ATSPI_COORD_TYPE_SCREEN,
          e4.out());
      // An error, no answer or the element itself means nothing deeper is known, and the element
      // reached so far is the result. Even when next equals current it carries its own reference,
      // which must be dropped.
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
  return std::nullopt;
}

// Appends to out without clearing it. active may be null when the caller wants only the list;
// otherwise the first window in the active state fills it, and after that no further states are
// read.
AXError Elements::windowsOf(Node& n, std::vector<Value>& out, std::optional<AXUIElement>* active) {
  Call call(calls_, n.pid);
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
    if (!isWindowRole(r)) continue;
    AXUIElement e = handle(child.get(), n.pid);
    out.push_back(Value::element(e));
    if (active && !*active) {
      GObjectRef<AtspiStateSet> s(freshStates(child.get()));
      if (s && atspi_state_set_contains(s.get(), ATSPI_STATE_ACTIVE)) *active = e;
    }
  }
  return kAXErrorSuccess;
}

AXError Elements::focusedInWindow(Node& app, Node& w, Value& out) {
  Call call(calls_, w.pid);
  if (!implements("Collection", w.obj)) return kAXErrorNoValue;
  GObjectRef<AtspiCollection> coll(atspi_accessible_get_collection_iface(w.obj));
  GObjectRef<AtspiStateSet> states(atspi_state_set_new(nullptr));
  atspi_state_set_add(states.get(), ATSPI_STATE_FOCUSED);
  // Only the state criterion is filled in; attributes, roles and interfaces are left null. The
  // query below asks for at most one match.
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
    // The array's elements each hold a reference that g_array_free would not drop. This runs after
    // handle has taken its own.
    for (guint i = 0; i < found->len; ++i) g_object_unref(g_array_index(found, AtspiAccessible*, i));
    g_array_free(found, TRUE);
  }
  return answer;
}

std::optional<std::pair<std::string, std::optional<CGRect>>> Elements::windowTitle(Node& n) {
  if (!isWindow(n)) return std::nullopt;
  Call call(calls_, n.pid);
  Error err;
  gchar* raw = atspi_accessible_get_name(n.obj, err.out());
  std::string title = clean(raw);
  g_free(raw);
  // Checked after the free, so raw is released on both paths.
  if (err) return std::nullopt;
  std::optional<CGRect> extents;
  if (GObjectRef<AtspiComponent> c(atspi_accessible_get_component_iface(n.obj)); c) {
    // A missing Component or failed extents costs only the rectangle; the title is still returned.
    Error e2;
    if (AtspiRect* rect = atspi_component_get_extents(c.get(), ATSPI_COORD_TYPE_SCREEN, e2.out())) {
      extents = CGRect{{double(rect->x), double(rect->y)}, {double(rect->width), double(rect->height)}};
      g_free(rect);
    }
  }
  return std::pair{title, extents};
}

std::vector<std::pair<pid_t, std::string>> Elements::busApplications() {
  std::vector<std::pair<pid_t, std::string>> out;
  // The desktop and pid queries run before any pid is known, so no Call can cover them; short
  // timeouts keep one silent application from holding up the whole listing.
  atspi_set_timeout(kProbeTimeoutMs, kProbeTimeoutMs);
  Error err;
  gint count = atspi_accessible_get_child_count(desktop_, err.out());
  if (err) return out;
  for (gint i = 0; i < count; ++i) {
    Error e2;
    GObjectRef<AtspiAccessible> app(atspi_accessible_get_child_at_index(desktop_, i, e2.out()));
    // A failing entry is skipped rather than ending the listing, unlike in windowsOf, because it
    // concerns one application among many.
    if (e2 || !app) continue;
    Error e3;
    guint pid = atspi_accessible_get_process_id(app.get(), e3.out());
    if (e3 || pid == 0) continue;
    // A stalled application is listed with an empty name and not asked, so it stays visible
    // without costing another wait.
    if (calls_.stalled(static_cast<pid_t>(pid))) {
      out.push_back({static_cast<pid_t>(pid), ""});
      continue;
    }
    // Names are asked briefly: one that does not come is taken from the windows instead.
    Call call(calls_, static_cast<pid_t>(pid), kListingTimeoutMs);
    Error e4;
    gchar* name = atspi_accessible_get_name(app.get(), e4.out());
    out.push_back({static_cast<pid_t>(pid), e4 ? std::string() : clean(name)});
    g_free(name);
  }
  return out;
}

bool Elements::applicationName(pid_t pid, std::optional<std::string>& name) {
  AtspiAccessible* app = findApplication(pid);
  if (!app) return false;
  Call call(calls_, pid, kListingTimeoutMs);
  Error err;
  gchar* raw = atspi_accessible_get_name(app, err.out());
  // An empty or failed name leaves the caller's optional as it was, while the return value still
  // says the application is on the bus.
  if (!err && raw && *raw) name = clean(raw);
  g_free(raw);
  g_object_unref(app);
  return true;
}

// Asks each child of the desktop for its pid until one matches. The match is returned with its
// reference, which the caller must release; the others are released here. A failed count gives
// null too, so callers cannot tell it from an application that is not on the bus.
AtspiAccessible* Elements::findApplication(pid_t pid) {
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
    if (!e3 && static_cast<pid_t>(p) == pid) return app;
    g_object_unref(app);
  }
  return nullptr;
}

void Elements::pump() {
  // FALSE makes each iteration non-blocking, and the loop ends as soon as nothing was dispatched.
  // The limit of 64 returns control to the caller even when events keep arriving.
  for (int i = 0; i < 64 && g_main_context_iteration(nullptr, FALSE); ++i) {
  }
}

}  // namespace desktop::detail::linux_backend
