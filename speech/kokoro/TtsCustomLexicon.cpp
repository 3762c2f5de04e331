/*
 * Parses a text of "word=phonemes" lines into token lists and looks words up with growing
 * tolerance. Parsing collects the entries, and the constructor then derives a lowercase and a
 * normalised index from them. Lookup tries the exact spelling before those two indexes. Merging
 * goes through the constructor again, so the indexes always match the entries.
 */
#include "speech/kokoro/TtsCustomLexicon.h"

#include <algorithm>
#include <map>

#include "platform/text/Utf8.h"
#include "speech/kokoro/TTSError.h"
#include "speech/synthesis-text/TtsFiles.h"
#include "speech/synthesis-text/TtsPreprocessingResult.h"
#include "speech/synthesis-text/TtsUnicode.h"

namespace kelmora {

using namespace tts;

namespace {

// Keeps letters, marks, decimal digits and apostrophes, with the phonetic apostrophe variants
// folded to the plain one. "Well-Known" becomes "wellknown"; a word of punctuation alone becomes
// empty, which callers must treat as no key.
std::string normalizeForLookup(const std::string& word) {
  std::string out;
  for (const std::string& c : characters(lowercased(word))) {
    if (phoneticApostropheCharacters().count(c)) {
      out += '\'';
      continue;
    }
    for (char32_t s : scalars(c))
      if (isLetterOrMark(s) || isDecimalDigit(s) || s == U'\'') out += encode(s);
  }
  return out;
}

// Makes one token per character and collapses inner white space to a single " " token. The space
// is held back until another character follows, so "a  b " gives "a", " ", "b" with nothing at
// either end.
TtsCustomLexicon::Tokens parsePhonemes(const std::string& text) {
  TtsCustomLexicon::Tokens tokens;
  bool pendingSpace = false;
  for (const std::string& c : characters(text)) {
    if (isWhitespace(c)) {
      pendingSpace = !tokens.empty();
      continue;
    }
    if (pendingSpace) tokens.emplace_back(" ");
    pendingSpace = false;
    tokens.push_back(c);
  }
  return tokens;
}

// Lines end at every line break: LF, VT, FF, CR, NEL, LS, PS (so CR LF leaves an empty line).
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::string current;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = i;
    const auto c = utf8::next(text, i);
    const char32_t s = c ? *c : 0xFFFD;
    if ((s >= 0x0A && s <= 0x0D) || s == 0x85 || s == 0x2028 || s == 0x2029) {
      lines.push_back(std::move(current));
      current.clear();
    } else {
      current.append(text, start, i - start);
    }
  }
  // The last line is added even when empty, so the result has at least one element.
  lines.push_back(std::move(current));
  return lines;
}

}  // namespace

TtsCustomLexicon::TtsCustomLexicon(Map entries) : entries_(std::move(entries)) {
  // Points into entries_, which stays unchanged while the indexes are built.
  struct Candidate { std::string key; const Tokens* phonemes; bool isCanonical; };
  std::unordered_map<std::string, std::vector<Candidate>> lower, normalized;
  for (const auto& [word, tokens] : entries_) {
    const std::string l = lowercased(word);
    lower[l].push_back({word, &tokens, word == l});
    const std::string n = normalizeForLookup(word);
    if (!n.empty()) normalized[n].push_back({word, &tokens, word == n});
  }
  // Settles which entry answers when several spellings fold to one key. A spelling equal to the
  // folded key wins; otherwise the smallest in byte order does, so the result does not depend on
  // iteration order. With only "Nasa" and "NASA", the key "nasa" gets the tokens of "NASA". Each
  // list has at least one candidate, so best is set.
  auto choose = [](const std::vector<Candidate>& candidates) {
    const Candidate* best = nullptr;
    const bool anyCanonical = std::any_of(candidates.begin(), candidates.end(), [](const Candidate& c) { return c.isCanonical; });
    for (const Candidate& c : candidates) {
      if (anyCanonical && !c.isCanonical) continue;
      if (!best || c.key < best->key) best = &c;
    }
    return *best->phonemes;
  };
  for (const auto& [key, candidates] : lower) lowercaseEntries_[key] = choose(candidates);
  for (const auto& [key, candidates] : normalized) normalizedEntries_[key] = choose(candidates);
}

const TtsCustomLexicon& TtsCustomLexicon::empty() {
  static const TtsCustomLexicon instance;
  return instance;
}

TtsCustomLexicon TtsCustomLexicon::load(const std::filesystem::path& from) {
  const std::string bytes = tts::readFileCapped(from, maxFileBytes);
  // A file with broken encoding is refused here, whereas parse called directly repairs such text
  // and carries on.
  if (!utf8::isValid(bytes)) throw std::runtime_error(from.string() + " is not UTF-8 text");
  return parse(bytes);
}

TtsCustomLexicon TtsCustomLexicon::parse(const std::string& text) {
  Map entries;
  const std::vector<std::string> lines = splitLines(utf8::repair(text));
  for (std::size_t number = 1; number <= lines.size(); ++number) {
    const std::string line = trimSpacesAndTabs(lines[number - 1]);
    if (line.empty() || line[0] == '#') continue;
    const std::string at = "Invalid lexicon format at line " + std::to_string(number);
    // The first '=' separates, so "a=b=c" gives the word "a" and the phonemes "b=c".
    const std::size_t eq = line.find('=');
    if (eq == std::string::npos) throw TTSError::processingFailed(at + ": missing '=' separator");
    const std::string word = trimSpacesAndTabs(line.substr(0, eq));
    const std::string phonemes = trimSpacesAndTabs(line.substr(eq + 1));
    if (word.empty()) throw TTSError::processingFailed(at + ": empty word");
    if (phonemes.empty()) throw TTSError::processingFailed(at + ": empty phonemes for '" + word + "'");
    // A word that appears again replaces its earlier phonemes.
    entries[word] = parsePhonemes(phonemes);
  }
  return TtsCustomLexicon(std::move(entries));
}

std::optional<TtsCustomLexicon::Tokens> TtsCustomLexicon::phonemes(const std::string& word) const {
  if (const auto it = entries_.find(word); it != entries_.end()) return it->second;
  if (const auto it = lowercaseEntries_.find(lowercased(word)); it != lowercaseEntries_.end()) return it->second;
  const std::string n = normalizeForLookup(word);
  // Without this check a word of punctuation alone would be looked up under an empty key, which
  // the constructor never stores.
  if (!n.empty())
    if (const auto it = normalizedEntries_.find(n); it != normalizedEntries_.end()) return it->second;
  return std::nullopt;
}

// On the same exact spelling the other lexicon wins. Spellings that differ only in case both stay,
// and the constructor decides between them for the folded keys.
TtsCustomLexicon TtsCustomLexicon::merged(const TtsCustomLexicon& other) const {
  Map all = entries_;
  for (const auto& [word, tokens] : other.entries_) all[word] = tokens;
  return TtsCustomLexicon(std::move(all));
}

}  // namespace kelmora
