/*
 * Builds Core ML programs whose outputs follow directly from pure tones, and renders audio holding
 * those tones. write lays out the folder through writeSortformer and writeLSEEND; each fills a
 * MilBuilder with inputs, constants, ops and outputs, then saves it as a compiled bundle or a
 * source package. The band weights come from a mel filterbank looked up at the toneHz frequencies,
 * which render uses too, so a tone in the audio lands on its own speaker. Ops refer to one another
 * by string, so a value has to be defined under the very name that later ops read.
 */
#include "tools/streaming-diarizer-models/SyntheticStreamingDiarizerModels.h"

#include <cmath>
#include <cstdint>
#include <fstream>
#include <string>

#include "speech/infrastructure/AudioMelSpectrogram.h"
#include "speech/infrastructure/ModelNames.h"
#include "tools/coreml/BundleWriter.h"

namespace kelmora::tools {

namespace fs = std::filesystem;
using coreml::tools::Dialect;
using coreml::tools::MilBuilder;

namespace {

constexpr double pi = 3.14159265358979323846;
// frames * 8 must equal melFrames (14 * 8 = 112), because the embedding step reshapes the chunk
// into groups of eight. allRows is then 188 + 40 + 14 = 242.
constexpr std::int64_t melFrames = 112, mels = 128, frames = 14, dims = 512, cacheLen = 188, fifoLen = 40;
constexpr std::int64_t allRows = cacheLen + fifoLen + frames;
// Log-mel level between a sounding tone's bands (about -3) and silence (-16.6).
constexpr double onLevel = -9.0, steepness = 2.0;

// Weight [512, 128]: row k averages the mel bands that tone k excites most.
std::vector<double> bandWeights() {
  AudioMelSpectrogram::Parameters p;
  const AudioMelSpectrogram mel(p);
  const auto& bank = mel.getFilterbank();
  // Rows 4 to 511 stay zero, so embedding values past the fourth carry nothing; activity reads
  // just the first four.
  std::vector<double> w(std::size_t(dims * mels), 0.0);
  for (std::size_t k = 0; k < 4; ++k) {
    // The filterbank is indexed by FFT bin, here 31.25 Hz apart, and a tone goes to its nearest
    // bin: 300 / 31.25 = 9.6 gives bin 10. The divisor has to change along with the front end's
    // sample rate or FFT size.
    const auto bin = std::size_t(std::lround(SyntheticStreamingDiarizerModels::toneHz[k] / 31.25));
    std::vector<std::int64_t> bands;
    for (std::int64_t b = 0; b < mels; ++b)
      if (bank[std::size_t(b)][bin] > 0) bands.push_back(b);
    // Equal shares make the row a mean, so the result stays on the log-mel scale that onLevel is
    // set on, however many bands overlap the bin. An empty list leaves the row zero and divides
    // nothing.
    for (auto b : bands) w[k * mels + std::size_t(b)] = 1.0 / double(bands.size());
  }
  return w;
}

// p = sigmoid(steepness * (x[..., :4] - onLevel)) for x [1, rows, 512].
std::string activity(MilBuilder& b, const std::string& x, std::int64_t rows, const std::string& name) {
  // Names are built from `name`, so each call on one builder needs its own, and the caller must
  // have defined on_level and steepness first. A band mean of -3 gives 2 * (-3 + 9) = 12, a
  // probability near 1; silence at -16.6 gives -15.2, near 0.
  b.constInts(name + "_begin", {0, 0, 0});
  b.constInts(name + "_end", {1, rows, 4});
  b.op("slice_by_index", {{"fp32", {1, rows, 4}, name + "_bands"}}, {{"begin", name + "_begin"}, {"end", name + "_end"}, {"x", x}});
  b.op("sub", {{"fp32", {1, rows, 4}, name + "_centred"}}, {{"x", name + "_bands"}, {"y", "on_level"}});
  b.op("mul", {{"fp32", {1, rows, 4}, name + "_scaled"}}, {{"x", name + "_centred"}, {"y", "steepness"}});
  b.op("sigmoid", {{"fp32", {1, rows, 4}, name}}, {{"x", name + "_scaled"}});
  return name;
}

// Weight [4, 23]: row k picks the LS-EEND front end's band that tone k excites most.
std::vector<double> lseendBandWeights() {
  // These settings have to agree with lseendMetadata, or the chosen bands would not be the ones
  // that carry the tones in the model's input. 8000 / 256 gives the 31.25 Hz bin spacing used
  // below.
  AudioMelSpectrogram::Parameters p;
  p.sampleRate = 8000;
  p.nMels = 23;
  p.nFFT = 256;
  p.hopLength = 80;
  p.winLength = 200;
  p.preemph = 0;
  p.logFloor = 1e-10f;
  p.logFloorMode = AudioMelSpectrogram::LogFloorMode::clamped;
  p.windowPeriodic = true;
  const AudioMelSpectrogram mel(p);
  const auto& bank = mel.getFilterbank();
  std::vector<double> w(4 * 23, 0.0);
  for (std::size_t k = 0; k < 4; ++k) {
    const auto bin = std::size_t(std::lround(SyntheticStreamingDiarizerModels::toneHz[k] / 31.25));
    std::size_t best = 0;
    for (std::size_t b = 0; b < 23; ++b)
      if (bank[b][bin] > bank[best][bin]) best = b;
    w[k * 23 + best] = 1.0;
  }
  return w;
}

}  // namespace

// The numbers hang together: input_dim is 23 mels times 2 * 7 + 1 = 15 context frames, 345 in all,
// and frame_hz is 8000 / 80 / 10 = 10. state_shapes repeats the states list in writeLSEEND, so a
// change to one has to be made in both.
std::string SyntheticStreamingDiarizerModels::lseendMetadata() {
  return R"({"input_dim":345,"full_output_dim":6,"real_output_dim":4,"encoder_layers":1,"decoder_layers":1,)"
         R"("encoder_dim":4,"num_heads":1,"key_dim":2,"head_dim":2,"encoder_conv_cache_len":3,"top_buffer_len":2,)"
         R"("conv_delay":2,"max_nspks":6,"frame_hz":10.0,"target_sample_rate":8000,"sample_rate":8000,)"
         R"("win_length":200,"hop_length":80,"n_fft":256,"n_mels":23,"context_recp":7,"subsampling":10,)"
         R"("feat_type":"logmel23_cummn","compute_precision":"float32",)"
         R"("state_shapes":{"enc_ret_kv":[1,1,2,2],"enc_ret_scale":[1,2],"enc_conv_cache":[1,4,3],)"
         R"("dec_ret_kv":[1,1,2,2],"dec_ret_scale":[1,2],"top_buffer":[1,2,6]}})";
}

// The six state tensors come in as inputs and go out with "_out" added, for the caller to feed
// into the next step. Only the top buffer is altered; the other five pass through as they are.
void SyntheticStreamingDiarizerModels::writeLSEEND(const fs::path& modelPath, bool package) {
  MilBuilder b(Dialect::program13, "ios18");
  b.input("frame", "fp32", {1, 1, 345});
  const std::vector<std::pair<std::string, std::vector<std::int64_t>>> states{
      {"enc_ret_kv", {1, 1, 2, 2}}, {"enc_ret_scale", {1, 2}}, {"enc_conv_cache", {1, 4, 3}},
      {"dec_ret_kv", {1, 1, 2, 2}}, {"dec_ret_scale", {1, 2}}, {"top_buffer", {1, 2, 6}}};
  for (const auto& [name, shape] : states) b.input(name, "fp32", shape);
  b.input("ingest", "fp32", {1});
  b.input("decode", "fp32", {1});
  // The centre frame's tone bands, less half of the other tones' (so that broadband clicks
  // and faint leakage stay off), scaled to logits.
  b.constInts("centre_begin", {0, 0, 7 * 23});
  // Of the 15 stacked frames of 23 bands the eighth is the centre, values 161 to 183; the end is
  // exclusive.
  b.constInts("centre_end", {1, 1, 8 * 23});
  b.op("slice_by_index", {{"fp32", {1, 1, 23}, "centre"}}, {{"begin", "centre_begin"}, {"end", "centre_end"}, {"x", "frame"}});
  b.constant("band_weight", "fp32", {4, 23}, lseendBandWeights());
  b.op("linear", {{"fp32", {1, 1, 4}, "bands"}}, {{"x", "centre"}, {"weight", "band_weight"}});
  // Normalised bands can be negative, and without the relu a quiet band would raise the margin of
  // the other tones.
  b.op("relu", {{"fp32", {1, 1, 4}, "loud"}}, {{"x", "bands"}});
  // A lone tone at band level 2 has margin 2 and logit 4 * 2 - 2 = 6, while the other three get 0
  // - 1 = -1 and so -6. Two tones at 2 keep a margin of 1 each and stay on with logit 2. A click
  // lifting all four to 2 leaves 2 - 3 = -1 each, so all stay off.
  std::vector<double> others(16, 0.5), scale(16, 0.0), place(24, 0.0);
  for (int k = 0; k < 4; ++k) {
    others[std::size_t(k * 4 + k)] = 0.0;
    scale[std::size_t(k * 4 + k)] = 4.0;
    place[std::size_t((k + 1) * 4 + k)] = 1.0;
  }
  b.constant("others_weight", "fp32", {4, 4}, others);
  b.op("linear", {{"fp32", {1, 1, 4}, "others"}}, {{"x", "loud"}, {"weight", "others_weight"}});
  b.op("sub", {{"fp32", {1, 1, 4}, "margin"}}, {{"x", "bands"}, {"y", "others"}});
  b.constant("scale_weight", "fp32", {4, 4}, scale);
  b.constant("scale_bias", "fp32", {4}, {-2, -2, -2, -2});
  b.op("linear", {{"fp32", {1, 1, 4}, "speaker_logits"}}, {{"x", "margin"}, {"weight", "scale_weight"}, {"bias", "scale_bias"}});
  b.constant("place_weight", "fp32", {6, 4}, place);
  // Tracks 0 and 5 have no weights, so the bias holds them at -8, a probability of about 0.0003.
  b.constant("place_bias", "fp32", {6}, {-8, 0, 0, 0, 0, -8});
  b.op("linear", {{"fp32", {1, 1, 6}, "new_logits"}}, {{"x", "speaker_logits"}, {"weight", "place_weight"}, {"bias", "place_bias"}});
  // The output lags by the two rows of the top buffer.
  b.constInts("first_begin", {0, 0, 0});
  b.constInts("first_end", {1, 1, 6});
  b.constInts("second_begin", {0, 1, 0});
  b.constInts("second_end", {1, 2, 6});
  b.op("slice_by_index", {{"fp32", {1, 1, 6}, "oldest"}}, {{"begin", "first_begin"}, {"end", "first_end"}, {"x", "top_buffer"}});
  b.op("slice_by_index", {{"fp32", {1, 1, 6}, "newer"}}, {{"begin", "second_begin"}, {"end", "second_end"}, {"x", "top_buffer"}});
  b.constInt("row_axis", 1);
  // Logits made at step n enter as the second row, move to the first at step n + 1 and leave as
  // full_logits at step n + 2. Taking the oldest row from the incoming buffer, not from this
  // result, makes the delay two steps instead of one.
  b.op("concat", {{"fp32", {1, 2, 6}, "top_buffer_out"}}, {{"values", "(newer, new_logits)"}, {"axis", "row_axis"}});
  b.constInts("logit_shape", {1, 6});
  b.op("reshape", {{"fp32", {1, 6}, "full_logits"}}, {{"shape", "logit_shape"}, {"x", "oldest"}});
  // top_buffer_out is already defined by the concat, so it is left out here.
  for (const auto& [name, shape] : states)
    if (name != "top_buffer") b.op("identity", {{"fp32", shape, name + "_out"}}, {{"x", name}});
  b.output("full_logits");
  for (const auto& [name, shape] : states) b.output(name + "_out");
  if (package) b.savePackage(modelPath);
  else b.save(modelPath);
}

// halfEmbeddings switches two things together: the embeddings' float16 type and output names
// without "_out". The predictions are computed from the float32 embeddings either way.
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
  // Consecutive frames fall into one group: output frame 0 takes mel frames 0 to 7, and frame 13
  // takes 104 to 111.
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
  // Adding seven before the floor division rounds up, so a partly filled group counts: 105 mel
  // frames give 112 / 8 = 14, while 104 give 111 / 8 = 13.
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
  // Packing closes the gaps behind a partly filled cache and FIFO. With 10 cache and 5 FIFO rows
  // in use, output row 9 reads row 9, row 12 reads 188 + 2 = 190, and row 15 reads 228, the
  // chunk's first row.
  b.op("sub", {{"int32", {allRows}, "after_cache"}}, {{"x", "rows"}, {"y", "spkcache_lengths"}});
  b.op("sub", {{"int32", {allRows}, "after_fifo"}}, {{"x", "after_cache"}, {"y", "fifo_lengths"}});
  b.op("less", {{"bool", {allRows}, "in_cache"}}, {{"x", "rows"}, {"y", "spkcache_lengths"}});
  b.op("less", {{"bool", {allRows}, "in_fifo"}}, {{"x", "after_cache"}, {"y", "fifo_lengths"}});
  b.constInt("fifo_base", cacheLen);
  b.constInt("chunk_base", cacheLen + fifoLen);
  b.op("add", {{"int32", {allRows}, "fifo_index"}}, {{"x", "after_cache"}, {"y", "fifo_base"}});
  b.op("add", {{"int32", {allRows}, "chunk_index"}}, {{"x", "after_fifo"}, {"y", "chunk_base"}});
  b.op("select", {{"int32", {allRows}, "late_index"}}, {{"cond", "in_fifo"}, {"a", "fifo_index"}, {"b", "chunk_index"}});
  // in_fifo is true for cache rows as well, since their after_cache is negative, so the cache test
  // has to be the outer one.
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
  for (const auto variant : ModelNames::LSEEND::allCases()) {
    const fs::path model = folder / "ls-eend" / ModelNames::LSEEND::modelFile(variant);
    // The config below is opened as a plain file, which creates no folders, so its folder has to
    // exist first. All variants get the same model and metadata; just the paths differ.
    fs::create_directories(model.parent_path());
    writeLSEEND(model, false);
    std::ofstream(folder / "ls-eend" / ModelNames::LSEEND::configFile(variant)) << lseendMetadata();
  }
  writeLSEEND(folder / "packages" / "ls_eend_step.mlpackage", true);
}

