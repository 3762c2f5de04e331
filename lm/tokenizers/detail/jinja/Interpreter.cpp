// Evaluation of statements and expressions, with the filters, tests, functions and methods
// chat templates use. Every loop, call and string built is counted against the limits.

#include "lm/tokenizers/detail/jinja/Interpreter.h"

#include <algorithm>
#include <cmath>
#include <ctime>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "lm/tokenizers/TemplateError.h"
#include "lm/tokenizers/detail/Utf8.h"

namespace lm::tokenizers::detail::jinja {

// Counts one level of nesting for as long as the object lives. It is held as a named local around
// recursive work (eval, loops, macro and caller bodies, captured blocks), so that runaway
// recursion ends in TemplateError::tooDeep. New recursive paths need one too.
struct DepthScope {
  Interpreter& in;
  explicit DepthScope(Interpreter& interpreter) : in(interpreter) {
    // The counter goes up before the test, so a depth equal to maxDepth still passes and the next
    // level throws.
    if (++in.depth_ > in.limits_.maxDepth) throw TemplateError::tooDeep(in.limits_.maxDepth);
  }
  ~DepthScope() { --in.depth_; }
};

namespace {

[[noreturn]] void fail(const std::string& detail) { throw TemplateError::runtime(detail); }

std::string typeError(const char* op, const Value& a, const Value& b) {
  return std::string("unsupported operand types for ") + op + ": '" + a.typeName() + "' and '" + b.typeName() + "'";
}

// Code point boundaries of a UTF-8 string (size n+1 for n code points).
std::vector<std::size_t> codePointOffsets(const std::string& s) {
  // An ill-formed run that decodeUtf8 replaces counts as one character. "aé" gives {0, 1, 3}, so
  // character i spans off[i] to off[i + 1]. The empty string gives {0}, which keeps size() - 1
  // usable as the character count.
  std::vector<std::size_t> off;
  // A code point takes at least one byte, so this capacity is enough without regrowth.
  off.reserve(s.size() + 1);
  std::size_t pos = 0;
  while (pos < s.size()) {
    off.push_back(pos);
    decodeUtf8(s, pos);
  }
  off.push_back(s.size());
  return off;
}

// The White_Space property leaves out U+001C to U+001F, which Python's strip, split and isspace
// treat as whitespace, so they are added by hand.
bool isPySpace(char32_t c) { return c == 0x1C || c == 0x1D || c == 0x1E || c == 0x1F || c == 0x85 || isWhitespace(c); }

// Strips characters, not a prefix or suffix: with chars "ab", the text "abcab" stripped on both
// sides gives "c". A null or non-string chars means whitespace. The two loops stop when b meets e,
// so a text made up of strippable characters gives the empty string.
std::string stripChars(const std::string& s, const Value* chars, bool left, bool right) {
  std::vector<char32_t> set;
  bool useSet = chars != nullptr && chars->isString();
  if (useSet) {
    std::size_t p = 0;
    while (p < chars->asString().size()) set.push_back(decodeUtf8(chars->asString(), p));
  }
  auto strip = [&](char32_t c) {
    return useSet ? std::find(set.begin(), set.end(), c) != set.end() : isPySpace(c);
  };
  auto off = codePointOffsets(s);
  std::size_t n = off.size() - 1, b = 0, e = n;
  auto cp = [&](std::size_t i) {
    // decodeUtf8 advances its position argument, so it gets a copy and the offset table stays
    // intact.
    std::size_t p = off[i];
    return decodeUtf8(s, p);
  };
  if (left)
    while (b < e && strip(cp(b))) ++b;
  if (right)
    while (e > b && strip(cp(e - 1))) --e;
  return s.substr(off[b], off[e] - off[b]);
}

// Plain ASCII is mapped byte by byte; other text goes through ICU with the root locale, so that
// the result does not follow a language setting such as the Turkish dotless i. The length can
// change: "ß" in upper case is "SS".
std::string caseMap(const std::string& s, bool upper) {
  bool ascii = std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) {
    std::string out = s;
    for (char& c : out) c = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(c))
                                                    : std::tolower(static_cast<unsigned char>(c)));
    return out;
  }
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(s);
  if (upper) u.toUpper(icu::Locale::getRoot());
  else u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

// Splits after the first code point rather than the first byte, so "éCOLE" becomes "École". The
// rest is lowered, not kept: "hELLO" becomes "Hello".
std::string capitalize(const std::string& s) {
  if (s.empty()) return s;
  std::size_t p = 0;
  decodeUtf8(s, p);
  return caseMap(s.substr(0, p), true) + caseMap(s.substr(p), false);
}

// Walks the text with one flag: the first letter after a non-letter is raised, and letters that
// follow are lowered. An apostrophe or digit ends a word, so "it's" becomes "It'S".
std::string title(const std::string& s) {
  std::string out;
  bool startOfWord = true;
  std::size_t pos = 0;
  while (pos < s.size()) {
    std::size_t b = pos;
    char32_t c = decodeUtf8(s, pos);
    std::string ch = s.substr(b, pos - b);
    // Beyond ASCII, a character other than whitespace counts as part of a word, so "éa" is one
    // word and gives "Éa".
    bool letter = c < 0x80 ? std::isalpha(static_cast<int>(c)) != 0 : !isWhitespace(c);
    if (letter) {
      out += caseMap(ch, startOfWord);
      startOfWord = false;
    } else {
      out += ch;
      startOfWord = true;
    }
  }
  return out;
}

// Has two modes. Without a separator, runs of whitespace divide the text and no empty parts arise,
// so an empty or blank text gives no parts. With a separator, each occurrence divides, so "a,,b"
// gives "a", "", "b" and an empty text gives one empty part. A negative maxSplit means no limit.
std::vector<std::string> splitString(const std::string& s, const Value* sep, int64_t maxSplit) {
  std::vector<std::string> parts;
  if (sep == nullptr || sep->isNone() || sep->isUndefined()) {
    std::size_t pos = 0;
    auto off = codePointOffsets(s);
    std::size_t n = off.size() - 1, i = 0;
    auto cp = [&](std::size_t k) {
      std::size_t p = off[k];
      return decodeUtf8(s, p);
    };
    (void)pos;
    while (i < n) {
      while (i < n && isPySpace(cp(i))) ++i;
      if (i >= n) break;
      if (maxSplit >= 0 && static_cast<int64_t>(parts.size()) == maxSplit) {
        std::size_t e = n;
        while (e > i && isPySpace(cp(e - 1))) --e;
        parts.push_back(s.substr(off[i], off[e] - off[i]));
        break;
      }
      std::size_t j = i;
      while (j < n && !isPySpace(cp(j))) ++j;
      parts.push_back(s.substr(off[i], off[j] - off[i]));
      i = j;
    }
    return parts;
  }
  if (!sep->isString()) fail("split() separator must be a string");
  const std::string& d = sep->asString();
  // find would match an empty separator at start each time without moving on, so it has to be
  // refused before the loop.
  if (d.empty()) fail("empty separator");
  std::size_t start = 0, pos;
  // The limit counts cuts, and the remainder follows as a last part: "a,b,c" with maxSplit 1 gives
  // "a" and "b,c".
  while ((maxSplit < 0 || static_cast<int64_t>(parts.size()) < maxSplit) &&
         (pos = s.find(d, start)) != std::string::npos) {
    parts.push_back(s.substr(start, pos - start));
    start = pos + d.size();
  }
  parts.push_back(s.substr(start));
  return parts;
}

// Replaces from left to right at most count times; a negative count means no limit. The
// interpreter is passed in so that the growing result can be held against the output limit while
// it is being built.
std::string replaceString(const std::string& s, const std::string& from, const std::string& to, int64_t count,
                          Interpreter& in) {
  std::string out;
  std::size_t start = 0;
  int64_t done = 0;
  // An empty `from` needs its own branch, since find would keep matching at the same position.
  // "ab" with "-" gives "-a-b-", and with a count of 1 gives "-ab".
  if (from.empty()) {
    // Python inserts `to` between every character and at both ends.
    auto off = codePointOffsets(s);
    for (std::size_t i = 0; i + 1 < off.size(); ++i) {
      if (count < 0 || done < count) {
        out += to;
        ++done;
      }
      out += s.substr(off[i], off[i + 1] - off[i]);
      in.checkSize(out.size());
    }
    if (count < 0 || done < count) out += to;
    return out;
  }
  std::size_t pos;
  while ((count < 0 || done < count) && (pos = s.find(from, start)) != std::string::npos) {
    out.append(s, start, pos - start);
    out += to;
    // Tested on each round, because a short `from` and a long `to` can make the result far larger
    // than the input before the loop ends.
    in.checkSize(out.size());
    // The search resumes behind the match in the source, so replaced text is not scanned again:
    // replacing "a" by "aa" ends.
    start = pos + from.size();
    ++done;
  }
  out.append(s, start, std::string::npos);
  in.chargeText(out.size());
  return out;
}

// Three-way comparison behind the ordering operators, the ordering tests and the sort, min and max
// filters. It returns -1, 0 or 1. Only number with number, string with string and list with list
// can be ordered; other pairs fail the template, which also ends a sort over mixed types.
int compareValues(const Value& a, const Value& b) {
  if (a.isNumber() && b.isNumber()) {
    double x = a.asDouble(), y = b.asDouble();
    // Integers are compared as int64_t, since a double cannot tell neighbours above 2^53 apart:
    // 9007199254740993 and 9007199254740992 would come out equal.
    if (a.kind() != Value::Kind::Float && b.kind() != Value::Kind::Float) {
      int64_t i = a.asInt(), j = b.asInt();
      return i < j ? -1 : i > j ? 1 : 0;
    }
    return x < y ? -1 : x > y ? 1 : 0;
  }
  if (a.isString() && b.isString()) {
    // std::string compares bytes as unsigned, which for UTF-8 is the same as code point order.
    int c = a.asString().compare(b.asString());
    return c < 0 ? -1 : c > 0 ? 1 : 0;
  }
  if (a.isList() && b.isList()) {
    const auto &l = a.asList(), &r = b.asList();
    // The first unequal pair decides; if one list is a prefix of the other, the shorter one is
    // smaller, so [1, 2] comes before [1, 2, 0].
    for (std::size_t i = 0; i < l.size() && i < r.size(); ++i) {
      int c = compareValues(l[i], r[i]);
      if (c) return c;
    }
    return l.size() < r.size() ? -1 : l.size() > r.size() ? 1 : 0;
  }
  fail(std::string("'<' not supported between '") + a.typeName() + "' and '" + b.typeName() + "'");
}

