#pragma once
// Readers of request keys with defaults and bounds. A missing key (nullptr) and JSON null both
// count as absent. Numbers saturate to the 64-bit range before they are clamped, so a request
// value such as 1e300 reads as the upper bound rather than as an undefined conversion.

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace orvek {

// The member `key` of `request`, or nullptr (also when `request` is not an object).
const nlohmann::json* member(const nlohmann::json& request, const char* key);

// A number or boolean gives its integer value (fraction dropped); a string its value when the
// whole string is a base-10 integer with an optional sign that fits in 64 bits; else the default.
// The result, the default included, is raised to `minimum`, then lowered to `maximum`.
std::int64_t integer(const nlohmann::json* value, std::int64_t defaultValue, std::int64_t minimum,
                     std::int64_t maximum);
// A number, or a string that is wholly a C-locale floating-point literal without leading white
// space; a finite result is clamped, a non-finite one replaced by the default unclamped.
double number(const nlohmann::json* value, double defaultValue, double minimum, double maximum);
// A boolean; a number (zero is false); "true"/"yes"/"1", "false"/"no"/"0" in any case.
bool boolean(const nlohmann::json* value, bool defaultValue);
// A non-empty string as a one-element list; the non-empty strings of an array, in order.
std::vector<std::string> strings(const nlohmann::json* value);

// The whole of `text` as a base-10 integer with an optional leading sign, within 64 bits.
bool parseInteger(const std::string& text, std::int64_t& out);
// The whole of `text`, without leading white space, as a C-locale floating-point literal.
bool parseDouble(const std::string& text, double& out);
// A double saturated to the 64-bit integer range (fraction dropped; NaN gives 0).
std::int64_t saturatingInteger(double value);

}  // namespace orvek
