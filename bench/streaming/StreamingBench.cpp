// The voice activity detector on a model of the published layout (random weights): a 256-tap,
// hop-128 STFT convolution (129 bins), four 3-tap convolutions (128, 64, 64, 128 channels),
// one LSTM step of 128 and a sigmoid head. 60 s of audio chunk by chunk through
// VadManager::processAudioSamples on one core; the counter "times_realtime" is audio seconds
// per processing second.
//
// The end-of-utterance models' per-frame decoding cost: RnntDecoder over 60 s of encoder
// frames (750 frames of 80 ms, width 512) with a prediction network of the published size (an
// embedding of 1,027 tokens and one LSTM layer of 640) and a joint network (512 + 640 -> 640
// -> 1,027 logits, argmax), random weights, in chunks of two frames (160 ms). "us_per_frame"
// is the decoding time per frame; "tokens_per_frame" tells how often a frame ran each model
// twice (a token) rather than once (a blank or end of utterance).
//
//   streaming_bench --benchmark_filter=Vad

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <random>
#include <vector>

#include "speech/streaming/RnntDecoder.h"
#include "speech/streaming/VadManager.h"
#include "tools/coreml/BundleWriter.h"

namespace {

namespace fs = std::filesystem;
using coreml::tools::Dialect;
using coreml::tools::MilBuilder;

// Thin layer over a MilBuilder that makes up unique names and draws weights. The generator has a
// fixed seed, so the same sequence of calls yields the same weights on each run. It keeps a
// reference, so the builder has to outlive it.
class Net {
 public:
  explicit Net(MilBuilder& b) : b_(b), rng_(7) {}
  // One counter serves all stems, so two names from the same stem cannot collide: conv_4, then
  // conv_9.
  std::string name(const std::string& stem) { return stem + "_" + std::to_string(counter_++); }
  std::string weight(const std::vector<std::int64_t>& shape, double scale) {
    std::size_t n = 1;
    for (auto d : shape) n *= static_cast<std::size_t>(d);
    std::normal_distribution<double> d(0.0, scale);
    std::vector<double> v(n);
    for (auto& x : v) x = d(rng_);
    return b_.constant(name("w"), "fp32", shape, v);
  }
  std::string ints(const std::vector<std::int64_t>& v) { return b_.constInts(name("i"), v); }
  std::string text(const std::string& v) { return b_.constString(name("s"), v); }
  // Emits an operation with a single fp32 result and returns the generated name for use as a later
  // argument. Operations with several results, another type or a public output name go to the
  // builder directly.
  std::string op(const std::string& type, const std::vector<std::int64_t>& shape,
                 const std::vector<std::pair<std::string, std::string>>& args) {
    const auto out = name(type);
    b_.op(type, {{"fp32", shape, out}}, args);
    return out;
  }
  // With one sample of padding on both sides a 3-tap kernel keeps the length at stride 1. At
  // stride 2, 31 becomes 30 / 2 + 1 = 16, and 16 becomes 15 / 2 + 1 = 8 by integer division. The
  // weight scale sqrt(2 / fan-in) makes up for the half of the signal that ReLU removes.
  std::string conv(const std::string& x, std::int64_t in, std::int64_t out, std::int64_t length, std::int64_t stride) {
    const std::int64_t outLength = (length + 2 - 3) / stride + 1;
    auto y = op("conv", {1, out, outLength},
                {{"x", x}, {"weight", weight({out, in, 3}, std::sqrt(2.0 / double(in * 3)))}, {"strides", ints({stride})},
                 {"pad_type", text("custom")}, {"pad", ints({1, 1})}});
    return op("relu", {1, out, outLength}, {{"x", y}});
  }

