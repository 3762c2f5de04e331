// Text normalisation and chunking of Pocket synthesis.

#include <unicode/locid.h>
#include <unicode/uchar.h>

#include <mutex>
#include <set>
#include <string_view>

#include "speech/pocket/PocketTtsSynthesizer.h"
#include "speech/synthesis-text/TtsUnicode.h"

namespace kelmora {

namespace {

// A "." after one of these words does not end a sentence.
const std::set<std::string, std::less<>>& abbreviations() {
  // Entries are lower case and without the final ".", because splitSentences looks up the
  // lowercased result of lastWord. An entry written as "Dr." would never match.
  static const std::set<std::string, std::less<>> words = {
      "dr",  "mr",  "mrs", "ms",  "prof", "sr",   "jr",  "st",  "vs",  "etc", "inc",  "ltd",
      "co",  "corp", "dept", "univ", "govt", "approx", "avg", "est", "gen", "gov", "hon", "sgt",
      "cpl", "pvt", "capt", "lt",  "col",  "maj",  "cmdr", "adm", "rev", "sen", "rep"};
  return words;
}

bool isSentenceEnd(std::string_view c) { return c == "." || c == "!" || c == "?"; }
bool isClauseBoundary(std::string_view c) { return c == "," || c == ";" || c == ":"; }

// Judges a character by its first scalar, so combining marks after a capital letter do not matter.
bool isUppercaseCharacter(std::string_view c) {
  return !c.empty() && u_isUUppercase(static_cast<UChar32>(tts::firstScalar(c)));
}

// The root locale makes the result independent of the system language, where a Turkish one would
// turn "i" into a dotted capital. The result can be longer than the input: "ß" becomes "SS".
std::string uppercased(std::string_view c) {
  auto text = tts::toUnicode(c);
  text.toUpper(icu::Locale::getRoot());
  return tts::toUtf8(text);
}

std::string join(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& word : words) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

std::size_t tokenCount(const std::string& text, const SentencePieceTokenizer& tokenizer) {
  return text.empty() ? 0 : tokenizer.encode(text).size();
}

// The sign is tested first because a negative limit cast to size_t would become huge and let
// everything fit. A negative limit therefore fits nothing, not even an empty text.
bool fits(const std::string& text, const SentencePieceTokenizer& tokenizer, int maxTokens) {
  return maxTokens >= 0 && tokenCount(text, tokenizer) <= static_cast<std::size_t>(maxTokens);
}

// Appends `piece` to `current` with one space between, or returns `piece` for an empty one.
std::string joined(const std::string& current, const std::string& piece) {
  return current.empty() ? piece : current + " " + piece;
}

// The word before a "." that `sentence` ends with: the last non-empty space-separated piece of
// the sentence trimmed of spaces and tabs, its final "." removed.
std::string lastWord(const std::string& sentence) {
  std::string trimmed = tts::trimSpacesAndTabs(sentence);
  if (!trimmed.empty() && trimmed.back() == '.') trimmed.pop_back();
  const auto words = tts::splitDroppingEmpty(trimmed, ' ');
  return words.empty() ? trimmed : words.back();
}

// Drops pieces made only of spaces and tabs, such as the gap left after the last sentence mark.
void addTrimmed(std::vector<std::string>& out, const std::string& piece) {
  auto trimmed = tts::trimSpacesAndTabs(piece);
  if (!trimmed.empty()) out.push_back(std::move(trimmed));
}

}  // namespace

// The order of the steps matters. "hello there , " is trimmed, loses its ",", is trimmed again,
// and becomes "Hello there."; with two words it then gets the eight spaces and the short-text
// frame count. The padding goes on last, since an earlier trim would remove it.
PocketTtsSynthesizer::NormalizedText PocketTtsSynthesizer::normalizeText(const std::string& input) {
  static const auto whitespaceRun = tts::compile("\\s+");
  // Line breaks and tabs also become single spaces here, which the word count below relies on
  // because it splits at spaces only.
  std::string text = tts::replaceAll(*whitespaceRun, tts::trimWhitespaceAndNewlines(input), " ");
  auto characters = tts::characters(text);
  while (!characters.empty() && isClauseBoundary(characters.back())) characters.pop_back();
  std::string joinedText;
  for (const auto& c : characters) joinedText += c;
  // Removing a trailing "," can expose the space before it, which would otherwise end up in front
  // of the added ".".
  text = tts::trimSpacesAndTabs(joinedText);
  characters = tts::characters(text);
  // A text starting with a digit or a quotation mark is left as it is. The character list is
  // rebuilt after the change because the end test below reads it.
  if (!characters.empty() && tts::isLetter(characters.front())) {
    text = uppercased(characters.front()) + text.substr(characters.front().size());
    characters = tts::characters(text);
  }
  // An empty text gets no "." and comes back as the eight padding spaces alone.
  if (!characters.empty() && !isSentenceEnd(characters.back())) text += ".";
  if (tts::splitDroppingEmpty(text, ' ').size() >= static_cast<std::size_t>(PocketTtsConstants::shortTextWordThreshold)) {
    return {text, PocketTtsConstants::longTextExtraFrames};
  }
  return {std::string(8, ' ') + text, PocketTtsConstants::shortTextPadFrames};
}

// Works in two passes: first cut the text into pieces that fit where possible, then merge
// neighbours greedily in their original order. If pieces of 20, 25 and 10 tokens simply add up
// under a limit of 50, the first two share a chunk and the third starts a new one.
std::vector<std::string> PocketTtsSynthesizer::chunkText(const std::string& input, const SentencePieceTokenizer& tokenizer,
                                                         int maxTokens) {
  const std::string text = tts::trimWhitespaceAndNewlines(input);
  if (fits(text, tokenizer, maxTokens)) return {text};
  std::vector<std::string> pieces;
  for (const auto& sentence : splitSentences(text)) {
    if (fits(sentence, tokenizer, maxTokens)) {
      pieces.push_back(sentence);
    } else {
      for (auto& piece : splitOversizedSentence(sentence, tokenizer, maxTokens)) pieces.push_back(std::move(piece));
    }
  }
  std::vector<std::string> chunks;
  std::string current;
  for (const auto& piece : pieces) {
    std::string candidate = joined(current, piece);
    // The joined text is encoded afresh instead of adding up counts, because a tokenizer may split
    // text differently once it is joined.
    if (!fits(candidate, tokenizer, maxTokens)) {
      // `current` is empty when the very first piece is over the limit by itself; the test avoids
      // an empty chunk, and the piece is kept whole.
      if (!current.empty()) chunks.push_back(current);
      current = piece;
    } else {
      current = std::move(candidate);
    }
  }
  if (!current.empty()) chunks.push_back(current);
  if (chunks.empty()) return {text};
  return chunks;
}

// Each end mark stays with its sentence. "Dr. Smith paid 3.50. He left." gives "Dr. Smith paid
// 3.50." and "He left.": the first "." follows an abbreviation and the second comes before a
// digit.
std::vector<std::string> PocketTtsSynthesizer::splitSentences(const std::string& text) {
  const auto characters = tts::characters(text);
  std::vector<std::string> sentences;
  std::string current;
  for (std::size_t i = 0; i < characters.size(); ++i) {
    const auto& c = characters[i];
    current += c;
    if (!isSentenceEnd(c)) continue;
    bool ends = true;
    if (c == ".") {
      const std::string word = lastWord(current);
      const auto wordCharacters = tts::characters(word);
      if (abbreviations().count(tts::lowercased(word))) {
        ends = false;
      } else if (wordCharacters.size() == 1 && isUppercaseCharacter(wordCharacters[0])) {
        ends = false;  // an initial
      } else if (i + 1 < characters.size() && tts::isNumber(characters[i + 1])) {
        ends = false;  // a decimal point
      }
    }
    if (ends) {
      addTrimmed(sentences, current);
      current.clear();
    }
  }
  // Text after the last end mark is kept as a sentence of its own.
  addTrimmed(sentences, current);
  return sentences;
}

// Each separator stays at the end of its clause: "In 1,000 days, or so" gives "In 1,000 days," and
// "or so".
std::vector<std::string> PocketTtsSynthesizer::splitAtClauseBoundaries(const std::string& text) {
  const auto characters = tts::characters(text);
  std::vector<std::string> clauses;
  std::string current;
  for (std::size_t i = 0; i < characters.size(); ++i) {
    const auto& c = characters[i];
    current += c;
    if (!isClauseBoundary(c)) continue;
    // A "," between two digits is a thousands separator.
    const bool thousands = c == "," && i > 0 && i + 1 < characters.size() && tts::isNumber(characters[i - 1]) &&
                           tts::isNumber(characters[i + 1]);
    if (!thousands) {
      addTrimmed(clauses, current);
      current.clear();
    }
  }
  addTrimmed(clauses, current);
  return clauses;
}

// Merges clauses while they fit, so a sentence is cut at as few commas as this left-to-right pass
// allows. Only a clause that is too long by itself is cut between words.
std::vector<std::string> PocketTtsSynthesizer::splitOversizedSentence(const std::string& sentence,
                                                                      const SentencePieceTokenizer& tokenizer,
                                                                      int maxTokens) {
  std::vector<std::string> pieces;
  std::string current;
  for (const auto& clause : splitAtClauseBoundaries(sentence)) {
    std::string candidate = joined(current, clause);
    if (fits(candidate, tokenizer, maxTokens)) {
      current = std::move(candidate);
      continue;
    }
    // What was gathered so far goes out before the clause is handled, which keeps the pieces in
    // spoken order.
    if (!current.empty()) pieces.push_back(current);
    if (!fits(clause, tokenizer, maxTokens)) {
      for (auto& piece : splitAtWordBoundaries(clause, tokenizer, maxTokens)) pieces.push_back(std::move(piece));
      // The gathered text is already in `pieces`; keeping it here would speak it twice.
      current.clear();
    } else {
      current = clause;
    }
  }
  if (!current.empty()) pieces.push_back(current);
  if (pieces.empty()) return {sentence};
  return pieces;
}

std::vector<std::string> PocketTtsSynthesizer::splitAtWordBoundaries(const std::string& text,
                                                                     const SentencePieceTokenizer& tokenizer,
                                                                     int maxTokens) {
  const auto words = tts::splitDroppingEmpty(text, ' ');
  // A single word cannot be cut further, so it is returned even when it is over the limit.
  if (words.size() < 2) return {text};
  std::vector<std::string> pieces, current;
  for (const auto& word : words) {
    auto candidate = current;
    candidate.push_back(word);
    // The emptiness test lets a word that is too long start a piece. With a limit of 50, a
    // 60-token word is accepted alone, and the next word then closes that piece. Without the test
    // an empty piece would be pushed first.
    if (!fits(join(candidate), tokenizer, maxTokens) && !current.empty()) {
      pieces.push_back(join(current));
      current = {word};
    } else {
      current = std::move(candidate);
    }
  }
  if (!current.empty()) pieces.push_back(join(current));
  return pieces;
}

}  // namespace kelmora
