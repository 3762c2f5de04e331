/*
 * Writes model bundles op by op with random weights: the whole graph from token ids to waveform,
 * its generator alone, or a single convolution. A Writer's helpers append ops to one shared
 * MilProgram, add the costly ones' work to one shared KokoroFlops, and return the name of the
 * result, which the next helper takes as its input. Shapes are passed in by the caller and not
 * read back from the graph, so each length must match what the previous op yields. The entry
 * points declare inputs, chain the helpers in fp16, cast the results to fp32, declare the outputs
 * and save, then return the tally.
 */
#include "bench/kokoro/KokoroFullSize.h"

#include <cmath>

#include "bench/common/ConformerBundle.h"

namespace kelmora::bench {

namespace {

constexpr double pi = 3.14159265358979323846;

// Holds references only, so the program and the tally must outlive it. Strings passed between
// helpers are names of values in the program, not data. Nested calls run before the call they
// feed, so an operand is written ahead of the op that names it. Activations, normalisations,
// additions and reshapes add nothing to the tally.
struct Writer {
  MilProgram& p;
  KokoroFlops& flops;

  coreml::tools::MilBuilder& b() { return p.builder(); }
  std::string op(const std::string& type, const Shape& shape, const std::vector<std::pair<std::string, std::string>>& args,
                 const std::string& dtype = "fp16") {
    return p.op(type, shape, args, dtype);
  }
  std::string ints(const std::vector<std::int64_t>& v) { return b().constInts(p.name("i"), v); }
  std::string scalarInt(std::int64_t v) { return b().constInt(p.name("n"), v); }
  std::string scalarHalf(double v) { return b().constFloat(p.name("c"), v, "fp16"); }
  std::string str(const std::string& v) { return b().constString(p.name("s"), v); }
  std::string boolean(bool v) { return b().constBool(p.name("f"), v); }

  std::string leaky(const std::string& x, const Shape& s) { return op("leaky_relu", s, {{"alpha", scalarHalf(0.1)}, {"x", x}}); }
  std::string transpose(const std::string& x, const Shape& s, const std::vector<std::int64_t>& perm) {
    return op("transpose", s, {{"perm", ints(perm)}, {"x", x}});
  }
  std::string reshape(const std::string& x, const Shape& s) { return op("reshape", s, {{"shape", ints(s)}, {"x", x}}); }
  std::string add(const std::string& x, const std::string& y, const Shape& s) { return op("add", s, {{"x", x}, {"y", y}}); }
  std::string mul(const std::string& x, const std::string& y, const Shape& s) { return op("mul", s, {{"x", x}, {"y", y}}); }