// The container comes first here, while the template writes the item first, so callers swap the
// operands. Strings look for a substring, lists for an equal element, and mappings for a key, not
// a value.
bool contains(const Value& container, const Value& item) {
  if (container.isString()) {
    if (!item.isString()) fail("'in <string>' requires a string as left operand");
    return container.asString().find(item.asString()) != std::string::npos;
  }
  if (container.isList()) {
    for (const auto& v : container.asList())
      if (v.equals(item)) return true;
    return false;
  }
  if (container.isMapping()) return item.isString() && container.asMapping().find(item.asString()) != nullptr;
  if (container.isUndefined() || container.isNone()) fail("argument of type 'none' is not iterable");
  fail(std::string("argument of type '") + container.typeName() + "' is not iterable");
}

// The items a for loop or a filter walks over: list elements, mapping keys, characters.
ValueList iterate(const Value& v) {
  switch (v.kind()) {
    // A copy of the list is returned, so callers can move, reverse or sort it without touching the
    // template's value.
    case Value::Kind::List: return v.asList();
    case Value::Kind::Mapping:
    case Value::Kind::Namespace: {
      ValueList keys;
      // Keys come out in stored order, so a loop over a mapping is repeatable; the caller looks up
      // the values itself.
      for (const auto& [k, _] : v.asMapping().items) keys.push_back(Value::string(k));
      return keys;
    }
    case Value::Kind::String: {
      ValueList chars;
      auto off = codePointOffsets(v.asString());
      for (std::size_t i = 0; i + 1 < off.size(); ++i)
        chars.push_back(Value::string(v.asString().substr(off[i], off[i + 1] - off[i])));
      return chars;
    }
    // An undefined value acts as an empty sequence, which sends a for loop to its else body. None
    // is not treated this way and fails below.
    case Value::Kind::Undefined: return {};
    default: fail(std::string("'") + v.typeName() + "' object is not iterable");
  }
}

// The steps that reading `v` whole costs: one per item of a list or mapping and one per 4 bytes
// of a text. Per-character work on a text (code-point offsets, case mapping, stripping) runs at
// 5-40 ns a byte, so 4 bytes cost about as much as one evaluated node or a little more.
std::size_t workOf(const Value& v) {
  if (v.isList()) return v.asList().size();
  if (v.isMapping()) return v.asMapping().items.size();
  if (v.isString()) return v.asString().size() / 4;
  return 0;
}

// Turns an index from the end into one from the start: -1 with n = 3 gives 2. An index such as -4
// stays negative, so callers still have to test the range.
int64_t normalizeIndex(int64_t i, std::size_t n) { return i < 0 ? i + static_cast<int64_t>(n) : i; }

// Subscript lookup. A missing key, an index out of range or an unsuitable subject gives a
// default-constructed Value instead of an error, so templates can probe with tests and the default
// filter.
Value getItem(const Value& obj, const Value& key) {
  if (obj.isMapping()) {
    // Mapping keys are text. A key of another kind is looked up by its str() form, the same
    // conversion the dict literal in eval uses, so {1: 'a'}[1] finds its entry.
    const Value* v = obj.asMapping().find(key.isString() ? key.asString() : key.str());
    return v ? *v : Value();
  }
  if (obj.isList() && key.isNumber() && key.kind() != Value::Kind::Float) {
    int64_t i = normalizeIndex(key.asInt(), obj.asList().size());
    if (i < 0 || i >= static_cast<int64_t>(obj.asList().size())) return Value();
    return obj.asList()[static_cast<std::size_t>(i)];
  }
  if (obj.isString() && key.isNumber() && key.kind() != Value::Kind::Float) {
    // The index counts characters, so the byte offsets are needed first. This reads the whole
    // text, for which eval charges steps before calling.
    auto off = codePointOffsets(obj.asString());
    int64_t i = normalizeIndex(key.asInt(), off.size() - 1);
    if (i < 0 || i >= static_cast<int64_t>(off.size() - 1)) return Value();
    auto k = static_cast<std::size_t>(i);
    return Value::string(obj.asString().substr(off[k], off[k + 1] - off[k]));
  }
  return Value();
}

// Dotted lookup. It sees mapping entries and, for a list, names made of digits; built-in methods
// are not found here but in runMethod.
Value getAttr(const Value& obj, const std::string& name) {
  if (obj.isMapping()) {
    const Value* v = obj.asMapping().find(name);
    return v ? *v : Value();
  }
  // A name of digits indexes the list, which serves paths such as "0.name" in attributePath. Fewer
  // than 18 digits always fit in int64_t, so stoll cannot overflow.
  if (obj.isList() && !name.empty() && name.size() < 18 &&
      std::all_of(name.begin(), name.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }))
    return getItem(obj, Value::integer(std::stoll(name)));
  return Value();
}

// Python slice semantics over n elements.
std::vector<std::size_t> sliceIndices(std::size_t n, const Value& start, const Value& stop, const Value& stepV) {
  // The caller has already rejected bounds that are neither integers nor absent, so asInt is
  // applied to integers here. An absent or none step means 1.
  int64_t step = stepV.isUndefined() || stepV.isNone() ? 1 : stepV.asInt();
  if (step == 0) fail("slice step cannot be zero");
  auto len = static_cast<int64_t>(n);
  auto clampIndex = [&](const Value& v, int64_t def, bool isStart) {
    if (v.isUndefined() || v.isNone()) return def;
    int64_t i = v.asInt();
    if (i < 0) i += len;
    // Walking forward, the bounds may lie from 0 to len, so an oversized stop just means the end.
    if (step > 0) return std::clamp<int64_t>(i, 0, len);
    (void)isStart;
    // Walking backward, -1 stands for the place before the first element. It is allowed only after
    // negative indices were shifted by len, so a written stop of -1 still means the last element.
    return std::clamp<int64_t>(i, -1, len - 1);
  };
  // With n = 5 and step -1, absent bounds give b = 4 and e = -1, hence 4, 3, 2, 1, 0. With [1:4:2]
  // the result is 1, 3, and a start of -2 becomes 3.
  int64_t b = clampIndex(start, step > 0 ? 0 : len - 1, true);
  int64_t e = clampIndex(stop, step > 0 ? len : -1, false);
  std::vector<std::size_t> out;
  if (step > 0)
    for (int64_t i = b; i < e; i += step) out.push_back(static_cast<std::size_t>(i));
  else
    for (int64_t i = b; i > e; i += step) out.push_back(static_cast<std::size_t>(i));
  return out;
}

std::string htmlEscape(const std::string& s) {
  std::string out;
  // A single pass over the source, so the ampersands written as part of an entity are not escaped
  // a second time. Input that already holds an entity is escaped again: "&lt;" becomes "&amp;lt;".
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// Conversion behind the int filter: what cannot be read as a number gives the fallback rather than
// an error.
int64_t toInt(const Value& v, int64_t fallback) {
  switch (v.kind()) {
    case Value::Kind::Int:
    case Value::Kind::Bool: return v.asInt();
    case Value::Kind::Float: return std::isfinite(v.asDouble()) ? static_cast<int64_t>(v.asDouble()) : fallback;
    case Value::Kind::String: {
      // stoll and stod skip leading whitespace but not trailing, and the tests below want the
      // whole text used, so both ends are stripped first.
      std::string s = stripChars(v.asString(), nullptr, true, true);
      try {
        std::size_t used = 0;
        int64_t i = std::stoll(s, &used, 10);
        // Only a text used to its last character counts. "42" returns here; "3.7" stops after one
        // character and goes on to stod, which gives 3; "12abc" passes neither test and gives the
        // fallback.
        if (used == s.size()) return i;
        double d = std::stod(s, &used);
        if (used == s.size()) return static_cast<int64_t>(d);
      } catch (const std::exception&) {
      }
      return fallback;
    }
    default: return fallback;
  }
}

// Follows the same rule as toInt: the stripped text must be a number as a whole, so "1.5x" gives
// the fallback. Exceptions for empty or out-of-range text are caught and end there too.
double toFloat(const Value& v, double fallback) {
  if (v.isNumber()) return v.asDouble();
  if (v.isString()) {
    try {
      std::size_t used = 0;
      std::string s = stripChars(v.asString(), nullptr, true, true);
      double d = std::stod(s, &used);
      if (used == s.size()) return d;
    } catch (const std::exception&) {
    }
  }
  return fallback;
}

// Puts pad in front of lines and keeps the line breaks as they are. With `first` and `blank` both
// false, "a\n\nb" and a pad of two spaces give "a\n\n  b".
std::string indentText(const std::string& s, const std::string& pad, bool first, bool blank) {
  std::string out;
  std::size_t start = 0;
  bool firstLine = true;
  while (true) {
    std::size_t nl = s.find('\n', start);
    std::string line = s.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    // `first` alone decides for line one; for the later lines an empty one gets a pad only when
    // `blank` is set.
    bool indent = firstLine ? first : (blank || !line.empty());
    if (indent && !(firstLine && line.empty() && !blank && false)) out += pad;
    out += line;
    if (nl == std::string::npos) break;
    out.push_back('\n');
    start = nl + 1;
    firstLine = false;
  }
  return out;
}

// printf-style formatting: %s, %d/%i, %r and %% (the `format` filter and `str % values`).
std::string printfFormat(const std::string& f, const ValueList& values, Interpreter& in) {
  std::string out;
  std::size_t next = 0;
  for (std::size_t i = 0; i < f.size(); ++i) {
    // A percent sign at the very end has no conversion letter and is copied as it stands.
    if (f[i] != '%' || i + 1 >= f.size()) {
      out.push_back(f[i]);
      continue;
    }
    // The letter must follow the percent sign directly. Flags, widths and precisions are not read,
    // so "%5d" fails on '5'.
    char c = f[++i];
    if (c == '%') {
      out.push_back('%');
      continue;
    }
    if (next >= values.size()) fail("not enough arguments for format string");
    const Value& x = values[next++];
    if (c == 's') out += x.str();
    else if (c == 'd' || c == 'i') out += std::to_string(x.asInt());
    else if (c == 'r') out += x.repr();
    else fail(std::string("unsupported format character '") + c + "'");
    in.checkSize(out.size());
  }
  // Values and conversions must match in number, as in Python: too few fail inside the loop, too
  // many here. "%s is %d%%" with "x" and 5 gives "x is 5%".
  if (next < values.size()) fail("not all arguments converted during string formatting");
  in.chargeText(out.size());
  return out;
}

// str.format: "{}" and "{0}" take positional values, "{name}" named ones; "{{" and "}}" are
// braces.
std::string braceFormat(const std::string& f, const CallArgs& args, Interpreter& in) {
  std::string out;
  // Counts the empty fields alone; a numbered field neither uses nor advances it. The format
  // "{}{0}{}" therefore takes values 0, 0 and 1.
  std::size_t auto_ = 0;
  for (std::size_t i = 0; i < f.size(); ++i) {
    char c = f[i];
    if (c == '{' && i + 1 < f.size() && f[i + 1] == '{') {
      out.push_back('{');
      ++i;
      continue;
    }
    if (c == '}' && i + 1 < f.size() && f[i + 1] == '}') {
      out.push_back('}');
      ++i;
      continue;
    }
    if (c != '{') {
      out.push_back(c);
      continue;
    }
    std::size_t close = f.find('}', i);
    if (close == std::string::npos) fail("single '{' encountered in format string");
    // The text between the braces is taken whole. There is no support for format specs or
    // attribute access, so "{x:>5}" is looked up as a name of its own.
    std::string field = f.substr(i + 1, close - i - 1);
    const Value* v = nullptr;
    if (field.empty()) {
      v = args.get(auto_++, nullptr);
    } else if (std::all_of(field.begin(), field.end(), [](char d) { return std::isdigit(static_cast<unsigned char>(d)); })) {
      // Fewer than nine digits keep stoul in range; a longer number is treated like a missing
      // value.
      v = field.size() < 9 ? args.get(static_cast<std::size_t>(std::stoul(field)), nullptr) : nullptr;
    } else {
      // The largest index stands for no positional slot, so the lookup goes by name alone. The
      // same idiom is used for keyword-only arguments further down.
      v = args.get(static_cast<std::size_t>(-1), field.c_str());
    }
    if (v == nullptr) fail("no value for the format field {" + field + "}");
    out += v->str();
    in.checkSize(out.size());
    // Moves to the closing brace; the loop's own increment then steps past it.
    i = close;
  }
  in.chargeText(out.size());
  return out;
}

}  // namespace

