/*
 * Turns a screen point into a JSON description of the control there. The element that was hit may
 * give way to a focused text field close to the point, or else to its nearest actionable ancestor;
 * the chosen control is then labelled, its ancestors supply context, and its window is searched
 * for text fields. Labels and the window title pass through redaction before they enter the
 * answer. Bad coordinates or an unavailable element or application throw, whereas a point without
 * a usable control gives "found": false and a reason.
 */
#include "accessibility-helper/ProcessMemory.h"

#include <cmath>
#include <deque>
#include <unordered_set>

#include <unicode/unistr.h>

#include "accessibility-helper/ApplicationContext.h"
#include "accessibility-helper/LocalRedaction.h"
#include "accessibility-helper/ProtocolFailure.h"
#include "accessibility-helper/RequestValues.h"
#include "accessibility-helper/Workspace.h"
#include "platform/text/Utf8.h"

namespace orvek {

using desktop::AXUIElement;

namespace {

// This list has several effects: a role in it loses its name as a label source, is reported as
// editable, can be taken as the focused field, and has its frame collected in editableBounds.
constexpr const char* kTextRoles[] = {"AXTextField", "AXTextArea", "AXComboBox"};
// A role not listed here can still qualify through its actions or by being editable.
constexpr const char* kActionableRoles[] = {"AXButton",     "AXCheckBox",    "AXComboBox",
                                            "AXLink",       "AXMenuButton",  "AXMenuItem",
                                            "AXPopUpButton", "AXRadioButton", "AXRow",
                                            "AXTab",        "AXTextArea",    "AXTextField",
                                            "AXCell"};
// Text from other applications is cut to the redaction command's own limit before it is
// redacted, so a huge title cannot hold up the one thread.
constexpr std::size_t kRedactionInputLimit = 10000;
// Both limits are applied to the text after redaction.
constexpr std::size_t kLabelLimit = 240, kTitleLimit = 500;
// Widens the field on each side: one at x = 100 with width 200 accepts clicks from 94 to 306.
constexpr double kFocusedFieldSlack = 6;

bool isUnicodeSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

// Every run of white space as one space.
std::string foldSpaces(const std::string& text) {
  std::string out;
  bool inSpace = false;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t start = i;
    auto c = utf8::next(text, i);
    if (c && isUnicodeSpace(*c)) {
      if (!inSpace) out += ' ';
      inSpace = true;
    } else {
      // Bytes that do not decode are copied unchanged, so folding loses nothing but white space.
      out.append(text, start, i - start);
      inSpace = false;
    }
  }
  return out;
}

std::string redactedPrefix(const std::string& text, std::size_t limit) {
  // Redaction comes before the final cut. Cutting to the short limit first could leave half of
  // something that is recognisable only as a whole.
  return characterPrefix(sanitiseProcessTextLocally(characterPrefix(text, kRedactionInputLimit)), limit);
}

std::string caseFolded(const std::string& text) {
  std::string out;
  icu::UnicodeString::fromUTF8(text).foldCase().toUTF8String(out);
  return out;
}

// An absent string matches nothing.
bool contains(const char* const* begin, const char* const* end, const std::optional<std::string>& s) {
  if (!s) return false;
  for (auto it = begin; it != end; ++it)
    if (*s == *it) return true;
  return false;
}

nlohmann::json rect(const ElementRect& r) {
  return {{"x", r.x}, {"y", r.y}, {"width", r.width}, {"height", r.height}};
}

// Scheme, host and path of an address: the query and fragment may carry tokens or addresses.
std::string withoutQuery(const std::string& url) {
  return url.substr(0, url.find_first_of("?#"));
}

}  // namespace

bool processElementAcceptsText(const std::optional<std::string>& role) {
  return contains(std::begin(kTextRoles), std::end(kTextRoles), role);
}

std::optional<std::string> processControlLabel(const ElementMetadata& e) {
  // The order is the priority: the first candidate with visible text wins. The pointers refer into
  // e and are used only during this call.
  std::vector<const std::optional<std::string>*> candidates = {&e.title, &e.label, &e.elementDescription,
                                                               &e.help, &e.identifier};
  // For a text role the name is no candidate, so a field without other text yields nothing here
  // and the caller falls back to "field".
  if (!processElementAcceptsText(e.role)) candidates.push_back(&e.name);
  for (const auto* c : candidates) {
    if (!*c) continue;
    // Folding comes before the emptiness test, so a title of white space alone is passed over.
    // "Save \n file" becomes "Save file".
    std::string text = trimmed(foldSpaces(**c));
    if (!text.empty()) return redactedPrefix(text, kLabelLimit);
  }
  return std::nullopt;
}

