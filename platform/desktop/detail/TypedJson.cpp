/*
 * Converts between JSON and Value in both directions. parseTypedValue maps plain JSON scalars and
 * arrays straight to values and takes an object as a tagged value, whose single key picks the
 * kind; typedJson goes the other way. Both recurse through arrays and dictionaries, and both leave
 * elements to a callback from the caller, because an element has no JSON form of its own. While
 * reading, each level adds to a location string, so that fail can throw with the exact place.
 * Nothing is kept between calls.
 */
#include "platform/desktop/detail/TypedJson.h"

#include <cmath>
#include <limits>

#include "platform/desktop/Desktop.h"
#include "platform/text/Utf8.h"

namespace desktop::detail {

namespace {

[[noreturn]] void fail(const std::string& where, const std::string& what) {
  throw DesktopError(where + ": " + what);
}

// A member of a box's array: a number, or {"number": "nan" | "inf" | "-inf"}.
double numberAt(const nlohmann::json& a, std::size_t i, const std::string& where) {
  // The bounds check has to come before a[i]: indexing a const JSON array past its end is
  // undefined.
  if (!a.is_array() || i >= a.size()) fail(where, "expected an array of numbers");
  const auto& m = a[i];
  if (m.is_number()) return m.get<double>();
  // contains() guards the lookup behind it, since operator[] on a const object needs the key to
  // exist.
  if (m.is_object() && m.size() == 1 && m.contains("number") && m["number"].is_string()) {
    const std::string& s = m["number"].get_ref<const std::string&>();
    if (s == "nan") return std::numeric_limits<double>::quiet_NaN();
    if (s == "inf") return std::numeric_limits<double>::infinity();
    if (s == "-inf") return -std::numeric_limits<double>::infinity();
  }
  fail(where, "expected an array of numbers");
}

// A member of a range's array: a number that a long holds (a fraction is cut off).
long wholeNumberAt(const nlohmann::json& a, std::size_t i, const std::string& where) {
  const double d = numberAt(a, i, where);
  // 2^63 as a double: the first value above every long.
  constexpr double limit = 9223372036854775808.0;
  // Written as a negated condition so that NaN, which fails both comparisons, is rejected along
  // with the infinities. Casting such a double to long would be undefined. -2^63 is itself a long,
  // so the lower bound is inclusive. After the check, -2.7 becomes -2.
  if (!(d >= -limit && d < limit)) fail(where, "expected an array of numbers that fit a range");
  return static_cast<long>(d);
}

// Gives 0 to 15, or -1 for a character that is no hexadecimal digit; callers test for a negative
// result.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Value parseTypedValue(const nlohmann::json& j, const ElementResolver& resolve,
                      const std::string& where) {
  switch (j.type()) {
    case nlohmann::json::value_t::null:
      return Value();
    case nlohmann::json::value_t::boolean:
      return Value::boolean(j.get<bool>());
    case nlohmann::json::value_t::number_integer:
      return Value::integer(j.get<std::int64_t>());
    case nlohmann::json::value_t::number_unsigned: {
      auto u = j.get<std::uint64_t>();
      // The JSON parser stores non-negative integers as unsigned, so a plain 5 arrives here and
      // still becomes an integer. Above 2^63 - 1 the value turns into a real and may be rounded:
      // 2^64 - 1 becomes 2^64.
      if (u > static_cast<std::uint64_t>(INT64_MAX)) return Value::real(static_cast<double>(u));
      return Value::integer(static_cast<std::int64_t>(u));
    }
    case nlohmann::json::value_t::number_float:
      return Value::real(j.get<double>());
    case nlohmann::json::value_t::string:
      return Value::string(j.get<std::string>());
    case nlohmann::json::value_t::array: {
      std::vector<Value> members;
      members.reserve(j.size());
      // The index goes into the location, so a bad third member is reported under "/2".
      for (std::size_t i = 0; i < j.size(); ++i)
        members.push_back(parseTypedValue(j[i], resolve, where + "/" + std::to_string(i)));
      return Value::array(std::move(members));
    }
    case nlohmann::json::value_t::object:
      break;
    // fail does not return, so only objects get past the switch.
    default:
      fail(where, "unsupported JSON value");
  }
  // This also turns away the empty object, which makes the begin() below safe to read.
  if (j.size() != 1) fail(where, "a typed value is an object with exactly one key");
  // The key and value are read through an iterator of `j` itself: the proxy that items() hands
  // out is a temporary, and names bound into it would outlive it.
  const auto first = j.begin();
  const std::string& key = first.key();
  const nlohmann::json& v = first.value();
  std::string at = where + "/" + key;
  if (key == "element") {
    if (!v.is_string()) fail(at, "expected an element id");
    // The resolver decides what an id means. An empty result becomes an error here, so an unknown
    // id never yields a value.
    auto e = resolve(v.get<std::string>());
    if (!e) fail(at, "no element \"" + v.get<std::string>() + "\"");
    return Value::element(*e);
  }
  if (key == "url" || key == "attributed") {
    if (!v.is_string()) fail(at, "expected a string");
    return key == "url" ? Value::url(v.get<std::string>())
                        : Value::attributedString(v.get<std::string>());
  }
  if (key == "point") return Value::point({numberAt(v, 0, at), numberAt(v, 1, at)});
  if (key == "size") return Value::size({numberAt(v, 0, at), numberAt(v, 1, at)});
  // The order is x, y, width, height, the same as typedJson writes: [10, 20, 300, 40] is a 300 by
  // 40 rectangle at (10, 20).
  if (key == "rect")
    return Value::rect(
        {{numberAt(v, 0, at), numberAt(v, 1, at)}, {numberAt(v, 2, at), numberAt(v, 3, at)}});
  if (key == "range")
    return Value::range({wholeNumberAt(v, 0, at), wholeNumberAt(v, 1, at)});
  if (key == "axError") {
    if (!v.is_number_integer()) fail(at, "expected an error code");
    return Value::axError(v.get<int>());
  }
  if (key == "date") {
    if (!v.is_number()) fail(at, "expected seconds since 1970");
    return Value::date(v.get<double>());
  }
  // This tag gives a real even for a whole number: {"number": 3} is a real, while a bare 3 is an
  // integer.
  if (key == "number") {
    if (v.is_number()) return Value::real(v.get<double>());
    std::string s = v.is_string() ? v.get<std::string>() : "";
    if (s == "nan") return Value::real(std::numeric_limits<double>::quiet_NaN());
    if (s == "inf") return Value::real(std::numeric_limits<double>::infinity());
    if (s == "-inf") return Value::real(-std::numeric_limits<double>::infinity());
    fail(at, "expected a number, \"nan\", \"inf\" or \"-inf\"");
  }
  if (key == "bytes") {
    // Two digits make one byte, so an odd length is refused before the loop reads hex[i + 1]. "4a"
    // gives 4 * 16 + 10 = 74, the letter J. The result is an ordinary string value, which
    // typedJson writes as plain text.
    if (!v.is_string() || v.get<std::string>().size() % 2) fail(at, "expected hexadecimal bytes");
    std::string hex = v.get<std::string>(), bytes;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
      int hi = hexDigit(hex[i]), lo = hexDigit(hex[i + 1]);
      if (hi < 0 || lo < 0) fail(at, "expected hexadecimal bytes");
      bytes.push_back(static_cast<char>(hi * 16 + lo));
    }
    // Outside bytes enter here: ill-formed UTF-8 is repaired with U+FFFD.
    return Value::string(utf8::repair(bytes));
  }
  if (key == "dictionary") {
    // The members sit in an object of their own because a bare object is read as a tag. A
    // dictionary can therefore have a key such as "url" without being taken for one.
    if (!v.is_object()) fail(at, "expected an object");
    std::map<std::string, Value> members;
    for (const auto& [k, m] : v.items()) members[k] = parseTypedValue(m, resolve, at + "/" + k);
    return Value::dictionary(std::move(members));
  }
  fail(at, "unknown value kind \"" + key + "\"");
}

