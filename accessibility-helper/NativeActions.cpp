/*
 * Carries out focus, press, set-value and scroll operations on one element, either through its
 * accessibility attributes and actions or by posting mouse, key and wheel events. Each operation
 * returns the method it used or a failure carrying the reason, and the input route takes the
 * operation by name. Verification has to come last: it compares the element's present state with
 * the outcome and with the value and focus that the caller read before acting. Nothing is
 * remembered between calls.
 */
#include "accessibility-helper/NativeActions.h"

#include <algorithm>
#include <cmath>
#include <unordered_set>

#include "accessibility-helper/ActionFailures.h"

namespace orvek {

using desktop::AXUIElement;
using desktop::Value;
using nlohmann::json;

namespace {

// The count includes the starting element, so the walk reaches at most eleven parents.
constexpr int kScrollbarAncestors = 12;
constexpr long kScrollbarChildren = 100;
// Keeps the scroll step above zero when a bar reports equal or reversed limits.
constexpr double kSpanFloor = 0.0001;

// Any word other than "down" or "right" counts as a decrease, so the direction must be checked
// before it gets here.
bool increases(const std::string& direction) { return direction == "down" || direction == "right"; }

const char* scrollbarAttribute(const std::string& direction) {
  return direction == "up" || direction == "down" ? "AXVerticalScrollBar" : "AXHorizontalScrollBar";
}

bool isScrollbar(const AXUIElement& e) {
  return roleKey(stringAttribute(e, "AXRole").value_or("")) == "scrollbar";
}

// Rounded to the nearest integer, halves away from zero, then clamped.
long roundedCount(double amount, long minimum, long maximum) {
  double r = std::round(amount);
  // The negated comparison also catches NaN, and both bounds are tested before the cast, because
  // converting an out-of-range double to long is undefined. With a minimum of 1, an amount of 0.4
  // rounds to 0 and becomes 1, while 2.5 becomes 3.
  if (!(r >= static_cast<double>(minimum))) return minimum;
  if (r > static_cast<double>(maximum)) return maximum;
  return static_cast<long>(r);
}

// The centre of a frame with positive, finite extent.
std::optional<desktop::CGPoint> clickPoint(const ElementMetadata& m) {
  // Writing the tests as !(x > 0) rejects NaN sizes too. A frame at (10, 20) measuring 100 by 40
  // gives the point (60, 40).
  if (!m.frame || !(m.frame->width > 0) || !(m.frame->height > 0)) return std::nullopt;
  desktop::CGPoint p{m.frame->x + m.frame->width / 2, m.frame->y + m.frame->height / 2};
  if (!std::isfinite(p.x) || !std::isfinite(p.y)) return std::nullopt;
  return p;
}

// The events carry a screen position and no element, so they reach whatever lies at that point
// when they are handled. The press must be posted before the release.
void click(desktop::CGPoint p) {
  using desktop::CGEventType;
  desktop::CGEventPost(desktop::CGEventTapLocation::hid,
                       desktop::CGEventCreateMouseEvent(CGEventType::leftMouseDown, p,
                                                        desktop::CGMouseButton::left));
  desktop::CGEventPost(desktop::CGEventTapLocation::hid,
                       desktop::CGEventCreateMouseEvent(CGEventType::leftMouseUp, p,
                                                        desktop::CGMouseButton::left));
}

// Key-down and key-up of virtual key 0 with the flags and, when not empty, the text.
void keyPair(std::uint64_t flags, const std::string& text) {
  for (bool down : {true, false}) {
    desktop::CGEvent e = desktop::CGEventCreateKeyboardEvent(0, down);
    if (flags) desktop::CGEventSetFlags(e, flags);
    // The text replaces the character that the key itself would produce, and it is set on both
    // events of the pair.
    if (!text.empty()) desktop::CGEventKeyboardSetUnicodeString(e, text);
    desktop::CGEventPost(desktop::CGEventTapLocation::hid, e);
  }
}

}  // namespace

// Success means that the element accepted the attribute; whether the focus really moved is left to
// verifyAction.
ActionResult performNativeFocus(const AXUIElement& element) {
  auto err = desktop::AXUIElementSetAttributeValue(element, "AXFocused", Value::boolean(true));
  if (err != desktop::kAXErrorSuccess) return ActionFailures::focusFailed(axErrorName(err));
  return ActionOutcome{"AXFocused", true};
}

ActionResult performNativePress(const AXUIElement& element) {
  auto err = desktop::AXUIElementPerformAction(element, "AXPress");
  if (err != desktop::kAXErrorSuccess) return ActionFailures::pressFailed(axErrorName(err));
  return ActionOutcome{"AXPress", true};
}

ActionResult performNativeSetValue(const AXUIElement& element, const std::string& value) {
  // Focusing is an attempt only: its error does not stop the write and is merely reported in the
  // details. The result of setting AXValue alone decides between success and failure.
  auto focusErr = desktop::AXUIElementSetAttributeValue(element, "AXFocused", Value::boolean(true));
  auto err = desktop::AXUIElementSetAttributeValue(element, "AXValue", Value::string(value));
  if (err != desktop::kAXErrorSuccess) return ActionFailures::setValueFailed(axErrorName(err));
  return ActionOutcome{"AXValue", true, json{{"focusAxError", axErrorName(focusErr)}}};
}

std::optional<AXUIElement> findScrollbar(const AXUIElement& startingAt, const std::string& direction) {
  const char* attribute = scrollbarAttribute(direction);
  std::unordered_set<std::uint64_t> examined;
  std::optional<AXUIElement> current = startingAt;
  for (int n = 0; current && n < kScrollbarAncestors; ++n) {
    // A hash seen before ends the walk, which guards against a parent chain that loops.
    if (!examined.insert(desktop::CFHash(*current)).second) break;
    // At each level the element itself is tested first, then the bar it names for this direction,
    // and only then does the walk move up. The nearest bar therefore wins.
    if (isScrollbar(*current)) return current;
    if (auto bar = elementAttribute(*current, attribute)) return bar;
    current = elementAttribute(*current, "AXParent");
  }
  // Children are tried only after the whole parent chain has failed, and they are matched by role
  // alone.
  for (const auto& child : children(startingAt, kScrollbarChildren))
    if (isScrollbar(child)) return child;
  return std::nullopt;
}

ActionResult performNativeScroll(const AXUIElement& element, const std::string& direction,
                                 double amount) {
  auto bar = findScrollbar(element, direction);
  if (!bar) return ActionFailures::noScrollbar();
  std::string action = increases(direction) ? "AXIncrement" : "AXDecrement";
  std::vector<std::string> actions = actionNames(*bar);
  // The bar's own step action is preferred; the value is written directly only when the bar does
  // not list that action.
  if (std::find(actions.begin(), actions.end(), action) != actions.end()) {
    std::optional<double> previous = doubleAttribute(*bar, "AXValue");
    // An amount of 3.4 gives three steps, and anything that rounds above 20 gives 20. Steps
    // already performed are not undone if a later one is rejected.
    long repetitions = roundedCount(amount, 1, 20);
    for (long i = 0; i < repetitions; ++i)
      if (auto err = desktop::AXUIElementPerformAction(*bar, action); err != desktop::kAXErrorSuccess)
        return ActionFailures::scrollActionRejected(axErrorName(err), action);
    json details = {{"repetitions", repetitions}};
    // Either reading may be missing. verifyAction can judge movement only when both keys are
    // present, so they are added separately and never filled with a made-up number.
    if (previous) details["previousValue"] = *previous;
    if (auto now = doubleAttribute(*bar, "AXValue")) details["value"] = *now;
    return ActionOutcome{action, true, std::move(details)};
  }

  std::optional<double> current = doubleAttribute(*bar, "AXValue");
  bool settable = false;
  // Writing needs a known present position, a successful query and a settable value; if one is
  // lacking, the bar is left untouched.
  if (!current ||
      desktop::AXUIElementIsAttributeSettable(*bar, "AXValue", settable) != desktop::kAXErrorSuccess ||
      !settable)
    return ActionFailures::scrollbarNotAdjustable();
  double minimum = doubleAttribute(*bar, "AXMinValue").value_or(0);
  double maximum = doubleAttribute(*bar, "AXMaxValue").value_or(1);
  double span = maximum - minimum;
  if (!(span > kSpanFloor)) span = kSpanFloor;
  // An amount up to 1 moves by 8% of the range, 3 by 24%, and 10 or more by 80%.
  double fraction = amount <= 1 ? 0.08 : std::min(0.08 * amount, 0.8);
  double step = span * fraction;
  double next = increases(direction) ? *current + step : *current - step;
  // On a bar from 0 to 1 standing at 0.5, "down" by 3 gives 0.74. From 0.9 the sum 1.14 is held at
  // 1, and a bar already at its limit gets the same value again, which verifyAction reports as
  // "at_boundary".
  next = std::max(minimum, std::min(next, maximum));
  if (auto err = desktop::AXUIElementSetAttributeValue(*bar, "AXValue", Value::real(next));
      err != desktop::kAXErrorSuccess)
    return ActionFailures::scrollValueUnchangeable(axErrorName(err));
  // The value reported is the one written; the bar is not read again here.
  return ActionOutcome{"AXValue", true, json{{"previousValue", *current}, {"value", next}}};
}

ActionResult inputFallback(const std::string& operation, const SearchCandidate& candidate,
                           const std::optional<std::string>& value, const std::string& direction,
                           double amount) {
  // Focus and press are the same click, aimed at the frame stored with the candidate. An operation
  // that neither this test nor the next one matches is handled as a scroll.
  if (operation == "focus" || operation == "press") {
    auto p = clickPoint(candidate.metadata);
    if (!p) return ActionFailures::noClickableBounds();
    click(*p);
    return ActionOutcome{"CGEventMouseClick", false, json{{"x", p->x}, {"y", p->y}}};
  }
  if (operation == "setValue") {
    if (!value) return ActionFailures::fallbackWithoutValue();
    // Select-all and typing go to whatever has the keyboard focus: without a frame to click,
    // only a target that has the focus now may receive them.
    if (auto p = clickPoint(candidate.metadata)) click(*p);
    else if (boolAttribute(candidate.element, "AXFocused") != true)
      return ActionFailures::noClickableBounds();
    // The selection must come before the typing, so that the text replaces the old content and is
    // not added to it.
    keyPair(desktop::kCGEventFlagMaskCommand, "");
    if (!value->empty()) keyPair(0, *value);
    return ActionOutcome{"CGEventKeyboardText", false};
  }
  // scroll
  long lines = roundedCount(amount, 1, 100);
  // The count lies between 1 and 100, so the narrowing loses nothing.
  std::int32_t n = static_cast<std::int32_t>(lines);
  // Up and left are positive, down and right negative: "down" by 3 posts -3 vertically and 0
  // horizontally.
  std::int32_t vertical = direction == "up" ? n : direction == "down" ? -n : 0;
  std::int32_t horizontal = direction == "left" ? n : direction == "right" ? -n : 0;
  desktop::CGEventPost(desktop::CGEventTapLocation::hid,
                       desktop::CGEventCreateScrollWheelEvent(desktop::CGScrollEventUnit::line, 2,
                                                              vertical, horizontal));
  return ActionOutcome{"CGEventScrollWheel", false, json{{"direction", direction}, {"amount", amount}}};
}

json verifyAction(const std::string& operation, const SearchCandidate& candidate,
                  const std::optional<std::string>& requestedValue, const ActionOutcome& outcome,
                  const std::optional<std::string>& beforeValue, std::optional<bool> beforeFocused) {
  json v = {{"attempted", true}, {"verified", false}};
  const AXUIElement& e = candidate.element;
  if (operation == "focus") {
    auto focused = boolAttribute(e, "AXFocused");
    // This status stays when the focus cannot be read at all, and no "focused" key is then
    // written.
    v["status"] = "not_observed";
    if (focused) {
      v["verified"] = *focused;
      v["status"] = *focused ? "verified" : "not_observed";
      v["focused"] = *focused;
    }
  } else if (operation == "setValue") {
    auto observed = stringAttribute(e, "AXValue");
    // The comparison is exact. A field that reformats its input, showing "1,000" for "1000",
    // counts as not observed.
    bool verified = observed && requestedValue && *observed == *requestedValue;
    v["verified"] = verified;
    v["status"] = verified ? "verified" : "not_observed";
    if (observed) v["observedValue"] = *observed;
  } else if (operation == "scroll") {
    const json& d = outcome.details;
    // Posted wheel events carry neither reading, so they fall through to "accepted_unobservable",
    // as does a native step on a bar without a readable value.
    if (outcome.native && d.contains("previousValue") && d["previousValue"].is_number() &&
        d.contains("value") && d["value"].is_number()) {
      bool moved = d["previousValue"].get<double>() != d["value"].get<double>();
      v["verified"] = moved;
      v["status"] = moved ? "verified" : "at_boundary";
    } else {
      v["status"] = "accepted_unobservable";
      v["reason"] = outcome.native
                        ? "The native scroll action was accepted but exposed no synchronous value change."
                        : "CGEvent scrolling does not expose a synchronous postcondition.";
    }
  } else {  // press
    auto value = stringAttribute(e, "AXValue");
    auto focused = boolAttribute(e, "AXFocused");
    // These are optional values, so one that appears or disappears also counts as a change. The
    // earlier readings must date from before the action, or the comparison means nothing.
    bool observed = value != beforeValue || focused != beforeFocused;
    v["verified"] = observed;
    v["status"] = observed ? "verified_state_change" : "accepted_unobservable";
    v["reason"] = observed ? "An accessibility property changed."
                           : "AXPress succeeded but this control exposes no synchronous postcondition.";
  }
  return v;
}

}  // namespace orvek
