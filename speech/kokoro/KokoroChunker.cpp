// Where text is cut, which pronunciation source wins for a word, and how tokens join into chunks.
#include "speech/kokoro/KokoroChunker.h"

#include <unicode/brkiter.h>

#include <algorithm>

#include "speech/infrastructure/AppLogger.h"
#include "speech/kokoro/TtsConstants.h"
#include "speech/kokoro/TtsCustomLexicon.h"
#include "speech/kokoro/detail/WordResolution.h"
#include "speech/synthesis-text/TtsJournal.h"
#include "speech/synthesis-text/TtsUnicode.h"

namespace kelmora {

using namespace tts;
using kokoro::detail::ResolutionMemo;
using Tokens = std::vector<std::string>;

namespace {

const AppLogger& logger() {
  static const AppLogger instance("com.kelmora.tts", "KokoroChunker");
  return instance;
}

// Marks that appendSegment attaches to the preceding text without a space.
const std::set<std::string>& noPrespaceCharacters() {
  static const std::set<std::string> set = {",", ";", ":", "!", "?", ".", "\u2026", "\u2014",
                                            "\u2013", "'", "\"", ")", "]", "}", "\u201D", "\u2019"};
  return set;
}

// Returns null when ICU cannot create the iterator. Both callers then treat the text as one
// undivided piece instead of failing.
std::unique_ptr<icu::BreakIterator> breakIterator(bool sentences) {
  UErrorCode status = U_ZERO_ERROR;
  // English sentence rules with the standard abbreviation suppressions ("Mr.", "e.g.").
  std::unique_ptr<icu::BreakIterator> it(sentences ? icu::BreakIterator::createSentenceInstance(
                                                         icu::Locale("en_US@ss=standard"), status)
                                                   : icu::BreakIterator::createWordInstance(icu::Locale("en_US"), status));
  if (U_FAILURE(status)) return nullptr;
  return it;
}

// State shared by the steps of one `chunk` call. `request` is a reference, so the request must
// outlive this object. The memo lets the merging, cutting and building steps reuse a word's
// resolution although they look at the same text several times.
struct Call {
  const KokoroChunker::Request& request;
  KokoroChunker::WordContext context;
  std::int64_t capacity;
  ResolutionMemo memo;

  // Past the capacity the count is only some larger number, so compare it with limits no higher
  // than the capacity and do not add such counts up.
  std::int64_t count(const std::string& text) {
    return kokoro::detail::countTokens(text, context, request.customLexicon, capacity, &memo);
  }
};

// Joins neighbouring short sentences greedily, in order, as long as the joined text stays within
// the threshold. The threshold is capped by the capacity, which keeps comparisons with `count`
// meaningful.
std::vector<std::string> mergeShortSentences(const std::vector<std::string>& sentences, Call& call) {
  const std::int64_t threshold = std::min(call.capacity, TtsConstants::shortSentenceMergeTokenThreshold);
  std::vector<std::string> result;
  std::string buffer;
  std::int64_t bufferCount = 0;
  bool merged = false;
  auto flushBuffer = [&] {
    if (!buffer.empty()) result.push_back(buffer);
    buffer.clear();
    bufferCount = 0;
  };
  for (const std::string& sentence : sentences) {
    const std::int64_t n = call.count(sentence);
    if (n > threshold) {
      // A long sentence stands alone. The buffer goes out first, or earlier short sentences would
      // end up behind it.
      flushBuffer();
      result.push_back(sentence);
    } else if (buffer.empty()) {
      buffer = sentence;
      bufferCount = n;
    } else {
      const std::string combined = KokoroChunker::appendSegment(buffer, sentence);
      // The joined text is counted anew because joining can add a space token between words, so
      // the two separate counts need not sum to the right number.
      const std::int64_t m = call.count(combined);
      if (m <= threshold) {
        buffer = combined;
        bufferCount = m;
        merged = true;
      } else {
        // The sentence that did not fit opens the next buffer, so it can still merge with its
        // successors.
        flushBuffer();
        buffer = sentence;
        bufferCount = n;
      }
    }
  }
  flushBuffer();
  (void)bufferCount;
  if (merged)
    logger().debug("Merged short sentences into " + std::to_string(result.size()) + " segments (threshold=" +
                   std::to_string(threshold) + " tokens)");
  return result;
}

// Segments within capacity pass unchanged. Longer ones are split at punctuation and the pieces
// regrouped greedily: with capacity 110 and pieces of about 60, 40 and 30 tokens, the first two
// form one segment and the third starts another.
std::vector<std::string> cutOverLongSegments(const std::vector<std::string>& segments, Call& call) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const std::string& segment = segments[i];
    if (call.count(segment) <= call.capacity) {
      out.push_back(segment);
      continue;
    }
    std::vector<std::string> produced;
    std::string current;
    bool gaveUp = false;
    for (const std::string& piece : KokoroChunker::splitByPunctuation(segment)) {
      const std::string candidate = current.empty() ? piece : KokoroChunker::appendSegment(current, piece);
      if (current.empty() || call.count(candidate) <= call.capacity) {
        current = candidate;
        continue;
      }
      produced.push_back(current);
      current = piece;
      if (call.count(piece) > call.capacity) {
        // A piece that neither fits behind the previous ones nor fits alone makes the punctuation
        // split pointless. The groups found so far are dropped and the whole segment is passed on,
        // to be cut between words by Builder.
        gaveUp = true;
        produced.clear();
        break;
      }
    }
    if (gaveUp) {
      logger().warning("segmentsByPeriodsSplit[" + std::to_string(i) +
                       "]: no punctuation-based split within capacity; deferring to chunk builder");
      out.push_back(segment);
      continue;
    }
    produced.push_back(current);
    out.insert(out.end(), produced.begin(), produced.end());
  }
  return out;
}

