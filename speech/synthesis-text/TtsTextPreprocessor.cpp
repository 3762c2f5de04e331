/*
 * Rewrites written text into words that can be spoken and collects the pronunciations given for
 * parts of it. preprocessDetailed sends the text through a fixed chain of steps, each taking the
 * whole text and returning it changed. Early steps leave digits and signs that later ones look
 * for, and whole numbers are spelled near the end, so the order is part of the result.
 * Pronunciations come from the SSML step and from the bracket notation read last, and the two
 * lists are merged by word index. Tables and compiled patterns are built on first use and then
 * only read.
 */
#include "speech/synthesis-text/TtsTextPreprocessor.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <utility>

#include <unicode/uchar.h>

#include "platform/text/Utf8.h"
#include "speech/synthesis-text/SSMLProcessor.h"
#include "speech/synthesis-text/TtsUnicode.h"

namespace kelmora {

using namespace tts;

namespace {

using Table = std::vector<std::pair<std::string, std::string>>;

struct Currency { const char* unit; const char* subunit; };

// Keyed by the sign as one character. The signs are also written out in the patterns of
// processRanges and processCurrencies, so a new currency needs a change there too.
const std::map<std::string, Currency>& currencies() {
  static const std::map<std::string, Currency> table = {
      {"$", {"dollar", "cent"}}, {"\u00A3", {"pound", "pence"}}, {"\u20AC", {"euro", "cent"}}};
  return table;
}

// Names are singular and pluralize inflects them, apart from "pounds" and the "degrees" names,
// which it returns unchanged.
const std::vector<Table>& unitTables() {
  static const std::vector<Table> tables = {
      {{"g", "gram"}, {"kg", "kilogram"}, {"mg", "milligram"}, {"lb", "pound"}, {"lbs", "pounds"},
       {"oz", "ounce"}, {"t", "ton"}, {"ton", "ton"}},
      {{"ml", "milliliter"}, {"l", "liter"}, {"cl", "centiliter"}, {"dl", "deciliter"}, {"fl oz", "fluid ounce"},
       {"cup", "cup"}, {"pt", "pint"}, {"qt", "quart"}, {"gal", "gallon"}, {"tsp", "teaspoon"}, {"tbsp", "tablespoon"}},
      {{"mm", "millimeter"}, {"cm", "centimeter"}, {"m", "meter"}, {"km", "kilometer"}, {"in", "inch"},
       {"ft", "foot"}, {"yd", "yard"}, {"mi", "mile"}},
      {{"\u00B0C", "degrees Celsius"}, {"\u00B0F", "degrees Fahrenheit"}, {"\u00B0K", "degrees Kelvin"},
       {"C", "degrees Celsius"}, {"F", "degrees Fahrenheit"}},
      {{"s", "second"}, {"sec", "second"}, {"min", "minute"}, {"hr", "hour"}, {"h", "hour"}},
  };
  return tables;
}

// "point" is here because processDecimalNumbers runs before the units: "2.5km" arrives as "two
// point five km" and must be matched as one number.
const std::vector<std::string>& unitNumberWords() {
  static const std::vector<std::string> words = {
      "zero",    "one",     "two",      "three",   "four",     "five",     "six",     "seven",   "eight",
      "nine",    "ten",     "eleven",   "twelve",  "thirteen", "fourteen", "fifteen", "sixteen", "seventeen",
      "eighteen", "nineteen", "twenty", "thirty",  "forty",    "fifty",    "sixty",   "seventy", "eighty",
      "ninety",  "hundred", "thousand", "million", "billion",  "trillion", "point"};
  return words;
}

const Table& commonAbbreviations() {
  // Longest first, so "Mrs." is tried before "Mr." and "etc." before "etc".
  static const Table table = [] {
    Table t = {{"vs", "versus"},        {"vs.", "versus"},  {"etc", "etcetera"}, {"etc.", "etcetera"},
               {"e.g.", "for example"}, {"i.e.", "that is"}, {"Mr.", "Mister"},  {"Mrs.", "Missus"},
               {"Dr.", "Doctor"},       {"Prof.", "Professor"}, {"St.", "Saint"}};
    std::stable_sort(t.begin(), t.end(), [](const auto& a, const auto& b) {
      return characters(a.first).size() > characters(b.first).size();
    });
    return t;
  }();
  return table;
}

std::string numberWordsOr(std::int64_t n, const std::string& fallback) { return spellOut(n).value_or(fallback); }

// Keeps empty pieces, so there is at least one and parts[0] exists for the callers.
std::vector<std::string> splitAt(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = text.find(separator, start);
    parts.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) break;
    start = at + 1;
  }
  return parts;
}

