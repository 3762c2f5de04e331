/*
 * Builds two small Core ML programs and the JSON files beside them, so that the loudness of a
 * frame alone decides which CTC token wins. The first program turns audio into one mean-square
 * level per frame. The second compares that level with the fixed level of each symbol and spreads
 * the result over the token logits. Both programs must agree on the rank-4 option and on the
 * feature name and shape, since the first one's output is the second one's input. One token table
 * and one merge list feed the logit weights and the tokenizer files alike, so ids match across the
 * set.
 */
#include "tools/ctc-models/SyntheticCtcModelSet.h"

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

const std::string mark = "\xE2\x96\x81";
// Samples per input window: 187.5 frames of 1,280, so the mel program has to pad before it can cut
// whole frames.
constexpr std::int64_t window = 240000;
constexpr std::int64_t classes = SyntheticCtcModelSet::symbolCount + 1;  // class 0: silence
constexpr std::int64_t outputs = SyntheticCtcModelSet::vocabularySize + 1;

// Merge list: each term's merges come before the next term's, so every segmentation is known.
const std::vector<std::pair<std::string, std::string>>& mergeList() {
  // BPE applies the earliest listed pair first, so order decides the result. For "rine", "ri",
  // "rin" and "rine" all rank ahead of "ne", which gives one token; with {"n", "e"} listed first
  // the split would be "ri" + "ne".
  static const std::vector<std::pair<std::string, std::string>> merges{
      {mark, "z"}, {mark + "z", "e"}, {"p", "h"}, {"ph", "y"}, {"r", "i"}, {"ri", "n"}, {"rin", "e"},
      {mark, "i"}, {mark + "i", "n"}, {mark, "k"}, {mark + "k", "u"}, {"b", "e"}, {"be", "r"}, {"n", "e"},
      {"t", "e"}};
  return merges;
}

// A token's position is its id: 0 is <unk>, 1 the word mark, 2 to 27 the letters, 28 to 42 the
// results of the 15 merges, and fillers from <extra_43> take the rest up to 1023. Inserting a text
// earlier shifts the ids after it. Every merge result must be present here, because a BPE merge
// needs an id for what it produces.
std::vector<std::string> makeTokenTexts() {
  std::vector<std::string> texts{"<unk>", mark};
  for (char c = 'a'; c <= 'z'; ++c) texts.emplace_back(1, c);
  for (const auto& [l, r] : mergeList()) texts.push_back(l + r);
  while (static_cast<std::int64_t>(texts.size()) < SyntheticCtcModelSet::vocabularySize)
    texts.push_back("<extra_" + std::to_string(texts.size()) + ">");
  return texts;
}

// Entry k - 1 belongs to symbol k. A hex escape takes in as many hex digits as follow it, so a
// text starting with a to f right after the mark would need its literal split in two.
const char* const symbolTokens[SyntheticCtcModelSet::symbolCount] = {"\xE2\x96\x81ze", "phy", "rine", "r",  "\xE2\x96\x81in",
                                                                     "\xE2\x96\x81ku", "ber", "ne",   "te", "s"};

