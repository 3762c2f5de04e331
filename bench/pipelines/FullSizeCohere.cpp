/*
 * Builds two large synthetic model bundles and a matching vocabulary for benchmarking, with
 * generated weights and no training. The encoder graph turns a fixed 128 x 3500 feature window
 * into 438 hidden states of width 1280; the decoder graph takes those states plus one token and
 * returns logits and updated key/value caches. The two graphs share no state, so they agree only
 * through constants repeated in both functions, such as 438 frames, width 1280 and a vocabulary of
 * 16384. Shapes are spelled out by hand at each op, so changing one size means following it
 * through the later ops.
 */
#include "bench/pipelines/FullSizeCohere.h"

#include <fstream>
#include <nlohmann/json.hpp>

#include "bench/pipelines/Graph.h"

namespace kelmora::bench {

namespace {

namespace fs = std::filesystem;

// Emits a convolutional front end, a projection to width D, then 48 identical blocks of half
// feed-forward, self-attention, gated convolution, half feed-forward and norm. T is derived, not
// free: three stride-2 convolutions take 3500 frames to 1750, 875 and 438, and D must equal H * DH
// (8 * 160 = 1280).
void writeEncoder(const fs::path& bundle) {
  constexpr std::int64_t C = 256, D = 1280, F = 5120, H = 8, DH = 160, K = 9, T = 438, blocks = 48;
  Graph g;
  auto& b = g.b();
  b.input("input_features", "fp32", {1, 128, 3500});
  b.input("feature_length", "int32", {1});
  const auto x16 = g.op("cast", {1, 128, 3500}, {{"dtype", b.constString("to16", "fp16")}, {"x", "input_features"}});
  std::string x = g.op("reshape", {1, 1, 128, 3500}, {{"shape", g.ints({1, 1, 128, 3500})}, {"x", x16}});
  // Padding k / 2 keeps the size at stride 1 and halves it, rounding up, at stride 2 with k = 3:
  // 875 frames give (875 + 2 - 3) / 2 + 1 = 438. The caller passes the output shape, which has to
  // match this arithmetic. Weight scale is one over the root of the fan-in, so the first
  // convolution gets 1 / sqrt(9).
  auto conv = [&](const std::string& in, const Shape& out, std::int64_t cin, std::int64_t groups, std::int64_t k, std::int64_t stride) {
    const std::int64_t pad = k / 2;
    return g.op("conv", out,
                {{"bias", g.filled("cb", out[1], 0.0)}, {"dilations", g.ints({1, 1})}, {"groups", g.integer(groups)},
                 {"pad", g.ints({pad, pad, pad, pad})}, {"pad_type", b.constString(g.name("pt"), "custom")},
                 {"strides", g.ints({stride, stride})},
                 {"weight", g.weight("cw", {out[1], cin / groups, k, k}, 1.0 / std::sqrt(double(cin / groups * k * k)))}, {"x", in}});
  };
  x = g.op("relu", {1, C, 64, 1750}, {{"x", conv(x, {1, C, 64, 1750}, 1, 1, 3, 2)}});
  // Depthwise then pointwise: with groups equal to C each filter sees one channel and does the
  // downsampling, and the 1x1 convolution mixes channels without changing the size.
  x = g.op("relu", {1, C, 32, 875}, {{"x", conv(conv(x, {1, C, 32, 875}, C, C, 3, 2), {1, C, 32, 875}, C, 1, 1, 1)}});
  x = g.op("relu", {1, C, 16, 438}, {{"x", conv(conv(x, {1, C, 16, 438}, C, C, 3, 2), {1, C, 16, 438}, C, 1, 1, 1)}});
  // Channels and the 16 remaining frequency rows are adjacent axes, so they fold into 4096
  // features per frame without a transpose; time is then moved ahead of features for the linear
  // layers.
  x = g.op("reshape", {1, C * 16, T}, {{"shape", g.ints({1, C * 16, T})}, {"x", x}});
  x = g.op("transpose", {1, T, C * 16}, {{"perm", g.ints({0, 2, 1})}, {"x", x}});
  std::string h = g.linear(x, {1, T, D}, C * 16, D);

  // One block's weights, used by every block.
  const auto w = [&](const Shape& shape, double fanIn) { return g.weight("bw", shape, 1.0 / std::sqrt(fanIn)); };
  // Linear weights are laid out {out, in}, so "up" is {F, D} with fan-in D. Because these are
  // created once outside the loop, the stored weights don't grow with the block count, while the
  // compute does.
  const std::string ff1Up = w({F, D}, D), ff1Down = w({D, F}, F), ff2Up = w({F, D}, D), ff2Down = w({D, F}, F);
  const std::string wq = w({D, D}, D), wk = w({D, D}, D), wv = w({D, D}, D), wo = w({D, D}, D);
  const std::string pw1 = w({2 * D, D, 1}, D), dw = w({D, 1, K}, K), pw2 = w({D, D, 1}, D);
  const std::string ones = g.filled("one", D, 1.0), zeros = g.filled("zero", D, 0.0), zeros2 = g.filled("zero2", 2 * D, 0.0);
  const Shape seq{1, T, D};
  auto norm = [&](const std::string& v) {
    return g.op("layer_norm", seq, {{"axes", g.ints({-1})}, {"beta", zeros}, {"epsilon", g.number(1e-5)}, {"gamma", ones}, {"x", v}});
  };
  auto lin = [&](const std::string& v, const std::string& weight, std::int64_t out) {
    return g.op("linear", {1, T, out}, {{"weight", weight}, {"x", v}});
  };
  // Pre-norm residual step that adds only half of the branch output: v + 0.5 *
  // down(silu(up(norm(v)))).
  auto feedForward = [&](const std::string& v, const std::string& up, const std::string& down) {
    const auto a = g.op("silu", {1, T, F}, {{"x", lin(norm(v), up, F)}});
    const auto half = g.op("mul", seq, {{"x", lin(a, down, D)}, {"y", g.number(0.5)}});
    return g.op("add", seq, {{"x", v}, {"y", half}});
  };
  // Splits the width into H heads and moves the head axis ahead of time, so the matmuls work on T
  // x DH matrices per head.
  auto heads = [&](const std::string& v) {
    const auto r = g.op("reshape", {1, T, H, DH}, {{"shape", g.ints({1, T, H, DH})}, {"x", v}});
    return g.op("transpose", {1, H, T, DH}, {{"perm", g.ints({0, 2, 1, 3})}, {"x", r}});
  };
  for (int blk = 0; blk < blocks; ++blk) {
    h = feedForward(h, ff1Up, ff1Down);
    const auto n = norm(h);
    const auto q = heads(lin(n, wq, D)), k = heads(lin(n, wk, D)), v = heads(lin(n, wv, D));
    auto s = g.op("matmul", {1, H, T, T}, {{"transpose_x", g.flag(false)}, {"transpose_y", g.flag(true)}, {"x", q}, {"y", k}});
    // Scores are scaled by 1 / sqrt(160) before the softmax over the last axis, the keys. No mask
    // is applied, so each frame attends to all 438.
    s = g.op("softmax", {1, H, T, T}, {{"axis", g.integer(-1)}, {"x", g.op("mul", {1, H, T, T}, {{"x", s}, {"y", g.number(1.0 / std::sqrt(double(DH)))}})}});
    auto ctx = g.op("matmul", {1, H, T, DH}, {{"transpose_x", g.flag(false)}, {"transpose_y", g.flag(false)}, {"x", s}, {"y", v}});
    // Undoes heads(): time goes back ahead of heads first, otherwise the reshape would mix values
    // from different frames.
    ctx = g.op("reshape", seq, {{"shape", g.ints(seq)}, {"x", g.op("transpose", {1, T, H, DH}, {{"perm", g.ints({0, 2, 1, 3})}, {"x", ctx}})}});
    h = g.op("add", seq, {{"x", h}, {"y", lin(ctx, wo, D)}});
    const auto c = g.op("transpose", {1, D, T}, {{"perm", g.ints({0, 2, 1})}, {"x", norm(h)}});
    auto conv1 = [&](const std::string& in, const std::string& weight, std::int64_t out, std::int64_t groups, std::int64_t pad,
                     const std::string& bias) {
      return g.op("conv", {1, out, T}, {{"bias", bias}, {"dilations", g.ints({1})}, {"groups", g.integer(groups)}, {"pad", g.ints({pad, pad})},
                                        {"pad_type", b.constString(g.name("pt"), "custom")}, {"strides", g.ints({1})}, {"weight", weight}, {"x", in}});
    };
    const auto up = conv1(c, pw1, 2 * D, 1, 0, zeros2);
    const auto a = g.name("glu_a"), gate = g.name("glu_g");
    // pw1 doubled the channels to 2560; splitting on axis 1 gives two 1280-channel halves, one of
    // which gates the other through a sigmoid. Calls the builder directly because this op has two
    // results.
    b.op("split", {{"fp16", {1, D, T}, a}, {"fp16", {1, D, T}, gate}}, {{"axis", g.integer(1)}, {"num_splits", g.integer(2)}, {"x", up}});
    const auto glu = g.op("mul", {1, D, T}, {{"x", a}, {"y", g.op("sigmoid", {1, D, T}, {{"x", gate}})}});
    // Kernel 9 with padding 4 leaves the length at 438, which the residual add below relies on.
    const auto depthwise = conv1(glu, dw, D, D, K / 2, zeros);
    // With mean 0, variance 1, gamma 1 and beta 0 this barely changes the values, dividing by
    // sqrt(1 + 1e-5), but the op stays in the graph.
    const auto bn = g.op("batch_norm", {1, D, T}, {{"beta", zeros}, {"epsilon", g.number(1e-5)}, {"gamma", ones}, {"mean", zeros}, {"variance", ones}, {"x", depthwise}});
    const auto down = conv1(g.op("silu", {1, D, T}, {{"x", bn}}), pw2, D, 1, 0, zeros);
    h = g.op("add", seq, {{"x", h}, {"y", g.op("transpose", seq, {{"perm", g.ints({0, 2, 1})}, {"x", down}})}});
    h = feedForward(h, ff2Up, ff2Down);
    h = norm(h);
  }
  // Named explicitly rather than through g.op, since the output declared below refers to this
  // exact name.
  b.op("cast", {{"fp32", seq, "hidden_states"}}, {{"dtype", b.constString("to32", "fp32")}, {"x", h}});
  b.output("hidden_states");
  b.save(bundle);
}

// Emits one decoding step for a single token. Caches are plain inputs and outputs, so the caller
// must feed each "_out" tensor back as the matching input on the next step. T and E have to match
// the encoder's output shape.
void writeDecoder(const fs::path& bundle) {
  constexpr std::int64_t D = 1024, E = 1280, H = 8, DH = 128, F = 4096, S = 108, T = 438, V = 16384, layers = 8;
  Graph g;
  auto& b = g.b();
  b.input("input_ids", "int32", {1, 1});
  b.input("position_ids", "int32", {1, 1});
  b.input("encoder_hidden_states", "fp32", {1, T, E});
  b.input("cross_attention_mask", "fp16", {1, 1, 1, T});
  b.input("attention_mask", "fp16", {1, 1, 1, S});
  for (int i = 0; i < layers; ++i) {
    b.input("k_cache_" + std::to_string(i), "fp16", {1, H, S, DH});
    b.input("v_cache_" + std::to_string(i), "fp16", {1, H, S, DH});
  }
  const auto to16 = b.constString("to16", "fp16");
  const auto enc = g.op("cast", {1, T, E}, {{"dtype", to16}, {"x", "encoder_hidden_states"}});
  const auto tok = g.op("gather", {1, 1, D}, {{"axis", g.integer(0)}, {"indices", "input_ids"}, {"x", g.weight("emb", {V, D}, 1.0)}});
  // Position also selects the cache row, and both the table and the cache have S rows, so
  // position_ids must stay within 0 to 107.
  const auto pos = g.op("gather", {1, 1, D}, {{"axis", g.integer(0)}, {"indices", "position_ids"}, {"x", g.weight("pos", {S, D}, 1.0)}});
  std::string h = g.op("add", {1, 1, D}, {{"x", tok}, {"y", pos}});
  const auto p = g.op("reshape", {1}, {{"shape", g.ints({1})}, {"x", "position_ids"}}, {}, "int32");
  const auto p1 = g.op("add", {1}, {{"x", p}, {"y", g.ints({1})}}, {}, "int32");
  auto vec4 = [&](const std::string& a, const std::string& bb, const std::string& c, const std::string& d) {
    return g.op("concat", {4}, {{"axis", g.integer(0)}, {"interleave", g.flag(false)}, {"values", "(" + a + ", " + bb + ", " + c + ", " + d + ")"}}, {}, "int32");
  };
  const auto z = g.ints({0});
  // Bounds of the one cache row to overwrite, with the end exclusive. At position 5 they are [0,
  // 0, 5, 0] and [1, 8, 6, 128]: all heads, row 5, full head width.
  const auto rowBegin = vec4(z, z, p, z), rowEnd = vec4(g.ints({1}), g.ints({H}), p1, g.ints({DH}));
  const Shape one{1, 1, D};
  auto norm = [&](const std::string& v, const Shape& s, std::int64_t w) {
    return g.op("layer_norm", s, {{"axes", g.ints({-1})}, {"beta", g.filled("lb", w, 0.0)}, {"epsilon", g.number(1e-5)},
                                  {"gamma", g.filled("lg", w, 1.0)}, {"x", v}});
  };
  auto heads = [&](const std::string& v, std::int64_t len) {
    const auto r = g.op("reshape", {1, len, H, DH}, {{"shape", g.ints({1, len, H, DH})}, {"x", v}});
    return g.op("transpose", {1, H, len, DH}, {{"perm", g.ints({0, 2, 1, 3})}, {"x", r}});
  };
  // The mask is added to the scores before the softmax, so 0 keeps a position and a large negative
  // value removes it; its {1, 1, 1, len} shape broadcasts over the heads.
  auto attend = [&](const std::string& q, const std::string& k, const std::string& v, const std::string& mask, std::int64_t len) {
    auto s = g.op("matmul", {1, H, 1, len}, {{"transpose_x", g.flag(false)}, {"transpose_y", g.flag(true)}, {"x", q}, {"y", k}});
    s = g.op("mul", {1, H, 1, len}, {{"x", s}, {"y", g.number(1.0 / std::sqrt(double(DH)))}});
    s = g.op("softmax", {1, H, 1, len}, {{"axis", g.integer(-1)}, {"x", g.op("add", {1, H, 1, len}, {{"x", s}, {"y", mask}})}});
    const auto ctx = g.op("matmul", {1, H, 1, DH}, {{"transpose_x", g.flag(false)}, {"transpose_y", g.flag(false)}, {"x", s}, {"y", v}});
    // No transpose is needed before merging heads, because the query axis has length 1 and the 8 x
    // 128 values already lie in order.
    return g.op("reshape", one, {{"shape", g.ints(one)}, {"x", ctx}});
  };
  for (int i = 0; i < layers; ++i) {
    const auto x = norm(h, one, D);
    const auto q = heads(g.linear(x, one, D, D), 1), k = heads(g.linear(x, one, D, D), 1), v = heads(g.linear(x, one, D, D), 1);
    const std::string kc = "k_cache_" + std::to_string(i), vc = "v_cache_" + std::to_string(i);
    b.op("slice_update", {{"fp16", {1, H, S, DH}, kc + "_out"}}, {{"begin", rowBegin}, {"end", rowEnd}, {"update", k}, {"x", kc}});
    b.op("slice_update", {{"fp16", {1, H, S, DH}, vc + "_out"}}, {{"begin", rowBegin}, {"end", rowEnd}, {"update", v}, {"x", vc}});
    // Reads the updated caches so the token can attend to itself. All 108 rows take part, so
    // attention_mask has to exclude those not yet filled.
    h = g.op("add", one, {{"x", h}, {"y", g.linear(attend(q, kc + "_out", vc + "_out", "attention_mask", S), one, D, D)}});
    const auto cq = heads(g.linear(norm(h, one, D), one, D, D), 1);
    // Cross-attention keys and values are recomputed from the encoder states on each step; only
    // the self-attention ones are cached.
    const auto ck = heads(g.linear(enc, {1, T, D}, E, D), T), cv = heads(g.linear(enc, {1, T, D}, E, D), T);
    h = g.op("add", one, {{"x", h}, {"y", g.linear(attend(cq, ck, cv, "cross_attention_mask", T), one, D, D)}});
    const auto up = g.op("relu", {1, 1, F}, {{"x", g.linear(norm(h, one, D), {1, 1, F}, D, F)}});
    h = g.op("add", one, {{"x", h}, {"y", g.linear(up, one, F, D)}});
  }
  const auto logits = g.linear(norm(h, one, D), {1, 1, V}, D, V);
  const auto flat = g.op("reshape", {1, V}, {{"shape", g.ints({1, V})}, {"x", logits}});
  b.op("cast", {{"fp32", {1, V}, "logits"}}, {{"dtype", b.constString("to32", "fp32")}, {"x", flat}});
  b.output("logits");
  for (int i = 0; i < layers; ++i) {
    b.output("k_cache_" + std::to_string(i) + "_out");
    b.output("v_cache_" + std::to_string(i) + "_out");
  }
  b.save(bundle);
}

}  // namespace

// Creates the folder first, since opening the vocabulary stream would not create it. An existing
// folder is accepted.
void writeFullSizeCohere(const fs::path& folder) {
  fs::create_directories(folder);
  writeEncoder(folder / "cohere_encoder.mlmodelc");
  writeDecoder(folder / "cohere_decoder_cache_external_v2.mlmodelc");
  nlohmann::json vocabulary = nlohmann::json::object();
  // One entry per logits column, so the bound must equal V in writeDecoder. The letter t also ends
  // the hex escape, as it is not a hex digit.
  for (int id = 0; id < 16384; ++id) vocabulary[std::to_string(id)] = "\xE2\x96\x81t" + std::to_string(id);
  std::ofstream(folder / "vocab.json") << vocabulary.dump();
}

}  // namespace kelmora::bench
