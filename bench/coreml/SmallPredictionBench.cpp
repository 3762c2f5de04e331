// Small predictions and a transposed-convolution upsampler:
//   OneOpPrediction  one relu over 8 values: the runtime's cost per prediction
//   LstmStep         one step of a 2-layer LSTM of width 640 (a transducer's prediction
//                    network), against its arithmetic at one core's FLOP rate (same run); the
//                    step as the runtime chooses, with its products shared with helpers, and
//                    all on the calling thread, in blocks of steps taken in turn
//   LstmStepHelpers  the same step with its products shared with 1, 3, 5 and 7 helpers, in
//                    blocks of steps taken in turn: microseconds per step for each, and each
//                    over 3 helpers
//   CacheUpdate      a cache input passed through with one position replaced (the position an
//                    input), against one copy of the cache
//   Upsampler        two conv_transpose layers shaped like a vocoder's (512 -> 256 channels at
//                    stride 10, 256 -> 128 at stride 6) over 100 frames, in GFLOP/s against
//                    the sgemm peak of the same run
//
//   coreml_bench --benchmark_filter='OneOp|LstmStep|CacheUpdate|Upsampler'

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>

#include "bench/common/SharingWays.h"
#include "bench/coreml/Rates.h"
#include "platform/coreml/CoreML.h"
#include "tools/coreml/BundleWriter.h"

