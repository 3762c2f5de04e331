#pragma once
// The chunker's word resolution with a per-call memory: a word written the same way resolves
// the same way within one chunk call, so each is resolved (G2P included) once.

#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "speech/kokoro/KokoroChunker.h"

namespace kelmora::kokoro::detail {

struct ResolutionMemo {
  std::unordered_map<std::string, std::optional<std::vector<std::string>>> words;  // by the word as written
};

std::optional<std::vector<std::string>> resolve(const std::string& word, const std::string& normalized,
                                                const KokoroChunker::WordContext& context,
                                                std::set<std::string>& missing, ResolutionMemo* memo);
std::int64_t countTokens(const std::string& text, const KokoroChunker::WordContext& context,
                         const TtsCustomLexicon* customLexicon, std::int64_t capacity, ResolutionMemo* memo);
// The custom lexicon's entry filtered by allowed, when non-empty.
std::optional<std::vector<std::string>> customTokens(const TtsCustomLexicon* customLexicon, const std::string& word,
                                                     const TokenSet& allowed);
std::vector<std::string> filterAllowed(const std::vector<std::string>& tokens, const TokenSet& allowed);

}  // namespace kelmora::kokoro::detail