// Only the commas of digit groups ("1,000"); punctuation commas stay for the chunker's cuts.
std::string removeDigitGroupCommas(const std::string& text) {
  // Takes a comma between a digit and exactly three digits: "1,000,000" becomes "1000000", while
  // "1,0000" and "1, 000" keep theirs.
  static const auto pattern = compile("(?<=\\d),(?=\\d{3}(?!\\d))");
  return replaceAll(*pattern, text, "");
}

// "5-10" and "$5-$10"; not a date or telephone number of three or more groups, nor a number
// that follows a letter ("abc5-6").
std::string processRanges(const std::string& text) {
  // The look-around also stops a shorter match inside a longer group: in "5-10-2024" neither "5-1"
  // nor "0-2024" can match.
  static const auto pattern =
      compile("(?<![\\p{L}\\p{M}\\d-])([\\$\u00A3\u20AC]?\\d+)-([\\$\u00A3\u20AC]?\\d+)(?![\\d-])");
  return replaceAll(*pattern, text, "$1 to $2");
}

std::string processCurrencies(const std::string& text) {
  static const auto pattern = compile(
      "[\\$\u00A3\u20AC]\\d+(?:\\.\\d+)?(?:\\ hundred|\\ thousand|\\ (?:[bm]|tr)illion)*\\b|"
      "[\\$\u00A3\u20AC]\\d+\\.\\d\\d?\\b");
  return replaceMatches(*pattern, text, [](const RegexMatch& m) -> std::optional<std::string> {
    const std::string match = m.group(0);
    const std::vector<std::string> chars = characters(match);
    if (chars.size() < 2) return std::nullopt;
    const auto currency = currencies().find(chars[0]);
    if (currency == currencies().end()) return std::nullopt;
    // The sign is cut off by its byte length, since the dollar sign takes one byte in UTF-8, the
    // pound sign two and the euro sign three.
    std::string rest = match.substr(chars[0].size());
    const std::string unit = currency->second.unit, subunit = currency->second.subunit;

    // "$5 million", "$1.5 billion": the number with its magnitude words, then the unit.
    if (const std::size_t space = rest.find(' '); space != std::string::npos) {
      const std::vector<std::string> parts = splitAt(rest.substr(0, space), '.');
      const auto whole = parseInteger(parts[0]);
      if (!whole || parts.size() > 2) return std::nullopt;
      std::string amount = numberWordsOr(*whole, parts[0]);
      // Digits after the point are named one by one, and the magnitude words are copied with their
      // leading space: "$1.5 billion" gives "one point five billion dollars".
      if (parts.size() == 2) amount += " point " + digitNames(parts[1]);
      return amount + rest.substr(space) + " " + unit + "s";
    }

    const std::string last = chars.back();
    // \d in ICU also matches digits of other scripts, which parseInteger doesn't read.
    if (last.size() != 1 || last[0] < '0' || last[0] > '9') return std::nullopt;
    const std::vector<std::string> parts = splitAt(rest, '.');
    const auto amount = parseInteger(parts[0]);
    if (!amount) return std::nullopt;
    // Stays 0 when there is no fraction, so "$5" and "$5.00" both give "five dollars"; "$5.25"
    // gives "five dollars and twenty-five cents".
    std::int64_t subunits = 0;
    if (parts.size() > 1 && !parts[1].empty())
      if (const auto s = parseInteger(parts[1])) subunits = *s;
    std::string phrase = numberWordsOr(*amount, parts[0]) + " " + unit + (*amount == 1 ? "" : "s");
    if (subunits == 0) return phrase;
    // "pence" is plural already.
    const std::string sub = subunit == "pence" || subunits == 1 ? subunit : subunit + "s";
    return phrase + " and " + numberWordsOr(subunits, std::to_string(subunits)) + " " + sub;
  });
}

