/*
 * Builds a benchmark model folder in one pass: a preprocessor bundle, an encoder bundle and two
 * JSON files that number the same token list. The bundles are joined by name alone, so the feature
 * name the preprocessor is given has to be the one the encoder takes as input.
 */
#include "bench/vocabulary/FullSizeCtcModelSet.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bench/common/ConformerBundle.h"

namespace kelmora::bench {

namespace {

namespace fs = std::filesystem;

// The vocabulary holds 1024 texts, ids 0 to 1023; CTC needs one more class for its blank, hence
// 1025 logit columns.
constexpr std::int64_t kFrames = kEncoderFrames, kWidth = 512, kTokens = 1025;

void writeEncoder(const fs::path& bundle) {
  MilProgram p(54321);
  auto& b = p.builder();
  const auto h = buildConformerEncoder(p, "melspectrogram_features", {.width = kWidth, .feedForward = 2048, .blocks = 17});
  const auto logits = p.linear(h, {1, kFrames, kTokens}, kWidth, kTokens);
  b.constString("to32", "fp32");
  b.op("cast", {{"fp32", {1, kFrames, kTokens}, "ctc_head_raw_output"}}, {{"dtype", "to32"}, {"x", logits}});
  b.output("ctc_head_raw_output");
  b.save(bundle);
}

}  // namespace

void writeFullSizeCtcModelSet(const fs::path& modelFolder) {
  fs::create_directories(modelFolder);
  writeLogMelPreprocessor(modelFolder / "MelSpectrogram.mlmodelc", "audio", "melspectrogram_features");
  writeEncoder(modelFolder / "AudioEncoder.mlmodelc");
  const std::string mark = "\xE2\x96\x81";
  std::vector<std::string> texts{"<unk>", mark};
  // Letters take ids 2 to 27, so the filler below runs from extra_28 to extra_1023, each named by
  // its own id.
  for (char ch = 'a'; ch <= 'z'; ++ch) texts.emplace_back(1, ch);
  while (texts.size() < 1024) texts.push_back("<extra_" + std::to_string(texts.size()) + ">");
  nlohmann::ordered_json vocab = nlohmann::ordered_json::object(), bpe = nlohmann::ordered_json::object();
  for (std::size_t i = 0; i < texts.size(); ++i) {
    vocab[std::to_string(i)] = texts[i];
    // The inverse of vocab; the texts are all distinct, so no id overwrites another.
    bpe[texts[i]] = i;
  }
  std::ofstream(modelFolder / "vocab.json", std::ios::binary) << vocab.dump();
  std::ofstream(modelFolder / "tokenizer.json", std::ios::binary)
      << nlohmann::ordered_json{{"model", {{"type", "BPE"}, {"vocab", bpe}, {"merges", nlohmann::ordered_json::array()}}}}.dump();
}

}  // namespace kelmora::bench
