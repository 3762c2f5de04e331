#include "tools/streaming-models/SyntheticStreamingModelSet.h"

#include <string>
#include <vector>

#include "tools/coreml/BundleWriter.h"

namespace kelmora::tools {

namespace fs = std::filesystem;
using coreml::tools::Dialect;
using coreml::tools::MilBuilder;

void SyntheticStreamingModelSet::writeVad(const fs::path& folder, bool outputSuffix) {
  auto name = [&](const std::string& base) {
    if (!outputSuffix) return base;
    std::string upper = base;
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return upper + "_0";
  };
  MilBuilder b(Dialect::program13, "ios18");
  b.input("audio_input", "fp32", {1, 4160});
  b.input("hidden_state", "fp32", {1, 128});
  b.input("cell_state", "fp32", {1, 128});
  b.constInts("chunk_begin", {0, 64});
  b.constInts("chunk_end", {1, 4160});
  b.op("slice_by_index", {{"fp32", {1, 4096}, "chunk"}}, {{"begin", "chunk_begin"}, {"end", "chunk_end"}, {"x", "audio_input"}});
  b.op("abs", {{"fp32", {1, 4096}, "magnitude"}}, {{"x", "chunk"}});
  b.constInts("sample_axis", {1});
  b.constBool("keep", true);
  b.op("reduce_mean", {{"fp32", {1, 1}, "level"}}, {{"axes", "sample_axis"}, {"keep_dims", "keep"}, {"x", "magnitude"}});
  b.constFloat("low", 0.0);
  b.constFloat("high", 1.0);
  b.op("clip", {{"fp32", {1, 1}, name("vad_output")}}, {{"alpha", "low"}, {"beta", "high"}, {"x", "level"}});
  b.constFloat("one", 1.0);
  b.op("add", {{"fp32", {1, 128}, name("new_hidden_state")}}, {{"x", "hidden_state"}, {"y", "one"}});
  b.constInts("context_begin", {0, 0});
  b.constInts("context_end", {1, 64});
  b.op("slice_by_index", {{"fp32", {1, 64}, "context"}}, {{"begin", "context_begin"}, {"end", "context_end"}, {"x", "audio_input"}});
  b.op("reduce_mean", {{"fp32", {1, 1}, "context_mean"}}, {{"axes", "sample_axis"}, {"keep_dims", "keep"}, {"x", "context"}});
  b.constant("zeros", "fp32", {1, 128}, std::vector<double>(128, 0.0));
  b.op("add", {{"fp32", {1, 128}, name("new_cell_state")}}, {{"x", "context_mean"}, {"y", "zeros"}});
  b.output(name("vad_output"));
  b.output(name("new_hidden_state"));
  b.output(name("new_cell_state"));
  fs::create_directories(folder);
  b.save(folder / "silero-vad-unified-256ms-v6.0.0.mlmodelc");
}

}  // namespace kelmora::tools
