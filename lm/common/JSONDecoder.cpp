/*
 * Reads JSON5 text into a nlohmann::json tree and gives typed, checked access to it. parseJson5()
 * runs a one-pass parser over the bytes; JsonReader then steps into the tree by key or index, and
 * its as...() methods convert the value reached. Each step extends a coding path, which the
 * DecodingErrors thrown by the reader carry so that a bad value can be located. Syntax errors have
 * an empty path and give a byte offset instead. readFileBytes() stands apart and loads a file
 * under a size limit.
 */
#include "lm/common/JSONDecoder.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <locale>
#include <memory>
#include <sstream>

namespace lm {

namespace {

std::string joinPath(const std::vector<std::string>& path) {
  std::string out;
  for (const auto& p : path) {
    if (!out.empty()) out += '.';
    out += p;
  }
  return out;
}

// A small recursive-descent JSON5 reader. Positions in messages are byte offsets.
class Json5Parser {
 public:
  explicit Json5Parser(std::string_view text) : s_(text) {}

  // White space and comments may surround the value, but nothing else: "{} 1" fails at offset 3.
  nlohmann::json parseDocument() {
    skipSpace();
    auto value = parseValue(0);
    skipSpace();
    if (pos_ != s_.size()) fail("Unexpected character after the top-level value");
    return value;
  }

 private:
  // Bounds the recursion, so deeply nested input ends in an error rather than exhausting the
  // stack. The top value has depth 0, so a value inside 256 containers is accepted and one inside
  // 257 is refused.
  static constexpr int kMaxDepth = 256;

  // Reports the current pos_, so a caller that wants the error to point at the start of a token
  // must move pos_ back first, as parseNumber() does.
  [[noreturn]] void fail(const std::string& what) const {
    throw DecodingError::dataCorrupted(
        {}, "The given data was not valid JSON. " + what + " at offset " + std::to_string(pos_) + ".");
  }

  bool atEnd() const { return pos_ >= s_.size(); }
  // Returns a NUL past the end, which lets callers look ahead without checking bounds. A NUL byte
  // in the text looks the same, so loops that consume arbitrary characters test atEnd() instead.
  char peek(std::size_t ahead = 0) const { return pos_ + ahead < s_.size() ? s_[pos_ + ahead] : '\0'; }

  // Leaves pos_ on the first byte that is neither white space nor comment. The non-ASCII spaces
  // are matched as whole UTF-8 sequences, since a single byte of one could belong to another
  // character.
  void skipSpace() {
    while (!atEnd()) {
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
        ++pos_;
      } else if (c == 0xC2 && static_cast<unsigned char>(peek(1)) == 0xA0) {  // no-break space
        pos_ += 2;
      } else if (c == 0xE2 && static_cast<unsigned char>(peek(1)) == 0x80 &&
                 (static_cast<unsigned char>(peek(2)) == 0xA8 ||
                  static_cast<unsigned char>(peek(2)) == 0xA9)) {  // line/paragraph separator
        pos_ += 3;
      } else if (c == 0xEF && static_cast<unsigned char>(peek(1)) == 0xBB &&
                 static_cast<unsigned char>(peek(2)) == 0xBF) {  // byte-order mark
        pos_ += 3;
      } else if (c == '/' && peek(1) == '/') {
        while (!atEnd() && s_[pos_] != '\n' && s_[pos_] != '\r') ++pos_;
      } else if (c == '/' && peek(1) == '*') {
        auto end = s_.find("*/", pos_ + 2);
        if (end == std::string_view::npos) fail("Unterminated comment");
        pos_ = end + 2;
      } else {
        break;
      }
    }
  }

