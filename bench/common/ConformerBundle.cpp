/*
 * Emits Core ML programs for speech models as a chain of operations, where each step returns the
 * name of its result and the next step takes that name as input. One function writes and saves a
 * complete log-mel preprocessor with computed weights; the other two add the subsampling and the
 * conformer body to a program that the caller finishes and saves. Constants declared straight on
 * the builder keep their literal names for the whole program, so a name must not be declared
 * twice, while names from MilProgram are numbered. Random weights come from one running state, so
 * changing the order of calls changes their values.
 */
#include "bench/common/ConformerBundle.h"

#include <algorithm>

namespace kelmora::bench {

namespace {
constexpr std::int64_t kSamples = kBundleSamples, kMelFrames = kLogMelFrames, kMel = kLogMelBins, kFrames = kEncoderFrames;
// kBins is kFft / 2 + 1, the distinct frequencies of a real 512-point transform. kKernel must stay
// odd for the padding of kKernel / 2 on both sides to keep the sequence length.
constexpr std::int64_t kFft = 512, kBins = 257, kHop = 160, kHeads = 8, kKernel = 9, kSub = 256;
}  // namespace

void writeLogMelPreprocessor(const std::filesystem::path& bundle, const std::string& audioName,
                             const std::string& melName) {
  MilProgram p(0);  // no random weights: the DFT basis and the mel bank are computed
  auto& b = p.builder();
  b.input(audioName, "fp32", {1, kSamples});
  b.input("audio_length", "int32", {1});
  b.constString("to16", "fp16");
  const auto x16 = p.op("cast", {1, kSamples}, {{"dtype", "to16"}, {"x", audioName}});
  // The convolution wants a channel axis, so the audio becomes one channel of kSamples.
  const auto x3 = p.op("reshape", {1, 1, kSamples}, {{"shape", b.constInts("s3", {1, 1, kSamples})}, {"x", x16}});
  // Hann-windowed DFT basis: rows 0 ... 256 cosine, 257 ... 513 sine.
  std::vector<double> basis(static_cast<std::size_t>(2 * kBins * kFft));
  constexpr double pi = 3.14159265358979323846;
  for (std::int64_t k = 0; k < kBins; ++k)
    for (std::int64_t n = 0; n < kFft; ++n) {
      // The window is 0 at n = 0 and reaches 1 at n = 256.
      const double w = 0.5 - 0.5 * std::cos(2 * pi * double(n) / double(kFft));
      basis[std::size_t(k * kFft + n)] = w * std::cos(2 * pi * double(k * n) / double(kFft));
      // The sine rows start after all 257 cosine rows, so frequency 1 is in rows 1 and 258. The
      // split below relies on this layout.
      basis[std::size_t((kBins + k) * kFft + n)] = -w * std::sin(2 * pi * double(k * n) / double(kFft));
    }
  const auto dft = p.tensor("dft", {2 * kBins, 1, kFft}, basis);
  // Padding by 256 on both sides gives (240000 + 512 - 512) / 160 + 1 = 1501 frames, which is
  // kMelFrames.
  const auto spectrum = p.op("conv", {1, 2 * kBins, kMelFrames},
                             {{"dilations", b.constInts("d1", {1})}, {"groups", b.constInt("g1", 1)},
                              {"pad", b.constInts("pad", {kFft / 2, kFft / 2})}, {"pad_type", b.constString("custom", "custom")},
                              {"strides", b.constInts("hop", {kHop})}, {"weight", dft}, {"x", x3}});
  const std::string re = p.name("re"), im = p.name("im");
  // Cuts the 514 channels in the middle: the first 257 are the cosine part, the rest the sine
  // part. The names are made beforehand because p.op returns only a single result.
  b.op("split", {{"fp16", {1, kBins, kMelFrames}, re}, {"fp16", {1, kBins, kMelFrames}, im}},
       {{"axis", b.constInt("ax1", 1)}, {"num_splits", b.constInt("two", 2)}, {"x", spectrum}});
  const auto power = p.op("add", {1, kBins, kMelFrames},
                          {{"x", p.op("square", {1, kBins, kMelFrames}, {{"x", re}})},
                           {"y", p.op("square", {1, kBins, kMelFrames}, {{"x", im}})}});
  std::vector<double> melBank(static_cast<std::size_t>(kMel * kBins));
  for (std::int64_t m = 0; m < kMel; ++m)  // triangular filters evenly over the bins
    for (std::int64_t k = 0; k < kBins; ++k) {
      // Centres lie 257 / 129, about 1.99 bins apart, and a triangle falls to zero 2 bins from its
      // centre, so neighbours overlap. Filter 0 is centred near 1.99 and weighs bins 0 to 3 by
      // about 0.00, 0.50, 1.00 and 0.50.
      const double centre = double(m + 1) * double(kBins) / double(kMel + 1);
      melBank[std::size_t(m * kBins + k)] = std::max(0.0, 1.0 - std::abs(double(k) - centre) / 2.0);
    }
  const auto mel = p.op("matmul", {1, kMel, kMelFrames},
                        {{"transpose_x", b.constBool("fx", false)}, {"transpose_y", b.constBool("fy", false)},
                         {"x", p.tensor("mel_bank", {kMel, kBins}, melBank)}, {"y", power}});
  // Keeps the logarithm finite: digital silence gives about -11.5 instead of minus infinity.
  const auto floored = p.op("add", {1, kMel, kMelFrames}, {{"x", mel}, {"y", b.constFloat("floor", 1e-5, "fp16")}});
  const auto logMel = p.op("log", {1, kMel, kMelFrames}, {{"x", floored}});
  b.constString("to32", "fp32");
  // The result takes melName itself, not a numbered name, because the output is declared under it.
  b.op("cast", {{"fp32", {1, kMel, kMelFrames}, melName}}, {{"dtype", "to32"}, {"x", logMel}});
  b.constant("hop_size", "int32", {1}, {double(kHop)});
  // Frames are audio_length / 160 rounded down, plus one: 240000 samples give 1501 and 1600 give
  // 11. The mel tensor itself has 1501 frames whatever the length.
  b.op("floor_div", {{"int32", {1}, "frames_m1"}}, {{"x", "audio_length"}, {"y", "hop_size"}});
  b.constant("one", "int32", {1}, {1.0});
  b.op("add", {{"int32", {1}, "mel_length"}}, {{"x", "frames_m1"}, {"y", "one"}});
  b.output(melName);
  b.output("mel_length");
  b.save(bundle);
}

std::string subsampleLogMel(MilProgram& p, const std::string& image, std::int64_t melFrames, const RandomWeight& weight) {
  auto& b = p.builder();
  const auto s2 = b.constInts("s2", {2, 2}), s11 = b.constInts("s11", {1, 1}), d11 = b.constInts("d11", {1, 1});
  const auto pad1 = b.constInts("pad1", {1, 1, 1, 1}), pad0 = b.constInts("pad0", {0, 0, 0, 0});
  const auto custom = b.constString("custom", "custom");
  const auto g1 = b.constInt("g1", 1), gSub = b.constInt("gsub", kSub);
  auto conv2d = [&](const std::string& x, const Shape& out, const Shape& w, const std::string& groups,
                    const std::string& strides, const std::string& pad) {
    // w is [out channels, in channels per group, height, width], so this is one over the root of
    // the inputs per output value: 1/3 for the 3x3 kernels with one input channel, 1/16 for the
    // 256-channel pointwise ones. It keeps activations from growing layer by layer.
    const double scale = 1.0 / std::sqrt(double(w[1] * w[2] * w[3]));
    return p.op("conv", out, {{"bias", p.filled("cb", out[1], 0.0)}, {"dilations", d11}, {"groups", groups}, {"pad", pad},
                              {"pad_type", custom}, {"strides", strides},
                              {"weight", weight ? weight(w, scale) : p.random("cw", w, scale)}, {"x", x}});
  };
  auto relu = [&](const std::string& x, const Shape& shape) { return p.op("relu", shape, {{"x", x}}); };
  // For 1501 mel frames the steps are 751, 376 and 188. These must agree with the stride-2, pad-1
  // convolutions below, as the shapes are written into the program.
  const std::int64_t t1 = (melFrames - 1) / 2 + 1, t2 = (t1 - 1) / 2 + 1, frames = subsampledFrames(melFrames);
  // The last dimensions 64, 32 and 16 are the halvings of 128 mel bins and do not follow a change
  // of kLogMelBins.
  const Shape a{1, kSub, t1, 64}, c{1, kSub, t2, 32}, e{1, kSub, frames, 16};
  auto h = relu(conv2d(image, a, {kSub, 1, 3, 3}, g1, s2, pad1), a);
  // The inner convolution filters each channel on its own and halves both axes; the outer 1x1 one
  // then mixes channels at stride 1. ReLU follows only the pair.
  h = relu(conv2d(conv2d(h, c, {kSub, 1, 3, 3}, gSub, s2, pad1), c, {kSub, kSub, 1, 1}, g1, s11, pad0), c);
  h = relu(conv2d(conv2d(h, e, {kSub, 1, 3, 3}, gSub, s2, pad1), e, {kSub, kSub, 1, 1}, g1, s11, pad0), e);
  // Time must come before channels, or the reshape would flatten values of different frames
  // together. Each frame then holds 256 * 16 = 4096 values.
  h = p.op("transpose", {1, frames, kSub, 16}, {{"perm", b.constInts("p0213", {0, 2, 1, 3})}, {"x", h}});
  return p.op("reshape", {1, frames, kSub * 16}, {{"shape", b.constInts("flat", {1, frames, kSub * 16})}, {"x", h}});
}

std::string buildConformerEncoder(MilProgram& p, const std::string& melName, const ConformerEncoderSize& size) {
  const std::int64_t kWidth = size.width, kFeedForward = size.feedForward;
  auto& b = p.builder();
  b.input(melName, "fp32", {1, kMel, kMelFrames});
  b.input("mel_length", "int32", {1});
  b.constString("to16", "fp16");
  const auto m16 = p.op("cast", {1, kMel, kMelFrames}, {{"dtype", "to16"}, {"x", melName}});
  // Puts time on the image's height and mel bins on its width, the layout subsampleLogMel expects.
  const auto tf = p.op("transpose", {1, kMelFrames, kMel}, {{"perm", b.constInts("p021", {0, 2, 1})}, {"x", m16}});
  const auto image = p.op("reshape", {1, 1, kMelFrames, kMel}, {{"shape", b.constInts("img", {1, 1, kMelFrames, kMel})}, {"x", tf}});
  auto h = subsampleLogMel(p, image, kMelFrames);
  const std::string custom = "custom";  // declared by the subsampling
  const Shape seq{1, kFrames, kWidth};
  h = p.linear(h, seq, kSub * 16, kWidth);

  const auto axesLast = b.constInts("axes_last", {-1});
  const auto eps = b.constFloat("eps", 1e-5, "fp16"), half = b.constFloat("half", 0.5, "fp16");
  // The width must be a multiple of 8, since it is divided into equal heads. For width 1024 a head
  // has 128 values and the scale is about 0.088.
  const auto scale = b.constFloat("scale", 1.0 / std::sqrt(double(kWidth / kHeads)), "fp16");
  const auto headShape = b.constInts("heads", {1, kFrames, kHeads, kWidth / kHeads});
  const auto seqShape = b.constInts("seq", seq);
  // The suffix b keeps these names apart from p0213 and p021, already declared in this program.
  // Both permutations are their own inverse, so one constant serves the way there and back.
  const auto perm = b.constInts("p0213b", {0, 2, 1, 3}), permC = b.constInts("p021b", {0, 2, 1});
  const auto fX = b.constBool("fx", false), tY = b.constBool("ty", true), axm1 = b.constInt("axm1", -1);
  const Shape heads{1, kHeads, kFrames, kWidth / kHeads}, scores{1, kHeads, kFrames, kFrames};
  auto norm = [&](const std::string& x) {
    return p.op("layer_norm", seq, {{"axes", axesLast}, {"beta", p.filled("lb", kWidth, 0.0)}, {"epsilon", eps},
                                    {"gamma", p.filled("lg", kWidth, 1.0)}, {"x", x}});
  };
  auto add = [&](const std::string& x, const std::string& y) { return p.op("add", seq, {{"x", x}, {"y", y}}); };
  // Normalizes, widens, narrows again and adds half of the result to the input, so x must have the
  // shape seq.
  auto feedForward = [&](const std::string& x) {
    auto up = p.op("silu", {1, kFrames, kFeedForward}, {{"x", p.linear(norm(x), {1, kFrames, kFeedForward}, kWidth, kFeedForward)}});
    return add(x, p.op("mul", seq, {{"x", p.linear(up, seq, kFeedForward, kWidth)}, {"y", half}}));
  };
  auto split = [&](const std::string& x) {
    auto r = p.op("reshape", {1, kFrames, kHeads, kWidth / kHeads}, {{"shape", headShape}, {"x", x}});
    return p.op("transpose", heads, {{"perm", perm}, {"x", r}});
  };
  auto attention = [&](const std::string& x) {
    const auto n = norm(x);
    // Query, key and value share one normalized input but draw separate weights.
    const auto q = split(p.linear(n, seq, kWidth, kWidth)), k = split(p.linear(n, seq, kWidth, kWidth));
    const auto v = split(p.linear(n, seq, kWidth, kWidth));
    auto s = p.op("matmul", scores, {{"transpose_x", fX}, {"transpose_y", tY}, {"x", q}, {"y", k}});
    // Scaling comes before the softmax, which runs over the last axis so that each frame's weights
    // over all frames sum to 1.
    s = p.op("softmax", scores, {{"axis", axm1}, {"x", p.op("mul", scores, {{"x", s}, {"y", scale}})}});
    auto context = p.op("matmul", heads, {{"transpose_x", fX}, {"transpose_y", fX}, {"x", s}, {"y", v}});
    // Undoes the split: heads go back beside their values before the reshape joins them to the
    // full width.
    context = p.op("transpose", {1, kFrames, kHeads, kWidth / kHeads}, {{"perm", perm}, {"x", context}});
    context = p.op("reshape", seq, {{"shape", seqShape}, {"x", context}});
    return add(x, p.linear(context, seq, kWidth, kWidth));
  };
  // Padding 4 on both sides of a 9-tap kernel keeps 188 frames, which the residual addition needs.
  const auto d1 = b.constInts("d1", {1}), s1 = b.constInts("s1", {1}), padK = b.constInts("padk", {kKernel / 2, kKernel / 2});
  const auto gW = b.constInt("gw", kWidth);
  auto convModule = [&](const std::string& x) {
    // Projects to twice the width so that one half can gate the other through the sigmoid.
    const auto wide = p.linear(norm(x), {1, kFrames, 2 * kWidth}, kWidth, 2 * kWidth);
    const std::string value = p.name("glu_a"), gate = p.name("glu_g");
    // This runs once per block, so the constant gets a numbered name; a fixed one would be
    // declared again in the second block.
    b.op("split", {{"fp16", seq, value}, {"fp16", seq, gate}}, {{"axis", axm1}, {"num_splits", b.constInt(p.name("two"), 2)}, {"x", wide}});
    auto glu = p.op("mul", seq, {{"x", value}, {"y", p.op("sigmoid", seq, {{"x", gate}})}});
    // Convolution and batch norm take channels before time; the same permutation restores the
    // order after the activation.
    auto channels = p.op("transpose", {1, kWidth, kFrames}, {{"perm", permC}, {"x", glu}});
    auto dw = p.op("conv", {1, kWidth, kFrames}, {{"bias", p.filled("db", kWidth, 0.0)}, {"dilations", d1}, {"groups", gW},
                                                   {"pad", padK}, {"pad_type", custom}, {"strides", s1},
                                                   {"weight", p.random("dw", {kWidth, 1, kKernel}, 0.3)}, {"x", channels}});
    // With mean 0, variance 1, gamma 1 and beta 0 the values pass almost unchanged, but the
    // operation is still part of the program.
    auto bn = p.op("batch_norm", {1, kWidth, kFrames}, {{"beta", p.filled("bb", kWidth, 0.0)}, {"epsilon", eps},
                                                        {"gamma", p.filled("bg", kWidth, 1.0)}, {"mean", p.filled("bm", kWidth, 0.0)},
                                                        {"variance", p.filled("bv", kWidth, 1.0)}, {"x", dw}});
    auto act = p.op("transpose", seq, {{"perm", permC}, {"x", p.op("silu", {1, kWidth, kFrames}, {{"x", bn}})}});
    return add(x, p.linear(act, seq, kWidth, kWidth));
  };
  // Reads from the inside out: feed-forward, attention, convolution, feed-forward, norm. Each call
  // draws fresh weights, so blocks share none, and with zero blocks the projection is returned as
  // it is.
  for (std::int64_t block = 0; block < size.blocks; ++block) h = norm(feedForward(convModule(attention(feedForward(h)))));
  return h;
}

}  // namespace kelmora::bench
