/*
 * Builds template values, converts them from JSON, tests and compares them, and renders them as
 * Python-style text or as JSON. Containers are assembled from finished children, so nesting depth
 * and the namespace flag travel upwards as each list or mapping is made. Rendering appends
 * recursively to one shared string, which is measured against a limit as it grows. Both limits are
 * thread-local and set by scope objects, so they apply to work done on the same thread while such
 * an object lives.
 */
#include "lm/tokenizers/detail/jinja/Value.h"

#include "lm/tokenizers/TemplateError.h"
#include "lm/tokenizers/detail/Utf8.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace lm::tokenizers::detail::jinja {

namespace {
// The largest size_t stands for no limit, since no string can be longer. Being thread-local, a
// limit set by one render does not affect renders on other threads.
thread_local std::size_t textLimit = static_cast<std::size_t>(-1);

// A text of exactly textLimit bytes still passes; one byte more throws.
void checkText(const std::string& out) {
  if (out.size() > textLimit) throw TemplateError::outputTooLarge(textLimit);
}
}  // namespace

// The old limit is saved in the initializer, before the body overwrites it. An inner scope
// replaces the outer limit, even with a larger one, until it ends. Scopes must therefore end in
// reverse order of creation, on the thread that created them.
ScopedTextLimit::ScopedTextLimit(std::size_t limit) : previous_(textLimit) { textLimit = limit; }
ScopedTextLimit::~ScopedTextLimit() { textLimit = previous_; }
std::size_t ScopedTextLimit::current() { return textLimit; }

namespace {
thread_local std::size_t nestingLimit = static_cast<std::size_t>(-1);
}  // namespace

ScopedNestingLimit::ScopedNestingLimit(std::size_t limit) : previous_(nestingLimit) { nestingLimit = limit; }
ScopedNestingLimit::~ScopedNestingLimit() { nestingLimit = previous_; }
std::size_t ScopedNestingLimit::current() { return nestingLimit; }

// Raises this container's depth to one more than its deepest child: a list holding an empty list
// (depth 1) gets depth 2. The limit is tested before depth_ is written, and only when a child
// would raise it. Call it for each child put into a container, or depth_ and holdsNamespace_ will
// understate the contents.
void Value::adoptDepth(const Value& child) {
  if (child.depth_ + 1u > depth_) {
    if (child.depth_ + 1u > nestingLimit) throw TemplateError::tooDeep(nestingLimit);
    depth_ = child.depth_ + 1u;
  }
  holdsNamespace_ = holdsNamespace_ || child.holdsNamespace_;
}

// A positional argument wins over a named one. Passing a null name turns off the keyword lookup. A
// null result means the argument was not given, which differs from a given argument whose value is
// none. The pointer refers into this CallArgs.
const Value* CallArgs::get(std::size_t index, const char* name) const {
  if (index < positional.size()) return &positional[index];
  if (name != nullptr)
    for (const auto& [k, v] : named)
      if (k == name) return &v;
  return nullptr;
}

// Linear scan, so lookup cost grows with the number of entries; items keeps insertion order.
const Value* Mapping::find(const std::string& key) const {
  for (const auto& [k, v] : items)
    if (k == key) return &v;
  return nullptr;
}

Value* Mapping::find(const std::string& key) {
  for (auto& [k, v] : items)
    if (k == key) return &v;
  return nullptr;
}

// Overwriting keeps the key at its original position, and a new key goes to the end. This keeps
// keys unique, which equals() relies on. Appending may move the entries, so pointers from an
// earlier find() must not be kept across a call.
void Mapping::set(const std::string& key, Value v) {
  if (Value* existing = find(key))
    *existing = std::move(v);
  else
    items.emplace_back(key, std::move(v));
}

Value Value::string(std::string s) {
  Value v;
  v.kind_ = Kind::String;
  v.p_ = std::make_shared<std::string>(std::move(s));
  return v;
}

Value Value::list(ValueList items) {
  Value v;
  v.kind_ = Kind::List;
  v.depth_ = 1;
  // Depths are read before the move below, which leaves items without its elements.
  for (const auto& item : items) v.adoptDepth(item);
  v.p_ = std::make_shared<ValueList>(std::move(items));
  return v;
}