  // Chooses the parser by the first character, so callers skip white space beforehand. Numbers are
  // the fallback, which means an unknown word ends as "Unexpected character" from parseNumber().
  nlohmann::json parseValue(int depth) {
    if (depth > kMaxDepth) fail("Nesting too deep");
    if (atEnd()) fail("Unexpected end of data");
    char c = s_[pos_];
    if (c == '{') return parseObject(depth + 1);
    if (c == '[') return parseArray(depth + 1);
    if (c == '"' || c == '\'') return nlohmann::json(parseString());
    if (matchWord("true")) return true;
    if (matchWord("false")) return false;
    if (matchWord("null")) return nullptr;
    return parseNumber();
  }

  // Consumes the word only if no letter, digit, '_' or '$' follows it, so "nullable" does not read
  // as null. Without a match pos_ stays where it was.
  bool matchWord(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return false;
    char next = peek(word.size());
    if (std::isalnum(static_cast<unsigned char>(next)) || next == '_' || next == '$') return false;
    pos_ += word.size();
    return true;
  }

  // Expects pos_ on the brace and leaves it after the closing one. The check for '}' after a comma
  // is what permits a trailing comma; "{,}" still fails because a key is expected first.
  nlohmann::json parseObject(int depth) {
    ++pos_;  // '{'
    nlohmann::json obj = nlohmann::json::object();
    skipSpace();
    if (peek() == '}') {
      ++pos_;
      return obj;
    }
    for (;;) {
      skipSpace();
      std::string key;
      if (peek() == '"' || peek() == '\'') {
        key = parseString();
      } else {
        key = parseIdentifier();
      }
      skipSpace();
      if (peek() != ':') fail("Expected ':' after an object key");
      ++pos_;
      skipSpace();
      obj[key] = parseValue(depth);  // a repeated key keeps the last value
      skipSpace();
      if (peek() == ',') {
        ++pos_;
        skipSpace();
        if (peek() == '}') {
          ++pos_;
          return obj;
        }
        continue;
      }
      if (peek() == '}') {
        ++pos_;
        return obj;
      }
      fail("Expected ',' or '}' in an object");
    }
  }

  // Follows the same scheme as parseObject(): "[1,2,]" has two elements, while "[1,,2]" fails
  // because the second comma is not a value.
  nlohmann::json parseArray(int depth) {
    ++pos_;  // '['
    nlohmann::json arr = nlohmann::json::array();
    skipSpace();
    if (peek() == ']') {
      ++pos_;
      return arr;
    }
    for (;;) {
      skipSpace();
      arr.push_back(parseValue(depth));
      skipSpace();
      if (peek() == ',') {
        ++pos_;
        skipSpace();
        if (peek() == ']') {
          ++pos_;
          return arr;
        }
        continue;
      }
      if (peek() == ']') {
        ++pos_;
        return arr;
      }
      fail("Expected ',' or ']' in an array");
    }
  }

  static bool identStart(unsigned char c) {
    // Any byte from 0x80 up is accepted, so UTF-8 letters in unquoted keys pass through whole. The
    // parameter is unsigned because std::isalpha must not be given a negative char.
    return std::isalpha(c) || c == '_' || c == '$' || c >= 0x80;
  }
  static bool identPart(unsigned char c) { return identStart(c) || std::isdigit(c); }

  std::string parseIdentifier() {
    std::string out;
    if (atEnd() || !identStart(static_cast<unsigned char>(s_[pos_]))) fail("Expected an object key");
    while (!atEnd()) {
      unsigned char c = static_cast<unsigned char>(s_[pos_]);
      // Tested before identPart(), which would take the backslash for the end of the name.
      if (c == '\\') {
        if (peek(1) != 'u') fail("Invalid escape in an identifier");
        pos_ += 2;
        appendUtf8(out, parseUnicodeEscape());
        continue;
      }
      if (!identPart(c)) break;
      out += static_cast<char>(c);
      ++pos_;
    }
    return out;
  }

  unsigned hexDigit(char c) {
    if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<unsigned>(c - 'A' + 10);
    fail("Invalid hexadecimal digit");
  }

