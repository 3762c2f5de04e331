#pragma once
// The fixed failures of the element search, the "action" command and its native actions and
// input fallback. Each text is written once, in ActionFailures.cpp.

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "accessibility-helper/ProtocolFailure.h"

namespace orvek {

struct ActionFailures {
  static ProtocolFailure ambiguousTarget(nlohmann::json candidates);
  static ProtocolFailure elementNotFound(int minimumScore, nlohmann::json candidates,
                                         int visitedNodes, bool truncated);
  static ProtocolFailure unsupportedOperation();
  static ProtocolFailure pathMissing(const std::vector<std::int64_t>& path);
  static ProtocolFailure identityChanged(const std::vector<std::int64_t>& path,
                                         const std::string& expectedFingerprint,
                                         const std::string& observedFingerprint,
                                         nlohmann::json observed);
  static ProtocolFailure noLongerMatches(const std::vector<std::int64_t>& path,
                                         nlohmann::json observed);
  static ProtocolFailure queryWithoutDescription();
  static ProtocolFailure targetDisabled(nlohmann::json target);
  static ProtocolFailure setValueWithoutValue();
  static ProtocolFailure badScrollDirection();
  static ProtocolFailure bothWaysFailed(const ProtocolFailure& native, const ProtocolFailure& fallback);

  // Native actions: `axError` is the error's name.
  static ProtocolFailure focusFailed(const std::string& axError);
  static ProtocolFailure pressFailed(const std::string& axError);
  static ProtocolFailure setValueFailed(const std::string& axError);
  static ProtocolFailure noScrollbar();
  static ProtocolFailure scrollActionRejected(const std::string& axError, const std::string& action);
  static ProtocolFailure scrollbarNotAdjustable();
  static ProtocolFailure scrollValueUnchangeable(const std::string& axError);
  // Input fallback.
  static ProtocolFailure noClickableBounds();
  static ProtocolFailure fallbackWithoutValue();
  static ProtocolFailure keyboardFallbackFailed();
  static ProtocolFailure wheelFallbackFailed();
};

// "path:" and the indices joined by "." ("path:root" for the empty path).
std::string pathElementId(const std::vector<std::int64_t>& path);
// The indices joined by "." ("root" for the empty path).
std::string joinedPath(const std::vector<std::int64_t>& path);

}  // namespace orvek
