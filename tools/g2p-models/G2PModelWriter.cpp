/*
 * Describes small neural networks as ML programs, one operation at a time, and saves them as
 * encoder and decoder bundles, along with a JSON vocabulary. Each model gets its own MilBuilder:
 * inputs are declared, operations are added that refer to earlier results by name, an output is
 * chosen, and save() writes the bundle with the permitted length of each input. The copy models
 * carry the input ids through as one-hot rows that the decoder merely slices, while the
 * transformer models stack attention and feed-forward layers over seeded random weights. In each
 * pair the encoder's output has the name and last dimension that the decoder's input expects, so
 * the two must be changed together.
 */
#include "tools/g2p-models/G2PModelWriter.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <cmath>
#include <random>

#include "tools/coreml/BundleWriter.h"

namespace g2p {

namespace fs = std::filesystem;
using coreml::tools::MilBuilder;
using coreml::tools::SaveOptions;

namespace {

// Shape range of a token input: a batch of exactly 1 and a length of 1 to 4096.
constexpr const char* longRange = "[[1, 1], [1, 4096]]";

// Adds a last dimension fixed at one size by equal bounds: range3(259) gives "[[1, 1], [1, 4096],
// [259, 259]]".
std::string range3(std::int64_t last) { return "[[1, 1], [1, 4096], [" + std::to_string(last) + ", " + std::to_string(last) + "]]"; }

// Turns ids [1, L] into rows [1, L, size] with a single 1 each; with size 4 the ids 2, 0 become 0
// 0 1 0 and 1 0 0 0. Taking the largest value of a row therefore gives the id back, which is what
// the copy models rest on. Ids must lie below `size`.
std::string oneHot(MilBuilder& b, const std::string& indices, std::int64_t size, const std::string& name) {
  b.op("one_hot", {{"fp32", {1, -1, size}, name}},
       {{"indices", indices},
        {"one_hot_vector_size", b.constInt(name + "_size", size)},
        {"axis", b.constInt(name + "_axis", -1)},
        {"on_value", b.constFloat(name + "_on", 1.0)},
        {"off_value", b.constFloat(name + "_off", 0.0)}});
  return name;
}

// x[:, offset : offset + length of `like`, :] of a [1, ?, v] tensor.
void sliceLikeLength(MilBuilder& b, const std::string& x, const std::string& like, std::int64_t offset, std::int64_t v,
                     const std::string& name) {
  // The length is known only at run time, so the slice end is computed inside the model. For
  // `like` of shape [1, 3], offset 1 and v 64, the shape plus [0, 1] is [1, 4], and appending 64
  // gives the end [1, 4, 64]; from [0, 1, 0] that selects rows 1 to 3. `x` must hold at least
  // offset more rows than `like` is long. The intermediate names are fixed, so call this once per
  // builder.
  b.op("shape", {{"int32", {2}, "like_shape"}}, {{"x", like}});
  b.op("add", {{"int32", {2}, "like_end"}}, {{"x", "like_shape"}, {"y", b.constInts("end_offset", {0, offset})}});
  b.op("concat", {{"int32", {3}, "slice_end"}},
       {{"axis", b.constInt("concat_axis", 0)},
        {"interleave", b.constBool("concat_interleave", false)},
        {"values", "(like_end, " + b.constInts("last_dim", {v}) + ")"}});
  b.op("slice_by_index", {{"fp32", {1, -1, v}, name}},
       {{"x", x}, {"begin", b.constInts("slice_begin", {0, offset, 0})}, {"end", "slice_end"}});
}

}  // namespace

void writeEnglishCopyModels(const fs::path& folder, std::int64_t v) {
  {
    MilBuilder b;
    b.input("input_ids", "int32", {1, -1});
    oneHot(b, "input_ids", v, "encoder_hidden_states");
    b.output("encoder_hidden_states");
    SaveOptions options;
    options.inputSchemaExtras["input_ids"] = {{"shapeRange", longRange}};
    b.save(folder / "G2PEncoder.mlmodelc", options);
  }
  MilBuilder b;
  // All four inputs belong to the interface, but the logits use only the encoder rows and the
  // length of decoder_input_ids. For the input ids 1, 4, 5, 2, a decoder input of length 1 ends on
  // the row for 4, length 2 on the row for 5 and length 3 on the row for the end id 2.
  b.input("decoder_input_ids", "int32", {1, -1});
  b.input("encoder_hidden_states", "fp32", {1, -1, v});
  b.input("position_ids", "int32", {1, -1});
  b.input("causal_mask", "fp32", {1, -1, -1});
  sliceLikeLength(b, "encoder_hidden_states", "decoder_input_ids", 1, v, "logits");
  b.output("logits");
  SaveOptions options;
  options.inputSchemaExtras["decoder_input_ids"] = {{"shapeRange", longRange}};
  options.inputSchemaExtras["position_ids"] = {{"shapeRange", longRange}};
  options.inputSchemaExtras["encoder_hidden_states"] = {{"shapeRange", range3(v)}};
  options.inputSchemaExtras["causal_mask"] = {{"shapeRange", "[[1, 1], [1, 4096], [1, 4096]]"}};
  b.save(folder / "G2PDecoder.mlmodelc", options);
}

void writeMultilingualCopyModels(const fs::path& folder) {
  constexpr std::int64_t v = 259;
  {
    MilBuilder b;
    b.input("input_ids", "int32", {1, -1});
    b.input("attention_mask", "int32", {1, -1});
    oneHot(b, "input_ids", v, "bytes_one_hot");
    // A one-hot row for id 1, joined along the length axis behind the input's rows. Input ids 70,
    // 71 thus give three rows, and with the decoder's offset of 0 the lengths 1, 2 and 3 end on
    // 70, 71 and then 1, which stops the decoding.
    std::vector<double> end(v, 0.0);
    end[1] = 1.0;
    const std::string endRow = b.constant("end_row", "fp32", {1, 1, v}, end);
    b.op("concat", {{"fp32", {1, -1, v}, "last_hidden_state"}},
         {{"axis", b.constInt("axis", 1)}, {"interleave", b.constBool("interleave", false)},
          {"values", "(bytes_one_hot, " + endRow + ")"}});
    b.output("last_hidden_state");
    SaveOptions options;
    options.inputSchemaExtras["input_ids"] = {{"shapeRange", longRange}};
    options.inputSchemaExtras["attention_mask"] = {{"shapeRange", longRange}};
    b.save(folder / "MultilingualG2PEncoder.mlmodelc", options);
  }
  MilBuilder b;
  b.input("decoder_input_ids", "int32", {1, -1});
  b.input("encoder_hidden_states", "fp32", {1, -1, v});
  b.input("encoder_attention_mask", "int32", {1, -1});
  sliceLikeLength(b, "encoder_hidden_states", "decoder_input_ids", 0, v, "logits");
  b.output("logits");
  SaveOptions options;
  options.inputSchemaExtras["decoder_input_ids"] = {{"shapeRange", longRange}};
  options.inputSchemaExtras["encoder_attention_mask"] = {{"shapeRange", longRange}};
  options.inputSchemaExtras["encoder_hidden_states"] = {{"shapeRange", range3(v)}};
  b.save(folder / "MultilingualG2PDecoder.mlmodelc", options);
}

void writeEnglishVocabulary(const fs::path& folder, const std::vector<std::pair<std::string, std::string>>& pairs) {
  nlohmann::json graphemes = nlohmann::json::object(), phonemes = nlohmann::json::object();
  std::int64_t id = 4;
  // One counter feeds both maps, which makes a copied grapheme id valid as a phoneme id: the pairs
  // for a and b give {"a":4,"b":5} and {"4":"a","5":"b"}. A grapheme listed twice keeps its later
  // id, while both phoneme entries stay.
  for (const auto& [grapheme, phoneme] : pairs) {
    graphemes[grapheme] = id;
    phonemes[std::to_string(id)] = phoneme;
    ++id;
  }
  // An output file stream does not create missing directories.
  fs::create_directories(folder);
  std::ofstream(folder / "g2p_vocab.json")
      << nlohmann::json{{"grapheme_to_id", graphemes}, {"id_to_phoneme", phonemes}, {"bos_token_id", 1},
                        {"eos_token_id", 2}, {"unk_token_id", 3}}
             .dump();
}

namespace {

// Builds the layers of a character transformer; every weight is uniform in ±1/sqrt(fan-in).
class TransformerBuilder {
 public:
  // Keeps a reference to the builder, which must outlive this object, but copies the shape. One
  // generator serves every weight table, so adding or reordering layers changes the weights drawn
  // after that point.
  TransformerBuilder(MilBuilder& b, const TransformerShape& shape, std::uint32_t seed)
      : b_(b), s_(shape), random_(seed) {}

