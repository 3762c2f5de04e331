#pragma once
// Writes G2P model pairs with the interfaces the synthesis front end loads, as real ML Program
// bundles: "G2PEncoder.mlmodelc" / "G2PDecoder.mlmodelc" (English, character ids) and
// "MultilingualG2PEncoder.mlmodelc" / "MultilingualG2PDecoder.mlmodelc" (byte ids), every input
// of ranged length.
//
//   g2p::writeEnglishCopyModels(folder, 64);      // decodes each input id back, then the end id
//   g2p::writeMultilingualCopyModels(folder);    // decodes the input bytes back, then ends
//   g2p::writeEnglishVocabulary(folder, {{"a", "æ"}, ...});
//
// The copy pairs have tiny, known compute, so tests can predict every output; the transformer
// pair has the size of a real character model (random weights) for benchmarks.

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace g2p {

// Encoder: one-hot of "input_ids" over `vocabularySize` ids. Decoder: at position i the row of
// input position i + 1, so greedy decoding reads the word's ids back and stops at the end id.
void writeEnglishCopyModels(const std::filesystem::path& folder, std::int64_t vocabularySize);
// Encoder: one-hot of the byte ids (259 ids) with an end row appended. Decoder: at position i
// the row of input position i, so the prefix and word bytes come back, then the end id 1.
void writeMultilingualCopyModels(const std::filesystem::path& folder);

// "g2p_vocab.json" whose grapheme ids and phoneme ids coincide: the k-th pair gets id 4 + k
// (ids 0 to 3 are pad, start, end and unknown).
void writeEnglishVocabulary(const std::filesystem::path& folder,
                            const std::vector<std::pair<std::string, std::string>>& graphemeToPhoneme);

struct TransformerShape {
  std::int64_t width = 256, layers = 4, ffn = 1024;  // one attention head of the full width
  std::int64_t inputVocabulary = 64, outputVocabulary = 64;
  std::uint32_t seed = 1;
};
// Encoder and decoder of `layers` pre-norm transformer layers each (self-attention, the
// decoder's also cross-attention, and a GELU feed-forward) with random weights. The end id never
// wins, so every word decodes for the full 64 steps: the worst case of a real model.
void writeEnglishTransformerModels(const std::filesystem::path& folder, const TransformerShape& shape);

}  // namespace g2p