Interpreter::Interpreter(const TemplateLimits& limits, std::shared_ptr<Scope> globals)
    : limits_(limits), globals_(std::move(globals)) {}

// The basic unit of cost: one per statement and one per expression node, with chargeSteps adding
// more for work that grows with the data.
void Interpreter::step() {
  if (++steps_ > limits_.maxSteps) throw TemplateError::tooManySteps(limits_.maxSteps);
}

// Adds the cost of bulk work to the same counter as step. It is const so that const helpers such
// as append and chargeText can charge, which requires steps_ to be mutable.
void Interpreter::chargeSteps(std::size_t n) const {
  steps_ += n;
  if (steps_ > limits_.maxSteps) throw TemplateError::tooManySteps(limits_.maxSteps);
}

// Judges one text at a time and keeps no running total. A size equal to the limit is still
// allowed.
void Interpreter::checkSize(std::size_t bytes) const {
  if (bytes > limits_.maxOutputBytes) throw TemplateError::outputTooLarge(limits_.maxOutputBytes);
}

// Used for freshly built text: first the size limit, then one step per 256 bytes. A text of 1000
// bytes costs 3 steps, and one under 256 costs none.
void Interpreter::chargeText(std::size_t bytes) const {
  checkSize(bytes);
  chargeSteps(bytes / 256);
}

// The count runs across loops and is not reset between them, so nesting multiplies: an outer loop
// of 10 around an inner loop of 10 costs 110. Filters that walk a sequence and list operators draw
// on the same budget.
void Interpreter::countIterations(std::size_t n) {
  iterations_ += n;
  if (iterations_ > limits_.maxLoopIterations) throw TemplateError::tooManyIterations(limits_.maxLoopIterations);
}

void Interpreter::append(std::string& out, const std::string& piece) const {
  // Tested before the text is added, so `out` does not grow past the limit even for a moment.
  checkSize(out.size() + piece.size());
  chargeSteps(piece.size() / 256);
  out += piece;
}

// Runs a whole program into one string. steps_ and iterations_ are not reset here, so a second
// render on the same interpreter goes on counting from the first.
std::string Interpreter::render(const Program& program) {
  // Both limit objects must stay named locals: they have to live until exec returns, and an
  // unnamed temporary would be destroyed at the end of its own line.
  ScopedTextLimit textLimit(limits_.maxOutputBytes);
  ScopedNestingLimit nestingLimit(limits_.maxDepth);
  // The template writes its names into a fresh scope above globals_. A plain `set` therefore
  // shadows a global instead of replacing it.
  auto scope = std::make_shared<Scope>();
  scope->parent = globals_;
  std::string out;
  exec(program.body, scope, out);
  return out;
}

Interpreter::Flow Interpreter::exec(const Body& body, const std::shared_ptr<Scope>& scope, std::string& out) {
  for (const auto& s : body) {
    // Break and Continue travel upward as return values. The first one stops the remaining
    // statements of this body and goes to the caller, until execFor consumes it.
    Flow f = execStmt(*s, scope, out);
    if (f != Flow::Normal) return f;
  }
  return Flow::Normal;
}

namespace {

// Stores v under a parsed target, of which there are three forms: an attribute of a namespace, one
// name, or several names to unpack. It serves set statements, set blocks, loop targets and loop
// filters.
void assign(const Target& t, const Value& v, Scope& scope, Interpreter&) {
  if (!t.attribute.empty()) {
    const Value* ns = scope.lookup(t.names[0]);
    if (ns == nullptr || ns->kind() != Value::Kind::Namespace)
      fail("cannot assign attribute on non-namespace object '" + t.names[0] + "'");
    // A namespace holding a namespace could hold itself, or chain namespaces without bound.
    if (v.holdsNamespace()) fail("a namespace cannot hold a namespace");
    // The namespace is changed in place through the pointer found by lookup, so an assignment made
    // inside a loop body is still there after the loop.
    ns->mutableMapping().set(t.attribute, v);
    return;
  }
  if (t.names.size() == 1) {
    // Writes only to the scope given, never to a parent. Since execFor makes a new scope for each
    // iteration, a name set in a loop body is gone in the next one; an if body shares its scope,
    // so names set there remain.
    scope.vars[t.names[0]] = v;
    return;
  }
  // Values other than lists are unpacked through iterate: a mapping gives its keys and a string
  // its characters.
  ValueList items = v.isList() ? v.asList() : iterate(v);
  // The count is compared before the first name is written, so a mismatch leaves the scope
  // unchanged.
  if (items.size() != t.names.size())
    fail("cannot unpack " + std::to_string(items.size()) + " values into " + std::to_string(t.names.size()) + " names");
  for (std::size_t i = 0; i < items.size(); ++i) scope.vars[t.names[i]] = items[i];
}

// Applies a parsed filter chain (whose innermost node is a placeholder) to `value`.
}  // namespace

Interpreter::Flow Interpreter::execStmt(const Stmt& s, const std::shared_ptr<Scope>& scope, std::string& out) {
  // Charged for each statement, so that text and empty bodies inside a loop cost something as
  // well.
  step();
  switch (s.kind) {
    case Stmt::Kind::Text: append(out, s.text); return Flow::Normal;
    case Stmt::Kind::Output: {
      Value v = eval(*s.expr, scope);
      append(out, v.str());
      return Flow::Normal;
    }
    case Stmt::Kind::If:
      // Branches are tried in order, and a null condition marks the else branch. The body runs in
      // the same scope, and its Flow is returned so that a break inside an if reaches the loop.
      for (const auto& [cond, body] : s.branches) {
        if (!cond || eval(*cond, scope).truthy()) return exec(body, scope, out);
      }
      return Flow::Normal;
    // The iterable is evaluated in the outer scope, before the loop variable exists. The depth 0
    // marks an outermost loop; recursive calls pass a higher one.
    case Stmt::Kind::For: execFor(s, scope, out, eval(*s.expr, scope), 0); return Flow::Normal;
    case Stmt::Kind::Set: assign(s.target, eval(*s.expr, scope), *scope, *this); return Flow::Normal;
    case Stmt::Kind::SetBlock: {
      std::string text;
      {
        DepthScope d(*this);
        // The body gets a child scope, so names set while the text is captured do not reach the
        // surrounding scope. Its output goes to `text`, not to `out`.
        auto inner = std::make_shared<Scope>();
        inner->parent = scope;
        exec(s.body, inner, text);
      }
      Value v = Value::string(std::move(text));
      if (s.filter) {
        auto hole = std::make_shared<Scope>();
        hole->parent = scope;
        // Hands the captured text to the filter chain. The innermost node of the chain is an
        // undefined literal, for which eval looks up this name; the leading space keeps it apart
        // from ordinary identifiers.
        hole->vars[" body"] = v;
        v = eval(*s.filter, hole);
      }
      assign(s.target, v, *scope, *this);
      return Flow::Normal;
    }
    // The macro becomes a value in the current scope from this statement on, so it is looked up
    // and called like any other name.
    case Stmt::Kind::Macro: scope->vars[s.name] = makeMacro(s, scope); return Flow::Normal;
    case Stmt::Kind::CallBlock: {
      const Expr& call = *s.expr;
      // The call is taken apart by hand instead of through evalCall, because the `caller` argument
      // has to be added between evaluating the arguments and making the call.
      Value callee = eval(*call.args[0], scope);
      CallArgs args = evalArgs(call, 1, scope);
      // The function value keeps a bare pointer to the statement, so the parsed program must
      // outlive it. The scope is held by a shared_ptr and stays alive with the function.
      const Stmt* stmt = &s;
      std::shared_ptr<Scope> defining = scope;
      args.named.emplace_back("caller", Value::function([stmt, defining](Interpreter& in, const CallArgs& a) {
                                DepthScope d(in);
                                auto inner = std::make_shared<Scope>();
                                inner->parent = defining;
                                for (std::size_t i = 0; i < stmt->params.size(); ++i) {
                                  const Value* v = a.get(i, stmt->params[i].name.c_str());
                                  // A passed value comes first, then the default, then a
                                  // default-constructed Value. Defaults are evaluated in `inner`,
                                  // so they can refer to parameters set before them.
                                  inner->vars[stmt->params[i].name] =
                                      v ? *v : stmt->params[i].defaultValue ? in.eval(*stmt->params[i].defaultValue, inner) : Value();
                                }
                                std::string text;
                                in.exec(stmt->body, inner, text);
                                return Value::string(std::move(text));
                              }));
      append(out, callValue(callee, args).str());
      return Flow::Normal;
    }
    case Stmt::Kind::FilterBlock: {
      std::string text;
      {
        DepthScope d(*this);
        // Unlike a set block, the body runs in the surrounding scope itself, so names set inside
        // it remain after the block. Only its output is diverted.
        exec(s.body, scope, text);
      }
      auto hole = std::make_shared<Scope>();
      hole->parent = scope;
      hole->vars[" body"] = Value::string(std::move(text));
      append(out, eval(*s.filter, hole).str());
      return Flow::Normal;
    }
    case Stmt::Kind::Break: return Flow::Break;
    case Stmt::Kind::Continue: return Flow::Continue;
    // Runs the body in the scope it was given and passes its Flow on; no new scope is made.
    case Stmt::Kind::Scope: return exec(s.body, scope, out);
    case Stmt::Kind::With: {
      // The values are computed in the enclosing scope; the names live only inside the block.
      auto inner = std::make_shared<Scope>();
      inner->parent = scope;
      for (const auto& a : s.params) inner->vars[a.name] = eval(*a.defaultValue, scope);
      return exec(s.body, inner, out);
    }
  }
  return Flow::Normal;
}

