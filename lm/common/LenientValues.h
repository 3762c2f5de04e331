#pragma once
// Values of model-folder JSON files that may hold more than one JSON type.
//
//   StringOrNumber: free-form configuration entries ("rope_scaling" values and the like).
//   IntOrIntArray:  end-of-sequence ids, a single integer or a list.
//   GenerationConfigFile: the record of "generation_config.json".
//   toolResult(v):  the text form of a tool's result (keys in snake case).

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "lm/common/JSONDecoder.h"

namespace lm {

class StringOrNumber {
 public:
  enum class Case { string, int_, float_, ints, floats, bool_ };

  static StringOrNumber string(std::string v) { return StringOrNumber(std::move(v)); }
  static StringOrNumber int_(std::int64_t v) { return StringOrNumber(v); }
  static StringOrNumber float_(float v) { return StringOrNumber(v); }
  static StringOrNumber ints(std::vector<std::int64_t> v) { return StringOrNumber(std::move(v)); }
  static StringOrNumber floats(std::vector<float> v) { return StringOrNumber(std::move(v)); }
  static StringOrNumber bool_(bool v) { return StringOrNumber(Bool{v}); }

  Case kind() const { return static_cast<Case>(value_.index()); }
  const std::string* stringValue() const { return std::get_if<std::string>(&value_); }

  // Tries, in order: integer, float, list of integers, list of floats, boolean, string. The
  // error of the final string attempt is the result when none reads.
  static StringOrNumber decode(const JsonReader& reader);
  nlohmann::json encode() const;

  std::optional<std::int64_t> asInt() const;
  std::optional<std::vector<std::int64_t>> asInts() const;
  std::optional<float> asFloat() const;
  std::optional<std::vector<float>> asFloats() const;

  bool operator==(const StringOrNumber& other) const = default;

 private:
  struct Bool {
    bool value;
    bool operator==(const Bool&) const = default;
  };
  using Storage =
      std::variant<std::string, std::int64_t, float, std::vector<std::int64_t>, std::vector<float>, Bool>;
  explicit StringOrNumber(Storage v) : value_(std::move(v)) {}
  Storage value_;
};

struct IntOrIntArray {
  std::vector<std::int64_t> values;

  IntOrIntArray() = default;
  explicit IntOrIntArray(std::int64_t value) : values{value} {}
  explicit IntOrIntArray(std::vector<std::int64_t> v) : values(std::move(v)) {}

  // A list of integers, else a single integer, else typeMismatch "Expected Int or [Int]".
  static IntOrIntArray decode(const JsonReader& reader);
  // One element is written as a single integer; any other count as a list.
  nlohmann::json encode() const;

  bool operator==(const IntOrIntArray&) const = default;
};

struct GenerationConfigFile {
  std::optional<IntOrIntArray> eosTokenIds;  // "eos_token_id"

  static GenerationConfigFile decode(const JsonReader& reader);
  nlohmann::json encode() const;
};

// "maxTokens" -> "max_tokens".
std::string snakeCaseKey(const std::string& key);

// The text form of a tool's result: the value's JSON with every object key converted from
// lower camel case to snake case. `encode` gives the value's JSON; any failure gives "{}".
template <class F>
  requires std::invocable<F>
std::string toolResult(F&& encode) noexcept;
// The same for a value already in JSON form.
std::string toolResult(const nlohmann::json& value) noexcept;

namespace detail {
nlohmann::json snakeCaseKeys(const nlohmann::json& value);
bool isValidUtf8(const std::string& text);
}  // namespace detail

template <class F>
  requires std::invocable<F>
std::string toolResult(F&& encode) noexcept {
  try {
    nlohmann::json value = std::forward<F>(encode)();
    std::string text = detail::snakeCaseKeys(value).dump();
    if (!detail::isValidUtf8(text)) return "{}";
    return text;
  } catch (...) {
    return "{}";
  }
}

}  // namespace lm
