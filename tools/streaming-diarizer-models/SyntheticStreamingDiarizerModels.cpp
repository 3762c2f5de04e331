#include "tools/streaming-diarizer-models/SyntheticStreamingDiarizerModels.h"

#include <cmath>
#include <cstdint>
#include <string>

#include "speech/infrastructure/AudioMelSpectrogram.h"
#include "tools/coreml/BundleWriter.h"

namespace kelmora::tools {

namespace fs = std::filesystem;
using coreml::tools::Dialect;
using coreml::tools::MilBuilder;

namespace {

constexpr double pi = 3.14159265358979323846;
constexpr std::int64_t melFrames = 112, mels = 128, frames = 14, dims = 512, cacheLen = 188, fifoLen = 40;
constexpr std::int64_t allRows = cacheLen + fifoLen + frames;
// Log-mel level between a sounding tone's bands (about -3) and silence (-16.6).
constexpr double onLevel = -9.0, steepness = 2.0;

// Weight [512, 128]: row k averages the mel bands that tone k excites most.
std::vector<double> bandWeights() {
  AudioMelSpectrogram::Parameters p;
  const AudioMelSpectrogram mel(p);
  const auto& bank = mel.getFilterbank();
  std::vector<double> w(std::size_t(dims * mels), 0.0);
  for (std::size_t k = 0; k < 4; ++k) {
    const auto bin = std::size_t(std::lround(SyntheticStreamingDiarizerModels::toneHz[k] / 31.25));
    std::vector<std::int64_t> bands;
    for (std::int64_t b = 0; b < mels; ++b)
      if (bank[std::size_t(b)][bin] > 0) bands.push_back(b);
    for (auto b : bands) w[k * mels + std::size_t(b)] = 1.0 / double(bands.size());
  }
  return w;
}

// p = sigmoid(steepness * (x[..., :4] - onLevel)) for x [1, rows, 512].
std::string activity(MilBuilder& b, const std::string& x, std::int64_t rows, const std::string& name) {
  b.constInts(name + "_begin", {0, 0, 0});
  b.constInts(name + "_end", {1, rows, 4});
  b.op("slice_by_index", {{"fp32", {1, rows, 4}, name + "_bands"}}, {{"begin", name + "_begin"}, {"end", name + "_end"}, {"x", x}});
  b.op("sub", {{"fp32", {1, rows, 4}, name + "_centred"}}, {{"x", name + "_bands"}, {"y", "on_level"}});
  b.op("mul", {{"fp32", {1, rows, 4}, name + "_scaled"}}, {{"x", name + "_centred"}, {"y", "steepness"}});
  b.op("sigmoid", {{"fp32", {1, rows, 4}, name}}, {{"x", name + "_scaled"}});
  return name;
}

}  // namespace

void SyntheticStreamingDiarizerModels::writeSortformer(const fs::path& bundle, bool halfEmbeddings, bool package) {
  MilBuilder b(Dialect::program13, "ios18");
  b.input("chunk", "fp32", {1, melFrames, mels});
  b.input("chunk_lengths", "int32", {1});
  b.input("spkcache", "fp32", {1, cacheLen, dims});
  b.input("spkcache_lengths", "int32", {1});
  b.input("fifo", "fp32", {1, fifoLen, dims});
  b.input("fifo_lengths", "int32", {1});
  const std::string suffix = halfEmbeddings ? "" : "_out";

  // Embeddings: eight mel frames pooled to one, then the band means.
  b.constInts("pool_shape", {1, frames, 8, mels});
  b.op("reshape", {{"fp32", {1, frames, 8, mels}, "grouped"}}, {{"shape", "pool_shape"}, {"x", "chunk"}});
  b.constInts("pool_axis", {2});
  b.constBool("no_keep", false);
  b.op("reduce_mean", {{"fp32", {1, frames, mels}, "pooled"}}, {{"axes", "pool_axis"}, {"keep_dims", "no_keep"}, {"x", "grouped"}});
  b.constant("band_weight", "fp32", {dims, mels}, bandWeights());
  b.op("linear", {{"fp32", {1, frames, dims}, "embs"}}, {{"x", "pooled"}, {"weight", "band_weight"}});
  if (halfEmbeddings) {
    b.constString("to_half", "fp16");
    b.op("cast", {{"fp16", {1, frames, dims}, "chunk_pre_encoder_embs"}}, {{"dtype", "to_half"}, {"x", "embs"}});
  } else {
    b.op("identity", {{"fp32", {1, frames, dims}, "chunk_pre_encoder_embs_out"}}, {{"x", "embs"}});
  }
  b.constInt("seven", 7);
  b.constInt("eight", 8);
  b.op("add", {{"int32", {1}, "length_up"}}, {{"x", "chunk_lengths"}, {"y", "seven"}});
  b.op("floor_div", {{"int32", {1}, "chunk_pre_encoder_lengths" + suffix}}, {{"x", "length_up"}, {"y", "eight"}});

  // Predictions of every cache, FIFO and chunk row, then packed by the lengths.
  b.constFloat("on_level", onLevel);
  b.constFloat("steepness", steepness);
  activity(b, "spkcache", cacheLen, "cache_p");
  activity(b, "fifo", fifoLen, "fifo_p");
  activity(b, "embs", frames, "chunk_p");
  b.constInt("row_axis", 1);
  b.op("concat", {{"fp32", {1, allRows, 4}, "all_p"}}, {{"values", "(cache_p, fifo_p, chunk_p)"}, {"axis", "row_axis"}});
  std::vector<std::int64_t> rows(allRows);
  for (std::int64_t r = 0; r < allRows; ++r) rows[std::size_t(r)] = r;
  b.constInts("rows", rows);
  b.op("sub", {{"int32", {allRows}, "after_cache"}}, {{"x", "rows"}, {"y", "spkcache_lengths"}});
  b.op("sub", {{"int32", {allRows}, "after_fifo"}}, {{"x", "after_cache"}, {"y", "fifo_lengths"}});
  b.op("less", {{"bool", {allRows}, "in_cache"}}, {{"x", "rows"}, {"y", "spkcache_lengths"}});
  b.op("less", {{"bool", {allRows}, "in_fifo"}}, {{"x", "after_cache"}, {"y", "fifo_lengths"}});
  b.constInt("fifo_base", cacheLen);
  b.constInt("chunk_base", cacheLen + fifoLen);
  b.op("add", {{"int32", {allRows}, "fifo_index"}}, {{"x", "after_cache"}, {"y", "fifo_base"}});
  b.op("add", {{"int32", {allRows}, "chunk_index"}}, {{"x", "after_fifo"}, {"y", "chunk_base"}});
  b.op("select", {{"int32", {allRows}, "late_index"}}, {{"cond", "in_fifo"}, {"a", "fifo_index"}, {"b", "chunk_index"}});
  b.op("select", {{"int32", {allRows}, "packed_index"}}, {{"cond", "in_cache"}, {"a", "rows"}, {"b", "late_index"}});
  b.op("gather", {{"fp32", {1, allRows, 4}, "speaker_preds" + suffix}}, {{"x", "all_p"}, {"indices", "packed_index"}, {"axis", "row_axis"}});

  b.output("speaker_preds" + suffix);
  b.output("chunk_pre_encoder_embs" + suffix);
  b.output("chunk_pre_encoder_lengths" + suffix);
  if (package) b.savePackage(bundle);
  else b.save(bundle);
}

void SyntheticStreamingDiarizerModels::write(const fs::path& folder) {
  fs::create_directories(folder / "sortformer");
  fs::create_directories(folder / "packages");
  writeSortformer(folder / "sortformer" / "Sortformer_v2.1.mlmodelc", false, false);
  writeSortformer(folder / "sortformer" / "Sortformer_v2.mlmodelc", true, false);
  writeSortformer(folder / "packages" / "Sortformer_v2.1.mlpackage", false, true);
}

std::vector<float> SyntheticStreamingDiarizerModels::render(const std::vector<Span>& spans, double totalSeconds,
                                                            double sampleRate) {
  const auto total = std::max<std::int64_t>(0, std::llround(totalSeconds * sampleRate));
  std::vector<float> samples(std::size_t(total), 0.0f);
  for (const auto& span : spans) {
    const auto begin = std::max<std::int64_t>(0, std::llround(span.startSeconds * sampleRate));
    const auto end = std::min<std::int64_t>(total, std::llround(span.endSeconds * sampleRate));
    for (std::int64_t n = begin; n < end; ++n)
      samples[std::size_t(n)] += float(toneAmplitude * std::sin(2 * pi * toneHz[std::size_t(span.speaker)] * double(n) / sampleRate));
  }
  return samples;
}

}  // namespace kelmora::tools
