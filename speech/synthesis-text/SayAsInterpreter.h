#pragma once
// The readings of an SSML say-as element: spelled characters, cardinal and ordinal numbers,
// digits, dates, clock times and durations, telephone numbers and fractions.
//
//   SayAsInterpreter::interpret("12/25/2024", "date", std::nullopt);
//   // "December twenty-fifth twenty twenty-four"
//
// Never fails: a reading that cannot read its text gives the trimmed text back, an unknown kind
// the content untouched. Stateless; safe from any thread.

#include <cstdint>
#include <optional>
#include <string>

namespace kelmora {

class SayAsInterpreter {
 public:
  SayAsInterpreter() = delete;
  static std::string interpret(const std::string& content, const std::string& interpretAs,
                               const std::optional<std::string>& format);
  // The ordinal word of n ("first", "twenty-first", "one hundred twelfth").
  static std::string ordinalWord(std::int64_t n);
  static std::string interpretYear(std::int64_t year);
};

}  // namespace kelmora