// Clock times with hours 0 to 23 ("13:05" reads "thirteen oh five"); step 11 spells the digits.
std::string processTimes(const std::string& text) {
  static const auto pattern = compile("\\b(?:[01]?\\d|2[0-3]):[0-5]\\d\\b");
  return replaceMatches(*pattern, text, [](const RegexMatch& m) -> std::optional<std::string> {
    const std::vector<std::string> parts = splitAt(m.group(0), ':');
    if (parts.size() != 2) return std::nullopt;
    const auto hour = parseInteger(parts[0]), minute = parseInteger(parts[1]);
    if (!hour || !minute) return std::nullopt;
    // Turning the number back into text drops a leading zero: "09:30" becomes "9 30", which
    // spellOutWholeNumbers later turns into "nine thirty".
    const std::string h = std::to_string(*hour);
    if (*minute == 0) return h + " o'clock";
    if (*minute < 10) return h + " oh " + std::to_string(*minute);
    return h + " " + std::to_string(*minute);
  });
}

// Also before "°" and before closing punctuation that ends a sentence or clause ("3.14.").
std::string processDecimalNumbers(const std::string& text) {
  static const auto pattern = compile(
      "\\b\\d*\\.\\d+(?=\\s|[a-zA-Z]|\u00B0|$|[.,;:!?)\\]}\"'\u201D\u2019\u00BB\u2026](?:\\s|$))");
  return replaceMatches(*pattern, text, [](const RegexMatch& m) -> std::optional<std::string> {
    const std::string match = m.group(0);
    const std::size_t point = match.find('.');
    const std::string integerPart = match.substr(0, point), fraction = match.substr(point + 1);
    std::string out;
    // With no digits before the point, the match follows a word character, as in "v.5"; the space
    // that opens " point " then keeps the words apart: "v point five".
    if (!integerPart.empty()) {
      const auto n = parseInteger(integerPart);
      out = n ? numberWordsOr(*n, integerPart) : integerPart;
    }
    out += " point " + digitNames(fraction);
    // m.end is a position in the text being searched, not in the result. "2.5km" needs the added
    // space, or it would become "two point fivekm" and its unit would no longer be found.
    if (m.end < m.text.length()) {
      const UChar32 next = m.text.char32At(m.end);
      if (u_hasBinaryProperty(next, UCHAR_ALPHABETIC) || next == 0x00B0) out += ' ';
    }
    return out;
  });
}

// Case folding, as the case-insensitive patterns compare.
icu::UnicodeString foldCase(std::string_view text) {
  icu::UnicodeString u = toUnicode(text);
  u.foldCase();
  return u;
}

// One table entry, compiled. digitForm matches digits before the abbreviation, wordForm spelled
// numbers; name is what gets spoken, and folded lets processUnits skip a word search that can't
// succeed.
struct UnitPatterns {
  std::unique_ptr<icu::RegexPattern> digitForm, wordForm;  // wordForm may be null
  std::string name;
  icu::UnicodeString folded;  // the abbreviation, case-folded
};

