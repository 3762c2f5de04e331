/*
 * Builds the program text and random weights of a stack of encoder blocks, saves them as a
 * compiled bundle and returns an estimate of the arithmetic in one prediction. A helper struct
 * holds the builder, the random state and a name counter, so names and weights follow from the
 * order of calls. Each stage is a lambda that appends operations and returns the name of its
 * result variable, and the main loop passes that name from stage to stage. Shared settings such as
 * axes, shapes and strides are declared once, ahead of the statements that refer to them.
 */
#include "tools/coreml/ConformerStack.h"

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "tools/coreml/BundleWriter.h"

namespace coreml::tools {

namespace {

// Random fp16 bytes, uniform in about [-scale, scale], from a fast generator.
std::vector<std::uint8_t> randomHalfBytes(std::size_t n, float scale, std::uint32_t& state) {
  std::vector<double> values(n);
  for (auto& v : values) {
    // A linear congruential step that wraps modulo 2^32. Its low bits repeat quickly, so only the
    // top 24 are used: state >> 8 = 8388608 gives 0.5, which maps to 0.
    state = state * 1664525u + 1013904223u;
    v = ((static_cast<double>(state >> 8) / 16777216.0) * 2.0 - 1.0) * scale;
  }
  return MilBuilder::encode("fp16", values);
}

struct Stack {
  MilBuilder b{Dialect::program13, "ios18"};
  // Has no initial value, so it must be set before the first weight() call.
  std::uint32_t rng;
  int id = 0;

  // One counter serves all bases, so repeated blocks never reuse a name. Arguments are evaluated
  // before op() runs, so a result is numbered after its own constants: pos_emb_0, ln_b_1, ln_g_2,
  // layer_norm_3.
  std::string name(const std::string& base) { return base + "_" + std::to_string(id++); }

