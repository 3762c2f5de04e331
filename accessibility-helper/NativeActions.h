#pragma once
// The hands of the "action" command: the four operations through the accessibility interface,
// the scroll bar that belongs to an element, the same work done by synthesised mouse and
// keyboard input, and the verification that reads the element again at once afterwards.
// Nothing here throws for an expected failure or waits: each operation answers an outcome or a
// ProtocolFailure, and the caller chooses between the fallback and the final answer.

#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "accessibility-helper/ElementQuery.h"
#include "accessibility-helper/ProtocolFailure.h"

namespace orvek {

struct ActionOutcome {
  std::string method;  // an accessibility attribute or action name, or the kind of event posted
  bool native = true;  // true: the accessibility interface; false: synthesised input
  nlohmann::json details = nlohmann::json::object();
};

using ActionResult = std::variant<ActionOutcome, ProtocolFailure>;

ActionResult performNativeFocus(const desktop::AXUIElement& element);
ActionResult performNativePress(const desktop::AXUIElement& element);
ActionResult performNativeSetValue(const desktop::AXUIElement& element, const std::string& value);
// `direction` is "up", "down", "left" or "right".
std::optional<desktop::AXUIElement> findScrollbar(const desktop::AXUIElement& startingAt,
                                                  const std::string& direction);
ActionResult performNativeScroll(const desktop::AXUIElement& element, const std::string& direction,
                                 double amount);
// Synthesised input, posted without pauses. A set value needs a clickable frame or a target that
// has the keyboard focus now, so that the keystrokes cannot reach another field.
ActionResult inputFallback(const std::string& operation, const SearchCandidate& candidate,
                           const std::optional<std::string>& value, const std::string& direction,
                           double amount);
// {"attempted": true, "verified", "status", ...} from what the element reads now.
nlohmann::json verifyAction(const std::string& operation, const SearchCandidate& candidate,
                            const std::optional<std::string>& requestedValue,
                            const ActionOutcome& outcome, const std::optional<std::string>& beforeValue,
                            std::optional<bool> beforeFocused);

}  // namespace orvek
