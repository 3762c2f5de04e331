/*
 * Converts between nlohmann documents and the typed JSONValue tree, and derives schemas, equality
 * and hashes from that tree. Both readers work alike: a public overload starts a private recursive
 * one at depth 0, which converts the children and then wraps them in an array or object value.
 * Text goes through the same path, since parse hands its document to fromJson. On the way back,
 * anyValue keeps NaN and infinity as doubles, while toJson refuses them.
 */
#include "lm/common/JSONValue.h"

#include <cmath>
#include <limits>

namespace lm {

JSONValueError JSONValueError::cannotDecode() { return JSONValueError("Cannot decode JSON value"); }
JSONValueError JSONValueError::missingMember(const std::string& name) {
  return JSONValueError("Missing member '" + name + "'");
}
JSONValueError JSONValueError::notFinite() {
  return JSONValueError("A NaN or infinite number cannot be written as JSON");
}

namespace {
// The limit is held as an unsigned number so that it compares with a uint64 without a sign
// conversion. A value that passes the comparison can be cast to int64 without turning negative.
constexpr std::uint64_t kInt64Max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// Past this nesting a value is refused: every walk over a JSONValue (conversion, printing,
// hashing, freeing) recurses once per level.
constexpr int kMaxDepth = 512;

// The root is depth 0, so a scalar inside 512 nested arrays still passes and one inside 513
// throws. Both readers call this on entry, before visiting children, which bounds their own
// recursion as well as that of later walks.
void checkDepth(int depth) {
  if (depth > kMaxDepth) throw JSONValueError::cannotDecode();
}
}  // namespace

JSONValue JSONValue::from(const DynamicValue& value) { return from(value, 0); }

JSONValue JSONValue::from(const DynamicValue& value, int depth) {
  checkDepth(depth);
  switch (value.type()) {
    case DynamicValue::value_t::null: return null();
    case DynamicValue::value_t::boolean: return boolean(value.get<bool>());
    case DynamicValue::value_t::number_integer: return integer(value.get<std::int64_t>());
    // nlohmann's parser stores non-negative integers as unsigned, so a plain 5 arrives here and
    // becomes integer 5. 9223372036854775808 is one past the int64 maximum and becomes a double,
    // which cannot hold every integer of that size exactly.
    case DynamicValue::value_t::number_unsigned: {
      auto u = value.get<std::uint64_t>();
      return u <= kInt64Max ? integer(static_cast<std::int64_t>(u)) : number(static_cast<double>(u));
    }
    case DynamicValue::value_t::number_float: return number(value.get<double>());
    case DynamicValue::value_t::string: return string(value.get<std::string>());
    case DynamicValue::value_t::array: {
      ArrayValue items;
      items.reserve(value.size());
      for (const auto& item : value) items.push_back(from(item, depth + 1));
      return array(std::move(items));
    }
    case DynamicValue::value_t::object: {
      // The members land in a std::map, so they come out sorted by key and the insertion order of
      // the ordered input is not kept.
      ObjectValue members;
      for (const auto& [key, member] : value.items()) members[key] = from(member, depth + 1);
      return object(std::move(members));
    }
    default: return string(value.dump());  // binary and other kinds: their textual description
  }
}

// Rebuilds the untyped tree recursively. Integers and doubles keep their separate number types, so
// 1.0 does not come back from a round trip as integer 1.
DynamicValue JSONValue::anyValue() const {
  switch (kind()) {
    case Kind::null: return nullptr;
    case Kind::boolean: return asBool();
    case Kind::integer: return asInt();
    case Kind::number: return asDouble();
    case Kind::string: return asString();
    case Kind::array: {
      DynamicValue out = DynamicValue::array();
      for (const auto& item : asArray()) out.push_back(item.anyValue());
      return out;
    }
    case Kind::object: {
      DynamicValue out = DynamicValue::object();
      for (const auto& [key, member] : asObject()) out[key] = member.anyValue();
      return out;
    }
  }
  return nullptr;
}

DynamicDictionary JSONValue::asSchema() const {
  DynamicDictionary out = DynamicDictionary::object();
  switch (kind()) {
    case Kind::null: out["type"] = "null"; break;
    case Kind::boolean: out["type"] = "boolean"; break;
    case Kind::integer: out["type"] = "integer"; break;
    case Kind::number: out["type"] = "number"; break;
    case Kind::string: out["type"] = "string"; break;
    case Kind::array:
      out["type"] = "array";
      // The first element alone describes the items: [1, "a"] gives items of type integer. An
      // empty array has no element to describe, so "items" is left out.
      if (!asArray().empty()) out["items"] = asArray().front().asSchema();
      break;
    case Kind::object: {
      out["type"] = "object";
      // Each member gets its own schema under its key. An empty object still gets an empty
      // "properties" map.
      DynamicDictionary properties = DynamicDictionary::object();
      for (const auto& [key, member] : asObject()) properties[key] = member.asSchema();
      out["properties"] = std::move(properties);
      break;
    }
  }
  return out;
}

JSONValue JSONValue::fromJson(const nlohmann::json& json) { return fromJson(json, 0); }

JSONValue JSONValue::fromJson(const nlohmann::json& json, int depth) {
  checkDepth(depth);
  switch (json.type()) {
    case nlohmann::json::value_t::null: return null();
    case nlohmann::json::value_t::boolean: return boolean(json.get<bool>());
    case nlohmann::json::value_t::number_integer: return integer(json.get<std::int64_t>());
    // Same split as in from: unsigned values up to the int64 maximum stay integers and larger ones
    // become doubles.
    case nlohmann::json::value_t::number_unsigned: {
      auto u = json.get<std::uint64_t>();
      return u <= kInt64Max ? integer(static_cast<std::int64_t>(u)) : number(static_cast<double>(u));
    }
    case nlohmann::json::value_t::number_float: return number(json.get<double>());
    case nlohmann::json::value_t::string: return string(json.get<std::string>());
    case nlohmann::json::value_t::array: {
      ArrayValue items;
      for (const auto& item : json) items.push_back(fromJson(item, depth + 1));
      return array(std::move(items));
    }
    case nlohmann::json::value_t::object: {
      ObjectValue members;
      for (const auto& [key, member] : json.items()) members[key] = fromJson(member, depth + 1);
      return object(std::move(members));
    }
    // Unlike from, which falls back to text, this reader refuses kinds that JSON text cannot
    // produce, such as binary.
    default: throw JSONValueError::cannotDecode();
  }
}

JSONValue JSONValue::parse(const std::string& text) {
  // The false argument turns off nlohmann's exceptions, so malformed text yields a discarded
  // value. It has to be tested before the conversion, so that callers see a JSONValueError and not
  // a library exception.
  auto json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_discarded()) throw JSONValueError::cannotDecode();
  return fromJson(json);
}

