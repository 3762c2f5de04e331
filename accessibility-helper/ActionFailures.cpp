#include "accessibility-helper/ActionFailures.h"

namespace orvek {

using nlohmann::json;

std::string joinedPath(const std::vector<std::int64_t>& path) {
  if (path.empty()) return "root";
  std::string out;
  for (std::size_t i = 0; i < path.size(); ++i) out += (i ? "." : "") + std::to_string(path[i]);
  return out;
}

std::string pathElementId(const std::vector<std::int64_t>& path) { return "path:" + joinedPath(path); }

ProtocolFailure ActionFailures::ambiguousTarget(json candidates) {
  return {"ambiguous_target", "Multiple accessibility elements matched with the same confidence.",
          json{{"candidates", std::move(candidates)},
               {"hint", "Add a role, identifier, title, or more specific alias; or set "
                        "allowAmbiguous when deterministic first-match behavior is acceptable."}}};
}

ProtocolFailure ActionFailures::elementNotFound(int minimumScore, json candidates, int visitedNodes,
                                                bool truncated) {
  return {"element_not_found",
          "No accessible element matched the requested target with enough confidence.",
          json{{"minimumScore", minimumScore},
               {"candidates", std::move(candidates)},
               {"visitedNodes", visitedNodes},
               {"truncated", truncated}}};
}

ProtocolFailure ActionFailures::unsupportedOperation() {
  return {"unsupported_operation", "Expected operation to be focus, press, setValue, or scroll."};
}

ProtocolFailure ActionFailures::pathMissing(const std::vector<std::int64_t>& path) {
  return {"stale_reference", "The accessibility element path no longer exists in the active UI tree.",
          json{{"path", path}, {"elementId", pathElementId(path)}}};
}

ProtocolFailure ActionFailures::identityChanged(const std::vector<std::int64_t>& path,
                                                const std::string& expectedFingerprint,
                                                const std::string& observedFingerprint,
                                                json observed) {
  return {"stale_reference",
          "The element at this path no longer has the identity captured during inspection.",
          json{{"path", path},
               {"expectedFingerprint", expectedFingerprint},
               {"observedFingerprint", observedFingerprint},
               {"observed", std::move(observed)}}};
}

ProtocolFailure ActionFailures::noLongerMatches(const std::vector<std::int64_t>& path, json observed) {
  return {"stale_reference", "The element at this path no longer matches its identifying attributes.",
          json{{"path", path}, {"observed", std::move(observed)}}};
}

ProtocolFailure ActionFailures::queryWithoutDescription() {
  return {"invalid_request", "action.query must include target, alias, role, or a named field."};
}

ProtocolFailure ActionFailures::targetDisabled(json target) {
  return {"action_failed", "The matched accessibility element is disabled.",
          json{{"target", std::move(target)}}};
}

ProtocolFailure ActionFailures::setValueWithoutValue() {
  return {"invalid_request", "setValue requires request.value to be a string."};
}

ProtocolFailure ActionFailures::badScrollDirection() {
  return {"invalid_request", "scroll direction must be up, down, left, or right."};
}

ProtocolFailure ActionFailures::bothWaysFailed(const ProtocolFailure& native,
                                               const ProtocolFailure& fallback) {
  return {"action_failed", "Both native accessibility and input fallback failed.",
          json{{"native", native.json()}, {"fallback", fallback.json()}}};
}

ProtocolFailure ActionFailures::focusFailed(const std::string& axError) {
  return {"native_action_failed", "macOS could not focus the selected accessibility element.",
          json{{"axError", axError}, {"attribute", "AXFocused"}}};
}

ProtocolFailure ActionFailures::pressFailed(const std::string& axError) {
  return {"native_action_failed", "macOS could not press the selected accessibility element.",
          json{{"axError", axError}, {"action", "AXPress"}}};
}

ProtocolFailure ActionFailures::setValueFailed(const std::string& axError) {
  return {"native_action_failed", "macOS could not set the selected accessibility element's value.",
          json{{"axError", axError}, {"attribute", "AXValue"}}};
}

ProtocolFailure ActionFailures::noScrollbar() {
  return {"native_action_unavailable", "No accessible scrollbar was exposed for the selected element."};
}

ProtocolFailure ActionFailures::scrollActionRejected(const std::string& axError,
                                                     const std::string& action) {
  return {"native_action_failed", "The accessible scrollbar rejected a scroll action.",
          json{{"axError", axError}, {"action", action}}};
}

ProtocolFailure ActionFailures::scrollbarNotAdjustable() {
  return {"native_action_unavailable", "The accessible scrollbar is not adjustable."};
}

ProtocolFailure ActionFailures::scrollValueUnchangeable(const std::string& axError) {
  return {"native_action_failed", "The accessible scrollbar value could not be changed.",
          json{{"axError", axError}}};
}

ProtocolFailure ActionFailures::noClickableBounds() {
  return {"fallback_unavailable", "The selected element has no clickable bounds for mouse fallback."};
}

ProtocolFailure ActionFailures::fallbackWithoutValue() {
  return {"invalid_request", "setValue requires a string value."};
}

ProtocolFailure ActionFailures::keyboardFallbackFailed() {
  return {"fallback_failed", "Keyboard text fallback could not be posted."};
}

ProtocolFailure ActionFailures::wheelFallbackFailed() {
  return {"fallback_failed", "Mouse-wheel fallback could not be posted."};
}

}  // namespace orvek
