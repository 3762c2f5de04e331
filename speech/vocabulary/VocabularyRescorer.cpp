/*
 * Replaces recognised words with vocabulary terms when the CTC log-probabilities favour the term.
 * ctcTokenRescore picks one of two searches: the term-centric one takes each term and looks for
 * similar words, the word-centric one takes each word and asks findCandidates for similar terms.
 * Both filter by text similarity first, have evaluateCTCMatch compare the scores, and queue what
 * it accepts. No word changes during the search; finalizeReplacements settles overlaps and builds
 * the text at the end. Word indices are shared by the timed, normalised and modified word lists,
 * so these must keep the same length and order.
 */
#include "speech/vocabulary/VocabularyRescorer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include "speech/infrastructure/StringUtils.h"
#include "speech/vocabulary/VocabularyText.h"

namespace kelmora {

namespace {

// Stands for a score that was not computed in results that refuse a replacement; it is below any
// finite score.
constexpr float minusInfinity = -std::numeric_limits<float>::infinity();

std::string twoDecimals(double v) {
  // snprintf never writes past the buffer and always terminates it, so a huge value is cut short
  // instead of overflowing.
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.2f", v);
  return buffer;
}

std::string fourDecimals(double v) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.4f", v);
  return buffer;
}

// The shortest decimal text that reads back as the same value.
template <class T>
std::string shortest(T v) {
  char buffer[64];
  const auto r = std::to_chars(buffer, buffer + sizeof buffer, v);
  std::string s(buffer, r.ptr);
  // Marks whole numbers as floating point: 3.0f prints as "3" and becomes "3.0". Text with an
  // exponent is left alone, and so are "inf" and "nan", which is why "n" is in the set.
  if (s.find_first_of(".en") == std::string::npos) s += ".0";
  return s;
}

// Lengths in this file are counted in characters, not bytes, so an accented letter does not make a
// term look longer.
std::int64_t chars(const std::string& s) { return vocabtext::characterCount(s); }

// Similarity times sqrt(shorter / longer), for joined words against a term text.
float withLengthFactor(float similarity, const std::string& joined, const std::string& term) {
  const double a = static_cast<double>(chars(joined)), b = static_cast<double>(chars(term));
  const double longer = std::max(a, b), shorter = std::min(a, b);
  // Avoids dividing zero by zero when both texts are empty. Otherwise a joined text of 8
  // characters against a term of 10 is scaled by sqrt(0.8), about 0.894, so a similarity of 0.80
  // drops to about 0.72.
  if (longer == 0) return similarity;
  return similarity * static_cast<float>(std::sqrt(shorter / longer));
}

// Frame index of a time, truncated toward zero; clamped so the conversion stays defined.
std::int64_t frameOf(double seconds, double frameDuration) {
  // The caller must rule out NaN first, since clamp does not remove it; evaluateCTCMatch does so.
  // With frames of 0.08 s, 1.0 s gives 12.5 and so frame 12.
  const double f = std::clamp(seconds / frameDuration, -1.0e15, 1.0e15);
  return static_cast<std::int64_t>(f);
}

// The run of word positions a match covers: first 2 and count 3 give 2, 3, 4.
std::vector<std::int64_t> indices(std::int64_t first, std::int64_t count) {
  std::vector<std::int64_t> out;
  for (std::int64_t k = 0; k < count; ++k) out.push_back(first + k);
  return out;
}

}  // namespace

// Characters and normalised texts of one rescoring call, each computed once: the searches
// compare every word with every term several times.
struct VocabularyRescorer::SimilarityCache {
  std::unordered_map<std::string, std::vector<std::string>> characters;
  std::unordered_map<std::string, std::string> normalized;

  // The returned reference stays valid while other texts are added, because inserting into an
  // unordered_map does not move its elements. similarity depends on this, as it holds two of them
  // at once. Entries are keyed by the text as given but hold its lower-cased characters.
  const std::vector<std::string>& charactersOf(const std::string& text) {
    auto it = characters.find(text);
    if (it == characters.end()) it = characters.emplace(text, vocabtext::characters(vocabtext::lowercased(text))).first;
    return it->second;
  }
  // stringSimilarity of the two texts.
  float similarity(const std::string& a, const std::string& b) {
    const auto& ca = charactersOf(a);
    const auto& cb = charactersOf(b);
    const std::size_t m = std::max(ca.size(), cb.size());
    // Two empty texts count as equal, which also avoids a division by zero. Otherwise the edit
    // distance is taken relative to the longer text: "zefirin" and "zephyrine" are 4 edits apart
    // with 9 characters in the longer one, giving 1 - 4/9, about 0.56.
    if (m == 0) return 1.0f;
    return 1.0f - static_cast<float>(StringUtils::levenshteinDistance(ca, cb)) / static_cast<float>(m);
  }
  // As with charactersOf, callers may keep the reference while the cache grows; the term-centric
  // search holds one for a whole term.
  const std::string& normalize(const std::string& text) {
    auto it = normalized.find(text);
    if (it == normalized.end()) it = normalized.emplace(text, normalizeForSimilarity(text)).first;
    return it->second;
  }
};

