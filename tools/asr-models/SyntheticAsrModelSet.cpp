/*
 * Builds four small ML Program bundles and a vocabulary whose combined output can be predicted
 * from the input signal. A symbol is carried as loudness: toneBursts() gives a frame the mean
 * square level(symbol), the preprocessor measures it, the encoder passes it on in channel 0, and
 * the joint picks the nearest level and looks up its token. The decoder's part is to hand the
 * previous token to the joint, which turns a repeat into blank. Both the signal and the joint's
 * tables come from level() and tokenId(), so a change there reaches both sides, but bundles
 * already written must be written again.
 */
#include "tools/asr-models/SyntheticAsrModelSet.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "tools/coreml/BundleWriter.h"

namespace kelmora::tools {

namespace fs = std::filesystem;
using coreml::tools::Dialect;
using coreml::tools::MilBuilder;

namespace {

// Indexed by symbol - 1. The literals are split after the mark because a hex escape takes in every
// hex digit that follows, so "\x81" joined to "alpha" would swallow the a. "trot" has no mark, so
// after "fox" it continues the same word.
const char* const words[SyntheticAsrModelSet::symbolCount] = {
    "\xE2\x96\x81" "alpha", "\xE2\x96\x81" "bravo", "\xE2\x96\x81" "charlie", "\xE2\x96\x81" "delta",
    "\xE2\x96\x81" "echo",  "\xE2\x96\x81" "fox",   "trot",                    "\xE2\x96\x81" "golf",
    "\xE2\x96\x81" "hotel", "\xE2\x96\x81" "india", "\xE2\x96\x81" "juliet",  "\xE2\x96\x81" "kilo"};

// Samples per frame: 80 ms at 16 kHz.
constexpr std::int64_t frame = 1280;
// Whole frames in one window: 187 * 1280 = 239,360 samples, so the last 640 of the 240,000 are
// never measured.
constexpr std::int64_t frames = 187;
constexpr std::int64_t window = 240000;
constexpr std::int64_t encoderWidth = 1024;
constexpr std::int64_t decoderWidth = 640;

// Turns audio into one mean square per frame. The audio is first cut to whole frames because
// reshape needs exactly 187 * 1280 elements.
void writePreprocessor(const fs::path& bundle) {
  MilBuilder b(Dialect::program13, "ios18");
  b.input("audio_signal", "fp32", {1, window});
  b.input("audio_length", "int32", {1});
  b.constInts("begin", {0, 0});
  b.constInts("end", {1, frames * frame});
  b.op("slice_by_index", {{"fp32", {1, frames * frame}, "used"}}, {{"begin", "begin"}, {"end", "end"}, {"x", "audio_signal"}});
  b.constInts("frame_shape", {1, frames, frame});
  b.op("reshape", {{"fp32", {1, frames, frame}, "framed"}}, {{"shape", "frame_shape"}, {"x", "used"}});
  b.op("square", {{"fp32", {1, frames, frame}, "power"}}, {{"x", "framed"}});
  b.constInts("mean_axes", {2});
  b.constBool("keep", false);
  b.op("reduce_mean", {{"fp32", {1, frames}, "levels"}}, {{"axes", "mean_axes"}, {"keep_dims", "keep"}, {"x", "power"}});
  b.constInts("mel_shape", {1, 1, frames});
  b.op("reshape", {{"fp32", {1, 1, frames}, "mel"}}, {{"shape", "mel_shape"}, {"x", "levels"}});
  // Integer form of rounding up: adding 1279 before the floor division makes 1280 samples one
  // frame and 1281 samples two, while 0 stays 0.
  b.constant("round_up", "int32", {1}, {double(frame - 1)});
  b.op("add", {{"int32", {1}, "padded_length"}}, {{"x", "audio_length"}, {"y", "round_up"}});
  b.constant("frame_size", "int32", {1}, {double(frame)});
  b.op("floor_div", {{"int32", {1}, "frame_count"}}, {{"x", "padded_length"}, {"y", "frame_size"}});
  // A full window of 240,000 samples is 187.5 frames: the length never passes the 187 there are.
  b.constant("frame_limit", "int32", {1}, {double(frames)});
  b.op("minimum", {{"int32", {1}, "mel_length"}}, {{"x", "frame_count"}, {"y", "frame_limit"}});
  b.output("mel");
  b.output("mel_length");
  b.save(bundle);
}

// Spreads each frame's level over 1024 channels by broadcasting [1, 1, 187] against [1, 1024, 1].
void writeEncoder(const fs::path& bundle) {
  MilBuilder b(Dialect::program13, "ios18");
  b.input("mel", "fp32", {1, 1, frames});
  b.input("mel_length", "int32", {1});
  std::vector<double> embedding(encoderWidth);
  // Channel 0 must stay 1.0, since the joint reads the level from it unscaled. The others cycle
  // through 0.25 to 3.25, for example 0.75 for channel 8.
  for (std::int64_t c = 0; c < encoderWidth; ++c) embedding[c] = c == 0 ? 1.0 : 0.25 + 0.5 * double(c % 7);
  b.constant("embedding", "fp32", {1, encoderWidth, 1}, embedding);
  b.op("mul", {{"fp32", {1, encoderWidth, frames}, "encoder"}}, {{"x", "mel"}, {"y", "embedding"}});
  b.op("identity", {{"int32", {1}, "encoder_length"}}, {{"x", "mel_length"}});
  b.output("encoder");
  b.output("encoder_length");
  b.save(bundle);
}

// Copies the target id into all 640 channels as a float. Ids up to 8192 are exact in fp32, which
// the joint's equality test relies on. "target_length" belongs to the interface but feeds no
// operation.
void writeDecoder(const fs::path& bundle) {
  MilBuilder b(Dialect::program13, "ios18");
  b.input("targets", "int32", {1, 1});
  b.input("target_length", "int32", {1});
  b.input("h_in", "fp32", {2, 1, decoderWidth});
  b.input("c_in", "fp32", {2, 1, decoderWidth});
  b.constString("to_float", "fp32");
  b.op("cast", {{"fp32", {1, 1}, "target_value"}}, {{"dtype", "to_float"}, {"x", "targets"}});
  b.constInts("column", {1, 1, 1});
  b.op("reshape", {{"fp32", {1, 1, 1}, "target_column"}}, {{"shape", "column"}, {"x", "target_value"}});
  b.constInts("reps", {1, decoderWidth, 1});
  b.op("tile", {{"fp32", {1, decoderWidth, 1}, "decoder"}}, {{"reps", "reps"}, {"x", "target_column"}});
  b.constFloat("one", 1.0);
  // The hidden state grows by one per run, so a caller that feeds it back gets a different state
  // after each step; the cell state passes through unchanged.
  b.op("add", {{"fp32", {2, 1, decoderWidth}, "h_out"}}, {{"x", "h_in"}, {"y", "one"}});
  b.op("identity", {{"fp32", {2, 1, decoderWidth}, "c_out"}}, {{"x", "c_in"}});
  b.output("decoder");
  b.output("h_out");
  b.output("c_out");
  b.save(bundle);
}

// Chooses among 13 classes, class 0 being silence and class k symbol k, then maps the class to a
// token id through a table.
void writeJoint(const fs::path& bundle) {
  constexpr int classes = SyntheticAsrModelSet::symbolCount + 1;
  MilBuilder b(Dialect::program13, "ios18");
  b.input("encoder_step", "fp32", {1, encoderWidth, 1});
  b.input("decoder_step", "fp32", {1, decoderWidth, 1});
  // The same bounds take channel 0 of both inputs: the frame's level from the encoder and the
  // previous token id from the decoder.
  b.constInts("first_begin", {0, 0, 0});
  b.constInts("first_end", {1, 1, 1});
  b.op("slice_by_index", {{"fp32", {1, 1, 1}, "level"}}, {{"begin", "first_begin"}, {"end", "first_end"}, {"x", "encoder_step"}});
  b.op("slice_by_index", {{"fp32", {1, 1, 1}, "previous"}},
       {{"begin", "first_begin"}, {"end", "first_end"}, {"x", "decoder_step"}});
  // centers[0] keeps its initial 0.0, so a silent frame is nearest to class 0 and yields the blank
  // id.
  std::vector<double> centers(classes), tokens(classes), durations(classes, 1.0);
  tokens[0] = double(SyntheticAsrModelSet::blankId);
  for (int k = 1; k < classes; ++k) {
    centers[k] = SyntheticAsrModelSet::level(k);
    tokens[k] = double(SyntheticAsrModelSet::tokenId(k));
  }
  b.constant("centers", "fp32", {1, 1, classes}, centers);
  b.op("sub", {{"fp32", {1, 1, classes}, "distance"}}, {{"x", "level"}, {"y", "centers"}});
  b.op("square", {{"fp32", {1, 1, classes}, "distance2"}}, {{"x", "distance"}});
  // Negative, so that the smallest distance gives the largest logit. Levels lie 0.01 apart: an
  // exact hit scores 0 and its neighbours -0.0001 * 100000 = -10, which puts the softmax
  // probability of the hit above 0.999.
  b.constFloat("sharpness", -1.0e5);
  b.op("mul", {{"fp32", {1, 1, classes}, "logits"}}, {{"x", "distance2"}, {"y", "sharpness"}});
  b.constInt("class_axis", 2);
  b.constBool("keep", true);
  b.op("reduce_argmax", {{"int32", {1, 1, 1}, "class"}}, {{"axis", "class_axis"}, {"keep_dims", "keep"}, {"x", "logits"}});
  b.constant("token_table", "int32", {classes}, tokens);
  b.constInt("table_axis", 0);
  b.op("gather", {{"int32", {1, 1, 1}, "candidate"}}, {{"axis", "table_axis"}, {"indices", "class"}, {"x", "token_table"}});
  b.constString("to_float", "fp32");
  b.op("cast", {{"fp32", {1, 1, 1}, "candidate_value"}}, {{"dtype", "to_float"}, {"x", "candidate"}});
  // The candidate was cast to fp32 because the decoder delivers the previous id as a float. If
  // 1037 was the last target and the frame again picks 1037, select returns blank.
  b.op("equal", {{"bool", {1, 1, 1}, "repeated"}}, {{"x", "candidate_value"}, {"y", "previous"}});
  b.constant("blank", "int32", {1, 1, 1}, {double(SyntheticAsrModelSet::blankId)});
  b.op("select", {{"int32", {1, 1, 1}, "token_id"}}, {{"a", "blank"}, {"b", "candidate"}, {"cond", "repeated"}});
  b.op("softmax", {{"fp32", {1, 1, classes}, "probabilities"}}, {{"axis", "class_axis"}, {"x", "logits"}});
  b.constInts("prob_axes", {2});
  // This is the probability of the nearest class, even when the token itself was replaced by
  // blank.
  b.op("reduce_max", {{"fp32", {1, 1, 1}, "token_prob"}}, {{"axes", "prob_axes"}, {"keep_dims", "keep"}, {"x", "probabilities"}});
  b.constant("duration_table", "int32", {classes}, durations);
  b.op("gather", {{"int32", {1, 1, 1}, "duration"}}, {{"axis", "table_axis"}, {"indices", "class"}, {"x", "duration_table"}});
  b.output("token_id");
  b.output("token_prob");
  b.output("duration");
  b.save(bundle);
}

}  // namespace

// Gives 1037 for symbol 1 up to 1444 for symbol 12, all distinct and inside the vocabulary. Symbol
// 0 is not mapped to blank here; the joint sets that entry itself.
std::int64_t SyntheticAsrModelSet::tokenId(int symbol) { return 1000 + 37 * symbol; }
std::string SyntheticAsrModelSet::tokenText(int symbol) { return words[symbol - 1]; }
double SyntheticAsrModelSet::level(int symbol) { return 0.01 * symbol; }
double SyntheticAsrModelSet::amplitude(int symbol) { return std::sqrt(2.0 * level(symbol)); }

// The count is checked before anything touches the disk, so too many texts leave no partial
// folder.
void SyntheticAsrModelSet::write(const fs::path& modelFolder, const std::vector<std::string>& symbolTexts) {
  if (symbolTexts.size() > static_cast<std::size_t>(symbolCount))
    throw std::invalid_argument("at most " + std::to_string(symbolCount) + " symbol texts");
  fs::create_directories(modelFolder);
  writePreprocessor(modelFolder / "Preprocessor.mlmodelc");
  writeEncoder(modelFolder / "Encoder.mlmodelc");
  writeDecoder(modelFolder / "Decoder.mlmodelc");
  writeJoint(modelFolder / "JointDecisionv3.mlmodelc");
  nlohmann::json vocabulary = nlohmann::json::array();
  // Every id first gets a filler such as the mark plus "t5", then the symbols' entries are
  // overwritten. The ids stop at 8191, so blank has no text.
  for (std::int64_t id = 0; id < vocabularySize; ++id) vocabulary.push_back("\xE2\x96\x81t" + std::to_string(id));
  for (int k = 1; k <= symbolCount; ++k)
    vocabulary[static_cast<std::size_t>(tokenId(k))] =
        static_cast<std::size_t>(k) <= symbolTexts.size() ? symbolTexts[static_cast<std::size_t>(k - 1)] : tokenText(k);
  std::ofstream out(modelFolder / "parakeet_vocab.json", std::ios::binary);
  out << vocabulary.dump();
  // A failed open is caught here too, because the stream stays in its failed state through the
  // write.
  if (!out) throw std::runtime_error("cannot write " + (modelFolder / "parakeet_vocab.json").string());
}

// Bursts are assigned, not mixed: for two bursts on one frame the later in the list wins.
std::vector<float> SyntheticAsrModelSet::toneBursts(const std::vector<std::pair<std::int64_t, int>>& bursts,
                                                    std::int64_t totalSamples) {
  std::vector<float> samples(static_cast<std::size_t>(totalSamples), 0.0f);
  constexpr double pi = 3.14159265358979323846;
  for (auto [f, symbol] : bursts) {
    const double a = amplitude(symbol);
    for (std::int64_t n = 0; n < frame; ++n) {
      const std::int64_t at = f * frame + n;
      // 500 Hz at 16 kHz has a period of 32 samples, so a frame holds exactly 40 cycles and its
      // mean square matches the symbol's level. Samples outside the buffer are dropped, so a burst
      // at the end may be cut short.
      if (at >= 0 && at < totalSamples) samples[static_cast<std::size_t>(at)] = float(a * std::sin(2 * pi * 500.0 * double(n) / 16000.0));
    }
  }
  return samples;
}

// Sorts a copy by frame, then symbol, so the bursts may come in any order. The words come from
// tokenText(); texts passed to write() do not show up here.
std::string SyntheticAsrModelSet::transcript(const std::vector<std::pair<std::int64_t, int>>& bursts) {
  auto sorted = bursts;
  std::sort(sorted.begin(), sorted.end());
  std::string text;
  for (auto [f, symbol] : sorted) {
    std::string word = tokenText(symbol);
    const std::string mark = "\xE2\x96\x81";
    // The mark becomes a space and unmarked text is appended directly: symbols 6, 7 and 8 give "
    // foxtrot golf", whose leading space is removed below.
    if (word.rfind(mark, 0) == 0) word = " " + word.substr(mark.size());
    text += word;
  }
  const auto first = text.find_first_not_of(' ');
  // No bursts means no text, and the result is an empty string.
  return first == std::string::npos ? "" : text.substr(first);
}

}  // namespace kelmora::tools