// Starts from silence and adds each span's sine, so overlapping spans mix. A span that ends before
// it starts adds nothing. `speaker` indexes toneHz and must be 0 to 3.
std::vector<float> SyntheticStreamingDiarizerModels::render(const std::vector<Span>& spans, double totalSeconds,
                                                            double sampleRate) {
  const auto total = std::max<std::int64_t>(0, std::llround(totalSeconds * sampleRate));
  std::vector<float> samples(std::size_t(total), 0.0f);
  for (const auto& span : spans) {
    // Spans are cut to the buffer. One from 0.5 to 1.0 s at 16000 Hz covers samples 8000 to 15999,
    // so a span starting at 1.0 s shares no sample with it.
    const auto begin = std::max<std::int64_t>(0, std::llround(span.startSeconds * sampleRate));
    const auto end = std::min<std::int64_t>(total, std::llround(span.endSeconds * sampleRate));
    // The phase counts from the start of the buffer, not of the span, so adjoining spans of one
    // speaker join without a jump.
    for (std::int64_t n = begin; n < end; ++n)
      samples[std::size_t(n)] += float(toneAmplitude * std::sin(2 * pi * toneHz[std::size_t(span.speaker)] * double(n) / sampleRate));
  }
  return samples;
}

}  // namespace kelmora::tools