float VocabularyRescorer::Config::adaptiveCbw(float baseCbw, std::int64_t tokenCount) const {
  // The bonus grows by 30 percent for each doubling of the token count over the reference. With a
  // base of 3.0 and a reference of 3, 6 tokens give 3.9 and 12 give 4.8. At the reference the
  // logarithm would be 0, so the bonus has no jump there.
  if (useAdaptiveThresholds && tokenCount > referenceTokenCount)
    return baseCbw * (1.0f + 0.3f * std::log2(static_cast<float>(tokenCount) / static_cast<float>(referenceTokenCount)));
  return baseCbw;
}

VocabularyRescorer VocabularyRescorer::create(const CtcKeywordSpotter& spotter, const CustomVocabularyContext& vocabulary,
                                              const Config& config,
                                              const std::optional<std::filesystem::path>& ctcModelDirectory) {
  // A given directory takes precedence over the default model folder. The tokenizer is loaded here
  // once, so each later comparison can encode the original words without reading the file again.
  const auto folder = ctcModelDirectory ? *ctcModelDirectory : CtcTokenizer::getCtcModelDirectory();
  auto tokenizer = CtcTokenizer::load(folder);
  // The tree starts out empty and useBKTree takes the compile-time default, which is false, so a
  // rescorer made here uses the term-centric search. The similarity and bonus values are not taken
  // from config but passed to each ctcTokenRescore call.
  return VocabularyRescorer{AppLogger("VocabularyRescorer"), spotter, vocabulary, std::move(tokenizer), false,
                            ContextBiasingConstants::useBkTree, std::nullopt, ContextBiasingConstants::bkTreeMaxDistance,
                            config};
}

// Null means the term cannot be scored, either because it has no ids or because it has too many:
// 64 tokens pass, 65 do not. The limit bounds the scoring tables, which grow with frames times
// tokens. The pointer refers into the term, so the term must outlive its use.
const std::vector<std::int64_t>* VocabularyRescorer::scorableTokens(const CustomVocabularyTerm& term) const {
  const auto* tokens = term.spottingTokens();
  if (tokens && static_cast<std::int64_t>(tokens->size()) > ContextBiasingConstants::maxTermTokens) {
    logger.warning("Term '" + term.text + "' has " + std::to_string(tokens->size()) + " tokens (more than " +
                   std::to_string(ContextBiasingConstants::maxTermTokens) + "), skipping");
    return nullptr;
  }
  return tokens;
}

VocabularyRescorer::RescoreOutput VocabularyRescorer::ctcTokenRescore(const std::string& transcript,
                                                                      const std::vector<TokenTiming>& tokenTimings,
                                                                      const LogProbMatrix& logProbs,
                                                                      double frameDuration, float cbw,
                                                                      double marginSeconds, float minSimilarity) const {
  // Tests only the flag, not whether a tree exists; with the flag set and no tree, the
  // word-centric path falls back to a linear scan in findCandidates.
  if (useBKTree)
    return rescoreWithConstrainedCTCWordCentric(transcript, tokenTimings, logProbs, frameDuration, cbw, marginSeconds,
                                                minSimilarity);
  return rescoreWithConstrainedCTCTermCentric(transcript, tokenTimings, logProbs, frameDuration, cbw, marginSeconds,
                                              minSimilarity);
}