// Binary mode keeps the bytes as given on platforms that translate line ends. A stream that failed
// to open stays failed, so the check after the write also reports a bad path.
void writeBytes(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

void writeMel(const fs::path& bundle, const SyntheticCtcModelSet::Options& o) {
  constexpr std::int64_t frames = SyntheticCtcModelSet::frames, frame = SyntheticCtcModelSet::frameSamples;
  MilBuilder b(Dialect::program13, "ios18");
  // Holds the name of the value that carries fp32 audio of shape [1, window]. Both input forms end
  // in that shape, so everything from the concat on is shared.
  std::string audio = "audio";
  if (o.audioFp16OneDimensional) {
    b.input("audio", "fp16", {window});
    b.constString("to32", "fp32");
    b.op("cast", {{"fp32", {window}, "audio32"}}, {{"dtype", "to32"}, {"x", "audio"}});
    b.constInts("row", {1, window});
    b.op("reshape", {{"fp32", {1, window}, "audio_row"}}, {{"shape", "row"}, {"x", "audio32"}});
    audio = "audio_row";
  } else {
    b.input("audio", "fp32", {1, window});
  }
  b.input("audio_length", "int32", {1});
  // 188 x 1,280 is 240,640, so 640 zeros are appended. The last frame is therefore half padding: a
  // tone of level 0.04 that fills the window reads as 0.02 there.
  b.constant("tail", "fp32", {1, frames * frame - window}, std::vector<double>(frames * frame - window, 0.0));
  b.constInt("time_axis", 1);
  b.op("concat", {{"fp32", {1, frames * frame}, "padded"}}, {{"axis", "time_axis"}, {"values", "(" + audio + ", tail)"}});
  b.constInts("frame_shape", {1, frames, frame});
  b.op("reshape", {{"fp32", {1, frames, frame}, "framed"}}, {{"shape", "frame_shape"}, {"x", "padded"}});
  b.op("square", {{"fp32", {1, frames, frame}, "power"}}, {{"x", "framed"}});
  b.constInts("mean_axes", {2});
  b.constBool("keep", false);
  b.op("reduce_mean", {{"fp32", {1, frames}, "levels"}}, {{"axes", "mean_axes"}, {"keep_dims", "keep"}, {"x", "power"}});
  const std::vector<std::int64_t> melShape = o.rank4 ? std::vector<std::int64_t>{1, 1, frames, 1}
                                                     : std::vector<std::int64_t>{1, 1, frames};
  b.constInts("mel_shape", melShape);
  b.op("reshape", {{"fp32", melShape, "melspectrogram_features"}}, {{"shape", "mel_shape"}, {"x", "levels"}});
  // Adding 1,279 before the floor division rounds up: a length of 1 gives 1 frame, 1,280 gives 1,
  // 1,281 gives 2 and the full 240,000 gives 188.
  b.constant("round_up", "int32", {1}, {double(frame - 1)});
  b.op("add", {{"int32", {1}, "padded_length"}}, {{"x", "audio_length"}, {"y", "round_up"}});
  b.constant("frame_size", "int32", {1}, {double(frame)});
  b.op("floor_div", {{"int32", {1}, "mel_length"}}, {{"x", "padded_length"}, {"y", "frame_size"}});
  b.output("melspectrogram_features");
  b.output("mel_length");
  b.save(bundle);
}

void writeEncoder(const fs::path& bundle, const SyntheticCtcModelSet::Options& o) {
  constexpr std::int64_t frames = SyntheticCtcModelSet::frames;
  MilBuilder b(Dialect::program13, "ios18");
  b.input("melspectrogram_features", "fp32",
          o.rank4 ? std::vector<std::int64_t>{1, 1, frames, 1} : std::vector<std::int64_t>{1, 1, frames});
  b.input("mel_length", "int32", {1});
  // The trailing axis of size 1 lets the subtraction below broadcast each frame's level against
  // all 11 class centers. The same reshape accepts both feature ranks.
  b.constInts("column", {1, frames, 1});
  b.op("reshape", {{"fp32", {1, frames, 1}, "level"}}, {{"shape", "column"}, {"x", "melspectrogram_features"}});
  // Center 0 keeps its initial 0.0, which makes silence a class of its own beside the ten symbols.
  std::vector<double> centers(classes);
  for (int k = 1; k < classes; ++k) centers[static_cast<std::size_t>(k)] = SyntheticCtcModelSet::level(k);
  b.constant("centers", "fp32", {1, 1, classes}, centers);
  b.op("sub", {{"fp32", {1, frames, classes}, "distance"}}, {{"x", "level"}, {"y", "centers"}});
  b.op("square", {{"fp32", {1, frames, classes}, "distance2"}}, {{"x", "distance"}});
  // 0.01 apart in level is 1e-4 in squared distance: -10 for a neighbour, at least -20 beyond.
  b.constFloat("sharpness", -1.0e5);
  b.op("mul", {{"fp32", {1, frames, classes}, "closeness"}}, {{"x", "distance2"}, {"y", "sharpness"}});
  b.constFloat("floor", -20.0);
  b.op("maximum", {{"fp32", {1, frames, classes}, "bounded"}}, {{"x", "closeness"}, {"y", "floor"}});
  // Lifting moves the scores to 20, 10 or 0, so the zero weights below mean "no match". A level of
  // 0.03 ends as logit 0 on "rine", -10 on "phy" and "r", and -20 elsewhere.
  b.constFloat("lift", 20.0);
  b.op("add", {{"fp32", {1, frames, classes}, "lifted"}}, {{"x", "bounded"}, {"y", "lift"}});
  // logits = onehot(class -> token) x lifted - 20: a token without a class stays at -20.
  std::vector<double> weight(static_cast<std::size_t>(outputs * classes), 0.0);
  // The weight is stored row by row, one row of 11 classes per token, hence token * classes +
  // class. Silence is column 0 and goes to the blank's row.
  weight[static_cast<std::size_t>(SyntheticCtcModelSet::blankId * classes)] = 1.0;
  for (int k = 1; k < classes; ++k)
    weight[static_cast<std::size_t>(SyntheticCtcModelSet::tokenId(k) * classes + k)] = 1.0;
  b.constant("onehot", "fp32", {outputs, classes}, weight);
  b.constant("bias", "fp32", {outputs}, std::vector<double>(outputs, -20.0));
  b.op("linear", {{"fp32", {1, frames, outputs}, o.rank4 ? "logits" : "ctc_head_raw_output"}},
       {{"bias", "bias"}, {"weight", "onehot"}, {"x", "lifted"}});
  if (o.rank4) {
    // The transpose really reorders the data to token-major; the reshape after it just adds an
    // axis of size 1. Reshaping alone would mix tokens and frames.
    b.constInts("perm", {0, 2, 1});
    b.op("transpose", {{"fp32", {1, outputs, frames}, "by_token"}}, {{"perm", "perm"}, {"x", "logits"}});
    b.constInts("head_shape", {1, outputs, 1, frames});
    b.op("reshape", {{"fp32", {1, outputs, 1, frames}, "ctc_head_output"}}, {{"shape", "head_shape"}, {"x", "by_token"}});
    b.output("ctc_head_output");
  } else {
    b.output("ctc_head_raw_output");
  }
  b.save(bundle);
}

}  // namespace