// Tries three sources and takes the first that yields any token: the given tokens as they are, the
// same tokens mapped from IPA, then the scalar tokens mapped from IPA. An empty result tells the
// caller to fall back to the lexicons.
Tokens resolveOverride(const TtsPhoneticOverride& o, const TokenSet& allowed) {
  Tokens t = kokoro::detail::filterAllowed(o.tokens, allowed);
  if (!t.empty()) return t;
  t = PhonemeMapper::mapIPA(o.tokens, allowed);
  if (!t.empty()) return t;
  if (!o.scalarTokens.empty()) return PhonemeMapper::mapIPA(o.scalarTokens, allowed);
  return {};
}

// Turns one segment into chunks. `wordIndex` and `overrideIndex` are references because they run
// on across all segments of the text, while the pending chunk and the sets of warned and missing
// words start fresh with each Builder.
struct Builder {
  Call& call;
  std::vector<TtsPhoneticOverride>& overrides;
  std::int64_t& wordIndex;
  std::size_t& overrideIndex;

  Tokens phonemes, atoms, words;
  std::int64_t tokenCount = 0;
  bool pendingSpace = false;
  std::vector<TextChunk> chunks;
  std::set<std::string> warnedCustom, missing;

  void flushChunk() {
    if (phonemes.empty()) return;
    if (phonemes.back() == " ") {
      phonemes.pop_back();
      --tokenCount;
    }
    std::string text;
    // The text is rebuilt from the atoms, so it holds only what received tokens: "Hello" ","
    // "world" "." becomes "Hello, world.".
    for (const std::string& a : atoms) text = KokoroChunker::appendSegment(text, a);
    chunks.push_back({words, atoms, phonemes, 0.0f, 0, trimWhitespaceAndNewlines(text)});
    phonemes.clear();
    atoms.clear();
    words.clear();
    tokenCount = 0;
    pendingSpace = false;
  }