  // Reads exactly count digits, most significant first: "4F" gives 4 * 16 + 15 = 79. Callers ask
  // for at most four digits, so the value cannot overflow.
  unsigned readHex(int count) {
    unsigned v = 0;
    for (int i = 0; i < count; ++i) {
      if (atEnd()) fail("Unexpected end of data in an escape");
      v = v * 16 + hexDigit(s_[pos_++]);
    }
    return v;
  }

  // After "\u": four hex digits, combining a surrogate pair when one follows.
  std::uint32_t parseUnicodeEscape() {
    std::uint32_t cp = readHex(4);
    if (cp >= 0xD800 && cp <= 0xDBFF && peek() == '\\' && peek(1) == 'u') {
      std::size_t save = pos_;
      pos_ += 2;
      std::uint32_t low = readHex(4);
      // Each half carries ten bits: D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
      if (low >= 0xDC00 && low <= 0xDFFF) return 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      pos_ = save;
    }
    if (cp >= 0xD800 && cp <= 0xDFFF) cp = 0xFFFD;  // lone surrogate
    return cp;
  }

  // Writes one to four bytes by the size of the code point; U+00E9 becomes C3 A9. Callers pass at
  // most 0x10FFFF, the largest value a surrogate pair can give, so four bytes are enough.
  static void appendUtf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  std::string parseString() {
    // The opening quote is remembered so that the other kind can appear inside the string without
    // an escape.
    char quote = s_[pos_++];
    std::string out;
    for (;;) {
      if (atEnd()) fail("Unterminated string");
      char c = s_[pos_++];
      if (c == quote) return out;
      // A bare line break is an error; only one preceded by a backslash is accepted, and it adds
      // nothing to the string.
      if (c == '\n' || c == '\r') fail("Unescaped line break in a string");
      if (c != '\\') {
        out += c;
        continue;
      }
      if (atEnd()) fail("Unterminated string");
      char e = s_[pos_++];
      switch (e) {
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'v': out += '\v'; break;
        case '0':
          // A digit after \0 would look like an octal escape, which JSON5 does not have. The
          // default case refuses \1 to \9 for the same reason.
          if (std::isdigit(static_cast<unsigned char>(peek()))) fail("Invalid escape");
          out += '\0';
          break;
        // The two digits name a code point, not a raw byte: \xE9 adds the two bytes C3 A9, which
        // keeps the string valid UTF-8.
        case 'x': appendUtf8(out, readHex(2)); break;
        case 'u': appendUtf8(out, parseUnicodeEscape()); break;
        case '\n': break;  // line continuation
        case '\r':
          // CR LF counts as one line break, so the LF must go too; otherwise the next turn would
          // refuse it as unescaped.
          if (peek() == '\n') ++pos_;
          break;
        default:
          if (std::isdigit(static_cast<unsigned char>(e))) fail("Invalid escape");
          out += e;  // \" \' \\ \/ and any other character stand for themselves
          break;
      }
    }
  }

