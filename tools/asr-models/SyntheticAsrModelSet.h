#pragma once
// Writes a synthetic transducer model set with the real interface of the v3 recognition
// models: "Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc",
// "JointDecisionv3.mlmodelc" (real ML Program bundles) and "parakeet_vocab.json" (8,192
// tokens; blank id 8192), with tiny compute so that a generated signal has a known transcript:
//
//   preprocessor  "audio_signal" [1, 240000] fp32, "audio_length" [1] int32
//                 -> "mel" [1, 1, 187] (mean square of each 1,280-sample frame),
//                    "mel_length" [1] int32 (ceil(audio_length / 1280), at most 187)
//   encoder       "mel", "mel_length" -> "encoder" [1, 1024, 187] (level times a fixed embedding
//                 whose channel 0 is 1), "encoder_length" [1] int32
//   decoder       "targets" [1, 1] int32, "target_length" [1] int32, "h_in"/"c_in" [2, 1, 640]
//                 -> "decoder" [1, 640, 1] (the token id in every channel), "h_out" (h_in + 1),
//                    "c_out" (c_in)
//   joint         "encoder_step" [1, 1024, 1], "decoder_step" [1, 640, 1] -> "token_id",
//                 "token_prob", "duration" [1, 1, 1]: the symbol whose level is nearest to the
//                 frame's level, blank when that token is the one the decoder last saw
//                 (so a token is not emitted twice in a row), duration bin 1.
//
// toneBursts() places one 80 ms burst of a 500 Hz tone per symbol at the given frame; the
// recognizer then emits that symbol's token at that frame.

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace kelmora::tools {

struct SyntheticAsrModelSet {
  static constexpr int symbolCount = 12;   // symbols 1 ... 12; 0 is silence
  static constexpr std::int64_t blankId = 8192;
  static constexpr std::int64_t vocabularySize = 8192;

  // The token id and vocabulary text of symbol 1 ... 12.
  static std::int64_t tokenId(int symbol);
  static std::string tokenText(int symbol);
  // Mean square level and tone amplitude of a symbol.
  static double level(int symbol);
  static double amplitude(int symbol);

  // Writes the four bundles and the vocabulary into `modelFolder` (created when missing).
  // `symbolTexts`, when given, replaces the vocabulary texts of symbols 1, 2, ... in order (at
  // most symbolCount; the rest keep tokenText()); a text may be empty.
  static void write(const std::filesystem::path& modelFolder, const std::vector<std::string>& symbolTexts = {});

  // 16 kHz samples: silence with one burst per (frame, symbol).
  static std::vector<float> toneBursts(const std::vector<std::pair<std::int64_t, int>>& bursts,
                                       std::int64_t totalSamples);
  // The text the recognizer gives for the bursts in frame order (words joined as the
  // vocabulary marks them).
  static std::string transcript(const std::vector<std::pair<std::int64_t, int>>& bursts);
};

}  // namespace kelmora::tools