// Runs one loop: copy the items, apply the loop filter, then run the body once per remaining item
// with a scope and a `loop` mapping of its own. A recursive loop enters this method again through
// loop.__call__ with depth + 1.
void Interpreter::execFor(const Stmt& s, const std::shared_ptr<Scope>& scope, std::string& out,
                          const Value& iterable, std::size_t depth) {
  // Recursive loops come back here through a function value, so this guard bounds them as well as
  // nested loops.
  DepthScope guard(*this);
  ValueList all = iterate(iterable);
  ValueList items;
  if (s.filter) {
    for (const auto& v : all) {
      // Items are counted here and again when their body runs: 10 items of which 4 pass the filter
      // cost 14 iterations.
      countIterations(1);
      // The filter needs the target names, so they are set in a throwaway scope and vanish with
      // it. `loop` is not defined for this loop yet at this point.
      auto probe = std::make_shared<Scope>();
      probe->parent = scope;
      assign(s.target, v, *probe, *this);
      if (eval(*s.filter, probe).truthy()) items.push_back(v);
    }
  } else {
    items = std::move(all);
  }
  // Tested after filtering, so the else body also runs when the filter rejected each item.
  if (items.empty()) {
    exec(s.elseBody, scope, out);
    return;
  }
  // The length is that of the filtered list, so loop.length, loop.last and loop.revindex describe
  // the items that really run. For the first of three, index is 1, revindex is 3 and revindex0 is
  // 2.
  const std::size_t n = items.size();
  for (std::size_t i = 0; i < n; ++i) {
    countIterations(1);
    auto inner = std::make_shared<Scope>();
    inner->parent = scope;
    Mapping loop;
    loop.items.reserve(12);
    loop.set("index", Value::integer(static_cast<int64_t>(i + 1)));
    loop.set("index0", Value::integer(static_cast<int64_t>(i)));
    loop.set("revindex", Value::integer(static_cast<int64_t>(n - i)));
    loop.set("revindex0", Value::integer(static_cast<int64_t>(n - i - 1)));
    loop.set("first", Value::boolean(i == 0));
    loop.set("last", Value::boolean(i + 1 == n));
    loop.set("length", Value::integer(static_cast<int64_t>(n)));
    loop.set("depth", Value::integer(static_cast<int64_t>(depth + 1)));
    loop.set("depth0", Value::integer(static_cast<int64_t>(depth)));
    // Neighbours also come from the filtered list. At either end the entry is a
    // default-constructed Value.
    loop.set("previtem", i > 0 ? items[i - 1] : Value());
    loop.set("nextitem", i + 1 < n ? items[i + 1] : Value());
    // The iteration number is captured by value, so each `loop` cycles from its own position. With
    // two arguments, i = 3 picks 3 % 2 = 1, the second one.
    loop.set("cycle", Value::function([i](Interpreter&, const CallArgs& a) {
               if (a.positional.empty()) fail("no items for cycling given");
               return a.positional[i % a.positional.size()];
             }));
    if (s.recursive) {
      const Stmt* stmt = &s;
      std::shared_ptr<Scope> outer = scope;
      // Makes `loop(children)` work: callValue finds this entry and runs the same statement over
      // the argument. The text is returned, not written to `out`, so it appears where the template
      // prints the call. Scopes start from the loop's outer scope, so variables of the calling
      // iteration are not seen.
      loop.set("__call__", Value::function([stmt, outer, depth](Interpreter& in, const CallArgs& a) {
                 std::string text;
                 in.execFor(*stmt, outer, text, a.positional.empty() ? Value() : a.positional[0], depth + 1);
                 return Value::string(std::move(text));
               }));
    }
    inner->vars["loop"] = Value::mapping(std::move(loop));
    // Runs after `loop` is stored, so a loop target that is itself called loop takes its place.
    assign(s.target, items[i], *inner, *this);
    Flow f = exec(s.body, inner, out);
    // Only Break needs handling. Continue has already cut the body short in exec, and the loop
    // simply goes on.
    if (f == Flow::Break) break;
  }
}

// Wraps a macro statement in a function value. Each call builds a new scope with the parameters,
// varargs, kwargs and, if given, caller, runs the body into its own string and returns that text.
Value Interpreter::makeMacro(const Stmt& s, const std::shared_ptr<Scope>& scope) {
  const Stmt* stmt = &s;
  // The macro is stored in the very scope it refers to. A shared_ptr here would form a cycle, and
  // neither would be freed.
  std::weak_ptr<Scope> weakDefining = scope;
  return Value::function([stmt, weakDefining](Interpreter& in, const CallArgs& a) {
    DepthScope d(in);
    // A macro sees the scope it was defined in while that lives (a loop body's scope ends
    // with its iteration), else the template's globals.
    auto defining = weakDefining.lock();
    auto inner = std::make_shared<Scope>();
    inner->parent = defining ? defining : in.globals();
    ValueList varargs;
    for (std::size_t i = 0; i < stmt->params.size(); ++i) {
      const MacroParam& p = stmt->params[i];
      const Value* v = a.get(i, p.name.c_str());
      // Parameters are filled from left to right in `inner`, so a default may use a parameter
      // before it: in m(a, b=a), b takes the value passed for a.
      inner->vars[p.name] = v ? *v : p.defaultValue ? in.eval(*p.defaultValue, inner) : Value();
    }
    // Positional values beyond the declared parameters are collected. With fewer values than
    // parameters the loop does not run and varargs is an empty list.
    for (std::size_t i = stmt->params.size(); i < a.positional.size(); ++i) varargs.push_back(a.positional[i]);
    inner->vars["varargs"] = Value::list(std::move(varargs));
    Mapping kwargs;
    for (const auto& [k, v] : a.named) {
      // `caller` has a variable of its own and is kept out of kwargs, as are names that match a
      // parameter.
      bool known = k == "caller";
      for (const auto& p : stmt->params) known = known || p.name == k;
      if (!known) kwargs.set(k, v);
    }
    inner->vars["kwargs"] = Value::mapping(std::move(kwargs));
    // Set only when a call block passed it, so a macro can ask whether `caller` is defined.
    if (const Value* c = a.get(static_cast<std::size_t>(-1), "caller")) inner->vars["caller"] = *c;
    std::string text;
    in.exec(stmt->body, inner, text);
    return Value::string(std::move(text));
  });
}

// `first` skips the leading operand: calls, filters and tests keep the callee or subject in
// args[0] and pass 1. Positional arguments are evaluated before named ones.
CallArgs Interpreter::evalArgs(const Expr& e, std::size_t first, const std::shared_ptr<Scope>& scope) {
  CallArgs args;
  for (std::size_t i = first; i < e.args.size(); ++i) args.positional.push_back(eval(*e.args[i], scope));
  for (const auto& [k, v] : e.kwargs) args.named.emplace_back(k, eval(*v, scope));
  return args;
}

Value Interpreter::callValue(const Value& callee, const CallArgs& args) {
  if (callee.isCallable()) return callee.asFunction()(*this, args);
  if (callee.isMapping()) {
    // A mapping that holds a callable "__call__" can be called itself; this is how the `loop` of a
    // recursive loop works.
    if (const Value* c = callee.asMapping().find("__call__"); c && c->isCallable()) return c->asFunction()(*this, args);
  }
  if (callee.isUndefined()) fail("call of an undefined value");
  fail(std::string("'") + callee.typeName() + "' object is not callable");
}