// Decides whether the audio supports the term over the words it would replace, by scoring both
// token sequences on the same frames. Every early return has shouldReplace false, which is what
// makes the callers drop the candidate.
VocabularyRescorer::CTCMatchResult VocabularyRescorer::evaluateCTCMatch(const CTCMatchCandidate& candidate,
                                                                        const LogProbMatrix& logProbs,
                                                                        double frameDuration, float cbw,
                                                                        double marginSeconds) const {
  // Refused before any conversion to frames. The form !(x > 0) also catches a NaN duration, which
  // a plain x <= 0 would let through.
  if (!(frameDuration > 0) || !std::isfinite(frameDuration) || !std::isfinite(marginSeconds) ||
      !std::isfinite(candidate.spanStartTime) || !std::isfinite(candidate.spanEndTime))
    return {false, minusInfinity, minusInfinity, candidate.vocabTerm, "Invalid frame timing"};
  const std::int64_t marginFrames = frameOf(marginSeconds, frameDuration);
  const std::int64_t startFrame = frameOf(candidate.spanStartTime, frameDuration);
  const std::int64_t endFrame = frameOf(candidate.spanEndTime, frameDuration);
  // Widens the span by the margin and keeps it inside the matrix. With 0.08 s frames, a span of
  // 1.0 to 1.5 s and a margin of 0.5 s, the frames are 12 and 18, the margin is 6 and the window
  // runs from 6 to 24.
  const std::int64_t searchStart = std::max<std::int64_t>(0, startFrame - marginFrames);
  const std::int64_t searchEnd = std::min(static_cast<std::int64_t>(logProbs.size()), endFrame + marginFrames);
  const float vocabScore =
      CtcDPAlgorithm::ctcWordSpotConstrained(logProbs, candidate.vocabTokens, searchStart, searchEnd).score;
  // The term is scored before this test, so the refused result can still report its score, without
  // the bonus.
  if (!ctcTokenizer) {
    debug("  [WARN] No tokenizer - skipping CTC comparison for '" + candidate.originalPhrase + "'");
    return {false, minusInfinity, vocabScore, candidate.vocabTerm, "No tokenizer available"};
  }
  const auto originalTokens = ctcTokenizer->encode(candidate.originalPhrase);
  // A phrase that encodes to nothing has no score to compare with, so the original words stay.
  if (originalTokens.empty()) {
    debug("  [WARN] Empty tokens for '" + candidate.originalPhrase + "' - skipping");
    return {false, minusInfinity, vocabScore, candidate.vocabTerm, "Empty tokens for original phrase"};
  }
  const float originalScore =
      CtcDPAlgorithm::ctcWordSpotConstrained(logProbs, originalTokens, searchStart, searchEnd).score;
  const auto tokenCount = static_cast<std::int64_t>(candidate.vocabTokens.size());
  // The bonus depends on the term's token count alone and is added to the term's side only; the
  // original phrase is compared with its plain score.
  const float weight = config.adaptiveCbw(cbw, tokenCount);
  const float boosted = vocabScore + weight;
  // Strict, so a tie keeps the original words. With -4.0 for the original, -6.5 for the term and a
  // bonus of 3.0, the boosted score is -3.5 and the term wins.
  const bool shouldReplace = originalScore < boosted;
  // Guards the building of these strings, which would otherwise be repeated for every candidate.
  if (debugMode) {
    debug("  " + std::string(candidate.spanLength >= 2 ? "[MULTI] " : "") + "'" + candidate.originalPhrase + "' vs '" +
          candidate.vocabTerm + "' (sim=" + twoDecimals(candidate.similarity) +
          ", span=" + std::to_string(candidate.spanLength) + ")");
    debug("    TDT span: [" + twoDecimals(candidate.spanStartTime) + "-" + twoDecimals(candidate.spanEndTime) + "s]");
    debug("    CTC('" + candidate.originalPhrase + "'): " + twoDecimals(originalScore));
    const std::string weightText = config.useAdaptiveThresholds
                                       ? "adaptive=" + twoDecimals(weight) + " (base=" + shortest(cbw) +
                                             ", tokens=" + std::to_string(tokenCount) + ")"
                                       : twoDecimals(cbw);
    debug("    CTC('" + candidate.vocabTerm + "'): " + twoDecimals(vocabScore) + " + cbw=" + weightText + " = " +
          twoDecimals(boosted));
    debug(std::string("    -> ") + (shouldReplace ? "REPLACE" : "KEEP") + " (vocab " + (shouldReplace ? ">" : "<=") +
          " original)");
  }
  const auto words = vocabtext::splitSpaces(candidate.originalPhrase);
  // Only the first word of the phrase is passed along with the term, so the later words of a span
  // have no say in the result. An empty split falls back to the whole phrase.
  const std::string replacement =
      preserveCapitalization(words.empty() ? candidate.originalPhrase : words.front(), candidate.vocabTerm);
  const std::string reason = std::string(candidate.spanLength == 1 ? "CTC-vs-CTC" : "CTC-vs-CTC (multi-word)") + ": '" +
                             candidate.vocabTerm + "'=" + twoDecimals(boosted) + " > '" + candidate.originalPhrase +
                             "'=" + twoDecimals(originalScore);
  return {shouldReplace, originalScore, boosted, replacement, reason};
}