  // Tries signed infinity and NaN, then hexadecimal, then decimal. A whole number is stored as
  // int64 if it fits, otherwise as uint64; a decimal one too large for both becomes a double,
  // while a hexadecimal one is refused.
  nlohmann::json parseNumber() {
    std::size_t start = pos_;
    bool negative = false;
    if (peek() == '+' || peek() == '-') {
      negative = peek() == '-';
      ++pos_;
    }
    if (matchWord("Infinity")) {
      return negative ? -std::numeric_limits<double>::infinity()
                      : std::numeric_limits<double>::infinity();
    }
    if (matchWord("NaN")) return std::numeric_limits<double>::quiet_NaN();
    if (peek() == '0' && (peek(1) == 'x' || peek(1) == 'X')) {
      pos_ += 2;
      std::size_t digits = pos_;
      std::uint64_t v = 0;
      while (!atEnd() && std::isxdigit(static_cast<unsigned char>(s_[pos_]))) {
        unsigned d = hexDigit(s_[pos_++]);
        // Checked before multiplying: a v that passes is below 2^60, so v * 16 + 15 still fits in
        // 64 bits. Leading zeros cost nothing.
        if (v > (std::numeric_limits<std::uint64_t>::max() >> 4)) fail("Hexadecimal number too large");
        v = v * 16 + d;
      }
      if (pos_ == digits) fail("Expected hexadecimal digits");
      if (negative) {
        // The negative range reaches one further than the positive, so -0x8000000000000000 is
        // accepted as the smallest int64.
        if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1)
          fail("Hexadecimal number too large");
        // Negated as unsigned, where wrapping is defined; negating the smallest int64 as a signed
        // value would overflow.
        return static_cast<std::int64_t>(0 - v);
      }
      if (v <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return static_cast<std::int64_t>(v);
      return v;
    }
    std::size_t digitsStart = pos_;
    bool isFloat = false;
    while (std::isdigit(static_cast<unsigned char>(peek()))) ++pos_;
    std::size_t intDigits = pos_ - digitsStart;
    // "0" and "0.5" pass, "01" does not.
    if (intDigits > 1 && s_[digitsStart] == '0') fail("Leading zeros are not allowed");
    std::size_t fracDigits = 0;
    if (peek() == '.') {
      isFloat = true;
      ++pos_;
      std::size_t f = pos_;
      while (std::isdigit(static_cast<unsigned char>(peek()))) ++pos_;
      fracDigits = pos_ - f;
    }
    // One digit on either side of the point is enough, so ".5" and "5." are numbers, while "." or
    // a lone sign is not. pos_ returns to the start so that the error points at the whole token.
    if (intDigits == 0 && fracDigits == 0) {
      pos_ = start;
      fail("Unexpected character");
    }
    if (peek() == 'e' || peek() == 'E') {
      isFloat = true;
      ++pos_;
      if (peek() == '+' || peek() == '-') ++pos_;
      std::size_t e = pos_;
      while (std::isdigit(static_cast<unsigned char>(peek()))) ++pos_;
      if (pos_ == e) fail("Expected exponent digits");
    }
    // The strto... functions need a terminated string, which a view into the text is not.
    std::string token(s_.substr(start, pos_ - start));
    if (!token.empty() && token[0] == '+') token.erase(0, 1);
    if (!isFloat) {
      // Cleared first because strtoll sets errno on overflow but does not reset it on success.
      errno = 0;
      char* end = nullptr;
      long long v = std::strtoll(token.c_str(), &end, 10);
      if (errno == 0 && end && *end == '\0') return static_cast<std::int64_t>(v);
      // strtoull accepts a minus sign and wraps the result, so negative numbers must not reach it.
      // 18446744073709551615 is stored here as uint64; one more falls through to double.
      if (!negative) {
        errno = 0;
        unsigned long long u = std::strtoull(token.c_str(), &end, 10);
        if (errno == 0 && end && *end == '\0') return static_cast<std::uint64_t>(u);
      }
    }
    std::istringstream in(token);
    // A new stream takes the global locale, in which the decimal separator may be a comma; the
    // classic one expects '.'.
    in.imbue(std::locale::classic());
    double d = 0;
    in >> d;
    if (in.fail()) {
      // Out of range: follow strtod and saturate.
      d = std::strtod(token.c_str(), nullptr);
    }
    return d;
  }

  // A view, not a copy: the text must stay alive while the parser runs.
  std::string_view s_;
  // Byte offset of the next unread character; the parse methods share it and leave it just after
  // what they consumed.
  std::size_t pos_ = 0;
};

std::string typeNameOf(const nlohmann::json& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return "a boolean";
  if (v.is_number()) return "a number";
  if (v.is_string()) return "a string";
  if (v.is_array()) return "an array";
  return "a dictionary";
}

}  // namespace

// The base class copies the description before the member initializer moves it away; bases are
// initialized first.
DecodingError::DecodingError(Kind kind, std::vector<std::string> codingPath,
                             std::string debugDescription)
    : std::runtime_error(debugDescription),
      kind_(kind),
      codingPath_(std::move(codingPath)),
      debugDescription_(std::move(debugDescription)) {}