Value Interpreter::eval(const Expr& e, const std::shared_ptr<Scope>& scope) {
  // Each node costs one step and one level of depth, so both long and deeply nested expressions
  // are bounded.
  step();
  DepthScope guard(*this);
  switch (e.kind) {
    case Expr::Kind::Literal: {
      // The placeholder takes the nearest " body" in the scope chain, which is the text the
      // enclosing block just captured. Without such an entry the undefined literal stands for
      // itself.
      if (e.literal.isUndefined()) {  // the placeholder of a block filter chain
        if (const Value* b = scope->lookup(" body")) return *b;
      }
      return e.literal;
    }
    case Expr::Kind::Name: {
      const Value* v = scope->lookup(e.name);
      // An unknown name is not an error here; the value can be tested, given a default or printed
      // by whoever uses it.
      return v ? *v : Value();
    }
    // Tuples and lists become the same kind of value, so a tuple can be used wherever the methods
    // and filters ask for a list.
    case Expr::Kind::ListLit:
    case Expr::Kind::TupleLit: {
      ValueList items;
      items.reserve(e.args.size());
      for (const auto& a : e.args) items.push_back(eval(*a, scope));
      return Value::list(std::move(items));
    }
    case Expr::Kind::DictLit: {
      Mapping m;
      for (std::size_t i = 0; i + 1 < e.args.size(); i += 2) {
        Value k = eval(*e.args[i], scope);
        // Keys are stored as text, matching the lookup in getItem.
        m.set(k.isString() ? k.asString() : k.str(), eval(*e.args[i + 1], scope));
      }
      return Value::mapping(std::move(m));
    }
    case Expr::Kind::GetAttr: return getAttr(eval(*e.args[0], scope), e.name);
    case Expr::Kind::GetItem: {
      Value obj = eval(*e.args[0], scope);
      if (obj.isString()) chargeSteps(workOf(obj));  // an index counts code points
      return getItem(obj, eval(*e.args[1], scope));
    }
    case Expr::Kind::Slice: {
      Value obj = eval(*e.args[0], scope);
      chargeSteps(workOf(obj));
      Value parts[3];
      // args holds four entries, the subject and three parts. A null entry leaves its part as it
      // was constructed, which sliceIndices reads as absent.
      for (int i = 0; i < 3; ++i)
        if (e.args[static_cast<std::size_t>(i + 1)]) parts[i] = eval(*e.args[static_cast<std::size_t>(i + 1)], scope);
      // This is the check sliceIndices relies on before it calls asInt. Floats are refused even if
      // they hold a whole number.
      for (auto& p : parts)
        if (!p.isUndefined() && !p.isNone() && (!p.isNumber() || p.kind() == Value::Kind::Float))
          fail("slice indices must be integers");
      if (obj.isList()) {
        ValueList out;
        for (auto i : sliceIndices(obj.asList().size(), parts[0], parts[1], parts[2])) out.push_back(obj.asList()[i]);
        return Value::list(std::move(out));
      }
      if (obj.isString()) {
        auto off = codePointOffsets(obj.asString());
        std::string out;
        // The indices count characters, and each one is copied with its full byte range, so a
        // slice or reversal does not split a multi-byte character.
        for (auto i : sliceIndices(off.size() - 1, parts[0], parts[1], parts[2]))
          out.append(obj.asString(), off[i], off[i + 1] - off[i]);
        Value slice = Value::string(std::move(out));
        chargeSteps(workOf(slice));
        return slice;
      }
      if (obj.isUndefined()) return Value();
      fail(std::string("'") + obj.typeName() + "' object is not subscriptable");
    }
    case Expr::Kind::Call: return evalCall(e, scope);
    case Expr::Kind::Filter: {
      // The subject is evaluated before the arguments. In a chain such as a | b | c the subject of
      // c is the filter node of b, so recursion applies them from left to right.
      Value subject = eval(*e.args[0], scope);
      return applyFilter(e.name, subject, evalArgs(e, 1, scope), scope);
    }
    case Expr::Kind::Test: {
      Value subject = eval(*e.args[0], scope);
      bool r = applyTest(e.name, subject, evalArgs(e, 1, scope));
      // `is not` is carried by the negated flag, so applyTest has to know only the positive form.
      return Value::boolean(e.negated ? !r : r);
    }
    case Expr::Kind::Unary: {
      Value v = eval(*e.args[0], scope);
      if (e.name == "not") return Value::boolean(!v.truthy());
      if (!v.isNumber()) fail(std::string("bad operand type for unary ") + e.name + ": '" + v.typeName() + "'");
      if (e.name == "+") return v;
      if (v.kind() == Value::Kind::Float) return Value::number(-v.asDouble());
      return Value::integer(-v.asInt());
    }
    case Expr::Kind::Binary: return evalBinary(e, scope);
    case Expr::Kind::Conditional: {
      // The condition sits in args[1] and is evaluated first; only the chosen side is evaluated
      // after it, so `x.y if x else z` does not touch x.y when x is false.
      if (eval(*e.args[1], scope).truthy()) return eval(*e.args[0], scope);
      return e.args[2] ? eval(*e.args[2], scope) : Value();
    }
  }
  return Value();
}

// Evaluates an operator by its text. `and` and `or` come first because they may skip the right
// operand; the others evaluate both sides, charge for their size and then branch.
Value Interpreter::evalBinary(const Expr& e, const std::shared_ptr<Scope>& scope) {
  const std::string& op = e.name;
  if (op == "and") {
    Value l = eval(*e.args[0], scope);
    // The result is one of the operands and not a boolean, as in Python, so `name or 'guest'`
    // gives a usable text.
    return l.truthy() ? eval(*e.args[1], scope) : l;
  }
  if (op == "or") {
    Value l = eval(*e.args[0], scope);
    return l.truthy() ? l : eval(*e.args[1], scope);
  }
  Value l = eval(*e.args[0], scope);
  Value r = eval(*e.args[1], scope);
  // Comparing, searching and joining may read both operands whole, so their size is charged before
  // the work starts.
  chargeSteps(workOf(l) + workOf(r));
  if (op == "==") return Value::boolean(l.equals(r));
  if (op == "!=") return Value::boolean(!l.equals(r));
  if (op == "<") return Value::boolean(compareValues(l, r) < 0);
  if (op == "<=") return Value::boolean(compareValues(l, r) <= 0);
  if (op == ">") return Value::boolean(compareValues(l, r) > 0);
  if (op == ">=") return Value::boolean(compareValues(l, r) >= 0);
  if (op == "in") return Value::boolean(contains(r, l));
  if (op == "not in") return Value::boolean(!contains(r, l));
  if (op == "~") {
    std::string s = l.str(), t = r.str();
    chargeText(s.size() + t.size());
    return Value::string(s + t);
  }
  // One float operand makes the arithmetic below float; otherwise it is done in int64_t.
  bool floats = l.kind() == Value::Kind::Float || r.kind() == Value::Kind::Float;
  if (op == "+") {
    if (l.isNumber() && r.isNumber()) {
      if (floats) return Value::number(l.asDouble() + r.asDouble());
      int64_t out;
      // On overflow the sum is computed again in double, so 9223372036854775807 + 1 gives a float
      // near 9.22e18 instead of wrapping. Subtraction and multiplication do the same.
      if (__builtin_add_overflow(l.asInt(), r.asInt(), &out)) return Value::number(l.asDouble() + r.asDouble());
      return Value::integer(out);
    }
    if (l.isString() && r.isString()) {
      chargeText(l.asString().size() + r.asString().size());
      return Value::string(l.asString() + r.asString());
    }
    if (l.isList() && r.isList()) {
      // The added elements count as iterations and the copied left side as steps, so a template
      // that grows a list one element at a time pays for each copy.
      countIterations(r.asList().size());
      chargeSteps(l.asList().size());
      ValueList out = l.asList();
      out.insert(out.end(), r.asList().begin(), r.asList().end());
      return Value::list(std::move(out));
    }
    fail(typeError("+", l, r));
  }
  if (op == "-") {
    if (!l.isNumber() || !r.isNumber()) fail(typeError("-", l, r));
    if (floats) return Value::number(l.asDouble() - r.asDouble());
    int64_t out;
    if (__builtin_sub_overflow(l.asInt(), r.asInt(), &out)) return Value::number(l.asDouble() - r.asDouble());
    return Value::integer(out);
  }
  if (op == "*") {
    if (l.isNumber() && r.isNumber()) {
      if (floats) return Value::number(l.asDouble() * r.asDouble());
      int64_t out;
      if (__builtin_mul_overflow(l.asInt(), r.asInt(), &out)) return Value::number(l.asDouble() * r.asDouble());
      return Value::integer(out);
    }
    // Repetition takes its operands in either order, so 3 * 'ab' works like 'ab' * 3. If neither
    // side is a sequence, seq points to r and the test below fails.
    const Value* seq = l.isString() || l.isList() ? &l : &r;
    const Value* count = seq == &l ? &r : &l;
    if ((seq->isString() || seq->isList()) && count->isNumber() && count->kind() != Value::Kind::Float) {
      // A negative count gives an empty result, as in Python.
      int64_t n = std::max<int64_t>(0, count->asInt());
      if (seq->isString()) {
        const std::string& s = seq->asString();
        // Divides the limit instead of multiplying the sizes, since the product could overflow and
        // slip past the test.
        if (n > 0 && s.size() > 0 && static_cast<uint64_t>(n) > limits_.maxOutputBytes / s.size())
          throw TemplateError::outputTooLarge(limits_.maxOutputBytes);
        const std::size_t total = s.size() * static_cast<std::size_t>(n);
        chargeText(total);
        // Doubling: a handful of block copies, however short `s` is.
        std::string out;
        out.reserve(total);
        if (total > 0) out = s;
        while (out.size() < total) out.append(out, 0, std::min(out.size(), total - out.size()));
        return Value::string(std::move(out));
      }
      const ValueList& items = seq->asList();
      if (n > 0 && !items.empty() && static_cast<uint64_t>(n) > limits_.maxLoopIterations / items.size())
        throw TemplateError::tooManyIterations(limits_.maxLoopIterations);
      countIterations(items.size() * static_cast<std::size_t>(n));
      ValueList out;
      for (int64_t i = 0; i < n; ++i) out.insert(out.end(), items.begin(), items.end());
      return Value::list(std::move(out));
    }
    fail(typeError("*", l, r));
  }
  // Placed before the numeric operators, because % on a string means formatting. A list supplies
  // one value per conversion; any other operand is the single value.
  if (op == "%" && l.isString()) return Value::string(printfFormat(l.asString(), r.isList() ? r.asList() : ValueList{r}, *this));
  if (op == "/" || op == "//" || op == "%") {
    if (!l.isNumber() || !r.isNumber()) fail(typeError(op.c_str(), l, r));
    if (op == "/") {
      if (r.asDouble() == 0) fail("division by zero");
      return Value::number(l.asDouble() / r.asDouble());
    }
    if (floats) {
      double b = r.asDouble();
      if (b == 0) fail(op == "%" ? "float modulo" : "float floor division by zero");
      // Python semantics: the quotient is rounded down and the remainder takes the sign of the
      // divisor. For -7.5 and 2, q is -4 and the remainder is -7.5 + 8 = 0.5.
      double q = std::floor(l.asDouble() / b);
      return Value::number(op == "//" ? q : l.asDouble() - q * b);
    }
    int64_t a = l.asInt(), b = r.asInt();
    if (b == 0) fail(op == "%" ? "integer modulo by zero" : "integer division or modulo by zero");
    // This quotient is 2^63, one more than int64_t can hold, and the machine division would trap
    // or be undefined, so it is answered before a / b is reached.
    if (a == INT64_MIN && b == -1) return op == "//" ? Value::number(-static_cast<double>(a)) : Value::integer(0);
    int64_t q = a / b, m = a % b;
    // C++ truncates toward zero and Python rounds down, so a remainder whose sign differs from the
    // divisor's is corrected. For -7 and 2, q = -3 and m = -1 become -4 and 1; for 7 and -2 they
    // become -4 and -1.
    if (m != 0 && ((m < 0) != (b < 0))) {
      --q;
      m += b;
    }
    return Value::integer(op == "//" ? q : m);
  }
  if (op == "**") {
    if (!l.isNumber() || !r.isNumber()) fail(typeError("**", l, r));
    // A negative exponent goes to std::pow even for integers, so 2 ** -1 is 0.5.
    if (!floats && r.asInt() >= 0) {
      // Squaring: O(log exponent); an overflow gives the float result.
      int64_t base = l.asInt(), result = 1, e = r.asInt();
      bool overflow = false;
      while (e > 0 && !overflow) {
        // For 3 ** 5 the bits of 5 are 101: result becomes 3, base goes to 9 and 81, and the last
        // bit gives 3 * 81 = 243.
        if (e & 1) overflow = __builtin_mul_overflow(result, base, &result);
        e >>= 1;
        // The base is squared only if bits are left. In 2 ** 62 the last multiplication uses 2^32;
        // squaring it once more would overflow and turn an exact integer into a float.
        if (e > 0 && !overflow) overflow = __builtin_mul_overflow(base, base, &base);
      }
      if (!overflow) return Value::integer(result);
    }
    return Value::number(std::pow(l.asDouble(), r.asDouble()));
  }
  fail("unknown operator " + op);
}

