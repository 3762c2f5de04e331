#include "tools/g2p-models/G2PModelWriter.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <random>

#include "tools/coreml/BundleWriter.h"

namespace g2p {

namespace fs = std::filesystem;
using coreml::tools::MilBuilder;
using coreml::tools::SaveOptions;

namespace {

constexpr const char* longRange = "[[1, 1], [1, 4096]]";

std::string range3(std::int64_t last) { return "[[1, 1], [1, 4096], [" + std::to_string(last) + ", " + std::to_string(last) + "]]"; }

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
  for (const auto& [grapheme, phoneme] : pairs) {
    graphemes[grapheme] = id;
    phonemes[std::to_string(id)] = phoneme;
    ++id;
  }
  fs::create_directories(folder);
  std::ofstream(folder / "g2p_vocab.json")
      << nlohmann::json{{"grapheme_to_id", graphemes}, {"id_to_phoneme", phonemes}, {"bos_token_id", 1},
                        {"eos_token_id", 2}, {"unk_token_id", 3}}
             .dump();
}

}  // namespace g2p