  // Walks the overrides in step with the words and relies on `chunk` having sorted them by word
  // index. Entries behind the current word are logged and skipped, and one ahead of it is left for
  // later. An entry for this word is consumed even if it yields nothing, so a second entry with
  // the same index is tried for no other word and becomes stale at the next one.
  std::optional<Tokens> overrideTokens() {
    while (overrideIndex < overrides.size()) {
      const TtsPhoneticOverride& o = overrides[overrideIndex];
      if (o.wordIndex < wordIndex) {
        journalWarning(logger(), "Skipping stale phonetic override for word: " + o.word + " (index " +
                                     std::to_string(o.wordIndex) + ")");
        ++overrideIndex;
        continue;
      }
      if (o.wordIndex > wordIndex) break;
      ++overrideIndex;
      Tokens t = resolveOverride(o, *call.request.allowedPhonemes);
      if (!t.empty()) return t;
      journalWarning(logger(), "Phonetic override for word index " + std::to_string(wordIndex) + " (word: " + o.word +
                                   ") produced no valid tokens; falling back to lexicon");
      break;
    }
    return std::nullopt;
  }

  // Looks the word up as written, not in its normalised form. An entry without usable tokens
  // counts as no entry, so the word falls through to the lexicons; the warning appears once per
  // word and segment.
  std::optional<Tokens> customTokens(const std::string& w) {
    const TtsCustomLexicon* custom = call.request.customLexicon;
    if (!custom) return std::nullopt;
    const auto entry = custom->phonemes(w);
    if (!entry) return std::nullopt;
    const TokenSet& allowed = *call.request.allowedPhonemes;
    Tokens t = kokoro::detail::filterAllowed(*entry, allowed);
    if (!t.empty()) return t;
    if (warnedCustom.insert(w).second) {
      std::string sample;
      std::size_t taken = 0;
      for (const std::string& token : *entry) {
        // The warning quotes at most 12 of the rejected tokens.
        if (allowed.count(token) || taken == 12) continue;
        sample += (taken++ ? " " : "") + token;
      }
      if (!sample.empty())
        journalWarning(logger(), "Custom lexicon entry for '" + w + "' has no tokens in Kokoro vocabulary (first invalid: " +
                                     sample + "). Ensure your custom phonemes match the Kokoro vocabulary.");
      else
        journalWarning(logger(), "Custom lexicon entry for '" + w + "' produced no usable phoneme tokens.");
    }
    return std::nullopt;
  }

  // Adds a word and, if needed, the space before it. With capacity 110 and 105 tokens held, a
  // 5-token word needs 6 with its space, so the chunk is closed and the word opens the next one. A
  // word longer than the capacity is not split: in an empty chunk there is nothing to flush, and
  // it goes in whole.
  void addWord(const std::string& w, const Tokens& tokens) {
    const auto k = static_cast<std::int64_t>(tokens.size());
    const std::int64_t needed = k + (pendingSpace ? 1 : 0);
    if (tokenCount + needed > call.capacity && !phonemes.empty()) flushChunk();
    // Tested again after the possible flush, which clears the flag, so a new chunk does not begin
    // with a space.
    if (pendingSpace) {
      phonemes.emplace_back(" ");
      ++tokenCount;
    }
    phonemes.insert(phonemes.end(), tokens.begin(), tokens.end());
    tokenCount += k;
    words.push_back(w);
    atoms.push_back(w);
    pendingSpace = true;
    ++wordIndex;
  }

  std::vector<TextChunk> build(const std::string& segment) {
    const TokenSet& allowed = *call.request.allowedPhonemes;
    for (const AtomToken& atom : KokoroChunker::tokenizeAtoms(segment)) {
      if (atom.kind == AtomKind::punctuation) {
        // A mark outside the allowed set leaves `pendingSpace` alone, so the words on both sides
        // of it are still separated by a space token.
        if (!allowed.count(atom.text)) continue;
        if (tokenCount + 1 > call.capacity && !phonemes.empty()) flushChunk();
        phonemes.push_back(atom.text);
        atoms.push_back(atom.text);
        ++tokenCount;
        // A kept mark replaces the separator: the word after it gets no space token.
        pendingSpace = false;
        continue;
      }
      const std::string& w = atom.text;
      const std::string norm = KokoroChunker::normalize(w);
      if (norm.empty()) {
        // Words that yield no tokens still advance the index, here and below. Otherwise each later
        // override would land on the wrong word.
        ++wordIndex;
        continue;
      }
      // The order of these calls is the precedence of the sources. The override comes first and is
      // asked for each word that has a normalised form, which also keeps its position moving along
      // with the words.
      std::optional<Tokens> tokens = overrideTokens();
      if (!tokens) tokens = customTokens(w);
      if (!tokens) tokens = kokoro::detail::resolve(w, norm, call.context, missing, &call.memo);
      if (!tokens || tokens->empty()) {
        ++wordIndex;
        continue;
      }
      addWord(w, *tokens);
    }
    // The last chunk is closed at the end of the segment, so a chunk never spans two segments.
    flushChunk();
    if (!missing.empty()) {
      std::string list;
      for (const std::string& m : missing) list += (list.empty() ? "" : ", ") + m;
      journalWarning(logger(), "Missing phoneme entries for: " + list);
    }
    return std::move(chunks);
  }
};

