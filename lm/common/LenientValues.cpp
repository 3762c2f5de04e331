/*
 * Reads JSON values whose type varies between model folders, and turns tool results into
 * snake-case JSON text. Decoding tries one type after another and takes the first that reads, so
 * the order of attempts decides which case a value lands in. The as... accessors then convert
 * between the stored cases, giving nullopt where a conversion is not offered. The tool-result path
 * renames keys recursively, dumps the JSON and checks the bytes as UTF-8.
 */
#include "lm/common/LenientValues.h"

#include <cctype>

namespace lm {

// Only DecodingError moves on to the next attempt; any other exception leaves the function.
// Integers come before floats at both levels, so [1, 2] is stored as ints, while [1, 2.5] fails as
// a list of integers and is stored as floats.
StringOrNumber StringOrNumber::decode(const JsonReader& reader) {
  try {
    return int_(reader.asInt64());
  } catch (const DecodingError&) {
  }
  try {
    return float_(reader.asFloat());
  } catch (const DecodingError&) {
  }
  try {
    return ints(reader.decode<std::vector<std::int64_t>>());
  } catch (const DecodingError&) {
  }
  try {
    return floats(reader.decode<std::vector<float>>());
  } catch (const DecodingError&) {
  }
  try {
    return bool_(reader.asBool());
  } catch (const DecodingError&) {
  }
  return string(reader.asString());
}

nlohmann::json StringOrNumber::encode() const {
  // kind() is the variant's index cast to Case, so the enumerators must stay in the same order as
  // the alternatives of Storage. Otherwise std::get here would ask for the wrong type and throw.
  switch (kind()) {
    case Case::string: return std::get<std::string>(value_);
    case Case::int_: return std::get<std::int64_t>(value_);
    case Case::float_: return std::get<float>(value_);
    case Case::ints: return std::get<std::vector<std::int64_t>>(value_);
    case Case::floats: return std::get<std::vector<float>>(value_);
    case Case::bool_: return std::get<Bool>(value_).value;
  }
  return nullptr;
}

// A float is never truncated to an integer: it gives nullopt. A list counts only when it is a list
// of integers with exactly one element, so [7] gives 7 and [7, 8] gives nullopt.
std::optional<std::int64_t> StringOrNumber::asInt() const {
  switch (kind()) {
    case Case::int_: return std::get<std::int64_t>(value_);
    case Case::ints: {
      const auto& v = std::get<std::vector<std::int64_t>>(value_);
      if (v.size() == 1) return v[0];
      return std::nullopt;
    }
    case Case::bool_: return std::get<Bool>(value_).value ? 1 : 0;
    default: return std::nullopt;
  }
}

// A single integer is wrapped, so 7 gives [7]. A boolean gives nullopt here, although asInt turns
// it into 0 or 1.
std::optional<std::vector<std::int64_t>> StringOrNumber::asInts() const {
  switch (kind()) {
    case Case::int_: return std::vector<std::int64_t>{std::get<std::int64_t>(value_)};
    case Case::ints: return std::get<std::vector<std::int64_t>>(value_);
    default: return std::nullopt;
  }
}

std::optional<float> StringOrNumber::asFloat() const {
  switch (kind()) {
    // Integers beyond 2^24 may be rounded, because a float holds 24 significant bits: 16777217
    // becomes 16777216.
    case Case::int_: return static_cast<float>(std::get<std::int64_t>(value_));
    case Case::float_: return std::get<float>(value_);
    case Case::ints: {
      const auto& v = std::get<std::vector<std::int64_t>>(value_);
      if (v.size() == 1) return static_cast<float>(v[0]);
      return std::nullopt;
    }
    case Case::floats: {
      const auto& v = std::get<std::vector<float>>(value_);
      if (v.size() == 1) return v[0];
      return std::nullopt;
    }
    case Case::bool_: return std::get<Bool>(value_).value ? 1.0f : 0.0f;
    default: return std::nullopt;
  }
}

std::optional<std::vector<float>> StringOrNumber::asFloats() const {
  switch (kind()) {
    case Case::int_: return std::vector<float>{static_cast<float>(std::get<std::int64_t>(value_))};
    case Case::float_: return std::vector<float>{std::get<float>(value_)};
    case Case::ints: {
      std::vector<float> out;
      for (auto v : std::get<std::vector<std::int64_t>>(value_)) out.push_back(static_cast<float>(v));
      return out;
    }
    case Case::floats: return std::get<std::vector<float>>(value_);
    case Case::bool_: return std::vector<float>{std::get<Bool>(value_).value ? 1.0f : 0.0f};
    default: return std::nullopt;
  }
}

IntOrIntArray IntOrIntArray::decode(const JsonReader& reader) {
  try {
    return IntOrIntArray(reader.decode<std::vector<std::int64_t>>());
  } catch (const DecodingError&) {
  }
  try {
    return IntOrIntArray(reader.asInt64());
  } catch (const DecodingError&) {
  }
  throw DecodingError::typeMismatch(reader.codingPath(), "IntOrIntArray", "Expected Int or [Int]");
}

nlohmann::json IntOrIntArray::encode() const {
  // The single and the one-element list forms look alike once decoded, so a file's [5] is written
  // back as 5.
  if (values.size() == 1) return values[0];
  return nlohmann::json(values);
}

GenerationConfigFile GenerationConfigFile::decode(const JsonReader& reader) {
  GenerationConfigFile file;
  file.eosTokenIds = reader.optional<IntOrIntArray>("eos_token_id");
  return file;
}

nlohmann::json GenerationConfigFile::encode() const {
  nlohmann::json out = nlohmann::json::object();
  // The key is left out when no ids were read, so such a record encodes as {}.
  if (eosTokenIds) out["eos_token_id"] = eosTokenIds->encode();
  return out;
}

std::string snakeCaseKey(const std::string& key) {
  // Words start at an upper-case letter that follows a lower-case one, and at the last
  // upper-case letter of a run that is followed by a lower-case one ("myURLValue" ->
  // "my_url_value"). Leading and trailing underscores are kept as they are.
  if (key.empty()) return key;
  std::size_t first = key.find_first_not_of('_');
  // A key made only of underscores has no words to split. From here on, first and last bound a
  // non-empty core.
  if (first == std::string::npos) return key;
  std::size_t last = key.find_last_not_of('_');
  std::string core = key.substr(first, last - first + 1);
  std::string out;
  auto isUpper = [](char c) { return std::isupper(static_cast<unsigned char>(c)) != 0; };
  auto isLower = [](char c) { return std::islower(static_cast<unsigned char>(c)) != 0; };
  for (std::size_t i = 0; i < core.size(); ++i) {
    char c = core[i];
    if (i > 0 && isUpper(c)) {
      // Despite its name, prevLower is true for any character that is not upper case, digits
      // included: "top2K" becomes "top2_k". In "myURLValue" the U is split off by prevLower and
      // the V by nextLower, while R and L meet neither test.
      bool prevLower = !isUpper(core[i - 1]);
      bool nextLower = i + 1 < core.size() && isLower(core[i + 1]);
      if (prevLower || nextLower) out += '_';
    }
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return key.substr(0, first) + out + key.substr(last + 1);
}

std::string toolResult(const nlohmann::json& value) noexcept {
  // The value is copied inside the callable, which the template runs within its try block. A
  // failed copy therefore yields "{}" instead of escaping this noexcept function.
  return toolResult([&] { return value; });
}

namespace detail {

nlohmann::json snakeCaseKeys(const nlohmann::json& value) {
  if (value.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    // Keys that become equal share one entry and the later one wins. Objects iterate in sorted key
    // order, so {"maxTokens": 1, "max_tokens": 2} becomes {"max_tokens": 2}. String values are not
    // renamed.
    for (auto it = value.begin(); it != value.end(); ++it) out[snakeCaseKey(it.key())] = snakeCaseKeys(it.value());
    return out;
  }
  if (value.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& v : value) out.push_back(snakeCaseKeys(v));
    return out;
  }
  return value;
}

bool isValidUtf8(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    // The lead byte's high bits give the sequence length: 0xC3 >> 5 is 6, so two bytes. A
    // continuation byte in lead position, such as 0x80, matches no pattern and gives 0, which is
    // refused below together with a sequence cut off by the end of the text.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (n == 0 || i + n > text.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) >> 6) != 0x2) return false;
    }
    i += n;
  }
  return true;
}

}  // namespace detail

}  // namespace lm
