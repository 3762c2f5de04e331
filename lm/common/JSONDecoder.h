#pragma once
// Reading the JSON files of a model folder ("config.json", "generation_config.json", ...).
//
//   auto config = lm::JSONDecoder::json5().decode<BaseConfiguration>(bytes);
//
// The reader accepts JSON5 (comments, trailing commas, unquoted keys, single-quoted strings,
// hexadecimal numbers, Infinity/NaN, ...) and turns the text into an nlohmann::json document.
// Records are then decoded through a JsonReader, which remembers the coding path of the value
// it stands on, so that every DecodingError names the key path of the offending value.
//
// A record type T is decodable when it has `static T decode(const JsonReader&)`; integers,
// floats, booleans, strings, vectors and maps of decodable values are built in. Keys are
// matched exactly as written; no key conversion takes place.
//
// Threading: a JSONDecoder is a plain value; make a new one per file.

#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

namespace lm {

// A failure to decode a value, with the path of keys (and "Index N" for list positions) that
// leads to it.
class DecodingError : public std::runtime_error {
 public:
  enum class Kind { typeMismatch, valueNotFound, keyNotFound, dataCorrupted };

  DecodingError(Kind kind, std::vector<std::string> codingPath, std::string debugDescription);

  static DecodingError typeMismatch(std::vector<std::string> codingPath,
                                    const std::string& expectedType,
                                    const std::string& description = {});
  static DecodingError valueNotFound(std::vector<std::string> codingPath,
                                     const std::string& expectedType);
  // `codingPath` is the path of the object that lacks `key`.
  static DecodingError keyNotFound(std::vector<std::string> codingPath, const std::string& key);
  static DecodingError dataCorrupted(std::vector<std::string> codingPath,
                                     const std::string& description);

  Kind kind() const { return kind_; }
  const std::vector<std::string>& codingPath() const { return codingPath_; }
  // For keyNotFound, the missing key; empty otherwise.
  const std::string& missingKey() const { return missingKey_; }
  const std::string& debugDescription() const { return debugDescription_; }

 private:
  Kind kind_;
  std::vector<std::string> codingPath_;
  std::string missingKey_;
  std::string debugDescription_;
};

// Parses JSON5 text. Nesting deeper than 256 levels and malformed text fail with
// DecodingError::dataCorrupted at the empty coding path.
nlohmann::json parseJson5(std::string_view text);

class JsonReader;

template <class T>
struct JsonDecodable;  // specialised below for built-in types; records use T::decode

// A read position in a decoded document: a value and the coding path that leads to it.
class JsonReader {
 public:
  JsonReader(const nlohmann::json& value, std::vector<std::string> codingPath = {})
      : value_(&value), codingPath_(std::move(codingPath)) {}

  const nlohmann::json& value() const { return *value_; }
  const std::vector<std::string>& codingPath() const { return codingPath_; }

  bool isNull() const { return value_->is_null(); }
  bool isObject() const { return value_->is_object(); }
  bool isArray() const { return value_->is_array(); }

  // Whether the object holds `key` (with any value, null included).
  bool contains(const std::string& key) const;
  // The object's keys, in file order of the parsed document (nlohmann keeps them sorted).
  std::vector<std::string> keys() const;

  // The value under `key`. A missing key is keyNotFound; this reader not being an object is
  // typeMismatch.
  JsonReader operator[](const std::string& key) const;
  // The list element at `index` (the reader must be a list).
  JsonReader at(std::size_t index) const;
  std::size_t size() const;

  // Decodes this value as T; null is valueNotFound.
  template <class T>
  T decode() const {
    if constexpr (requires { T::decode(*this); }) {
      return T::decode(*this);
    } else {
      return JsonDecodable<T>::decode(*this);
    }
  }

  // Decodes the value under `key`: missing is keyNotFound, null is valueNotFound.
  template <class T>
  T require(const std::string& key) const {
    return (*this)[key].template decode<T>();
  }

  // Decodes the value under `key` when present and not null; none otherwise.
  template <class T>
  std::optional<T> optional(const std::string& key) const {
    if (!contains(key)) return std::nullopt;
    auto child = (*this)[key];
    if (child.isNull()) return std::nullopt;
    return child.template decode<T>();
  }

  // `optional(key)` with a fallback.
  template <class T>
  T value(const std::string& key, T fallback) const {
    auto v = optional<T>(key);
    return v ? std::move(*v) : std::move(fallback);
  }

  // Scalars. Integers accept any JSON number whose value is an exact integer in range; floats
  // accept any number; no conversion between numbers, booleans and strings takes place.
  std::int64_t asInt64() const;
  double asDouble() const;
  float asFloat() const;
  bool asBool() const;
  std::string asString() const;

  DecodingError typeMismatch(const std::string& expectedType) const;

 private:
  void requireNotNull(const std::string& expectedType) const;

  const nlohmann::json* value_;
  std::vector<std::string> codingPath_;
};

template <>
struct JsonDecodable<std::int64_t> {
  static std::int64_t decode(const JsonReader& r) { return r.asInt64(); }
};
template <>
struct JsonDecodable<int> {
  static int decode(const JsonReader& r);
};
template <>
struct JsonDecodable<double> {
  static double decode(const JsonReader& r) { return r.asDouble(); }
};
template <>
struct JsonDecodable<float> {
  static float decode(const JsonReader& r) { return r.asFloat(); }
};
template <>
struct JsonDecodable<bool> {
  static bool decode(const JsonReader& r) { return r.asBool(); }
};
template <>
struct JsonDecodable<std::string> {
  static std::string decode(const JsonReader& r) { return r.asString(); }
};
template <class T>
struct JsonDecodable<std::vector<T>> {
  static std::vector<T> decode(const JsonReader& r) {
    if (r.isNull()) throw DecodingError::valueNotFound(r.codingPath(), "Array");
    if (!r.isArray()) throw r.typeMismatch("Array");
    std::vector<T> out;
    out.reserve(r.size());
    for (std::size_t i = 0; i < r.size(); ++i) out.push_back(r.at(i).template decode<T>());
    return out;
  }
};
template <class T>
struct JsonDecodable<std::map<std::string, T>> {
  static std::map<std::string, T> decode(const JsonReader& r) {
    if (r.isNull()) throw DecodingError::valueNotFound(r.codingPath(), "Dictionary");
    if (!r.isObject()) throw r.typeMismatch("Dictionary");
    std::map<std::string, T> out;
    for (const auto& key : r.keys()) out.emplace(key, r[key].template decode<T>());
    return out;
  }
};
template <class T>
struct JsonDecodable<std::optional<T>> {
  static std::optional<T> decode(const JsonReader& r) {
    if (r.isNull()) return std::nullopt;
    return r.template decode<T>();
  }
};

// The JSON5-accepting reader with which every configuration file of a model folder is read.
class JSONDecoder {
 public:
  // A new reader that accepts JSON5; every other option stays at its default.
  static JSONDecoder json5() { return JSONDecoder(); }

  nlohmann::json parse(std::string_view bytes) const { return parseJson5(bytes); }

  template <class T>
  T decode(std::string_view bytes) const {
    auto document = parse(bytes);
    return JsonReader(document).template decode<T>();
  }
};

// Reads a whole file as bytes; files larger than `limit` bytes are refused with
// std::runtime_error, as is a file that cannot be opened.
std::string readFileBytes(const std::string& path, std::size_t limit = 64u << 20);

}  // namespace lm