namespace {

namespace fs = std::filesystem;
using coreml::tools::MilBuilder;
using Shape = std::vector<std::int64_t>;

// The LSTM's input and hidden width, and the number of frames fed to the upsampler.
constexpr std::int64_t kWidth = 640, kFrames = 100;

// Repeatable pseudo-random values in [-scale, scale). The generator wraps modulo 2^32 and its top
// 24 bits are used. With seed 9 and scale 0.05 the first state is 1028884948, which shifts to
// 4019081, or 0.2396 of 2^24, and gives about -0.026.
std::vector<double> seeded(std::size_t n, double scale, std::uint32_t seed) {
  std::vector<double> v(n);
  for (auto& x : v) {
    seed = seed * 1664525u + 1013904223u;
    x = (static_cast<double>(seed >> 8) / 16777216.0 * 2.0 - 1.0) * scale;
  }
  return v;
}

// Writes the built program to a fresh folder, loads it and deletes the folder, so nothing stays on
// disk between benchmarks. The template is a writable array because mkdtemp replaces the X
// characters in place.
std::shared_ptr<coreml::MLModel> load(const MilBuilder& b) {
  char tmpl[] = "/tmp/coreml-bench-XXXXXX";
  const fs::path dir = mkdtemp(tmpl);
  b.save(dir / "M.mlmodelc");
  auto model = coreml::MLModel::load(dir / "M.mlmodelc");
  fs::remove_all(dir);  // the weights stay mapped
  return model;
}

// A float32 array holding a sine of amplitude value over the flat index, 0.1 radian per element;
// element 0 is therefore 0. The type is fixed here because the loop writes through a float
// pointer.
std::shared_ptr<coreml::MLMultiArray> filled(const Shape& shape, float value) {
  auto a = std::make_shared<coreml::MLMultiArray>(shape, coreml::MLMultiArrayDataType::float32);
  for (std::int64_t k = 0; k < a->count(); ++k) static_cast<float*>(a->dataPointer())[k] = value * std::sin(0.1f * static_cast<float>(k));
  return a;
}

// Mean wall time of a prediction. This runs the benchmark's state loop itself, so a caller must
// use it once per call and must not loop over state again. Inputs are built by the caller
// beforehand and stay out of the time.
double secondsPerPrediction(benchmark::State& state, const coreml::MLModel& model, const coreml::MLFeatureProvider& in) {
  model.prediction(in);  // warm-up: working buffers are made once and reused
  double seconds = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto out = model.prediction(in);
    benchmark::DoNotOptimize(out);
    // The clock is read while out is still alive, so releasing the result is not counted.
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  return seconds / static_cast<double>(state.iterations());
}

void BM_OneOpPrediction(benchmark::State& state) {
  MilBuilder b;
  b.input("x", "fp32", {1, 8});
  b.op("relu", {{"fp32", {1, 8}, "y"}}, {{"x", "x"}});
  b.output("y");
  // Static, so the model is written and loaded once even when the library calls this function
  // repeatedly to settle the iteration count. The builder above is filled again on those calls,
  // but outside the timed loop.
  static auto model = load(b);
  coreml::MLDictionaryFeatureProvider in({{"x", coreml::MLFeatureValue(filled({1, 8}, 1))}});
  state.counters["us_per_prediction"] = secondsPerPrediction(state, *model, in) * 1e6;
}

// h/c [2, 1, 640] in and out, x [1, 1, 640]; fp32 weights widened once from fp16.
MilBuilder lstmStep() {
  // Builds the two layers in a loop. Names carry the layer number as a suffix, which keeps them
  // distinct within the one program, and the x string carries the name of one layer's output to
  // the next.
  MilBuilder b;
  b.input("x", "fp32", {1, 1, kWidth});
  b.input("h_in", "fp32", {2, 1, kWidth});
  b.input("c_in", "fp32", {2, 1, kWidth});
  // Declared once, ahead of the layers, because the constexpr_cast of each weight refers to it by
  // name.
  b.constString("to32", "fp32");
  std::string x = "x";
  std::vector<std::string> hs, cs;
  for (int layer = 0; layer < 2; ++layer) {
    const std::string l = std::to_string(layer);
    // Takes one layer's state out of the stacked input: a slice along axis 0, then a reshape that
    // drops that axis. Layer 1 slices from {1, 0, 0} to {2, 1, 640}, and the [1, 1, 640] result
    // becomes the [1, 640] the lstm op is given.
    auto pick = [&](const std::string& state) {
      b.op("slice_by_index", {{"fp32", {1, 1, kWidth}, state + "_s" + l}},
           {{"begin", b.constInts(state + "_b" + l, {layer, 0, 0})}, {"end", b.constInts(state + "_e" + l, {layer + 1, 1, kWidth})}, {"x", state}});
      b.op("reshape", {{"fp32", {1, kWidth}, state + "_r" + l}}, {{"shape", b.constInts(state + "_f" + l, {1, kWidth})}, {"x", state + "_s" + l}});
      return state + "_r" + l;
    };
    // Stores a seeded constant as fp16, adds the cast to fp32 and returns the cast's name for use
    // as an operand. The scale is 1 / sqrt(640), about 0.04, which keeps sums over 640 inputs
    // moderate.
    auto weight = [&](const std::string& name, const Shape& shape, std::uint32_t seed) {
      std::size_t n = 1;
      for (auto d : shape) n *= static_cast<std::size_t>(d);
      const std::string w16 = b.constant(name + "16", "fp16", shape, seeded(n, 1.0 / std::sqrt(double(kWidth)), seed));
      b.op("constexpr_cast", {{"fp32", shape, name}}, {{"output_dtype", "to32"}, {"source_val", w16}});
      return name;
    };
    const std::string out = "seq" + l, h = "h" + l, c = "c" + l;
    // The leading 4 * 640 = 2560 of the weights and bias covers the three gates and the cell
    // candidate of an LSTM. The seeds differ by tensor and layer: 1 and 2 for the biases, 3 and 4
    // for weight_hh, 5 and 6 for weight_ih.
    b.op("lstm", {{"fp32", {1, 1, kWidth}, out}, {"fp32", {1, kWidth}, h}, {"fp32", {1, kWidth}, c}},
         {{"bias", weight("bias" + l, {4 * kWidth}, 1 + layer)}, {"initial_c", pick("c_in")}, {"initial_h", pick("h_in")},
          {"weight_hh", weight("whh" + l, {4 * kWidth, kWidth}, 3 + layer)},
          {"weight_ih", weight("wih" + l, {4 * kWidth, kWidth}, 5 + layer)}, {"x", x}});
    // The sequence output of layer 0, seq0, becomes the input of layer 1.
    x = out;
    hs.push_back(h);
    cs.push_back(c);
  }
  const auto ax0 = b.constInt("stack_axis", 0);
  // Joins the two [1, 640] states along a new axis 0, so h_out and c_out have the shape of h_in
  // and c_in. The values operand is a tuple written as text, and its order must stay layer 0, then
  // layer 1.
  b.op("stack", {{"fp32", {2, 1, kWidth}, "h_out"}}, {{"axis", ax0}, {"values", "(" + hs[0] + ", " + hs[1] + ")"}});
  b.op("stack", {{"fp32", {2, 1, kWidth}, "c_out"}}, {{"axis", ax0}, {"values", "(" + cs[0] + ", " + cs[1] + ")"}});
  // After the loop x names the last layer's sequence output, seq1.
  b.output(x);
  b.output("h_out");
  b.output("c_out");
  return b;
}

// The same inputs serve every step; the output states are not fed back, so the steps do identical
// work and their times can be compared.
void BM_LstmStep(benchmark::State& state) {
  static auto model = load(lstmStep());
  coreml::MLDictionaryFeatureProvider in({{"x", coreml::MLFeatureValue(filled({1, 1, kWidth}, 0.5f))},
                                          {"h_in", coreml::MLFeatureValue(filled({2, 1, kWidth}, 0.1f))},
                                          {"c_in", coreml::MLFeatureValue(filled({2, 1, kWidth}, 0.2f))}});
  const double corePeak = coreml::bench::oneCorePeak();
  // An uncounted first prediction, so that the one-time set-up does not fall into the first block.
  model->prediction(in);
  // The helper runs the state loop and switches the way every 50 iterations, so a full round of
  // the three ways takes 150. A way that was not reached reports a mean of 0.
  const auto ways = ::bench::timeSharingWays(state, [&] { benchmark::DoNotOptimize(model->prediction(in)); });
  const double usual = ways.usual, shared = ways.shared, alone = ways.alone;
  // 2 * 2 * 2560 * 1280 = 13107200 operations. Only the matrix products are counted, not the
  // activations or the slicing and stacking around them.
  const double flops = 2.0 * 2 * (4 * kWidth) * (kWidth + kWidth);  // two layers of [4H, I + H] products
  // The time the products would take at one core's measured peak: at 100 GFLOP/s, about 131
  // microseconds. A step_over_bound of 1 would mean the step ran at that rate.
  const double bound = flops / (corePeak * 1e9);
  state.counters["us_per_step"] = usual * 1e6;
  state.counters["us_per_step_shared"] = shared * 1e6;
  state.counters["us_per_step_alone"] = alone * 1e6;
  state.counters["shared_over_alone"] = shared / alone;
  state.counters["usual_over_alone"] = usual / alone;
  state.counters["one_core_GFLOPs"] = corePeak;
  state.counters["arithmetic_bound_us"] = bound * 1e6;
  state.counters["step_over_bound"] = usual / bound;
  state.counters["shared_step_over_bound"] = shared / bound;
}

// Follows the block scheme of timeSharingWays, but over four fixed helper counts. Its static model
// is separate from the one in BM_LstmStep.
void BM_LstmStepHelpers(benchmark::State& state) {
  static auto model = load(lstmStep());
  coreml::MLDictionaryFeatureProvider in({{"x", coreml::MLFeatureValue(filled({1, 1, kWidth}, 0.5f))},
                                          {"h_in", coreml::MLFeatureValue(filled({2, 1, kWidth}, 0.1f))},
                                          {"c_in", coreml::MLFeatureValue(filled({2, 1, kWidth}, 0.2f))}});
  model->prediction(in);
  constexpr int kWays[] = {1, 3, 5, 7}, kCount = 4;
  double seconds[kCount] = {};
  std::int64_t runs[kCount] = {}, done = 0;
  for (auto _ : state) {
    // Blocks of 50 steps; the first of a block pays for posting helpers and is not counted.
    const bool first = done % 50 == 0;
    const int way = static_cast<int>(done++ / 50 % kCount);
    // Set ahead of the clock, so the call itself is not timed; the step that follows a change is
    // the one left out below.
    coreml::detail::setGemvHelpersForTesting(kWays[way]);
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(model->prediction(in));
    if (first) continue;
    seconds[way] += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    ++runs[way];
  }
  // Returns to -1, the value that leaves the choice to the runtime, so later benchmarks are not
  // held to the last count used here.
  coreml::detail::setGemvHelpersForTesting(-1);
  double mean[kCount];
  // The floor of 1 gives a mean of 0, not a division by zero, for a count that had no timed step.
  // The means need a loop of their own because the ratios below use mean[1] from the first pass
  // on.
  for (int w = 0; w < kCount; ++w) mean[w] = seconds[w] / static_cast<double>(std::max<std::int64_t>(runs[w], 1));
  for (int w = 0; w < kCount; ++w) {
    const std::string n = std::to_string(kWays[w]);
    state.counters["us_" + n + "_helpers"] = mean[w] * 1e6;
    // mean[1] belongs to kWays[1], the 3 helpers; reordering kWays would make the counter's name
    // wrong.
    state.counters[n + "_over_3"] = mean[w] / mean[1];
  }
}

void BM_Upsampler(benchmark::State& state) {
  MilBuilder b;
  b.input("mel", "fp32", {1, 512, kFrames});
  b.constString("to16", "fp16");
  // The input arrives as fp32 and is cast once, so both layers run on fp16 values and weights.
  b.op("cast", {{"fp16", {1, 512, kFrames}, "x16"}}, {{"dtype", "to16"}, {"x", "mel"}});
  struct Layer {
    std::int64_t cin, cout, stride;
  } layers[] = {{512, 256, 10}, {256, 128, 6}};
  std::string x = "x16";
  std::int64_t length = kFrames;
  double flops = 0;
  for (const auto& l : layers) {
    // A kernel of twice the stride with half a stride of padding at both ends makes the output
    // exactly stride times as long, given an even stride. For the first layer (100 - 1) * 10 + 20
    // - 5 - 5 = 1000.
    const std::int64_t k = 2 * l.stride, out = length * l.stride;
    // The stride serves as the name suffix, so layers added here need strides that differ from the
    // others.
    const std::string n = std::to_string(l.stride);
    const auto w = b.constant("w" + n, "fp16", {l.cin, l.cout, k}, seeded(static_cast<std::size_t>(l.cin * l.cout * k), 0.05, 9));
    b.op("conv_transpose", {{"fp16", {1, l.cout, out}, "up" + n}},
         {{"bias", b.constant("b" + n, "fp16", {l.cout}, seeded(static_cast<std::size_t>(l.cout), 0.1, 10))},
          {"dilations", b.constInts("d" + n, {1})}, {"groups", b.constInt("g" + n, 1)}, {"pad", b.constInts("p" + n, {l.stride / 2, l.stride / 2})},
          {"pad_type", b.constString("pt" + n, "custom")}, {"strides", b.constInts("s" + n, {l.stride})}, {"weight", w}, {"x", x}});
    // In a transposed convolution each input position is multiplied by the whole kernel, so this
    // uses the input length and must come before length is advanced. The layers add 0.52 and 0.79
    // GFLOP, 1.31 in total.
    flops += 2.0 * static_cast<double>(l.cin * l.cout * k * length);
    x = "up" + n;
    length = out;
  }
  b.constString("to32", "fp32");
  // By now length is 100 * 10 * 6 = 6000, and the 128 channels must match the last layer's cout.
  b.op("cast", {{"fp32", {1, 128, length}, "audio"}}, {{"dtype", "to32"}, {"x", x}});
  b.output("audio");
  static auto model = load(b);
  coreml::MLDictionaryFeatureProvider in({{"mel", coreml::MLFeatureValue(filled({1, 512, kFrames}, 1))}});
  // The peak is measured before and after the timed loop and averaged, to even out a change in
  // machine load during the run.
  const double peakBefore = coreml::bench::sgemmPeak();
  const double seconds = secondsPerPrediction(state, *model, in);
  const double peak = (peakBefore + coreml::bench::sgemmPeak()) / 2;
  state.counters["GFLOPs"] = flops / seconds / 1e9;
  state.counters["sgemm_peak_GFLOPs"] = peak;
  state.counters["fraction_of_sgemm_peak"] = flops / seconds / 1e9 / peak;
}

// A key-value cache [1, 8, 512, 64] passed through with one position replaced, the position
// read from an input; against copying the cache once in the same run.
void BM_CacheUpdate(benchmark::State& state) {
  // The row has the cache's shape except for an extent of 1 on axis 2, the position axis. It
  // doubles as the offset from begin to end in the add below.
  const Shape cache{1, 8, 512, 64}, row{1, 8, 1, 64};
  MilBuilder b;
  b.input("cache", "fp32", cache);
  b.input("row", "fp32", row);
  b.input("pos", "int32", {1});
  // Builds the start index at run time from the pos input. With pos 100, begin is {0, 0, 100, 0},
  // and adding the row's shape gives the end {1, 8, 101, 64}.
  b.op("concat", {{"int32", {4}, "begin"}}, {{"axis", b.constInt("ax", 0)}, {"interleave", b.constBool("il", false)},
                                             {"values", "(" + b.constInts("zz", {0, 0}) + ", pos, " + b.constInts("z", {0}) + ")"}});
  b.op("add", {{"int32", {4}, "end"}}, {{"x", "begin"}, {"y", b.constInts("extent", row)}});
  b.op("slice_update", {{"fp32", cache, "updated"}}, {{"begin", "begin"}, {"end", "end"}, {"update", "row"}, {"x", "cache"}});
  b.output("updated");
  static auto model = load(b);
  auto pos = std::make_shared<coreml::MLMultiArray>(Shape{1}, coreml::MLMultiArrayDataType::int32);
  static_cast<std::int32_t*>(pos->dataPointer())[0] = 100;
  auto c = filled(cache, 1);
  coreml::MLDictionaryFeatureProvider in({{"cache", coreml::MLFeatureValue(c)}, {"row", coreml::MLFeatureValue(filled(row, 2))},
                                          {"pos", coreml::MLFeatureValue(pos)}});
  std::vector<float> copy(static_cast<std::size_t>(c->count()));
  // A start value far above a real copy time, so the first measurement replaces it. The fastest of
  // 50 copies is kept, which drops those slowed by page faults or other load.
  double copySeconds = 1e9;
  for (int r = 0; r < 50; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    // The cache has 1 * 8 * 512 * 64 = 262144 floats of 4 bytes, so a copy moves 1 MiB.
    std::memcpy(copy.data(), c->dataPointer(), copy.size() * 4);
    benchmark::DoNotOptimize(copy.data());
    copySeconds = std::min(copySeconds, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  const double seconds = secondsPerPrediction(state, *model, in);
  state.counters["us_per_prediction"] = seconds * 1e6;
  state.counters["us_per_cache_copy"] = copySeconds * 1e6;
  // A value near 1 means a prediction costs about as much as copying the cache once.
  state.counters["copies_per_prediction"] = seconds / copySeconds;
}

// A stateful key-value cache [1, 8, 512, 64] (fp16, as decoders keep theirs) with one position
// written in place per prediction, the position read from an input, and the updated row
// returned: what a decoder step pays for its state, keeping what a failure would put back
// included.
void BM_StateUpdate(benchmark::State& state) {
  const Shape cache{1, 8, 512, 64}, row{1, 8, 1, 64};
  MilBuilder b;
  // Declared as state, not as an input, so the cache lives in the object from makeState and is not
  // among the features handed to a prediction.
  b.state("cache", "fp16", cache);
  b.input("row", "fp32", row);
  b.input("pos", "int32", {1});
  // The ops form a chain: read the state, replace one row, write the result back. The names old
  // and updated link them, so write_state stores the whole cache with just that row changed.
  b.op("read_state", {{"fp16", cache, "old"}}, {{"input", "cache"}});
  b.op("concat", {{"int32", {4}, "begin"}}, {{"axis", b.constInt("ax", 0)}, {"interleave", b.constBool("il", false)},
                                             {"values", "(" + b.constInts("zz", {0, 0}) + ", pos, " + b.constInts("z", {0}) + ")"}});
  b.op("add", {{"int32", {4}, "end"}}, {{"x", "begin"}, {"y", b.constInts("extent", row)}});
  b.op("slice_update", {{"fp16", cache, "updated"}}, {{"begin", "begin"}, {"end", "end"}, {"update", "row"}, {"x", "old"}});
  b.op("write_state", {}, {{"data", "updated"}, {"input", "cache"}});
  // The returned y is the row plus 1, computed from the input and not read back from the cache.
  b.op("add", {{"fp32", row, "y"}}, {{"x", "row"}, {"y", b.constFloat("one", 1.0)}});
  b.output("y");
  static auto model = load(b);
  // One state object serves the warm-up and the timed loop, so the predictions keep updating the
  // same cache.
  auto kv = model->makeState();
  auto pos = std::make_shared<coreml::MLMultiArray>(Shape{1}, coreml::MLMultiArrayDataType::int32);
  coreml::MLDictionaryFeatureProvider in({{"row", coreml::MLFeatureValue(filled(row, 2))}, {"pos", coreml::MLFeatureValue(pos)}});
  std::int32_t next = 0;
  model->prediction(in, *kv);  // warm-up
  double seconds = 0;
  for (auto _ : state) {
    // The position moves on before the clock starts, so successive predictions write different
    // rows.
    static_cast<std::int32_t*>(pos->dataPointer())[0] = next;
    // 512 is the cache's extent on axis 2. After position 511, whose slice ends exactly at 512,
    // the next one is 0 again, which keeps the slice in range however many iterations run.
    next = (next + 1) % 512;
    const auto t0 = std::chrono::steady_clock::now();
    auto out = model->prediction(in, *kv);
    benchmark::DoNotOptimize(out);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  state.counters["us_per_prediction"] = seconds / static_cast<double>(state.iterations()) * 1e6;
}

}  // namespace

// Wall time is used in these registrations because predictions may share work with other threads,
// which the main thread's CPU time would miss.
BENCHMARK(BM_StateUpdate)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_CacheUpdate)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_OneOpPrediction)->Unit(benchmark::kMicrosecond)->UseRealTime();
// The library's time column for the two LSTM benchmarks averages over the ways taken in turn; the
// counters give the time of each way.
BENCHMARK(BM_LstmStep)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_LstmStepHelpers)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_Upsampler)->Unit(benchmark::kMillisecond)->UseRealTime();
