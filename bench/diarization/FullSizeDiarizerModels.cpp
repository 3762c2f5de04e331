/*
 * Emits Core ML ML Program bundles filled with random weights and counts the floating-point work
 * of the same networks. Each bundle writer makes its own MilBuilder and a Net around it, declares
 * the inputs, then threads the name of the latest value through helpers that append operations and
 * return the next name; marking the output and saving come last. Shapes are worked out by hand
 * next to each operation, so a changed kernel, stride or window has to be carried through every
 * later shape. The flop counters repeat that arithmetic separately instead of reading a bundle,
 * and must be changed together with the writers.
 */
#include "bench/diarization/FullSizeDiarizerModels.h"

#include <cmath>
#include <fstream>
#include <random>
#include <vector>

#include "tools/coreml/BundleWriter.h"

namespace kelmora::bench {

namespace fs = std::filesystem;
using coreml::tools::Dialect;
using coreml::tools::MilBuilder;
using coreml::tools::SaveOptions;

namespace {

constexpr double pi = 3.14159265358979323846;
constexpr std::int64_t window = 160000;
// Must equal what writeSegmentation's length arithmetic ends on for this window. It is written by
// hand because the transposes, the mask inputs and the mask resampling all use it.
constexpr std::int64_t segFrames = 589;

// Every MIL value gets a fresh name from one counter.
class Net {
 public:
  // The fixed seed makes runs repeatable with the same standard library. Weights come from one
  // stream in call order, so adding or moving a random layer changes the weights of every layer
  // after it in that bundle.
  explicit Net(MilBuilder& b) : b_(b), rng_(20240611) {}
  MilBuilder& b() { return b_; }
  std::string name(const std::string& stem) { return stem + "_" + std::to_string(counter_++); }

  // The distribution is made anew on each call, so the values depend only on the generator's
  // state, with nothing carried over from an earlier call.
  std::vector<double> random(std::size_t n, double scale) {
    std::normal_distribution<double> d(0.0, scale);
    std::vector<double> v(n);
    for (auto& x : v) x = d(rng_);
    return v;
  }
  // Scale is the standard deviation of the draws. The shape needs fixed, non-negative sizes, since
  // their product is the number of values; a batch of -1 belongs only in the shapes of computed
  // values.
  std::string weight(const std::vector<std::int64_t>& shape, double scale) {
    std::size_t n = 1;
    for (auto d : shape) n *= static_cast<std::size_t>(d);
    return b_.constant(name("w"), "fp32", shape, random(n, scale));
  }
  std::string values(const std::vector<std::int64_t>& shape, const std::vector<double>& v) {
    return b_.constant(name("c"), "fp32", shape, v);
  }
  std::string ints(const std::vector<std::int64_t>& v) { return b_.constInts(name("i"), v); }
  std::string scalar(double v) { return b_.constFloat(name("f"), v); }

  // Returns the name of the new value so that calls can be chained. Constants made inside the
  // argument list are emitted before the operation itself, because arguments are evaluated before
  // this body runs. Values that need a set name, or operations with several results, go to the
  // builder directly.
  std::string op(const std::string& type, const std::vector<std::int64_t>& shape,
                 const std::vector<std::pair<std::string, std::string>>& args, const std::string& dtype = "fp32") {
    const auto out = name(type);
    b_.op(type, {{dtype, shape, out}}, args);
    return out;
  }

