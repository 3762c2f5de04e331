/*
 * Turns per-frame token scores into text, either by taking the best token of each frame or by
 * keeping several candidate prefixes alive. Multi-arrays are first unpacked to float frames
 * through their strides. The beam search extends its prefixes frame by frame, adds up the paths
 * that collapse to the same prefix, applies the language model when a word closes, and prunes by
 * combined score. Both routes end in decodeCtcTokenIds, which joins token texts and turns word
 * marks into spaces.
 */
#include "speech/vocabulary/CtcDecoding.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "speech/vocabulary/VocabularyText.h"

namespace kelmora {

namespace {

constexpr float minusInfinity = -std::numeric_limits<float>::infinity();

// Widens a half-precision value bit by bit. The exponent is rebased by 112, which is 127 - 15:
// 0x3C00 has exponent 15, giving 127 and so 1.0. Exponent 31 maps to the float pattern for
// infinity or NaN.
float halfToFloat(std::uint16_t h) {
  const std::uint32_t sign = (h & 0x8000u) << 16, exponent = (h >> 10) & 0x1Fu, mantissa = h & 0x3FFu;
  std::uint32_t bits;
  if (exponent == 0) {
    if (mantissa == 0) {
      bits = sign;
    } else {  // subnormal: renormalise
      // Shifts until the implicit leading bit appears, lowering the exponent each time. Mantissa 1
      // takes ten shifts, so e ends at 103 and the value is 2^-24.
      std::uint32_t e = 113, m = mantissa;
      while (!(m & 0x400u)) {
        m <<= 1;
        --e;
      }
      bits = sign | (e << 23) | ((m & 0x3FFu) << 13);
    }
  } else if (exponent == 31) {
    bits = sign | 0x7F800000u | (mantissa << 13);
  } else {
    bits = sign | ((exponent + 112) << 23) | (mantissa << 13);
  }
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}

// The offset counts elements, not bytes, and is scaled by the element size in each case. memcpy
// keeps the reads valid whatever the alignment of the buffer.
float elementAt(const coreml::MLMultiArray& a, std::int64_t offset) {
  const auto* p = static_cast<const unsigned char*>(a.dataPointer());
  switch (a.dataType()) {
    case coreml::MLMultiArrayDataType::float32: {
      float v;
      std::memcpy(&v, p + offset * 4, 4);
      return v;
    }
    case coreml::MLMultiArrayDataType::float16: {
      std::uint16_t v;
      std::memcpy(&v, p + offset * 2, 2);
      return halfToFloat(v);
    }
    case coreml::MLMultiArrayDataType::float64: {
      double v;
      std::memcpy(&v, p + offset * 8, 8);
      return static_cast<float>(v);
    }
    case coreml::MLMultiArrayDataType::int32: {
      std::int32_t v;
      std::memcpy(&v, p + offset * 4, 4);
      return static_cast<float>(v);
    }
    case coreml::MLMultiArrayDataType::int8:
      return static_cast<float>(static_cast<std::int8_t>(p[offset]));
  }
  return minusInfinity;
}

float valueOr(const std::vector<float>& frame, std::int64_t id) {
  return id >= 0 && id < static_cast<std::int64_t>(frame.size()) ? frame[static_cast<std::size_t>(id)] : minusInfinity;
}

// Only picks the bucket: the map still compares whole prefixes, so a hash collision cannot merge
// two different beams.
struct PrefixHash {
  std::size_t operator()(const std::vector<std::int64_t>& v) const noexcept {
    std::size_t h = 1469598103934665603ull;
    for (auto x : v) h = (h ^ static_cast<std::size_t>(x)) * 1099511628211ull;
    return h;
  }
};

std::string textOf(const CtcVocabulary& vocabulary, std::int64_t id) {
  const auto it = vocabulary.find(id);
  return it == vocabulary.end() ? std::string() : it->second;
}

}  // namespace

float CtcBeam::totalAcoustic() const { return logAddExp(pBlank, pNonBlank); }

// Computes log(e^a + e^b). Taking out the maximum keeps one exponent at 0: for a = b = -1000 a
// direct exp would underflow to 0, while this gives about -999.31. The early returns also prevent
// minus infinity minus itself, which is NaN.
float logAddExp(float a, float b) {
  if (a == minusInfinity) return b;
  if (b == minusInfinity) return a;
  const float m = std::max(a, b);
  return m + std::log(std::exp(a - m) + std::exp(b - m));
}

// Ids without a text are skipped. Pieces are joined before the marks are replaced, so "▁he",
// "llo", "▁wor", "ld" become " hello world" ahead of the trim.
std::string decodeCtcTokenIds(const std::vector<std::int64_t>& ids, const CtcVocabulary& vocabulary) {
  std::string joined;
  for (auto id : ids)
    if (const auto it = vocabulary.find(id); it != vocabulary.end()) joined += it->second;
  std::string spaced;
  for (std::size_t i = 0; i < joined.size();) {
    if (joined.compare(i, vocabtext::wordMark.size(), vocabtext::wordMark) == 0) {
      spaced += ' ';
      i += vocabtext::wordMark.size();
    } else {
      spaced += joined[i++];
    }
  }
  return vocabtext::trimHorizontal(spaced);
}

std::string ctcGreedyDecode(const LogProbMatrix& logProbs, const CtcVocabulary& vocabulary, std::int64_t blankId) {
  std::vector<std::int64_t> ids;
  // No frame index can be -1, so the first token is never taken for a repeat. previous also
  // records blanks, which is what separates real doubles: 3, 3, blank, 3 yields two 3s, but 3, 3,
  // 3 yields one.
  std::int64_t previous = -1;
  for (const auto& frame : logProbs) {
    if (frame.empty()) continue;
    std::int64_t best = 0;
    for (std::size_t v = 1; v < frame.size(); ++v)
      if (frame[v] > frame[static_cast<std::size_t>(best)]) best = static_cast<std::int64_t>(v);
    if (best != blankId && best != previous) ids.push_back(best);
    previous = best;
  }
  return decodeCtcTokenIds(ids, vocabulary);
}

// Any dimension below 1 gives no frames at all. Dimensions after the third are read at index 0, as
// the batch is, because their strides never enter the offset.
LogProbMatrix framesFromMultiArray(const coreml::MLMultiArray& array) {
  const auto& shape = array.shape();
  const auto& strides = array.strides();
  if (shape.size() < 3 || shape[0] < 1) return {};
  for (auto d : shape)
    if (d < 1) return {};
  const std::int64_t T = shape[1], V = shape[2];
  LogProbMatrix frames(static_cast<std::size_t>(T), std::vector<float>(static_cast<std::size_t>(V)));
  for (std::int64_t t = 0; t < T; ++t)
    for (std::int64_t v = 0; v < V; ++v)
      frames[static_cast<std::size_t>(t)][static_cast<std::size_t>(v)] = elementAt(array, t * strides[1] + v * strides[2]);
  return frames;
}

std::string ctcGreedyDecode(const coreml::MLMultiArray& logProbs, const CtcVocabulary& vocabulary, std::int64_t blankId) {
  const auto& shape = logProbs.shape();
  if (shape.size() < 3 || shape[0] < 1 || shape[1] < 1) return "";
  const auto frames = shape[2] < 1 ? LogProbMatrix() : framesFromMultiArray(logProbs);
  std::vector<std::int64_t> ids;
  std::int64_t previous = -1;
  for (std::int64_t t = 0; t < shape[1]; ++t) {
    // A step in which no value exceeds minus infinity counts as id 0. An array with steps but no
    // values therefore yields token 0 once, or nothing when blankId is 0.
    std::int64_t best = 0;
    float bestValue = minusInfinity;
    if (!frames.empty())
      for (std::size_t v = 0; v < frames[static_cast<std::size_t>(t)].size(); ++v)
        if (frames[static_cast<std::size_t>(t)][v] > bestValue) {
          bestValue = frames[static_cast<std::size_t>(t)][v];
          best = static_cast<std::int64_t>(v);
        }
    if (best != blankId && best != previous) ids.push_back(best);
    previous = best;
  }
  return decodeCtcTokenIds(ids, vocabulary);
}

std::string ctcBeamSearch(const LogProbMatrix& logProbs, const CtcVocabulary& vocabulary, const ARPALanguageModel* lm,
                          std::int64_t beamWidth, float lmWeight, float wordBonus, std::int64_t blankId,
                          std::int64_t tokenCandidates) {
  if (logProbs.empty() || logProbs.front().empty()) return "";
  const auto V = static_cast<std::int64_t>(logProbs.front().size());
  std::vector<std::int64_t> candidates;
  for (std::int64_t id = 0; id < V; ++id)
    if (id != blankId) candidates.push_back(id);
  const auto K = static_cast<std::size_t>(
      std::clamp<std::int64_t>(tokenCandidates, 0, static_cast<std::int64_t>(candidates.size())));
  const std::size_t width = static_cast<std::size_t>(std::max<std::int64_t>(beamWidth, 0));

  using BeamMap = std::unordered_map<std::vector<std::int64_t>, CtcBeam, PrefixHash>;
  // The empty prefix starts as if it ended in a blank: log-probability 0 there and none for a
  // non-blank ending. The two endings stay apart because a repeated token treats them differently.
  std::vector<CtcBeam> beams{CtcBeam{{}, 0.0f, minusInfinity, 0.0f, {}, std::nullopt}};
  std::vector<std::int64_t> order = candidates;
  for (const auto& x : logProbs) {
    const float b = valueOr(x, blankId);
    // Only the K best tokens of this frame extend a beam. Ties go to the lower id, so the choice
    // does not depend on the order left behind by the previous frame.
    std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(K), order.end(),
                      [&](std::int64_t l, std::int64_t r) {
                        const float a = valueOr(x, l), c = valueOr(x, r);
                        return a > c || (a == c && l < r);
                      });
    BeamMap next;
    auto mergeNonBlank = [&](std::vector<std::int64_t> prefix, float s, const CtcBeam& from, float lmTerm,
                             std::vector<std::string> pieces, std::optional<std::string> prevWord) {
      // Only the acoustic part is added on a merge. The language score, pieces and previous word
      // follow from the prefix alone, so the entry already there holds the right ones, and adding
      // them again would count the model twice.
      if (auto it = next.find(prefix); it != next.end()) {
        it->second.pNonBlank = logAddExp(it->second.pNonBlank, s);
      } else {
        CtcBeam beam{prefix, minusInfinity, s, from.lmScore + lmTerm, std::move(pieces), std::move(prevWord)};
        next.emplace(std::move(prefix), std::move(beam));
      }
    };
    for (const auto& beam : beams) {
      const float a = beam.totalAcoustic();
      // A blank leaves the prefix as it is. The entry may already exist, because a shorter beam
      // handled earlier can have been extended to this prefix.
      if (auto it = next.find(beam.prefix); it != next.end()) {
        it->second.pBlank = logAddExp(it->second.pBlank, a + b);
      } else {
        next.emplace(beam.prefix, CtcBeam{beam.prefix, a + b, minusInfinity, beam.lmScore, beam.wordPieces, beam.prevWord});
      }
      for (std::size_t k = 0; k < K; ++k) {
        const std::int64_t c = order[k];
        const float p = valueOr(x, c);
        const std::string text = textOf(vocabulary, c);
        float term = 0;
        std::vector<std::string> pieces = beam.wordPieces;
        std::optional<std::string> prevWord = beam.prevWord;
        if (lm) {
          // A word mark closes the word collected so far, and only then can the model score it.
          // With pieces "he", "llo" and token "▁wor", "hello" is scored after the old prevWord,
          // becomes the new one, and the pieces restart with "wor". At the first mark there is no
          // word yet, so nothing is scored.
          if (vocabtext::startsWith(text, vocabtext::wordMark)) {
            const std::string word = vocabtext::join(beam.wordPieces, "");
            if (!word.empty()) {
              term = wordBonus + lmWeight * lm->score(word, beam.prevWord);
              prevWord = word;
            }
            const std::string rest = text.substr(vocabtext::wordMark.size());
            pieces = rest.empty() ? std::vector<std::string>{} : std::vector<std::string>{rest};
          } else {
            pieces.push_back(text);
          }
        }
        std::vector<std::int64_t> extended = beam.prefix;
        extended.push_back(c);
        // Repeating the last token has two readings. For prefix [7] and token 7, paths ending in 7
        // collapse and stay [7], while paths ending in blank start a second 7 and give [7, 7].
        // Using the total for either would count paths under the wrong prefix.
        if (!beam.prefix.empty() && beam.prefix.back() == c) {
          mergeNonBlank(beam.prefix, beam.pNonBlank + p, beam, 0.0f, beam.wordPieces, beam.prevWord);
          mergeNonBlank(std::move(extended), beam.pBlank + p, beam, term, std::move(pieces), std::move(prevWord));
        } else {
          mergeNonBlank(std::move(extended), a + p, beam, term, std::move(pieces), std::move(prevWord));
        }
      }
    }
    beams.clear();
    for (auto& [prefix, beam] : next) beams.push_back(std::move(beam));
    std::sort(beams.begin(), beams.end(), [](const CtcBeam& l, const CtcBeam& r) { return l.total() > r.total(); });
    if (beams.size() > width) beams.resize(width);
  }
  // The last word has no following mark, so it is scored here. That can change the ranking, hence
  // the scan below instead of taking the front beam.
  if (lm)
    for (auto& beam : beams) {
      const std::string word = vocabtext::join(beam.wordPieces, "");
      if (!word.empty()) beam.lmScore += wordBonus + lmWeight * lm->score(word, beam.prevWord);
    }
  if (beams.empty()) return "";
  const CtcBeam* best = &beams.front();
  for (const auto& beam : beams)
    if (beam.total() > best->total()) best = &beam;
  return decodeCtcTokenIds(best->prefix, vocabulary);
}

// Same search over the unpacked frames; an array that yields none gives an empty string.
std::string ctcBeamSearch(const coreml::MLMultiArray& logProbs, const CtcVocabulary& vocabulary,
                          const ARPALanguageModel* lm, std::int64_t beamWidth, float lmWeight, float wordBonus,
                          std::int64_t blankId, std::int64_t tokenCandidates) {
  return ctcBeamSearch(framesFromMultiArray(logProbs), vocabulary, lm, beamWidth, lmWeight, wordBonus, blankId,
                       tokenCandidates);
}

}  // namespace kelmora
