#pragma once
// CTC decoding of per-frame token log-probabilities into text: greedy best path, and a prefix
// beam search that can add an ARPA bigram model's scores at word boundaries. A token map goes
// from token id to token text, where "▁" marks the start of a word.
//
//   auto text = ctcBeamSearch(logProbs, vocabulary, &lm, 8, 0.5f, 1.0f, 1024, 16);
//
// Frames given as a list may be shorter than the first frame: the missing values count as
// minus infinity. A multi-array is read as [batch, T, V] (batch 0) through its strides and in
// any of its element types; an array of fewer than three dimensions has no frames. All
// functions are pure, never fail and never log.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/coreml/MLMultiArray.h"
#include "speech/vocabulary/ARPALanguageModel.h"
#include "speech/vocabulary/CtcDPAlgorithm.h"

namespace kelmora {

using CtcVocabulary = std::unordered_map<std::int64_t, std::string>;

struct CtcBeam {
  std::vector<std::int64_t> prefix;
  float pBlank;
  float pNonBlank;
  float lmScore;
  std::vector<std::string> wordPieces;
  std::optional<std::string> prevWord;

  float totalAcoustic() const;
  float total() const { return totalAcoustic() + lmScore; }
  std::optional<std::int64_t> lastToken() const {
    return prefix.empty() ? std::nullopt : std::optional<std::int64_t>(prefix.back());
  }
};

float logAddExp(float a, float b);
std::string decodeCtcTokenIds(const std::vector<std::int64_t>& ids, const CtcVocabulary& vocabulary);
std::string ctcGreedyDecode(const LogProbMatrix& logProbs, const CtcVocabulary& vocabulary, std::int64_t blankId);
std::string ctcGreedyDecode(const coreml::MLMultiArray& logProbs, const CtcVocabulary& vocabulary, std::int64_t blankId);
std::string ctcBeamSearch(const LogProbMatrix& logProbs, const CtcVocabulary& vocabulary, const ARPALanguageModel* lm,
                          std::int64_t beamWidth, float lmWeight, float wordBonus, std::int64_t blankId,
                          std::int64_t tokenCandidates);
std::string ctcBeamSearch(const coreml::MLMultiArray& logProbs, const CtcVocabulary& vocabulary,
                          const ARPALanguageModel* lm, std::int64_t beamWidth, float lmWeight, float wordBonus,
                          std::int64_t blankId, std::int64_t tokenCandidates);
// The frames of a [batch, T, V] multi-array (batch 0), read through strides and element types.
LogProbMatrix framesFromMultiArray(const coreml::MLMultiArray& array);

}  // namespace kelmora
