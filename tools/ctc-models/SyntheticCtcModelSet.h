#pragma once
// Writes a synthetic CTC model set with the real interface of the vocabulary-boosting models,
// as ML Program bundles with tiny compute, so that generated tone bursts give a known matrix:
//
//   MelSpectrogram.mlmodelc  "audio" [1, 240000] fp32 (or [240000] fp16), "audio_length" [1]
//                            int32 -> "melspectrogram_features" [1, 1, 188] (the mean square of
//                            each 1,280-sample frame; [1, 1, 188, 1] in the rank-4 form),
//                            "mel_length" [1] int32 (ceil(audio_length / 1280))
//   AudioEncoder.mlmodelc    "melspectrogram_features", "mel_length" -> "ctc_head_raw_output"
//                            fp32 [1, 188, 1025] (rank-4 form: only "ctc_head_output"
//                            [1, 1025, 1, 188]): logit 0 on the token of the symbol whose level
//                            is nearest the frame's level (blank 1024 on silence), -10 on a
//                            neighbouring level's token, -20 on every other token
//   vocab.json               1,024 tokens, id -> text
//   tokenizer.json           BPE whose merges segment the test terms as segmentation() says
//   config.json              {"variant": ...}
//
// Symbol k (1 ... symbolCount) has level 0.01 k, like the transducer fixture's symbols, so one
// recording drives both fixtures.

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace kelmora::tools {

struct SyntheticCtcModelSet {
  static constexpr int symbolCount = 10;
  static constexpr std::int64_t blankId = 1024;
  static constexpr std::int64_t vocabularySize = 1024;
  static constexpr std::int64_t frames = 188;
  static constexpr std::int64_t frameSamples = 1280;

  struct Options {
    std::string variant = "ctc110m";
    bool audioFp16OneDimensional = false;
    bool rank4 = false;
  };

  // The CTC token of symbol 1 ... 10: ▁ze phy rine r ▁in ▁ku ber ne te s.
  static std::int64_t tokenId(int symbol);
  static const std::vector<std::string>& tokenTexts();  // by id, 1,024 entries
  static std::int64_t idOf(const std::string& tokenText);
  static double level(int symbol);

  static void write(const std::filesystem::path& folder, const Options& options);
  static void write(const std::filesystem::path& folder) { write(folder, Options()); }
};

}  // namespace kelmora::tools