// This object and the empty token set below live until the process ends, so references to them in
// a word context stay valid.
const Lexicon& emptyLexicon() {
  static const Lexicon empty;
  return empty;
}

const TokenSet& emptyTokens() {
  static const TokenSet empty;
  return empty;
}

}  // namespace

// 124 target tokens leave 110, or 109 with a language token. A small target such as 10 would go
// negative and is raised to 1.
std::int64_t KokoroChunker::capacity(std::int64_t targetTokens, bool hasLanguageToken) {
  return std::max<std::int64_t>(targetTokens - (hasLanguageToken ? 3 : 2) - 12, 1);
}

// "Hello" with ", " gives "Hello,", and adding "world" gives "Hello, world". A piece of pure
// whitespace leaves the text as it was. Counting and chunk texts both depend on this rule.
std::string KokoroChunker::appendSegment(const std::string& text, const std::string& piece) {
  const std::string b = trimWhitespaceAndNewlines(piece);
  if (b.empty()) return text;
  if (text.empty()) return b;
  const auto chars = characters(b);
  if (noPrespaceCharacters().count(chars.front())) return text + b;
  return text + " " + b;
}

// A run of newlines becomes one space, and newlines at either end leave none: "a\n\nb" turns into
// "a b". Other whitespace is kept.
std::string KokoroChunker::collapseNewlines(const std::string& text) {
  const std::vector<std::string> chars = characters(text);
  if (std::none_of(chars.begin(), chars.end(), [](const std::string& c) { return isNewlineCharacter(c); })) return text;
  std::string out, piece;
  auto flush = [&] {
    if (!piece.empty()) out += (out.empty() ? "" : " ") + piece;
    piece.clear();
  };
  for (const std::string& c : chars) {
    if (isNewlineCharacter(c)) flush();
    else piece += c;
  }
  flush();
  return out;
}

// Sentences come back trimmed and without empty ones. The list is never empty: if ICU is
// unavailable or finds nothing, the whole text is its only entry.
std::vector<std::string> KokoroChunker::splitIntoSentences(const std::string& text) {
  // The dominant language picks the sentence rules; these are the English ones for every text.
  std::vector<std::string> sentences;
  auto it = breakIterator(true);
  if (it) {
    // The iterator works on this string's UTF-16 positions, so the string has to stay alive and
    // unchanged during the loop.
    const icu::UnicodeString u = toUnicode(text);
    it->setText(u);
    int32_t start = it->first();
    for (int32_t end = it->next(); end != icu::BreakIterator::DONE; start = end, end = it->next()) {
      const std::string s = trimWhitespaceAndNewlines(toUtf8(u.tempSubStringBetween(start, end)));
      if (!s.empty()) sentences.push_back(s);
    }
  }
  if (sentences.empty()) sentences.push_back(text);
  return sentences;
}