const std::vector<std::vector<UnitPatterns>>& unitPatterns() {
  static const std::vector<std::vector<UnitPatterns>> all = [] {
    std::string words;
    for (const std::string& w : unitNumberWords()) words += (words.empty() ? "" : "|") + escapeLiteral(w);
    std::vector<std::vector<UnitPatterns>> tables;
    for (const Table& table : unitTables()) {
      std::vector<UnitPatterns> entries;
      for (const auto& [abbreviation, name] : table) {
        const std::string esc = escapeLiteral(abbreviation);
        // A number directly followed by "s" is a plural ("1990s"), not seconds.
        const std::string gap = abbreviation == "s" ? "\\s+" : "\\s*";
        // The closing \b keeps the entry "m" from matching the start of "5 mm" or "5 min".
        UnitPatterns p{compile("\\b(\\d+(?:\\.\\d+)?)" + gap + esc + "\\b"), nullptr, name, {}};
        // Spelled numbers before a one-letter abbreviation or "in" are mostly prose
        // ("one in a million"). No abbreviation is a number word, so a run of number words
        // matches only as a whole: the run is taken possessively, and a match does not start
        // just after a number word (that start fails as the run's own start did). Both keep a
        // long run of number words from costing quadratic time or worse; the look-ahead keeps
        // the look-behind off words that are no number words.
        if (characters(abbreviation).size() > 1 && abbreviation != "in")
          p.wordForm = compile("\\b(?=(?:" + words + ")\\s)(?<!\\b(?:" + words + ")\\s{1,4})((?:" + words + ")(?:\\s+(?:" + words + "))*+)\\s+" +
                                   esc + "\\b",
                               true);
        p.folded = foldCase(abbreviation);
        entries.push_back(std::move(p));
      }
      tables.push_back(std::move(entries));
    }
    return tables;
  }();
  return all;
}

std::string processUnits(std::string text, const std::vector<UnitPatterns>& units) {
  for (const UnitPatterns& unit : units) {
    text = replaceMatches(*unit.digitForm, text, [&](const RegexMatch& m) -> std::optional<std::string> {
      const std::string number = m.group(1);
      char* end = nullptr;
      const double value = std::strtod(number.c_str(), &end);
      // A number that strtod can't read to its end gets the singular, as does a value of 1 written
      // another way, such as "1.0".
      const bool one = end == number.c_str() || *end != '\0' || value == 1.0;
      return number + " " + (one ? unit.name : TtsTextPreprocessor::pluralize(unit.name));
    });
    // The word form can only match where the abbreviation stands.
    if (unit.wordForm && foldCase(text).indexOf(unit.folded) >= 0)
      text = replaceMatches(*unit.wordForm, text, [&](const RegexMatch& m) -> std::optional<std::string> {
        const std::string words = m.group(1);
        return words + " " + (words == "one" ? unit.name : TtsTextPreprocessor::pluralize(unit.name));
      });
  }
  return text;
}

std::string processCommonAbbreviations(std::string text) {
  static const std::vector<std::pair<std::unique_ptr<icu::RegexPattern>, std::string>> patterns = [] {
    std::vector<std::pair<std::unique_ptr<icu::RegexPattern>, std::string>> out;
    for (const auto& [abbreviation, expansion] : commonAbbreviations()) {
      const std::vector<std::string> chars = characters(abbreviation);
      // After a final dot, \b would demand a letter or digit right behind it, so "Mr. Smith" would
      // fail; the look-ahead asks for white space, the end or another sign instead. A further dot
      // is refused: "etc..." goes to the shorter entry "etc" and becomes "etcetera...".
      const bool endsInWord = isLetter(chars.back()) || isNumber(chars.back());
      out.emplace_back(compile("\\b" + escapeLiteral(abbreviation) + (endsInWord ? "\\b" : "(?=\\s|$|[^\\w.])"), true),
                       expansion);
    }
    return out;
  }();
  for (const auto& [pattern, expansion] : patterns) text = replaceAll(*pattern, text, expansion);
  return text;
}

const icu::RegexPattern& aliasRegex() {
  // Group 1 is the text in parentheses without outer blanks. The length limits cap how far an
  // unclosed bracket is searched.
  static const auto pattern = compile("\\[[^\\[\\]]{1,256}\\]\\(\\s*([^\\)]{1,512}?)\\s*\\)");
  return *pattern;
}