  // The table is [out, in], so the fan-in is its second dimension: 256 inputs give weights within
  // ±0.0625.
  std::string weights(const std::string& name, std::int64_t out, std::int64_t in) {
    std::uniform_real_distribution<double> u(-1.0 / std::sqrt(static_cast<double>(in)), 1.0 / std::sqrt(static_cast<double>(in)));
    std::vector<double> v(static_cast<std::size_t>(out * in));
    for (double& x : v) x = u(random_);
    return b_.constant(name, "fp32", {out, in}, v);
  }
  std::string vector(const std::string& name, std::int64_t n, double value) {
    return b_.constant(name, "fp32", {n}, std::vector<double>(static_cast<std::size_t>(n), value));
  }
  // [1, ?, in] -> [1, ?, out]
  std::string linear(const std::string& x, std::int64_t in, std::int64_t out, const std::string& name,
                     const std::string& bias = "") {
    // Without a given bias the layer gets zeros; a given one is the name of a constant with `out`
    // values that is already in the builder. The names of the other constants derive from `name`,
    // which must therefore be unique in the model.
    b_.op("linear", {{"fp32", {1, -1, out}, name}},
          {{"x", x}, {"weight", weights(name + "_w", out, in)}, {"bias", bias.empty() ? vector(name + "_b", out, 0.0) : bias}});
    return name;
  }
  std::string norm(const std::string& x, const std::string& name) {
    b_.op("layer_norm", {{"fp32", {1, -1, s_.width}, name}},
          {{"x", x}, {"axes", b_.constInts(name + "_axes", {-1})}, {"gamma", vector(name + "_g", s_.width, 1.0)},
           {"beta", vector(name + "_beta", s_.width, 0.0)}, {"epsilon", b_.constFloat(name + "_eps", 1e-5)}});
    return name;
  }
  std::string add(const std::string& x, const std::string& y, const std::string& name, std::vector<std::int64_t> shape) {
    b_.op("add", {{"fp32", shape, name}}, {{"x", x}, {"y", y}});
    return name;
  }
  // Attention of `queries` over `keys` (both [1, ?, width]); `mask` is added to the scores.
  std::string attention(const std::string& queries, const std::string& keys, const std::string& mask, const std::string& name) {
    // One head: with Lq queries and Lk keys, q times transposed k gives scores of [1, Lq, Lk].
    // They are scaled by 1/sqrt(width), which is 1/16 for a width of 256, so that their spread
    // does not grow with the width and saturate the softmax.
    const std::int64_t w = s_.width;
    const std::string q = linear(queries, w, w, name + "_q"), k = linear(keys, w, w, name + "_k"),
                      v = linear(keys, w, w, name + "_v");
    b_.op("matmul", {{"fp32", {1, -1, -1}, name + "_s"}},
          {{"x", q}, {"y", k}, {"transpose_x", b_.constBool(name + "_tx", false)}, {"transpose_y", b_.constBool(name + "_ty", true)}});
    b_.op("mul", {{"fp32", {1, -1, -1}, name + "_scaled"}},
          {{"x", name + "_s"}, {"y", b_.constFloat(name + "_scale", 1.0 / std::sqrt(static_cast<double>(w)))}});
    std::string scores = name + "_scaled";
    // The mask has to come before the softmax, where a large negative entry turns into a weight
    // near 0. An empty name leaves the step out, so every query sees every key.
    if (!mask.empty()) scores = add(scores, mask, name + "_masked", {1, -1, -1});
    // The last axis runs over the keys, so each query's weights sum to 1.
    b_.op("softmax", {{"fp32", {1, -1, -1}, name + "_p"}}, {{"x", scores}, {"axis", b_.constInt(name + "_axis", -1)}});
    b_.op("matmul", {{"fp32", {1, -1, w}, name + "_a"}},
          {{"x", name + "_p"}, {"y", v}, {"transpose_x", b_.constBool(name + "_atx", false)},
           {"transpose_y", b_.constBool(name + "_aty", false)}});
    return linear(name + "_a", w, w, name + "_o");
  }
  std::string feedForward(const std::string& x, const std::string& name) {
    // Widens and then returns to the model width, 256 to 1024 to 256 by default, because the
    // caller adds the result to its input.
    const std::string up = linear(x, s_.width, s_.ffn, name + "_up");
    b_.op("gelu", {{"fp32", {1, -1, s_.ffn}, name + "_gelu"}}, {{"x", up}});
    return linear(name + "_gelu", s_.ffn, s_.width, name + "_down");
  }
  std::string embed(const std::string& ids, std::int64_t rows, const std::string& name) {
    // Picks one table row per id, so ids must be below `rows`.
    b_.op("gather", {{"fp32", {1, -1, s_.width}, name}},
          {{"x", weights(name + "_table", rows, s_.width)}, {"indices", ids}, {"axis", b_.constInt(name + "_axis", 0)}});
    return name;
  }

