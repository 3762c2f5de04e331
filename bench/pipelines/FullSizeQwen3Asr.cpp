/*
 * Writes two MIL programs, an audio encoder and a stateful decoder, and puts an embedding table
 * and a vocabulary beside them in one folder. Each writer starts its own Graph, declares its
 * inputs (and the decoder its states), appends operations layer by layer through small lambdas,
 * casts the result to fp32 under the output's fixed name and saves the bundle. The decoder takes
 * no position input: it derives the new rows and their place in the cache from the shapes of
 * hidden_states and attention_mask. Its weight and cache byte counts go back to the caller.
 */
#include "bench/pipelines/FullSizeQwen3Asr.h"

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "bench/pipelines/Graph.h"
#include "tools/coreml/BundleWriter.h"
#include "tools/pipeline-models/PipelineModelSets.h"

namespace kelmora::bench {

namespace {

namespace fs = std::filesystem;

void writeEncoder(const fs::path& bundle) {
  // The constants depend on each other. H * DH = 14 * 64 = 896 = D lets the heads be reshaped
  // straight back to the sequence shape, and T = 13 is what the three convolutions leave of 100
  // frames.
  constexpr std::int64_t C = 480, D = 896, H = 14, DH = 64, F = 3584, T = 13, layers = 18;
  Graph g;
  auto& b = g.b();
  b.input("mel_input", "fp32", {1, 128, 100});
  const auto x16 = g.op("cast", {1, 128, 100}, {{"dtype", b.constString("to16", "fp16")}, {"x", "mel_input"}});
  std::string x = g.op("reshape", {1, 1, 128, 100}, {{"shape", g.ints({1, 1, 128, 100})}, {"x", x16}});
  std::int64_t in = 1, hgt = 128, wid = 100;
  for (int c = 0; c < 3; ++c) {
    // Output size of a 3-wide kernel with stride 2 and padding 1. Bands go 128, 64, 32, 16 and
    // frames 100, 50, 25, 13; the declared shapes must match what the convolution yields.
    hgt = (hgt - 1) / 2 + 1;
    wid = (wid - 1) / 2 + 1;
    x = g.op("conv", {1, C, hgt, wid},
             {{"bias", g.filled("cb", C, 0.0)}, {"dilations", g.ints({1, 1})}, {"groups", g.integer(1)}, {"pad", g.ints({1, 1, 1, 1})},
              {"pad_type", b.constString(g.name("pt"), "custom")}, {"strides", g.ints({2, 2})},
              {"weight", g.weight("cw", {C, in, 3, 3}, 1.0 / std::sqrt(9.0 * double(in)))}, {"x", x}});
    x = g.op("gelu", {1, C, hgt, wid}, {{"x", x}});
    in = C;
  }
  // Folds the channels and the 16 remaining bands into 480 * 16 = 7680 features per frame. The
  // transpose that follows puts them last, because linear works on the last axis.
  x = g.op("reshape", {1, C * hgt, T}, {{"shape", g.ints({1, C * hgt, T})}, {"x", x}});
  x = g.op("transpose", {1, T, C * hgt}, {{"perm", g.ints({0, 2, 1})}, {"x", x}});
  std::string h = g.linear(x, {1, T, D}, C * hgt, D);
  const Shape seq{1, T, D};
  auto norm = [&](const std::string& v) {
    return g.op("layer_norm", seq, {{"axes", g.ints({-1})}, {"beta", g.filled("lb", D, 0.0)}, {"epsilon", g.number(1e-5)},
                                    {"gamma", g.filled("lg", D, 1.0)}, {"x", v}});
  };
  auto heads = [&](const std::string& v) {
    const auto r = g.op("reshape", {1, T, H, DH}, {{"shape", g.ints({1, T, H, DH})}, {"x", v}});
    return g.op("transpose", {1, H, T, DH}, {{"perm", g.ints({0, 2, 1, 3})}, {"x", r}});
  };
  for (int l = 0; l < layers; ++l) {
    const auto n = norm(h);
    const auto q = heads(g.linear(n, seq, D, D)), k = heads(g.linear(n, seq, D, D)), v = heads(g.linear(n, seq, D, D));
    auto s = g.op("matmul", {1, H, T, T}, {{"transpose_x", g.flag(false)}, {"transpose_y", g.flag(true)}, {"x", q}, {"y", k}});
    // 1/8 is 1/sqrt(DH) for heads of 64, so it has to change together with DH.
    s = g.op("mul", {1, H, T, T}, {{"x", s}, {"y", g.number(1.0 / 8.0)}});
    s = g.op("softmax", {1, H, T, T}, {{"axis", g.integer(-1)}, {"x", s}});
    auto ctx = g.op("matmul", {1, H, T, DH}, {{"transpose_x", g.flag(false)}, {"transpose_y", g.flag(false)}, {"x", s}, {"y", v}});
    ctx = g.op("transpose", {1, T, H, DH}, {{"perm", g.ints({0, 2, 1, 3})}, {"x", ctx}});
    ctx = g.op("reshape", seq, {{"shape", g.ints(seq)}, {"x", ctx}});
    h = g.op("add", seq, {{"x", h}, {"y", g.linear(ctx, seq, D, D)}});
    const auto up = g.op("gelu", {1, T, F}, {{"x", g.linear(norm(h), {1, T, F}, D, F)}});
    h = g.op("add", seq, {{"x", h}, {"y", g.linear(up, seq, F, D)}});
  }
  const auto out = g.linear(norm(h), {1, T, 1024}, D, 1024);
  // Goes through the builder directly because g.op would add a number to the name, and the output
  // must be called exactly audio_features.
  b.op("cast", {{"fp32", {1, T, 1024}, "audio_features"}}, {{"dtype", b.constString("to32", "fp32")}, {"x", out}});
  b.output("audio_features");
  b.save(bundle);
}

Qwen3AsrSizes writeDecoder(const fs::path& bundle) {
  // H * DH = 2048 is twice D here, so attention widens the queries and its output projection
  // narrows them again. H must be a multiple of KV for the head grouping below.
  constexpr std::int64_t D = 1024, H = 16, KV = 8, DH = 128, F = 3072, layers = 28, V = 151936, cache = 512;
  Graph g;
  auto& b = g.b();
  for (int l = 0; l < layers; ++l) {
    // The attention loop rebuilds these names from the same prefix and layer number, so both
    // places must change together.
    b.state("k_cache_" + std::to_string(l), "fp16", {1, KV, cache, DH});
    b.state("v_cache_" + std::to_string(l), "fp16", {1, KV, cache, DH});
  }
  b.input("hidden_states", "fp32", {1, -1, D});
  b.input("position_cos", "fp32", {1, -1, DH});
  b.input("position_sin", "fp32", {1, -1, DH});
  b.input("attention_mask", "fp32", {1, 1, -1, -1});
  const auto to16 = b.constString("to16", "fp16");
  std::string h = g.op("cast", {1, -1, D}, {{"dtype", to16}, {"x", "hidden_states"}});
  const auto hs = g.op("shape", {3}, {{"x", "hidden_states"}}, {}, "int32");
  const auto n = g.op("slice_by_index", {1}, {{"begin", g.ints({1})}, {"end", g.ints({2})}, {"x", hs}}, {}, "int32");
  const auto ms = g.op("shape", {4}, {{"x", "attention_mask"}}, {}, "int32");
  const auto total = g.op("slice_by_index", {1}, {{"begin", g.ints({3})}, {"end", g.ints({4})}, {"x", ms}}, {}, "int32");
  // The mask's last axis counts cached plus new positions, so subtracting the new ones gives the
  // first free cache row. With 300 cached and 1 new, total is 301 and start is 300. A mask of the
  // wrong width would move the write.
  const auto start = g.op("sub", {1}, {{"x", total}, {"y", n}}, {}, "int32");
  auto vec4 = [&](const std::string& a, const std::string& bb, const std::string& c, const std::string& d) {
    return g.op("concat", {4}, {{"axis", g.integer(0)}, {"interleave", g.flag(false)}, {"values", "(" + a + ", " + bb + ", " + c + ", " + d + ")"}},
                {}, "int32");
  };
  const auto z = g.ints({0}), one = g.ints({1}), kvHeads = g.ints({KV}), width = g.ints({DH});
  // The update covers rows start to total on the position axis and the full extent of the others;
  // total may not exceed the 512 rows of the cache.
  const auto cacheBegin = vec4(z, z, start, z), cacheEnd = vec4(one, kvHeads, total, width);
  const auto allEnd = vec4(one, kvHeads, total, width);
  auto cast16 = [&](const std::string& v, const Shape& s) { return g.op("cast", s, {{"dtype", to16}, {"x", v}}); };
  const auto cos = g.op("reshape", {1, 1, -1, DH}, {{"shape", g.ints({1, 1, -1, DH})}, {"x", cast16("position_cos", {1, -1, DH})}});
  const auto sin = g.op("reshape", {1, 1, -1, DH}, {{"shape", g.ints({1, 1, -1, DH})}, {"x", cast16("position_sin", {1, -1, DH})}});
  // Grouping stacks two query heads as rows, which turns n query rows into 2n. Repeating the mask
  // H / KV = 2 times along that axis gives each stacked head the same n mask rows.
  const auto mask = g.op("tile", {1, 1, -1, -1}, {{"reps", g.ints({1, 1, H / KV, 1})}, {"x", cast16("attention_mask", {1, 1, -1, -1})}});
  const auto eps = g.number(1e-6);
  // Multiplies by 1/sqrt(mean of squares + eps) over the last axis, then by a gain of ones. The
  // epsilon keeps the factor finite for an all-zero row, which stays zero. The gain's length w
  // must equal the last dimension of s.
  auto rmsNorm = [&](const std::string& v, const Shape& s, std::int64_t w) {
    const auto sq = g.op("mul", s, {{"x", v}, {"y", v}});
    Shape reduced = s;
    reduced.back() = 1;
    const auto mean = g.op("reduce_mean", reduced, {{"axes", g.ints({-1})}, {"keep_dims", g.flag(true)}, {"x", sq}});
    const auto inv = g.op("rsqrt", reduced, {{"epsilon", eps}, {"x", mean}});
    const auto scaled = g.op("mul", s, {{"x", v}, {"y", inv}});
    return g.op("mul", s, {{"x", scaled}, {"y", g.filled("g", w, 1.0)}});
  };
  auto rope = [&](const std::string& v, std::int64_t heads) {
    const Shape s{1, heads, -1, DH}, halfShape{1, heads, -1, DH / 2};
    // The position axis has no fixed length, so its end is masked: the 0 given as end there is
    // ignored and the slice runs to the last row.
    const auto endMask = b.boolsLiteral({false, false, true, false});
    const auto lo = g.op("slice_by_index", halfShape, {{"begin", g.ints({0, 0, 0, 0})}, {"end", g.ints({1, heads, 0, DH / 2})}, {"x", v}},
                         {{"end_mask", endMask}});
    const auto hi = g.op("slice_by_index", halfShape, {{"begin", g.ints({0, 0, 0, DH / 2})}, {"end", g.ints({1, heads, 0, DH})}, {"x", v}},
                         {{"end_mask", endMask}});
    const auto neg = g.op("mul", halfShape, {{"x", hi}, {"y", g.number(-1.0)}});
    // With halves lo and hi, the result is (lo, hi) * cos + (-hi, lo) * sin, which rotates each
    // pair of matching elements by its position's angle. The cos and sin rows have a head axis of
    // 1 and broadcast over the heads.
    const auto rotated = g.op("concat", s, {{"axis", g.integer(-1)}, {"interleave", g.flag(false)}, {"values", "(" + neg + ", " + lo + ")"}});
    const auto a = g.op("mul", s, {{"x", v}, {"y", cos}});
    const auto c = g.op("mul", s, {{"x", rotated}, {"y", sin}});
    return g.op("add", s, {{"x", a}, {"y", c}});
  };
  auto headsOf = [&](const std::string& v, std::int64_t heads, bool normed) {
    auto r = g.op("reshape", {1, -1, heads, DH}, {{"shape", g.ints({1, -1, heads, DH})}, {"x", v}});
    // Normalizes while the last axis is one head's 128 values, so that each head is scaled on its
    // own. Values skip this step and the rotation; only queries and keys get both.
    if (normed) r = rmsNorm(r, {1, -1, heads, DH}, DH);
    return g.op("transpose", {1, heads, -1, DH}, {{"perm", g.ints({0, 2, 1, 3})}, {"x", r}});
  };
  const Shape seq{1, -1, D};
  for (int l = 0; l < layers; ++l) {
    const auto x = rmsNorm(h, seq, D);
    const auto q = rope(headsOf(g.linear(x, {1, -1, H * DH}, D, H * DH), H, true), H);
    const auto k = rope(headsOf(g.linear(x, {1, -1, KV * DH}, D, KV * DH), KV, true), KV);
    const auto v = headsOf(g.linear(x, {1, -1, KV * DH}, D, KV * DH), KV, false);
    std::string all[2];
    int which = 0;
    // Keys come first, so all[0] holds the keys and all[1] the values. Reading rows 0 to total
    // from the updated tensor, not the old one, lets the new positions attend to themselves and to
    // each other.
    for (const auto& [kind, value] : {std::pair<std::string, std::string>{"k_cache_", k}, {"v_cache_", v}}) {
      const std::string state = kind + std::to_string(l);
      const auto old = g.op("read_state", {1, KV, cache, DH}, {{"input", state}});
      const auto updated = g.op("slice_update", {1, KV, cache, DH}, {{"begin", cacheBegin}, {"end", cacheEnd}, {"update", value}, {"x", old}});
      b.op("write_state", {}, {{"data", updated}, {"input", state}});
      all[which++] = g.op("slice_by_index", {1, KV, -1, DH}, {{"begin", g.ints({0, 0, 0, 0})}, {"end", allEnd}, {"x", updated}});
    }
    // Two query heads share each key/value head: group them as rows.
    const auto grouped = g.op("reshape", {1, KV, -1, DH}, {{"shape", g.ints({1, KV, -1, DH})}, {"x", q}});
    auto s = g.op("matmul", {1, KV, -1, -1}, {{"transpose_x", g.flag(false)}, {"transpose_y", g.flag(true)}, {"x", grouped}, {"y", all[0]}});
    s = g.op("mul", {1, KV, -1, -1}, {{"x", s}, {"y", g.number(1.0 / std::sqrt(double(DH)))}});
    // The mask is added before the softmax: 0 leaves a score as it is, and a large negative number
    // drives its weight towards zero.
    s = g.op("add", {1, KV, -1, -1}, {{"x", s}, {"y", mask}});
    s = g.op("softmax", {1, KV, -1, -1}, {{"axis", g.integer(-1)}, {"x", s}});
    auto ctx = g.op("matmul", {1, KV, -1, DH}, {{"transpose_x", g.flag(false)}, {"transpose_y", g.flag(false)}, {"x", s}, {"y", all[1]}});
    // Undoes the grouping. It must come before the transpose, while the rows of each head still
    // lie together.
    ctx = g.op("reshape", {1, H, -1, DH}, {{"shape", g.ints({1, H, -1, DH})}, {"x", ctx}});
    ctx = g.op("transpose", {1, -1, H, DH}, {{"perm", g.ints({0, 2, 1, 3})}, {"x", ctx}});
    ctx = g.op("reshape", {1, -1, H * DH}, {{"shape", g.ints({1, -1, H * DH})}, {"x", ctx}});
    h = g.op("add", seq, {{"x", h}, {"y", g.linear(ctx, seq, H * DH, D)}});
    const auto y = rmsNorm(h, seq, D);
    const auto gate = g.op("silu", {1, -1, F}, {{"x", g.linear(y, {1, -1, F}, D, F)}});
    const auto up = g.op("mul", {1, -1, F}, {{"x", gate}, {"y", g.linear(y, {1, -1, F}, D, F)}});
    h = g.op("add", seq, {{"x", h}, {"y", g.linear(up, seq, F, D)}});
  }
  // Rows n - 1 to n select the final position, so a 300-row prompt passes through the 151,936-wide
  // head once instead of 300 times.
  const auto last = g.op("sub", {1}, {{"x", n}, {"y", one}}, {}, "int32");
  auto vec3 = [&](const std::string& a, const std::string& bb, const std::string& c) {
    return g.op("concat", {3}, {{"axis", g.integer(0)}, {"interleave", g.flag(false)}, {"values", "(" + a + ", " + bb + ", " + c + ")"}}, {}, "int32");
  };
  const auto row = g.op("slice_by_index", {1, 1, D}, {{"begin", vec3(z, last, z)}, {"end", vec3(one, n, g.ints({D}))}, {"x", rmsNorm(h, seq, D)}});
  const auto logits = g.linear(row, {1, 1, V}, D, V);
  b.op("cast", {{"fp32", {1, 1, V}, "logits"}}, {{"dtype", b.constString("to32", "fp32")}, {"x", logits}});
  b.output("logits");
  coreml::tools::SaveOptions options;
  // These strings repeat the widths 1024 and 128 and the cache length 512 as text, so they must
  // follow any change to D, DH or cache.
  options.inputSchemaExtras["hidden_states"] = {{"shapeRange", "[[1, 1], [1, 512], [1024, 1024]]"}};
  options.inputSchemaExtras["position_cos"] = {{"shapeRange", "[[1, 1], [1, 512], [128, 128]]"}};
  options.inputSchemaExtras["position_sin"] = {{"shapeRange", "[[1, 1], [1, 512], [128, 128]]"}};
  options.inputSchemaExtras["attention_mask"] = {{"shapeRange", "[[1, 1], [1, 1], [1, 512], [1, 512]]"}};
  b.save(bundle, options);
  // 28 layers * 2 tensors * 8 heads * 128 values * 2 bytes gives 114,688 cache bytes per position.
  // The weight count covers the linear matrices, not the normalization gains.
  return {g.weightBytes(), layers * 2 * KV * DH * 2};
}

}  // namespace

// Creates the folder first, as the vocabulary stream does not create directories. The returned
// sizes describe the decoder alone.
Qwen3AsrSizes writeFullSizeQwen3Asr(const fs::path& folder) {
  fs::create_directories(folder);
  writeEncoder(folder / "qwen3_asr_audio_encoder_v2.mlmodelc");
  const auto sizes = writeDecoder(folder / "qwen3_asr_decoder_stateful.mlmodelc");
  tools::Qwen3Fixture::writeEmbeddings(folder / "qwen3_asr_embeddings.bin");
  std::ofstream(folder / "vocab.json") << R"({"a": 0})";
  return sizes;
}

}  // namespace kelmora::bench