// Applies the queued replacements greedily: once a word has been used, every later candidate that
// touches it is passed over. The sort order therefore decides which of two overlapping matches
// wins.
VocabularyRescorer::RescoreOutput VocabularyRescorer::finalizeReplacements(std::vector<PendingReplacement> pending,
                                                                           std::vector<ModifiedWord>& modifiedWords,
                                                                           std::set<std::int64_t>& replacedIndices,
                                                                           std::vector<RescoringResult>& replacements) const {
  // Shorter spans go first and similarity only ranks spans of equal length, so a match on word 3
  // at 0.80 beats one on words 3 and 4 at 0.95. The sort is stable, so full ties keep the order in
  // which the search queued them.
  std::stable_sort(pending.begin(), pending.end(), [](const PendingReplacement& a, const PendingReplacement& b) {
    if (a.candidate.spanLength != b.candidate.spanLength) return a.candidate.spanLength < b.candidate.spanLength;
    return a.similarity > b.similarity;
  });
  for (const auto& p : pending) {
    const auto& span = p.candidate.spanIndices;
    if (span.empty() || std::any_of(span.begin(), span.end(), [&](std::int64_t i) {
          return replacedIndices.count(i) || i < 0 || i >= static_cast<std::int64_t>(modifiedWords.size());
        }))
      continue;
    // The replacement takes the place of the first word and the rest of the span is blanked
    // instead of erased. Erasing would shift the positions that later candidates refer to.
    modifiedWords[static_cast<std::size_t>(span.front())].word = p.result.replacement;
    for (std::size_t k = 1; k < span.size(); ++k) modifiedWords[static_cast<std::size_t>(span[k])].word.clear();
    replacedIndices.insert(span.begin(), span.end());
    replacements.push_back({p.candidate.originalPhrase, p.result.originalScore, p.result.replacement,
                            p.result.boostedVocabScore, true, p.result.reason});
  }
  std::vector<std::string> kept;
  // Blanked words are left out here, so no double spaces remain where a span was merged. The text
  // is rebuilt from the words even when nothing was replaced.
  for (const auto& w : modifiedWords)
    if (!w.word.empty()) kept.push_back(w.word);
  std::string text = vocabtext::join(kept, " ");
  debug("Final: " + text);
  debug("Replacements: " + std::to_string(replacements.size()));
  debug(std::string(43, '='));
  const bool modified = !replacements.empty();
  return {std::move(text), replacements, modified};
}

