// Reading an element's attributes over AT-SPI2: role and subrole, names, label, the states that
// answer as booleans, place and size, value and selected text, ranges, selections, links,
// documents, children, scroll bars, parent and window.
#include <algorithm>
#include <cstring>

#include "platform/desktop/detail/LinuxMapping.h"
#include "platform/desktop/detail/linux/Elements.h"
#include "platform/desktop/detail/linux/Text.h"

namespace desktop::detail::linux_backend {

// Answers for an application's root node, which has a smaller set of attributes than other
// elements. The role is fixed and needs no bus call, the title is asked under its own Call, and
// the window attributes all build on windowsOf. `out` is written only when the result is success.
AXError Elements::readApplication(Node& n, std::string_view name, Value& out) {
  if (name == "AXRole") {
    out = Value::string("AXApplication");
    return kAXErrorSuccess;
  }
  if (name == "AXTitle") {
    Call call(calls_, n.pid);
    // Checked before the request, so that an application already marked as stalled costs no
    // further wait.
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
    // The active window answers both names. Without one, the main window falls back on the first
    // in the list, while the focused window has no value.
    if (active) out = Value::element(*active);
    else if (name == "AXMainWindow" && !windows.empty()) out = windows[0];
    else return kAXErrorNoValue;
    return kAXErrorSuccess;
  }
  return kAXErrorAttributeUnsupported;
}

// Compares the name with each supported attribute in turn and asks the element over the bus. The
// caller supplies the Call, whose time-out covers the requests made here, and this method does not
// check refused() itself. `out` is written only on paths that return success. An attribute whose
// interface the element lacks is unsupported; one that is merely empty or absent mostly gives
// kAXErrorNoValue.
AXError Elements::read(Node& n, std::string_view name, Value& out, Call& call) {
  AtspiAccessible* o = n.obj;
  Error err;
  // The request is made as the argument, so `err` is already filled in when the body runs. Takes
  // ownership of the string, and treats an empty one as no value.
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
    // The text role alone does not tell a one-line field from a text area, so the state is asked
    // as well, for that role only.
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
    // The first labelling element with a name wins. The loop still runs to the end after that,
    // because each relation holds a reference that must be dropped before the array is freed.
    for (guint i = 0; relations && i < relations->len; ++i) {
      AtspiRelation* r = g_array_index(relations, AtspiRelation*, i);
      if (!label && atspi_relation_get_relation_type(r) == ATSPI_RELATION_LABELLED_BY &&
          atspi_relation_get_n_targets(r) > 0) {
        GObjectRef<AtspiAccessible> target(atspi_relation_get_target(r, 0));
        // A separate error, so that a label element that cannot be read is passed over and does
        // not fail the attribute.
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
      // Tested before the wanted state: for an element that is gone, a plain false would be
      // misleading.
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
    // Both attributes come from the same extents in screen coordinates, each taking its half.
    if (name == "AXPosition") out = Value::point({static_cast<double>(r->x), static_cast<double>(r->y)});
    else out = Value::size({static_cast<double>(r->width), static_cast<double>(r->height)});
    g_free(r);
    return kAXErrorSuccess;
  }
  if (name == "AXValue" || name == "AXSelectedText") {
    // Text is tried before Value, so an element with both interfaces answers AXValue with its text
    // and not its number.
    if (implements("Text", o)) {
      GObjectRef<AtspiText> t(atspi_accessible_get_text_iface(o));
      if (name == "AXValue") {
        // An end offset of -1 reads to the end of the text. Empty text is a success here, unlike
        // in the text helper above.
        gchar* s = atspi_text_get_text(t.get(), 0, -1, err.out());
        if (err) return call.failed(err);
        out = Value::string(clean(s));
        g_free(s);
        return kAXErrorSuccess;
      }
      gint selections = atspi_text_get_n_selections(t.get(), err.out());
      if (err) return call.failed(err);
      std::string selected;
      // Only the first selection is read. With none, or an empty one, the answer is an empty
      // string and not a missing value.
      if (selections > 0) {
        AtspiRange* r = atspi_text_get_selection(t.get(), 0, err.out());
        if (err) return call.failed(err);
        if (r && r->end_offset > r->start_offset) {
          gchar* s = atspi_text_get_text(t.get(), r->start_offset, r->end_offset, err.out());
          // The range is still owned here, so this early return has to free it too.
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
    // Reached only by elements with neither Text nor Value. Either state counts as on, since check
    // boxes report checked and toggle buttons report pressed.
    if (toggles(n)) {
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
    // One failed child fails the whole attribute, so no partial list is passed off as complete. A
    // null child is skipped, which can make the list shorter than `count`.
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
    // A link can have several anchors; index 0 takes the address of the first.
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
    // A writable array, because the library's parameter is a non-const string.
    char key[] = "DocURL";
    return text(atspi_document_get_document_attribute_value(d.get(), key, err.out()));
  }
  if (name == "AXChildren") {
    gint count = atspi_accessible_get_child_count(o, err.out());
    if (err) return call.failed(err);
    std::vector<Value> list;
    // Follows the same rule as the selected children: an error ends the read, a null child is left
    // out. Each child is given this node's pid.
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
    // Every child looked at costs further bus calls, so at most 64 are examined. On a pane with
    // 100 children, a bar at index 70 would not be found.
    gint count = std::min(atspi_accessible_get_child_count(o, err.out()), 64);
    if (err) return call.failed(err);
    for (gint i = 0; i < count; ++i) {
      Error e2;
      GObjectRef<AtspiAccessible> c(atspi_accessible_get_child_at_index(o, i, e2.out()));
      if (e2) return call.failed(e2);
      // The role's error is not collected: a child that cannot tell its role is simply not taken
      // for a scroll bar.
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
    // The parent is fetched for AXWindow too, so an element without one ends here with no value
    // before any walk.
    GObjectRef<AtspiAccessible> p(atspi_accessible_get_parent(o, err.out()));
    if (err) return call.failed(err);
    if (!p) return kAXErrorNoValue;
    if (name == "AXParent") {
      out = Value::element(handle(p.get(), n.pid));
      return kAXErrorSuccess;
    }
    // The window is the ancestor just below the application's root.
    AtspiAccessible* current = o;
    // The walk drops its reference to `current` at each step, so it needs one of its own on the
    // starting element, which belongs to the node.
    g_object_ref(current);
    // The limit ends the walk if the parents an application reports form a loop.
    for (int depth = 0; depth < 256; ++depth) {
      Error e2;
      AtspiAccessible* parent = atspi_accessible_get_parent(current, e2.out());
      // An error on the way up ends the walk and gives no value, not the error itself.
      if (e2 || !parent) {
        if (parent) g_object_unref(parent);
        break;
      }
      // The root is known by its fixed object path. For button, panel, frame, root, the walk stops
      // with `current` at the frame, which is the window. An element directly below the root is
      // its own window.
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
  // Reached by names that match no branch above.
  return kAXErrorAttributeUnsupported;
}

}  // namespace desktop::detail::linux_backend