nlohmann::json JSONValue::toJson() const {
  switch (kind()) {
    case Kind::null: return nullptr;
    case Kind::boolean: return asBool();
    case Kind::integer: return asInt();
    case Kind::number:
      // nlohmann's dump writes a non-finite number as null, so without this check the value would
      // silently change its kind in the written text.
      if (!std::isfinite(asDouble())) throw JSONValueError::notFinite();
      return asDouble();
    case Kind::string: return asString();
    case Kind::array: {
      nlohmann::json out = nlohmann::json::array();
      for (const auto& item : asArray()) out.push_back(item.toJson());
      return out;
    }
    case Kind::object: {
      nlohmann::json out = nlohmann::json::object();
      for (const auto& [key, member] : asObject()) out[key] = member.toJson();
      return out;
    }
  }
  return nullptr;
}

bool JSONValue::operator==(const JSONValue& other) const {
  // The kinds must match before the payloads are read, because each accessor is a std::get that
  // throws when the variant holds another type. Arrays and objects compare through their
  // containers, which call this operator again for the nested values.
  if (kind() != other.kind()) return false;
  switch (kind()) {
    case Kind::null: return true;
    case Kind::boolean: return asBool() == other.asBool();
    case Kind::integer: return asInt() == other.asInt();
    case Kind::number: return asDouble() == other.asDouble();  // NaN != NaN, +0 == -0
    case Kind::string: return asString() == other.asString();
    case Kind::array: return asArray() == other.asArray();
    case Kind::object: return asObject() == other.asObject();
  }
  return false;
}

std::size_t JSONValue::hash() const {
  // The seed is shifted and mixed into the result, so the order of the calls matters and [1, 2]
  // and [2, 1] normally hash differently.
  auto mix = [](std::size_t seed, std::size_t h) { return seed ^ (h + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2)); };
  // Starting from the kind separates values whose payload adds little or nothing, such as an empty
  // array and an empty object.
  std::size_t h = std::hash<int>{}(static_cast<int>(kind()));
  switch (kind()) {
    case Kind::null: break;
    case Kind::boolean: h = mix(h, std::hash<bool>{}(asBool())); break;
    case Kind::integer: h = mix(h, std::hash<std::int64_t>{}(asInt())); break;
    // Negative and positive zero compare equal, so both are hashed as 0.0 to keep equal values on
    // equal hashes.
    case Kind::number: h = mix(h, std::hash<double>{}(asDouble() == 0.0 ? 0.0 : asDouble())); break;
    case Kind::string: h = mix(h, std::hash<std::string>{}(asString())); break;
    case Kind::array:
      for (const auto& item : asArray()) h = mix(h, item.hash());
      break;
    case Kind::object:
      // std::map iterates in key order, so the hash does not depend on insertion order.
      for (const auto& [key, member] : asObject()) h = mix(h, mix(std::hash<std::string>{}(key), member.hash()));
      break;
  }
  return h;
}

}  // namespace lm
