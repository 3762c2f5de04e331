#pragma once
// The "action" command: resolves a control of the active application (or of "applicationPid")
// by path, by the focused element (scroll) or by searching with a loose query; refuses a
// disabled one; focuses, presses, sets or scrolls it natively, falling back to synthesised
// input when allowed; verifies the effect; answers with everything decided on the way. The
// timing keys "contextMs", "resolveMs", "actionMs", "verifyMs" and "operationMs" are written into
// `timings` as their clocks stop, so a failure leaves out the ones it interrupts.

#include <cstdint>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "accessibility-helper/AccessibilityService.h"
#include "platform/desktop/Desktop.h"

namespace orvek {

// The answer's data; throws ProtocolFailure.
nlohmann::json action(AccessibilityService& service, const nlohmann::json& request,
                      nlohmann::json& timings);

// The element at `path` below `root` (the root for the empty path), or none. Indices are
// saturated, so a huge one is simply a child that does not exist.
std::optional<desktop::AXUIElement> elementAt(const std::vector<std::int64_t>& path,
                                              const desktop::AXUIElement& root);

}  // namespace orvek