std::string processAliasReplacement(const std::string& text) {
  if (text.find('[') == std::string::npos || text.find("](") == std::string::npos) return text;
  return replaceMatches(aliasRegex(), text, [](const RegexMatch& m) -> std::optional<std::string> {
    const std::string alias = trimWhitespaceAndNewlines(m.group(1));
    // A text between slashes is a pronunciation and is left for processPhoneticReplacement, so
    // "[NYC](New York City)" is replaced here but "[tomato](/təˈmeɪtoʊ/)" isn't. The length test
    // keeps a lone "/" from counting as both slashes.
    if (characters(alias).size() > 1 && alias.front() == '/' && alias.back() == '/') return std::nullopt;
    return alias;
  });
}

// \b leaves out digits attached to letters, as in "1990s", and a number beyond 64 bits stays in
// digits.
std::string spellOutWholeNumbers(const std::string& text) {
  static const auto pattern = compile("\\b\\d+\\b");
  return replaceMatches(*pattern, text, [](const RegexMatch& m) -> std::optional<std::string> {
    const auto n = parseInteger(m.group(0));
    if (!n) return std::nullopt;
    return spellOut(*n);
  });
}

struct PhoneticSpan {
  std::string word, raw;
  std::vector<std::string> tokens, scalarTokens;
  std::size_t after = 0;  // character index after the ")"
};

std::string joinCharacters(const std::vector<std::string>& chars, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t i = from; i < to; ++i) out += chars[i];
  return out;
}

// Reads "[word](/phonemes/)" from the "[" at open, or returns nothing when a part is missing. A
// second "[" before the "]" ends the attempt, so the inner bracket gets its own try.
std::optional<PhoneticSpan> parsePhoneticSpan(const std::vector<std::string>& chars, std::size_t open) {
  std::size_t close = open + 1;
  for (; close < chars.size() && chars[close] != "]"; ++close)
    if (chars[close] == "[") return std::nullopt;
  if (close >= chars.size() || close + 1 >= chars.size() || chars[close + 1] != "(") return std::nullopt;
  std::size_t end = close + 2;
  while (end < chars.size() && chars[end] != ")") ++end;
  if (end >= chars.size()) return std::nullopt;
  const std::string content = trimWhitespaceAndNewlines(joinCharacters(chars, close + 2, end));
  if (content.size() < 2 || content.front() != '/' || content.back() != '/') return std::nullopt;
  const std::string raw = trimWhitespaceAndNewlines(content.substr(1, content.size() - 2));
  if (raw.empty()) return std::nullopt;
  return PhoneticSpan{joinCharacters(chars, open + 1, close), raw, splitPhonemeString(raw), scalarStrings(raw), end + 1};
}

std::pair<std::string, std::vector<TtsPhoneticOverride>> processPhoneticReplacement(const std::string& text) {
  if (text.find('[') == std::string::npos) return {text, {}};
  const std::vector<std::string> chars = characters(text);
  std::string out;
  std::vector<TtsPhoneticOverride> overrides;
  WordCounter counter;
  std::size_t i = 0;
  while (i < chars.size()) {
    if (chars[i] == "[") {
      if (const auto span = parsePhoneticSpan(chars, i)) {
        const std::string word = nfc(trimWhitespaceAndNewlines(span->word));
        if (!word.empty()) {
          // Closes a word that runs into the bracket, so the span starts at an index of its own:
          // in "re[cord](/k/)", "re" is word 0 and the override gets 1.
          counter.endWord();
          overrides.push_back({counter.wordIndex(), span->tokens, span->scalarTokens, span->raw, word});
          out += word;
          // The written word is counted too, so a span of two words moves the index on by two for
          // the words that follow it.
          for (const std::string& c : characters(word)) counter.feed(c);
          i = span->after;
          continue;
        }
      }
    }
    // A bracket that doesn't open a usable span is copied like any other character.
    out += chars[i];
    counter.feed(chars[i]);
    ++i;
  }
  return {std::move(out), std::move(overrides)};
}

