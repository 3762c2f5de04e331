/*
 * Writes a tiny Pocket repository whose models compute simple, predictable values behind the full
 * set of inputs and outputs. The two step models write the mean of their input into all six caches
 * at the given positions, so a cache shows what was fed and where. State enters and leaves as
 * plain inputs and outputs, and the caller carries it from call to call. Value names are mostly
 * fixed strings, so cacheWrites and broadcastRow can each run only once in a program.
 */
#include "tools/tts-models/pocket/PocketModels.h"

#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "tools/coreml/BundleWriter.h"

namespace coreml::tools {

namespace fs = std::filesystem;

namespace {

const std::vector<std::int64_t> kCache = {2, 1, 512, 16, 64};
const char* const kCacheKeys[6] = {"new_cache_1_internal_tensor_assign_2", "new_cache_3_internal_tensor_assign_2",
                                   "new_cache_5_internal_tensor_assign_2", "new_cache_7_internal_tensor_assign_2",
                                   "new_cache_9_internal_tensor_assign_2", "new_cache_internal_tensor_assign_2"};
const char* const kCondPositions[6] = {"var_445", "var_864", "var_1283", "var_1702", "var_2121", "var_2365"};
const char* const kStepPositions[6] = {"var_458", "var_877", "var_1296", "var_1715", "var_2134", "var_2553"};
// Input name first, output name second; inputs, outputs and state files are all produced in this
// order. A pair of equal names needs no operation in the decoder.
const std::pair<const char*, const char*> kMimiMapping[26] = {
    {"upsample_partial", "var_82"},         {"attn0_cache", "var_262"},           {"attn0_offset", "var_840"},
    {"attn0_end_offset", "new_end_offset_1"}, {"attn1_cache", "var_479"},         {"attn1_offset", "var_843"},
    {"attn1_end_offset", "new_end_offset"}, {"conv0_prev", "var_607"},            {"conv0_first", "conv0_first"},
    {"convtr0_partial", "var_634"},         {"res0_conv0_prev", "var_660"},       {"res0_conv0_first", "res0_conv0_first"},
    {"res0_conv1_prev", "res0_conv1_prev"}, {"res0_conv1_first", "res0_conv1_first"}, {"convtr1_partial", "var_700"},
    {"res1_conv0_prev", "var_726"},         {"res1_conv0_first", "res1_conv0_first"}, {"res1_conv1_prev", "res1_conv1_prev"},
    {"res1_conv1_first", "res1_conv1_first"}, {"convtr2_partial", "var_766"},     {"res2_conv0_prev", "var_792"},
    {"res2_conv0_first", "res2_conv0_first"}, {"res2_conv1_prev", "res2_conv1_prev"}, {"res2_conv1_first", "res2_conv1_first"},
    {"conv_final_prev", "var_824"},         {"conv_final_first", "conv_final_first"},
};

// Matches the four attention counters, attn0_offset to attn1_end_offset. The other states, the
// "_first" flags included, get the shape [1, 4].
bool isOffset(const std::string& name) { return name.find("offset") != std::string::npos; }
std::vector<std::int64_t> mimiStateShape(const std::string& name) {
  return isOffset(name) ? std::vector<std::int64_t>{1} : std::vector<std::int64_t>{1, 4};
}

// The six cache and position inputs, and the writes of `row` ([2, 1, 1, 16, 64]) at each
// layer's position, with the new positions, under the given output names.
void cacheInputs(MilBuilder& b) {
  for (int i = 0; i < 6; ++i) {
    b.input("cache" + std::to_string(i), "fp32", kCache);
    b.input("position" + std::to_string(i), "fp32", {1});
  }
}

void cacheWrites(MilBuilder& b, const std::string& row, const char* const positionKeys[6]) {
  const std::string one = b.constFloat("one_f", 1.0);
  // The slice bounds are joined from these constant ends and the running position: position 7
  // gives begin [0, 0, 7, 0, 0] and end [2, 1, 8, 16, 64].
  const std::string lead = b.constInts("lead_begin", {0, 0}), tail = b.constInts("tail_begin", {0, 0});
  const std::string leadEnd = b.constInts("lead_end", {2, 1}), tailEnd = b.constInts("tail_end", {16, 64});
  const std::string oneI = b.constInts("one_i", {1});
  // All layers store the same row, but each at the position of its own input, so the six positions
  // may differ.
  for (int i = 0; i < 6; ++i) {
    const std::string n = std::to_string(i), position = "position" + n;
    b.op("cast", {{"int32", {1}, "p" + n}}, {{"dtype", b.constString("to_int" + n, "int32")}, {"x", position}});
    b.op("add", {{"int32", {1}, "p_end" + n}}, {{"x", "p" + n}, {"y", oneI}});
    b.op("concat", {{"int32", {5}, "begin" + n}},
         {{"axis", b.constInt("b_axis" + n, 0)}, {"interleave", b.constBool("b_il" + n, false)},
          {"values", "(" + lead + ", p" + n + ", " + tail + ")"}});
    b.op("concat", {{"int32", {5}, "end" + n}},
         {{"axis", b.constInt("e_axis" + n, 0)}, {"interleave", b.constBool("e_il" + n, false)},
          {"values", "(" + leadEnd + ", p_end" + n + ", " + tailEnd + ")"}});
    b.op("slice_update", {{"fp32", kCache, kCacheKeys[i]}},
         {{"begin", "begin" + n}, {"end", "end" + n}, {"update", row}, {"x", "cache" + n}});
    // The new position is computed from the fp32 input; the int32 copy above serves the slice
    // bounds only.
    b.op("add", {{"fp32", {1}, positionKeys[i]}}, {{"x", position}, {"y", one}});
  }
  for (int i = 0; i < 6; ++i) {
    b.output(kCacheKeys[i]);
    b.output(positionKeys[i]);
  }
}

// A [2, 1, 1, 16, 64] row of the value `scalar` ([1, 1, 1]).
std::string broadcastRow(MilBuilder& b, const std::string& scalar) {
  // The value needs five dimensions to broadcast against the row, which has 2 · 16 · 64 = 2,048
  // ones.
  b.op("reshape", {{"fp32", {1, 1, 1, 1, 1}, scalar + "_5d"}}, {{"shape", b.constInts("shape5", {1, 1, 1, 1, 1})}, {"x", scalar}});
  b.constant("ones_row", "fp32", {2, 1, 1, 16, 64}, std::vector<double>(2048, 1.0));
  b.op("mul", {{"fp32", {2, 1, 1, 16, 64}, "row"}}, {{"x", "ones_row"}, {"y", scalar + "_5d"}});
  return "row";
}

// Creates missing folders and replaces an existing file. Failing to open it also ends in the
// exception, since the stream then stays failed.
void writeFile(const fs::path& path, const void* data, std::size_t size) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

void writeFloats(const fs::path& path, const std::vector<float>& values) {
  writeFile(path, values.data(), values.size() * 4);
}

// Protocol Buffers varint: 7 bits per byte, lowest first, with the top bit set while more follow.
// 300 becomes 0xAC 0x02. The loop tests at its end so that 0 still gives one byte.
std::string varint(std::uint64_t v) {
  std::string out;
  do {
    std::uint8_t byte = v & 0x7F;
    v >>= 7;
    if (v) byte |= 0x80;
    out.push_back(static_cast<char>(byte));
  } while (v);
  return out;
}

std::string pieceMessage(const std::string& text, float score, int type) {
  // Field 1 is the text with its length, field 2 the score as a 32-bit float, field 3 the type.
  // The piece "a" takes 3 + 5 + 2 = 10 bytes, so the message returned starts with 0x0A 0x0A: the
  // tag, then the length.
  std::string body = "\x0a" + varint(text.size()) + text + "\x15";
  char bytes[4];
  // Copies the float's bytes as they lie in memory. The format is little-endian, so this holds on
  // little-endian machines.
  std::memcpy(bytes, &score, 4);
  body.append(bytes, 4);
  body += "\x18" + varint(static_cast<std::uint64_t>(type));  // the piece type, ignored by the reader
  return "\x0a" + varint(body.size()) + body;
}

}  // namespace

void writePocketCondStep(const fs::path& bundle) {
  MilBuilder b(Dialect::program13, "ios18");
  b.input("conditioning", "fp32", {1, 1, 1024});
  cacheInputs(b);
  b.op("reduce_mean", {{"fp32", {1, 1, 1}, "token_mean"}},
       {{"axes", b.constInts("mean_axes", {2})}, {"keep_dims", b.constBool("keep", true)}, {"x", "conditioning"}});
  // A row filled with one value has that value as its mean, so the cache then holds the value
  // itself at the position.
  cacheWrites(b, broadcastRow(b, "token_mean"), kCondPositions);
  b.save(bundle);
}

void writePocketFlowLMStep(const fs::path& bundle, int eosPosition) {
  MilBuilder b(Dialect::program13, "ios18");
  b.input("sequence", "fp32", {1, 1, 32});
  b.input("bos_emb", "fp32", {32});
  cacheInputs(b);
  // The first step's sequence is NaN: found as x != x and read as 0.
  b.op("not_equal", {{"bool", {1, 1, 32}, "is_nan"}}, {{"x", "sequence"}, {"y", "sequence"}});
  b.constant("zeros_seq", "fp32", {1, 1, 32}, std::vector<double>(32, 0.0));
  b.op("select", {{"fp32", {1, 1, 32}, "seq0"}}, {{"a", "zeros_seq"}, {"b", "sequence"}, {"cond", "is_nan"}});
  b.op("reduce_mean", {{"fp32", {1, 1, 1}, "seq_mean"}},
       {{"axes", b.constInts("mean_axes", {2})}, {"keep_dims", b.constBool("keep", true)}, {"x", "seq0"}});
  b.op("reshape", {{"fp32", {1, 1, 1}, "pos3"}}, {{"shape", b.constInts("shape3", {1, 1, 1})}, {"x", "position0"}});
  // "input" is the incoming position0 divided by 1,000 in all 1,024 columns: 0.125 at position
  // 125.
  b.op("real_div", {{"fp32", {1, 1, 1}, "pos_scaled"}}, {{"x", "pos3"}, {"y", b.constFloat("thousand", 1000.0)}});
  b.constant("ones_out", "fp32", {1, 1, 1024}, std::vector<double>(1024, 1.0));
  b.op("mul", {{"fp32", {1, 1, 1024}, "input"}}, {{"x", "ones_out"}, {"y", "pos_scaled"}});
  b.op("reshape", {{"fp32", {1, 1}, "pos2"}}, {{"shape", b.constInts("shape2", {1, 1})}, {"x", "position0"}});
  // The logit rises by 1 with each position and first exceeds -4 at eosPosition: for eosPosition =
  // 10 it is 9 - 13.5 = -4.5 at position 9 and -3.5 at position 10.
  b.op("sub", {{"fp32", {1, 1}, "var_2582"}}, {{"x", "pos2"}, {"y", b.constFloat("eos_at", eosPosition + 3.5)}});
  b.output("input");
  b.output("var_2582");
  // Both results above use position0 as it came in; the increment appears only in the position
  // outputs written here.
  cacheWrites(b, broadcastRow(b, "seq_mean"), kStepPositions);
  b.save(bundle);
}

void writePocketFlowDecoder(const fs::path& bundle) {
  MilBuilder b(Dialect::program13, "ios18");
  b.input("transformer_out", "fp32", {1, 1024});
  b.input("latent", "fp32", {1, 32});
  b.input("s", "fp32", {1, 1});
  b.input("t", "fp32", {1, 1});
  // The velocity is the first 32 columns of transformer_out and does not depend on latent, s or t,
  // which are declared to complete the interface.
  b.op("slice_by_index", {{"fp32", {1, 32}, "velocity"}},
       {{"begin", b.constInts("v_begin", {0, 0})}, {"end", b.constInts("v_end", {1, 32})}, {"x", "transformer_out"}});
  b.output("velocity");
  b.save(bundle);
}

void writePocketMimiDecoder(const fs::path& bundle) {
  MilBuilder b(Dialect::program13, "ios18");
  b.input("latent", "fp32", {1, 32});
  for (const auto& [state, output] : kMimiMapping) b.input(state, "fp32", mimiStateShape(state));
  // [1, 32, 1] through a transposed convolution with kernel 1920: sample k = latent[k % 32].
  b.op("reshape", {{"fp32", {1, 32, 1}, "latent_ncl"}}, {{"shape", b.constInts("ncl", {1, 32, 1})}, {"x", "latent"}});
  std::vector<double> weight(32 * 1920, 0.0);
  // The kernel is laid out as [channel, 1, tap], so channel c starts at c · 1,920. For k = 33 the
  // one goes to channel 1, tap 33, index 1,953, and sample 33 becomes latent[1].
  for (int k = 0; k < 1920; ++k) weight[static_cast<std::size_t>((k % 32) * 1920 + k)] = 1.0;
  b.constant("spread", "fp32", {32, 1, 1920}, weight);
  b.op("conv_transpose", {{"fp32", {1, 1, 1920}, "wave"}},
       {{"dilations", b.constInts("dil", {1})}, {"groups", b.constInt("groups", 1)}, {"pad", b.constInts("pad", {0, 0})},
        {"pad_type", b.constString("pad_type", "valid")}, {"strides", b.constInts("str", {1})}, {"weight", "spread"},
        {"x", "latent_ncl"}});
  b.op("reshape", {{"fp32", {1, 1920}, "var_821"}}, {{"shape", b.constInts("flat", {1, 1920})}, {"x", "wave"}});
  b.output("var_821");
  const std::string one = b.constFloat("one_f", 1.0);
  for (const auto& [state, output] : kMimiMapping) {
    // This one counter goes up by 1 per call, so the returned state tells how many frames were
    // decoded. The others are copied by identity, which is needed only where the output has a name
    // of its own.
    if (std::string(state) == "attn0_offset") {
      b.op("add", {{"fp32", {1}, output}}, {{"x", state}, {"y", one}});
    } else if (std::string(state) != output) {
      b.op("identity", {{"fp32", mimiStateShape(state), output}}, {{"x", state}});
    }
  }
  for (const auto& [state, output] : kMimiMapping) b.output(output);  // a same-named one passes its input through
  b.save(bundle);
}

void writePocketMimiEncoder(const fs::path& bundle) {
  MilBuilder b(Dialect::program13, "ios18");
  // The sample count is open but must be a multiple of 1,920, or the reshape cannot form whole
  // frames: 3,840 samples give 2 frames.
  b.input("audio", "fp32", {1, 1, -1});
  // Frames of 1,920 samples: [1, 1, n] -> [1, n / 1920, 1920] -> mean -> [1, frames, 1024].
  b.op("reshape", {{"fp32", {1, -1, 1920}, "frames"}}, {{"shape", b.constInts("frame_shape", {1, -1, 1920})}, {"x", "audio"}});
  b.op("reduce_mean", {{"fp32", {1, -1, 1}, "frame_mean"}},
       {{"axes", b.constInts("mean_axes", {2})}, {"keep_dims", b.constBool("keep", true)}, {"x", "frames"}});
  b.op("tile", {{"fp32", {1, -1, 1024}, "conditioning"}}, {{"reps", b.constInts("reps", {1, 1, 1024})}, {"x", "frame_mean"}});
  b.output("conditioning");
  b.save(bundle);
}

std::string pocketTokenizerModel() {
  // A piece's id is its place in the file: the three special pieces take 0 … 2, the word mark
  // below 3, and the 94 printable characters 4 … 97. Inserting a piece shifts the ids after it.
  std::string file = pieceMessage("<unk>", 0.0f, 2) + pieceMessage("<s>", 0.0f, 3) + pieceMessage("</s>", 0.0f, 3);
  file += pieceMessage("\u2581", -3.0f, 1);
  for (char c = '!'; c <= '~'; ++c) file += pieceMessage(std::string(1, c), -5.0f, 1);
  // A whole word beats its letters by score: "the" with its mark costs -2, against -3 - 3 · 5 =
  // -18 for the mark and three single characters.
  for (const char* word : {"the", "a", "an", "and", "of", "to", "in", "is", "it", "that", "hello", "world", "this",
                           "test", "speech", "voice", "one", "two", "three", "four", "five", "dr", "mr", "smith",
                           "st", "pi", "is", "we", "paid", "dollars", "then", "left", "say", "says", "pocket"}) {
    file += pieceMessage("\u2581" + std::string(word), -2.0f, 1);
  }
  file += "\x12\x04opts";  // a trainer-options field, skipped
  return file;
}

void writePocketConstants(const fs::path& repo, const PocketRepositoryOptions& options) {
  const fs::path folder = repo / "constants_bin";
  writeFloats(folder / "bos_emb.bin", std::vector<float>(32, 0.25f));
  // One 1,024-wide row per token id 0 … 4,000, each filled with a single value, so the mean taken
  // by the cond step gives that token's value back.
  std::vector<float> table(4001 * 1024);
  for (int t = 0; t < 4001; ++t) std::fill_n(table.begin() + t * 1024, 1024, pocketEmbeddingValue(t));
  writeFloats(folder / "text_embed_table.bin", table);
  const std::string tokenizer = pocketTokenizerModel();
  writeFile(folder / "tokenizer.model", tokenizer.data(), tokenizer.size());
  nlohmann::json states = nlohmann::json::object();
  for (const auto& [state, output] : kMimiMapping) {
    const auto shape = mimiStateShape(state);
    // Must stay the product of the shape from mimiStateShape, [1] or [1, 4], as "bytes" and the
    // file length both come from it.
    const std::size_t count = shape.size() == 1 ? 1 : 4;
    states[state] = {{"shape", shape}, {"bytes", count * 4}, {"dtype", "float32"}};
    writeFloats(folder / "mimi_init_state" / (std::string(state) + ".bin"), std::vector<float>(count, 0.0f));
  }
  const std::string manifest = nlohmann::json{{"mimi_init_state", states}, {"version", 1}}.dump(2);
  writeFile(folder / "manifest.json", manifest.data(), manifest.size());
  for (const auto& [name, frames] : options.voices) {
    std::vector<float> prompt(static_cast<std::size_t>(frames) * 1024);
    // Frame f holds f + 1 throughout, so the frames can be told apart and none looks like an empty
    // cache slot: 125 frames run from 1 to 125.
    for (int f = 0; f < frames; ++f) std::fill_n(prompt.begin() + f * 1024, 1024, static_cast<float>(f + 1));
    writeFloats(folder / (name + "_audio_prompt.bin"), prompt);
  }
}

void writePocketRepository(const fs::path& repo, const PocketRepositoryOptions& options) {
  writePocketCondStep(repo / "cond_step.mlmodelc");
  writePocketFlowLMStep(repo / "flowlm_step.mlmodelc", options.eosPosition);
  writePocketFlowDecoder(repo / "flow_decoder.mlmodelc");
  writePocketMimiDecoder(repo / "mimi_decoder_v2.mlmodelc");
  // The encoder is optional; without it the folder simply has no mimi_encoder.mlmodelc.
  if (options.mimiEncoder) writePocketMimiEncoder(repo / "mimi_encoder.mlmodelc");
  writePocketConstants(repo, options);
}

}  // namespace coreml::tools