DecodingError DecodingError::typeMismatch(std::vector<std::string> codingPath,
                                          const std::string& expectedType,
                                          const std::string& description) {
  // The text is built before the return statement because it reads codingPath, which is moved from
  // there.
  std::string text = description.empty()
                         ? "Expected to decode " + expectedType + " at '" + joinPath(codingPath) + "'."
                         : description;
  return DecodingError(Kind::typeMismatch, std::move(codingPath), text);
}

DecodingError DecodingError::valueNotFound(std::vector<std::string> codingPath,
                                           const std::string& expectedType) {
  std::string text = "Expected " + expectedType + " value at '" + joinPath(codingPath) +
                     "' but found null instead.";
  return DecodingError(Kind::valueNotFound, std::move(codingPath), text);
}

DecodingError DecodingError::keyNotFound(std::vector<std::string> codingPath,
                                         const std::string& key) {
  std::string text = "No value associated with key \"" + key + "\".";
  // The path is that of the object that was searched; the absent key is kept separately in
  // missingKey_.
  DecodingError e(Kind::keyNotFound, std::move(codingPath), text);
  e.missingKey_ = key;
  return e;
}

DecodingError DecodingError::dataCorrupted(std::vector<std::string> codingPath,
                                           const std::string& description) {
  return DecodingError(Kind::dataCorrupted, std::move(codingPath), description);
}

// The text is needed only during the call, since the returned tree owns its strings.
nlohmann::json parseJson5(std::string_view text) { return Json5Parser(text).parseDocument(); }

// Answers false for anything but an object instead of throwing. A key whose value is null counts
// as present.
bool JsonReader::contains(const std::string& key) const {
  return value_->is_object() && value_->contains(key);
}

// The keys come in sorted order, not in the order of the text, because nlohmann::json keeps its
// objects sorted.
std::vector<std::string> JsonReader::keys() const {
  std::vector<std::string> out;
  if (!value_->is_object()) return out;
  for (auto it = value_->begin(); it != value_->end(); ++it) out.push_back(it.key());
  return out;
}

// Separates three failures: a null parent is a missing value, another non-object is a type
// mismatch, and an absent key is keyNotFound with the parent's path.
JsonReader JsonReader::operator[](const std::string& key) const {
  if (value_->is_null()) throw DecodingError::valueNotFound(codingPath_, "Dictionary");
  if (!value_->is_object()) throw typeMismatch("Dictionary");
  auto it = value_->find(key);
  if (it == value_->end()) throw DecodingError::keyNotFound(codingPath_, key);
  auto path = codingPath_;
  path.push_back(key);
  return JsonReader(*it, std::move(path));
}

JsonReader JsonReader::at(std::size_t index) const {
  if (!value_->is_array()) throw typeMismatch("Array");
  auto path = codingPath_;
  // Added before the range check so that the error for an index past the end names that index.
  path.push_back("Index " + std::to_string(index));
  if (index >= value_->size()) {
    throw DecodingError::valueNotFound(std::move(path), "value");
  }
  return JsonReader((*value_)[index], std::move(path));
}

// Scalars give 0 here, whereas nlohmann's own size() counts them as 1.
std::size_t JsonReader::size() const {
  return value_->is_array() || value_->is_object() ? value_->size() : 0;
}

// Only builds the error; the caller throws it. It always supplies a description, so the factory's
// default text is not used.
DecodingError JsonReader::typeMismatch(const std::string& expectedType) const {
  return DecodingError::typeMismatch(
      codingPath_, expectedType,
      "Expected to decode " + expectedType + " but found " + typeNameOf(*value_) + " instead.");
}

// Called first by the as...() methods, so null is reported as a missing value rather than a wrong
// type.
void JsonReader::requireNotNull(const std::string& expectedType) const {
  if (value_->is_null()) throw DecodingError::valueNotFound(codingPath_, expectedType);
}