Value Interpreter::evalCall(const Expr& e, const std::shared_ptr<Scope>& scope) {
  const Expr& callee = *e.args[0];
  // A call on an attribute tries the built-in methods first and then falls back to a callable
  // stored under that name. In `m.items()` the method therefore wins over a key called "items".
  if (callee.kind == Expr::Kind::GetAttr) {
    Value subject = eval(*callee.args[0], scope);
    CallArgs args = evalArgs(e, 1, scope);
    bool handled = false;
    Value r = callMethod(subject, callee.name, args, handled);
    if (handled) return r;
    // Reuses the arguments evaluated above, so they are computed once whichever way the call goes.
    return callValue(getAttr(subject, callee.name), args);
  }
  Value fn = eval(callee, scope);
  return callValue(fn, evalArgs(e, 1, scope));
}

// Charges for both ends of a method call: the subject before it is read, and the result because
// building it cost work too. The method bodies live in runMethod and need not charge for plain
// reads.
Value Interpreter::callMethod(const Value& subject, const std::string& name, const CallArgs& args, bool& handled) {
  chargeSteps(workOf(subject));
  Value result = runMethod(subject, name, args, handled);
  chargeSteps(workOf(result));
  return result;
}

// Dispatches by subject kind and method name. `handled` tells an unknown method, on which the
// caller tries an attribute, from a method whose result happens to be empty.
Value Interpreter::runMethod(const Value& subject, const std::string& name, const CallArgs& args, bool& handled) {
  // Set in advance, so the many returns below need not set it. Only the end of the function clears
  // it.
  handled = true;
  auto arg = [&](std::size_t i, const char* n) -> const Value* { return args.get(i, n); };
  if (subject.isString()) {
    const std::string& s = subject.asString();
    if (name == "startswith" || name == "endswith") {
      const Value* p = arg(0, nullptr);
      if (p == nullptr) fail(name + "() takes at least 1 argument");
      // A list of options succeeds if one of them matches; a single string is treated as a list of
      // one.
      ValueList options = p->isList() ? p->asList() : ValueList{*p};
      for (const auto& o : options) {
        if (!o.isString()) fail(name + "() argument must be a string");
        const std::string& x = o.asString();
        // compare shortens its range when s is the shorter one and then reports a difference. The
        // suffix form needs the size test first, because the subtraction would wrap around.
        bool hit = name == "startswith" ? s.compare(0, x.size(), x) == 0
                                        : s.size() >= x.size() && s.compare(s.size() - x.size(), x.size(), x) == 0;
        if (hit) return Value::boolean(true);
      }
      return Value::boolean(false);
    }
    if (name == "strip") return Value::string(stripChars(s, arg(0, "chars"), true, true));
    if (name == "lstrip") return Value::string(stripChars(s, arg(0, "chars"), true, false));
    if (name == "rstrip") return Value::string(stripChars(s, arg(0, "chars"), false, true));
    if (name == "upper") return Value::string(caseMap(s, true));
    if (name == "lower") return Value::string(caseMap(s, false));
    if (name == "title") return Value::string(title(s));
    if (name == "capitalize") return Value::string(capitalize(s));
    if (name == "split" || name == "rsplit") {
      const Value* m = arg(1, "maxsplit");
      ValueList parts;
      for (auto& p : splitString(s, arg(0, "sep"), m ? m->asInt() : -1)) parts.push_back(Value::string(std::move(p)));
      return Value::list(std::move(parts));
    }
    if (name == "splitlines") {
      ValueList parts;
      std::size_t start = 0;
      while (start < s.size()) {
        std::size_t nl = s.find_first_of("\r\n", start);
        if (nl == std::string::npos) {
          parts.push_back(Value::string(s.substr(start)));
          break;
        }
        parts.push_back(Value::string(s.substr(start, nl - start)));
        // A carriage return followed by a line feed is one break, and no part follows a final
        // break: "a\r\nb\n" gives "a" and "b".
        start = nl + ((s[nl] == '\r' && nl + 1 < s.size() && s[nl + 1] == '\n') ? 2 : 1);
      }
      return Value::list(std::move(parts));
    }
    if (name == "replace") {
      const Value* a = arg(0, "old");
      const Value* b = arg(1, "new");
      const Value* c = arg(2, "count");
      if (!a || !b || !a->isString() || !b->isString()) fail("replace() takes two strings");
      return Value::string(replaceString(s, a->asString(), b->asString(), c ? c->asInt() : -1, *this));
    }
    if (name == "join") {
      const Value* items = arg(0, nullptr);
      if (!items) fail("join() takes one argument");
      std::string out;
      bool firstItem = true;
      // The subject is the separator and the argument the items. Items are converted with str(),
      // so numbers can be joined, and a mapping joins its keys.
      for (const auto& v : iterate(*items)) {
        if (!firstItem) out += s;
        firstItem = false;
        out += v.str();
        // Tested per item, so many repetitions of a long item stop early instead of after the
        // whole text is built.
        checkSize(out.size());
      }
      chargeText(out.size());
      return Value::string(std::move(out));
    }
    if (name == "count" || name == "find" || name == "rfind" || name == "index") {
      const Value* x = arg(0, nullptr);
      if (!x || !x->isString()) fail(name + "() takes a string");
      const std::string& t = x->asString();
      if (name == "count") {
        // An empty text fits before each character and at the end. The offset table has exactly
        // that many entries: "abc" gives 4.
        if (t.empty()) return Value::integer(static_cast<int64_t>(codePointOffsets(s).size()));
        int64_t n = 0;
        // Continues behind each hit, so matches do not overlap: "aaa" holds "aa" once.
        for (std::size_t p = s.find(t); p != std::string::npos; p = s.find(t, p + t.size())) ++n;
        return Value::integer(n);
      }
      std::size_t p = name == "rfind" ? s.rfind(t) : s.find(t);
      if (p == std::string::npos) {
        if (name == "index") fail("substring not found");
        return Value::integer(-1);
      }
      // Positions count code points.
      auto off = codePointOffsets(s);
      // Turns the byte position into a character index by finding it in the offset table. In
      // "héllo", "l" is found at byte 3, which is entry 2 of {0, 1, 3, 4, 5, 6}.
      return Value::integer(static_cast<int64_t>(std::lower_bound(off.begin(), off.end(), p) - off.begin()));
    }
    if (name == "format") return Value::string(braceFormat(s, args, *this));
    if (name == "removeprefix" || name == "removesuffix") {
      const Value* x = arg(0, nullptr);
      if (!x || !x->isString()) fail(name + "() takes a string");
      const std::string& t = x->asString();
      if (name == "removeprefix") return Value::string(s.compare(0, t.size(), t) == 0 ? s.substr(t.size()) : s);
      bool ends = s.size() >= t.size() && s.compare(s.size() - t.size(), t.size(), t) == 0;
      return Value::string(ends ? s.substr(0, s.size() - t.size()) : s);
    }
    auto allChars = [&](auto pred) {
      // The loop would accept an empty text; Python answers false for it, so it is handled first.
      if (s.empty()) return Value::boolean(false);
      std::size_t p = 0;
      while (p < s.size())
        if (!pred(decodeUtf8(s, p))) return Value::boolean(false);
      return Value::boolean(true);
    };
    if (name == "isdigit") return allChars([](char32_t c) { return isDigit(c); });
    if (name == "isspace") return allChars([](char32_t c) { return isPySpace(c); });
    if (name == "isalpha") return allChars([](char32_t c) { return isAlphanumeric(c) && !isDigit(c); });
    if (name == "isalnum") return allChars([](char32_t c) { return isAlphanumeric(c); });
    // The second comparison asks for at least one letter that has case: "A1" is upper case, while
    // "123" is unchanged by both mappings and gives false.
    if (name == "isupper") return Value::boolean(caseMap(s, true) == s && caseMap(s, false) != s);
    if (name == "islower") return Value::boolean(caseMap(s, false) == s && caseMap(s, true) != s);
  } else if (subject.isMapping()) {
    const Mapping& m = subject.asMapping();
    if (name == "items") {
      ValueList out;
      // Each entry becomes a list of two, which is the form assign unpacks in `for k, v in
      // m.items()`.
      for (const auto& [k, v] : m.items) out.push_back(Value::list({Value::string(k), v}));
      return Value::list(std::move(out));
    }
    if (name == "keys") {
      ValueList out;
      for (const auto& [k, _] : m.items) out.push_back(Value::string(k));
      return Value::list(std::move(out));
    }
    if (name == "values") {
      ValueList out;
      for (const auto& [_, v] : m.items) out.push_back(v);
      return Value::list(std::move(out));
    }
    if (name == "get") {
      const Value* k = arg(0, "key");
      if (!k) fail("get() takes at least one argument");
      const Value* v = m.find(k->isString() ? k->asString() : k->str());
      if (v) return *v;
      const Value* d = arg(1, "default");
      // get() answers a missing key with none, whereas a subscript gives a default-constructed
      // Value, so the two differ under the `none` and `defined` tests.
      return d ? *d : Value::none();
    }
    // Reached only for names that are not built-in above. It lets a callable stored in the mapping
    // be called as a method.
    if (const Value* own = m.find(name); own && own->isCallable()) return callValue(*own, args);
  } else if (subject.isList()) {
    const ValueList& l = subject.asList();
    if (name == "index" || name == "count") {
      const Value* x = arg(0, nullptr);
      if (!x) fail(name + "() takes one argument");
      int64_t n = 0;
      for (std::size_t i = 0; i < l.size(); ++i) {
        if (l[i].equals(*x)) {
          if (name == "index") return Value::integer(static_cast<int64_t>(i));
          ++n;
        }
      }
      if (name == "index") fail("value is not in list");
      return Value::integer(n);
    }
    // Named explicitly so the template author reads why the call fails, instead of a message about
    // calling an undefined value.
    if (name == "append" || name == "pop" || name == "extend" || name == "insert" || name == "remove" ||
        name == "clear" || name == "sort" || name == "reverse")
      fail("lists of a template cannot be modified");
  }
  if (subject.isMapping() && (name == "update" || name == "pop" || name == "setdefault" || name == "clear"))
    fail("mappings of a template cannot be modified");
  // No method matched. The caller must look at `handled` before using the returned value.
  handled = false;
  return Value();
}

