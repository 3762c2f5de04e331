/*
 * Turns bare argument text into typed values in two ways. One path looks up a parameter's declared
 * type in the tool schemas and applies a single rule for it; the other takes a list of type names,
 * such as one collected from a schema, and tries them in a fixed order. Both share the strict
 * number readers at the top and the depth-limited JSON parse near the end, and text that cannot be
 * read as a number or as JSON comes back unchanged. Nothing is kept between calls except one C
 * locale.
 */
#include "lm/common/ToolArgumentTyping.h"

#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <locale.h>
#include <set>

#include "lm/common/detail/ToolText.h"

namespace lm {

namespace detail {

// Reads the whole text or nothing: "12a", "1.0", " 5", a lone sign and empty text all give none,
// so callers can keep the original text.
std::optional<std::int64_t> readIntegerText(const std::string& text) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  if (i == text.size()) return std::nullopt;
  // Accumulate as a negative number so that the minimum value fits.
  std::int64_t value = 0;
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    int digit = c - '0';
    // Tests before multiplying, since signed overflow is undefined. Division truncates toward
    // zero, which makes the bound exact: with value -922337203685477580 a next digit 8 passes and
    // gives the minimum, while 9 moves the bound to -922337203685477579 and is refused.
    if (value < (kMin + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (!negative) {
    // "9223372036854775808" without a minus sign lands here: its positive form is one above the
    // maximum, so negating it would overflow.
    if (value == kMin) return std::nullopt;
    value = -value;
  }
  return value;
}

std::optional<double> readFloatText(const std::string& text) {
  // Created once, on the first call, and then reused. The fixed locale keeps the point as decimal
  // separator whatever locale the host program has set.
  static locale_t cLocale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  if (text.empty()) return std::nullopt;
  unsigned char first = static_cast<unsigned char>(text[0]);
  // strtod skips leading white space by itself, so it has to be refused beforehand; trailing white
  // space fails the end test below.
  if (first == ' ' || (first >= 0x09 && first <= 0x0d)) return std::nullopt;
  if (text.find('\0') != std::string::npos) return std::nullopt;
  char* end = nullptr;
  // This also accepts exponents, hexadecimal, "inf" and "nan", and yields infinity on overflow, so
  // a caller that needs a finite number must test for it.
  double value = strtod_l(text.c_str(), &end, cLocale);
  if (end != text.c_str() + text.size()) return std::nullopt;
  return value;
}

}  // namespace detail

namespace {

// The result points into `map` and is valid only while that map lives unchanged. A non-map and an
// absent key both give null.
const DynamicValue* member(const DynamicValue& map, const char* key) {
  if (!map.is_object()) return nullptr;
  auto it = map.find(key);
  return it == map.end() ? nullptr : &*it;
}

// The "properties" map of a tool named `funcName`, or null when the chain breaks.
const DynamicValue* propertiesOf(const DynamicDictionary& tool, const std::string& funcName) {
  const DynamicValue* function = member(tool, "function");
  if (function == nullptr || !function->is_object()) return nullptr;
  const DynamicValue* name = member(*function, "name");
  if (name == nullptr || !name->is_string() || name->get<std::string>() != funcName) return nullptr;
  const DynamicValue* parameters = member(*function, "parameters");
  if (parameters == nullptr || !parameters->is_object()) return nullptr;
  const DynamicValue* properties = member(*parameters, "properties");
  if (properties == nullptr || !properties->is_object()) return nullptr;
  return properties;
}

bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

bool inList(const std::string& word, std::initializer_list<const char*> words) {
  for (const char* w : words) {
    if (word == w) return true;
  }
  return false;
}

// A whole float within the signed 64-bit range becomes an integer; non-finite values stay text.
std::optional<DynamicValue> floatOrInteger(const std::string& text) {
  auto value = detail::readFloatText(text);
  if (!value || !std::isfinite(*value)) return std::nullopt;
  // The upper bound is exclusive because 2^63 does not fit the integer type while -2^63 does; a
  // cast outside the range would be undefined. "3.0" and "3e0" become the integer 3, "3.5" stays a
  // float.
  if (std::trunc(*value) == *value && *value >= -9223372036854775808.0 && *value < 9223372036854775808.0) {
    return DynamicValue(static_cast<std::int64_t>(*value));
  }
  return DynamicValue(*value);
}

}  // namespace

// A tool with the right name that lacks the parameter, or gives it no string type, does not end
// the search; a later tool of the same name can still supply it.
std::optional<std::string> getParameterType(const std::string& funcName, const std::string& paramName,
                                            const ToolSchemas& tools) {
  if (!tools) return std::nullopt;
  for (const auto& tool : *tools) {
    const DynamicValue* properties = propertiesOf(tool, funcName);
    if (properties == nullptr) continue;
    const DynamicValue* parameter = member(*properties, paramName.c_str());
    if (parameter == nullptr || !parameter->is_object()) continue;
    const DynamicValue* type = member(*parameter, "type");
    if (type == nullptr || !type->is_string()) continue;
    return type->get<std::string>();
  }
  return std::nullopt;
}

// Stops at the first matching tool with a properties map, even an empty one, so parameters of
// later tools with the same name are not merged in.
DynamicDictionary getParameterConfig(const std::string& funcName, const ToolSchemas& tools) {
  if (tools) {
    for (const auto& tool : *tools) {
      if (const DynamicValue* properties = propertiesOf(tool, funcName)) return *properties;
    }
  }
  return DynamicDictionary::object();
}

DynamicValue convertParameterValue(const std::string& value, const std::string& paramName,
                                   const std::string& funcName, const ToolSchemas& tools) {
  auto declared = getParameterType(funcName, paramName, tools);
  if (!declared) return value;
  const std::string type = detail::toLowerAscii(*declared);
  if (inList(type, {"string", "str", "text", "varchar", "char", "enum"})) return value;
  // Prefixes cover sized variants such as "int32", "uint8" or "integer". Text that does not read,
  // like "4.5" here, is returned as text.
  if (startsWith(type, "int") || startsWith(type, "uint") || startsWith(type, "long") ||
      startsWith(type, "short") || startsWith(type, "unsigned")) {
    auto n = detail::readIntegerText(value);
    return n ? DynamicValue(*n) : DynamicValue(value);
  }
  if (startsWith(type, "num") || startsWith(type, "float")) {
    auto n = floatOrInteger(value);
    return n ? *n : DynamicValue(value);
  }
  if (inList(type, {"boolean", "bool", "binary"})) {
    // Any other word gives false, so "maybe" is false here, whereas convertValueWithTypes moves on
    // to the next type.
    return inList(detail::toLowerAscii(detail::trimSpacesAndTabs(value)), {"true", "1", "yes", "on"});
  }
  if (type == "object" || type == "array" || startsWith(type, "dict") || startsWith(type, "list")) {
    auto parsed = tryParseJSON(value);
    return parsed ? *parsed : DynamicValue(value);
  }
  return value;
}

// The set removes duplicates and sorts the names alphabetically, so the result says nothing about
// priority; convertValueWithTypes brings its own order.
std::vector<std::string> extractTypesFromSchema(const std::optional<DynamicDictionary>& schema) {
  if (!schema) return {"string"};
  std::set<std::string> names;
  if (const DynamicValue* type = member(*schema, "type")) {
    if (type->is_string()) {
      names.insert(type->get<std::string>());
    } else if (type->is_array()) {
      // One entry that is not a string makes the whole list ignored, rather than just that entry.
      bool allStrings = true;
      for (const auto& t : *type) allStrings = allStrings && t.is_string();
      if (allStrings) {
        for (const auto& t : *type) names.insert(t.get<std::string>());
      }
    }
  }
  // Each listed value contributes its kind: [1, "a", null] adds "integer", "string" and "null".
  if (const DynamicValue* values = member(*schema, "enum"); values != nullptr && values->is_array()) {
    for (const auto& v : *values) {
      if (v.is_null()) names.insert("null");
      else if (v.is_boolean()) names.insert("boolean");
      else if (v.is_number_integer()) names.insert("integer");
      else if (v.is_number_float()) names.insert("number");
      else if (v.is_string()) names.insert("string");
      else if (v.is_array()) names.insert("array");
      else if (v.is_object()) names.insert("object");
    }
  }
  // All three keywords are treated as a union of their branches, "allOf" included.
  for (const char* key : {"anyOf", "oneOf", "allOf"}) {
    const DynamicValue* list = member(*schema, key);
    if (list == nullptr || !list->is_array()) continue;
    bool allMaps = true;
    for (const auto& s : *list) allMaps = allMaps && s.is_object();
    if (!allMaps) continue;
    for (const auto& s : *list) {
      // A branch without type information returns the default, so an empty map inside "anyOf" adds
      // "string" to the result.
      for (auto& name : extractTypesFromSchema(DynamicDictionary(s))) names.insert(name);
    }
  }
  if (names.empty()) return {"string"};
  return {names.begin(), names.end()};
}

DynamicValue convertValueWithTypes(const std::string& value, const std::vector<std::string>& types) {
  // Tested before the types, so "None" becomes null even when only "string" is allowed. The text
  // is not trimmed first.
  if (inList(detail::toLowerAscii(value), {"null", "none", "nil"})) return nullptr;
  std::set<std::string> allowed;
  for (const auto& t : types) allowed.insert(detail::toLowerAscii(t));
  // This list sets the priority, not the order in `types`. With "string" and "integer" allowed,
  // "42" becomes the integer 42 and "abc" falls through to text; with "boolean" and "integer", "1"
  // becomes the integer.
  for (const char* name : {"integer", "int", "number", "float", "boolean", "bool", "object", "array", "string",
                           "str", "text"}) {
    if (allowed.count(name) == 0) continue;
    const std::string n = name;
    if (n == "integer" || n == "int") {
      if (auto i = detail::readIntegerText(value)) return *i;
    } else if (n == "number" || n == "float") {
      if (auto f = floatOrInteger(value)) return *f;
    } else if (n == "boolean" || n == "bool") {
      const std::string word = detail::toLowerAscii(detail::trimSpacesAndTabs(value));
      if (inList(word, {"true", "1", "yes", "on"})) return true;
      if (inList(word, {"false", "0", "no", "off"})) return false;
    } else if (n == "object" || n == "array") {
      if (auto parsed = tryParseJSON(value)) return *parsed;
    } else {
      // Text always reads as a string, so the search ends here and the JSON attempt below is not
      // made.
      return value;
    }
  }
  if (auto parsed = tryParseJSON(value)) return *parsed;
  return value;
}

nlohmann::json parseToolJSON(const std::string& text) {
  constexpr int kMaxDepth = 512;
  // A private type carries the depth stop out of the parser, so it cannot be confused with an
  // exception of the JSON library.
  struct TooDeep {};
  try {
    return nlohmann::json::parse(
        text,
        [](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
          // Called while the parse is running, so throwing abandons deep input before the full
          // value is built.
          if (depth > kMaxDepth) throw TooDeep{};
          return true;
        },
        false);
  } catch (const TooDeep&) {
    return nlohmann::json(nlohmann::json::value_t::discarded);
  }
}

std::optional<DynamicValue> tryParseJSON(const std::string& text) {
  auto parsed = parseToolJSON(text);
  // Scalars are refused too: "42" gives none, so a caller keeps it as text instead of getting a
  // number.
  if (parsed.is_discarded() || !(parsed.is_object() || parsed.is_array())) return std::nullopt;
  return asDynamicValue(parsed);
}

DynamicValue asDynamicValue(const nlohmann::json& parsed) {
  switch (parsed.type()) {
    case nlohmann::json::value_t::number_unsigned: {
      auto u = parsed.get<std::uint64_t>();
      // The parser stores non-negative integers as unsigned. Those up to 2^63 - 1 become signed;
      // larger ones become a double, which may round them.
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return static_cast<std::int64_t>(u);
      }
      return static_cast<double>(u);
    }
    case nlohmann::json::value_t::array: {
      DynamicValue out = DynamicValue::array();
      // Recurses once per nesting level, so the depth limit of parseToolJSON also bounds the stack
      // used here.
      for (const auto& item : parsed) out.push_back(asDynamicValue(item));
      return out;
    }
    case nlohmann::json::value_t::object: {
      DynamicValue out = DynamicValue::object();
      for (const auto& [key, value] : parsed.items()) out[key] = asDynamicValue(value);
      return out;
    }
    default: return DynamicValue(parsed);
  }
}

std::string extractName(const std::string& text) {
  std::string t = detail::trimSpacesAndTabs(text);
  if (!t.empty() && ((t.front() == '"' && t.back() == '"') || (t.front() == '\'' && t.back() == '\''))) {
    // A lone quote character is both front and back, so the size test is needed; it gives an empty
    // name. A pair is removed once only, so doubled quotes keep the inner ones.
    return t.size() >= 2 ? t.substr(1, t.size() - 2) : "";
  }
  return t;
}

}  // namespace lm