std::optional<std::string> processFallbackControlLabel(const ElementMetadata& e) {
  // Other roles get no fallback, so an unlabelled button makes elementAtPoint answer "found":
  // false.
  if (e.role == "AXCheckBox") return "checkbox";
  if (e.role == "AXRadioButton") return "option";
  if (processElementAcceptsText(e.role)) return "field";
  return std::nullopt;
}

bool processElementIsSecure(const ElementMetadata& e) {
  std::string joined;
  for (const auto* s : {&e.role, &e.subrole, &e.title, &e.label, &e.elementDescription, &e.identifier}) {
    if (!*s) continue;
    // The space keeps the end of one field from running into the start of the next and forming a
    // word that neither contains.
    if (!joined.empty()) joined += ' ';
    joined += **s;
  }
  std::string lowered;
  // The keyword test receives lower-case text, so capitals in a title or identifier make no
  // difference.
  icu::UnicodeString::fromUTF8(joined).toLower().toUTF8String(lowered);
  return containsProtectedKeyword(lowered);
}

bool processElementIsActionable(const ElementMetadata& e) {
  if (e.editable || contains(std::begin(kActionableRoles), std::end(kActionableRoles), e.role)) return true;
  for (const auto& a : e.actions)
    if (a == "AXPress" || a == "AXShowMenu") return true;
  return false;
}