 private:
  MilBuilder& b_;
  std::mt19937_64 rng_;
  int counter_ = 0;
};

// ---- segmentation ---------------------------------------------------------------------

// `batch` is the leading dimension of every value: a fixed count, or -1 for a declared range.
std::string pool3(Net& n, const std::string& x, std::int64_t batch, std::int64_t channels, std::int64_t length,
                  const std::string& poolingOp) {
  // Rounds down, so one or two leftover frames are dropped: 5321 gives 1773. The pooling branch
  // matches this with valid padding and ceil_mode off.
  const std::int64_t out = length / 3;
  if (!poolingOp.empty()) {
    return n.op(poolingOp, {batch, channels, out},
                {{"x", x}, {"kernel_sizes", n.ints({3})}, {"strides", n.ints({3})},
                 {"pad_type", n.b().constString(n.name("s"), "valid")}, {"ceil_mode", n.b().constBool(n.name("b"), false)}});
  }
  // Ending at out * 3 instead of length keeps the count equal to the pooled one: for 5321 frames
  // it stops at 5319 and takes 1773, where running to the end would take 1774. The end also holds
  // the batch as an index, so this branch needs a fixed batch; the ranged bundle uses max_pool.
  return n.op("slice_by_index", {batch, channels, out},
              {{"x", x}, {"begin", n.ints({0, 0, 0})}, {"end", n.ints({batch, channels, out * 3})}, {"stride", n.ints({1, 1, 3})}});
}

// Gamma of one and beta of zero leave plain normalisation of each channel over time. These
// constants draw nothing from the random stream.
std::string normActivate(Net& n, const std::string& x, std::int64_t batch, std::int64_t channels, std::int64_t length) {
  const auto normed = n.op("instance_norm", {batch, channels, length},
                           {{"x", x}, {"gamma", n.values({channels}, std::vector<double>(std::size_t(channels), 1.0))},
                            {"beta", n.values({channels}, std::vector<double>(std::size_t(channels), 0.0))},
                            {"epsilon", n.scalar(1e-5)}});
  return n.op("leaky_relu", {batch, channels, length}, {{"x", normed}, {"alpha", n.scalar(0.01)}});
}

// "audio" [batch, 1, 160000] -> `output` [batch, 589, 7]; `classBias` is added to the last
// layer's seven outputs.
void writeSegmentation(const fs::path& bundle, const std::string& poolingOp, std::int64_t batch, bool softmax,
                       const std::vector<double>& classBias, const SaveOptions& options) {
  MilBuilder b(Dialect::program13, "ios18");
  Net n(b);
  b.input("audio", "fp32", {batch, 1, window});
  // Band-pass filters: windowed cosines spread over 50 Hz to 7.6 kHz.
  std::vector<double> sinc;
  for (int f = 0; f < 80; ++f) {
    const double hz = 50.0 + 7550.0 * f / 79.0;
    for (int k = 0; k < 251; ++k) {
      const double hann = 0.5 - 0.5 * std::cos(2 * pi * k / 250.0);
      // The cosine is centred on tap 125, making each filter symmetric. Filters are the outer loop
      // and taps the inner one, which is the order the [80, 1, 251] weight needs.
      sinc.push_back(0.05 * hann * std::cos(2 * pi * hz * (k - 125) / 16000.0));
    }
  }
  std::int64_t length = (window - 251) / 10 + 1;  // 15975
  auto x = n.op("conv", {batch, 80, length},
                {{"x", "audio"}, {"weight", n.values({80, 1, 251}, sinc)}, {"strides", n.ints({10})},
                 {"pad_type", b.constString(n.name("s"), "valid")}});
  x = n.op("abs", {batch, 80, length}, {{"x", x}});
  x = pool3(n, x, batch, 80, length, poolingOp);
  length /= 3;
  x = normActivate(n, x, batch, 80, length);
  std::int64_t channels = 80;
  for (int layer = 0; layer < 2; ++layer) {
    // An unpadded 5-tap convolution loses four frames. The whole chain is 15975 / 3 = 5325, then
    // 5321 / 3 = 1773, then 1769 / 3 = 589, which is segFrames.
    length -= 4;
    x = n.op("conv", {batch, 60, length},
             {{"x", x}, {"weight", n.weight({60, channels, 5}, std::sqrt(2.0 / double(channels * 5)))},
              {"bias", n.values({60}, std::vector<double>(60, 0.0))}});
    channels = 60;
    x = pool3(n, x, batch, 60, length, poolingOp);
    length /= 3;
    x = normActivate(n, x, batch, 60, length);
  }
  // [batch, 60, 589] -> [589, batch, 60] for the recurrences.
  x = n.op("transpose", {segFrames, batch, 60}, {{"x", x}, {"perm", n.ints({2, 0, 1})}});
  std::int64_t input = 60;
  for (int layer = 0; layer < 4; ++layer) {
    const double s = 1.0 / std::sqrt(128.0);
    const auto out = n.name("lstm"), h = n.name("h"), c = n.name("c");
    // Weight matrices have 512 rows because four gates of 128 units are stacked in one matrix. The
    // two directions are joined in the output, giving 256 features, which is why input becomes 256
    // after the first layer. The final states h and c are declared because the operation has three
    // results, though only the sequence is used.
    b.op("lstm", {{"fp32", {segFrames, batch, 256}, out}, {"fp32", {batch, 256}, h}, {"fp32", {batch, 256}, c}},
         {{"x", x}, {"weight_ih", n.weight({512, input}, s)}, {"weight_hh", n.weight({512, 128}, s)},
          {"bias", n.values({512}, std::vector<double>(512, 0.0))}, {"weight_ih_back", n.weight({512, input}, s)},
          {"weight_hh_back", n.weight({512, 128}, s)}, {"bias_back", n.values({512}, std::vector<double>(512, 0.0))},
          {"direction", b.constString(n.name("s"), "bidirectional")},
          {"output_sequence", b.constBool(n.name("b"), true)}});
    x = out;
    input = 256;
  }
  x = n.op("transpose", {batch, segFrames, 256}, {{"x", x}, {"perm", n.ints({1, 0, 2})}});
  for (int layer = 0; layer < 2; ++layer) {
    x = n.op("linear", {batch, segFrames, 128},
             {{"x", x}, {"weight", n.weight({128, input}, std::sqrt(2.0 / double(input)))},
              {"bias", n.values({128}, std::vector<double>(128, 0.0))}});
    x = n.op("leaky_relu", {batch, segFrames, 128}, {{"x", x}, {"alpha", n.scalar(0.01)}});
    input = 128;
  }
  // Only the logits form has a bias, so classBias must hold seven values here and is not read when
  // softmax is set.
  if (!softmax) {
    b.op("linear", {{"fp32", {batch, segFrames, 7}, "segments"}},
         {{"x", x}, {"weight", n.weight({7, 128}, 0.1)}, {"bias", n.values({7}, classBias)}});
  } else {
    x = n.op("linear", {batch, segFrames, 7}, {{"x", x}, {"weight", n.weight({7, 128}, 0.1)}});
    b.op("softmax", {{"fp32", {batch, segFrames, 7}, "segments"}}, {{"x", x}, {"axis", b.constInt("class_axis", 2)}});
  }
  b.output("segments");
  b.save(bundle, options);
}

// ---- embedding ------------------------------------------------------------------------

constexpr std::int64_t fftLength = 400, hop = 160, bins = 201, melBands = 80;
// (160000 - 400) / 160 is 997.5, rounded down to 997, plus the first frame. Samples after the last
// whole hop are not covered.
constexpr std::int64_t fbankFrames = (window - fftLength) / hop + 1;  // 998
const std::int64_t resnetWidths[4] = {32, 64, 128, 256}, resnetBlocks[4] = {3, 4, 6, 3};

std::string conv2d(Net& n, const std::string& x, std::int64_t batch, std::int64_t cin, std::int64_t cout,
                   std::int64_t kernel, std::int64_t stride, std::int64_t h, std::int64_t w, double gain) {
  // For odd kernels this padding makes the output size (h - 1) / stride + 1 whatever the kernel: a
  // height of 80 at stride 2 gives 40 with kernel 3 as well as with kernel 1. basicBlock relies on
  // this to add its two paths.
  const std::int64_t pad = kernel / 2;
  const std::int64_t oh = (h + 2 * pad - kernel) / stride + 1, ow = (w + 2 * pad - kernel) / stride + 1;
  // Batch norm folded into the convolution's weights and bias, as model conversion does.
  return n.op("conv", {batch, cout, oh, ow},
              {{"x", x}, {"weight", n.weight({cout, cin, kernel, kernel}, gain * std::sqrt(2.0 / double(cin * kernel * kernel)))},
               {"bias", n.weight({cout}, 0.01)}, {"strides", n.ints({stride, stride})},
               {"pad_type", n.b().constString(n.name("s"), "custom")}, {"pad", n.ints({pad, pad, pad, pad})}});
}

std::string basicBlock(Net& n, const std::string& x, std::int64_t batch, std::int64_t cin, std::int64_t cout,
                       std::int64_t stride, std::int64_t& h, std::int64_t& w) {
  const std::int64_t oh = (h - 1) / stride + 1, ow = (w - 1) / stride + 1;
  auto y = conv2d(n, x, batch, cin, cout, 3, stride, h, w, 1.0);
  y = n.op("relu", {batch, cout, oh, ow}, {{"x", y}});
  y = conv2d(n, y, batch, cout, cout, 3, 1, oh, ow, 0.5);  // damped so random residual sums stay bounded
  std::string shortcut = x;
  // The input can be added unchanged only when its shape already matches. With the widths used
  // here that fails just in the first block of the last three stages, where a 1 x 1 convolution
  // changes both channels and size.
  if (stride != 1 || cin != cout) shortcut = conv2d(n, x, batch, cin, cout, 1, stride, h, w, 1.0);
  // The caller's sizes are updated only now because the shortcut convolution above still needs the
  // input size.
  h = oh;
  w = ow;
  const auto sum = n.op("add", {batch, cout, oh, ow}, {{"x", y}, {"y", shortcut}});
  return n.op("relu", {batch, cout, oh, ow}, {{"x", sum}});
}

// Samples `x` [batch, 1, 160000] -> mean-normalised log filter bank [batch, 998, 80]: a
// Hann-windowed 400-point DFT as a strided convolution, power, 80 triangular mel filters.
std::string logFilterBank(Net& n, std::string x, std::int64_t batch) {
  auto& b = n.b();
  std::vector<double> dft;  // cosines, then sines
  // The weight is filled part by part, then bin by bin, then tap by tap. The reshape to [batch, 2,
  // bins, frames] depends on all cosine rows coming before all sine rows; summing the squares over
  // that axis then gives the power of each bin.
  for (int part = 0; part < 2; ++part)
    for (std::int64_t k = 0; k < bins; ++k)
      for (std::int64_t t = 0; t < fftLength; ++t) {
        // Divides by the full length of 400, so the window is zero at the first sample but not at
        // the last, unlike the segmentation filters, whose window is zero at both ends.
        const double hann = 0.5 - 0.5 * std::cos(2 * pi * double(t) / double(fftLength));
        const double angle = 2 * pi * double(k * t) / double(fftLength);
        dft.push_back(hann * (part == 0 ? std::cos(angle) : std::sin(angle)));
      }
  x = n.op("conv", {batch, 2 * bins, fbankFrames},
           {{"x", x}, {"weight", n.values({2 * bins, 1, fftLength}, dft)}, {"strides", n.ints({hop})},
            {"pad_type", b.constString(n.name("s"), "valid")}});
  x = n.op("square", {batch, 2 * bins, fbankFrames}, {{"x", x}});
  x = n.op("reshape", {batch, 2, bins, fbankFrames}, {{"x", x}, {"shape", n.ints({batch, 2, bins, fbankFrames})}});
  x = n.op("reduce_sum", {batch, bins, fbankFrames},
           {{"x", x}, {"axes", n.ints({1})}, {"keep_dims", b.constBool(n.name("b"), false)}});
  x = n.op("transpose", {batch, fbankFrames, bins}, {{"x", x}, {"perm", n.ints({0, 2, 1})}});
  // Triangular filters on a mel scale.
  auto mel = [](double hz) { return 2595.0 * std::log10(1.0 + hz / 700.0); };
  std::vector<double> filters(std::size_t(melBands * bins), 0.0);
  const double top = mel(8000.0);
  for (std::int64_t m = 0; m < melBands; ++m) {
    // The edges are 82 evenly spaced mel points, about 35.1 mel apart, and neighbouring triangles
    // overlap by half. Bin 1 (40 Hz, about 62.6 mel) falls in two of them: filter 0 gets about
    // 0.21 and filter 1 about 0.79. A triangle is about 70.1 mel wide, more than the widest gap
    // between bins, so no filter is left without a bin.
    const double lo = top * double(m) / double(melBands + 1), mid = top * double(m + 1) / double(melBands + 1),
                 hi = top * double(m + 2) / double(melBands + 1);
    for (std::int64_t k = 0; k < bins; ++k) {
      const double v = mel(8000.0 * double(k) / double(bins - 1));
      double weight = 0;
      if (v > lo && v <= mid) weight = (v - lo) / (mid - lo);
      else if (v > mid && v < hi) weight = (hi - v) / (hi - mid);
      filters[std::size_t(m * bins + k)] = weight;
    }
  }
  x = n.op("linear", {batch, fbankFrames, melBands}, {{"x", x}, {"weight", n.values({melBands, bins}, filters)}});
  // Keeps the logarithm finite where a band has no energy, as in digital silence.
  x = n.op("add", {batch, fbankFrames, melBands}, {{"x", x}, {"y", n.scalar(1e-6)}});
  x = n.op("log", {batch, fbankFrames, melBands}, {{"x", x}});
  // Averages each band over the frames, so a constant gain on the input largely cancels out after
  // the logarithm.
  const auto mean = n.op("reduce_mean", {batch, 1, melBands},
                         {{"x", x}, {"axes", n.ints({1})}, {"keep_dims", b.constBool(n.name("b"), true)}});
  return n.op("sub", {batch, fbankFrames, melBands}, {{"x", x}, {"y", mean}});
}

// Filter bank `x` [batch, 998, 80] and frame weights `mask` [batch, 589] -> `output`
// [batch, 256]: ResNet34, the statistics pooled under the mask resampled to 125 frames, and
// the linear layer.
void resnetEmbedding(Net& n, std::string x, const std::string& mask, std::int64_t batch, const std::string& output) {
  auto& b = n.b();
  x = n.op("transpose", {batch, melBands, fbankFrames}, {{"x", x}, {"perm", n.ints({0, 2, 1})}});
  x = n.op("reshape", {batch, 1, melBands, fbankFrames}, {{"x", x}, {"shape", n.ints({batch, 1, melBands, fbankFrames})}});
  std::int64_t h = melBands, w = fbankFrames;
  x = conv2d(n, x, batch, 1, 32, 3, 1, h, w, 1.0);
  x = n.op("relu", {batch, 32, h, w}, {{"x", x}});
  std::int64_t channels = 32;
  for (int stage = 0; stage < 4; ++stage)
    for (std::int64_t k = 0; k < resnetBlocks[stage]; ++k) {
      // Passes h and w by reference, so each block starts from the size the last one left. The
      // three strided blocks take the height 80, 40, 20, 10 and the width 998, 499, 250, 125.
      x = basicBlock(n, x, batch, channels, resnetWidths[stage], stage > 0 && k == 0 ? 2 : 1, h, w);
      channels = resnetWidths[stage];
    }
  // [batch, 256, 10, 125] -> [batch, 2560, 125]; pooled with the mask resampled to 125 frames.
  const std::int64_t features = channels * h, frames = w;
  x = n.op("reshape", {batch, features, frames}, {{"x", x}, {"shape", n.ints({batch, features, frames})}});
  std::vector<double> resample(std::size_t(frames * segFrames), 0.0);
  for (std::int64_t t = 0; t < frames; ++t) {
    // Each row averages a run of mask frames, and the runs follow one another without gaps or
    // overlap. Row 0 covers frames 0 to 3 with 0.25 each, row 1 frames 4 to 8 with 0.2 each, and
    // row 124 ends at frame 588. Rows sum to one, so a mask of ones stays ones. The max keeps a
    // run from being empty if there were ever more output frames than mask frames.
    const std::int64_t from = t * segFrames / frames, to = std::max(from + 1, (t + 1) * segFrames / frames);
    for (std::int64_t j = from; j < to; ++j) resample[std::size_t(t * segFrames + j)] = 1.0 / double(to - from);
  }
  auto weights = n.op("linear", {batch, frames}, {{"x", mask}, {"weight", n.values({frames, segFrames}, resample)}});
  weights = n.op("reshape", {batch, 1, frames}, {{"x", weights}, {"shape", n.ints({batch, 1, frames})}});
  auto total = n.op("reduce_sum", {batch, 1, 1}, {{"x", weights}, {"axes", n.ints({2})}, {"keep_dims", b.constBool(n.name("b"), true)}});
  // With an all-zero mask the divisions below become 0 / 1e-6, so mean and variance are zero
  // instead of undefined.
  total = n.op("add", {batch, 1, 1}, {{"x", total}, {"y", n.scalar(1e-6)}});
  auto weighted = n.op("mul", {batch, features, frames}, {{"x", x}, {"y", weights}});
  auto sum = n.op("reduce_sum", {batch, features, 1}, {{"x", weighted}, {"axes", n.ints({2})}, {"keep_dims", b.constBool(n.name("b"), true)}});
  const auto average = n.op("real_div", {batch, features, 1}, {{"x", sum}, {"y", total}});
  // The variance is taken around the weighted mean and uses the same weights and total, so frames
  // with zero weight affect neither statistic.
  auto diff = n.op("sub", {batch, features, frames}, {{"x", x}, {"y", average}});
  diff = n.op("square", {batch, features, frames}, {{"x", diff}});
  diff = n.op("mul", {batch, features, frames}, {{"x", diff}, {"y", weights}});
  auto var = n.op("reduce_sum", {batch, features, 1}, {{"x", diff}, {"axes", n.ints({2})}, {"keep_dims", b.constBool(n.name("b"), true)}});
  var = n.op("real_div", {batch, features, 1}, {{"x", var}, {"y", total}});
  // Puts a floor under the square root: a feature that is constant over the weighted frames gets a
  // deviation of about 0.003.
  var = n.op("add", {batch, features, 1}, {{"x", var}, {"y", n.scalar(1e-5)}});
  const auto deviation = n.op("sqrt", {batch, features, 1}, {{"x", var}});
  const auto pooled = n.name("pooled");
  // Calls the builder directly because concat takes a tuple of value names, written here as text.
  // Joining on axis 1 puts the 2560 means before the 2560 deviations.
  b.op("concat", {{"fp32", {batch, 2 * features, 1}, pooled}},
       {{"values", "(" + average + ", " + deviation + ")"}, {"axis", b.constInt(n.name("i"), 1)}});
  const auto flat = n.op("reshape", {batch, 2 * features}, {{"x", pooled}, {"shape", n.ints({batch, 2 * features})}});
  b.op("linear", {{"fp32", {batch, 256}, output}},
       {{"x", flat}, {"weight", n.weight({256, 2 * features}, std::sqrt(1.0 / double(2 * features)))}});
}

void writeEmbedding(const fs::path& bundle) {
  MilBuilder b(Dialect::program13, "ios18");
  Net n(b);
  b.input("waveform", "fp32", {3, window});
  b.input("mask", "fp32", {3, segFrames});
  const auto x = n.op("reshape", {3, 1, window}, {{"x", "waveform"}, {"shape", n.ints({3, 1, window})}});
  // The filter bank uses computed constants only and draws no random weights, so the network after
  // it starts at the beginning of the random stream.
  resnetEmbedding(n, logFilterBank(n, x, 3), "mask", 3, "embedding");
  b.output("embedding");
  b.save(bundle);
}

// ---- the offline set ------------------------------------------------------------------

void writeOfflineFBank(const fs::path& bundle) {
  MilBuilder b(Dialect::program13, "ios18");
  Net n(b);
  b.input("audio", "fp32", {1, 1, window});
  const auto features = logFilterBank(n, "audio", 1);
  // The identity exists to give the result its public name, since logFilterBank returns a numbered
  // one.
  b.op("identity", {{"fp32", {1, fbankFrames, melBands}, "fbank_features"}}, {{"x", features}});
  b.output("fbank_features");
  b.save(bundle);
}

// Expects features already mean-normalised, as writeOfflineFBank produces them. Its random draws
// have the same order and shapes as in writeEmbedding, so both bundles get the same ResNet
// weights.
void writeOfflineEmbedding(const fs::path& bundle) {
  MilBuilder b(Dialect::program13, "ios18");
  Net n(b);
  b.input("fbank_features", "fp32", {1, fbankFrames, melBands});
  b.input("weights", "fp32", {1, segFrames});
  resnetEmbedding(n, "fbank_features", "weights", 1, "embedding");
  b.output("embedding");
  b.save(bundle);
}

// "embedding" [1-32, 256] -> "rho" [batch, 128]: centring, the 256 -> 128 projection, length
// normalisation to sqrt(128), and the 128 x 128 PLDA rotation.
void writeOfflinePldaRho(const fs::path& bundle) {
  MilBuilder b(Dialect::program13, "ios18");
  Net n(b);
  b.input("embedding", "fp32", {-1, 256});
  auto x = n.op("sub", {-1, 256}, {{"x", "embedding"}, {"y", n.weight({256}, 0.01)}});
  // A scale of 1/16 is one over the square root of the 256 inputs, which roughly keeps the size of
  // the values through the random projection.
  x = n.op("linear", {-1, 128}, {{"x", x}, {"weight", n.weight({128, 256}, 1.0 / 16.0)}});
  auto length = n.op("reduce_l2_norm", {-1, 1}, {{"x", x}, {"axes", n.ints({1})}, {"keep_dims", b.constBool(n.name("b"), true)}});
  // Avoids dividing zero by zero when a centred, projected row is all zeros; such a row stays
  // zero.
  length = n.op("add", {-1, 1}, {{"x", length}, {"y", n.scalar(1e-6)}});
  x = n.op("real_div", {-1, 128}, {{"x", x}, {"y", length}});
  x = n.op("mul", {-1, 128}, {{"x", x}, {"y", n.scalar(std::sqrt(128.0))}});
  // The matrix is random, so at this scale it keeps a row's length only on average.
  b.op("linear", {{"fp32", {-1, 128}, "rho"}}, {{"x", x}, {"weight", n.weight({128, 128}, 1.0 / std::sqrt(128.0))}});
  b.output("rho");
  SaveOptions options;
  // The key must match the declared input name. The -1 in the program's shapes leaves the batch
  // open, and this entry states its limits of 1 to 32 rows.
  options.inputSchemaExtras["embedding"] = {{"shapeRange", "[[1, 32], [256, 256]]"}};
  b.save(bundle, options);
}

// Takes the output size, not the input size, because each output position costs one pass over the
// kernel for each channel pair. Biases are not counted.
double conv2dFlops(std::int64_t cin, std::int64_t cout, std::int64_t k, std::int64_t oh, std::int64_t ow) {
  return 2.0 * double(cin * cout * k * k) * double(oh * ow);
}

}  // namespace

void FullSizeDiarizerModels::write(const fs::path& folder, const std::string& poolingOp) {
  fs::create_directories(folder);
  writeSegmentation(folder / "pyannote_segmentation.mlmodelc", poolingOp, 1, true, {}, {});
  writeEmbedding(folder / "wespeaker_v2.mlmodelc");
}

void FullSizeDiarizerModels::writeOffline(const fs::path& folder, const std::string& pldaParametersJson) {
  fs::create_directories(folder);
  // Local speakers 1 and 2 take turns frame by frame (classes 1 and 2 lead the others by
  // far, the random layers decide between them), so each full window yields two embeddings.
  SaveOptions batched;
  batched.inputSchemaExtras["audio"] = {{"shapeRange", "[[1, 32], [1, 1], [160000, 160000]]"}};
  // The biases put classes 1 and 2 eight above the other five before the random weights add their
  // share.
  writeSegmentation(folder / "Segmentation.mlmodelc", "max_pool", -1, false, {-4, 4, 4, -4, -4, -4, -4}, batched);
  writeOfflineFBank(folder / "FBank.mlmodelc");
  writeOfflineEmbedding(folder / "Embedding.mlmodelc");
  writeOfflinePldaRho(folder / "PldaRho.mlmodelc");
  std::ofstream(folder / "plda-parameters.json") << pldaParametersJson;
}

double FullSizeDiarizerModels::segmentationFlops() {
  // The frame counts 15975, 5321 and 1769 are the convolution output lengths from
  // writeSegmentation, entered as literals, so they must be updated by hand if the window or a
  // kernel changes.
  const double sincnet = 2.0 * 80 * 251 * 15975 + 2.0 * 60 * 80 * 5 * 5321 + 2.0 * 60 * 60 * 5 * 1769;
  // Per direction and frame: input and recurrent products of the four gates.
  const double lstm = 2.0 * 2 * segFrames * 512 * ((60 + 128) + 3 * (256 + 128));
  const double linear = 2.0 * segFrames * (256 * 128 + 128 * 128 + 128 * 7);
  return sincnet + lstm + linear;
}

double FullSizeDiarizerModels::filterBankFlops() {
  // The first term is the cosine and sine convolution, the second the mel matrix: about 321
  // million plus 32 million operations.
  return 2.0 * 2 * bins * fftLength * fbankFrames + 2.0 * fbankFrames * bins * melBands;
}

// Walks the same stages, strides and shortcut rule as resnetEmbedding and basicBlock, and has to
// stay in step with them. Activations, statistics pooling and the mask resampling are left out.
double FullSizeDiarizerModels::resnetFlops() {
  double f = 0;
  std::int64_t h = melBands, w = fbankFrames, channels = 32;
  f += conv2dFlops(1, 32, 3, h, w);
  for (int stage = 0; stage < 4; ++stage)
    for (std::int64_t k = 0; k < resnetBlocks[stage]; ++k) {
      const std::int64_t stride = stage > 0 && k == 0 ? 2 : 1;
      const std::int64_t oh = (h - 1) / stride + 1, ow = (w - 1) / stride + 1;
      f += conv2dFlops(channels, resnetWidths[stage], 3, oh, ow) +
           conv2dFlops(resnetWidths[stage], resnetWidths[stage], 3, oh, ow);
      if (stride != 1 || channels != resnetWidths[stage]) f += conv2dFlops(channels, resnetWidths[stage], 1, oh, ow);
      h = oh;
      w = ow;
      channels = resnetWidths[stage];
    }
  // The last linear layer reads mean and deviation for 256 channels at height 10, which is 5120
  // inputs to 256 outputs.
  return f + 2.0 * double(2 * channels * h) * 256;
}

double FullSizeDiarizerModels::embeddingFlops() {
  return 3 * (filterBankFlops() + resnetFlops());  // three rows per prediction
}

}  // namespace kelmora::bench