VocabularyRescorer::RescoreOutput VocabularyRescorer::rescoreWithConstrainedCTCTermCentric(
    const std::string& transcript, const std::vector<TokenTiming>& tokenTimings, const LogProbMatrix& logProbs,
    double frameDuration, float cbw, double marginSeconds, float minSimilarity) const {
  const auto words = buildWordTimings(tokenTimings);
  // With no words or no frames there is nothing to compare, so the transcript is returned exactly
  // as it came.
  if (words.empty() || logProbs.empty()) return {transcript, {}, false};
  debug("=== VocabularyRescorer (Constrained CTC - Term-Centric) ===");
  debug("Words: " + std::to_string(words.size()) + ", Frames: " + std::to_string(logProbs.size()));
  debug("Frame duration: " + fourDecimals(frameDuration) + "s");
  debug("CBW: " + shortest(cbw) + ", Margin: " + shortest(marginSeconds) + "s, MinSimilarity: " + shortest(minSimilarity));
  std::vector<ModifiedWord> modified;
  for (const auto& w : words) modified.push_back({w.word, w.startTime, w.endTime});
  std::set<std::int64_t> replacedIndices;
  std::vector<PendingReplacement> pending;
  std::vector<RescoringResult> replacements;
  const auto vocabSet = buildVocabularyNormalizedSet();
  SimilarityCache cache;
  const auto W = static_cast<std::int64_t>(words.size());
  std::vector<std::string> normalized;
  // Entry i belongs to word i. A word that normalises to nothing keeps an empty entry so that the
  // positions still match, and the loops below test for it.
  for (const auto& w : words) normalized.push_back(normalizeForSimilarity(w.word));
  auto at = [&](std::int64_t i) -> const std::string& { return normalized[static_cast<std::size_t>(i)]; };

  for (const auto& term : vocabulary.terms) {
    // Measures the term's own text, so a long alias does not rescue a term that is too short.
    if (chars(term.text) < vocabulary.minTermLength) {
      debug("  Skipping '" + term.text + "': too short (" + std::to_string(chars(term.text)) + " < " +
            std::to_string(vocabulary.minTermLength) + " chars)");
      continue;
    }
    const auto* tokens = scorableTokens(term);
    if (!tokens) continue;
    const auto forms = buildNormalizedForms(term);
    if (forms.empty()) continue;
    const std::string& normTerm = cache.normalize(term.text);
    std::unordered_set<std::string> formSet;
    std::vector<NormalizedForm> multiForms, singleForms;
    // Forms of two or more words are compared with phrases joined by spaces, the others with
    // single words or with neighbours run together. formSet holds both kinds, so a word that
    // equals one of this term's own forms is not taken for another term's.
    for (const auto& f : forms) {
      formSet.insert(f.normalized);
      (f.wordCount >= 2 ? multiForms : singleForms).push_back(f);
    }
    // Queues the match only if the CTC comparison accepts it; the words are not touched, so each
    // later term still sees the original ones. The time span runs from the start of the first word
    // to the end of the last.
    auto evaluate = [&](std::string phrase, float similarity, std::int64_t start, std::int64_t length) {
      CTCMatchCandidate c{std::move(phrase), term.text, *tokens, similarity, length, indices(start, length),
                          words[static_cast<std::size_t>(start)].startTime,
                          words[static_cast<std::size_t>(start + length - 1)].endTime};
      auto result = evaluateCTCMatch(c, logProbs, frameDuration, cbw, marginSeconds);
      if (result.shouldReplace) pending.push_back({std::move(c), std::move(result), similarity});
    };

    if (!multiForms.empty()) {
      std::int64_t smallest = multiForms.front().wordCount, largest = smallest;
      for (const auto& f : multiForms) {
        smallest = std::min(smallest, f.wordCount);
        largest = std::max(largest, f.wordCount);
      }
      // Allows one word more than the longest form, within 2 to 4 words, so a phrase split into an
      // extra piece can still match. Forms of 2 and 3 words give spans of 2 to 4; if the shortest
      // has 5 words, the minimum exceeds the maximum and nothing is searched.
      const std::int64_t minSpan = std::max<std::int64_t>(2, smallest), maxSpan = std::min<std::int64_t>(4, largest + 1);
      if (minSpan <= maxSpan && W >= minSpan)
        for (std::int64_t L = minSpan; L <= std::min(maxSpan, W); ++L)
          for (std::int64_t s = 0; s <= W - L; ++s) {
            std::vector<std::string> spanWords;
            for (std::int64_t k = s; k < s + L; ++k) spanWords.push_back(words[static_cast<std::size_t>(k)].word);
            const std::string phrase = vocabtext::join(spanWords, " ");
            const std::string normPhrase = normalizeForSimilarity(phrase);
            if (normPhrase.empty()) continue;
            float similarity = 0;
            // The best form counts, so a phrase close to one alias qualifies even if it is far
            // from the term's text.
            for (const auto& f : multiForms) similarity = std::max(similarity, cache.similarity(normPhrase, f.normalized));
            // The words already say the term, so no replacement is needed.
            if (normPhrase == normTerm) continue;
            // Text that is itself a form of another term is taken as correctly recognised. Without
            // this, two similar terms in one vocabulary could overwrite each other.
            if (vocabSet.count(normPhrase) && !formSet.count(normPhrase)) {
              debug("  [MULTI] Skipping '" + term.text + "': phrase '" + phrase + "' matches another vocab term");
              continue;
            }
            // Phrases need at least 0.55 even when the caller asks for less; a minSimilarity of
            // 0.52 is raised, while 0.6 stays.
            if (similarity < std::max(minSimilarity, 0.55f)) continue;
            evaluate(phrase, similarity, s, L);
          }
    }

    if (singleForms.empty()) continue;
    const auto termLength = chars(term.text);
    for (std::int64_t i = 0; i < W; ++i) {
      const std::string& normWord = at(i);
      if (normWord.empty() || normWord == normTerm) continue;
      if (vocabSet.count(normWord) && !formSet.count(normWord)) {
        debug("  Skipping '" + term.text + "': word '" + words[static_cast<std::size_t>(i)].word +
              "' matches another vocab term");
        continue;
      }
      float best = 0;
      for (const auto& f : singleForms) best = std::max(best, cache.similarity(normWord, f.normalized));
      std::int64_t span = 1;
      const std::string* next = i + 1 < W ? &at(i + 1) : nullptr;
      const std::string* next2 = i + 2 < W ? &at(i + 2) : nullptr;
      // True when a neighbour matches this term at 0.9 or better by itself. Such a word is left
      // for its own match instead of being absorbed into a longer span.
      auto closeTo = [&](const std::string& w) {
        for (const auto& f : singleForms)
          if (cache.similarity(w, f.normalized) >= 0.9f) return true;
        return false;
      };
      // Looks for a term split in two. For "zephy" and "rine" against "zephyrine", the first word
      // alone scores 1 - 4/9, about 0.56, while the joined text scores 1.0, so the span becomes 2.
      // Only a strictly better score extends the span, and terms under 4 characters are not tried.
      if (next && !next->empty() && termLength >= 4 && !closeTo(*next))
        for (const auto& f : singleForms)
          if (const float s2 = cache.similarity(normWord + *next, f.normalized); s2 > best) {
            best = s2;
            span = 2;
          }
      // Three pieces must beat the best of one and two, since best carries over from above. The
      // term needs at least 8 characters here.
      if (next && next2 && !next->empty() && !next2->empty() && termLength >= 8 && !closeTo(*next) && !closeTo(*next2))
        for (const auto& f : singleForms)
          if (const float s3 = cache.similarity(normWord + *next + *next2, f.normalized); s3 > best) {
            best = s3;
            span = 3;
          }
      float threshold;
      if (span > 1) {
        threshold = std::max(minSimilarity, 0.55f);
        // The range stays inside the list because span is set to 2 or 3 only when the words at
        // those positions exist.
        std::vector<std::string> spanWords(normalized.begin() + i, normalized.begin() + i + span);
        threshold = checkStopwordRules(normWord, span, spanWords, term.text, best, threshold).adjustedMinSimilarity;
      } else {
        threshold = checkLengthRatioRules(normWord, term.text, best, minSimilarity);
        // A stopword standing alone is not replaced, however similar it is. Within a longer span
        // it goes through checkStopwordRules above, which may change the threshold instead.
        if (stopwords().count(normWord)) {
          debug("    [STOPWORD] '" + normWord + "' is a stopword, skipping replacement with '" + term.text + "'");
          continue;
        }
      }
      if (best < threshold) continue;
      // Built from the words as recognised, not from their normalised forms, because this text is
      // what gets encoded, scored and reported.
      std::string phrase = words[static_cast<std::size_t>(i)].word;
      for (std::int64_t k = i + 1; k < i + span; ++k) phrase += " " + words[static_cast<std::size_t>(k)].word;
      evaluate(phrase, best, i, span);
    }
  }
  return finalizeReplacements(std::move(pending), modified, replacedIndices, replacements);
}