nlohmann::json elementAtPoint(const nlohmann::json& request) {
  const nlohmann::json* xv = member(request, "x");
  const nlohmann::json* yv = member(request, "y");
  // The type tests must precede get<double>(), which throws the JSON library's own exception on a
  // value that is not a number.
  if (!xv || !yv || !xv->is_number() || !yv->is_number() || !std::isfinite(xv->get<double>()) ||
      !std::isfinite(yv->get<double>()))
    throw ProtocolFailure::invalidCoordinates();
  double x = xv->get<double>(), y = yv->get<double>();
  bool preferFocused = boolean(member(request, "preferFocusedEditable"), false);

  AXUIElement systemWide = desktop::AXUIElementCreateSystemWide();
  AXUIElement hit;
  auto err = desktop::AXUIElementCopyElementAtPosition(systemWide, static_cast<float>(x),
                                                       static_cast<float>(y), hit);
  // A call that succeeds but delivers no element is reported as kAXErrorNoValue, so the failure
  // never names success as its cause.
  if (err != desktop::kAXErrorSuccess || !hit)
    throw ProtocolFailure::elementUnavailable(axErrorName(err != desktop::kAXErrorSuccess ? err : desktop::kAXErrorNoValue));
  pid_t pid = 0;
  std::optional<desktop::NSRunningApplication> app;
  // If the process id cannot be read, app stays empty and the request fails just as it does for a
  // terminated application.
  if (desktop::AXUIElementGetPid(hit, pid) == desktop::kAXErrorSuccess)
    app = desktop::NSRunningApplication::withProcessIdentifier(pid);
  if (!app || app->isTerminated) throw ProtocolFailure::clickedApplicationUnavailable();

  std::optional<AXUIElement> control;
  if (preferFocused) {
    if (auto f = elementAttribute(desktop::AXUIElementCreateApplication(pid), "AXFocusedUIElement")) {
      ElementMetadata m(*f, false, true);
      // An unknown enabled state counts as enabled; only an explicit false rules the field out.
      // Without a frame the click cannot be matched to the field, and the search from the hit
      // element takes over.
      if (processElementAcceptsText(m.role) && m.enabled != false && m.frame) {
        const auto& r = *m.frame;
        if (x >= r.x - kFocusedFieldSlack && x <= r.x + r.width + kFocusedFieldSlack &&
            y >= r.y - kFocusedFieldSlack && y <= r.y + r.height + kFocusedFieldSlack)
          control = *f;
      }
    }
  }
  if (!control) {
    std::unordered_set<std::uint64_t> seen;
    std::optional<AXUIElement> current = hit;
    // Looks at the hit element and at most eleven parents, nearest first, so a click on plain text
    // inside a button finds the button. The set of hashes stops a looping parent chain.
    for (int n = 0; n < 12 && current && seen.insert(desktop::CFHash(*current)).second; ++n) {
      if (processElementIsActionable(ElementMetadata(*current, false, true))) {
        control = current;
        break;
      }
      current = elementAttribute(*current, "AXParent");
    }
  }
  if (!control) return {{"found", false}, {"reason", "The clicked item was not an actionable control."}};
  // This test stands before any label is built, so nothing about these controls gets into the
  // answer.
  if (isOrvekApplication(*app))
    return {{"found", false}, {"reason", "Orvek's own controls are excluded from Process Memory."}};

  ElementMetadata m(*control, false, true);
  auto label = processControlLabel(m);
  if (!label) label = processFallbackControlLabel(m);
  if (!label) return {{"found", false}, {"reason", "The clicked control did not expose a safe label."}};

  nlohmann::json ancestorLabels = nlohmann::json::array();
  {
    // Starting with the control's own label keeps an ancestor that repeats it out of the list.
    // Comparison ignores case, so "Save" and "SAVE" count as one.
    std::vector<std::string> keptFolded = {caseFolded(*label)};
    std::unordered_set<std::uint64_t> seen = {desktop::CFHash(*control)};
    auto parent = elementAttribute(*control, "AXParent");
    for (int n = 0; n < 8 && parent && seen.insert(desktop::CFHash(*parent)).second; ++n) {
      // Labels are compared after redaction, so two that become the same text are listed once.
      if (auto l = processControlLabel(ElementMetadata(*parent, false, false))) {
        std::string f = caseFolded(*l);
        if (std::find(keptFolded.begin(), keptFolded.end(), f) == keptFolded.end()) {
          keptFolded.push_back(f);
          // At most eight parents are visited and six labels kept, the nearest first.
          if (ancestorLabels.size() < 6) ancestorLabels.push_back(*l);
        }
      }
      parent = elementAttribute(*parent, "AXParent");
    }
  }

  nlohmann::json application = {{"name", app->localizedName.value_or("Application")}};
  if (app->bundleIdentifier) application["bundleIdentifier"] = *app->bundleIdentifier;
  nlohmann::json c = {{"role", m.role.value_or("AXUnknown")},
                      {"label", *label},
                      {"ancestorLabels", ancestorLabels},
                      {"editable", processElementAcceptsText(m.role)},
                      {"secure", processElementIsSecure(m)},
                      {"enabled", m.enabled.value_or(true)}};
  if (m.identifier && !m.identifier->empty()) {
    std::string id = characterPrefix(*m.identifier, kLabelLimit);
    // An identifier that redaction would alter is left out altogether, so a reader never gets a
    // changed one that matches no element.
    if (sanitiseProcessTextLocally(id) == id) c["identifier"] = id;
  }
  if (m.frame) c["bounds"] = rect(*m.frame);
  nlohmann::json data = {{"found", true}, {"applicationPid", pid}, {"application", application}, {"control", c}};

  std::optional<ActiveContext> context;
  // A failure here is not fatal: the control is already described, and the defaults at the end
  // fill in the window's keys.
  try {
    context = applicationContext(pid);
  } catch (const ProtocolFailure&) {
  }
  if (context && context->window) {
    const AXUIElement& window = *context->window;
    if (auto title = stringAttribute(window, "AXTitle"); title && !title->empty())
      data["windowTitle"] = redactedPrefix(*title, kTitleLimit);
    if (isBrowserApplication(*app))
      if (auto url = activeBrowserURL(window)) data["safeUrl"] = withoutQuery(*url);
    nlohmann::json bounds = nlohmann::json::array();
    std::deque<AXUIElement> queue;
    // The queue makes the search breadth-first, so elements near the window are examined before
    // deeply nested ones if the limit cuts it short.
    for (auto& child : children(window, 2000)) queue.push_back(child);
    std::unordered_set<std::uint64_t> seen;
    int examined = 0;
    while (!queue.empty() && examined < 6000) {
      AXUIElement e = queue.front();
      queue.pop_front();
      // An element reached twice is skipped before it is counted, so repeats do not use up the
      // 6000 and a loop cannot keep the search going.
      if (!seen.insert(desktop::CFHash(e)).second) continue;
      ElementMetadata s(e, false, true);
      if (processElementAcceptsText(s.role) && s.frame) bounds.push_back(rect(*s.frame));
      ++examined;
      for (auto& child : children(e, 200)) queue.push_back(child);
    }
    data["editableBounds"] = bounds;
    // True only when the queue ran dry. Stopping at the limit with elements still waiting gives
    // false, which warns that editableBounds may lack fields.
    data["redactionComplete"] = queue.empty();
  }
  // Both keys are present in every "found" answer. An empty list with false means that no window
  // was searched, while an empty list with true means that the search ended without finding a text
  // field with a frame.
  if (!data.contains("editableBounds")) data["editableBounds"] = nlohmann::json::array();
  if (!data.contains("redactionComplete")) data["redactionComplete"] = false;
  return data;
}

}  // namespace orvek
