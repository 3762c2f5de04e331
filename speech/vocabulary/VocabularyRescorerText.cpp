// The rescorer's text rules: words from token timings, normalisation and similarity of texts,
// a term's written forms, the stopword set and the threshold rules, capital keeping.

#include <cmath>
#include <cstdio>

#include "speech/infrastructure/StringUtils.h"
#include "speech/vocabulary/VocabularyRescorer.h"
#include "speech/vocabulary/VocabularyText.h"

namespace kelmora {

namespace {
// Formats numbers for debug messages. snprintf cuts the text at 63 characters, so a huge value is
// shortened and cannot overrun the buffer.
std::string twoDecimals(double v) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.2f", v);
  return buffer;
}
}  // namespace

bool isWordBoundary(const std::string& token) {
  return vocabtext::startsWith(token, vocabtext::wordMark) || vocabtext::startsWith(token, " ");
}

// Removes one boundary character at most, so a second mark or space stays in the text. The mark
// takes several bytes in UTF-8, hence its own size is cut and not 1.
std::string stripWordBoundaryPrefix(const std::string& token) {
  if (vocabtext::startsWith(token, vocabtext::wordMark)) return token.substr(vocabtext::wordMark.size());
  if (vocabtext::startsWith(token, " ")) return token.substr(1);
  return token;
}

std::vector<VocabularyRescorer::WordTiming> VocabularyRescorer::buildWordTimings(const std::vector<TokenTiming>& timings) {
  std::vector<WordTiming> words;
  std::string current;
  double start = 0, end = 0;
  // Leaves current, start and end as they were, so the caller must overwrite them before adding
  // further tokens. A word that is empty after trimming is dropped.
  auto flush = [&] {
    std::string trimmed = vocabtext::trimHorizontal(current);
    if (!trimmed.empty()) words.push_back({std::move(trimmed), start, end});
  };
  for (const auto& t : timings) {
    // Skipped tokens neither end the open word nor extend its end time.
    if (t.token.empty() || t.token == "<blank>" || t.token == "<pad>") continue;
    if (isWordBoundary(t.token)) {
      flush();
      current = stripWordBoundaryPrefix(t.token);
      start = t.startTime;
      end = t.endTime;
    } else if (!current.empty()) {
      current += t.token;
      end = t.endTime;
    } else {
      // Reached by a first token without a mark, and after a bare "▁", which leaves current empty.
      // In the latter case the word starts at this token's time, not at the mark's.
      current = t.token;
      start = t.startTime;
      end = t.endTime;
    }
  }
  flush();
  return words;
}

// Other symbols vanish without leaving a gap, while a run of whitespace becomes one space:
// "Foo/Bar  2!" gives "foobar 2". The result is empty when nothing is kept, which callers have to
// check.
std::string VocabularyRescorer::normalizeForSimilarity(const std::string& text) {
  std::u32string out;
  // Starting as true suppresses leading spaces. Dropped symbols do not reset it, so "a & b"
  // becomes "a b" with a single space.
  bool lastWasSpace = true;
  for (char32_t c : vocabtext::scalars(vocabtext::lowercased(text))) {
    if (vocabtext::isAlphanumeric(c) || c == U'\'' || c == U'-') {
      out.push_back(c);
      lastWasSpace = false;
    } else if (c == U'\t' || c == U'\n' || c == U' ') {
      if (!lastWasSpace && !out.empty()) {
        out.push_back(U' ');
        lastWasSpace = true;
      }
    }
  }
  return vocabtext::trimWhiteSpace(vocabtext::toUtf8(out));
}

// One minus the edit distance divided by the longer length, ignoring case: "kitten" and "sitting"
// differ by 3 edits over 7 characters, giving about 0.57. Lengths are taken after lowercasing, on
// the same sequences the distance uses.
float VocabularyRescorer::stringSimilarity(const std::string& a, const std::string& b) {
  const auto ca = vocabtext::characters(vocabtext::lowercased(a));
  const auto cb = vocabtext::characters(vocabtext::lowercased(b));
  const std::size_t m = std::max(ca.size(), cb.size());
  // Two empty texts count as equal; this also avoids dividing by zero.
  if (m == 0) return 1.0f;
  return 1.0f - static_cast<float>(StringUtils::levenshteinDistance(ca, cb)) / static_cast<float>(m);
}

// Lookups are exact, so entries must be written as normalizeForSimilarity would return them. The
// set is built once, on first use, and initialisation of a function-local static is thread-safe.
const std::unordered_set<std::string>& VocabularyRescorer::stopwords() {
  static const std::unordered_set<std::string> words{
      "a", "an", "the", "some", "any", "no", "every", "each", "all", "and", "or", "but", "so", "if", "then", "than",
      "as", "in", "on", "at", "to", "for", "of", "with", "by", "from", "up", "down", "out", "about", "into", "over",
      "after", "before", "between", "under", "is", "are", "was", "were", "be", "been", "being", "am", "have", "has",
      "had", "do", "does", "did", "will", "would", "can", "could", "go", "goes", "went", "come", "comes", "came",
      "get", "got", "take", "took", "make", "made", "say", "said", "see", "saw", "know", "knew", "think", "thought",
      "i", "you", "he", "she", "it", "we", "they", "me", "him", "her", "us", "them", "my", "your", "his", "its",
      "our", "their", "this", "that", "these", "those", "who", "what", "which", "where", "when", "how", "why",
      "just", "also", "only", "even", "still", "now", "here", "there", "very", "well", "back", "way", "own", "new",
      "old", "good", "great", "first", "last"};
  return words;
}

