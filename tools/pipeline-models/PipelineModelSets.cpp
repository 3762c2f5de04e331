/*
 * Builds small Core ML programs, vocabularies and test audio for three speech pipelines, arranged
 * so that the expected transcript can be computed beforehand. The audio makers encode a symbol or
 * a count as tones, the programs recover it from the features with plain tensor arithmetic, and
 * the decoders turn it into one-hot logits for planned token ids. Each fixture's transcript or
 * token functions repeat that plan, so tones, lookup tables, vocabulary ids and texts must change
 * together. The Cohere and Qwen decoders also derive their output from the caches or state and the
 * mask, which ties the result to correct step-by-step feeding.
 */
#include "tools/pipeline-models/PipelineModelSets.h"

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "tools/coreml/BundleWriter.h"

namespace kelmora::tools {

namespace fs = std::filesystem;
using coreml::tools::Dialect;
using coreml::tools::MilBuilder;
using coreml::tools::SaveOptions;

namespace {

constexpr double pi = 3.14159265358979323846;
const std::string wordMark = "\xE2\x96\x81";  // ▁

// Creates the parent folders first. A file that cannot be opened also ends in the exception,
// because writing to an unopened stream sets its error state.
void writeText(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

// The three int32 values (a, b, c) as one [3] vector, each a [1] variable or constant.
std::string vec3(MilBuilder& b, const std::string& name, const std::string& x, const std::string& y, const std::string& z) {
  b.op("concat", {{"int32", {3}, name}},
       {{"axis", b.constInt(name + "_axis", 0)}, {"interleave", b.constBool(name + "_il", false)}, {"values", "(" + x + ", " + y + ", " + z + ")"}});
  return name;
}

// Returns the output's name so that a call can stand where an operand is expected. The constant's
// name is derived from the output's, so one program can hold many casts as long as their output
// names differ.
std::string asFloat(MilBuilder& b, const std::string& x, const std::vector<std::int64_t>& shape, const std::string& name) {
  b.op("cast", {{"fp32", shape, name}}, {{"dtype", b.constString(name + "_dt", "fp32")}, {"x", x}});
  return name;
}

std::string reshape(MilBuilder& b, const std::string& x, const std::string& dtype, const std::vector<std::int64_t>& shape,
                    const std::string& name) {
  b.op("reshape", {{dtype, shape, name}}, {{"shape", b.constInts(name + "_shape", shape)}, {"x", x}});
  return name;
}

// ---------------------------------------------------------------- Cohere

constexpr int cohereLayers = 8;
constexpr std::int64_t cohereSeq = 108;
// Axis 2 is the decoding step and has to equal cohereSeq. The decoder's slices and the shape range
// of its flexible mask spell out 108 again, so a new length must be changed there too.
const std::vector<std::int64_t> cacheShape{1, 8, 108, 128};

// Indexed by shift from 0 to maxShift, so maxShift must not exceed 15 without more words here.
const char* const numberWords[] = {"zero", "one", "two", "three", "four", "five", "six", "seven",
                                   "eight", "nine", "ten", "eleven", "twelve", "thirteen", "fourteen", "fifteen"};

// Reduces 3500 mel frames to 438 encoder frames of 16 channels. Four zero frames make the length
// 3504 = 438 × 8, then every eighth mel band is picked and each run of 8 frames averaged. Channel
// c is therefore the mean of band 8c: channel 2, which the decoder reads, is band 16.
void writeCohereEncoder(const fs::path& bundle) {
  MilBuilder b(Dialect::program13, "ios18");
  b.input("input_features", "fp32", {1, 128, 3500});
  b.input("feature_length", "int32", {1});
  b.constant("tail", "fp32", {1, 128, 4}, std::vector<double>(512, 0.0));
  b.op("concat", {{"fp32", {1, 128, 3504}, "padded"}},
       {{"axis", b.constInt("time_axis", 2)}, {"interleave", b.constBool("il", false)}, {"values", "(input_features, tail)"}});
  std::vector<double> bands;
  for (int c = 0; c < 16; ++c) bands.push_back(8.0 * c);
  b.constant("bands", "int32", {16}, bands);
  b.op("gather", {{"fp32", {1, 16, 3504}, "picked"}}, {{"axis", b.constInt("band_axis", 1)}, {"indices", "bands"}, {"x", "padded"}});
  reshape(b, "picked", "fp32", {1, 16, 438, 8}, "blocks");
  b.op("reduce_mean", {{"fp32", {1, 16, 438}, "means"}},
       {{"axes", b.constInts("block_axes", {3})}, {"keep_dims", b.constBool("keep", false)}, {"x", "blocks"}});
  b.op("transpose", {{"fp32", {1, 438, 16}, "hidden_states"}}, {{"perm", b.constInts("perm", {0, 2, 1})}, {"x", "means"}});
  b.output("hidden_states");
  b.save(bundle);
}

// The ids spell "Hello world price€" and a number word: shift 3 ends in 1043, "three". A shift of
// zero or less gives no tokens. The upper end is not limited here, so callers must keep the shift
// within maxShift.
std::vector<std::int32_t> cohereSentence(int shift) {
  if (shift <= 0) return {};
  return {1000, 1001, 1002, 1003, 1004, 1005, 1006, std::int32_t(1040 + shift)};
}

// Computes the next token from the encoder output and the position through a lookup table, and
// replaces it with a telltale token when the caches or the self mask do not fit the position. With
// staticMask the mask has a fixed 108 columns; otherwise its length varies with the step.
void writeCohereDecoder(const fs::path& bundle, bool staticMask) {
  MilBuilder b(Dialect::program13, "ios18");
  b.input("input_ids", "int32", {1, 1});
  b.input("position_ids", "int32", {1, 1});
  b.input("encoder_hidden_states", "fp32", {1, 438, 16});
  b.input("cross_attention_mask", "fp16", {1, 1, 1, 438});
  b.input("attention_mask", "fp16", {1, 1, 1, staticMask ? cohereSeq : -1});
  for (int i = 0; i < cohereLayers; ++i) {
    b.input("k_cache_" + std::to_string(i), "fp16", cacheShape);
    b.input("v_cache_" + std::to_string(i), "fp16", cacheShape);
  }
  reshape(b, "position_ids", "int32", {1}, "pos");
  asFloat(b, "pos", {1}, "posf");
  // shift: valid encoder frames whose channel 2 is positive, at most 15.
  asFloat(b, "cross_attention_mask", {1, 1, 1, 438}, "cross32");
  reshape(b, "cross32", "fp32", {1, 438}, "cross");
  const std::string zero = b.constFloat("zero", 0.0);
  // The cross mask is additive, so 0 marks a frame that may be attended to. Counting just those
  // frames keeps padding behind the audio out of the shift.
  b.op("equal", {{"bool", {1, 438}, "valid_b"}}, {{"x", "cross"}, {"y", zero}});
  asFloat(b, "valid_b", {1, 438}, "valid");
  b.op("slice_by_index", {{"fp32", {1, 438, 1}, "band16"}},
       {{"begin", b.constInts("c2_begin", {0, 0, 2})}, {"end", b.constInts("c2_end", {1, 438, 3})}, {"x", "encoder_hidden_states"}});
  reshape(b, "band16", "fp32", {1, 438}, "level");
  b.op("greater", {{"bool", {1, 438}, "on_b"}}, {{"x", "level"}, {"y", zero}});
  asFloat(b, "on_b", {1, 438}, "on");
  b.op("mul", {{"fp32", {1, 438}, "on_valid"}}, {{"x", "on"}, {"y", "valid"}});
  const std::string axis1 = b.constInts("axis1", {1});
  const std::string noKeep = b.constBool("no_keep", false);
  b.op("reduce_sum", {{"fp32", {1}, "on_count"}}, {{"axes", axis1}, {"keep_dims", noKeep}, {"x", "on_valid"}});
  // The cap keeps the lookup inside the table, which has maxShift + 1 sections of 108 entries; a
  // longer burst simply counts as maxShift.
  b.op("minimum", {{"fp32", {1}, "shift_f"}}, {{"x", "on_count"}, {"y", b.constFloat("max_shift", CohereFixture::maxShift)}});
  b.op("cast", {{"int32", {1}, "shift"}}, {{"dtype", b.constString("to_i", "int32")}, {"x", "shift_f"}});
  b.op("mul", {{"int32", {1}, "shift_rows"}}, {{"x", "shift"}, {"y", b.constInt("seq", cohereSeq)}});
  // The table is flat, one section of 108 positions per shift. Shift 2 at position 9 reads entry 2
  // × 108 + 9 = 225, the first token of that sentence.
  b.op("add", {{"int32", {1}, "table_index"}}, {{"x", "shift_rows"}, {"y", "pos"}});
  std::vector<double> table;
  for (int s = 0; s <= CohereFixture::maxShift; ++s) {
    const auto sentence = cohereSentence(s);
    for (std::int64_t p = 0; p < cohereSeq; ++p) {
      // The sentence begins at position 9; positions before it and after its end hold 3, the
      // end-of-text id. For shift 2, position 9 gives 1000, position 16 gives 1042 and position 17
      // gives 3, which ends the transcript.
      const std::int64_t g = p - 9;
      table.push_back(g >= 0 && g < std::int64_t(sentence.size()) ? sentence[static_cast<std::size_t>(g)] : 3);
    }
  }
  b.constant("table", "int32", {std::int64_t(table.size())}, table);
  b.op("gather", {{"int32", {1}, "planned"}}, {{"axis", b.constInt("table_axis", 0)}, {"indices", "table_index"}, {"x", "table"}});
  // Fed-back caches hold one written row per earlier step; the self mask allows 0 ... step.
  asFloat(b, "k_cache_0", cacheShape, "k0");
  // One element per row is enough to see whether the row was written, since the update below fills
  // whole rows with ones. Head 0, column 0 of the first key cache stands for the rest; the other
  // caches are not checked.
  b.op("slice_by_index", {{"fp32", {1, 1, 108, 1}, "k0_column"}},
       {{"begin", b.constInts("col_begin", {0, 0, 0, 0})}, {"end", b.constInts("col_end", {1, 1, 108, 1})}, {"x", "k0"}});
  reshape(b, "k0_column", "fp32", {1, 108}, "column");
  b.op("not_equal", {{"bool", {1, 108}, "written_b"}}, {{"x", "column"}, {"y", zero}});
  asFloat(b, "written_b", {1, 108}, "written");
  b.op("reduce_sum", {{"fp32", {1}, "fed"}}, {{"axes", axis1}, {"keep_dims", noKeep}, {"x", "written"}});
  // At position p exactly p rows must be filled: none at position 0, nine at position 9. A caller
  // that drops an output cache or repeats a position breaks the equality.
  b.op("equal", {{"bool", {1}, "fed_ok"}}, {{"x", "fed"}, {"y", "posf"}});
  const std::int64_t width = staticMask ? cohereSeq : -1;
  asFloat(b, "attention_mask", {1, 1, 1, width}, "self32");
  // Zero again means open. At position 9 ten columns must be open, 0 to 9. The static form needs
  // the other 98 to be non-zero, while the flexible form reaches the same count with a mask of ten
  // zeros.
  b.op("equal", {{"bool", {1, 1, 1, width}, "open_b"}}, {{"x", "self32"}, {"y", zero}});
  asFloat(b, "open_b", {1, 1, 1, width}, "open");
  b.op("reduce_sum", {{"fp32", {1}, "open_count"}},
       {{"axes", b.constInts("inner_axes", {1, 2, 3})}, {"keep_dims", noKeep}, {"x", "open"}});
  b.op("add", {{"fp32", {1}, "pos_plus"}}, {{"x", "posf"}, {"y", b.constFloat("one", 1.0)}});
  b.op("equal", {{"bool", {1}, "mask_ok"}}, {{"x", "open_count"}, {"y", "pos_plus"}});
  b.op("logical_and", {{"bool", {1}, "ok"}}, {{"x", "fed_ok"}, {"y", "mask_ok"}});
  // Id 1020 is "unfed" in the vocabulary, so a mistake in feeding caches or mask shows up as that
  // word in the transcript instead of passing unnoticed.
  b.constant("unfed", "int32", {1}, {1020});
  b.op("select", {{"int32", {1}, "token"}}, {{"a", "planned"}, {"b", "unfed"}, {"cond", "ok"}});
  // A one-hot row makes the planned token the unique maximum, so greedy decoding picks it.
  b.op("one_hot", {{"fp32", {1, 16384}, "logits"}},
       {{"indices", "token"}, {"one_hot_vector_size", b.constInt("vocab", 16384)}, {"axis", b.constInt("hot_axis", -1)},
        {"on_value", b.constFloat("on_value", 1.0)}, {"off_value", b.constFloat("off_value", 0.0)}});
  b.output("logits");
  // Each cache: its input with row `position_ids` set to 1.
  b.constant("row", "fp16", {1, 8, 1, 128}, std::vector<double>(1024, 1.0));
  // The end of a slice is exclusive, hence position + 1. At position 9 the update covers [0, 0, 9,
  // 0] to [1, 8, 10, 128], one row across the 8 heads.
  b.op("add", {{"int32", {1}, "pos_end"}}, {{"x", "pos"}, {"y", b.constInts("one_i", {1})}});
  const std::string z1 = b.constInts("z1", {0});
  b.op("concat", {{"int32", {4}, "row_begin"}},
       {{"axis", b.constInt("rb_axis", 0)}, {"interleave", b.constBool("rb_il", false)},
        {"values", "(" + b.constInts("lead_begin", {0, 0}) + ", pos, " + z1 + ")"}});
  b.op("concat", {{"int32", {4}, "row_end"}},
       {{"axis", b.constInt("re_axis", 0)}, {"interleave", b.constBool("re_il", false)},
        {"values", "(" + b.constInts("lead_end", {1, 8}) + ", pos_end, " + b.constInts("width", {128}) + ")"}});
  // Every layer's key and value cache gets the same row. The caller has to pass each "_out" array
  // back as the input of that name at the next step, or the row count falls behind the position.
  for (int i = 0; i < cohereLayers; ++i)
    for (const std::string kind : {"k", "v"}) {
      const std::string in = kind + "_cache_" + std::to_string(i);
      b.op("slice_update", {{"fp16", cacheShape, in + "_out"}}, {{"begin", "row_begin"}, {"end", "row_end"}, {"update", "row"}, {"x", in}});
      b.output(in + "_out");
    }
  SaveOptions options;
  // The flexible mask is declared with an unknown last dimension, so its allowed lengths, 1 to
  // 108, are recorded in the input schema. The static mask needs no range.
  if (!staticMask) options.inputSchemaExtras["attention_mask"] = {{"shapeRange", "[[1, 1], [1, 1], [1, 1], [1, 108]]"}};
  b.save(bundle, options);
}

// Maps id to text, the opposite direction of the Qwen vocabulary. Ids 1000 to 1006 and 1040 +
// shift are the ones cohereSentence emits, so both places must agree.
void writeCohereVocabulary(const fs::path& file) {
  nlohmann::json v = nlohmann::json::object();
  const std::pair<int, const char*> specials[] = {
      {0, "<unk>"}, {1, "<|nospeech|>"}, {2, "<pad>"}, {3, "<|endoftext|>"}, {4, "<|startoftranscript|>"},
      {5, "<|pnc|>"}, {6, "<|nopnc|>"}, {7, "<|startofcontext|>"}, {8, "<|itn|>"}, {9, "<|noitn|>"},
      {10, "<|timestamp|>"}, {11, "<|notimestamp|>"}, {12, "<|diarize|>"}, {13, "<|nodiarize|>"}, {16, "<|emo:undefined|>"},
      {28, "<|ar|>"}, {50, "<|zh|>"}, {60, "<|nl|>"}, {62, "<|en|>"}, {69, "<|fr|>"}, {76, "<|de|>"}, {77, "<|el|>"},
      {97, "<|it|>"}, {98, "<|ja|>"}, {110, "<|ko|>"}, {148, "<|pl|>"}, {149, "<|pt|>"}, {169, "<|es|>"}, {194, "<|vi|>"}};
  for (const auto& [id, text] : specials) v[std::to_string(id)] = text;
  v["13764"] = wordMark;
  v["1000"] = wordMark + "Hel";
  v["1001"] = "lo";
  v["1002"] = wordMark + "world";
  v["1003"] = wordMark + "price";
  // The three byte tokens E2 82 AC are the UTF-8 form of the euro sign. A reader has to join them
  // before decoding, as no single one is valid text.
  v["1004"] = "<0xE2>";
  v["1005"] = "<0x82>";
  v["1006"] = "<0xAC>";
  v["1020"] = wordMark + "unfed";
  for (int s = 0; s <= CohereFixture::maxShift; ++s) v[std::to_string(1040 + s)] = wordMark + numberWords[s];
  writeText(file, v.dump());
}

// ---------------------------------------------------------------- Qwen3-ASR

constexpr std::int64_t qwenVocab = 151936;
constexpr std::int64_t qwenHidden = 1024;
constexpr std::int64_t qwenCache = 512;
// The decoder state keeps just the first 8 hidden channels of each row. Channel 0 carries the
// symbol, 1 marks a prompt or audio row, 2 the language number and 4 the first frame of an audio
// chunk; the encoder and the embedding file fill them.
constexpr std::int64_t stateWidth = 8;

const char* const qwenWords[Qwen3Fixture::symbolCount] = {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot",
                                                          "golf", "hotel", "india", "juliet", "kilo",
                                                          "\xE4\xBD\xA0\xE5\xA5\xBD"};  // 你好

// The band of the HTK mel bank (0-8000 Hz, 128 bands) whose centre a symbol's tone sits on.
int symbolBand(int symbol) { return 90 + 3 * (symbol - 1); }

// 128 triangular bands need 130 evenly spaced mel points, so band b is centred at (b + 1) / 129 of
// the range. Symbol 1 uses band 90, whose centre is about 3441 Hz; toneFrequency rounds that to
// 3440, the nearest multiple of 40.
double htkCentre(int band) {
  const double melMax = 2595.0 * std::log10(1.0 + 8000.0 / 700.0);
  const double mel = melMax * double(band + 1) / 129.0;
  return 700.0 * (std::pow(10.0, mel / 2595.0) - 1.0);
}

// Byte-level alphabet: the character standing for each byte, as UTF-8.
std::string byteLevel(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    int code = c;
    // Printable bytes stand for themselves; the others take code points from 256 upward in byte
    // order. A space, byte 32, follows 32 other unprintable bytes and becomes 256 + 32 = 288, "Ġ".
    if (!((c >= 33 && c <= 126) || (c >= 161 && c <= 172) || (c >= 174))) {
      int next = 256;
      for (int b = 0; b < c; ++b)
        if (!((b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255))) ++next;
      code = next;
    }
    // Two UTF-8 bytes suffice above 0x7F, because the 68 remapped bytes end at code point 323. For
    // 288 they are C4 A0.
    if (code < 0x80) {
      out += char(code);
    } else {
      out += char(0xC0 | (code >> 6));
      out += char(0x80 | (code & 0x3F));
    }
  }
  return out;
}

// The language codes in the recognizer's order, with each language's own instruction ids.
const std::vector<std::pair<std::string, std::vector<std::int64_t>>>& qwenLanguages() {
  static const std::vector<std::pair<std::string, std::vector<std::int64_t>>> l{
      {"zh", {8449}},  {"en", {6364}},  {"yue", {56782, 26730}}, {"ar", {17900}}, {"de", {6581}},  {"fr", {8620}},
      {"es", {14610}}, {"pt", {42322}}, {"id", {66986}}, {"it", {15333}}, {"ko", {15791}}, {"ru", {10479}},
      {"th", {40764}}, {"vi", {48416}}, {"ja", {11411}}, {"tr", {38703}}, {"hi", {43083}}, {"ms", {80985}},
      {"nl", {19227}}, {"sv", {54259}}, {"da", {39093}}, {"fi", {56391}}, {"pl", {34827}}, {"cs", {51728}},
      {"fil", {66847}}, {"fa", {59181}}, {"el", {18173}}, {"hu", {57751}}, {"mk", {17067, 103881}}, {"ro", {56949}}};
  return l;
}

// Saves a program as a compiled bundle (name + ".mlmodelc") or as a package (".mlpackage").
void saveAs(const MilBuilder& b, const fs::path& stem, bool package, const SaveOptions& options = {}) {
  if (package) b.savePackage(stem.string() + ".mlpackage", options);
  else b.save(stem.string() + ".mlmodelc", options);
}

// Turns one chunk of 100 mel frames into 13 feature rows: the loudest band, averaged over time, is
// looked up as a symbol and placed in the first row. The int8 and float variants use different
// dialects but give the same features.
void writeQwenEncoder(const fs::path& stem, bool int8, bool package) {
  MilBuilder b(int8 ? Dialect::program10 : Dialect::program13, int8 ? "ios16" : "ios18");
  b.input("mel_input", "fp32", {1, 128, 100});
  b.op("reduce_mean", {{"fp32", {1, 128}, "band_means"}},
       {{"axes", b.constInts("time_axes", {2})}, {"keep_dims", b.constBool("keep", false)}, {"x", "mel_input"}});
  b.op("reduce_argmax", {{"int32", {1}, "band"}}, {{"axis", b.constInt("band_axis", 1)}, {"keep_dims", b.constBool("keep2", false)}, {"x", "band_means"}});
  // Each symbol also owns the band on either side of its own, so a peak that lands one band off
  // still counts. With centres 3 apart the ranges do not overlap: symbol 1 has 89 to 91, symbol 2
  // has 92 to 94. Other bands give 0, the value for silence.
  std::vector<double> table(128, 0.0);
  for (int s = 1; s <= Qwen3Fixture::symbolCount; ++s)
    for (int d = -1; d <= 1; ++d) table[static_cast<std::size_t>(symbolBand(s) + d)] = s;
  // The symbols are small whole numbers, so int8 storage with scale 1 and zero point 0 restores
  // them exactly.
  if (int8) {
    const auto q = b.blobLiteral("int8", {128}, MilBuilder::encode("int8", table));
    b.op("constexpr_affine_dequantize", {{"fp32", {128}, "symbols"}}, {},
         {{"axis", b.intLiteral(0)}, {"quantized_data", q}, {"scale", b.floatLiteral(1.0)}, {"zero_point", b.intLiteral(0, "int8")}});
  } else {
    b.constant("symbols", "fp32", {128}, table);
  }
  b.op("gather", {{"fp32", {1}, "symbol"}}, {{"axis", b.constInt("table_axis", 0)}, {"indices", "band"}, {"x", "symbols"}});
  reshape(b, "symbol", "fp32", {1, 1, 1}, "symbol3");
  // "unit" is 1 just at frame 0, channel 0, where the symbol goes. "base" sets channel 1 in all 13
  // frames, so the decoder counts them as prompt rows, and channel 4 in frame 0, so that it can
  // number the chunks.
  std::vector<double> unit(13 * qwenHidden, 0.0), base(13 * qwenHidden, 0.0);
  unit[0] = 1.0;
  for (int f = 0; f < 13; ++f) base[static_cast<std::size_t>(f * qwenHidden + 1)] = 1.0;
  base[4] = 1.0;
  b.constant("unit", "fp32", {1, 13, qwenHidden}, unit);
  b.constant("base", "fp32", {1, 13, qwenHidden}, base);
  b.op("mul", {{"fp32", {1, 13, qwenHidden}, "placed"}}, {{"x", "symbol3"}, {"y", "unit"}});
  b.op("add", {{"fp32", {1, 13, qwenHidden}, "audio_features"}}, {{"x", "placed"}, {"y", "base"}});
  b.output("audio_features");
  saveAs(b, stem, package);
}

// Stores the first channels of each new row in the state, then works out from the whole state
// which token is due: the language marker, the text marker, the language word, one word per audio
// chunk, and the end token. Its sums span all 512 rows, so a transcription has to start from a
// zeroed state; rows left by a longer one would be counted.
void writeQwenDecoder(const fs::path& stem, bool package) {
  MilBuilder b(Dialect::program13, "ios18");
  b.state("rows", "fp16", {1, qwenCache, stateWidth});
  b.input("hidden_states", "fp32", {1, -1, qwenHidden});
  b.input("position_cos", "fp32", {1, -1, 128});
  b.input("position_sin", "fp32", {1, -1, 128});
  b.input("attention_mask", "fp32", {1, 1, -1, -1});
  b.op("shape", {{"int32", {3}, "hidden_shape"}}, {{"x", "hidden_states"}});
  b.op("slice_by_index", {{"int32", {1}, "n"}}, {{"begin", b.constInts("n_b", {1})}, {"end", b.constInts("n_e", {2})}, {"x", "hidden_shape"}});
  b.op("shape", {{"int32", {4}, "mask_shape"}}, {{"x", "attention_mask"}});
  b.op("slice_by_index", {{"int32", {1}, "total"}}, {{"begin", b.constInts("p_b", {3})}, {"end", b.constInts("p_e", {4})}, {"x", "mask_shape"}});
  // The mask's last dimension must count all rows so far, the new ones included. A 30-row prompt
  // gives 30 - 30 = 0 as its first row; the next single token comes with a mask of 31 columns and
  // goes to row 30.
  b.op("sub", {{"int32", {1}, "start"}}, {{"x", "total"}, {"y", "n"}});
  // The true entry of end_mask lets axis 1 run to its end, so the 0 in "h_e" is ignored and the
  // slice follows the variable row count.
  b.op("slice_by_index", {{"fp32", {1, -1, stateWidth}, "new_rows"}},
       {{"begin", b.constInts("h_b", {0, 0, 0})}, {"end", b.constInts("h_e", {1, 0, stateWidth})}, {"x", "hidden_states"}},
       {{"end_mask", b.boolsLiteral({false, true, false})}});
  b.op("cast", {{"fp16", {1, -1, stateWidth}, "new16"}}, {{"dtype", b.constString("to16", "fp16")}, {"x", "new_rows"}});
  const std::string z1 = b.constInts("z1", {0});
  vec3(b, "begin", z1, "start", z1);
  vec3(b, "end", b.constInts("o1", {1}), "total", b.constInts("w1", {stateWidth}));
  b.op("read_state", {{"fp16", {1, qwenCache, stateWidth}, "old"}}, {{"input", "rows"}});
  // The later steps read "updated" and not the old state, so the rows passed in this call already
  // count towards the token it returns.
  b.op("slice_update", {{"fp16", {1, qwenCache, stateWidth}, "updated"}}, {{"begin", "begin"}, {"end", "end"}, {"update", "new16"}, {"x", "old"}});
  b.op("write_state", {}, {{"data", "updated"}, {"input", "rows"}});
  asFloat(b, "updated", {1, qwenCache, stateWidth}, "cached");
  auto channel = [&](int c) {
    const std::string name = "c" + std::to_string(c);
    b.op("slice_by_index", {{"fp32", {1, qwenCache, 1}, name + "_3"}},
         {{"begin", b.constInts(name + "_b", {0, 0, c})}, {"end", b.constInts(name + "_e", {1, qwenCache, c + 1})}, {"x", "cached"}});
    return reshape(b, name + "_3", "fp32", {1, qwenCache}, name);
  };
  const std::string c0 = channel(0), c1 = channel(1), c2 = channel(2), c4 = channel(4);
  const std::string axis1 = b.constInts("axis1", {1});
  const std::string noKeep = b.constBool("no_keep", false);
  b.op("reduce_sum", {{"fp32", {1}, "prompt_rows"}}, {{"axes", axis1}, {"keep_dims", noKeep}, {"x", c1}});
  // At most one prompt row is meant to carry a language number, since writeEmbeddings gives it to
  // the first id of each language. The sum is then that number, or 0 when no language was named.
  b.op("reduce_sum", {{"fp32", {1}, "language"}}, {{"axes", axis1}, {"keep_dims", noKeep}, {"x", c2}});
  asFloat(b, "total", {1}, "total_f");
  // Generated tokens have zero rows in the embedding file, so total minus prompt rows is the
  // number of tokens fed back. With a 30-row prompt and 32 rows in total k is 2, and the language
  // word is due.
  b.op("sub", {{"fp32", {1}, "k"}}, {{"x", "total_f"}, {"y", "prompt_rows"}});
  // The running sum of the chunk markers numbers the audio chunks from 1. At k = 3 the wanted
  // number is 1, the first chunk; multiplying by the markers again keeps its first row, and
  // channel 0 there is the symbol.
  b.op("cumsum", {{"fp32", {1, qwenCache}, "ordinal"}}, {{"axis", b.constInt("cum_axis", 1)}, {"x", c4}});
  b.op("sub", {{"fp32", {1}, "wanted"}}, {{"x", "k"}, {"y", b.constFloat("two", 2.0)}});
  b.op("equal", {{"bool", {1, qwenCache}, "chosen_b"}}, {{"x", "ordinal"}, {"y", "wanted"}});
  asFloat(b, "chosen_b", {1, qwenCache}, "chosen");
  b.op("mul", {{"fp32", {1, qwenCache}, "starts"}}, {{"x", "chosen"}, {"y", c4}});
  b.op("mul", {{"fp32", {1, qwenCache}, "picked"}}, {{"x", "starts"}, {"y", c0}});
  b.op("reduce_sum", {{"fp32", {1}, "symbol"}}, {{"axes", axis1}, {"keep_dims", noKeep}, {"x", "picked"}});
  const std::string zero = b.constFloat("zero", 0.0);
  // The symbol is 0 both for a silent chunk and when k has gone past the last chunk, so either one
  // ends the text.
  b.op("greater", {{"bool", {1}, "has_symbol"}}, {{"x", "symbol"}, {"y", zero}});
  b.op("add", {{"fp32", {1}, "symbol_token"}}, {{"x", "symbol"}, {"y", b.constFloat("symbol_base", double(Qwen3Fixture::symbolBase))}});
  b.constant("im_end", "fp32", {1}, {151645.0});
  b.op("select", {{"fp32", {1}, "late_token"}}, {{"a", "symbol_token"}, {"b", "im_end"}, {"cond", "has_symbol"}});
  b.op("add", {{"fp32", {1}, "language_token"}}, {{"x", "language"}, {"y", b.constFloat("language_base", double(Qwen3Fixture::languageWordBase))}});
  // Gates a value by a condition on k. The four conditions, 0, 1, 2 and 3 or more, exclude each
  // other, so the sum of the terms is the one token that applies. The arithmetic stays in fp32
  // because ids such as 151704 lie beyond the fp16 range.
  auto term = [&](const std::string& name, const std::string& op, double at, const std::string& value) {
    b.op(op, {{"bool", {1}, name + "_b"}}, {{"x", "k"}, {"y", b.constFloat(name + "_at", at)}});
    asFloat(b, name + "_b", {1}, name + "_f");
    b.op("mul", {{"fp32", {1}, name}}, {{"x", name + "_f"}, {"y", value}});
    return name;
  };
  term("t0", "equal", 0, b.constFloat("language_marker", double(Qwen3Fixture::languageToken)));
  term("t1", "equal", 1, b.constFloat("asr_text", 151704.0));
  term("t2", "equal", 2, "language_token");
  term("t3", "greater_equal", 3, "late_token");
  b.op("add", {{"fp32", {1}, "t01"}}, {{"x", "t0"}, {"y", "t1"}});
  b.op("add", {{"fp32", {1}, "t23"}}, {{"x", "t2"}, {"y", "t3"}});
  b.op("add", {{"fp32", {1}, "token_f"}}, {{"x", "t01"}, {"y", "t23"}});
  b.op("cast", {{"int32", {1}, "token"}}, {{"dtype", b.constString("to_i", "int32")}, {"x", "token_f"}});
  b.op("one_hot", {{"fp32", {1, qwenVocab}, "logits"}},
       {{"indices", "token"}, {"one_hot_vector_size", b.constInt("vocab", qwenVocab)}, {"axis", b.constInt("hot_axis", -1)},
        {"on_value", b.constFloat("on_value", 1.0)}, {"off_value", b.constFloat("off_value", 0.0)}});
  b.output("logits");
  SaveOptions options;
  // These ranges belong to the inputs declared with unknown dimensions. The upper bound 512 is
  // qwenCache written out, so a larger cache needs new strings as well.
  const std::string rows = "[[1, 1], [1, 512], [" + std::to_string(qwenHidden) + ", " + std::to_string(qwenHidden) + "]]";
  options.inputSchemaExtras["hidden_states"] = {{"shapeRange", rows}};
  options.inputSchemaExtras["position_cos"] = {{"shapeRange", "[[1, 1], [1, 512], [128, 128]]"}};
  options.inputSchemaExtras["position_sin"] = {{"shapeRange", "[[1, 1], [1, 512], [128, 128]]"}};
  options.inputSchemaExtras["attention_mask"] = {{"shapeRange", "[[1, 1], [1, 1], [1, 512], [1, 512]]"}};
  saveAs(b, stem, package, options);
}

// Maps text to id. The decoder adds a symbol or a language number to a base id, so the entries
// must follow the same sums: languageWordBase is "auto", the language at index i is i + 1 above
// it, and symbol s is symbolBase + s.
void writeQwenVocabulary(const fs::path& file) {
  nlohmann::json v = nlohmann::json::object();
  const std::pair<const char*, std::int64_t> specials[] = {
      {"<|endoftext|>", 151643}, {"<|im_start|>", 151644}, {"<|im_end|>", 151645}, {"<|audio_start|>", 151669},
      {"<|audio_end|>", 151670}, {"<|audio_pad|>", 151676}, {"<asr_text>", 151704}, {"system", 8948},
      {"user", 872}, {"assistant", 77091}, {"\xC4\x8A", 198}};  // Ċ: line feed
  for (const auto& [text, id] : specials) v[text] = id;
  v["language"] = Qwen3Fixture::languageToken;
  v[byteLevel(" auto:")] = Qwen3Fixture::languageWordBase;
  for (std::size_t i = 0; i < qwenLanguages().size(); ++i)
    v[byteLevel(" " + qwenLanguages()[i].first + ":")] = Qwen3Fixture::languageWordBase + std::int64_t(i) + 1;
  for (int s = 1; s <= Qwen3Fixture::symbolCount; ++s) v[byteLevel(std::string(" ") + qwenWords[s - 1])] = Qwen3Fixture::symbolBase + s;
  writeText(file, v.dump());
}

std::uint16_t halfBits(double value) {
  // Small whole numbers only (0-64): exact in binary16.
  if (value == 0) return 0;
  // Three is 0.75 × 2^2: the exponent field is 2 - 1 + 15 = 16, the mantissa (1.5 - 1) × 1024 =
  // 512, and the result 0x4200. Zero is handled before, as it has no leading one bit to remove.
  int exponent = 0;
  double m = std::frexp(value, &exponent);  // value = m × 2^exponent, m in [0.5, 1)
  const int e = exponent - 1 + 15;
  const auto mantissa = static_cast<std::uint16_t>(std::lround((m * 2.0 - 1.0) * 1024.0));
  return static_cast<std::uint16_t>((e << 10) | mantissa);
}

// ---------------------------------------------------------------- Mandarin CTC

constexpr std::int64_t zhWindow = 240000;
constexpr std::int64_t zhFrames = 188;
constexpr std::int64_t zhVocab = 7000;

const char* const zhTexts[ZhCtcFixture::symbolCount] = {
    "\xE2\x96\x81\xE4\xBD\xA0", "\xE5\xA5\xBD", "\xE2\x96\x81\xE4\xB8\x96", "\xE7\x95\x8C",
    "\xE2\x96\x81\xE4\xB8\xAD", "\xE6\x96\x87", "\xE2\x96\x81\xE6\x97\xA9", "\xE4\xB8\x8A",
    "\xE2\x96\x81\xE6\x99\x9A", "\xE5\xAE\x89", "\xE2\x96\x81\xE8\xB0\xA2", "\xE8\xB0\xA2"};  // ▁你 好 ▁世 界 ▁中 文 ▁早 上 ▁晚 安 ▁谢 谢

// Replaces the mel features by one number per frame, the mean square of its samples. The tail
// fills the window up to a whole number of frames, so zhFrames × frame must not be less than
// zhWindow.
void writeZhPreprocessor(const fs::path& bundle) {
  MilBuilder b(Dialect::program13, "ios18");
  b.input("audio_signal", "fp32", {1, zhWindow});
  b.input("audio_length", "int32", {1});
  const std::int64_t padded = zhFrames * ZhCtcFixture::frame;
  b.constant("tail", "fp32", {1, padded - zhWindow}, std::vector<double>(static_cast<std::size_t>(padded - zhWindow), 0.0));
  b.op("concat", {{"fp32", {1, padded}, "padded"}},
       {{"axis", b.constInt("axis", 1)}, {"interleave", b.constBool("il", false)}, {"values", "(audio_signal, tail)"}});
  reshape(b, "padded", "fp32", {1, zhFrames, ZhCtcFixture::frame}, "framed");
  b.op("square", {{"fp32", {1, zhFrames, ZhCtcFixture::frame}, "power"}}, {{"x", "framed"}});
  b.op("reduce_mean", {{"fp32", {1, zhFrames}, "levels"}},
       {{"axes", b.constInts("axes", {2})}, {"keep_dims", b.constBool("keep", false)}, {"x", "power"}});
  reshape(b, "levels", "fp32", {1, 1, zhFrames}, "mel");
  // Adding frame - 1 before the floor division rounds up, so a partly filled last frame still
  // counts in the length.
  b.constant("round_up", "int32", {1}, {double(ZhCtcFixture::frame - 1)});
  b.op("add", {{"int32", {1}, "rounded"}}, {{"x", "audio_length"}, {"y", "round_up"}});
  b.constant("frame_size", "int32", {1}, {double(ZhCtcFixture::frame)});
  b.op("floor_div", {{"int32", {1}, "mel_length"}}, {{"x", "rounded"}, {"y", "frame_size"}});
  b.output("mel");
  b.output("mel_length");
  b.save(bundle);
}

// Multiplies by ones, so the levels pass through unchanged and both variants must lead to the same
// transcript. They differ in dialect and in how the ones are stored.
void writeZhEncoder(const fs::path& bundle, bool int8) {
  MilBuilder b(int8 ? Dialect::program10 : Dialect::program13, int8 ? "ios16" : "ios18");
  b.input("audio_signal", "fp32", {1, 1, zhFrames});
  b.input("length", "int32", {1});
  const std::vector<double> ones(static_cast<std::size_t>(zhFrames), 1.0);
  if (int8) {
    const auto q = b.blobLiteral("int8", {1, 1, zhFrames}, MilBuilder::encode("int8", ones));
    b.op("constexpr_affine_dequantize", {{"fp32", {1, 1, zhFrames}, "scale"}}, {},
         {{"axis", b.intLiteral(0)}, {"quantized_data", q}, {"scale", b.floatLiteral(1.0)}, {"zero_point", b.intLiteral(0, "int8")}});
  } else {
    b.constant("scale", "fp32", {1, 1, zhFrames}, ones);
  }
  b.op("mul", {{"fp32", {1, 1, zhFrames}, "encoder_output"}}, {{"x", "audio_signal"}, {"y", "scale"}});
  b.output("encoder_output");
  b.save(bundle);
}

// Assigns each frame to the class with the nearest level. Class 0 has level 0 and the id zhVocab,
// which is the blank, so silent frames yield no text.
void writeZhDecoder(const fs::path& bundle) {
  constexpr int classes = ZhCtcFixture::symbolCount + 1;
  MilBuilder b(Dialect::program13, "ios18");
  b.input("encoder_output", "fp32", {1, 1, zhFrames});
  reshape(b, "encoder_output", "fp32", {1, zhFrames, 1}, "levels");
  std::vector<double> centres(classes, 0.0), tokens(classes, double(zhVocab));
  for (int k = 1; k < classes; ++k) {
    centres[static_cast<std::size_t>(k)] = ZhCtcFixture::level(k);
    tokens[static_cast<std::size_t>(k)] = double(ZhCtcFixture::tokenId(k));
  }
  b.constant("centres", "fp32", {1, 1, classes}, centres);
  b.op("sub", {{"fp32", {1, zhFrames, classes}, "distance"}}, {{"x", "levels"}, {"y", "centres"}});
  b.op("square", {{"fp32", {1, zhFrames, classes}, "distance2"}}, {{"x", "distance"}});
  // The negative factor turns the smallest squared distance into the largest score. A level of
  // 0.032 scores -0.4 for symbol 3 (0.03) and -6.4 for symbol 4 (0.04), so symbol 3 wins.
  b.op("mul", {{"fp32", {1, zhFrames, classes}, "scores"}}, {{"x", "distance2"}, {"y", b.constFloat("sharpness", -1.0e5)}});
  b.op("reduce_argmax", {{"int32", {1, zhFrames}, "class"}},
       {{"axis", b.constInt("class_axis", 2)}, {"keep_dims", b.constBool("keep", false)}, {"x", "scores"}});
  b.constant("token_table", "int32", {classes}, tokens);
  b.op("gather", {{"int32", {1, zhFrames}, "token"}}, {{"axis", b.constInt("table_axis", 0)}, {"indices", "class"}, {"x", "token_table"}});
  // The width is zhVocab + 1 because the blank sits one past the last vocabulary entry, at index
  // 7000.
  b.op("one_hot", {{"fp32", {1, zhFrames, zhVocab + 1}, "ctc_logits"}},
       {{"indices", "token"}, {"one_hot_vector_size", b.constInt("vocab", zhVocab + 1)}, {"axis", b.constInt("hot_axis", -1)},
        {"on_value", b.constFloat("on_value", 1.0)}, {"off_value", b.constFloat("off_value", 0.0)}});
  b.output("ctc_logits");
  b.save(bundle);
}

}  // namespace

// Writes a sine at 16 kHz into the buffer. It replaces the samples it covers and does not mix, so
// where two tones overlap the later call wins. Parts outside the buffer are dropped, while the
// phase still counts from the nominal start.
void addTone(std::vector<float>& samples, std::int64_t start, std::int64_t count, double hertz, double amplitude) {
  for (std::int64_t n = 0; n < count; ++n) {
    const std::int64_t at = start + n;
    if (at >= 0 && at < std::int64_t(samples.size()))
      samples[static_cast<std::size_t>(at)] = float(amplitude * std::sin(2 * pi * hertz * double(n) / 16000.0));
  }
}

// --- Cohere ---

void CohereFixture::write(const fs::path& folder) {
  fs::create_directories(folder);
  writeCohereEncoder(folder / "cohere_encoder.mlmodelc");
  // The two decoders differ in the self mask, fixed at 108 columns here and of variable length in
  // the next; their token plan is the same.
  writeCohereDecoder(folder / "cohere_decoder_cache_external_v2.mlmodelc", true);
  writeCohereDecoder(folder / "cohere_decoder_cache_external.mlmodelc", false);
  writeCohereVocabulary(folder / "vocab.json");
}

std::vector<std::int32_t> CohereFixture::tokenIds(int shift) { return cohereSentence(std::min(shift, maxShift)); }

std::string CohereFixture::transcript(int shift) {
  if (shift <= 0) return "";
  return std::string("Hello world price\xE2\x82\xAC ") + numberWords[std::min(shift, maxShift)];
}

// Silence with one tone that starts after leadBlocks blocks of 1280 samples; zero blocks leave it
// silent. For leadBlocks 2 and blocks 3 the tone covers samples 2760 to 6199, inside the blocks
// that span 2560 to 6399.
std::vector<float> CohereFixture::burst(int leadBlocks, int blocks, std::int64_t totalSamples) {
  std::vector<float> samples(static_cast<std::size_t>(totalSamples), 0.0f);
  // 200 samples in from each block edge, so that no frame centred on an edge hears the tone.
  if (blocks > 0) addTone(samples, std::int64_t(leadBlocks) * 1280 + 200, std::int64_t(blocks) * 1280 - 400, toneHertz, 0.5);
  return samples;
}

// --- Qwen3-ASR ---

double Qwen3Fixture::toneFrequency(int symbol) { return 40.0 * std::round(htkCentre(symbolBand(symbol)) / 40.0); }

// Symbols count from 1, so the argument must lie between 1 and symbolCount; 0 means silence and
// has no word.
std::string Qwen3Fixture::word(int symbol) { return qwenWords[symbol - 1]; }

// Gives each symbol one second of 16000 samples. A symbol of 0 or less leaves its second silent,
// which the decoder takes as the end of the text.
std::vector<float> Qwen3Fixture::tones(const std::vector<int>& symbols) {
  std::vector<float> samples(symbols.size() * 16000, 0.0f);
  for (std::size_t i = 0; i < symbols.size(); ++i)
    if (symbols[i] > 0) addTone(samples, std::int64_t(i) * 16000, 16000, toneFrequency(symbols[i]), 0.3);
  return samples;
}

// Stops at the first silent symbol, as the decoder does: "en" with the symbols 1, 0, 2 gives "en:
// alpha".
std::string Qwen3Fixture::transcript(const std::string& languageCode, const std::vector<int>& symbols) {
  std::string text = (languageCode.empty() ? std::string("auto") : languageCode) + ":";
  for (int s : symbols) {
    if (s <= 0) break;
    text += " " + word(s);
  }
  return text;
}

// Writes a header of two 32-bit counts followed by one fp16 row of 1024 values per id. Few rows
// are actually written; the others stay zero, which is what marks a token as generated for the
// decoder.
void Qwen3Fixture::writeEmbeddings(const fs::path& file) {
  fs::create_directories(file.parent_path());
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("cannot write " + file.string());
  auto put = [&](const void* bytes, std::size_t n, std::uint64_t at) {
    if (::pwrite(fd, bytes, n, static_cast<off_t>(at)) != static_cast<ssize_t>(n)) {
      ::close(fd);
      throw std::runtime_error("cannot write " + file.string());
    }
  };
  const std::uint32_t header[2] = {std::uint32_t(qwenVocab), std::uint32_t(qwenHidden)};  // little-endian host
  put(header, sizeof header, 0);
  // Extending the file gives it its full size, 8 + 151936 × 1024 × 2 = 311164936 bytes, and the
  // unwritten ranges read as zeros.
  if (::ftruncate(fd, static_cast<off_t>(8 + qwenVocab * qwenHidden * 2)) != 0) {
    ::close(fd);
    throw std::runtime_error("cannot size " + file.string());
  }
  // Sets channels 0 to 2 and leaves the other channels to the zero fill. The row of id 198 starts
  // at byte 8 + 198 × 2048 = 405512.
  auto row = [&](std::int64_t id, double language) {
    std::uint16_t values[3] = {0, halfBits(1.0), halfBits(language)};
    put(values, sizeof values, 8 + std::uint64_t(id) * qwenHidden * 2);
  };
  // Prompt ids need a row here so that channel 1 counts them. An id missing from the list would
  // raise k by one for each use and shift the output; an id that the decoder emits and gets fed
  // back must stay out for the same reason.
  for (std::int64_t id : {151644, 8948, 198, 151645, 872, 151669, 151676, 151670, 77091, 3246, 56541, 279, 7461, 311, 1467, 13})
    row(id, 0.0);
  for (std::size_t i = 0; i < qwenLanguages().size(); ++i) {
    const auto& ids = qwenLanguages()[i].second;
    // Languages with two ids, such as "yue", put the number on the first one alone; on both, the
    // decoder's sum would double it.
    for (std::size_t k = 0; k < ids.size(); ++k) row(ids[k], k == 0 ? double(i + 1) : 0.0);
  }
  ::close(fd);
}

// The int8 switch affects just the encoder, and packages the form of both programs; the vocabulary
// and embeddings are the same in each combination.
void Qwen3Fixture::write(const fs::path& folder, bool int8, bool packages) {
  fs::create_directories(folder);
  writeQwenEncoder(folder / "qwen3_asr_audio_encoder_v2", int8, packages);
  writeQwenDecoder(folder / "qwen3_asr_decoder_stateful", packages);
  writeQwenVocabulary(folder / "vocab.json");
  writeEmbeddings(folder / "qwen3_asr_embeddings.bin");
}

// --- Mandarin CTC ---

std::int64_t ZhCtcFixture::tokenId(int symbol) { return 100 + 37 * symbol; }
std::string ZhCtcFixture::tokenText(int symbol) { return zhTexts[symbol - 1]; }
// Levels lie 0.01 apart and start above 0, which is the blank's level, so a frame's power may be
// off by nearly 0.005 before the decoder picks a neighbour.
double ZhCtcFixture::level(int symbol) { return 0.01 * symbol; }

std::vector<float> ZhCtcFixture::bursts(const std::vector<std::pair<std::int64_t, int>>& bursts, std::int64_t totalSamples) {
  std::vector<float> samples(static_cast<std::size_t>(totalSamples), 0.0f);
  // A sine of amplitude A has mean square A²/2, so sqrt(2 × level) gives the frame the wanted
  // power over whole periods, 32 samples at 500 Hz. Symbol 3 gets amplitude 0.245 and level 0.03.
  for (auto [f, symbol] : bursts) addTone(samples, f * frame, frame, 500.0, std::sqrt(2.0 * level(symbol)));
  return samples;
}

void ZhCtcFixture::write(const fs::path& folder) {
  fs::create_directories(folder);
  writeZhPreprocessor(folder / "Preprocessor.mlmodelc");
  writeZhEncoder(folder / "Encoder-v2-int8.mlmodelc", true);
  writeZhEncoder(folder / "Encoder-v1-fp32.mlmodelc", false);
  writeZhDecoder(folder / "Decoder.mlmodelc");
  // An array whose index is the token id, filled with placeholder texts that the symbols' own
  // texts then replace: symbol 1 goes to index 137. The blank, id 7000, has no entry.
  nlohmann::json vocabulary = nlohmann::json::array();
  for (std::int64_t id = 0; id < zhVocab; ++id) vocabulary.push_back(wordMark + "t" + std::to_string(id));
  for (int k = 1; k <= symbolCount; ++k) vocabulary[static_cast<std::size_t>(tokenId(k))] = tokenText(k);
  writeText(folder / "vocab.json", vocabulary.dump());
}

}  // namespace kelmora::tools
