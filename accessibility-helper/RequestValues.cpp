#include "accessibility-helper/RequestValues.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <locale.h>

namespace orvek {

const nlohmann::json* member(const nlohmann::json& request, const char* key) {
  if (!request.is_object()) return nullptr;
  auto it = request.find(key);
  if (it == request.end() || it->is_null()) return nullptr;
  return &*it;
}

std::int64_t saturatingInteger(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 9223372036854775808.0) return INT64_MAX;
  if (v <= -9223372036854775808.0) return INT64_MIN;
  return static_cast<std::int64_t>(v);
}

bool parseInteger(const std::string& s, std::int64_t& out) {
  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  if (i == s.size()) return false;
  std::uint64_t magnitude = 0;
  const std::uint64_t limit = negative ? 9223372036854775808ull : 9223372036854775807ull;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    std::uint64_t d = static_cast<std::uint64_t>(s[i] - '0');
    if (magnitude > (limit - d) / 10) return false;
    magnitude = magnitude * 10 + d;
  }
  out = negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
  return true;
}

std::int64_t integer(const nlohmann::json* value, std::int64_t def, std::int64_t minimum,
                     std::int64_t maximum) {
  std::int64_t result = def;
  if (value) {
    if (value->is_boolean()) {
      result = value->get<bool>() ? 1 : 0;
    } else if (value->is_number_integer()) {
      result = value->get<std::int64_t>();
    } else if (value->is_number_unsigned()) {
      auto u = value->get<std::uint64_t>();
      result = u > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(u);
    } else if (value->is_number_float()) {
      result = saturatingInteger(value->get<double>());
    } else if (value->is_string()) {
      std::int64_t parsed;
      if (parseInteger(value->get<std::string>(), parsed)) result = parsed;
    }
  }
  result = std::max(result, minimum);
  return std::min(result, maximum);
}

bool parseDouble(const std::string& s, double& out) {
  if (s.empty() || std::isspace(static_cast<unsigned char>(s[0]))) return false;
  static locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  char* end = nullptr;
  errno = 0;
  double v = strtod_l(s.c_str(), &end, c);
  if (end != s.c_str() + s.size()) return false;
  out = v;
  return true;
}

double number(const nlohmann::json* value, double def, double minimum, double maximum) {
  double result = def;
  if (value) {
    if (value->is_number()) {
      result = value->get<double>();
    } else if (value->is_string()) {
      double parsed;
      if (parseDouble(value->get<std::string>(), parsed)) result = parsed;
    }
  }
  if (!std::isfinite(result)) return def;
  result = std::max(result, minimum);
  return std::min(result, maximum);
}

bool boolean(const nlohmann::json* value, bool def) {
  if (!value) return def;
  if (value->is_boolean()) return value->get<bool>();
  if (value->is_number()) return value->get<double>() != 0;
  if (value->is_string()) {
    std::string s = value->get<std::string>();
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    if (s == "true" || s == "yes" || s == "1") return true;
    if (s == "false" || s == "no" || s == "0") return false;
  }
  return def;
}

std::vector<std::string> strings(const nlohmann::json* value) {
  std::vector<std::string> out;
  if (!value) return out;
  if (value->is_string()) {
    if (!value->get_ref<const std::string&>().empty()) out.push_back(value->get<std::string>());
  } else if (value->is_array()) {
    for (const auto& m : *value)
      if (m.is_string() && !m.get_ref<const std::string&>().empty()) out.push_back(m.get<std::string>());
  }
  return out;
}

}  // namespace orvek