const std::vector<std::string>& SyntheticCtcModelSet::tokenTexts() {
  static const std::vector<std::string> texts = makeTokenTexts();
  return texts;
}

// Linear search that returns the first match and throws on an unknown text, so a symbol text that
// the merges do not produce fails loudly instead of yielding a wrong id.
std::int64_t SyntheticCtcModelSet::idOf(const std::string& tokenText) {
  const auto& texts = tokenTexts();
  for (std::size_t i = 0; i < texts.size(); ++i)
    if (texts[i] == tokenText) return static_cast<std::int64_t>(i);
  throw std::invalid_argument("no CTC fixture token " + tokenText);
}

// The symbol must be 1 to symbolCount, as it indexes the array unchecked. Class 0, silence, has no
// entry here.
std::int64_t SyntheticCtcModelSet::tokenId(int symbol) { return idOf(symbolTokens[symbol - 1]); }
double SyntheticCtcModelSet::level(int symbol) { return 0.01 * symbol; }

void SyntheticCtcModelSet::write(const fs::path& folder, const Options& options) {
  // Checked before anything is created, so a wrong variant leaves the folder untouched.
  if (options.variant != "ctc110m" && options.variant != "ctc06b")
    throw std::invalid_argument("unknown variant " + options.variant);
  fs::create_directories(folder);
  writeMel(folder / "MelSpectrogram.mlmodelc", options);
  writeEncoder(folder / "AudioEncoder.mlmodelc", options);
  const auto& texts = tokenTexts();
  // The ordered JSON type keeps insertion order, so both maps are written in id order rather than
  // sorted by key.
  nlohmann::ordered_json vocab = nlohmann::ordered_json::object();
  nlohmann::ordered_json bpeVocab = nlohmann::ordered_json::object();
  for (std::size_t i = 0; i < texts.size(); ++i) {
    vocab[std::to_string(i)] = texts[i];
    bpeVocab[texts[i]] = i;
  }
  writeBytes(folder / "vocab.json", vocab.dump());
  nlohmann::ordered_json merges = nlohmann::ordered_json::array();
  // A merge is written as its two halves with one space between them, which is unambiguous because
  // no half contains a space.
  for (const auto& [l, r] : mergeList()) merges.push_back(l + " " + r);
  nlohmann::ordered_json tokenizer = {
      {"version", "1.0"},
      {"added_tokens", nlohmann::ordered_json::array({{{"id", 0}, {"content", "<unk>"}, {"special", true}}})},
      {"model", {{"type", "BPE"}, {"unk_token", "<unk>"}, {"vocab", bpeVocab}, {"merges", merges}}}};
  writeBytes(folder / "tokenizer.json", tokenizer.dump());
  writeBytes(folder / "config.json", nlohmann::ordered_json{{"variant", options.variant}}.dump());
}

}  // namespace kelmora::tools