namespace {

const Value& required(const CallArgs& a, std::size_t i, const char* name, const char* fn) {
  const Value* v = a.get(i, name);
  if (v == nullptr) fail(std::string(fn) + ": missing argument '" + name + "'");
  return *v;
}

// Follows a dotted attribute path ("a.b", "0") the way map/sort/selectattr read it.
Value attributePath(const Value& v, const std::string& path) {
  Value cur = v;
  std::size_t start = 0;
  while (true) {
    std::size_t dot = path.find('.', start);
    std::string part = path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    // A missing step gives a default-constructed Value, on which getAttr again finds nothing, so a
    // path with a gap ends without an error.
    cur = getAttr(cur, part);  // digits index a list
    if (dot == std::string::npos) return cur;
    start = dot + 1;
  }
}

}  // namespace

// The charging shell around runFilter, like callMethod around runMethod. The map filter calls this
// one, so the work for each element is charged separately.
Value Interpreter::applyFilter(const std::string& name, const Value& v, const CallArgs& a,
                               const std::shared_ptr<Scope>& scope) {
  chargeSteps(workOf(v));
  Value result = runFilter(name, v, a, scope);
  chargeSteps(workOf(result));
  return result;
}

// Finds the filter by comparing names one after another. Arguments are fetched with their position
// and keyword, so both ways of passing them work; an unknown name fails at the end.
Value Interpreter::runFilter(const std::string& name, const Value& v, const CallArgs& a,
                             const std::shared_ptr<Scope>& scope) {
  auto arg = [&](std::size_t i, const char* n) { return a.get(i, n); };
  if (name == "trim") {
    if (!v.isString()) return Value::string(stripChars(v.str(), arg(0, "chars"), true, true));
    return Value::string(stripChars(v.asString(), arg(0, "chars"), true, true));
  }
  if (name == "length" || name == "count") {
    if (v.isString()) return Value::integer(static_cast<int64_t>(codePointOffsets(v.asString()).size() - 1));
    if (v.isList()) return Value::integer(static_cast<int64_t>(v.asList().size()));
    if (v.isMapping()) return Value::integer(static_cast<int64_t>(v.asMapping().items.size()));
    // An undefined value has length 0, in line with iterate treating it as empty; none and numbers
    // fail.
    if (v.isUndefined()) return Value::integer(0);
    fail(std::string("object of type '") + v.typeName() + "' has no len()");
  }
  if (name == "tojson") {
    // tojson(indent=None, separators=None, sort_keys=False, ensure_ascii=False); the first
    // positional argument is the indent.
    const Value* indentV = arg(0, "indent");
    // -1 means no indent was asked for, which is different from an indent of 0. The clamp keeps a
    // large number from multiplying the output.
    int indent = indentV && indentV->isNumber() ? static_cast<int>(std::clamp<int64_t>(indentV->asInt(), 0, 64)) : -1;
    // The defaults follow Python's json.dumps, which drops the space after the comma when
    // indenting.
    std::string itemSep = indent >= 0 ? "," : ", ", keySep = ": ";
    // Read by keyword only. A value that is not a list of two is ignored and the defaults stay.
    if (const Value* seps = a.get(static_cast<std::size_t>(-1), "separators"); seps && seps->isList() && seps->asList().size() == 2) {
      itemSep = seps->asList()[0].str();
      keySep = seps->asList()[1].str();
    }
    const Value* ascii = a.get(static_cast<std::size_t>(-1), "ensure_ascii");
    Value subject = v;
    if (const Value* sk = a.get(static_cast<std::size_t>(-1), "sort_keys"); sk && sk->truthy()) {
      // Rebuilds the value from the inside with sorted mappings, including those within lists. It
      // works on copies, so the template's own value keeps its order. A std::function is used
      // because the lambda calls itself.
      std::function<Value(const Value&)> sortKeys = [&](const Value& x) -> Value {
        if (x.isMapping()) {
          Mapping m = x.asMapping();
          std::sort(m.items.begin(), m.items.end(), [](const auto& p, const auto& q) { return p.first < q.first; });
          for (auto& [_, e] : m.items) e = sortKeys(e);
          return Value::mapping(std::move(m));
        }
        if (x.isList()) {
          ValueList l;
          for (const auto& e : x.asList()) l.push_back(sortKeys(e));
          return Value::list(std::move(l));
        }
        return x;
      };
      subject = sortKeys(v);
    }
    std::string out = subject.toJson(indent, itemSep, keySep, ascii && ascii->truthy());
    chargeText(out.size());
    return Value::string(std::move(out));
  }
  if (name == "default" || name == "d") {
    const Value* fallback = arg(0, "default_value");
    const Value* boolean = arg(1, "boolean");
    // Normally only an undefined value is replaced, so an empty string or none stays. With the
    // second argument true, each falsy value is replaced too: '' | default('x', true) gives 'x'.
    bool useFallback = v.isUndefined() || (boolean && boolean->truthy() && !v.truthy());
    if (useFallback) return fallback ? *fallback : Value::string("");
    return v;
  }
  if (name == "string") return v.isString() ? v : Value::string(v.str());
  if (name == "int") {
    const Value* d = arg(0, "default");
    return Value::integer(toInt(v, d ? d->asInt() : 0));
  }
  if (name == "float") {
    const Value* d = arg(0, "default");
    return Value::number(toFloat(v, d ? d->asDouble() : 0.0));
  }
  if (name == "abs") {
    if (!v.isNumber()) fail("bad operand type for abs()");
    return v.kind() == Value::Kind::Float ? Value::number(std::fabs(v.asDouble())) : Value::integer(std::llabs(v.asInt()));
  }
  if (name == "round") {
    const Value* p = arg(0, "precision");
    const Value* m = arg(1, "method");
    // Scales, rounds and scales back: 3.14159 with precision 2 becomes 314.159, then 314, then
    // 3.14. The result is a float even with precision 0, and std::round takes halves away from
    // zero.
    double f = std::pow(10.0, p ? static_cast<double>(p->asInt()) : 0.0);
    std::string method = m && m->isString() ? m->asString() : "common";
    double x = v.asDouble() * f;
    double r = method == "ceil" ? std::ceil(x) : method == "floor" ? std::floor(x) : std::round(x);
    return Value::number(r / f);
  }
  if (name == "lower") return Value::string(caseMap(v.str(), false));
  if (name == "upper") return Value::string(caseMap(v.str(), true));
  if (name == "capitalize") return Value::string(capitalize(v.str()));
  if (name == "title") return Value::string(title(v.str()));
  if (name == "safe") return v;
  if (name == "escape" || name == "e" || name == "forceescape") return Value::string(htmlEscape(v.str()));
  if (name == "replace") {
    const Value& from = required(a, 0, "old", "replace");
    const Value& to = required(a, 1, "new", "replace");
    const Value* c = arg(2, "count");
    // A count of none means no limit, the same as leaving it out.
    return Value::string(replaceString(v.str(), from.str(), to.str(), c && !c->isNone() ? c->asInt() : -1, *this));
  }
  if (name == "first" || name == "last") {
    ValueList items = iterate(v);
    if (items.empty()) return Value();
    return name == "first" ? items.front() : items.back();
  }
  if (name == "list") return Value::list(iterate(v));
  if (name == "reverse") {
    if (v.isString()) {
      auto off = codePointOffsets(v.asString());
      std::string out;
      // Copies whole characters from the end, so the bytes of a multi-byte character keep their
      // order.
      for (std::size_t i = off.size() - 1; i > 0; --i) out.append(v.asString(), off[i - 1], off[i] - off[i - 1]);
      return Value::string(std::move(out));
    }
    ValueList items = iterate(v);
    std::reverse(items.begin(), items.end());
    return Value::list(std::move(items));
  }
  if (name == "items") {
    if (v.isUndefined()) return Value::list({});
    if (!v.isMapping()) fail("items filter needs a mapping");
    ValueList out;
    for (const auto& [k, x] : v.asMapping().items) out.push_back(Value::list({Value::string(k), x}));
    return Value::list(std::move(out));
  }
  if (name == "dictsort") {
    if (!v.isMapping()) fail("dictsort filter needs a mapping");
    ValueList out;
    for (const auto& [k, x] : v.asMapping().items) out.push_back(Value::list({Value::string(k), x}));
    // Compares keys without regard to case, so "a" comes before "B". The sort is stable, so keys
    // that differ only in case keep their stored order.
    std::stable_sort(out.begin(), out.end(), [](const Value& p, const Value& q) {
      return caseMap(p.asList()[0].asString(), false) < caseMap(q.asList()[0].asString(), false);
    });
    return Value::list(std::move(out));
  }
  if (name == "join") {
    const Value* sep = arg(0, "d");
    const Value* attr = arg(1, "attribute");
    std::string out;
    bool firstItem = true;
    ValueList items = iterate(v);
    countIterations(items.size());
    for (const auto& x : items) {
      if (!firstItem && sep) out += sep->str();
      firstItem = false;
      // With an attribute, the value found along the dotted path is joined instead of the item
      // itself.
      out += (attr ? attributePath(x, attr->str()) : x).str();
      checkSize(out.size());
    }
    chargeText(out.size());
    return Value::string(std::move(out));
  }
  if (name == "indent") {
    const Value* w = arg(0, "width");
    const Value* first = arg(1, "first");
    const Value* blank = arg(2, "blank");
    // A string serves as the pad directly; a number gives that many spaces, 4 when absent. The
    // clamp keeps a negative width from turning into a huge size.
    std::string pad = w && w->isString() ? w->asString() : std::string(static_cast<std::size_t>(std::clamp<int64_t>(w ? w->asInt() : 4, 0, 1024)), ' ');
    std::string text = v.str();
    // Refuses an oversized result before building it. This is an upper bound, one pad per line:
    // "a\nb" with 4 spaces counts 3 + 2 * 4 = 11 bytes, though the first line may get none.
    checkSize(text.size() + pad.size() * (1 + static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'))));
    std::string out = indentText(text, pad, first && first->truthy(), blank && blank->truthy());
    chargeText(out.size());
    return Value::string(std::move(out));
  }
  if (name == "center") {
    const Value* w = arg(0, "width");
    std::string s = v.str();
    auto width = static_cast<std::size_t>(std::clamp<int64_t>(w ? w->asInt() : 80, 0, 4096));
    std::size_t n = codePointOffsets(s).size() - 1;
    if (width <= n) return Value::string(s);
    // Width counts characters, and an odd space goes to the right: "abc" in 8 leaves 5, split into
    // 2 and 3.
    std::size_t total = width - n, left = total / 2;
    return Value::string(std::string(left, ' ') + s + std::string(total - left, ' '));
  }
  if (name == "wordcount") {
    const std::size_t words = splitString(v.str(), nullptr, -1).size();
    chargeSteps(words);  // each word was built as a text of its own
    return Value::integer(static_cast<int64_t>(words));
  }
  if (name == "unique") {
    ValueList out;
    for (const auto& x : iterate(v)) {
      countIterations(1);
      // Each item may be compared with all those kept so far, so the cost is quadratic and is
      // charged as such: 100 distinct items cost 4950 steps here.
      chargeSteps(out.size());
      bool seen = false;
      for (const auto& y : out) seen = seen || y.equals(x);
      if (!seen) out.push_back(x);
    }
    return Value::list(std::move(out));
  }
  if (name == "sum") {
    const Value* attr = arg(0, "attribute");
    const Value* start = arg(1, "start");
    Value total = start ? *start : Value::integer(0);
    for (const auto& x : iterate(v)) {
      Value item = attr ? attributePath(x, attr->str()) : x;
      if (!item.isNumber() || !total.isNumber()) fail("sum of non-numbers");
      total = total.kind() == Value::Kind::Float || item.kind() == Value::Kind::Float
                  ? Value::number(total.asDouble() + item.asDouble())
                  : Value::integer(total.asInt() + item.asInt());
    }
    return total;
  }
  if (name == "min" || name == "max") {
    ValueList items = iterate(v);
    if (items.empty()) return Value();
    const Value* attr = arg(1, "attribute");
    Value best = items[0];
    for (const auto& x : items) {
      Value kx = attr ? attributePath(x, attr->str()) : x, kb = attr ? attributePath(best, attr->str()) : best;
      int c = compareValues(kx, kb);
      // The comparison is strict, so among equal items the first one is returned.
      if ((name == "min" && c < 0) || (name == "max" && c > 0)) best = x;
    }
    return best;
  }
  if (name == "sort") {
    ValueList items = iterate(v);
    const Value* rev = arg(0, "reverse");
    const Value* cs = arg(1, "case_sensitive");
    const Value* attr = arg(2, "attribute");
    bool caseSensitive = cs && cs->truthy();
    // The key is worked out anew for each comparison. Strings are lowered unless case_sensitive is
    // set, so "b" comes before "C".
    auto key = [&](const Value& x) {
      Value k = attr ? attributePath(x, attr->str()) : x;
      if (k.isString() && !caseSensitive) return Value::string(caseMap(k.asString(), false));
      return k;
    };
    countIterations(items.size());
    std::stable_sort(items.begin(), items.end(), [&](const Value& p, const Value& q) { return compareValues(key(p), key(q)) < 0; });
    if (rev && rev->truthy()) std::reverse(items.begin(), items.end());
    return Value::list(std::move(items));
  }
  if (name == "map") {
    ValueList items = iterate(v);
    countIterations(items.size());
    ValueList out;
    if (const Value* attr = a.get(static_cast<std::size_t>(-1), "attribute")) {
      const Value* dflt = a.get(static_cast<std::size_t>(-1), "default");
      for (const auto& x : items) {
        Value r = attributePath(x, attr->str());
        // The default replaces only an undefined result; an attribute that exists but holds none
        // is kept.
        out.push_back(r.isUndefined() && dflt ? *dflt : r);
      }
      return Value::list(std::move(out));
    }
    if (a.positional.empty()) fail("map filter needs a filter name or an attribute");
    // The first positional argument names the filter and the rest are passed on, so map('replace',
    // 'a', 'b') applies replace('a', 'b') to each item.
    std::string filter = a.positional[0].str();
    CallArgs rest;
    rest.positional.assign(a.positional.begin() + 1, a.positional.end());
    rest.named = a.named;
    for (const auto& x : items) out.push_back(applyFilter(filter, x, rest, scope));
    return Value::list(std::move(out));
  }
  if (name == "select" || name == "reject" || name == "selectattr" || name == "rejectattr") {
    bool byAttr = name == "selectattr" || name == "rejectattr";
    bool keep = name == "select" || name == "selectattr";
    ValueList items = iterate(v);
    countIterations(items.size());
    // The attribute forms have one more leading argument. In selectattr('role', 'equalto', 'user')
    // the attribute is argument 0, the test argument 1 and 'user' goes to the test; in
    // select('odd') the test is argument 0.
    std::size_t testIndex = byAttr ? 1 : 0;
    std::string attr = byAttr ? required(a, 0, "attribute", name.c_str()).str() : "";
    std::string test = a.positional.size() > testIndex ? a.positional[testIndex].str() : "";
    CallArgs rest;
    if (a.positional.size() > testIndex + 1) rest.positional.assign(a.positional.begin() + static_cast<std::ptrdiff_t>(testIndex + 1), a.positional.end());
    ValueList out;
    for (const auto& x : items) {
      Value subject = byAttr ? attributePath(x, attr) : x;
      bool r = test.empty() ? subject.truthy() : applyTest(test, subject, rest);
      // The item itself is kept, not the attribute that was tested. The reject forms reuse the
      // loop by asking for a false result.
      if (r == keep) out.push_back(x);
    }
    return Value::list(std::move(out));
  }
  if (name == "batch") {
    int64_t size = required(a, 0, "linecount", "batch").asInt();
    if (size <= 0) fail("batch size must be positive");
    ValueList out, cur;
    for (const auto& x : iterate(v)) {
      cur.push_back(x);
      if (static_cast<int64_t>(cur.size()) == size) {
        out.push_back(Value::list(std::move(cur)));
        // A moved-from vector has an unspecified content, so it is emptied before the next batch
        // is collected.
        cur.clear();
      }
    }
    if (!cur.empty()) {
      if (const Value* fill = arg(1, "fill_with"))
        while (static_cast<int64_t>(cur.size()) < size) cur.push_back(*fill);
      out.push_back(Value::list(std::move(cur)));
    }
    return Value::list(std::move(out));
  }
  if (name == "attr") return getAttr(v, required(a, 0, "name", "attr").str());
  if (name == "format") return Value::string(printfFormat(v.str(), a.positional, *this));
  if (name == "pprint") return Value::string(v.repr());
  fail("no filter named '" + name + "'");
}

// Answers `value is name(args)`. The subject may be undefined, which is how `is defined` can look
// at an unknown name. Negation is applied by eval.
bool Interpreter::applyTest(const std::string& name, const Value& v, const CallArgs& a) {
  chargeSteps(workOf(v));
  const Value* x = a.get(0, nullptr);
  // Checks for the argument only when a test asks for it, so tests without one are not affected.
  auto needArg = [&]() -> const Value& {
    if (x == nullptr) fail("test '" + name + "' needs an argument");
    return *x;
  };
  if (name == "defined") return !v.isUndefined();
  if (name == "undefined") return v.isUndefined();
  if (name == "none") return v.isNone();
  if (name == "string") return v.isString();
  // Goes by kind, so a boolean does not count as a number here.
  if (name == "number") return v.kind() == Value::Kind::Int || v.kind() == Value::Kind::Float;
  if (name == "integer") return v.kind() == Value::Kind::Int;
  if (name == "float") return v.kind() == Value::Kind::Float;
  if (name == "boolean") return v.kind() == Value::Kind::Bool;
  if (name == "true") return v.kind() == Value::Kind::Bool && v.asBool();
  if (name == "false") return v.kind() == Value::Kind::Bool && !v.asBool();
  if (name == "mapping") return v.isMapping();
  if (name == "sequence") return v.isList() || v.isString() || v.isMapping();
  if (name == "iterable") return v.isList() || v.isString() || v.isMapping();
  if (name == "callable") return v.isCallable();
  if (name == "odd" || name == "even") {
    if (!v.isNumber()) fail("test '" + name + "' needs a number");
    // Comparing with zero instead of one matters for negative numbers: -3 % 2 is -1 in C++, and -3
    // is still odd.
    return (v.asInt() % 2 != 0) == (name == "odd");
  }
  if (name == "divisibleby") {
    int64_t d = needArg().asInt();
    if (d == 0) fail("integer division or modulo by zero");
    return v.asInt() % d == 0;
  }
  if (name == "eq" || name == "equalto" || name == "==") return v.equals(needArg());
  if (name == "ne" || name == "!=") return !v.equals(needArg());
  if (name == "lt" || name == "lessthan" || name == "<") return compareValues(v, needArg()) < 0;
  if (name == "le" || name == "<=") return compareValues(v, needArg()) <= 0;
  if (name == "gt" || name == "greaterthan" || name == ">") return compareValues(v, needArg()) > 0;
  if (name == "ge" || name == ">=") return compareValues(v, needArg()) >= 0;
  // The operands are swapped, since contains takes the container first: in `x is in(list)` the
  // subject is the item.
  if (name == "in") return contains(needArg(), v);
  if (name == "sameas") {
    const Value& o = needArg();
    // Kinds must agree first, so 1 and 1.0 are not the same. Booleans and integers are then
    // compared by value, and what remains by identity.
    if (v.kind() != o.kind()) return false;
    if (v.isNone() || v.isUndefined()) return true;
    if (v.kind() == Value::Kind::Bool) return v.asBool() == o.asBool();
    if (v.kind() == Value::Kind::Int) return v.asInt() == o.asInt();
    return v.identity() == o.identity();
  }
  // Asks only whether lowering changes the text, so "123" passes here while "123".islower() is
  // false.
  if (name == "lower") return v.isString() && caseMap(v.asString(), false) == v.asString();
  if (name == "upper") return v.isString() && caseMap(v.asString(), true) == v.asString();
  // Values carry no escaped mark, as the safe filter returns its input unchanged, so there is
  // nothing to report.
  if (name == "escaped") return false;
  fail("no test named '" + name + "'");
}

}  // namespace lm::tokenizers::detail::jinja