 private:
  MilBuilder& b_;
  TransformerShape s_;
  std::mt19937 random_;
};

}  // namespace

void writeEnglishTransformerModels(const fs::path& folder, const TransformerShape& shape) {
  const std::int64_t w = shape.width;
  {
    MilBuilder b;
    TransformerBuilder t(b, shape, shape.seed);
    b.input("input_ids", "int32", {1, -1});
    std::string x = t.embed("input_ids", shape.inputVocabulary, "embed");
    for (std::int64_t l = 0; l < shape.layers; ++l) {
      const std::string p = "enc" + std::to_string(l);
      // The normalized x serves as queries and keys alike. Its name can be repeated as plain text
      // because norm(), being an argument, has added its operation before attention() begins.
      // Adding the result to the unnormalized x keeps the residual path.
      x = t.add(x, t.attention(t.norm(x, p + "_n1"), p + "_n1", "", p + "_self"), p + "_r1", {1, -1, w});
      x = t.add(x, t.feedForward(t.norm(x, p + "_n2"), p + "_ff"), p + "_r2", {1, -1, w});
    }
    b.op("layer_norm", {{"fp32", {1, -1, w}, "encoder_hidden_states"}},
         {{"x", x}, {"axes", b.constInts("final_axes", {-1})}, {"epsilon", b.constFloat("final_eps", 1e-5)}});
    b.output("encoder_hidden_states");
    SaveOptions options;
    options.inputSchemaExtras["input_ids"] = {{"shapeRange", "[[1, 1], [1, 512]]"}};
    b.save(folder / "G2PEncoder.mlmodelc", options);
  }
  MilBuilder b;
  // A different seed keeps the decoder's weights from repeating the encoder's. Names such as
  // "embed" may recur because this is another builder.
  TransformerBuilder t(b, shape, shape.seed + 1);
  b.input("decoder_input_ids", "int32", {1, -1});
  b.input("encoder_hidden_states", "fp32", {1, -1, w});
  b.input("position_ids", "int32", {1, -1});
  b.input("causal_mask", "fp32", {1, -1, -1});
  // The position table has 128 rows, enough for the 126 positions that the shape range below
  // admits.
  std::string x = t.add(t.embed("decoder_input_ids", shape.outputVocabulary, "embed"), t.embed("position_ids", 128, "position"),
                        "embedded", {1, -1, w});
  for (std::int64_t l = 0; l < shape.layers; ++l) {
    const std::string p = "dec" + std::to_string(l);
    x = t.add(x, t.attention(t.norm(x, p + "_n1"), p + "_n1", "causal_mask", p + "_self"), p + "_r1", {1, -1, w});
    // Cross-attention: the queries come from the decoder and the keys from the encoder, so both
    // must have the same width. The causal mask is sized for decoder positions on both sides and
    // does not fit these scores.
    x = t.add(x, t.attention(t.norm(x, p + "_n2"), "encoder_hidden_states", "", p + "_cross"), p + "_r2", {1, -1, w});
    x = t.add(x, t.feedForward(t.norm(x, p + "_n3"), p + "_ff"), p + "_r3", {1, -1, w});
  }
  std::vector<double> bias(static_cast<std::size_t>(shape.outputVocabulary), 0.0);
  // Far out of reach of the other logits. At width 256 a normalized vector has a length of at most
  // 16 and a weight row one of at most 1, so no logit leaves ±16 before the bias. The output
  // vocabulary needs at least 3 ids for this index to exist.
  bias[2] = -1e4;  // the end id
  t.linear(t.norm(x, "final"), w, shape.outputVocabulary, "logits", b.constant("logits_bias", "fp32", {shape.outputVocabulary}, bias));
  b.output("logits");
  SaveOptions options;
  options.inputSchemaExtras["decoder_input_ids"] = {{"shapeRange", "[[1, 1], [1, 126]]"}};
  options.inputSchemaExtras["position_ids"] = {{"shapeRange", "[[1, 1], [1, 126]]"}};
  // The upper length of 512 matches the encoder's input range, since the encoder emits one row per
  // input id.
  options.inputSchemaExtras["encoder_hidden_states"] = {{"shapeRange", "[[1, 1], [1, 512], [" + std::to_string(w) + ", " + std::to_string(w) + "]]"}};
  options.inputSchemaExtras["causal_mask"] = {{"shapeRange", "[[1, 1], [1, 126], [1, 126]]"}};
  b.save(folder / "G2PDecoder.mlmodelc", options);
}

}  // namespace g2p
