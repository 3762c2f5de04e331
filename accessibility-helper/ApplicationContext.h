#pragma once
// The application a command acts on and its window: the active context (the frontmost regular
// application that is not the product's own), an application named by process identifier, the
// choice of the inspect root by scope, and the bounded tree of the "inspect" command.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/desktop/Desktop.h"

namespace orvek {

struct ActiveContext {
  desktop::AXUIElement application;
  std::optional<desktop::AXUIElement> window;
  pid_t processIdentifier = 0;
  std::optional<std::string> name;
  std::optional<std::string> bundleIdentifier;

  nlohmann::json json() const;
};

// Throws ProtocolFailure "no_active_application", "active_application_unavailable" or
// "application_unavailable".
ActiveContext activeContext();
// Throws ProtocolFailure "application_unavailable" (details {"requestedPid"}).
ActiveContext applicationContext(std::int64_t processIdentifier);
bool isOrvekApplication(const desktop::NSRunningApplication& application);
// The root element and scope name ("window", "application" or "application_fallback").
std::pair<desktop::AXUIElement, std::string> root(const nlohmann::json& request,
                                                  const ActiveContext& context);

// Builds one inspect tree. Bounded by depth, by node count and by per-node budgets shared
// fairly among siblings at the three top levels; never revisits an element (by CFHash).
class TreeBuilder {
 public:
  TreeBuilder(int maximumDepth, int maximumNodes, bool includeValues)
      : maximumDepth(maximumDepth), maximumNodes(maximumNodes), includeValues(includeValues) {}

  // The node as a JSON value; its text is made as the tree is walked (a jsonFragment).
  nlohmann::json buildNode(const desktop::AXUIElement& element, const std::vector<int>& path,
                           int depth, int nodeBudget);

  const int maximumDepth;
  const int maximumNodes;
  const bool includeValues;
  int nodeCount = 0;
  bool wasTruncated = false;
  std::unordered_set<std::uint64_t> visited;

 private:
  void appendNode(std::string& out, const desktop::AXUIElement& element, std::vector<int>& path,
                  int depth, int nodeBudget);
};

// The "inspect" command after its permission gate: the data object of the answer.
nlohmann::json inspect(const nlohmann::json& request);

}  // namespace orvek
