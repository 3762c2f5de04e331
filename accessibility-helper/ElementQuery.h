#pragma once
// The loose description of a control that "action" acts on, and the one text normaliser that
// every comparison of accessibility texts in the helper goes through (element matching, role
// keys, the meeting microphone-control texts).
//
//   ElementQuery::normalize("  Save…  As!")   // "save as"
//   roleKey("AXScrollBar")                     // "scrollbar"
//
// Texts are UTF-8; ill-formed bytes are read as U+FFFD. Pure functions, callable from any thread.
// A "character" is a grapheme cluster, and texts compare equal when canonically equivalent.
//
// The query also says how to score one element against it (evaluateCandidate), which the
// element search and the action command use; scoring reads nothing from the desktop.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "accessibility-helper/ElementReading.h"
#include "platform/desktop/Desktop.h"

namespace orvek {

struct ElementQuery {
  std::optional<std::string> target;               // trimmed, never empty
  std::vector<std::string> aliases;
  std::vector<std::string> roles;                  // role keys, unique, ascending
  std::map<std::string, std::string> fields;       // query field name to value (untrimmed)
  int minimumScore = 430;                          // 0 ... 2000
  // Child indices from the search root, each saturated to 64 bits; a path given by "elementId"
  // may carry the element's identity fingerprint.
  std::optional<std::vector<std::int64_t>> path;
  std::optional<std::string> expectedFingerprint;

  ElementQuery() = default;
  // From the request's "query" object; never fails (anything but an object is an empty query).
  explicit ElementQuery(const nlohmann::json& json);

  // True when the query describes the element by text, alias, field or role.
  bool describesElement() const {
    return target || !aliases.empty() || !fields.empty() || !roles.empty();
  }

  // Case folded, width folded (full width to half width, half-width kana to full width), marks
  // removed after canonical decomposition, composed again; then every scalar that is not a
  // letter, mark or number becomes a space and the words are joined by single spaces. A text
  // without letters or digits gives the empty string.
  static std::string normalize(std::string_view text);
};

// The role key of a role name (a query's role or an element's AXRole): normalised, spaces
// removed, then a leading "ax" dropped. "AXButton", "button" and "Button" give "button"; an
// element without a role has the empty key.
std::string roleKey(std::string_view role);

// How one text matched a term; the raw values are the protocol's.
enum class MatchKind {
  exact,
  caseInsensitiveExact,
  normalizedExact,
  alias,
  partial,
  fuzzy,
  fieldConstraint,
  roleOnly,
};
const char* rawValue(MatchKind kind);
std::optional<MatchKind> matchKindFromRawValue(std::string_view raw);

struct TextMatch {
  int score = 0;
  MatchKind kind = MatchKind::exact;
};

// Levenshtein distance over characters with unit costs, two rows kept.
int levenshteinDistance(const std::vector<std::string>& a, const std::vector<std::string>& b);
// The characters (grapheme clusters) of UTF-8 text.
std::vector<std::string> characters(const std::string& text);
// One element text against one term: exact 1000, case-insensitive 960, normalised 920,
// containment 690 + up to 120, shared words 610 + up to 100, fuzzy 430 + up to 150 (similarity
// at least 0.72), else none.
std::optional<TextMatch> directTextMatch(const std::string& candidate, const std::string& term);
// What being able to carry out `operation` adds to an element's score (enabled state included).
int operationBoost(const std::string& operation, const ElementMetadata& metadata);

struct SearchCandidate {
  desktop::AXUIElement element;
  std::vector<int> path;
  int depth = 0;
  ElementMetadata metadata;
  int score = 0;
  MatchKind matchKind = MatchKind::exact;
  std::string matchedField;
  std::string matchedText;

  // The element JSON with "score", "matchKind", "matchedField" and "matchedText".
  nlohmann::json json(bool includeCapabilities = true) const;
};

// Scores one element read as `metadata`; none when the query rejects it.
std::optional<SearchCandidate> evaluateCandidate(const desktop::AXUIElement& element,
                                                 const ElementMetadata& metadata,
                                                 const std::vector<int>& path, int depth,
                                                 const ElementQuery& query,
                                                 const std::string& operation);

}  // namespace orvek
