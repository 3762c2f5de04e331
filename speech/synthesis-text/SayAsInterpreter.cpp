/*
 * Turns the content of a say-as element into English words: interpret picks one reader by the
 * requested kind. The readers take integers from the text with parseInteger and build phrases from
 * words, ordinalWord and interpretYear, which rest on spellOut. The number, date, time and
 * fraction readers give their text back when it doesn't fit the pattern they expect. The patterns
 * and word tables are constants built once, and nothing else outlives a call.
 */
#include "speech/synthesis-text/SayAsInterpreter.h"

#include <algorithm>
#include <array>
#include <vector>

#include "speech/synthesis-text/TtsPreprocessingResult.h"
#include "speech/synthesis-text/TtsUnicode.h"

namespace kelmora {

using namespace tts;

namespace {

// Indexed by the number itself, 1 to 19; slot 0 is a filler that ordinalWord's range check keeps
// out of reach.
const std::array<const char*, 20> ordinalWords = {
    "",        "first",    "second",  "third",      "fourth",     "fifth",     "sixth",
    "seventh", "eighth",   "ninth",   "tenth",      "eleventh",   "twelfth",   "thirteenth",
    "fourteenth", "fifteenth", "sixteenth", "seventeenth", "eighteenth", "nineteenth"};

// Indexed by the month number; slot 0 is a filler, and formatDate checks for 1 to 12 before it
// looks here.
const std::array<const char*, 13> monthNames = {"",     "January", "February", "March",     "April",
                                                "May",  "June",    "July",     "August",    "September",
                                                "October", "November", "December"};

const icu::RegexPattern& digitPattern() {
  static const auto p = compile("\\d+");
  return *p;
}
const icu::RegexPattern& minutePattern() {
  static const auto p = compile("(\\d+)'");
  return *p;
}
const icu::RegexPattern& secondPattern() {
  static const auto p = compile("(\\d+)\\\"");
  return *p;
}

bool endsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Drops grouping before parsing: "1,234" becomes "1234". A kept hyphen lets "-5" stay negative,
// but "5-10" then stays as it is, parseInteger refuses it, and interpretCardinal returns its text.
std::string numberCharacters(const std::string& text, bool keepHyphen) {
  std::string out;
  for (const std::string& c : characters(text))
    if (isNumber(c) || (keepHyphen && c == "-")) out += c;
  return out;
}

// Digits stand in when spellOut gives nothing, so a phrase built from this has no hole.
std::string words(std::int64_t n) { return spellOut(n).value_or(std::to_string(n)); }

// Rewrites the end of a cardinal: 112 comes as "one hundred twelve" and leaves as "one hundred
// twelfth". The teens go by the last two digits and must be tested first, or 112 would fall under
// the digit 2 and become "one hundred twelveth".
std::string addOrdinalSuffix(const std::string& w, std::int64_t n) {
  const std::int64_t mod100 = ((n % 100) + 100) % 100;
  if (mod100 == 11 && endsWith(w, "eleven")) return w.substr(0, w.size() - 6) + "eleventh";
  if (mod100 == 12 && endsWith(w, "twelve")) return w.substr(0, w.size() - 6) + "twelfth";
  if (mod100 == 13 && endsWith(w, "thirteen")) return w.substr(0, w.size() - 8) + "thirteenth";
  if (mod100 >= 11 && mod100 <= 13) return w + "th";
  struct Ending { const char* from; const char* to; };
  // The slot is the last digit. Slot 0 covers the tens ("forty" gives "fortieth"); the empty slots
  // 4, 6 and 7, and words with another ending such as "one hundred", take a plain "th".
  static const std::array<Ending, 10> endings = {{{"y", "ieth"}, {"one", "first"}, {"two", "second"},
                                                  {"three", "third"}, {nullptr, nullptr}, {"five", "fifth"},
                                                  {nullptr, nullptr}, {nullptr, nullptr}, {"eight", "eighth"},
                                                  {"nine", "ninth"}}};
  const Ending& e = endings[static_cast<std::size_t>(((n % 10) + 10) % 10)];
  if (e.from && endsWith(w, e.from)) return w.substr(0, w.size() - std::string(e.from).size()) + e.to;
  return w + "th";
}

std::string interpretCharacters(const std::string& text) {
  std::string out;
  bool first = true;
  for (const std::string& c : characters(text)) {
    if (!first) out += ' ';
    out += c;
    first = false;
  }
  return out;
}

std::string interpretCardinal(const std::string& text) {
  const auto n = parseInteger(numberCharacters(text, true));
  if (!n) return text;
  return spellOut(*n).value_or(text);
}

std::string interpretOrdinal(const std::string& text) {
  const auto n = parseInteger(numberCharacters(text, false));
  return n ? SayAsInterpreter::ordinalWord(*n) : text;
}

// Picks the numbers by position as the format orders them; unlisted formats are read as month,
// day, year. Too few numbers or a month outside 1 to 12 gives an empty string, which interpretDate
// takes as unreadable. "2024-03-05" with "ymd" gives "twenty twenty-four March fifth".
std::string formatDate(const std::vector<std::int64_t>& c, const std::string& format) {
  auto month = [](std::int64_t m) -> std::optional<std::string> {
    if (m < 1 || m > 12) return std::nullopt;
    return std::string(monthNames[static_cast<std::size_t>(m)]);
  };
  auto join = [](std::initializer_list<std::optional<std::string>> parts) -> std::string {
    std::string out;
    for (const auto& p : parts) {
      if (!p) return "";
      if (!out.empty()) out += ' ';
      out += *p;
    }
    return out;
  };
  auto ord = [](std::int64_t d) { return std::optional<std::string>(SayAsInterpreter::ordinalWord(d)); };
  auto year = [](std::int64_t y) { return std::optional<std::string>(SayAsInterpreter::interpretYear(y)); };
  if (format == "dmy") return c.size() < 3 ? "" : join({ord(c[0]), month(c[1]), year(c[2])});
  if (format == "ymd") return c.size() < 3 ? "" : join({year(c[0]), month(c[1]), ord(c[2])});
  if (format == "md") return c.size() < 2 ? "" : join({month(c[0]), ord(c[1])});
  if (format == "dm") return c.size() < 2 ? "" : join({ord(c[0]), month(c[1])});
  if (format == "y") return c.empty() ? "" : join({year(c[0])});
  if (format == "m") return c.empty() ? "" : join({month(c[0])});
  if (format == "d") return c.empty() ? "" : join({ord(c[0])});
  return c.size() < 3 ? "" : join({month(c[0]), ord(c[1]), year(c[2])});
}

std::string interpretDate(const std::string& text, const std::optional<std::string>& format) {
  std::vector<std::int64_t> components;
  // Used for its visits alone: the callback collects the numbers and the returned text is ignored.
  // A digit run too long for 64 bits is skipped, which moves the later numbers up a place.
  replaceMatches(digitPattern(), text, [&](const RegexMatch& m) -> std::optional<std::string> {
    if (const auto n = parseInteger(m.group(0))) components.push_back(*n);
    return std::nullopt;
  });
  // replaceMatches visits last to first.
  std::reverse(components.begin(), components.end());
  if (components.empty()) return text;
  const std::string words = formatDate(components, format ? lowercased(*format) : "mdy");
  return words.empty() ? text : words;
}

// Minutes are digits right before ', seconds digits right before ". A missing or zero part goes
// unspoken: 1'30" gives "one minute thirty seconds", and with both at zero the text comes back.
std::string interpretDuration(const std::string& text) {
  auto read = [&](const icu::RegexPattern& p) -> std::int64_t {
    const auto g = firstMatchGroup(p, text, 1);
    const auto n = g ? parseInteger(*g) : std::nullopt;
    return n.value_or(0);
  };
  const std::int64_t minutes = read(minutePattern()), seconds = read(secondPattern());
  std::string out;
  if (minutes >= 1) out = words(minutes) + (minutes == 1 ? " minute" : " minutes");
  if (seconds >= 1) out += (out.empty() ? "" : " ") + words(seconds) + (seconds == 1 ? " second" : " seconds");
  return out.empty() ? text : out;
}

// Needs two numbers; a piece such as "30 pm" isn't an integer and is dropped, so "5:30 pm" comes
// back unchanged. Numbers after the second are ignored. "10:05" gives "ten oh five", "9:00" gives
// "nine o'clock".
std::string interpretClockTime(const std::string& text) {
  std::vector<std::int64_t> numbers;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t colon = text.find(':', start);
    const std::string piece = text.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (!piece.empty())
      if (const auto n = parseInteger(trimSpacesAndTabs(piece))) numbers.push_back(*n);
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  if (numbers.size() < 2) return text;
  const std::int64_t h = numbers[0], m = numbers[1];
  if (m == 0) return words(h) + " o'clock";
  if (m >= 1 && m <= 9) return words(h) + " oh " + words(m);
  return words(h) + " " + words(m);
}

std::string interpretTime(const std::string& text) {
  if (text.find('\'') != std::string::npos || text.find('"') != std::string::npos) return interpretDuration(text);
  if (text.find(':') != std::string::npos) return interpretClockTime(text);
  return text;
}

// Halves and quarters have their own words; other denominators use the ordinal, with an "s" unless
// the numerator is 1: "2/3" gives "two thirds". A denominator below 1 is refused.
std::optional<std::string> parseFractionPart(const std::string& text) {
  const auto pieces = splitDroppingEmpty(text, '/');
  if (pieces.size() != 2) return std::nullopt;
  const auto n = parseInteger(trimSpacesAndTabs(pieces[0]));
  const auto d = parseInteger(trimSpacesAndTabs(pieces[1]));
  if (!n || !d || *d < 1) return std::nullopt;
  if (*d == 2) return *n == 1 ? "one half" : words(*n) + " halves";
  if (*d == 4) return *n == 1 ? "one quarter" : words(*n) + " quarters";
  if (*n == 1) return words(1) + " " + SayAsInterpreter::ordinalWord(*d);
  return words(*n) + " " + SayAsInterpreter::ordinalWord(*d) + "s";
}

std::string interpretFraction(const std::string& text) {
  // Lets "1+1/2" and "1 1/2" take the same path to "one and one half". The last attempt below uses
  // the untouched text, so "1 / 2", which splits into three pieces here, still reads as "one
  // half".
  std::string spaced = text;
  for (char& c : spaced)
    if (c == '+') c = ' ';
  const auto pieces = splitDroppingEmpty(spaced, ' ');
  if (pieces.size() == 2)
    if (const auto w = parseInteger(pieces[0]))
      if (const auto part = parseFractionPart(pieces[1])) return words(*w) + " and " + *part;
  return parseFractionPart(text).value_or(text);
}

}  // namespace

std::string SayAsInterpreter::ordinalWord(std::int64_t n) {
  if (n >= 1 && n <= 19) return ordinalWords[static_cast<std::size_t>(n)];
  const auto w = spellOut(n);
  if (!w) return std::to_string(n) + "th";
  return addOrdinalSuffix(*w, n);
}

// Reads most four-digit years in pairs: 1984 gives "nineteen eighty-four", 1905 "nineteen oh
// five", 1900 "nineteen hundred". 2000 to 2009 are said as "two thousand" and the rest, while 2010
// is "twenty ten". Years outside 1000 to 9999 are read as plain cardinals.
std::string SayAsInterpreter::interpretYear(std::int64_t y) {
  if (y < 1000 || y > 9999) return words(y);
  const std::int64_t rest = y % 100;
  if (rest == 0) return y == 2000 ? "two thousand" : words(y / 100) + " hundred";
  if (y >= 2001 && y <= 2009) return "two thousand " + words(rest);
  if (rest >= 10) return words(y / 100) + " " + words(rest);
  return words(y / 100) + " oh " + words(rest);
}

std::string SayAsInterpreter::interpret(const std::string& content, const std::string& interpretAs,
                                        const std::optional<std::string>& format) {
  const std::string kind = trimSpacesAndTabs(lowercased(interpretAs));
  const std::string text = trimSpacesAndTabs(content);
  if (kind == "characters" || kind == "spell-out") return interpretCharacters(text);
  if (kind == "cardinal" || kind == "number") return interpretCardinal(text);
  if (kind == "ordinal") return interpretOrdinal(text);
  if (kind == "digits") return digitNames(text);
  if (kind == "date") return interpretDate(text, format);
  if (kind == "time") return interpretTime(text);
  if (kind == "telephone") return digitNames(numberCharacters(text, false));
  if (kind == "fraction") return interpretFraction(text);
  return content;
}

}  // namespace kelmora
