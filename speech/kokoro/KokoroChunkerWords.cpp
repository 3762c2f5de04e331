// Atoms, the normalised form, and how one word becomes Kokoro phoneme tokens.
#include <array>
#include <unordered_map>

#include "speech/kokoro/KokoroChunker.h"
#include "speech/kokoro/TtsCustomLexicon.h"
#include "speech/kokoro/detail/WordResolution.h"
#include "speech/synthesis-text/G2PModel.h"
#include "speech/synthesis-text/TtsUnicode.h"

namespace kelmora {

using namespace tts;
using Tokens = std::vector<std::string>;

namespace {

// Keys are lower-case, so a lookup needs a normalised letter. One token may hold several
// characters, such as "əl" under "w". Nothing here is checked against the allowed set; the callers
// filter.
const std::unordered_map<std::string, Tokens>& letterPronunciations() {
  static const std::unordered_map<std::string, Tokens> table = {
      {"a", {"e", "ɪ"}}, {"b", {"b", "i"}},  {"c", {"s", "i"}},  {"d", {"d", "i"}},           {"e", {"i"}},
      {"f", {"ɛ", "f"}}, {"g", {"ʤ", "i"}},  {"h", {"e", "ɪ", "ʧ"}}, {"i", {"a", "ɪ"}},       {"j", {"ʤ", "e"}},
      {"k", {"k", "e"}}, {"l", {"ɛ", "l"}},  {"m", {"ɛ", "m"}},  {"n", {"ɛ", "n"}},           {"o", {"o"}},
      {"p", {"p", "i"}}, {"q", {"k", "j", "u"}}, {"r", {"ɑ", "r"}}, {"s", {"ɛ", "s"}},        {"t", {"t", "i"}},
      {"u", {"j", "u"}}, {"v", {"v", "i"}},  {"w", {"d", "ʌ", "b", "əl", "j", "u"}}, {"x", {"ɛ", "k", "s"}},
      {"y", {"w", "a", "ɪ"}}, {"z", {"z", "i"}}};
  return table;
}

// Sounds after which a closing "t" turns into "ɾ" before "ed" or "ing". The lookup uses the first
// character of the token that precedes the "t".
const std::set<std::string>& usTaus() {
  static const std::set<std::string> set = {"A", "I", "O", "W", "Y", "i", "u", "æ", "ɑ", "ə", "ɛ", "ɪ", "ɹ", "ʊ", "ʌ"};
  return set;
}

// Compares whole strings, because a phoneme such as "ʃ" takes more than one byte in UTF-8.
bool inSet(const std::string& character, std::initializer_list<const char*> set) {
  for (const char* c : set)
    if (character == c) return true;
  return false;
}

// Cuts by character, not by byte: "əl" gives "ə".
std::string firstCharacter(const std::string& token) {
  const auto chars = characters(token);
  return chars.empty() ? std::string() : chars[0];
}

bool endsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Characters of the normalised word (letters, digits, apostrophes; lengths count characters).
struct Word {
  std::vector<std::string> chars;
  explicit Word(const std::string& n) : chars(characters(n)) {}
  std::size_t size() const { return chars.size(); }
  // The bound i + k < size avoids an unsigned wrap, so a k at or past the length gives an empty
  // string.
  std::string dropLast(std::size_t k) const {
    std::string out;
    for (std::size_t i = 0; i + k < chars.size(); ++i) out += chars[i];
    return out;
  }
};

// A stem whose phonemes are all filtered out counts as no stem, so no suffix sound is ever
// appended to an empty list.
std::optional<Tokens> stemTokens(const std::string& stem, const Lexicon& lexicon, const TokenSet& allowed) {
  const auto it = lexicon.find(stem);
  if (it == lexicon.end()) return std::nullopt;
  Tokens t = kokoro::detail::filterAllowed(it->second, allowed);
  if (t.empty()) return std::nullopt;
  return t;
}

// The neural step for one word: the English model filtered by allowed, or the multilingual
// model's IPA mapped to allowed tokens. None when the model gives nothing usable.
std::optional<Tokens> neural(const std::string& word, const KokoroChunker::WordContext& context) {
  std::optional<Tokens> tokens;
  if (!context.multilingualLanguage) {
    G2PModel& model = context.models.english ? *context.models.english : G2PModel::shared();
    if (const auto out = model.phonemize(word)) tokens = kokoro::detail::filterAllowed(*out, context.allowed);
  } else {
    MultilingualG2PModel& model =
        context.models.multilingual ? *context.models.multilingual : MultilingualG2PModel::shared();
    if (const auto out = model.phonemize(word, *context.multilingualLanguage))
      tokens = PhonemeMapper::mapIPA(*out, context.allowed);
  }
  // An empty list becomes none, so resolveUncached goes on to the number and letter steps instead
  // of recording the word as missing at once.
  if (!tokens || tokens->empty()) return std::nullopt;
  return tokens;
}

// Returns from the first source that decides. w is the word as written and n its normalised form.
// Every path without tokens ends in recordMissing, so a result of none always comes with n in
// missing.
std::optional<Tokens> resolveUncached(const std::string& w, const std::string& n, const KokoroChunker::WordContext& c,
                                      std::set<std::string>& missing) {
  auto recordMissing = [&]() -> std::optional<Tokens> {
    missing.insert(n);
    return std::nullopt;
  };
  // 1. Lexicon entries decide alone, even when nothing of them is allowed.
  const Tokens* entry = nullptr;
  // The exact spelling is tried first, so an entry for "US" can differ from one for "us".
  if (auto it = c.caseSensitiveLexicon.find(w); it != c.caseSensitiveLexicon.end()) entry = &it->second;
  else if (auto it2 = c.caseSensitiveLexicon.find(n); it2 != c.caseSensitiveLexicon.end()) entry = &it2->second;
  else if (auto it3 = c.lexicon.find(n); it3 != c.lexicon.end()) entry = &it3->second;
  if (entry) {
    Tokens t = kokoro::detail::filterAllowed(*entry, c.allowed);
    if (t.empty()) return recordMissing();
    return t;
  }
  // 2. Suffix rules.
  for (auto stem : {&KokoroChunker::stemS, &KokoroChunker::stemEd, &KokoroChunker::stemIng}) {
    // The endings "s", "ed" and "ing" exclude one another, so at most one of the three rules can
    // match a word.
    if (const auto t = stem(n, c.lexicon, c.allowed)) {
      // The stem was filtered already, but the suffix sounds were added after that and may not be
      // allowed themselves.
      Tokens f = kokoro::detail::filterAllowed(*t, c.allowed);
      if (f.empty()) return recordMissing();
      return f;
    }
  }
  // 3. The neural model.
  if (auto t = neural(n, c)) {
    Tokens f = kokoro::detail::filterAllowed(*t, c.allowed);
    if (f.empty()) return recordMissing();
    return f;
  }
  // 4. A number, word by word.
  if (const auto spelled = KokoroChunker::spelledOutTokens(n); spelled && !spelled->empty()) {
    Tokens r;
    bool abandoned = false;
    for (std::size_t i = 0; i < spelled->size(); ++i) {
      const std::string& s = (*spelled)[i];
      std::optional<Tokens> tokens;
      // A piece of a number goes through a shorter chain than a whole word: c.lexicon, the neural
      // model, then the letter table. Case-sensitive entries and suffix rules are not tried.
      if (const auto it = c.lexicon.find(s); it != c.lexicon.end()) {
        tokens = kokoro::detail::filterAllowed(it->second, c.allowed);
      } else {
        tokens = neural(s, c);
        if (!tokens)
          if (const auto letter = letterPronunciations().find(s); letter != letterPronunciations().end())
            tokens = kokoro::detail::filterAllowed(letter->second, c.allowed);
      }
      // One unreadable piece gives up the whole number, since "forty-two" without its "two" would
      // be heard as another number.
      if (!tokens || tokens->empty()) {
        abandoned = true;
        break;
      }
      // A space token separates the pieces, so pieces of 4 and 2 tokens give 7. The filter after
      // the loop drops it again when " " is not allowed.
      if (i > 0) r.emplace_back(" ");
      r.insert(r.end(), tokens->begin(), tokens->end());
    }
    if (!abandoned) {
      Tokens f = kokoro::detail::filterAllowed(r, c.allowed);
      if (f.empty()) return recordMissing();
      return f;
    }
  }
  // 5. A letter.
  if (const auto letter = letterPronunciations().find(n); letter != letterPronunciations().end()) {
    Tokens f = kokoro::detail::filterAllowed(letter->second, c.allowed);
    if (!f.empty()) return f;
  }
  return recordMissing();
}

}  // namespace

namespace kokoro::detail {

// Keeps order and repeats, and drops unknown tokens silently. The result may be empty, so callers
// must test for that.
Tokens filterAllowed(const Tokens& tokens, const TokenSet& allowed) {
  Tokens out;
  out.reserve(tokens.size());
  for (const std::string& t : tokens)
    if (allowed.count(t)) out.push_back(t);
  return out;
}

// Looks the word up as written, not normalised. An entry with no allowed token gives none, so
// countTokens falls back to resolve, whereas a built-in lexicon entry in that state ends the
// search.
std::optional<Tokens> customTokens(const TtsCustomLexicon* customLexicon, const std::string& word, const TokenSet& allowed) {
  if (!customLexicon) return std::nullopt;
  const auto entry = customLexicon->phonemes(word);
  if (!entry) return std::nullopt;
  Tokens t = filterAllowed(*entry, allowed);
  if (t.empty()) return std::nullopt;
  return t;
}

// The memo is keyed by the written word alone, so one memo may serve only calls with the same
// context. With another lexicon, model or allowed set it would return the old answer.
std::optional<Tokens> resolve(const std::string& word, const std::string& normalized,
                              const KokoroChunker::WordContext& context, std::set<std::string>& missing,
                              ResolutionMemo* memo) {
  if (memo) {
    if (const auto it = memo->words.find(word); it != memo->words.end()) {
      // A remembered failure is reported again, because this caller's missing set may not be the
      // one filled the first time.
      if (!it->second) missing.insert(normalized);
      return it->second;
    }
  }
  auto result = resolveUncached(word, normalized, context, missing);
  // Failures are stored too, as none, which spares running the neural model again for a word it
  // could not read.
  if (memo) memo->words.emplace(word, result);
  return result;
}

// Words are joined by one space token: two words of 3 tokens give 3 + 1 + 3 = 7. Counting stops
// once capacity is passed, so a larger result says only that the text does not fit, not how long
// it is. The two zero ids that buildChunkEntries adds are not counted.
std::int64_t countTokens(const std::string& text, const KokoroChunker::WordContext& context,
                         const TtsCustomLexicon* customLexicon, std::int64_t capacity, ResolutionMemo* memo) {
  std::int64_t count = 0;
  bool afterWord = false;
  std::set<std::string> missing;
  for (const AtomToken& atom : KokoroChunker::tokenizeAtoms(text)) {
    if (atom.kind == AtomKind::punctuation) {
      // Punctuation that is not allowed leaves afterWord as it was, so the words around it are
      // still joined by a space.
      if (!context.allowed.count(atom.text)) continue;
      ++count;
      // No space token is counted after allowed punctuation: a 3-token word, a comma and another
      // such word also give 7.
      afterWord = false;
      if (count > capacity) return count;
      continue;
    }
    const std::string n = KokoroChunker::normalize(atom.text);
    if (n.empty()) continue;
    std::optional<Tokens> tokens = customTokens(customLexicon, atom.text, context.allowed);
    if (!tokens) tokens = resolve(atom.text, n, context, missing, memo);
    if (!tokens) continue;
    count += static_cast<std::int64_t>(tokens->size()) + (afterWord ? 1 : 0);
    afterWord = true;
    if (count > capacity) return count;
  }
  return count;
}

}  // namespace kokoro::detail

// Whitespace ends a word and is dropped; any other non-word character ends it and becomes its own
// atom, so "Stop!!" gives one word and two punctuation atoms. Case is kept, because the
// case-sensitive and custom lookups need the word as written.
std::vector<AtomToken> KokoroChunker::tokenizeAtoms(const std::string& text) {
  std::vector<AtomToken> atoms;
  std::string current;
  auto flushWord = [&] {
    if (!current.empty()) atoms.push_back({std::move(current), AtomKind::word});
    // A moved-from string has an unspecified value, so it must be cleared before the next word is
    // collected.
    current.clear();
  };
  for (const std::string& c : characters(text)) {
    if (isWhitespace(c)) {
      flushWord();
    } else if (phoneticApostropheCharacters().count(c)) {
      current += '\'';
    } else if (isWordCharacter(c)) {
      current += c;
    } else {
      flushWord();
      atoms.push_back({c, AtomKind::punctuation});
    }
  }
  flushWord();
  return atoms;
}

// The result may be empty, which countTokens takes as nothing to say.
std::string KokoroChunker::normalize(const std::string& word) {
  std::string out;
  for (char32_t s : scalars(lowercased(word)))
    if (isLetterOrMark(s) || isDecimalDigit(s) || s == U'\'') out += encode(s);
  return out;
}

std::optional<Tokens> KokoroChunker::resolvePhonemes(const std::string& word, const std::string& normalized,
                                                     const WordContext& context, std::set<std::string>& missing) {
  return kokoro::detail::resolve(word, normalized, context, missing, nullptr);
}

std::int64_t KokoroChunker::tokenCountForSegment(const std::string& text, const WordContext& context,
                                                 const TtsCustomLexicon* customLexicon, std::int64_t capacity) {
  return kokoro::detail::countTokens(text, context, customLexicon, capacity, nullptr);
}

// Takes the first stem the lexicon knows: "cats" gives "cat", "boxes" gives "box" if "boxe" is not
// listed, and "flies" gives "fly" if "flie" is not.
std::optional<Tokens> KokoroChunker::stemS(const std::string& n, const Lexicon& lexicon, const TokenSet& allowed) {
  const Word w(n);
  if (w.size() <= 2 || !endsWith(n, "s")) return std::nullopt;
  std::optional<std::string> stem;
  // Without the "ss" test, "glass" could pass for the plural of a listed "glas".
  if (!endsWith(n, "ss") && lexicon.count(w.dropLast(1))) stem = w.dropLast(1);
  if (!stem && (endsWith(n, "'s") || (w.size() > 4 && endsWith(n, "es") && !endsWith(n, "ies"))) &&
      lexicon.count(w.dropLast(2)))
    stem = w.dropLast(2);
  if (!stem && w.size() > 4 && endsWith(n, "ies") && lexicon.count(w.dropLast(3) + "y")) stem = w.dropLast(3) + "y";
  if (!stem) return std::nullopt;
  const auto tokens = stemTokens(*stem, lexicon, allowed);
  if (!tokens) return std::nullopt;
  return appendSSuffix(*tokens);
}

std::optional<Tokens> KokoroChunker::stemEd(const std::string& n, const Lexicon& lexicon, const TokenSet& allowed) {
  const Word w(n);
  if (w.size() <= 4 || !endsWith(n, "ed")) return std::nullopt;
  // Dropping only the "d" comes first, so "baked" finds "bake" before "bak" is considered.
  // "walked" misses "walke" and goes on to "walk".
  std::string stem = w.dropLast(1);
  if (!lexicon.count(stem)) {
    // A word in "eed" may lose only its "d", as "agreed" does. Otherwise "speed" could be read as
    // "spe" plus "ed".
    if (endsWith(n, "eed")) return std::nullopt;
    stem = w.dropLast(2);
    if (!lexicon.count(stem)) return std::nullopt;
  }
  const auto tokens = stemTokens(stem, lexicon, allowed);
  if (!tokens) return std::nullopt;
  return appendEdSuffix(*tokens);
}

std::optional<Tokens> KokoroChunker::stemIng(const std::string& n, const Lexicon& lexicon, const TokenSet& allowed) {
  const Word w(n);
  if (w.size() <= 4 || !endsWith(n, "ing")) return std::nullopt;
  std::optional<std::string> stem;
  // A bare stem needs at least three characters: "going" skips this test and is tried only as
  // "goe".
  if (w.size() > 5 && lexicon.count(w.dropLast(3))) stem = w.dropLast(3);
  if (!stem && lexicon.count(w.dropLast(3) + "e")) stem = w.dropLast(3) + "e";
  if (!stem) {
    if (w.size() < 6) return std::nullopt;
    const Word base(w.dropLast(3));
    if (base.size() <= 1) return std::nullopt;
    const std::string x = base.chars[base.size() - 1], y = base.chars[base.size() - 2];
    // Undoes a doubled consonant: "running" leaves "runn", so "run" is looked up. A final "ck" is
    // treated alike, which takes "picnicking" to "picnic".
    const bool doubled = x == y && inSet(x, {"b", "c", "d", "g", "k", "l", "m", "n", "p", "r", "s", "t", "v", "x", "z"});
    if (!(doubled || (x == "k" && y == "c"))) return std::nullopt;
    if (!lexicon.count(base.dropLast(1))) return std::nullopt;
    stem = base.dropLast(1);
  }
  const auto tokens = stemTokens(*stem, lexicon, allowed);
  if (!tokens) return std::nullopt;
  return appendIngSuffix(*tokens);
}

// The last sound picks the ending: k æ t gets "s", a hissing sound such as "ʃ" gets "ᵻ z", and the
// rest get "z".
Tokens KokoroChunker::appendSSuffix(Tokens tokens) {
  if (tokens.empty() || tokens.back().empty()) return tokens;
  const std::string c = firstCharacter(tokens.back());
  if (inSet(c, {"p", "t", "k", "f", "θ"})) {
    tokens.emplace_back("s");
  } else if (inSet(c, {"s", "z", "ʃ", "ʒ", "ʧ", "ʤ"})) {
    tokens.emplace_back("ᵻ");
    tokens.emplace_back("z");
  } else {
    tokens.emplace_back("z");
  }
  return tokens;
}

Tokens KokoroChunker::appendEdSuffix(Tokens tokens) {
  if (tokens.empty() || tokens.back().empty()) return tokens;
  const std::string c = firstCharacter(tokens.back());
  if (inSet(c, {"p", "k", "f", "θ", "ʃ", "s", "ʧ"})) {
    tokens.emplace_back("t");
  } else if (c == "d") {
    tokens.insert(tokens.end(), {"ᵻ", "d"});
  } else if (c == "t") {
    // w e ɪ t becomes w e ɪ ɾ ᵻ d, while l ɪ f t keeps its "t" and gains ᵻ d. The size test keeps
    // a lone "t" from indexing before the start.
    if (tokens.size() >= 2 && usTaus().count(firstCharacter(tokens[tokens.size() - 2]))) {
      tokens.pop_back();
      tokens.insert(tokens.end(), {"ɾ", "ᵻ", "d"});
    } else {
      tokens.insert(tokens.end(), {"ᵻ", "d"});
    }
  } else {
    tokens.emplace_back("d");
  }
  return tokens;
}

Tokens KokoroChunker::appendIngSuffix(Tokens tokens) {
  if (tokens.empty() || tokens.back().empty()) return tokens;
  if (firstCharacter(tokens.back()) == "t" && tokens.size() >= 2 &&
      usTaus().count(firstCharacter(tokens[tokens.size() - 2]))) {
    tokens.pop_back();
    tokens.insert(tokens.end(), {"ɾ", "ɪ", "ŋ"});
  } else {
    tokens.insert(tokens.end(), {"ɪ", "ŋ"});
  }
  return tokens;
}

// Returns lower-case words, not phonemes; resolveUncached turns them into sounds. If spellOut
// gives "forty-two" for "42", the pieces are "forty" and "two". One character that is no digit, as
// in "3rd", gives none.
std::optional<Tokens> KokoroChunker::spelledOutTokens(const std::string& n) {
  if (n.empty()) return std::nullopt;
  for (char32_t s : scalars(n))
    if (!isDecimalDigit(s)) return std::nullopt;
  const auto value = parseInteger(n);
  if (!value || n[0] == '+' || n[0] == '-') return std::nullopt;
  const auto words = spellOut(*value);
  if (!words) return std::nullopt;
  Tokens pieces;
  std::string current;
  for (const std::string& c : characters(lowercased(*words))) {
    if (isWhitespace(c) || c == "-") {
      if (!current.empty()) pieces.push_back(std::move(current));
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) pieces.push_back(std::move(current));
  if (pieces.empty()) return std::nullopt;
  return pieces;
}

}  // namespace kelmora
