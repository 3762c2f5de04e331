// The public calls of the stand-in, each forwarded to the backend chosen at start.
#include "platform/desktop/Desktop.h"

#include <algorithm>

#include "platform/desktop/ValueJson.h"
#include "platform/desktop/detail/Backend.h"
#include "platform/desktop/detail/TypedJson.h"

namespace desktop {

using detail::backend;

void initialize() { backend(); }
void publishState() { backend().publishState(); }
int eventDescriptor() { return backend().eventDescriptor(); }
void handleEvents() { backend().handleEvents(); }

AXUIElement AXUIElementCreateSystemWide() { return backend().systemWide(); }
AXUIElement AXUIElementCreateApplication(pid_t pid) { return backend().application(pid); }

// A handle that names nothing is turned away here, before the backend is asked, and the
// out-parameter stays untouched. The element calls below keep the same rule.
AXError AXUIElementCopyAttributeValue(const AXUIElement& e, std::string_view a, Value& v) {
  if (!e) return kAXErrorIllegalArgument;
  return backend().copyAttribute(e, a, v);
}
AXError AXUIElementCopyAttributeNames(const AXUIElement& e, std::vector<std::string>& names) {
  if (!e) return kAXErrorIllegalArgument;
  return backend().attributeNames(e, names);
}
// The options argument is left unnamed and has no effect: the backend gets the same request
// whatever the caller passes. An empty attribute list counts as an illegal argument.
AXError AXUIElementCopyMultipleAttributeValues(const AXUIElement& e,
                                               const std::vector<std::string>& names, int,
                                               std::vector<Value>& values) {
  if (!e || names.empty()) return kAXErrorIllegalArgument;
  return backend().copyMultiple(e, names, values);
}
AXError AXUIElementGetAttributeValueCount(const AXUIElement& e, std::string_view a, long& n) {
  if (!e) return kAXErrorIllegalArgument;
  return backend().attributeCount(e, a, n);
}
AXError AXUIElementCopyAttributeValues(const AXUIElement& e, std::string_view a, long index,
                                       long maxValues, std::vector<Value>& values) {
  // A negative start or length is refused here, while a maxValues of 0 is a valid request and goes
  // on to the backend.
  if (!e || index < 0 || maxValues < 0) return kAXErrorIllegalArgument;
  return backend().copyRange(e, a, index, maxValues, values);
}
AXError AXUIElementIsAttributeSettable(const AXUIElement& e, std::string_view a, bool& s) {
  if (!e) return kAXErrorIllegalArgument;
  return backend().isSettable(e, a, s);
}
AXError AXUIElementSetAttributeValue(const AXUIElement& e, std::string_view a, const Value& v) {
  if (!e) return kAXErrorIllegalArgument;
  return backend().setAttribute(e, a, v);
}
AXError AXUIElementCopyActionNames(const AXUIElement& e, std::vector<std::string>& names) {
  if (!e) return kAXErrorIllegalArgument;
  return backend().actionNames(e, names);
}
AXError AXUIElementPerformAction(const AXUIElement& e, std::string_view action) {
  if (!e) return kAXErrorIllegalArgument;
  return backend().performAction(e, action);
}
AXError AXUIElementCopyElementAtPosition(const AXUIElement& app, float x, float y,
                                         AXUIElement& out) {
  if (!app) return kAXErrorIllegalArgument;
  return backend().elementAtPosition(app, {x, y}, out);
}
AXError AXUIElementGetPid(const AXUIElement& e, pid_t& pid) {
  if (!e) return kAXErrorIllegalArgument;
  return backend().pid(e, pid);
}
AXError AXUIElementSetMessagingTimeout(const AXUIElement& e, float seconds) {
  // Written as a negated comparison so that NaN is refused along with negative values; a plain
  // "seconds < 0" would let NaN through. Zero is passed on.
  if (!e || !(seconds >= 0)) return kAXErrorIllegalArgument;
  return backend().setMessagingTimeout(e, seconds);
}
// Both trust checks share one backend call, and this form never asks for the prompt.
bool AXIsProcessTrusted() { return backend().trusted(false); }
bool AXIsProcessTrustedWithOptions(bool prompt) { return backend().trusted(prompt); }

// The second argument is ignored, so the list is narrowed by the option alone.
std::optional<std::vector<Value>> CGWindowListCopyWindowInfo(std::uint32_t option, std::uint32_t) {
  return backend().windowList(option);
}

// All four entries must be present and be numbers. The rectangle is written only after every check
// has passed, so on false the caller's value is unchanged.
bool CGRectMakeWithDictionaryRepresentation(const Value& d, CGRect& rect) {
  const Value *x = d.find("X"), *y = d.find("Y"), *w = d.find("Width"), *h = d.find("Height");
  for (const Value* v : {x, y, w, h})
    if (!v || v->kind() != CFTypeKind::number) return false;
  rect = {{x->doubleValue(), y->doubleValue()}, {w->doubleValue(), h->doubleValue()}};
  return true;
}

std::optional<NSRunningApplication> NSRunningApplication::withProcessIdentifier(pid_t pid) {
  return backend().runningApplication(pid);
}
bool NSRunningApplication::activate(unsigned options) const {
  return backend().activate(processIdentifier, options);
}
// Hiding and unhiding are one backend call with opposite flags, addressed by process identifier.
bool NSRunningApplication::unhide() const { return backend().setHidden(processIdentifier, false); }
bool NSRunningApplication::hide() const { return backend().setHidden(processIdentifier, true); }

std::vector<NSRunningApplication> NSWorkspace::runningApplications() {
  return backend().runningApplications();
}
// Takes two lookups, the identifier and then the application. The second may also come back empty,
// so a caller can get no value even when an identifier was found.
std::optional<NSRunningApplication> NSWorkspace::frontmostApplication() {
  auto pid = backend().frontmostApplication();
  if (!pid) return std::nullopt;
  return NSRunningApplication::withProcessIdentifier(*pid);
}
// Only the scheme matters: everything before the first colon, lowercased, so "MailTo:someone" asks
// for the handler of "mailto". Text with no colon, or starting with one, has no scheme and gives
// no answer.
std::optional<std::string> NSWorkspace::URLForApplicationToOpenURL(const std::string& url) {
  auto colon = url.find(':');
  if (colon == std::string::npos || colon == 0) return std::nullopt;
  std::string scheme = url.substr(0, colon);
  // The lambda takes an unsigned char because tolower is undefined for negative values, which a
  // plain char can hold for non-ASCII bytes.
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return backend().handlerForScheme(scheme);
}

std::optional<NSBundle> NSBundle::bundleWithPath(const std::string& path) {
  auto identifier = backend().bundleAt(path);
  if (!identifier) return std::nullopt;
  return NSBundle{path, *identifier};
}

// The pointer position is read when the event is made, so the event does not follow later
// movement.
CGEvent CGEventCreate() {
  CGEvent e;
  e.location = backend().pointer();
  return e;
}
// No pointer location: asking the display for it would cost a round trip per event, and nothing
// reads the location of a key.
CGEvent CGEventCreateKeyboardEvent(std::uint16_t virtualKey, bool keyDown) {
  CGEvent e;
  e.type = keyDown ? CGEventType::keyDown : CGEventType::keyUp;
  e.keyCode = virtualKey;
  return e;
}
CGEvent CGEventCreateMouseEvent(CGEventType type, CGPoint position, CGMouseButton button) {
  CGEvent e;
  e.type = type;
  e.location = position;
  e.button = button;
  return e;
}
CGEvent CGEventCreateScrollWheelEvent(CGScrollEventUnit units, std::uint32_t wheelCount,
                                      std::int32_t wheel1, std::int32_t wheel2) {
  CGEvent e;
  e.type = CGEventType::scrollWheel;
  e.units = units;
  e.wheel1 = wheel1;
  // The second wheel counts only when the caller announces more than one: with wheelCount 1,
  // wheel1 -3 and wheel2 5, the event carries -3 and 0.
  e.wheel2 = wheelCount > 1 ? wheel2 : 0;
  e.location = backend().pointer();
  return e;
}
// No process identifier means the event is not aimed at one application; the tap location makes no
// difference here. The call below posts through the same backend function with a target.
void CGEventPost(CGEventTapLocation, const CGEvent& event) { backend().post(std::nullopt, event); }
void CGEventPostToPid(pid_t pid, const CGEvent& event) { backend().post(pid, event); }
void CGWarpMouseCursorPosition(CGPoint point) { backend().warpPointer(point); }
bool IsSecureEventInputEnabled() { return backend().secureInput(); }

std::optional<std::string> NSPasteboardItem::dataForType(const std::string& type) const {
  // The unreadable mark wins over stored data, so a type can be listed in the item and still give
  // nothing. Otherwise the first entry of that type is returned.
  if (unreadableTypes.count(type)) return std::nullopt;
  for (const auto& [t, data] : types)
    if (t == type) return data;
  return std::nullopt;
}
long NSPasteboard::changeCount() const { return backend().pasteboardChangeCount(); }
std::vector<NSPasteboardItem> NSPasteboard::pasteboardItems() const {
  return backend().pasteboardItems();
}
long NSPasteboard::clearContents() const { return backend().clearPasteboard(); }
bool NSPasteboard::writeObjects(const std::vector<NSPasteboardItem>& items) const {
  return backend().writePasteboard(items);
}
// Looks at the first item only: a later item that has the type is not consulted. The items are
// fetched anew on each call.
std::optional<std::string> NSPasteboard::stringForType(const std::string& type) const {
  auto items = backend().pasteboardItems();
  if (items.empty()) return std::nullopt;
  return items.front().dataForType(type);
}

std::optional<std::string> NSPasteboard::primarySelectionString() const {
  return backend().primarySelection();
}

namespace Clock {
std::uint64_t uptimeNanoseconds() { return backend().uptimeNanoseconds(); }
std::chrono::system_clock::time_point now() { return backend().now(); }
void sleep(std::chrono::nanoseconds d) {
  // Zero and negative durations return at once without reaching the backend.
  if (d.count() > 0) backend().sleep(d);
}
// The condition is tested before the clock, so even a zero timeout tests it once. With a timeout
// of 25 ms, an interval of 10 ms and exact sleeps, the tests fall at 0, 10, 20 and 25 ms.
bool runUntil(const std::function<bool()>& condition, std::chrono::nanoseconds timeout,
              std::chrono::nanoseconds interval) {
  auto& b = backend();
  // A negative timeout is raised to 0 before the cast; as an unsigned number it would wrap round
  // and spoil the deadline.
  std::uint64_t deadline = b.uptimeNanoseconds() + static_cast<std::uint64_t>(std::max<std::int64_t>(timeout.count(), 0));
  // An interval of zero or less would make the loop spin without letting time pass, which matters
  // most where only a sleep advances the clock.
  if (interval.count() <= 0) interval = std::chrono::milliseconds(1);
  while (true) {
    if (condition()) return true;
    // Read after the condition, so the time the condition takes counts towards the timeout. The
    // subtraction below is unsigned and relies on the deadline check before it.
    std::uint64_t now = b.uptimeNanoseconds();
    if (now >= deadline) return false;
    auto left = std::chrono::nanoseconds(deadline - now);
    // The last sleep is cut to the time left, which puts the final test at the deadline and not a
    // full interval later.
    b.sleep(std::min(left, interval));
  }
}
}  // namespace Clock

// Elements are written by the name the backend gives them, and fromJson asks the backend for the
// element of that name, so the two directions depend on the same backend naming.
nlohmann::json toJson(const Value& value) {
  return detail::typedJson(value, [](const AXUIElement& e) { return backend().elementName(e); });
}
Value fromJson(const nlohmann::json& json) {
  return detail::parseTypedValue(
      json, [](const std::string& n) { return backend().elementNamed(n); }, "value");
}
std::string elementName(const AXUIElement& e) { return backend().elementName(e); }

}  // namespace desktop