// The term's own text comes first, followed by aliases from all vocabulary entries sharing its
// lowercased text, so aliases spread over duplicate entries are pooled.
std::vector<VocabularyRescorer::NormalizedForm> VocabularyRescorer::buildNormalizedForms(
    const CustomVocabularyTerm& term) const {
  std::vector<std::string> texts{term.text};
  for (const auto& entry : vocabulary.terms)
    if (entry.textLowercased == term.textLowercased && entry.aliases)
      texts.insert(texts.end(), entry.aliases->begin(), entry.aliases->end());
  // Covers a term that is not itself in the vocabulary; aliases already gathered above are removed
  // as duplicates below.
  if (term.aliases) texts.insert(texts.end(), term.aliases->begin(), term.aliases->end());
  std::vector<NormalizedForm> forms;
  std::unordered_set<std::string> seen;
  for (const auto& text : texts) {
    std::string n = normalizeForSimilarity(text);
    if (n.empty() || !seen.insert(n).second) continue;
    // Counted before n is moved into the form.
    const auto count = static_cast<std::int64_t>(vocabtext::splitSpaces(n).size());
    forms.push_back({std::move(n), count});
  }
  return forms;
}

// Each form is stored whole, so a term of several words is one entry and its single words are not
// found by lookup.
std::unordered_set<std::string> VocabularyRescorer::buildVocabularyNormalizedSet() const {
  std::unordered_set<std::string> set;
  for (const auto& term : vocabulary.terms) {
    if (auto n = normalizeForSimilarity(term.text); !n.empty()) set.insert(std::move(n));
    if (term.aliases)
      for (const auto& alias : *term.aliases)
        if (auto n = normalizeForSimilarity(alias); !n.empty()) set.insert(std::move(n));
  }
  return set;
}

// Returns the threshold to apply and leaves the comparison to the caller. A short word against a
// much longer term needs a closer match, since few letters can agree by chance: "or" against
// "oracle" has a ratio of 2/6, about 0.33.
float VocabularyRescorer::checkLengthRatioRules(const std::string& normalizedWord, const std::string& vocabTerm,
                                                float currentSimilarity, float minSimilarity) const {
  const auto wordLength = vocabtext::characterCount(normalizedWord);
  const float ratio = static_cast<float>(wordLength) / static_cast<float>(vocabtext::characterCount(vocabTerm));
  // Both conditions must hold, so a long word keeps its threshold even at a low ratio. An empty
  // term gives infinity or NaN, for which the first comparison is false.
  if (ratio < ContextBiasingConstants::lengthRatioThreshold && wordLength <= ContextBiasingConstants::shortWordMaxLength) {
    // The maximum keeps a stricter threshold from the caller in force.
    const float raised = std::max(minSimilarity, ContextBiasingConstants::shortWordSimilarity);
    // Logged only for candidates that met the unraised threshold, where the raise can change the
    // outcome.
    if (currentSimilarity >= minSimilarity)
      debug("    [LENGTH] '" + normalizedWord + "' too short (ratio=" + twoDecimals(ratio) + "), " +
            "raising threshold to " + twoDecimals(raised));
    return raised;
  }
  return minSimilarity;
}

// A single word is judged by normalizedWord alone, a longer span by spanWords, which must already
// be normalized to match the set.
VocabularyRescorer::StopwordDecision VocabularyRescorer::checkStopwordRules(
    const std::string& normalizedWord, std::int64_t spanLength, const std::vector<std::string>& spanWords,
    const std::string& /*vocabTerm*/, float currentSimilarity, float minSimilarity) const {
  const auto& stop = stopwords();
  // A lone stopword is skipped whatever its similarity.
  if (spanLength <= 1) return {stop.count(normalizedWord) > 0, minSimilarity};
  for (const auto& w : spanWords)
    if (stop.count(w)) {
      // The first stopword settles it, as the raised threshold does not depend on which or how
      // many there are.
      const float raised = std::max(minSimilarity, ContextBiasingConstants::stopwordSpanSimilarity);
      debug("    [STOPWORD] span '" + vocabtext::join(spanWords, " ") + "' contains stopword, " +
            "raising threshold to " + twoDecimals(raised));
      // Similarity equal to the raised threshold still passes.
      return {currentSimilarity < raised, raised};
    }
  return {false, minSimilarity};
}

// Carries over only an initial capital: "Paris" and "barBaz" give "BarBaz". A lowercase original
// never lowers the replacement's own capitals.
std::string VocabularyRescorer::preserveCapitalization(const std::string& original, const std::string& replacement) {
  if (original.empty() || replacement.empty()) return replacement;
  const auto o = vocabtext::scalars(original);
  // Working on the first grapheme keeps a combining accent with its letter; its byte size then
  // marks where the unchanged remainder begins.
  const auto graphemes = vocabtext::graphemes(replacement);
  const auto r = vocabtext::scalars(graphemes.front());
  if (o.empty() || r.empty() || !vocabtext::isUpperCase(o[0]) || !vocabtext::isLowerCase(r[0])) return replacement;
  return vocabtext::uppercased(graphemes.front()) + replacement.substr(graphemes.front().size());
}

}  // namespace kelmora
