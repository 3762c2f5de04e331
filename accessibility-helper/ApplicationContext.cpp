#include "accessibility-helper/ApplicationContext.h"

#include <algorithm>
#include <climits>

#include "accessibility-helper/ElementReading.h"
#include "accessibility-helper/JsonLine.h"
#include "accessibility-helper/KnownApplications.h"
#include "accessibility-helper/ProtocolFailure.h"
#include "accessibility-helper/RequestValues.h"

namespace orvek {

using desktop::AXUIElement;
using desktop::NSRunningApplication;

namespace {

std::string lower(const std::optional<std::string>& s) {
  std::string out = s.value_or("");
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool isNumber(const desktop::Value* v) { return v && v->kind() == desktop::CFTypeKind::number; }

}  // namespace

nlohmann::json ActiveContext::json() const {
  nlohmann::json j = {{"pid", processIdentifier}, {"hasFocusedWindow", window.has_value()}};
  if (name) j["name"] = *name;
  if (bundleIdentifier) j["bundleIdentifier"] = *bundleIdentifier;
  return j;
}

bool isOrvekApplication(const NSRunningApplication& app) {
  std::string id = lower(app.bundleIdentifier), name = lower(app.localizedName);
  for (auto own : kOwnApplicationIdentifiers)
    if (id == own) return true;
  for (auto fragment : kOwnApplicationIdentifierFragments)
    if (id.find(fragment) != std::string::npos) return true;
  for (auto own : kOwnApplicationNames)
    if (name == own) return true;
  return false;
}

ActiveContext applicationContext(std::int64_t pid) {
  // A process identifier beyond 32 bits names no process.
  std::optional<NSRunningApplication> app;
  if (pid >= INT32_MIN && pid <= INT32_MAX)
    app = NSRunningApplication::withProcessIdentifier(static_cast<pid_t>(pid));
  if (!app || app->isTerminated) throw ProtocolFailure::applicationUnavailable(pid);
  ActiveContext c;
  c.processIdentifier = static_cast<pid_t>(pid);
  c.application = desktop::AXUIElementCreateApplication(c.processIdentifier);
  desktop::AXUIElementSetMessagingTimeout(c.application, 1.5f);
  c.window = elementAttribute(c.application, "AXFocusedWindow");
  if (!c.window) c.window = elementAttribute(c.application, "AXMainWindow");
  if (!c.window)
    for (const auto& child : children(c.application, 50))
      if (stringAttribute(child, "AXRole") == "AXWindow") {
        c.window = child;
        break;
      }
  c.name = app->localizedName;
  c.bundleIdentifier = app->bundleIdentifier;
  return c;
}

ActiveContext activeContext() {
  auto systemWide = desktop::AXUIElementCreateSystemWide();
  std::optional<AXUIElement> focusedApp = elementAttribute(systemWide, "AXFocusedApplication");
  std::optional<NSRunningApplication> frontmost = desktop::NSWorkspace::frontmostApplication();

  std::optional<AXUIElement> chosen;
  auto windows = desktop::CGWindowListCopyWindowInfo(
      desktop::kCGWindowListOptionOnScreenOnly | desktop::kCGWindowListExcludeDesktopElements,
      desktop::kCGNullWindowID);
  if (windows) {
    for (const auto& w : *windows) {
      const desktop::Value* layer = w.find(desktop::kCGWindowLayer);
      const desktop::Value* owner = w.find(desktop::kCGWindowOwnerPID);
      if (!isNumber(layer) || layer->doubleValue() != 0) continue;
      if (!isNumber(owner) || !(owner->doubleValue() > 0) || owner->doubleValue() > INT32_MAX)
        continue;
      pid_t pid = static_cast<pid_t>(owner->integerValue());
      auto app = NSRunningApplication::withProcessIdentifier(pid);
      if (!app || app->activationPolicy != desktop::NSApplicationActivationPolicy::regular ||
          app->isTerminated || isOrvekApplication(*app))
        continue;
      desktop::CGRect r;
      const desktop::Value* b = w.find(desktop::kCGWindowBounds);
      if (b && desktop::CGRectMakeWithDictionaryRepresentation(*b, r) &&
          (desktop::CGRectGetWidth(r) < 80 || desktop::CGRectGetHeight(r) < 60))
        continue;
      chosen = desktop::AXUIElementCreateApplication(pid);
      break;
    }
  }
  if (!chosen) {
    if (frontmost) {
      if (isOrvekApplication(*frontmost) && focusedApp) chosen = focusedApp;
      else chosen = desktop::AXUIElementCreateApplication(frontmost->processIdentifier);
    } else if (focusedApp) {
      chosen = focusedApp;
    } else {
      throw ProtocolFailure::noActiveApplication();
    }
  }
  pid_t pid = 0;
  if (auto err = desktop::AXUIElementGetPid(*chosen, pid); err != desktop::kAXErrorSuccess)
    throw ProtocolFailure::activeApplicationUnavailable(axErrorName(err));
  return applicationContext(pid);
}

std::pair<AXUIElement, std::string> root(const nlohmann::json& request, const ActiveContext& c) {
  const nlohmann::json* s = member(request, "scope");
  std::string scope = s && s->is_string() ? lower(s->get<std::string>()) : "window";
  if (scope == "application") return {c.application, "application"};
  if (c.window) return {*c.window, "window"};
  return {c.application, "application_fallback"};
}

nlohmann::json TreeBuilder::buildNode(const AXUIElement& element, const std::vector<int>& path,
                                      int depth, int nodeBudget) {
  std::string text;
  std::vector<int> p = path;
  appendNode(text, element, p, depth, nodeBudget);
  return jsonFragment(std::move(text));
}

// `path` is this node's path; it is extended for each child and restored afterwards.
void TreeBuilder::appendNode(std::string& out, const AXUIElement& element, std::vector<int>& path,
                             int depth, int nodeBudget) {
  ++nodeCount;
  ElementMetadata metadata(element, includeValues, true);
  ElementMetadata::TreeNodeKeys keys;
  if (!visited.insert(desktop::CFHash(element)).second) {
    keys.cycle = true;
    metadata.appendJson(out, path, depth, keys);
    return;
  }
  if (depth >= maximumDepth || nodeBudget < 2) {
    if (!children(element, 1).empty()) {
      keys.childrenTruncated = true;
      wasTruncated = true;
    }
    metadata.appendJson(out, path, depth, keys);
    return;
  }
  if (nodeCount >= maximumNodes) {
    keys.childrenTruncated = true;
    wasTruncated = true;
    metadata.appendJson(out, path, depth, keys);
    return;
  }
  int childBudget = std::min(nodeBudget - 1, maximumNodes - nodeCount);
  auto kids = children(element, static_cast<long>(childBudget) + 1);
  if (static_cast<long>(kids.size()) > childBudget) {
    keys.childrenTruncated = true;
    wasTruncated = true;
    kids.resize(static_cast<std::size_t>(childBudget));
  }
  // The children are walked while the node is written, straight into `out`.
  keys.children = [&](std::string& text) {
    int used = 0, made = 0;
    for (std::size_t i = 0; i < kids.size(); ++i) {
      if (nodeCount >= maximumNodes) {
        wasTruncated = true;
        break;
      }
      int remaining = childBudget - used;
      if (remaining < 1) {
        wasTruncated = true;
        break;
      }
      int budget = depth >= 3 ? remaining
                              : std::max(1, remaining / static_cast<int>(kids.size() - i));
      if (made++) text.push_back(',');
      path.push_back(static_cast<int>(i));
      int before = nodeCount;
      appendNode(text, kids[i], path, depth + 1, budget);
      path.pop_back();
      used += nodeCount - before;
    }
    return made;
  };
  metadata.appendJson(out, path, depth, keys);
}

nlohmann::json inspect(const nlohmann::json& request) {
  const nlohmann::json* pid = member(request, "applicationPid");
  // A number's whole value, saturated to 64 bits (applicationContext refuses what exceeds 32).
  ActiveContext context = pid && pid->is_number()
                              ? applicationContext(integer(pid, 0, INT64_MIN, INT64_MAX))
                              : activeContext();
  auto [rootElement, scope] = root(request, context);
  int maxDepth = static_cast<int>(integer(member(request, "maxDepth"), 12, 0, 40));
  int maxNodes = static_cast<int>(integer(member(request, "maxNodes"), 1500, 1, 20000));
  bool includeValues = boolean(member(request, "includeValues"), true);
  TreeBuilder builder(maxDepth, maxNodes, includeValues);
  nlohmann::json tree = builder.buildNode(rootElement, {}, 0, maxNodes);
  nlohmann::json data = {{"application", context.json()},
                         {"scope", scope},
                         {"tree", std::move(tree)},
                         {"nodeCount", builder.nodeCount},
                         {"truncated", builder.wasTruncated},
                         {"limits", {{"maxDepth", maxDepth}, {"maxNodes", maxNodes}}}};
  if (auto focused = elementAttribute(context.application, "AXFocusedUIElement")) {
    nlohmann::json f = ElementMetadata(*focused, includeValues, true).json({-1}, 0, true);
    f["focused"] = true;
    data["focusedElement"] = std::move(f);
  }
  return data;
}

}  // namespace orvek