  // x [1, T, in] -> [1, T, out]
  std::string linear(const std::string& x, std::int64_t t, std::int64_t in, std::int64_t out) {
    // One multiply and one add for each weight at each of the t positions. The leading 2.0 makes
    // the whole product a double, so large shapes cannot overflow an integer.
    flops.total += 2.0 * t * in * out;
    return p.linear(x, {1, t, out}, in, out);
  }
  // Takes weight and bias by name, so that several calls can share one stored matrix; the work is
  // still counted at each call.
  std::string linearWith(const std::string& x, std::int64_t t, std::int64_t in, std::int64_t out, const std::string& w,
                         const std::string& bias) {
    flops.total += 2.0 * t * in * out;
    return op("linear", {1, t, out}, {{"bias", bias}, {"weight", w}, {"x", x}});
  }
  // x [1, cin, L] -> [1, cout, L'] with "custom" padding.
  std::string conv(const std::string& x, std::int64_t cin, std::int64_t cout, std::int64_t length, std::int64_t kernel,
                   std::int64_t dilation = 1, std::int64_t stride = 1, std::int64_t padBefore = -1, std::int64_t padAfter = -1) {
    // The distance from the first to the last input sample that one output reads: kernel 11 with
    // dilation 5 gives 50.
    const std::int64_t span = (kernel - 1) * dilation;
    // With no padding given, the pads add up to the span, so at stride 1 the output is as long as
    // the input: a span of 50 gives 25 and 25. Only padBefore is tested, so a caller passes both
    // pads or neither.
    if (padBefore < 0) padBefore = span / 2, padAfter = span - span / 2;
    // The declared shape has to agree with the pads and stride. For 600F samples with kernel 60,
    // stride 30 and pads of 15, (600F + 30 - 59 - 1) / 30 + 1 = 20F.
    const std::int64_t out = (length + padBefore + padAfter - span - 1) / stride + 1;
    // Counted per output sample, since each one reads cin * kernel inputs for each output channel.
    // The same amount goes into both sums, so convolution stays a part of total.
    flops.total += 2.0 * cin * cout * kernel * out;
    flops.convolution += 2.0 * cin * cout * kernel * out;
    return op("conv", {1, cout, out},
              {{"bias", p.filled("b", cout, 0.0)},
               {"dilations", ints({dilation})},
               {"groups", scalarInt(1)},
               {"pad", ints({padBefore, padAfter})},
               {"pad_type", str("custom")},
               {"strides", ints({stride})},
               {"weight", p.random("w", {cout, cin, kernel}, 1.0 / std::sqrt(double(cin * kernel)))},
               {"x", x}});
  }
  // An empty weight name means random weights; a caller with fixed coefficients passes the name of
  // its own tensor. The weight is laid out [cin, cout / groups, kernel], input channels first,
  // unlike in conv. Both channel counts must be divisible by groups.
  std::string convTranspose(const std::string& x, std::int64_t cin, std::int64_t cout, std::int64_t length, std::int64_t kernel,
                            std::int64_t stride, std::int64_t padBefore, std::int64_t padAfter, std::int64_t groups = 1,
                            const std::string& weight = "") {
    // For example, 2F samples with kernel 20, stride 10 and pads of 5 give (2F - 1) * 10 + 20 - 10
    // = 20F. The pads trim the output here instead of extending the input.
    const std::int64_t out = (length - 1) * stride + kernel - padBefore - padAfter;
    // Counted per input sample, not per output as in conv: each input sample is spread over kernel
    // outputs in cout / groups channels.
    flops.total += 2.0 * cin * (cout / groups) * kernel * length;
    flops.convolution += 2.0 * cin * (cout / groups) * kernel * length;
    return op("conv_transpose", {1, cout, out},
              {{"dilations", ints({1})},
               {"groups", scalarInt(groups)},
               {"pad", ints({padBefore, padAfter})},
               {"pad_type", str("custom")},
               {"strides", ints({stride})},
               {"weight", weight.empty() ? p.random("w", {cin, cout / groups, kernel}, 1.0 / std::sqrt(double(cin / groups * kernel)))
                                         : weight},
               {"x", x}});
  }
  // x [T, 1, in] -> [T, 1, 2 hidden]
  std::string bilstm(const std::string& x, std::int64_t t, std::int64_t in, std::int64_t hidden) {
    // Two operations per weight, two directions, four weight blocks (three gates and the cell
    // candidate), each reading the input and the previous hidden state.
    flops.total += 2.0 * 2 * t * 4 * hidden * (in + hidden);
    const std::string out = p.name("lstm");
    const double s = 1.0 / std::sqrt(double(hidden));
    // The op yields the sequence and the two final states. All three need names, but only the
    // sequence, with both directions side by side in 2 * hidden channels, is passed on.
    b().op("lstm", {{"fp16", {t, 1, 2 * hidden}, out}, {"fp16", {1, 2 * hidden}, out + "_h"}, {"fp16", {1, 2 * hidden}, out + "_c"}},
           {{"x", x},
            {"weight_ih", p.random("wih", {4 * hidden, in}, s)},
            {"weight_hh", p.random("whh", {4 * hidden, hidden}, s)},
            {"bias", p.filled("lb", 4 * hidden, 0.0)},
            {"weight_ih_back", p.random("wihb", {4 * hidden, in}, s)},
            {"weight_hh_back", p.random("whhb", {4 * hidden, hidden}, s)},
            {"bias_back", p.filled("lbb", 4 * hidden, 0.0)},
            {"direction", str("bidirectional")},
            {"output_sequence", boolean(true)},
            {"recurrent_activation", str("sigmoid")},
            {"cell_activation", str("tanh")},
            {"activation", str("tanh")}});
    return out;
  }
  // AdaIN over [1, C, L]: instance norm, then (1 + gamma) x + beta from the 128-wide style.
  std::string adain(const std::string& x, const std::string& style, std::int64_t c, std::int64_t length) {
    const std::string n = op("instance_norm", {1, c, length}, {{"epsilon", scalarHalf(1e-5)}, {"x", x}});
    // One projection yields both halves: channels 0 to C - 1 are gamma and C to 2C - 1 are beta.
    // The slices below have exclusive ends.
    const std::string gb = linear(style, 1, 128, 2 * c);  // [1, 1, 2C]
    const std::string g = op("slice_by_index", {1, 1, c}, {{"begin", ints({0, 0, 0})}, {"end", ints({1, 1, c})}, {"x", gb}});
    const std::string bt = op("slice_by_index", {1, 1, c}, {{"begin", ints({0, 0, c})}, {"end", ints({1, 1, 2 * c})}, {"x", gb}});
    // The offset of one makes a gamma of zero leave the normalised signal unscaled.
    const std::string g1 = op("add", {1, 1, c}, {{"x", g}, {"y", scalarHalf(1.0)}});
    // Moves the channels to axis 1, so that the [1, C, 1] factors broadcast over the length of x.
    const std::string gc = transpose(g1, {1, c, 1}, {0, 2, 1});
    const std::string bc = transpose(bt, {1, c, 1}, {0, 2, 1});
    return add(mul(n, gc, {1, c, length}), bc, {1, c, length});
  }
  // The generator's residual stack at one stage: three blocks (kernels 3, 7, 11), each with
  // dilations 1, 3, 5, averaged.
  std::string resblocks(const std::string& x, std::int64_t c, std::int64_t length) {
    std::string sum;
    for (std::int64_t k : {3, 7, 11}) {
      // Each kernel size starts again from the stage's input, so the three blocks run side by
      // side, not in sequence.
      std::string y = x;
      for (std::int64_t d : {1, 3, 5}) {
        // Default padding keeps the length in both convolutions, which the residual add below
        // relies on. One stage holds 3 * 3 * 2 = 18 convolutions.
        std::string t = conv(leaky(y, {1, c, length}), c, c, length, k, d);
        t = conv(leaky(t, {1, c, length}), c, c, length, k, 1);
        y = add(y, t, {1, c, length});
      }
      sum = sum.empty() ? y : add(sum, y, {1, c, length});
    }
    return mul(sum, scalarHalf(1.0 / 3.0), {1, c, length});
  }
  // The generator from the decoder's output d [1, 512, 2F] to the waveform [1, 1, 600F]: two
  // transposed-convolution upsamplings (x10, x6), each followed by the residual stack, with the
  // harmonic source (`source` [1, 9, 600F], none when empty) added after each, then the
  // magnitude and phase convolution and the inverse STFT.
  std::string generator(const std::string& d, std::int64_t f, const std::string& source) {
    // The factor 600 is the product of the steps: 2F at the input, x10, x6, and 5 samples per
    // frame in the inverse STFT. Changing a stride means changing this and the shapes below.
    const std::int64_t samples = 600 * f;
    std::string g = convTranspose(leaky(d, {1, 512, 2 * f}), 512, 256, 2 * f, 20, 10, 5, 5);  // [1, 256, 20F]
    // Stride 30 brings the source from 600F samples down to the 20F of this stage, so the two can
    // be added. The second source convolution uses stride 5 to reach 120F.
    if (!source.empty()) g = add(g, conv(source, 9, 256, samples, 60, 1, 30, 15, 15), {1, 256, 20 * f});
    g = resblocks(g, 256, 20 * f);
    g = convTranspose(leaky(g, {1, 256, 20 * f}), 256, 128, 20 * f, 12, 6, 3, 3);  // [1, 128, 120F]
    if (!source.empty()) g = add(g, conv(source, 9, 128, samples, 10, 1, 5, 2, 3), {1, 128, 120 * f});
    g = resblocks(g, 128, 120 * f);
    // 22 channels: 11 log magnitudes followed by 11 values that become phases. 11 is the number of
    // bins of a real 20-point DFT, 20 / 2 + 1.
    const std::string post = conv(leaky(g, {1, 128, 120 * f}), 128, 22, 120 * f, 7);
    const Shape half = {1, 11, 120 * f};
    // The exponential keeps the magnitudes positive.
    const std::string mag = op("exp", half, {{"x", op("slice_by_index", half, {{"begin", ints({0, 0, 0})},
                                                                                {"end", ints({1, 11, 120 * f})}, {"x", post}})}});
    // The sine bounds the phase to between -1 and 1 radian; the cosine and sine below then turn
    // magnitude and phase into real and imaginary parts.
    const std::string phase = op("sin", half, {{"x", op("slice_by_index", half, {{"begin", ints({0, 11, 0})},
                                                                                  {"end", ints({1, 22, 120 * f})}, {"x", post}})}});
    const std::string re = mul(mag, op("cos", half, {{"x", phase}}), half);
    const std::string im = mul(mag, op("sin", half, {{"x", phase}}), half);
    // Real parts go to channels 0 to 10 and imaginary parts to 11 to 21; the rows of the basis
    // below follow the same order.
    const std::string spectrum = op("concat", {1, 22, 120 * f}, {{"axis", scalarInt(1)}, {"interleave", boolean(false)},
                                                                 {"values", "(" + re + ", " + im + ")"}});
    // Inverse STFT: each frame's 11 bins through the windowed inverse DFT basis, overlap-added.
    std::vector<double> basis(22 * 20);
    for (int k = 0; k < 11; ++k)
      for (int n = 0; n < 20; ++n) {
        // A periodic Hann window, 0 at n = 0 and 1 at n = 10. Bins 1 to 9 count double because
        // their conjugate mirror bins are not stored; bins 0 and 10 have no mirror and count once.
        const double window = 0.5 - 0.5 * std::cos(2 * pi * n / 20), scale = (k == 0 || k == 10 ? 1.0 : 2.0) / 20;
        basis[static_cast<std::size_t>(k * 20 + n)] = window * scale * std::cos(2 * pi * k * n / 20);
        // The real part of (re + i im) e^(i w n) is re cos(w n) - im sin(w n), hence the minus
        // sign on the imaginary rows.
        basis[static_cast<std::size_t>((k + 11) * 20 + n)] = -window * scale * std::sin(2 * pi * k * n / 20);
      }
    // A stride of 5 overlaps four 20-sample frames. Trimming 7 and 8 samples gives (120F - 1) * 5
    // + 20 - 15 = 600F exactly. This transform is also counted as convolution work.
    return convTranspose(spectrum, 22, 1, 120 * f, 20, 5, 7, 8, 1, p.tensor("istft", {22, 1, 20}, basis));
  }
};

}  // namespace

// t is the fixed token count and frames the decoder length F. The waveform has 600 F samples: 200
// frames give 120,000, which is 5 s at 24 kHz. Input ids must be below the vocabulary size of 178,
// since they index the embedding tables. Without sourceNoise, neither the input nor the two source
// convolutions exist.
KokoroFlops writeFullSizeKokoro(const std::filesystem::path& bundle, std::int64_t t, std::int64_t frames, bool sourceNoise,
                                std::uint32_t seed) {
  KokoroFlops flops;
  MilProgram p(seed);
  Writer w{p, flops};
  auto& b = p.builder();
  const std::int64_t f = frames, samples = 600 * f, vocabulary = 178;
  b.input("input_ids", "int32", {1, t});
  b.input("attention_mask", "int32", {1, t});
  b.input("ref_s", "fp32", {1, 256});
  b.input("random_phases", "fp32", {1, 9});
  if (sourceNoise) b.input("source_noise", "fp16", {1, samples, 9});
  b.constString("to_half", "fp16");
  b.constString("to_float", "fp32");
  b.op("cast", {{"fp16", {1, 256}, "ref16"}}, {{"dtype", "to_half"}, {"x", "ref_s"}});
  // The style vector holds two halves of 128: the first steers the decoder, the second the prosody
  // predictor.
  const std::string styleDecoder = w.op("slice_by_index", {1, 1, 128}, {{"begin", w.ints({0, 0, 0})}, {"end", w.ints({1, 1, 128})},
                                                                       {"x", w.reshape("ref16", {1, 1, 256})}});
  const std::string styleProsody = w.op("slice_by_index", {1, 1, 128}, {{"begin", w.ints({0, 0, 128})}, {"end", w.ints({1, 1, 256})},
                                                                       {"x", w.reshape("ref16", {1, 1, 256})}});

  // Phoneme encoder: 12 layers sharing one set of weights.
  std::string h = w.op("gather", {1, t, 128}, {{"axis", w.scalarInt(0)}, {"indices", "input_ids"},
                                               {"x", p.random("emb", {vocabulary, 128}, 0.5)}});
  h = w.linear(h, t, 128, 768);
  // Created once, outside the loop, so that the 12 layers name the same tensors. The scales are
  // about 1 / sqrt(inputs): 1 / sqrt(768) = 0.036 and 1 / sqrt(2048) = 0.022.
  const std::string wq = p.random("wq", {768, 768}, 0.036), wk = p.random("wk", {768, 768}, 0.036),
                    wv = p.random("wv", {768, 768}, 0.036), wo = p.random("wo", {768, 768}, 0.036),
                    w1 = p.random("w1", {2048, 768}, 0.036), w2 = p.random("w2", {768, 2048}, 0.022);
  const std::string b768 = p.filled("b", 768, 0.0), b2048 = p.filled("b", 2048, 0.0);
  // Splits 768 channels into 12 heads of 64, then swaps heads and tokens. The reshape must come
  // first, so that each token's channels stay together.
  auto heads = [&](const std::string& x) { return w.transpose(w.reshape(x, {1, t, 12, 64}), {1, 12, t, 64}, {0, 2, 1, 3}); };
  for (int layer = 0; layer < 12; ++layer) {
    const std::string q = heads(w.linearWith(h, t, 768, 768, wq, b768)), k = heads(w.linearWith(h, t, 768, 768, wk, b768)),
                      v = heads(w.linearWith(h, t, 768, 768, wv, b768));
    // Counted by hand, as the attention op has no helper: T x T scores and then the weighted sum
    // of the values, for 12 heads of 64 channels. No mask is passed to the op, so padded tokens
    // cost as much as real ones.
    flops.total += 2.0 * 2 * 12 * t * t * 64;
    const std::string a = w.op("scaled_dot_product_attention", {1, 12, t, 64}, {{"key", k}, {"query", q}, {"value", v}});
    const std::string merged = w.reshape(w.transpose(a, {1, t, 12, 64}, {0, 2, 1, 3}), {1, t, 768});
    // The residual is added before the normalisation, here and after the feed-forward step.
    h = w.op("layer_norm", {1, t, 768}, {{"axes", w.ints({-1})}, {"epsilon", w.scalarHalf(1e-5)},
                                          {"x", w.add(h, w.linearWith(merged, t, 768, 768, wo, b768), {1, t, 768})}});
    const std::string ff = w.linearWith(w.op("gelu", {1, t, 2048}, {{"mode", w.str("EXACT")}, {"x", w.linearWith(h, t, 768, 2048, w1, b2048)}}),
                                        t, 2048, 768, w2, b768);
    h = w.op("layer_norm", {1, t, 768}, {{"axes", w.ints({-1})}, {"epsilon", w.scalarHalf(1e-5)}, {"x", w.add(h, ff, {1, t, 768})}});
  }
  const std::string bert = w.linear(h, t, 768, 512);  // [1, T, 512]

  // Text encoder.
  std::string te = w.op("gather", {1, t, 512}, {{"axis", w.scalarInt(0)}, {"indices", "input_ids"},
                                                {"x", p.random("emb", {vocabulary, 512}, 0.5)}});
  te = w.transpose(te, {1, 512, t}, {0, 2, 1});
  for (int i = 0; i < 3; ++i) te = w.leaky(w.conv(te, 512, 512, t, 5), {1, 512, t});
  // The LSTM wants time first, so [1, 512, T] becomes [T, 1, 512]. Two directions of 256 give 512
  // channels again, and the next line restores the channel-first layout.
  te = w.bilstm(w.transpose(te, {t, 1, 512}, {2, 0, 1}), t, 512, 256);  // [T, 1, 512]
  te = w.transpose(te, {1, 512, t}, {1, 2, 0});

  // Prosody predictor: durations, and the aligned features for F0 and noise.
  const std::string styleT = w.op("tile", {1, t, 128}, {{"reps", w.ints({1, t, 1})}, {"x", styleProsody}});
  const std::string pin = w.op("concat", {1, t, 640}, {{"axis", w.scalarInt(-1)}, {"interleave", w.boolean(false)},
                                                       {"values", "(" + bert + ", " + styleT + ")"}});
  const std::string pl = w.bilstm(w.transpose(pin, {t, 1, 640}, {1, 0, 2}), t, 640, 256);  // [T, 1, 512]
  const std::string plT = w.transpose(pl, {1, t, 512}, {1, 0, 2});
  const std::string dur = w.reshape(w.linear(plT, t, 512, 1), {1, t});
  // The durations reported: F / T frames a real token (the random head enters at zero weight),
  // so a chunk's audio is cut to its share of the variant's length, as a trained model's
  // durations would cut it.
  b.op("cast", {{"fp16", {1, t}, "mask16"}}, {{"dtype", "to_half"}, {"x", "attention_mask"}});
  // With 124 tokens and 200 frames a real token reports about 1.61 frames and a padded one, with
  // mask 0, reports none. Adding the duration head times zero keeps it as an input of this output.
  const std::string spread = w.add(w.mul("mask16", w.scalarHalf(double(f) / double(t)), {1, t}),
                                   w.mul(dur, w.scalarHalf(0.0), {1, t}), {1, t});
  b.op("cast", {{"fp32", {1, t}, "pred_dur"}}, {{"dtype", "to_float"}, {"x", spread}});
  // A fixed alignment: token i covers frames [i F / T, (i + 1) F / T).
  std::vector<double> alignment(static_cast<std::size_t>(t * f), 0.0);
  // Stored row by row as [T, F], with exactly one 1 in each frame's column. With T = 124 and F =
  // 200, frame 2 takes token 2 * 124 / 200 = 1 and frame 199 takes token 123. The matrix depends
  // only on the two sizes, not on the durations.
  for (std::int64_t j = 0; j < f; ++j) alignment[static_cast<std::size_t>((j * t / f) * f + j)] = 1.0;
  const std::string align = p.tensor("align", {1, t, f}, alignment);
  // Covers both matrix products below, each taking 512 channels from T tokens to F frames.
  flops.total += 2.0 * 2 * 512 * t * f;
  const std::string en = w.op("matmul", {1, 512, f}, {{"transpose_x", w.boolean(false)}, {"transpose_y", w.boolean(false)},
                                                      {"x", te}, {"y", align}});
  // plT is [1, T, 512], token first, so it is transposed inside the product; te is already channel
  // first.
  const std::string pd = w.op("matmul", {1, 512, f}, {{"transpose_x", w.boolean(true)}, {"transpose_y", w.boolean(false)},
                                                      {"x", plT}, {"y", align}});
  std::string curves = w.leaky(w.conv(w.adain(w.conv(pd, 512, 512, f, 3), styleProsody, 512, f), 512, 256, f, 3), {1, 256, f});
  // Kernel 2 with stride 2 doubles the length, (F - 1) * 2 + 2 = 2F, so that both curves line up
  // with the upsampled decoder features they are joined to.
  const std::string f0 = w.convTranspose(curves, 256, 1, f, 2, 2, 0, 0);
  const std::string noiseCurve = w.convTranspose(curves, 256, 1, f, 2, 2, 0, 0);

  // Decoder: AdaIN blocks at 1,024, then upsampled x2 by a depthwise transposed convolution.
  std::string d = w.conv(w.op("concat", {1, 1024, f}, {{"axis", w.scalarInt(1)}, {"interleave", w.boolean(false)},
                                                       {"values", "(" + en + ", " + pd + ")"}}),
                         1024, 1024, f, 3);
  for (int i = 0; i < 3; ++i) d = w.conv(w.leaky(w.adain(d, styleDecoder, 1024, f), {1, 1024, f}), 1024, 1024, f, 3);
  d = w.conv(w.leaky(w.adain(d, styleDecoder, 1024, f), {1, 1024, f}), 1024, 512, f, 3);
  // 512 groups give each channel its own kernel of 4, so this step is counted as 512 * 1 * 4 * F
  // multiply-adds, not 512 times that.
  d = w.convTranspose(d, 512, 512, f, 4, 2, 1, 1, 512);  // [1, 512, 2F]
  // 512 features plus one channel each for the two curves make 514. All three must be 2F long by
  // now.
  d = w.conv(w.op("concat", {1, 514, 2 * f}, {{"axis", w.scalarInt(1)}, {"interleave", w.boolean(false)},
                                              {"values", "(" + d + ", " + f0 + ", " + noiseCurve + ")"}}),
             514, 512, 2 * f, 7);

  // The noise input arrives with time before channels, so it is turned to [1, 9, samples] for the
  // source convolutions. An empty name tells the generator to leave them out.
  const std::string wave = w.generator(d, f, sourceNoise ? w.transpose("source_noise", {1, 9, samples}, {0, 2, 1}) : "");
  b.op("cast", {{"fp32", {1, 1, samples}, "audio3"}}, {{"dtype", "to_float"}, {"x", wave}});
  // Drops the channel axis, so this bundle's audio is [1, samples]; the generator-only bundle
  // keeps [1, 1, samples].
  b.op("reshape", {{"fp32", {1, samples}, "audio"}}, {{"shape", b.constInts("audio_shape", {1, samples})}, {"x", "audio3"}});
  b.output("audio");
  b.output("pred_dur");
  b.save(bundle);
  return flops;
}

// Writes the generator without the harmonic source. BM_KokoroGeneratorVsPeer compares its waveform
// with that of a peer started with the same frames and seed, so a change to the generator's ops or
// weights has to be made in the peer's model as well.
KokoroFlops writeKokoroGenerator(const std::filesystem::path& bundle, std::int64_t frames, std::uint32_t seed) {
  KokoroFlops flops;
  MilProgram p(seed);
  Writer w{p, flops};
  auto& b = p.builder();
  const std::int64_t f = frames;
  b.input("x", "fp32", {1, 512, 2 * f});
  b.constString("to_half", "fp16");
  b.constString("to_float", "fp32");
  b.op("cast", {{"fp16", {1, 512, 2 * f}, "x16"}}, {{"dtype", "to_half"}, {"x", "x"}});
  const std::string wave = w.generator("x16", f, "");
  b.op("cast", {{"fp32", {1, 1, 600 * f}, "audio"}}, {{"dtype", "to_float"}, {"x", wave}});
  b.output("audio");
  b.save(bundle);
  return flops;
}

// Takes the lengths from the same frame count F as the generator, so a change of its shapes must
// be repeated here. An upsample of 0 marks an ordinary convolution, whose zero pads are not read.
// BM_KokoroConvolution picks entries by index 0 to 7, so their number and order matter to it. For
// the residual stacks only the cheapest and the widest-reaching shapes are listed.
std::vector<KokoroConvolution> kokoroGeneratorConvolutions(std::int64_t f) {
  return {
      {"up10_512_k20", 512, 256, 2 * f, 20, 1, 10, 5, 5},  {"res256_k3_d1", 256, 256, 20 * f, 3, 1, 0, 0, 0},
      {"res256_k11_d5", 256, 256, 20 * f, 11, 5, 0, 0, 0}, {"up6_256_k12", 256, 128, 20 * f, 12, 1, 6, 3, 3},
      {"res128_k3_d1", 128, 128, 120 * f, 3, 1, 0, 0, 0},  {"res128_k11_d5", 128, 128, 120 * f, 11, 5, 0, 0, 0},
      {"post128_k7", 128, 22, 120 * f, 7, 1, 0, 0, 0},     {"istft22_k20", 22, 1, 120 * f, 20, 1, 5, 7, 8},
  };
}

// Wraps one listed shape in casts from and to fp32, so a timed run includes those casts while the
// tally holds the convolution alone. Weights are random for each shape, also for the inverse STFT,
// which has the same shape here but not its DFT basis.
KokoroFlops writeKokoroConvolution(const std::filesystem::path& bundle, const KokoroConvolution& c, std::uint32_t seed) {
  KokoroFlops flops;
  MilProgram p(seed);
  Writer w{p, flops};
  auto& b = p.builder();
  b.input("x", "fp32", {1, c.cin, c.length});
  b.constString("to_half", "fp16");
  b.constString("to_float", "fp32");
  b.op("cast", {{"fp16", {1, c.cin, c.length}, "x16"}}, {{"dtype", "to_half"}, {"x", "x"}});
  std::string y;
  std::int64_t out = c.length;
  if (c.upsample == 0) {
    // Relies on the default padding, which keeps the length, so out stays c.length.
    y = w.conv("x16", c.cin, c.cout, c.length, c.kernel, c.dilation);
  } else {
    // Repeats the length formula of convTranspose, because the helper returns only a name and the
    // cast below must declare the same shape.
    out = (c.length - 1) * c.upsample + c.kernel - c.padBefore - c.padAfter;
    y = w.convTranspose("x16", c.cin, c.cout, c.length, c.kernel, c.upsample, c.padBefore, c.padAfter);
  }
  b.op("cast", {{"fp32", {1, c.cout, out}, "y"}}, {{"dtype", "to_float"}, {"x", y}});
  b.output("y");
  b.save(bundle);
  return flops;
}

}  // namespace kelmora::bench