// Cuts after commas, semicolons and colons that stand as their own word-break segment; each mark
// stays at the end of the piece before it. In "3,000" the comma lies inside a number segment, so
// nothing is cut there.
std::vector<std::string> KokoroChunker::splitByPunctuation(const std::string& text) {
  std::vector<std::string> pieces;
  const icu::UnicodeString u = toUnicode(text);
  auto it = breakIterator(false);
  int32_t cut = 0;
  auto emit = [&](int32_t from, int32_t to) {
    if (to <= from) return;
    const std::string piece = trimWhitespaceAndNewlines(toUtf8(u.tempSubStringBetween(from, to)));
    if (!piece.empty()) pieces.push_back(piece);
  };
  if (it) {
    it->setText(u);
    int32_t start = it->first();
    for (int32_t end = it->next(); end != icu::BreakIterator::DONE; start = end, end = it->next()) {
      bool punctuation = end > start, delimiter = false;
      for (int32_t i = start; i < end;) {
        const UChar32 c = u.char32At(i);
        // One character outside the punctuation categories disqualifies the whole segment as a cut
        // point.
        if ((U_GET_GC_MASK(c) & U_GC_P_MASK) == 0) punctuation = false;
        if (c == ',' || c == ';' || c == ':') delimiter = true;
        i += U16_LENGTH(c);
      }
      if (!punctuation || !delimiter) continue;
      // A second delimiter followed by a space is taken into the same piece: in "a,; b" the comma
      // ends at 2, "; " moves the cut to 4, and the pieces are "a,;" and "b".
      int32_t stop = end;
      for (const char* advance : {": ", "; ", ", "})
        if (u.compare(stop, 2, icu::UnicodeString(advance)) == 0) {
          stop += 2;
          break;
        }
      // A delimiter that ends before the cut point (after an advance) cuts nothing.
      if (stop <= cut) continue;
      emit(cut, stop);
      cut = stop;
    }
  }
  // Emits what follows the last cut, which is the whole text when there was no cut or no iterator.
  emit(cut, u.length());
  return pieces;
}

// Runs the steps in a fixed order: newlines collapsed, sentences split, short ones merged, long
// ones cut, then each segment built into chunks. Blank text gives no chunks.
std::vector<TextChunk> KokoroChunker::chunk(const Request& request) {
  const std::string text = trimWhitespaceAndNewlines(request.text);
  if (text.empty()) return {};
  // The copy lets null tables be replaced by empty ones without touching the caller's request. It
  // has to live as long as `call`, which refers to it.
  Request r = request;
  if (!r.wordToPhonemes) r.wordToPhonemes = &emptyLexicon();
  if (!r.caseSensitiveLexicon) r.caseSensitiveLexicon = &emptyLexicon();
  if (!r.allowedPhonemes) r.allowedPhonemes = &emptyTokens();
  Call call{r, {*r.wordToPhonemes, *r.caseSensitiveLexicon, *r.allowedPhonemes, r.multilingualLanguage, r.models},
            capacity(r.targetTokens, r.hasLanguageToken), {}};

  const std::vector<std::string> sentences = splitIntoSentences(collapseNewlines(text));
  const std::vector<std::string> segments = cutOverLongSegments(mergeShortSentences(sentences, call), call);

  std::vector<TtsPhoneticOverride> overrides = r.phoneticOverrides;
  // A stable sort keeps the caller's order among overrides for the same word, so the first one
  // given is the one tried.
  std::stable_sort(overrides.begin(), overrides.end(),
                   [](const TtsPhoneticOverride& a, const TtsPhoneticOverride& b) { return a.wordIndex < b.wordIndex; });
  std::int64_t wordIndex = 0;
  std::size_t overrideIndex = 0;
  std::vector<TextChunk> chunks;
  for (const std::string& segment : segments) {
    // Filled by position, so the values must follow the order of Builder's fields.
    Builder builder{call, overrides, wordIndex, overrideIndex, {}, {}, {}, 0, false, {}, {}, {}};
    for (TextChunk& c : builder.build(segment)) chunks.push_back(std::move(c));
  }
  // What remains points past the last word of the text. The warning names at most five of these.
  if (overrideIndex < overrides.size()) {
    std::string list;
    for (std::size_t i = overrideIndex; i < overrides.size() && i < overrideIndex + 5; ++i)
      list += (list.empty() ? "" : ", ") + overrides[i].word;
    journalWarning(logger(), "Unused phonetic overrides for words: " + list);
  }
  return chunks;
}

}  // namespace kelmora
