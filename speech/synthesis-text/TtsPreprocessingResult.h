#pragma once
// The records the synthesis text front end hands to Kokoro synthesis, the rule by which words
// are counted for phonetic overrides, and the helpers shared by the front end and the chunker:
// number words, digit names, the apostrophe set and the emoji test.
//
//   auto words = kelmora::spellOut(1234);   // "one thousand two hundred thirty-four"
//   kelmora::WordCounter count;
//   for (const auto& c : characters) count.feed(c);   // count.wordIndex()
//
// Everything here is a value or a pure function; the shared tables are built once, thread-safely.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kelmora {

struct TtsPhoneticOverride {
  std::int64_t wordIndex = 0;             // first word covered, by the word-counting rule
  std::vector<std::string> tokens;        // the phoneme string cut into phonemes
  std::vector<std::string> scalarTokens;  // one string per Unicode scalar of `raw`
  std::string raw;                        // the phoneme string
  std::string word;                       // the written text covered
  bool operator==(const TtsPhoneticOverride&) const = default;
};

struct TtsPreprocessingResult {
  std::string text;
  std::vector<TtsPhoneticOverride> phoneticOverrides;  // ascending wordIndex
};

// English cardinal words of an integer as the spell-out rules of locale "en_US_POSIX" write
// them ("minus five", "twenty-one"); none when the formatter gives nothing. Safe from any thread.
std::optional<std::string> spellOut(std::int64_t value);

// "zero" ... "nine".
const std::vector<std::string>& digitWords();

// The digitWords of the ASCII digits of a text, joined by single spaces; anything else is
// dropped ("4-5" gives "four five").
std::string digitNames(std::string_view text);

// U+0027, U+2019, U+02BC, U+201B, U+2035, U+2032 (one character each).
const std::set<std::string>& phoneticApostropheCharacters();

// True when a scalar of the character has Emoji_Presentation or Emoji (digits, '#' and '*'
// included).
bool isEmoji(std::string_view character);

// A letter, a number, an apostrophe character or an emoji.
bool isWordCharacter(std::string_view character);

// An integer: optional '+' or '-', then ASCII digits, within 64 bits.
std::optional<std::int64_t> parseInteger(std::string_view text);

// Counts words one character at a time. With `combiningMarksContinue` (the front end's rule),
// a character made only of combining marks leaves the state alone; without it (the SSML
// count), it ends a word like any other separator.
class WordCounter {
 public:
  explicit WordCounter(bool combiningMarksContinue = true) : combiningMarksContinue_(combiningMarksContinue) {}
  void feed(std::string_view character);
  // Ends an open word (a phonetic span starts here).
  void endWord();
  std::int64_t wordIndex() const { return index_; }
  bool insideWord() const { return inside_; }

 private:
  bool combiningMarksContinue_;
  std::int64_t index_ = 0;
  bool inside_ = false;
};

// The phoneme string split at white space (empty pieces dropped); fewer than two pieces give
// the whole string as the only token. `scalarTokens` are its scalars, one string each.
std::vector<std::string> splitPhonemeString(std::string_view raw);
std::vector<std::string> scalarStrings(std::string_view raw);

}  // namespace kelmora
