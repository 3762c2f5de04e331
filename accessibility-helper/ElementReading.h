#pragma once
// Reading accessibility elements: attribute readers that never fail (what cannot be read is
// "nothing"), the names of AX error codes, the bounded child list, the conversion of an attribute
// value into a JSON value with a length cap, and ElementMetadata, the snapshot of one element
// with its JSON form and identity fingerprint. Lengths are in characters (grapheme clusters).

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <unicode/brkiter.h>

#include "platform/desktop/Desktop.h"

namespace orvek {

std::optional<std::string> stringValue(const desktop::Value& value);
std::optional<std::string> stringAttribute(const desktop::AXUIElement& e, const char* attribute);
std::optional<bool> boolAttribute(const desktop::AXUIElement& e, const char* attribute);
std::optional<double> doubleAttribute(const desktop::AXUIElement& e, const char* attribute);
std::optional<desktop::AXUIElement> elementAttribute(const desktop::AXUIElement& e,
                                                     const char* attribute);
std::vector<desktop::AXUIElement> elementArrayAttribute(const desktop::AXUIElement& e,
                                                        const char* attribute);
std::optional<desktop::CGSize> sizeAttribute(const desktop::AXUIElement& e, const char* attribute);
// AXPosition and AXSize, all four numbers finite.
std::optional<desktop::CGRect> bounds(const desktop::AXUIElement& e);
// At most `limit` children in the application's order, read as a counted range when it can be.
std::vector<desktop::AXUIElement> children(const desktop::AXUIElement& e, long limit);
// Sorted ascending; empty on an error.
std::vector<std::string> actionNames(const desktop::AXUIElement& e);
std::string axErrorName(int code);
// None for values that have no JSON scalar form (elements, arrays, dates, other boxes).
std::optional<nlohmann::json> jsonScalar(const desktop::Value* value, std::size_t maximumLength);

// The one grapheme-cluster iterator of the run (the helper is single-threaded); null when ICU
// could not make one.
icu::BreakIterator* graphemeIterator();
// Number of characters (grapheme clusters) of UTF-8 text, counting no further than `stopAt`.
std::size_t characterCount(const std::string& text, std::size_t stopAt = SIZE_MAX);
// The first `count` characters of UTF-8 text.
std::string characterPrefix(const std::string& text, std::size_t count);
// The decimal text of a number as the platform writes it ("42", "1.5").
std::string decimalString(const desktop::Value& number);

struct ElementRect {
  double x = 0, y = 0, width = 0, height = 0;
};

struct ElementMetadata {
  std::optional<std::string> role, subrole, title, name, label, elementDescription, help,
      identifier, url, selectedText;
  bool editable = false;
  std::optional<nlohmann::json> value;
  std::optional<std::string> valueText;
  std::optional<bool> enabled, focused;
  std::vector<std::string> actions;
  std::optional<ElementRect> frame;
  bool focusedSettable = false;
  bool valueSettable = false;

  ElementMetadata() = default;
  ElementMetadata(const desktop::AXUIElement& element, bool includeValue, bool includeCapabilities);

  nlohmann::json json(const std::vector<int>& path, int depth, bool includeCapabilities = true) const;

  // What a tree node adds to the snapshot's keys. `children`, when set, appends the text of the
  // child nodes (comma-separated) and answers how many it wrote; no "children" key for none.
  struct TreeNodeKeys {
    std::function<int(std::string&)> children;
    bool childrenTruncated = false;
    bool cycle = false;
  };
  // Appends the compact JSON text of json(path, depth) with the node's own keys, keys sorted.
  void appendJson(std::string& out, const std::vector<int>& path, int depth,
                  const TreeNodeKeys& node) const;
  std::string identityFingerprint() const;
};

}  // namespace orvek