  // Goes through a blob literal, so the tensor is stored in the weight file even below the 10
  // elements at which constant() would write it inline. Every element advances rng once, so adding
  // or moving a weight changes the values of all later ones.
  std::string weight(const std::string& base, const std::vector<std::int64_t>& shape, float scale) {
    std::size_t n = 1;
    for (auto d : shape) n *= static_cast<std::size_t>(d);
    const std::string v = name(base);
    b.rawStatement(b.type("fp16", shape) + " " + v + " = const()[name = " + b.stringLiteral(v) +
                   ", val = " + b.blobLiteral("fp16", shape, randomHalfBytes(n, scale, rng)) + "];");
    return v;
  }
  // Fills with the given value, not only 1: biases and means pass 0, gains and variances pass 1.
  std::string ones(const std::string& base, std::int64_t n, double value) {
    return b.constant(name(base), "fp16", {n}, std::vector<double>(static_cast<std::size_t>(n), value));
  }
  // Declares exactly one fp16 result. An operation with several outputs has to call b.op itself,
  // as the split in convModule does.
  std::string op(const std::string& type, const std::vector<std::int64_t>& shape, const std::vector<std::pair<std::string, std::string>>& args) {
    const std::string out = name(type);
    b.op(type, {{"fp16", shape, out}}, args);
    return out;
  }
};

}  // namespace

double writeConformerStack(const std::filesystem::path& bundle, const ConformerStackConfig& s) {
  Stack st;
  // The product wraps in 32 bits; seed 0 starts the generator at 1.
  st.rng = s.seed * 2654435761u + 1;
  MilBuilder& b = st.b;
  // H must divide D, because the head reshapes need H * DH == D: 1024 / 8 = 128. P counts the
  // relative offsets from -(T - 1) to T - 1, so 125 frames give 249.
  const std::int64_t T = s.frames, D = s.width, F = s.feedForward, H = s.heads, DH = D / H, P = 2 * T - 1, K = s.convKernel;
  const std::vector<std::int64_t> seq = {1, T, D};
  b.input("x", "fp32", seq);
  b.constString("to16", "fp16");
  b.op("cast", {{"fp16", seq, "h_in"}}, {{"dtype", "to16"}, {"x", "x"}});
  const std::string axesLast = b.constInts("axes_last", {-1});
  const std::string eps = b.constFloat("eps", 1e-5, "fp16");
  const std::string half = b.constFloat("half", 0.5, "fp16");
  const std::string scale = b.constFloat("att_scale", 1.0 / std::sqrt(static_cast<double>(DH)), "fp16");
  const std::string headShape = b.constInts("head_shape", {1, T, H, DH});
  const std::string posHeadShape = b.constInts("pos_head_shape", {1, P, H, DH});
  const std::string seqShape = b.constInts("seq_shape", {1, T, D});
  // Swapping the two middle axes is its own inverse, so the same constant splits the heads and
  // later merges them. The channel permutation below works the same way.
  const std::string perm = b.constInts("perm_heads", {0, 2, 1, 3});
  const std::string permC = b.constInts("perm_channels", {0, 2, 1});
  const std::string tY = b.constBool("t_y", true), fX = b.constBool("f_x", false), fY = b.constBool("f_y", false);
  const std::string ax1 = b.constInt("ax1", 1), axm1 = b.constInt("axm1", -1);
  const std::string two = b.constInt("two", 2);
  const std::string valid = b.constString("valid", "valid"), custom = b.constString("custom", "custom");
  const std::string s1 = b.constInts("s1", {1}), d1 = b.constInts("d1", {1}), p0 = b.constInts("p0", {0, 0});
  // Keeps the frame count only for an odd K: with K = 9 the padding is 4 on each side and 125 + 8
  // - 9 + 1 = 125. The residual add in convModule depends on that.
  const std::string pk = b.constInts("pk", {(K - 1) / 2, (K - 1) / 2});
  const std::string g1 = b.constInt("g1", 1), gD = b.constInt("gD", D);
  const std::string relBegin = b.constInts("rel_begin", {0, 0, 0, 0}), relEnd = b.constInts("rel_end", {1, H, T, T});
  // Position embeddings: a constant [1, 2T - 1, D].
  const std::string pos = st.weight("pos_emb", {1, P, D}, 1.0f);

  // Scaling by one over the square root of the input width keeps sums over many inputs from
  // growing with that width, which matters in fp16's narrow range. A width of 1024 gives 0.03125.
  const float wScaleD = 1.0f / std::sqrt(static_cast<float>(D)), wScaleF = 1.0f / std::sqrt(static_cast<float>(F));
  auto layerNorm = [&](const std::string& x) {
    return st.op("layer_norm", seq, {{"axes", axesLast}, {"beta", st.ones("ln_b", D, 0.0)}, {"epsilon", eps},
                                     {"gamma", st.ones("ln_g", D, 1.0)}, {"x", x}});
  };
  // Weights are laid out as [outputs, inputs], so the first is scaled by D and the second by F.
  // Only half of the result is added back to x, as the block applies this stage twice.
  auto feedForward = [&](const std::string& x) {
    const std::string n = layerNorm(x);
    const std::string up = st.op("linear", {1, T, F}, {{"bias", st.ones("ff_b1", F, 0.0)}, {"weight", st.weight("ff_w1", {F, D}, wScaleD)}, {"x", n}});
    const std::string act = st.op("silu", {1, T, F}, {{"x", up}});
    const std::string down = st.op("linear", seq, {{"bias", st.ones("ff_b2", D, 0.0)}, {"weight", st.weight("ff_w2", {D, F}, wScaleF)}, {"x", act}});
    const std::string halfed = st.op("mul", seq, {{"x", down}, {"y", half}});
    return st.op("add", seq, {{"x", x}, {"y", halfed}});
  };
  // Turns [1, len, D] into [1, H, len, DH]. The shape constant must match len, which is T for the
  // frames and P for the positions.
  auto heads = [&](const std::string& x, const std::string& shape, std::int64_t len) {
    const std::string r = st.op("reshape", {1, len, H, DH}, {{"shape", shape}, {"x", x}});
    return st.op("transpose", {1, H, len, DH}, {{"perm", perm}, {"x", r}});
  };
  auto attention = [&](const std::string& x) {
    const std::string n = layerNorm(x);
    auto proj = [&](const char* nm) {
      return st.op("linear", seq, {{"bias", st.ones(std::string(nm) + "_b", D, 0.0)}, {"weight", st.weight(std::string(nm) + "_w", {D, D}, wScaleD)}, {"x", n}});
    };
    const std::string q = proj("q"), k = proj("k"), v = proj("v");
    // All blocks read the same position constant, but each projects it with its own weight and
    // without a bias.
    const std::string p = st.op("linear", {1, P, D}, {{"weight", st.weight("pos_w", {D, D}, wScaleD)}, {"x", pos}});
    const std::string qh = heads(q, headShape, T), kh = heads(k, headShape, T), vh = heads(v, headShape, T), ph = heads(p, posHeadShape, P);
    // One vector per head; the axis of size 1 broadcasts over the frames.
    const std::string biasU = st.weight("pos_bias_u", {H, 1, DH}, 0.1f), biasV = st.weight("pos_bias_v", {H, 1, DH}, 0.1f);
    const std::string qu = st.op("add", {1, H, T, DH}, {{"x", qh}, {"y", biasU}});
    const std::string qv = st.op("add", {1, H, T, DH}, {{"x", qh}, {"y", biasV}});
    const std::string ac = st.op("matmul", {1, H, T, T}, {{"transpose_x", fX}, {"transpose_y", tY}, {"x", qu}, {"y", kh}});
    const std::string bdFull = st.op("matmul", {1, H, T, P}, {{"transpose_x", fX}, {"transpose_y", tY}, {"x", qv}, {"y", ph}});
    // The position scores have P columns and the content scores T, so the first T columns are kept
    // to make the add below possible.
    const std::string bd = st.op("slice_by_index", {1, H, T, T}, {{"begin", relBegin}, {"end", relEnd}, {"x", bdFull}});
    const std::string sum = st.op("add", {1, H, T, T}, {{"x", ac}, {"y", bd}});
    const std::string scaled = st.op("mul", {1, H, T, T}, {{"x", sum}, {"y", scale}});
    const std::string probs = st.op("softmax", {1, H, T, T}, {{"axis", axm1}, {"x", scaled}});
    const std::string ctx = st.op("matmul", {1, H, T, DH}, {{"transpose_x", fX}, {"transpose_y", fY}, {"x", probs}, {"y", vh}});
    const std::string back = st.op("transpose", {1, T, H, DH}, {{"perm", perm}, {"x", ctx}});
    const std::string merged = st.op("reshape", seq, {{"shape", seqShape}, {"x", back}});
    const std::string out = st.op("linear", seq, {{"bias", st.ones("o_b", D, 0.0)}, {"weight", st.weight("o_w", {D, D}, wScaleD)}, {"x", merged}});
    return st.op("add", seq, {{"x", x}, {"y", out}});
  };
  auto convModule = [&](const std::string& x) {
    const std::string n = layerNorm(x);
    const std::string c = st.op("transpose", {1, D, T}, {{"perm", permC}, {"x", n}});
    const std::string pw1 = st.op("conv", {1, 2 * D, T}, {{"bias", st.ones("pw1_b", 2 * D, 0.0)}, {"dilations", d1}, {"groups", g1},
                                                           {"pad", p0}, {"pad_type", valid}, {"strides", s1},
                                                           {"weight", st.weight("pw1_w", {2 * D, D, 1}, wScaleD)}, {"x", c}});
    // The two halves of the doubled channels need separate names: one carries the signal and the
    // other, after the sigmoid, gates it.
    const std::string a = st.name("glu_a"), g = st.name("glu_g");
    b.op("split", {{"fp16", {1, D, T}, a}, {"fp16", {1, D, T}, g}}, {{"axis", ax1}, {"num_splits", two}, {"x", pw1}});
    const std::string gate = st.op("sigmoid", {1, D, T}, {{"x", g}});
    const std::string glu = st.op("mul", {1, D, T}, {{"x", a}, {"y", gate}});
    // With groups equal to D, each channel is filtered by its own kernel, which is why the
    // weight's second dimension is 1.
    const std::string dw = st.op("conv", {1, D, T}, {{"bias", st.ones("dw_b", D, 0.0)}, {"dilations", d1}, {"groups", gD},
                                                      {"pad", pk}, {"pad_type", custom}, {"strides", s1},
                                                      {"weight", st.weight("dw_w", {D, 1, K}, 0.3f)}, {"x", glu}});
    // Mean 0, variance 1, gain 1 and offset 0 make this nearly an identity, while the operation
    // still appears in the program.
    const std::string bn = st.op("batch_norm", {1, D, T}, {{"beta", st.ones("bn_b", D, 0.0)}, {"epsilon", eps},
                                                            {"gamma", st.ones("bn_g", D, 1.0)}, {"mean", st.ones("bn_m", D, 0.0)},
                                                            {"variance", st.ones("bn_v", D, 1.0)}, {"x", dw}});
    const std::string act = st.op("silu", {1, D, T}, {{"x", bn}});
    const std::string pw2 = st.op("conv", {1, D, T}, {{"bias", st.ones("pw2_b", D, 0.0)}, {"dilations", d1}, {"groups", g1},
                                                       {"pad", p0}, {"pad_type", valid}, {"strides", s1},
                                                       {"weight", st.weight("pw2_w", {D, D, 1}, wScaleD)}, {"x", act}});
    const std::string back = st.op("transpose", seq, {{"perm", permC}, {"x", pw2}});
    return st.op("add", seq, {{"x", x}, {"y", back}});
  };

  std::string h = "h_in";
  // With zero blocks only the two casts remain and the returned count is 0.
  for (int blk = 0; blk < s.blocks; ++blk) {
    h = feedForward(h);
    h = attention(h);
    h = convModule(h);
    h = feedForward(h);
    h = layerNorm(h);
  }
  b.constString("to32", "fp32");
  b.op("cast", {{"fp32", seq, "y"}}, {{"dtype", "to32"}, {"x", h}});
  b.output("y");
  b.save(bundle);

  const double t = static_cast<double>(T), d = static_cast<double>(D), f = static_cast<double>(F), p = static_cast<double>(P);
  // A multiply and an add count as two operations; norms, activations and residual adds are left
  // out. The default configuration gives about 6.68e9 per block, of which 4.19e9 come from the
  // feed-forward linears.
  const double perBlock = 2 * 2 * (2 * t * d * f)            // two feed-forward modules, two linears each
                          + 4 * 2 * t * d * d + 2 * p * d * d  // q, k, v, out and position projections
                          + 2 * 2 * t * t * d + 2 * t * p * d  // scores (content, position) and context
                          + 2 * t * d * 2 * d + 2 * t * d * d  // pointwise convolutions
                          + 2 * t * d * static_cast<double>(K);  // depthwise convolution
  return perBlock * s.blocks;
}

}  // namespace coreml::tools