std::int64_t JsonReader::asInt64() const {
  requireNotNull("Int");
  const auto& v = *value_;
  if (v.is_number_integer()) {
    // An unsigned value above the int64 maximum would turn negative in the conversion, so it is
    // refused first.
    if (v.is_number_unsigned() &&
        v.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      throw DecodingError::dataCorrupted(codingPath_, "Parsed JSON number does not fit in Int.");
    }
    return v.get<std::int64_t>();
  }
  if (v.is_number_float()) {
    // 3.0 and 1e3 are accepted, 2.5 is not. The lower bound is included because -2^63 is a valid
    // int64; the upper one is excluded because 2^63 is not.
    double d = v.get<double>();
    // A number written with a fraction or exponent reads as an integer when its value is one.
    if (std::isfinite(d) && d == std::trunc(d) && d >= -9.2233720368547758e18 &&
        d < 9.2233720368547758e18) {
      return static_cast<std::int64_t>(d);
    }
    throw DecodingError::dataCorrupted(codingPath_, "Parsed JSON number <" + v.dump() +
                                                        "> does not fit in Int.");
  }
  throw typeMismatch("Int");
}

// Integers are accepted too; beyond 2^53 they may be rounded.
double JsonReader::asDouble() const {
  requireNotNull("Double");
  if (!value_->is_number()) throw typeMismatch("Double");
  return value_->get<double>();
}

float JsonReader::asFloat() const {
  requireNotNull("Float");
  if (!value_->is_number()) throw typeMismatch("Float");
  double d = value_->get<double>();
  // A finite number too large for float, such as 1e39, is an error, but Infinity and NaN are
  // passed on as they are.
  if (std::isfinite(d) && std::fabs(d) > static_cast<double>(std::numeric_limits<float>::max())) {
    throw DecodingError::dataCorrupted(codingPath_, "Parsed JSON number <" + value_->dump() +
                                                        "> does not fit in Float.");
  }
  return static_cast<float>(d);
}

bool JsonReader::asBool() const {
  requireNotNull("Bool");
  if (!value_->is_boolean()) throw typeMismatch("Bool");
  return value_->get<bool>();
}

std::string JsonReader::asString() const {
  requireNotNull("String");
  if (!value_->is_string()) throw typeMismatch("String");
  return value_->get<std::string>();
}

int JsonDecodable<int>::decode(const JsonReader& r) {
  auto v = r.asInt64();
  // asInt64() has already refused whatever exceeds 64 bits; this narrows further, so 3000000000
  // fails here.
  if (v < std::numeric_limits<int>::min() || v > std::numeric_limits<int>::max()) {
    throw DecodingError::dataCorrupted(r.codingPath(), "Parsed JSON number does not fit in Int32.");
  }
  return static_cast<int>(v);
}

// The size is compared with the limit before any memory is reserved for the content; a file of
// exactly limit bytes is accepted.
std::string readFileBytes(const std::string& path, std::size_t limit) {
  // Binary mode keeps line ends untranslated, so the size from tellg() matches the bytes read.
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("The file \"" + path + "\" couldn't be opened.");
  in.seekg(0, std::ios::end);
  auto size = in.tellg();
  if (size < 0) throw std::runtime_error("The file \"" + path + "\" couldn't be read.");
  if (static_cast<std::size_t>(size) > limit) {
    throw std::runtime_error("The file \"" + path + "\" is larger than " + std::to_string(limit) +
                             " bytes.");
  }
  in.seekg(0, std::ios::beg);
  std::string bytes(static_cast<std::size_t>(size), '\0');
  in.read(bytes.data(), size);
  // A read that ends early sets the fail state, so a file that shrank in the meantime throws
  // instead of returning a tail of zero bytes.
  if (!in) throw std::runtime_error("The file \"" + path + "\" couldn't be read.");
  return bytes;
}

}  // namespace lm
