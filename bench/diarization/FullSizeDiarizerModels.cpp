#include "bench/diarization/FullSizeDiarizerModels.h"

#include <cmath>
#include <random>
#include <vector>

#include "tools/coreml/BundleWriter.h"

namespace kelmora::bench {

namespace fs = std::filesystem;
using coreml::tools::Dialect;
using coreml::tools::MilBuilder;

namespace {

constexpr double pi = 3.14159265358979323846;
constexpr std::int64_t window = 160000;
constexpr std::int64_t segFrames = 589;

// Every MIL value gets a fresh name from one counter.
class Net {
 public:
  explicit Net(MilBuilder& b) : b_(b), rng_(20240611) {}
  MilBuilder& b() { return b_; }
  std::string name(const std::string& stem) { return stem + "_" + std::to_string(counter_++); }

  std::vector<double> random(std::size_t n, double scale) {
    std::normal_distribution<double> d(0.0, scale);
    std::vector<double> v(n);
    for (auto& x : v) x = d(rng_);
    return v;
  }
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

std::string pool3(Net& n, const std::string& x, std::int64_t channels, std::int64_t length, const std::string& poolingOp) {
  const std::int64_t out = length / 3;
  if (!poolingOp.empty()) {
    return n.op(poolingOp, {1, channels, out},
                {{"x", x}, {"kernel_sizes", n.ints({3})}, {"strides", n.ints({3})},
                 {"pad_type", n.b().constString(n.name("s"), "valid")}, {"ceil_mode", n.b().constBool(n.name("b"), false)}});
  }
  return n.op("slice_by_index", {1, channels, out},
              {{"x", x}, {"begin", n.ints({0, 0, 0})}, {"end", n.ints({1, channels, out * 3})}, {"stride", n.ints({1, 1, 3})}});
}

std::string normActivate(Net& n, const std::string& x, std::int64_t channels, std::int64_t length) {
  const auto normed = n.op("instance_norm", {1, channels, length},
                           {{"x", x}, {"gamma", n.values({channels}, std::vector<double>(std::size_t(channels), 1.0))},
                            {"beta", n.values({channels}, std::vector<double>(std::size_t(channels), 0.0))},
                            {"epsilon", n.scalar(1e-5)}});
  return n.op("leaky_relu", {1, channels, length}, {{"x", normed}, {"alpha", n.scalar(0.01)}});
}

void writeSegmentation(const fs::path& bundle, const std::string& poolingOp) {
  MilBuilder b(Dialect::program13, "ios18");
  Net n(b);
  b.input("audio", "fp32", {1, 1, window});
  // Band-pass filters: windowed cosines spread over 50 Hz to 7.6 kHz.
  std::vector<double> sinc;
  for (int f = 0; f < 80; ++f) {
    const double hz = 50.0 + 7550.0 * f / 79.0;
    for (int k = 0; k < 251; ++k) {
      const double hann = 0.5 - 0.5 * std::cos(2 * pi * k / 250.0);
      sinc.push_back(0.05 * hann * std::cos(2 * pi * hz * (k - 125) / 16000.0));
    }
  }
  std::int64_t length = (window - 251) / 10 + 1;  // 15975
  auto x = n.op("conv", {1, 80, length},
                {{"x", "audio"}, {"weight", n.values({80, 1, 251}, sinc)}, {"strides", n.ints({10})},
                 {"pad_type", b.constString(n.name("s"), "valid")}});
  x = n.op("abs", {1, 80, length}, {{"x", x}});
  x = pool3(n, x, 80, length, poolingOp);
  length /= 3;
  x = normActivate(n, x, 80, length);
  std::int64_t channels = 80;
  for (int layer = 0; layer < 2; ++layer) {
    length -= 4;
    x = n.op("conv", {1, 60, length},
             {{"x", x}, {"weight", n.weight({60, channels, 5}, std::sqrt(2.0 / double(channels * 5)))},
              {"bias", n.values({60}, std::vector<double>(60, 0.0))}});
    channels = 60;
    x = pool3(n, x, 60, length, poolingOp);
    length /= 3;
    x = normActivate(n, x, 60, length);
  }
  // [1, 60, 589] -> [589, 1, 60] for the recurrences.
  x = n.op("transpose", {segFrames, 1, 60}, {{"x", x}, {"perm", n.ints({2, 0, 1})}});
  std::int64_t input = 60;
  for (int layer = 0; layer < 4; ++layer) {
    const double s = 1.0 / std::sqrt(128.0);
    const auto out = n.name("lstm"), h = n.name("h"), c = n.name("c");
    b.op("lstm", {{"fp32", {segFrames, 1, 256}, out}, {"fp32", {1, 256}, h}, {"fp32", {1, 256}, c}},
         {{"x", x}, {"weight_ih", n.weight({512, input}, s)}, {"weight_hh", n.weight({512, 128}, s)},
          {"bias", n.values({512}, std::vector<double>(512, 0.0))}, {"weight_ih_back", n.weight({512, input}, s)},
          {"weight_hh_back", n.weight({512, 128}, s)}, {"bias_back", n.values({512}, std::vector<double>(512, 0.0))},
          {"direction", b.constString(n.name("s"), "bidirectional")},
          {"output_sequence", b.constBool(n.name("b"), true)}});
    x = out;
    input = 256;
  }
  x = n.op("transpose", {1, segFrames, 256}, {{"x", x}, {"perm", n.ints({1, 0, 2})}});
  for (int layer = 0; layer < 2; ++layer) {
    x = n.op("linear", {1, segFrames, 128},
             {{"x", x}, {"weight", n.weight({128, input}, std::sqrt(2.0 / double(input)))},
              {"bias", n.values({128}, std::vector<double>(128, 0.0))}});
    x = n.op("leaky_relu", {1, segFrames, 128}, {{"x", x}, {"alpha", n.scalar(0.01)}});
    input = 128;
  }
  x = n.op("linear", {1, segFrames, 7}, {{"x", x}, {"weight", n.weight({7, 128}, 0.1)}});
  b.op("softmax", {{"fp32", {1, segFrames, 7}, "segments"}}, {{"x", x}, {"axis", b.constInt("class_axis", 2)}});
  b.output("segments");
  b.save(bundle);
}

// ---- embedding ------------------------------------------------------------------------

constexpr std::int64_t fftLength = 400, hop = 160, bins = 201, melBands = 80;
constexpr std::int64_t fbankFrames = (window - fftLength) / hop + 1;  // 998

std::string conv2d(Net& n, const std::string& x, std::int64_t cin, std::int64_t cout, std::int64_t kernel,
                   std::int64_t stride, std::int64_t h, std::int64_t w, double gain) {
  const std::int64_t pad = kernel / 2;
  const std::int64_t oh = (h + 2 * pad - kernel) / stride + 1, ow = (w + 2 * pad - kernel) / stride + 1;
  // Batch norm folded into the convolution's weights and bias, as model conversion does.
  return n.op("conv", {3, cout, oh, ow},
              {{"x", x}, {"weight", n.weight({cout, cin, kernel, kernel}, gain * std::sqrt(2.0 / double(cin * kernel * kernel)))},
               {"bias", n.weight({cout}, 0.01)}, {"strides", n.ints({stride, stride})},
               {"pad_type", n.b().constString(n.name("s"), "custom")}, {"pad", n.ints({pad, pad, pad, pad})}});
}

std::string basicBlock(Net& n, const std::string& x, std::int64_t cin, std::int64_t cout, std::int64_t stride,
                       std::int64_t& h, std::int64_t& w) {
  const std::int64_t oh = (h - 1) / stride + 1, ow = (w - 1) / stride + 1;
  auto y = conv2d(n, x, cin, cout, 3, stride, h, w, 1.0);
  y = n.op("relu", {3, cout, oh, ow}, {{"x", y}});
  y = conv2d(n, y, cout, cout, 3, 1, oh, ow, 0.5);  // damped so random residual sums stay bounded
  std::string shortcut = x;
  if (stride != 1 || cin != cout) shortcut = conv2d(n, x, cin, cout, 1, stride, h, w, 1.0);
  h = oh;
  w = ow;
  const auto sum = n.op("add", {3, cout, oh, ow}, {{"x", y}, {"y", shortcut}});
  return n.op("relu", {3, cout, oh, ow}, {{"x", sum}});
}

void writeEmbedding(const fs::path& bundle) {
  MilBuilder b(Dialect::program13, "ios18");
  Net n(b);
  b.input("waveform", "fp32", {3, window});
  b.input("mask", "fp32", {3, segFrames});
  auto x = n.op("reshape", {3, 1, window}, {{"x", "waveform"}, {"shape", n.ints({3, 1, window})}});
  // Power spectrum by a windowed DFT as a strided convolution: cosines, then sines.
  std::vector<double> dft;
  for (int part = 0; part < 2; ++part)
    for (std::int64_t k = 0; k < bins; ++k)
      for (std::int64_t t = 0; t < fftLength; ++t) {
        const double hann = 0.5 - 0.5 * std::cos(2 * pi * double(t) / double(fftLength));
        const double angle = 2 * pi * double(k * t) / double(fftLength);
        dft.push_back(hann * (part == 0 ? std::cos(angle) : std::sin(angle)));
      }
  x = n.op("conv", {3, 2 * bins, fbankFrames},
           {{"x", x}, {"weight", n.values({2 * bins, 1, fftLength}, dft)}, {"strides", n.ints({hop})},
            {"pad_type", b.constString(n.name("s"), "valid")}});
  x = n.op("square", {3, 2 * bins, fbankFrames}, {{"x", x}});
  x = n.op("reshape", {3, 2, bins, fbankFrames}, {{"x", x}, {"shape", n.ints({3, 2, bins, fbankFrames})}});
  x = n.op("reduce_sum", {3, bins, fbankFrames},
           {{"x", x}, {"axes", n.ints({1})}, {"keep_dims", b.constBool(n.name("b"), false)}});
  x = n.op("transpose", {3, fbankFrames, bins}, {{"x", x}, {"perm", n.ints({0, 2, 1})}});
  // Triangular filters on a mel scale.
  auto mel = [](double hz) { return 2595.0 * std::log10(1.0 + hz / 700.0); };
  std::vector<double> filters(std::size_t(melBands * bins), 0.0);
  const double top = mel(8000.0);
  for (std::int64_t m = 0; m < melBands; ++m) {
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
  x = n.op("linear", {3, fbankFrames, melBands}, {{"x", x}, {"weight", n.values({melBands, bins}, filters)}});
  x = n.op("add", {3, fbankFrames, melBands}, {{"x", x}, {"y", n.scalar(1e-6)}});
  x = n.op("log", {3, fbankFrames, melBands}, {{"x", x}});
  const auto mean = n.op("reduce_mean", {3, 1, melBands},
                         {{"x", x}, {"axes", n.ints({1})}, {"keep_dims", b.constBool(n.name("b"), true)}});
  x = n.op("sub", {3, fbankFrames, melBands}, {{"x", x}, {"y", mean}});
  x = n.op("transpose", {3, melBands, fbankFrames}, {{"x", x}, {"perm", n.ints({0, 2, 1})}});
  x = n.op("reshape", {3, 1, melBands, fbankFrames}, {{"x", x}, {"shape", n.ints({3, 1, melBands, fbankFrames})}});

  std::int64_t h = melBands, w = fbankFrames;
  x = conv2d(n, x, 1, 32, 3, 1, h, w, 1.0);
  x = n.op("relu", {3, 32, h, w}, {{"x", x}});
  std::int64_t channels = 32;
  const std::int64_t widths[4] = {32, 64, 128, 256}, blocks[4] = {3, 4, 6, 3};
  for (int stage = 0; stage < 4; ++stage)
    for (std::int64_t k = 0; k < blocks[stage]; ++k) {
      x = basicBlock(n, x, channels, widths[stage], stage > 0 && k == 0 ? 2 : 1, h, w);
      channels = widths[stage];
    }
  // [3, 256, 10, 125] -> [3, 2560, 125]; pooled with the mask resampled to 125 frames.
  const std::int64_t features = channels * h, frames = w;
  x = n.op("reshape", {3, features, frames}, {{"x", x}, {"shape", n.ints({3, features, frames})}});
  std::vector<double> resample(std::size_t(frames * segFrames), 0.0);
  for (std::int64_t t = 0; t < frames; ++t) {
    const std::int64_t from = t * segFrames / frames, to = std::max(from + 1, (t + 1) * segFrames / frames);
    for (std::int64_t j = from; j < to; ++j) resample[std::size_t(t * segFrames + j)] = 1.0 / double(to - from);
  }
  auto weights = n.op("linear", {3, frames}, {{"x", "mask"}, {"weight", n.values({frames, segFrames}, resample)}});
  weights = n.op("reshape", {3, 1, frames}, {{"x", weights}, {"shape", n.ints({3, 1, frames})}});
  auto total = n.op("reduce_sum", {3, 1, 1}, {{"x", weights}, {"axes", n.ints({2})}, {"keep_dims", b.constBool(n.name("b"), true)}});
  total = n.op("add", {3, 1, 1}, {{"x", total}, {"y", n.scalar(1e-6)}});
  auto weighted = n.op("mul", {3, features, frames}, {{"x", x}, {"y", weights}});
  auto sum = n.op("reduce_sum", {3, features, 1}, {{"x", weighted}, {"axes", n.ints({2})}, {"keep_dims", b.constBool(n.name("b"), true)}});
  const auto average = n.op("real_div", {3, features, 1}, {{"x", sum}, {"y", total}});
  auto diff = n.op("sub", {3, features, frames}, {{"x", x}, {"y", average}});
  diff = n.op("square", {3, features, frames}, {{"x", diff}});
  diff = n.op("mul", {3, features, frames}, {{"x", diff}, {"y", weights}});
  auto var = n.op("reduce_sum", {3, features, 1}, {{"x", diff}, {"axes", n.ints({2})}, {"keep_dims", b.constBool(n.name("b"), true)}});
  var = n.op("real_div", {3, features, 1}, {{"x", var}, {"y", total}});
  var = n.op("add", {3, features, 1}, {{"x", var}, {"y", n.scalar(1e-5)}});
  const auto deviation = n.op("sqrt", {3, features, 1}, {{"x", var}});
  const auto pooled = n.name("pooled");
  b.op("concat", {{"fp32", {3, 2 * features, 1}, pooled}},
       {{"values", "(" + average + ", " + deviation + ")"}, {"axis", b.constInt(n.name("i"), 1)}});
  const auto flat = n.op("reshape", {3, 2 * features}, {{"x", pooled}, {"shape", n.ints({3, 2 * features})}});
  b.op("linear", {{"fp32", {3, 256}, "embedding"}},
       {{"x", flat}, {"weight", n.weight({256, 2 * features}, std::sqrt(1.0 / double(2 * features)))}});
  b.output("embedding");
  b.save(bundle);
}

double conv2dFlops(std::int64_t cin, std::int64_t cout, std::int64_t k, std::int64_t oh, std::int64_t ow) {
  return 2.0 * double(cin * cout * k * k) * double(oh * ow);
}

}  // namespace

void FullSizeDiarizerModels::write(const fs::path& folder, const std::string& poolingOp) {
  fs::create_directories(folder);
  writeSegmentation(folder / "pyannote_segmentation.mlmodelc", poolingOp);
  writeEmbedding(folder / "wespeaker_v2.mlmodelc");
}

double FullSizeDiarizerModels::segmentationFlops() {
  const double sincnet = 2.0 * 80 * 251 * 15975 + 2.0 * 60 * 80 * 5 * 5321 + 2.0 * 60 * 60 * 5 * 1769;
  // Per direction and frame: input and recurrent products of the four gates.
  const double lstm = 2.0 * 2 * segFrames * 512 * ((60 + 128) + 3 * (256 + 128));
  const double linear = 2.0 * segFrames * (256 * 128 + 128 * 128 + 128 * 7);
  return sincnet + lstm + linear;
}

double FullSizeDiarizerModels::embeddingFlops() {
  double f = 2.0 * 2 * bins * fftLength * fbankFrames + 2.0 * fbankFrames * bins * melBands;
  std::int64_t h = melBands, w = fbankFrames, channels = 32;
  f += conv2dFlops(1, 32, 3, h, w);
  const std::int64_t widths[4] = {32, 64, 128, 256}, blocks[4] = {3, 4, 6, 3};
  for (int stage = 0; stage < 4; ++stage)
    for (std::int64_t k = 0; k < blocks[stage]; ++k) {
      const std::int64_t stride = stage > 0 && k == 0 ? 2 : 1;
      const std::int64_t oh = (h - 1) / stride + 1, ow = (w - 1) / stride + 1;
      f += conv2dFlops(channels, widths[stage], 3, oh, ow) + conv2dFlops(widths[stage], widths[stage], 3, oh, ow);
      if (stride != 1 || channels != widths[stage]) f += conv2dFlops(channels, widths[stage], 1, oh, ow);
      h = oh;
      w = ow;
      channels = widths[stage];
    }
  f += 2.0 * double(2 * channels * h) * 256;
  return 3 * f;  // three rows per prediction
}

}  // namespace kelmora::bench
