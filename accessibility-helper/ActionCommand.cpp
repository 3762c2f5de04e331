#include "accessibility-helper/ActionCommand.h"

#include <algorithm>
#include <limits>

#include "accessibility-helper/ActionFailures.h"
#include "accessibility-helper/ApplicationContext.h"
#include "accessibility-helper/ElementSearch.h"
#include "accessibility-helper/NativeActions.h"
#include "accessibility-helper/RequestValues.h"
#include "accessibility-helper/Timings.h"

namespace orvek {

using nlohmann::json;

namespace {

bool isOperation(const std::string& s) {
  return s == "focus" || s == "press" || s == "setValue" || s == "scroll";
}

bool isDirection(const std::string& s) {
  return s == "up" || s == "down" || s == "left" || s == "right";
}

std::string asciiLower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

struct Resolution {
  SearchCandidate target;
  std::vector<SearchCandidate> candidates;
  int visitedNodes = 0;
  bool truncated = false;
};

Resolution byPath(const ElementQuery& query, const desktop::AXUIElement& root,
                  const std::string& operation) {
  const std::vector<std::int64_t>& path = *query.path;
  auto element = elementAt(path, root);
  if (!element) throw ActionFailures::pathMissing(path);
  // Every index is below a child count here, so it fits an int.
  std::vector<int> indices(path.begin(), path.end());
  int depth = static_cast<int>(indices.size());
  ElementMetadata metadata(*element, true, true);
  if (query.expectedFingerprint && *query.expectedFingerprint != metadata.identityFingerprint())
    throw ActionFailures::identityChanged(path, *query.expectedFingerprint,
                                          metadata.identityFingerprint(), metadata.json(indices, depth));
  Resolution r;
  if (query.describesElement()) {
    auto c = evaluateCandidate(*element, metadata, indices, depth, query, operation);
    if (!c || c->score < query.minimumScore)
      throw ActionFailures::noLongerMatches(path, metadata.json(indices, depth));
    r.target = std::move(*c);
  } else {
    r.target = SearchCandidate{*element, indices, depth, metadata, 2000, MatchKind::fieldConstraint,
                               "path", joinedPath(path)};
  }
  r.candidates = {r.target};
  r.visitedNodes = depth + 1;
  return r;
}

}  // namespace

std::optional<desktop::AXUIElement> elementAt(const std::vector<std::int64_t>& path,
                                              const desktop::AXUIElement& root) {
  desktop::AXUIElement current = root;
  for (std::int64_t index : path) {
    if (index < 0 || index >= std::numeric_limits<long>::max()) return std::nullopt;
    auto kids = children(current, static_cast<long>(index) + 1);
    if (static_cast<std::uint64_t>(index) >= kids.size()) return std::nullopt;
    current = kids[static_cast<std::size_t>(index)];
  }
  return current;
}

json action(AccessibilityService& service, const json& request, json& timings) {
  service.requirePermission(request);
  std::uint64_t operationStart = uptime();

  const json* op = member(request, "operation");
  std::string operation = op && op->is_string() ? op->get<std::string>() : "";
  if (!isOperation(operation)) throw ActionFailures::unsupportedOperation();
  std::uint64_t contextStart = uptime();

  const json* pid = member(request, "applicationPid");
  // A number's whole value, saturated to 64 bits (applicationContext refuses what exceeds 32).
  ActiveContext context = pid && pid->is_number()
                              ? applicationContext(integer(pid, 0, INT64_MIN, INT64_MAX))
                              : activeContext();
  auto [root, scope] = orvek::root(request, context);
  timings["contextMs"] = elapsedMs(contextStart, uptime());

  const json* q = member(request, "query");
  ElementQuery query(q && q->is_object() ? *q : json::object());
  int maxDepth = static_cast<int>(integer(member(request, "maxDepth"), 18, 0, 50));
  int maxNodes = static_cast<int>(integer(member(request, "maxNodes"), 3000, 1, 30000));
  bool allowAmbiguous = boolean(member(request, "allowAmbiguous"), false);
  bool allowFallback = boolean(member(request, "allowFallback"), true);
  int candidateLimit = static_cast<int>(integer(member(request, "candidateLimit"), 5, 1, 25));
  std::uint64_t resolveStart = uptime();

  Resolution r;
  if (query.path) {
    r = byPath(query, root, operation);
  } else if (operation == "scroll" && !query.describesElement()) {
    auto focused = elementAttribute(context.application, "AXFocusedUIElement");
    if (!focused) throw ActionFailures::queryWithoutDescription();
    ElementMetadata metadata(*focused, true, true);
    std::string text = metadata.name.value_or("focused element");
    r.target = SearchCandidate{*focused, {}, 0, std::move(metadata), 2000, MatchKind::fieldConstraint,
                               "focused", std::move(text)};
    r.candidates = {r.target};
    r.visitedNodes = 1;
  } else if (query.describesElement()) {
    ElementSearcher searcher(maxDepth, maxNodes);
    r.candidates = searcher.search(root, query, operation);
    r.visitedNodes = searcher.visitedNodeCount;
    r.truncated = searcher.wasTruncated;
    r.target = selectTarget(r.candidates, {.minimumScore = query.minimumScore,
                                           .allowAmbiguous = allowAmbiguous,
                                           .candidateLimit = candidateLimit,
                                           .visitedNodes = r.visitedNodes,
                                           .truncated = r.truncated});
  } else {
    throw ActionFailures::queryWithoutDescription();
  }
  timings["resolveMs"] = elapsedMs(resolveStart, uptime());
  const SearchCandidate& target = r.target;

  if (target.metadata.enabled == false) throw ActionFailures::targetDisabled(target.json(true));
  const json* v = member(request, "value");
  std::optional<std::string> value;
  if (v && v->is_string()) value = v->get<std::string>();
  if (operation == "setValue" && !value) throw ActionFailures::setValueWithoutValue();
  const json* d = member(request, "direction");
  std::string direction = asciiLower(d && d->is_string() ? d->get<std::string>() : "down");
  if (operation == "scroll" && !isDirection(direction)) throw ActionFailures::badScrollDirection();
  double amount = number(member(request, "amount"), 3, 0.1, 100);

  std::optional<std::string> beforeValue = stringAttribute(target.element, "AXValue");
  std::optional<bool> beforeFocused = boolAttribute(target.element, "AXFocused");
  std::uint64_t actionStart = uptime();
  ActionResult result = operation == "focus"   ? performNativeFocus(target.element)
                        : operation == "press" ? performNativePress(target.element)
                        : operation == "setValue"
                            ? performNativeSetValue(target.element, *value)
                            : performNativeScroll(target.element, direction, amount);
  std::optional<ProtocolFailure> nativeFailure;
  if (auto* failure = std::get_if<ProtocolFailure>(&result)) {
    if (!allowFallback) throw *failure;
    nativeFailure = *failure;
    result = inputFallback(operation, target, value, direction, amount);
    if (auto* fallbackFailure = std::get_if<ProtocolFailure>(&result))
      throw ActionFailures::bothWaysFailed(*nativeFailure, *fallbackFailure);
  }
  const ActionOutcome& outcome = std::get<ActionOutcome>(result);
  timings["actionMs"] = elapsedMs(actionStart, uptime());

  bool verify = boolean(member(request, "verify"), true);
  std::uint64_t verifyStart = uptime();
  json verification = verify ? verifyAction(operation, target, value, outcome, beforeValue, beforeFocused)
                             : json{{"attempted", false}, {"verified", false}, {"status", "disabled"}};
  std::uint64_t end = uptime();
  timings["verifyMs"] = elapsedMs(verifyStart, end);
  timings["operationMs"] = elapsedMs(operationStart, end);

  json actionJson = {{"operation", operation},
                     {"method", outcome.method},
                     {"native", outcome.native},
                     {"details", outcome.details}};
  if (nativeFailure) actionJson["nativeFailure"] = nativeFailure->json();
  return {{"application", context.json()},
          {"scope", scope},
          {"target", target.json(true)},
          {"candidates", candidatesJson(r.candidates, candidateLimit)},
          {"resolution", {{"visitedNodes", r.visitedNodes}, {"truncated", r.truncated}}},
          {"action", std::move(actionJson)},
          {"verification", std::move(verification)}};
}

}  // namespace orvek
