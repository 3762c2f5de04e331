/*
 * Builds a random-weight speech recognition model set on disk: four compiled model bundles and a
 * vocabulary file in one folder. Each writer makes its own program, adds operations that refer to
 * one another by name, marks the outputs and saves the bundle. The shapes have to agree across
 * bundles: the encoder's 1024-wide frames and the decoder's 640-wide output are what the joint
 * takes in, and the decoder's h_out and c_out have the shape of its h_in and c_in, so a caller can
 * feed them back.
 */
#include "bench/recognition/FullSizeAsrModelSet.h"

#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bench/common/ConformerBundle.h"

namespace kelmora::bench {

namespace {

namespace fs = std::filesystem;

// kVocab counts one id more than the vocabulary file has entries; the joint's last layer is kVocab
// + kDurations = 8198 wide.
constexpr std::int64_t kFrames = kEncoderFrames, kWidth = 1024, kPred = 640, kVocab = 8193, kDurations = 5;
constexpr std::uint32_t kSeed = 12345;

void writeEncoder(const fs::path& bundle) {
  MilProgram p(kSeed);
  auto& b = p.builder();
  auto h = buildConformerEncoder(p, "mel", {.width = kWidth, .feedForward = 4096, .blocks = 24});
  h = p.op("transpose", {1, kWidth, kFrames}, {{"perm", b.constInts("p021_out", {0, 2, 1})}, {"x", h}});
  b.constString("to32", "fp32");
  b.op("cast", {{"fp32", {1, kWidth, kFrames}, "encoder"}}, {{"dtype", "to32"}, {"x", h}});
  b.constant("seven", "int32", {1}, {7.0});
  b.constant("eight", "int32", {1}, {8.0});
  // Length divided by 8, rounded up: 1501 mel frames give (1501 + 7) / 8 = 188, the encoder's
  // frame count.
  b.op("add", {{"int32", {1}, "rounded"}}, {{"x", "mel_length"}, {"y", "seven"}});
  b.op("floor_div", {{"int32", {1}, "encoder_length"}}, {{"x", "rounded"}, {"y", "eight"}});
  b.output("encoder");
  b.output("encoder_length");
  b.save(bundle);
}

void writeDecoder(const fs::path& bundle) {
  MilProgram p(kSeed);
  auto& b = p.builder();
  b.input("targets", "int32", {1, 1});
  b.input("target_length", "int32", {1});
  b.input("h_in", "fp32", {2, 1, kPred});
  b.input("c_in", "fp32", {2, 1, kPred});
  const auto embedded = p.op("gather", {1, 1, kPred}, {{"axis", b.constInt("ax0", 0)}, {"indices", "targets"},
                                                       {"x", p.random("embedding", {kVocab, kPred}, 0.5)}});
  b.constString("to32", "fp32");
  auto x = p.op("cast", {1, 1, kPred}, {{"dtype", "to32"}, {"x", embedded}}, "fp32");
  std::vector<std::string> hs, cs;
  for (int layer = 0; layer < 2; ++layer) {
    // Cuts one layer out of a [2, 1, 640] state and drops the leading axis, since the lstm
    // operation takes its initial states as [batch, width]. Layer 1 reads from {1, 0, 0} to {2, 1,
    // 640}. It runs four times, so its constants get generated names.
    auto pick = [&](const std::string& state) {
      auto s = p.op("slice_by_index", {1, 1, kPred}, {{"begin", b.constInts(p.name("lb"), {layer, 0, 0})},
                                                       {"end", b.constInts(p.name("le"), {layer + 1, 1, kPred})}, {"x", state}},
                    "fp32");
      return p.op("reshape", {1, kPred}, {{"shape", b.constInts(p.name("flat"), {1, kPred})}, {"x", s}}, "fp32");
    };
    // fp16 weights widened once, when the program is planned.
    auto weight = [&](const char* base, const Shape& shape) {
      return p.op("constexpr_cast", shape,
                  {{"output_dtype", "to32"}, {"source_val", p.random(base, shape, 1.0 / std::sqrt(double(kPred)))}}, "fp32");
    };
    const std::string out = p.name("seq"), h = p.name("h"), c = p.name("c");
    // The factor 4 in the weight shapes covers the LSTM's three gates and its cell candidate,
    // stored in one tensor.
    b.op("lstm", {{"fp32", {1, 1, kPred}, out}, {"fp32", {1, kPred}, h}, {"fp32", {1, kPred}, c}},
         {{"bias", weight("bias", {4 * kPred})}, {"initial_c", pick("c_in")}, {"initial_h", pick("h_in")},
          {"weight_hh", weight("whh", {4 * kPred, kPred})}, {"weight_ih", weight("wih", {4 * kPred, kPred})}, {"x", x}});
    // The second layer reads the first one's output sequence.
    x = out;
    hs.push_back(h);
    cs.push_back(c);
  }
  const auto ax0 = b.constInt("stack_axis", 0);
  auto stack = [&](const std::vector<std::string>& parts, const std::string& name) {
    // The operand list is written out as text with exactly two names, one per layer.
    b.op("stack", {{"fp32", {2, 1, kPred}, name}}, {{"axis", ax0}, {"values", "(" + parts[0] + ", " + parts[1] + ")"}});
  };
  stack(hs, "h_out");
  stack(cs, "c_out");
  // Axes {1, 2, 0} turn [1, 1, 640] into [1, 640, 1], the shape of the joint's decoder_step.
  b.op("transpose", {{"fp32", {1, kPred, 1}, "decoder"}}, {{"perm", b.constInts("p120", {1, 2, 0})}, {"x", x}});
  b.output("decoder");
  b.output("h_out");
  b.output("c_out");
  b.save(bundle);
}

void writeJoint(const fs::path& bundle) {
  MilProgram p(kSeed);
  auto& b = p.builder();
  b.input("encoder_step", "fp32", {1, kWidth, 1});
  b.input("decoder_step", "fp32", {1, kPred, 1});
  b.constString("to16", "fp16");
  const auto perm = b.constInts("p021", {0, 2, 1});
  // Moves the features to the last axis, where the linear layers apply.
  auto row = [&](const std::string& x, std::int64_t width) {
    auto h = p.op("cast", {1, width, 1}, {{"dtype", "to16"}, {"x", x}});
    return p.op("transpose", {1, 1, width}, {{"perm", perm}, {"x", h}});
  };
  const auto e = p.linear(row("encoder_step", kWidth), {1, 1, kPred}, kWidth, kPred);
  const auto d = p.linear(row("decoder_step", kPred), {1, 1, kPred}, kPred, kPred);
  const auto hidden = p.op("relu", {1, 1, kPred}, {{"x", p.op("add", {1, 1, kPred}, {{"x", e}, {"y", d}})}});
  const auto logits = p.linear(hidden, {1, 1, kVocab + kDurations}, kPred, kVocab + kDurations);
  b.constString("to32", "fp32");
  const auto logits32 = p.op("cast", {1, 1, kVocab + kDurations}, {{"dtype", "to32"}, {"x", logits}}, "fp32");
  const std::string tokens = p.name("tokens"), durations = p.name("durations");
  // Splitting makes duration an index from 0 to 4 rather than one offset by 8193.
  b.op("split", {{"fp32", {1, 1, kVocab}, tokens}, {"fp32", {1, 1, kDurations}, durations}},
       {{"axis", b.constInt("axm1", -1)}, {"split_sizes", b.constInts("sizes", {kVocab, kDurations})}, {"x", logits32}});
  const auto axis = b.constInt("ax2", 2), keep = b.constBool("keep", true);
  b.op("reduce_argmax", {{"int32", {1, 1, 1}, "token_id"}}, {{"axis", axis}, {"keep_dims", keep}, {"x", tokens}});
  // The softmax covers the token logits alone, so token_prob is the probability of token_id,
  // unaffected by the duration logits.
  const auto probabilities = p.op("softmax", {1, 1, kVocab}, {{"axis", axis}, {"x", tokens}}, "fp32");
  b.op("reduce_max", {{"fp32", {1, 1, 1}, "token_prob"}}, {{"axes", b.constInts("ax2s", {2})}, {"keep_dims", keep}, {"x", probabilities}});
  b.op("reduce_argmax", {{"int32", {1, 1, 1}, "duration"}}, {{"axis", axis}, {"keep_dims", keep}, {"x", durations}});
  b.output("token_id");
  b.output("token_prob");
  b.output("duration");
  b.save(bundle);
}

}  // namespace

void writeFullSizeAsrModelSet(const fs::path& modelFolder) {
  fs::create_directories(modelFolder);
  writeLogMelPreprocessor(modelFolder / "Preprocessor.mlmodelc", "audio_signal", "mel");
  writeEncoder(modelFolder / "Encoder.mlmodelc");
  writeDecoder(modelFolder / "Decoder.mlmodelc");
  writeJoint(modelFolder / "JointDecisionv3.mlmodelc");
  nlohmann::json vocabulary = nlohmann::json::array();
  // Ids 0 to 8191 get a text; the last id, 8192, has none. The letter t also ends the hex escape
  // before it: a digit or a letter from a to f there would be read as part of the escape.
  for (int id = 0; id < kVocab - 1; ++id) vocabulary.push_back("\xE2\x96\x81t" + std::to_string(id));
  std::ofstream(modelFolder / "parakeet_vocab.json", std::ios::binary) << vocabulary.dump();
}

}  // namespace kelmora::bench