std::string replaceCurlyQuotes(std::string text) {
  static const std::pair<const char*, const char*> replacements[] = {
      {"\u2018", "'"}, {"\u2019", "'"}, {"\u201C", "\""}, {"\u201D", "\""}};
  for (const auto& [from, to] : replacements) {
    const std::string f = from;
    // The search goes on one byte later because the replacement is a single byte.
    for (std::size_t at = text.find(f); at != std::string::npos; at = text.find(f, at + 1)) text.replace(at, f.size(), to);
  }
  return text;
}

}  // namespace

std::string TtsTextPreprocessor::pluralize(const std::string& name) {
  auto endsWith = [&](const std::string& s) {
    return name.size() >= s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0;
  };
  if (name == "foot") return "feet";
  // Must precede the "s" rule, which would give "poundses" and "degrees Celsiuses".
  if (name == "pounds" || name.rfind("degrees ", 0) == 0) return name;
  if (endsWith("s") || endsWith("x") || endsWith("ch") || endsWith("sh")) return name + "es";
  if (endsWith("y") && name.size() > 1) {
    const char before = name[name.size() - 2];
    if (std::string("aeiou").find(before) != std::string::npos) return name + "s";
    return name.substr(0, name.size() - 1) + "ies";
  }
  if (endsWith("f")) return name.substr(0, name.size() - 1) + "ves";
  if (endsWith("fe")) return name.substr(0, name.size() - 2) + "ves";
  return name + "s";
}

// Merges two lists that must already ascend by wordIndex. On equal indices the SSML entry comes
// first and both are kept.
std::vector<TtsPhoneticOverride> TtsTextPreprocessor::mergePhoneticOverrides(
    const std::vector<TtsPhoneticOverride>& ssml, const std::vector<TtsPhoneticOverride>& markdown) {
  if (ssml.empty()) return markdown;
  if (markdown.empty()) return ssml;
  std::vector<TtsPhoneticOverride> out;
  out.reserve(ssml.size() + markdown.size());
  std::size_t a = 0, b = 0;
  while (a < ssml.size() && b < markdown.size())
    out.push_back(ssml[a].wordIndex <= markdown[b].wordIndex ? ssml[a++] : markdown[b++]);
  out.insert(out.end(), ssml.begin() + static_cast<std::ptrdiff_t>(a), ssml.end());
  out.insert(out.end(), markdown.begin() + static_cast<std::ptrdiff_t>(b), markdown.end());
  return out;
}

TtsPreprocessingResult TtsTextPreprocessor::preprocessDetailed(const std::string& input) {
  if (input.empty()) return {};
  std::string text = replaceCurlyQuotes(utf8::repair(input));
  SSMLProcessingResult ssml = SSMLProcessor::process(text);
  // Digit-group commas go before the number steps: otherwise processCurrencies would take "$1,500"
  // as "$1" and give "one dollar,500".
  text = removeDigitGroupCommas(ssml.text);
  // Before currencies, so "$5-$10" becomes "$5 to $10" and then "five dollars to ten dollars".
  text = processRanges(text);
  text = processCurrencies(text);
  text = processTimes(text);
  // After currencies, whose pattern needs "$5.50" in digits; before whole numbers are spelled,
  // which would turn "3.14" into "three.fourteen".
  text = processDecimalNumbers(text);
  // Needs digits as well: a one-letter unit has no word form, so "5 m" would be missed once the 5
  // was spelled.
  for (const auto& table : unitPatterns()) text = processUnits(std::move(text), table);
  text = processCommonAbbreviations(std::move(text));
  text = processAliasReplacement(text);
  // After the aliases, so a number inside an alias is spelled too.
  text = spellOutWholeNumbers(text);
  // Comes last, so the indices found here count the words of the final text.
  auto [finalText, markdown] = processPhoneticReplacement(text);
  return {std::move(finalText), mergePhoneticOverrides(ssml.phoneticOverrides, markdown)};
}

}  // namespace kelmora