nlohmann::json typedJson(const Value& v, const ElementNamer& name) {
  using nlohmann::json;
  // JSON has no literal for NaN or the infinities, so they are written as the tagged form that
  // numberAt and the "number" branch read back.
  auto number = [](double d) -> json {
    if (std::isnan(d)) return json{{"number", "nan"}};
    if (std::isinf(d)) return json{{"number", d > 0 ? "inf" : "-inf"}};
    return d;
  };
  switch (v.kind()) {
    case CFTypeKind::null:
      return nullptr;
    case CFTypeKind::string:
      return v.string();
    case CFTypeKind::attributedString:
      return json{{"attributed", v.string()}};
    case CFTypeKind::url:
      return json{{"url", v.string()}};
    case CFTypeKind::number:
      // Whole numbers are kept apart from reals so that they are read back as integers.
      if (v.isInteger()) return v.integerValue();
      return number(v.doubleValue());
    case CFTypeKind::boolean:
      return v.booleanValue();
    case CFTypeKind::axValue: {
      CGPoint p;
      CGSize s;
      CGRect r;
      CFRange g;
      // nlohmann makes an object of a braced list whose members are all pairs starting with a
      // string. The outer braces therefore give an object, while the inner numbers stay an array.
      if (v.getValue(p)) return json{{"point", {number(p.x), number(p.y)}}};
      if (v.getValue(s)) return json{{"size", {number(s.width), number(s.height)}}};
      if (v.getValue(r))
        return json{{"rect", {number(r.origin.x), number(r.origin.y), number(r.size.width),
                              number(r.size.height)}}};
      if (v.getValue(g)) return json{{"range", {g.location, g.length}}};
      // Reached when none of the four structures above fits the value.
      return json{{"axError", v.axErrorCode()}};
    }
    case CFTypeKind::element:
      return json{{"element", name(v.element())}};
    case CFTypeKind::array: {
      // Created as an array explicitly, because a default json would leave an empty list as null.
      // The same holds for the object below.
      json a = json::array();
      for (const auto& m : v.array()) a.push_back(typedJson(m, name));
      return a;
    }
    case CFTypeKind::dictionary: {
      json o = json::object();
      for (const auto& [k, m] : v.dictionary()) o[k] = typedJson(m, name);
      return json{{"dictionary", o}};
    }
    case CFTypeKind::date:
      return json{{"date", number(v.dateSeconds())}};
  }
  return nullptr;
}

}  // namespace desktop::detail