Value Value::mapping(Mapping m) {
  Value v;
  v.kind_ = Kind::Mapping;
  v.depth_ = 1;
  for (const auto& item : m.items) v.adoptDepth(item.second);
  v.p_ = std::make_shared<Mapping>(std::move(m));
  return v;
}

// Built as a mapping first so that depth is computed the same way, then relabelled. The flag set
// here is passed on by adoptDepth to every list or mapping later built around this value.
Value Value::ns(Mapping m) {
  Value v = mapping(std::move(m));
  v.kind_ = Kind::Namespace;
  v.holdsNamespace_ = true;
  return v;
}

Value Value::function(NativeFunction f) {
  Value v;
  v.kind_ = Kind::Function;
  v.p_ = std::make_shared<NativeFunction>(std::move(f));
  return v;
}

Value Value::fromJson(const nlohmann::ordered_json& j) {
  switch (j.type()) {
    case nlohmann::ordered_json::value_t::null: return none();
    case nlohmann::ordered_json::value_t::boolean: return boolean(j.get<bool>());
    case nlohmann::ordered_json::value_t::number_integer: return integer(j.get<int64_t>());
    case nlohmann::ordered_json::value_t::number_unsigned: {
      auto u = j.get<uint64_t>();
      // Unsigned values above INT64_MAX do not fit the integer kind and become floats, losing low
      // digits: 9223372036854775807 stays an integer, 9223372036854775808 becomes a double.
      return u > static_cast<uint64_t>(INT64_MAX) ? number(static_cast<double>(u)) : integer(static_cast<int64_t>(u));
    }
    case nlohmann::ordered_json::value_t::number_float: return number(j.get<double>());
    case nlohmann::ordered_json::value_t::string: return string(j.get<std::string>());
    case nlohmann::ordered_json::value_t::array: {
      ValueList items;
      items.reserve(j.size());
      for (const auto& e : j) items.push_back(fromJson(e));
      return list(std::move(items));
    }
    case nlohmann::ordered_json::value_t::object: {
      Mapping m;
      m.items.reserve(j.size());
      // Appends directly instead of calling set(), because keys in a parsed object are already
      // unique and a scan per key would make large objects quadratic.
      for (auto it = j.begin(); it != j.end(); ++it) m.items.emplace_back(it.key(), fromJson(it.value()));
      return mapping(std::move(m));
    }
    default: return Value();
  }
}

// Follows Python: zero, empty text and empty containers are false. NaN is true because it differs
// from 0.0, and a namespace is true even when empty.
bool Value::truthy() const {
  switch (kind_) {
    case Kind::Undefined:
    case Kind::None: return false;
    case Kind::Bool: return b_;
    case Kind::Int: return i_ != 0;
    case Kind::Float: return d_ != 0.0;
    case Kind::String: return !asString().empty();
    case Kind::List: return !asList().empty();
    case Kind::Mapping: return !asMapping().items.empty();
    case Kind::Namespace:
    case Kind::Function: return true;
  }
  return false;
}

