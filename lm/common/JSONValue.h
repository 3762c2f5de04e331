#pragma once
// Typed JSON values (`JSONValue`) and the untyped values they convert from and to.
//
//   JSONValue v = JSONValue::parse(R"({"n": 1, "x": 1.5})");   // int 1, double 1.5
//   DynamicValue any = v.anyValue();                          // back to an untyped value
//   DynamicDictionary schema = v.asSchema();                  // {"type": "object", ...}
//
// `DynamicValue` is an untyped JSON-like value (null, bool, integer, float, string, list,
// map); `DynamicDictionary` is one holding a map (a tool schema, a raw chat message, template
// variables). Both are the ordered JSON type the tokenizer interface takes, so schemas and
// messages pass to chat templates unchanged. Values are immutable once built and may be shared
// between threads.

#include <cstdint>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace lm {

using DynamicValue = nlohmann::ordered_json;
using DynamicDictionary = nlohmann::ordered_json;

// Reading or writing JSON text of a tool call or a typed value failed.
class JSONValueError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
  static JSONValueError cannotDecode();                          // "Cannot decode JSON value"
  static JSONValueError missingMember(const std::string& name);  // "Missing member '<name>'"
  static JSONValueError notFinite();  // "A NaN or infinite number cannot be written as JSON"
};

class JSONValue {
 public:
  enum class Kind { null, boolean, integer, number, string, array, object };
  using ArrayValue = std::vector<JSONValue>;
  using ObjectValue = std::map<std::string, JSONValue>;

  JSONValue() = default;  // null
  static JSONValue null() { return JSONValue(); }
  static JSONValue boolean(bool v) { return JSONValue(Storage(std::in_place_type<decltype(v)>, v)); }
  static JSONValue integer(std::int64_t v) { return JSONValue(Storage(std::in_place_type<decltype(v)>, v)); }
  static JSONValue number(double v) { return JSONValue(Storage(std::in_place_type<decltype(v)>, v)); }
  static JSONValue string(std::string v) { return JSONValue(Storage(std::in_place_type<decltype(v)>, std::move(v))); }
  static JSONValue array(ArrayValue v) { return JSONValue(Storage(std::in_place_type<decltype(v)>, std::move(v))); }
  static JSONValue object(ObjectValue v) { return JSONValue(Storage(std::in_place_type<decltype(v)>, std::move(v))); }

  Kind kind() const { return static_cast<Kind>(value_.index()); }
  bool isNull() const { return kind() == Kind::null; }
  bool asBool() const { return std::get<bool>(value_); }
  std::int64_t asInt() const { return std::get<std::int64_t>(value_); }
  double asDouble() const { return std::get<double>(value_); }
  const std::string& asString() const { return std::get<std::string>(value_); }
  const ArrayValue& asArray() const { return std::get<ArrayValue>(value_); }
  const ObjectValue& asObject() const { return std::get<ObjectValue>(value_); }

  // Classifies an untyped value; anything that is no JSON kind becomes its text. A value
  // nested more than 512 levels deep throws JSONValueError::cannotDecode(), as in fromJson.
  static JSONValue from(const DynamicValue& value);
  // The untyped form; from(anyValue()) gives this value back.
  DynamicValue anyValue() const;
  // A JSON-Schema description of this value's shape.
  DynamicDictionary asSchema() const;

  // Reads one parsed JSON value: integers that fit 64 signed bits are int, other numbers double.
  // Nesting deeper than 512 levels throws JSONValueError::cannotDecode().
  static JSONValue fromJson(const nlohmann::json& json);
  // Reads JSON text; malformed text throws JSONValueError::cannotDecode().
  static JSONValue parse(const std::string& text);
  // Throws JSONValueError::notFinite() for a NaN or infinite double anywhere inside.
  nlohmann::json toJson() const;
  std::string dump() const { return toJson().dump(); }

  // Same kind and equal payloads; int 1 and double 1.0 differ, NaN equals nothing.
  bool operator==(const JSONValue& other) const;
  std::size_t hash() const;

 private:
  static JSONValue from(const DynamicValue& value, int depth);
  static JSONValue fromJson(const nlohmann::json& json, int depth);
  using Storage = std::variant<std::monostate, bool, std::int64_t, double, std::string, ArrayValue, ObjectValue>;
  explicit JSONValue(Storage value) : value_(std::move(value)) {}
  Storage value_;
};

}  // namespace lm

template <>
struct std::hash<lm::JSONValue> {
  std::size_t operator()(const lm::JSONValue& v) const noexcept { return v.hash(); }
};