 private:
  MilBuilder& b_;
  std::mt19937_64 rng_;
  int counter_ = 0;
};

void writeVadModel(const fs::path& bundle) {
  MilBuilder b(Dialect::program13, "ios18");
  Net n(b);
  b.input("audio_input", "fp32", {1, 4160});
  b.input("hidden_state", "fp32", {1, 128});
  b.input("cell_state", "fp32", {1, 128});
  auto x = n.op("reshape", {1, 1, 4160}, {{"x", "audio_input"}, {"shape", n.ints({1, 1, 4160})}});
  // STFT as a convolution: cosine and sine rows of 129 bins, Hann-windowed.
  std::vector<double> basis;
  // The nesting order is the memory layout of the [258, 1, 256] kernel: all cosine rows, then all
  // sine rows, with time running fastest. The slices at channel 129 below depend on it.
  for (int part = 0; part < 2; ++part)
    for (int k = 0; k < 129; ++k)
      for (int t = 0; t < 256; ++t) {
        const double hann = 0.5 - 0.5 * std::cos(2 * M_PI * t / 256.0);
        const double angle = 2 * M_PI * k * t / 256.0;
        basis.push_back(hann * (part == 0 ? std::cos(angle) : -std::sin(angle)));
      }
  // Integer division: 3904 / 128 is 30.5, cut to 30, plus the first frame.
  const std::int64_t frames = (4160 - 256) / 128 + 1;  // 31
  auto spectrum = n.op("conv", {1, 258, frames},
                       {{"x", x}, {"weight", b.constant("stft", "fp32", {258, 1, 256}, basis)}, {"strides", n.ints({128})},
                        {"pad_type", n.text("valid")}});
  auto re = n.op("slice_by_index", {1, 129, frames}, {{"x", spectrum}, {"begin", n.ints({0, 0, 0})}, {"end", n.ints({1, 129, frames})}});
  auto im = n.op("slice_by_index", {1, 129, frames}, {{"x", spectrum}, {"begin", n.ints({0, 129, 0})}, {"end", n.ints({1, 258, frames})}});
  auto power = n.op("add", {1, 129, frames}, {{"x", n.op("square", {1, 129, frames}, {{"x", re}})},
                                             {"y", n.op("square", {1, 129, frames}, {{"x", im}})}});
  // The square root turns power into magnitude, which is what the first convolution receives.
  x = n.op("sqrt", {1, 129, frames}, {{"x", power}});
  x = n.conv(x, 129, 128, frames, 1);            // 31
  x = n.conv(x, 128, 64, frames, 2);             // 16
  // The lengths 16 and 8 are written out and follow from 31 input frames. If the input size
  // changes, they have to be worked out again.
  x = n.conv(x, 64, 64, 16, 2);                  // 8
  x = n.conv(x, 64, 128, 8, 1);                  // 8
  // Averages over time, so the LSTM takes one step per prediction however many frames the
  // convolutions leave.
  x = n.op("reduce_mean", {1, 128}, {{"x", x}, {"axes", n.ints({2})}, {"keep_dims", b.constBool(n.name("b"), false)}});
  x = n.op("reshape", {1, 1, 128}, {{"x", x}, {"shape", n.ints({1, 1, 128})}});
  // 512 rows are 4 * 128, one set of 128 for each of the three gates and the cell candidate. The
  // two new states have the shapes of hidden_state and cell_state, so they can be passed in again
  // with the next chunk.
  b.op("lstm", {{"fp32", {1, 1, 128}, "sequence"}, {"fp32", {1, 128}, "new_hidden_state"}, {"fp32", {1, 128}, "new_cell_state"}},
       {{"x", x}, {"initial_h", "hidden_state"}, {"initial_c", "cell_state"},
        {"weight_ih", n.weight({512, 128}, 1.0 / std::sqrt(128.0))}, {"weight_hh", n.weight({512, 128}, 1.0 / std::sqrt(128.0))},
        {"bias", b.constant("lstm_bias", "fp32", {512}, std::vector<double>(512, 0.0))}});
  auto head = n.op("reshape", {1, 128}, {{"x", "new_hidden_state"}, {"shape", n.ints({1, 128})}});
  head = n.op("relu", {1, 128}, {{"x", head}});
  auto logit = n.op("linear", {1, 1}, {{"x", head}, {"weight", n.weight({1, 128}, 0.1)},
                                       {"bias", b.constant("head_bias", "fp32", {1}, {0.0})}});
  b.op("sigmoid", {{"fp32", {1, 1}, "vad_output"}}, {{"x", logit}});
  b.output("vad_output");
  b.output("new_hidden_state");
  b.output("new_cell_state");
  b.save(bundle);
}

void BM_VadSixtySeconds(benchmark::State& state) {
  char tmpl[] = "/tmp/streaming-bench-XXXXXX";
  const fs::path dir = mkdtemp(tmpl);
  writeVadModel(dir / "vad.mlmodelc");
  coreml::MLModelConfiguration configuration;
  configuration.computeUnits = coreml::MLComputeUnits::cpuOnly;
  kelmora::VadManager vad(kelmora::VadConfig{}, coreml::MLModel::load(dir / "vad.mlmodelc", configuration));
  // The bundle is deleted once the model is loaded, so nothing remains in the temporary folder
  // while the benchmark runs.
  fs::remove_all(dir);
  std::vector<float> audio(60 * 16000);
  std::mt19937 rng(3);
  std::normal_distribution<float> noise(0.0f, 0.05f);
  // A 180 Hz tone of amplitude 0.3 plus noise with a standard deviation of 0.05. The phase is
  // computed in double, which stays accurate over all 960,000 samples.
  for (std::size_t i = 0; i < audio.size(); ++i)
    audio[i] = 0.3f * static_cast<float>(std::sin(2 * M_PI * 180.0 * double(i) / 16000.0)) + noise(rng);
  double seconds = 0;
  for (auto _ : state) {
    // Timed by hand as well, because the counters below need the seconds as a plain number.
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(vad.processAudioSamples(audio));
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  const double perRun = seconds / double(state.iterations());
  state.counters["times_realtime"] = 60.0 / perRun;
  // 960,000 / 4096 is 234.4, so a run counts as 235 chunks, the partly filled last one included. A
  // run of 235 ms would show 1000 us per chunk.
  state.counters["us_per_chunk"] = perRun / std::ceil(60.0 * 16000 / 4096.0) * 1e6;
}
BENCHMARK(BM_VadSixtySeconds)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void writeEouDecoder(const fs::path& bundle) {
  MilBuilder b(Dialect::program13, "ios18");
  Net n(b);
  b.input("targets", "int32", {1, 1});
  // Part of the model's interface; no operation below uses it.
  b.input("target_length", "int32", {1});
  b.input("h_in", "fp32", {1, 1, 640});
  b.input("c_in", "fp32", {1, 1, 640});
  auto x = n.op("gather", {1, 1, 640}, {{"axis", b.constInt("ax0", 0)}, {"indices", "targets"}, {"x", n.weight({1027, 640}, 0.5)}});
  // The state inputs have a leading layer axis, while the lstm operation takes [1, 640]. It is
  // dropped here and restored for h_out and c_out, so the outputs match the inputs and can be fed
  // back.
  auto h = n.op("reshape", {1, 640}, {{"x", "h_in"}, {"shape", n.ints({1, 640})}});
  auto c = n.op("reshape", {1, 640}, {{"x", "c_in"}, {"shape", n.ints({1, 640})}});
  const double s = 1.0 / std::sqrt(640.0);
  b.op("lstm", {{"fp32", {1, 1, 640}, "sequence"}, {"fp32", {1, 640}, "h_last"}, {"fp32", {1, 640}, "c_last"}},
       {{"x", x}, {"initial_h", h}, {"initial_c", c}, {"weight_ih", n.weight({2560, 640}, s)}, {"weight_hh", n.weight({2560, 640}, s)},
        {"bias", b.constant("bias", "fp32", {2560}, std::vector<double>(2560, 0.0))}});
  b.op("reshape", {{"fp32", {1, 1, 640}, "h_out"}}, {{"x", "h_last"}, {"shape", n.ints({1, 1, 640})}});
  b.op("reshape", {{"fp32", {1, 1, 640}, "c_out"}}, {{"x", "c_last"}, {"shape", n.ints({1, 1, 640})}});
  // Moves the 640 features to the middle axis, giving the [1, 640, 1] that the joint network
  // declares as decoder_step.
  b.op("transpose", {{"fp32", {1, 640, 1}, "decoder"}}, {{"x", "sequence"}, {"perm", n.ints({1, 2, 0})}});
  b.output("decoder");
  b.output("h_out");
  b.output("c_out");
  b.save(bundle);
}

void writeEouJoint(const fs::path& bundle) {
  MilBuilder b(Dialect::program13, "ios18");
  Net n(b);
  b.input("encoder_step", "fp32", {1, 512, 1});
  b.input("decoder_step", "fp32", {1, 640, 1});
  auto e = n.op("reshape", {1, 512}, {{"x", "encoder_step"}, {"shape", n.ints({1, 512})}});
  auto d = n.op("reshape", {1, 640}, {{"x", "decoder_step"}, {"shape", n.ints({1, 640})}});
  auto zero = [&](std::int64_t k) { return b.constant(n.name("b"), "fp32", {k}, std::vector<double>(std::size_t(k), 0.0)); };
  // Encoder and decoder vectors differ in width, 512 and 640, so both are projected to 640 before
  // they can be added.
  e = n.op("linear", {1, 640}, {{"x", e}, {"weight", n.weight({640, 512}, 1.0 / std::sqrt(512.0))}, {"bias", zero(640)}});
  d = n.op("linear", {1, 640}, {{"x", d}, {"weight", n.weight({640, 640}, 1.0 / std::sqrt(640.0))}, {"bias", zero(640)}});
  auto hidden = n.op("relu", {1, 640}, {{"x", n.op("add", {1, 640}, {{"x", e}, {"y", d}})}});
  auto logits = n.op("linear", {1, 1027}, {{"x", hidden}, {"weight", n.weight({1027, 640}, 1.0 / std::sqrt(640.0))}, {"bias", zero(1027)}});
  logits = n.op("reshape", {1, 1, 1027}, {{"x", logits}, {"shape", n.ints({1, 1, 1027})}});
  // The argmax runs inside the model, so a prediction returns one int32 id instead of 1,027
  // scores. keep_dims leaves it as [1, 1, 1].
  b.op("reduce_argmax", {{"int32", {1, 1, 1}, "token_id"}},
       {{"axis", b.constInt("ax2", 2)}, {"keep_dims", b.constBool("keep", true)}, {"x", logits}});
  b.output("token_id");
  b.save(bundle);
}

void BM_EouDecodingPerFrame(benchmark::State& state) {
  char tmpl[] = "/tmp/streaming-bench-XXXXXX";
  const fs::path dir = mkdtemp(tmpl);
  writeEouDecoder(dir / "decoder.mlmodelc");
  writeEouJoint(dir / "joint.mlmodelc");
  coreml::MLModelConfiguration configuration;
  configuration.computeUnits = coreml::MLComputeUnits::cpuOnly;
  kelmora::RnntDecoder decoder(coreml::MLModel::load(dir / "decoder.mlmodelc", configuration),
                               coreml::MLModel::load(dir / "joint.mlmodelc", configuration));
  fs::remove_all(dir);
  constexpr std::int64_t frames = 750;
  coreml::MLMultiArray encoded({1, 512, frames}, coreml::MLMultiArrayDataType::float32);
  std::mt19937 rng(5);
  std::normal_distribution<float> d(0.0f, 1.0f);
  // Filled through the flat index, 512 * 750 = 384,000 values.
  for (std::int64_t i = 0; i < encoded.count(); ++i) encoded.setValue(d(rng), i);
  double seconds = 0;
  std::int64_t decoded = 0, tokens = 0;
  for (auto _ : state) {
    // Done before the clock starts: each iteration decodes from a fresh state, and the reset is
    // not counted.
    decoder.resetState();
    const auto t0 = std::chrono::steady_clock::now();
    // Chunks of two frames (160 ms), as the stream decodes them; an end of utterance ends a
    // chunk early, as it would.
    for (std::int64_t at = 0; at < frames; at += 2) {
      const auto r = decoder.decodeWithEOU(encoded, 0, at, at + 2);
      tokens += static_cast<std::int64_t>(r.tokenIds.size());
    }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // Counts all 750 frames of a pass, also those left undecoded when a chunk ends early, so the
    // figures below are averages over the audio and not over frames actually decoded.
    decoded += frames;
  }
  state.counters["us_per_frame"] = seconds / double(decoded) * 1e6;
  state.counters["tokens_per_frame"] = double(tokens) / double(decoded);
  // Processing time over audio time at 80 ms per frame. 750 frames are 60 s, so a pass of 0.6 s
  // gives 0.01; below 1 is faster than real time.
  state.counters["rtf"] = seconds / (double(decoded) * 0.08);
}
BENCHMARK(BM_EouDecodingPerFrame)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