std::string formatFloat(double d) {
  if (std::isnan(d)) return "nan";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  // Python's repr: the shortest text that reads back, positional between 1e-4 and 1e16.
  char buf[64];
  double a = std::fabs(d);
  std::to_chars_result r;
  // Zero is excluded so that it takes the fixed form and ends up as "0.0" rather than in exponent
  // notation.
  if (a != 0 && (a < 1e-4 || a >= 1e16))
    r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  else
    r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  std::string s(buf, r.ptr);
  auto e = s.find('e');
  if (e != std::string::npos) {
    // "1e+16" -> "1e+16"; Python writes at least two exponent digits.
    std::string mant = s.substr(0, e), exp = s.substr(e + 1);
    char sign = '+';
    if (!exp.empty() && (exp[0] == '+' || exp[0] == '-')) {
      sign = exp[0];
      exp = exp.substr(1);
    }
    while (exp.size() < 2) exp.insert(0, "0");
    return mant + "e" + sign + exp;
  }
  // Keeps floats distinguishable from integers: 3.0 arrives here as "3" and leaves as "3.0".
  // Infinity and NaN returned earlier, so they never get the suffix.
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

namespace {

void appendQuoted(std::string& out, const std::string& s) {
  // Python repr of a str: single quotes unless the text has ' and no ".
  bool single = s.find('\'') == std::string::npos || s.find('"') != std::string::npos;
  char q = single ? '\'' : '"';
  out.push_back(q);
  // Iterating as unsigned char keeps bytes of 0x80 and above out of the c < 0x20 test, so UTF-8
  // sequences are copied unchanged.
  for (unsigned char c : s) {
    if (c == '\\') out += "\\\\";
    else if (c == static_cast<unsigned char>(q)) { out.push_back('\\'); out.push_back(q); }
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else if (c == '\t') out += "\\t";
    else if (c < 0x20 || c == 0x7F) {
      char b[8];
      std::snprintf(b, sizeof b, "\\x%02x", c);
      out += b;
    } else out.push_back(static_cast<char>(c));
  }
  out.push_back(q);
}

void appendJsonString(std::string& out, const std::string& s, bool asciiOnly) {
  out.push_back('"');
  if (asciiOnly) {
    // Every code point above U+007F as \uXXXX, beyond the BMP as a surrogate pair.
    std::size_t pos = 0;
    // Progress depends on decodeUtf8 advancing pos past the character it read.
    while (pos < s.size()) {
      std::size_t start = pos;
      char32_t c = detail::decodeUtf8(s, pos);
      if (c < 0x80) {
        std::string one = s.substr(start, 1);
        std::string escaped;
        // ASCII characters reuse the escaping rules of the plain branch. The recursive call
        // returns the character with quotes around it, and the append drops the first and last
        // byte: a newline gives four bytes, of which the middle two are copied.
        appendJsonString(escaped, one, false);
        out.append(escaped, 1, escaped.size() - 2);
        continue;
      }
      char b[16];
      if (c >= 0x10000) {
        char32_t v = c - 0x10000;
        std::snprintf(b, sizeof b, "\\u%04x\\u%04x", static_cast<unsigned>(0xD800 + (v >> 10)),
                      static_cast<unsigned>(0xDC00 + (v & 0x3FF)));
      } else {
        std::snprintf(b, sizeof b, "\\u%04x", static_cast<unsigned>(c));
      }
      out += b;
    }
    out.push_back('"');
    return;
  }
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) {
          char b[8];
          std::snprintf(b, sizeof b, "\\u%04x", c);
          out += b;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

// A negative indent keeps everything on one line, while zero still breaks lines but adds no
// spaces. Undefined values and functions are written as null, so the output keeps its shape
// whatever the container holds.
void appendJson(std::string& out, const Value& v, int indent, int level, const std::string& itemSep,
                const std::string& keySep, bool ascii) {
  auto newline = [&](int lvl) {
    if (indent < 0) return;
    out.push_back('\n');
    out.append(static_cast<std::size_t>(indent * lvl), ' ');
  };
  switch (v.kind()) {
    case Value::Kind::Undefined:
    case Value::Kind::None: out += "null"; break;
    case Value::Kind::Bool: out += v.asBool() ? "true" : "false"; break;
    case Value::Kind::Int: out += std::to_string(v.asInt()); break;
    case Value::Kind::Float: {
      double d = v.asDouble();
      out += std::isnan(d) ? "NaN" : std::isinf(d) ? (d > 0 ? "Infinity" : "-Infinity") : formatFloat(d);
      break;
    }
    case Value::Kind::String: appendJsonString(out, v.asString(), ascii); break;
    case Value::Kind::List: {
      const auto& l = v.asList();
      if (l.empty()) { out += "[]"; break; }
      out.push_back('[');
      for (std::size_t i = 0; i < l.size(); ++i) {
        if (i) out += itemSep;
        newline(level + 1);
        appendJson(out, l[i], indent, level + 1, itemSep, keySep, ascii);
        // Checked after each element, so an oversized result stops early. As out is shared by all
        // levels, the total written so far is what counts.
        checkText(out);
      }
      newline(level);
      out.push_back(']');
      break;
    }
    case Value::Kind::Mapping:
    case Value::Kind::Namespace: {
      const auto& m = v.asMapping().items;
      if (m.empty()) { out += "{}"; break; }
      out.push_back('{');
      for (std::size_t i = 0; i < m.size(); ++i) {
        if (i) out += itemSep;
        newline(level + 1);
        appendJsonString(out, m[i].first, ascii);
        out += keySep;
        appendJson(out, m[i].second, indent, level + 1, itemSep, keySep, ascii);
        checkText(out);
      }
      newline(level);
      out.push_back('}');
      break;
    }
    case Value::Kind::Function: out += "null"; break;
  }
}

}  // namespace

// A string is returned raw here but quoted inside a container: the text a prints as a, and a list
// holding it as ['a'].
std::string Value::str() const {
  switch (kind_) {
    case Kind::Undefined: return "";
    case Kind::None: return "None";
    case Kind::Bool: return b_ ? "True" : "False";
    case Kind::Int: return std::to_string(i_);
    case Kind::Float: return formatFloat(d_);
    case Kind::String: return asString();
    default: return repr();
  }
}

namespace {

void appendRepr(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::String: appendQuoted(out, v.asString()); break;
    case Value::Kind::List: {
      out += "[";
      const auto& l = v.asList();
      for (std::size_t i = 0; i < l.size(); ++i) {
        if (i) out += ", ";
        appendRepr(out, l[i]);
        checkText(out);
      }
      out += "]";
      break;
    }
    case Value::Kind::Mapping:
    case Value::Kind::Namespace: {
      out += "{";
      const auto& m = v.asMapping().items;
      for (std::size_t i = 0; i < m.size(); ++i) {
        if (i) out += ", ";
        appendQuoted(out, m[i].first);
        out += ": ";
        appendRepr(out, m[i].second);
        checkText(out);
      }
      out += "}";
      break;
    }
    case Value::Kind::Function: out += "<function>"; break;
    // str() and appendRepr hand kinds to each other. This ends because str() formats every kind
    // that reaches this default itself; a new kind must be handled in at least one of the two.
    default: out += v.str();
  }
}

}  // namespace

std::string Value::repr() const {
  std::string out;
  appendRepr(out, *this);
  // Covers text that no loop has measured, such as a lone string or the closing bracket.
  checkText(out);
  return out;
}

std::string Value::toJson(int indent, const std::string& itemSep, const std::string& keySep,
                          bool asciiOnly) const {
  std::string out;
  appendJson(out, *this, indent, 0, itemSep, keySep, asciiOnly);
  return out;
}

const char* Value::typeName() const {
  switch (kind_) {
    case Kind::Undefined: return "undefined";
    case Kind::None: return "none";
    case Kind::Bool: return "boolean";
    case Kind::Int: return "integer";
    case Kind::Float: return "float";
    case Kind::String: return "string";
    case Kind::List: return "list";
    case Kind::Mapping: return "mapping";
    case Kind::Namespace: return "namespace";
    case Kind::Function: return "function";
  }
  return "value";
}

bool Value::equals(const Value& o) const {
  if (isNumber() && o.isNumber()) {
    // 1 equals 1.0 through the double comparison. Two integers are compared as integers below,
    // because doubles would merge neighbours such as 9007199254740992 and 9007199254740993.
    if (kind_ == Kind::Float || o.kind_ == Kind::Float) return asDouble() == o.asDouble();
    return asInt() == o.asInt();
  }
  if (kind_ != o.kind_) {
    bool bothMaps = isMapping() && o.isMapping();
    if (!bothMaps) return false;
  }
  switch (kind_) {
    case Kind::Undefined:
    case Kind::None: return true;
    case Kind::String: return asString() == o.asString();
    case Kind::List: {
      if (asList().size() != o.asList().size()) return false;
      for (std::size_t i = 0; i < asList().size(); ++i)
        if (!asList()[i].equals(o.asList()[i])) return false;
      return true;
    }
    case Kind::Mapping:
    case Kind::Namespace: {
      // Shared storage settles the matter without a walk. It also makes a mapping equal to itself
      // when it holds NaN, which an entry-by-entry comparison would deny.
      if (p_ == o.p_) return true;
      if (asMapping().items.size() != o.asMapping().items.size()) return false;
      // Order does not matter. With equal sizes and unique keys, finding each left key on the
      // right is enough, so {a: 1, b: 2} equals {b: 2, a: 1}.
      for (const auto& [k, v] : asMapping().items) {
        const Value* other = o.asMapping().find(k);
        if (other == nullptr || !v.equals(*other)) return false;
      }
      return true;
    }
    // Functions are equal only when they share the same stored object.
    case Kind::Function: return p_ == o.p_;
    default: return false;
  }
}

}  // namespace lm::tokenizers::detail::jinja
