#pragma once
// Number parsing for the tools' command-line flags: the whole text must be one number of the
// requested type. A bad value goes to the tool's `usage`, which prints the problem and exits
// (it never returns).

#include <charconv>
#include <string>
#include <system_error>

namespace kelmora::tools {

using UsageFunction = void (*)(const std::string& problem);

// `text` as a number of type T; anything else is the usage error
// "<option> needs a number, got '<text>'".
template <class T>
T parseNumber(const std::string& option, const std::string& text, UsageFunction usage) {
  T v{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) usage(option + " needs a number, got '" + text + "'");
  return v;
}

}  // namespace kelmora::tools