// Uses a cache of its own that lasts for this one call. The word-centric loop calls findCandidates
// directly so that all its words share one cache.
std::vector<VocabularyRescorer::CandidateMatch> VocabularyRescorer::findCandidateTermsForWord(
    const std::string& normalizedWord, const std::vector<std::string>& adjacentNormalized, float minSimilarity) const {
  SimilarityCache cache;
  return findCandidates(normalizedWord, adjacentNormalized, minSimilarity, cache);
}

// Lists the terms similar to the word alone or to the word with its followers, best first. One
// term can appear several times with different span lengths, and the caller tests each entry
// separately. following must hold the words directly after this one, because spanLength is counted
// from it.
std::vector<VocabularyRescorer::CandidateMatch> VocabularyRescorer::findCandidates(const std::string& word,
                                                                                   const std::vector<std::string>& following,
                                                                                   float minSimilarity,
                                                                                   SimilarityCache& cache) const {
  std::vector<CandidateMatch> found;
  if (word.empty()) return found;
  if (!useBKTree || !bkTree) {
    for (const auto& term : vocabulary.terms) {
      const std::string& normTerm = cache.normalize(term.text);
      if (normTerm.empty()) continue;
      if (normTerm.find(' ') == std::string::npos) {
        if (const float s = cache.similarity(word, normTerm); s >= minSimilarity) found.push_back({term, s, 1});
        if (!following.empty()) {
          const std::string joined = word + following[0];
          // Joined words are scaled by the length ratio as well, so a run much longer or shorter
          // than the term needs a closer match to get through.
          if (const float s2 = withLengthFactor(cache.similarity(joined, normTerm), joined, normTerm); s2 >= minSimilarity)
            found.push_back({term, s2, 2});
        }
        if (following.size() >= 2) {
          const std::string joined3 = word + following[0] + following[1];
          // Three very short words joined together are ignored below 6 characters.
          if (chars(joined3) >= 6)
            if (const float s3 = withLengthFactor(cache.similarity(joined3, normTerm), joined3, normTerm);
                s3 >= minSimilarity)
              found.push_back({term, s3, 3});
        }
      } else {
        std::string phrase = word;
        // Grows the phrase one word at a time up to 4 words, so k followers make a span of k + 1.
        // A term with a space is not compared with the single word here.
        for (std::size_t k = 1; k <= std::min<std::size_t>(3, following.size()); ++k) {
          phrase += " " + following[k - 1];
          if (const float s = cache.similarity(phrase, normTerm); s >= minSimilarity)
            found.push_back({term, s, static_cast<std::int64_t>(k) + 1});
        }
      }
    }
  } else {
    auto radius = [&](const std::string& q, std::int64_t cap) {
      // Turns the similarity limit into an edit distance for the tree. With 0.52 and 9 characters
      // it is 0.48 * 9, about 4.3, cut to 4 and then capped at 3 for a cap of 3. Counting at least
      // 3 characters lets a 2-character query still search at distance 1.
      const float r = (1.0f - minSimilarity) * static_cast<float>(std::max<std::int64_t>(3, chars(q)));
      return std::min<std::int64_t>(cap, static_cast<std::int64_t>(r));
    };
    auto searchInto = [&](const std::string& q, std::int64_t cap, std::int64_t span, bool lengthFactor) {
      for (const auto& r : bkTree->search(q, radius(q, cap))) {
        float s = cache.similarity(q, r.normalizedText);
        if (lengthFactor) s = withLengthFactor(s, q, r.normalizedText);
        // The radius is only a first filter: it is based on the query's length, while similarity
        // divides by the longer text and may be scaled down too, so each hit is tested again.
        if (s >= minSimilarity) found.push_back({r.term, s, span});
      }
    };
    searchInto(word, bkTreeMaxDistance, 1, false);
    if (!following.empty()) {
      searchInto(word + following[0], bkTreeMaxDistance, 2, true);
      if (following.size() >= 2) {
        const std::string joined3 = word + following[0] + following[1];
        if (chars(joined3) >= 6) searchInto(joined3, bkTreeMaxDistance, 3, true);
      }
      std::string phrase = word;
      // Here k is the span length itself. Phrases with spaces get a radius cap one higher than
      // joined words and no length scaling.
      for (std::size_t k = 2; k <= std::min<std::size_t>(3, following.size()) + 1; ++k) {
        phrase += " " + following[k - 2];
        searchInto(phrase, bkTreeMaxDistance + 1, static_cast<std::int64_t>(k), false);
      }
    }
  }
  std::stable_sort(found.begin(), found.end(), [](const CandidateMatch& a, const CandidateMatch& b) {
    // Equal similarities put the longer span first. This orders only the candidates of one word;
    // finalizeReplacements later sorts shorter spans first.
    if (a.similarity != b.similarity) return a.similarity > b.similarity;
    return a.spanLength > b.spanLength;
  });
  return found;
}

VocabularyRescorer::RescoreOutput VocabularyRescorer::rescoreWithConstrainedCTCWordCentric(
    const std::string& transcript, const std::vector<TokenTiming>& tokenTimings, const LogProbMatrix& logProbs,
    double frameDuration, float cbw, double marginSeconds, float minSimilarity) const {
  const auto words = buildWordTimings(tokenTimings);
  if (words.empty() || logProbs.empty()) return {transcript, {}, false};
  debug("=== VocabularyRescorer (Constrained CTC - Word-Centric) ===");
  debug("Words: " + std::to_string(words.size()) + ", Frames: " + std::to_string(logProbs.size()) +
        ", Vocab: " + std::to_string(vocabulary.terms.size()));
  debug("Frame duration: " + fourDecimals(frameDuration) + "s");
  debug("CBW: " + shortest(cbw) + ", Margin: " + shortest(marginSeconds) + "s, MinSimilarity: " + shortest(minSimilarity));
  debug(std::string("Mode: ") + (useBKTree ? "BK-tree O(W \xC3\x97 log V)" : "Linear scan O(W \xC3\x97 V)"));
  std::vector<ModifiedWord> modified;
  for (const auto& w : words) modified.push_back({w.word, w.startTime, w.endTime});
  std::set<std::int64_t> replacedIndices;
  std::vector<PendingReplacement> pending;
  std::vector<RescoringResult> replacements;
  std::vector<std::string> normalized;
  for (const auto& w : words) normalized.push_back(normalizeForSimilarity(w.word));
  const auto vocabSet = buildVocabularyNormalizedSet();
  SimilarityCache cache;
  const auto W = static_cast<std::int64_t>(words.size());
  for (std::int64_t i = 0; i < W; ++i) {
    const std::string& normWord = normalized[static_cast<std::size_t>(i)];
    if (normWord.empty()) continue;
    std::vector<std::string> following;
    // Collects up to 3 words and stops at the first that normalises to nothing, so a span cannot
    // skip over a word and its positions stay consecutive.
    for (std::int64_t k = i + 1; k <= i + 3 && k < W && !normalized[static_cast<std::size_t>(k)].empty(); ++k)
      following.push_back(normalized[static_cast<std::size_t>(k)]);
    const auto candidates = findCandidates(normWord, following, minSimilarity, cache);
    for (const auto& candidate : candidates) {
      const auto& term = candidate.term;
      // The length and token limits are applied after the search, because findCandidates does not
      // check them.
      if (chars(term.text) < vocabulary.minTermLength) continue;
      const auto* tokens = scorableTokens(term);
      if (!tokens) continue;
      const std::int64_t L = candidate.spanLength;
      if (i + L > W) continue;
      std::vector<std::string> spanWords(normalized.begin() + i, normalized.begin() + i + L);
      std::string originalPhrase = words[static_cast<std::size_t>(i)].word;
      for (std::int64_t k = i + 1; k < i + L; ++k) originalPhrase += " " + words[static_cast<std::size_t>(k)].word;
      // A span is joined with spaces here even if it matched as joined words. So "zephy rine" does
      // not equal "zephyrine" in the test below and can still be corrected.
      const std::string normPhrase = L == 1 ? normWord : vocabtext::join(spanWords, " ");
      if (normPhrase == cache.normalize(term.text)) continue;
      const auto forms = buildNormalizedForms(term);
      const bool isForm = std::any_of(forms.begin(), forms.end(), [&](const NormalizedForm& f) { return f.normalized == normPhrase; });
      // The term's own forms are exempt, so a phrase that equals one of its aliases can still be
      // turned into the term.
      if (vocabSet.count(normPhrase) && !isForm) {
        debug("  Skipping '" + term.text + "': phrase '" + originalPhrase + "' matches another vocab term");
        continue;
      }
      // The same limits as in the term-centric search: spans start from at least 0.55 and then
      // pass the stopword rules, while single words pass the length-ratio rules and must not be
      // stopwords.
      float threshold = L > 1 ? std::max(minSimilarity, 0.55f) : minSimilarity;
      if (L == 1) {
        threshold = checkLengthRatioRules(normWord, term.text, candidate.similarity, threshold);
        if (stopwords().count(normWord)) {
          debug("    [STOPWORD] '" + normWord + "' is a stopword, skipping replacement with '" + term.text + "'");
          continue;
        }
      } else {
        threshold = checkStopwordRules(normWord, L, spanWords, term.text, candidate.similarity, threshold)
                        .adjustedMinSimilarity;
      }
      if (candidate.similarity < threshold) continue;
      CTCMatchCandidate c{originalPhrase, term.text, *tokens, candidate.similarity, L, indices(i, L),
                          words[static_cast<std::size_t>(i)].startTime,
                          words[static_cast<std::size_t>(i + L - 1)].endTime};
      auto result = evaluateCTCMatch(c, logProbs, frameDuration, cbw, marginSeconds);
      // Several candidates for one word, and overlapping ones from its neighbours, may all be
      // queued; which one is applied is settled only after the last word.
      if (result.shouldReplace) pending.push_back({std::move(c), std::move(result), candidate.similarity});
    }
  }
  return finalizeReplacements(std::move(pending), modified, replacedIndices, replacements);
}

}  // namespace kelmora
