/*
 * Builds the four Pocket networks at full width as ML Programs and writes them with their
 * constants as one repository. A Net owns the program builder; its helpers append operations and
 * hand back value names, so a layer is a chain of strings passed from one call to the next. The
 * streaming models hold no state themselves: caches, positions and convolution histories come in
 * as inputs and leave as outputs for the next call. The mimiStates table declares the decoder's
 * state inputs and outputs and sizes the zero files, so the table and the decoder's layers must
 * change together.
 */
#include "tools/tts-models/pocket/PocketFullSizeModels.h"

#include <cmath>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "tools/coreml/BundleWriter.h"
#include "tools/tts-models/pocket/PocketModels.h"

namespace coreml::tools {

namespace fs = std::filesystem;

namespace {

using Shape = std::vector<std::int64_t>;
using Args = std::vector<std::pair<std::string, std::string>>;

// Head count times head size must equal the width, here 16 · 64 = 1,024 and for Mimi 8 · 64 = 512,
// because the layers only reshape full-width rows into heads. kPositions is the number of cache
// slots, so a transformer position has to lie in 0 … 511.
constexpr std::int64_t kWidth = 1024, kHeads = 16, kHead = 64, kLayers = 6, kPositions = 512;
constexpr std::int64_t kMimiWidth = 512, kMimiHeads = 8, kMimiContext = 250, kFlowWidth = 512;

// Output names by layer index 0 … 5. The last one breaks the numbering of the others, so the names
// cannot be computed from the index.
const char* const kCacheKeys[6] = {"new_cache_1_internal_tensor_assign_2", "new_cache_3_internal_tensor_assign_2",
                                   "new_cache_5_internal_tensor_assign_2", "new_cache_7_internal_tensor_assign_2",
                                   "new_cache_9_internal_tensor_assign_2", "new_cache_internal_tensor_assign_2"};
// The two transformer bundles share the cache names but not the position names, so transformer and
// cacheOutputs must be given the same position table within one bundle.
const char* const kCondPositions[6] = {"var_445", "var_864", "var_1283", "var_1702", "var_2121", "var_2365"};
const char* const kStepPositions[6] = {"var_458", "var_877", "var_1296", "var_1715", "var_2134", "var_2553"};

// A program with numbered value names, seeded random fp16 weights and fp32 activations.
class Net {
 public:
  explicit Net(std::uint32_t seed) : b_(Dialect::program13, "ios18"), state_(seed) {}
  MilBuilder& b() { return b_; }

  // One counter serves all bases, so w_0 is followed by c_1. Names that belong to the interface go
  // to op explicitly instead.
  std::string name(const std::string& base) { return base + "_" + std::to_string(next_++); }

  // Values are uniform in [-scale, scale) before the rounding to fp16. The generator state carries
  // over between calls, so a seed gives the same weights only while the calls keep their order and
  // sizes; a layer added in front changes the weights of those after it.
  std::string weight(const Shape& shape, double scale) {
    std::size_t n = 1;
    for (auto d : shape) n *= static_cast<std::size_t>(d);
    std::vector<double> values(n);
    for (auto& v : values) {
      // A 32-bit linear congruential step that relies on unsigned wrap-around. The upper 24 bits
      // are used, since the low bits of such a generator repeat after short periods. A state of
      // 0x80000000 gives 8,388,608 / 16,777,216 = 0.5, and 0.5 · 2 - 1 = 0.
      state_ = state_ * 1664525u + 1013904223u;
      v = (static_cast<double>(state_ >> 8) / 16777216.0 * 2.0 - 1.0) * scale;
    }
    return b_.constant(name("w"), "fp16", shape, values);
  }
  // Draws nothing from the generator, so adding or removing such a constant leaves the random
  // weights as they are.
  std::string filled(const Shape& shape, double value) {
    std::size_t n = 1;
    for (auto d : shape) n *= static_cast<std::size_t>(d);
    return b_.constant(name("c"), "fp32", shape, std::vector<double>(n, value));
  }
  std::string ints(const Shape& v) { return b_.constInts(name("i"), v); }
  std::string scalar(double v) { return b_.constFloat(name("f"), v); }

  // Appends one operation with one output and returns the output's name, by which later operations
  // refer to it. `shape` is declared by the caller, not derived from the arguments, so it must be
  // what the operation really yields. An empty `out` means a generated name.
  std::string op(const std::string& type, const Shape& shape, const Args& args, const std::string& dtype = "fp32",
                 const std::string& out = {}) {
    const std::string o = out.empty() ? name(type) : out;
    b_.op(type, {{dtype, shape, o}}, args);
    return o;
  }

  // `shape` is the shape of x; its last dimension is replaced by `out`, so [1, 1, 32] with out =
  // 1,024 declares [1, 1, 1024]. The scale 1 / sqrt(in) keeps the output's size independent of the
  // input width: for in = 1,024 the weights lie within ±0.03125.
  std::string linear(const std::string& x, Shape shape, std::int64_t in, std::int64_t out, double bias = 0.0,
                     const std::string& outName = {}) {
    shape.back() = out;
    return op("linear", shape, {{"bias", filled({out}, bias)}, {"weight", weight({out, in}, 1.0 / std::sqrt(double(in)))}, {"x", x}},
              "fp32", outName);
  }
  // Normalizes over the last axis only, with gain 1 and offset 0, so the next layer gets values of
  // about unit variance whatever the random layers before it produce.
  std::string layerNorm(const std::string& x, const Shape& shape) {
    const std::int64_t w = shape.back();
    return op("layer_norm", shape,
              {{"axes", ints({static_cast<std::int64_t>(shape.size()) - 1})}, {"beta", filled({w}, 0.0)},
               {"epsilon", scalar(1e-5)}, {"gamma", filled({w}, 1.0)}, {"x", x}});
  }
  std::string reshape(const std::string& x, const Shape& shape) { return op("reshape", shape, {{"shape", ints(shape)}, {"x", x}}); }
  // `shape` is the shape after the permutation, not that of x.
  std::string transpose(const std::string& x, const Shape& shape, const Shape& perm) {
    return op("transpose", shape, {{"perm", ints(perm)}, {"x", x}});
  }
  // Both bounds need an entry for each dimension of x. `end` is exclusive, so the difference is
  // the output shape.
  std::string slice(const std::string& x, const Shape& begin, const Shape& end) {
    Shape shape;
    for (std::size_t i = 0; i < begin.size(); ++i) shape.push_back(end[i] - begin[i]);
    return op("slice_by_index", shape, {{"begin", ints(begin)}, {"end", ints(end)}, {"x", x}});
  }
  // The inputs go in as one tuple of names, such as "(a, b)". `shape` is the joined shape, whose
  // entry at `axis` must be the sum over the values.
  std::string concat(const std::vector<std::string>& values, std::int64_t axis, const Shape& shape,
                     const std::string& dtype = "fp32") {
    std::string list = "(";
    for (std::size_t i = 0; i < values.size(); ++i) list += (i ? ", " : "") + values[i];
    return op("concat", shape, {{"axis", b_.constInt(name("axis"), axis)}, {"interleave", b_.constBool(name("il"), false)},
                                {"values", list + ")"}},
              dtype);
  }
  std::string binary(const std::string& type, const std::string& x, const std::string& y, const Shape& shape,
                     const std::string& out = {}, const std::string& dtype = "fp32") {
    return op(type, shape, {{"x", x}, {"y", y}}, dtype, out);
  }
  std::string unary(const std::string& type, const std::string& x, const Shape& shape) { return op(type, shape, {{"x", x}}); }

  // Attention of q [1, H, L, 64] over k, v [1, H, S, 64] with the additive mask [1, 1, L, S].
  std::string attention(const std::string& q, const std::string& k, const std::string& v, const std::string& mask,
                        const Shape& shape) {
    return op("scaled_dot_product_attention", shape, {{"attn_mask", mask}, {"key", k}, {"query", q}, {"value", v}});
  }

  // A 1-D convolution of x [1, cin, length] with `kernel` taps, valid padding.
  std::string conv(const std::string& x, std::int64_t cin, std::int64_t cout, std::int64_t kernel, std::int64_t outLength) {
    // Without padding, and at stride 1, the result has length - kernel + 1 columns; the caller has
    // to pass that number as `outLength`.
    return op("conv", {1, cout, outLength},
              {{"bias", filled({cout}, 0.0)}, {"dilations", ints({1})}, {"groups", b_.constInt(name("g"), 1)},
               {"pad", ints({0, 0})}, {"pad_type", b_.constString(name("pt"), "valid")}, {"strides", ints({1})},
               {"weight", weight({cout, cin, kernel}, 1.0 / std::sqrt(double(cin * kernel)))}, {"x", x}});
  }
  std::string convTranspose(const std::string& x, std::int64_t cin, std::int64_t cout, std::int64_t kernel,
                            std::int64_t stride, std::int64_t inLength, std::int64_t groups = 1) {
    // Each input column adds `kernel` output columns, and neighbours start `stride` apart: 2
    // columns with stride 8 and kernel 16 give 1 · 8 + 16 = 24.
    const std::int64_t out = (inLength - 1) * stride + kernel;
    // The weight has the input channels first and cout / groups second, the other way round from
    // conv. About kernel / stride taps per input channel meet in one output column, so the stride
    // enters the scale: 512 channels, kernel 16 and stride 8 give 1 / sqrt(1,024).
    return op("conv_transpose", {1, cout, out},
              {{"bias", filled({cout}, 0.0)}, {"dilations", ints({1})}, {"groups", b_.constInt(name("g"), groups)},
               {"pad", ints({0, 0})}, {"pad_type", b_.constString(name("pt"), "valid")}, {"strides", ints({stride})},
               {"weight", weight({cin, cout / groups, kernel}, 1.0 / std::sqrt(double(cin / groups * kernel) / stride))},
               {"x", x}});
  }

 private:
  MilBuilder b_;
  std::uint32_t state_;
  int next_ = 0;
};

// The int32 [1] of a float position input.
std::string intPosition(Net& n, const std::string& position) {
  // Positions travel as fp32 like the rest of the state, but the slice bounds and the mask
  // comparison work on integers.
  return n.op("cast", {1}, {{"dtype", n.b().constString(n.name("to_int"), "int32")}, {"x", position}}, "int32");
}

// The additive mask [1, 1, 1, S]: 0 where index <= `last` (int32 [1]), -1e9 after.
std::string positionMask(Net& n, const std::string& last, std::int64_t positions) {
  std::vector<double> index(static_cast<std::size_t>(positions));
  for (std::int64_t i = 0; i < positions; ++i) index[static_cast<std::size_t>(i)] = static_cast<double>(i);
  const std::string indexes = n.b().constant(n.name("index"), "int32", {positions}, index);
  // For last = 3 the indexes 0 … 3 compare true and take 0; the others take -1e9, which the
  // softmax of the attention turns into a weight of practically 0.
  const std::string seen = n.binary("less_equal", indexes, last, {positions}, {}, "bool");
  const std::string mask = n.op("select", {positions}, {{"a", n.filled({positions}, 0.0)}, {"b", n.filled({positions}, -1e9)},
                                                        {"cond", seen}});
  // The ones in the head and query dimensions let this single row apply to all heads and query
  // rows by broadcasting.
  return n.reshape(mask, {1, 1, 1, positions});
}

// One transformer layer on x [1, 1, 1024]: the key and value written into `cache` ([2, 1, 512,
// 16, 64]) at `position` as `cacheOut`, the position + 1 as `positionOut`. With `full` false the
// layer stops after the cache write (returns "").
std::string transformerLayer(Net& n, const std::string& x, const std::string& cache, const std::string& position,
                             const std::string& cacheOut, const std::string& positionOut, bool full) {
  const Shape row = {1, 1, kWidth};
  const std::string h = n.layerNorm(x, row);
  // One projection yields three parts side by side: columns 0 … 1,023 are the query, 1,024 … 2,047
  // the key and 2,048 … 3,071 the value.
  const std::string qkv = n.linear(h, row, kWidth, 3 * kWidth);
  const std::string k = n.reshape(n.slice(qkv, {0, 0, kWidth}, {1, 1, 2 * kWidth}), {1, 1, 1, kHeads, kHead});
  const std::string v = n.reshape(n.slice(qkv, {0, 0, 2 * kWidth}, {1, 1, 3 * kWidth}), {1, 1, 1, kHeads, kHead});
  // Key and value are stacked on axis 0, the first dimension of the cache, so that one update
  // stores both.
  const std::string kv = n.concat({k, v}, 0, {2, 1, 1, kHeads, kHead});
  const std::string p = intPosition(n, position);
  const std::string pEnd = n.binary("add", p, n.ints({1}), {1}, {}, "int32");
  // Position 7 gives begin [0, 0, 7, 0, 0] and end [2, 1, 8, 16, 64]: one slot, in the key and the
  // value half, for all heads.
  const std::string begin = n.concat({n.ints({0, 0}), p, n.ints({0, 0})}, 0, {5}, "int32");
  const std::string end = n.concat({n.ints({2, 1}), pEnd, n.ints({kHeads, kHead})}, 0, {5}, "int32");
  const Shape cacheShape = {2, 1, kPositions, kHeads, kHead};
  // The updated cache is a new value under its output name. The attention below has to read this
  // one, as the input cache lacks the key and value of the current step.
  n.op("slice_update", cacheShape, {{"begin", begin}, {"end", end}, {"update", kv}, {"x", cache}}, "fp32", cacheOut);
  n.binary("add", position, n.scalar(1.0), {1}, positionOut);
  // The query and all that follows only serve the layer's own result, so they can be left out when
  // no later layer reads it.
  if (!full) return {};
  const Shape heads = {1, kHeads, kPositions, kHead};
  // Index 0 of the first dimension holds the keys and index 1 the values. Each half becomes [1,
  // 512, 16, 64] and is then turned to put the heads before the positions, as the attention needs.
  const std::string keys = n.transpose(n.reshape(n.slice(cacheOut, {0, 0, 0, 0, 0}, {1, 1, kPositions, kHeads, kHead}),
                                                 {1, kPositions, kHeads, kHead}),
                                       heads, {0, 2, 1, 3});
  const std::string values = n.transpose(n.reshape(n.slice(cacheOut, {1, 0, 0, 0, 0}, {2, 1, kPositions, kHeads, kHead}),
                                                   {1, kPositions, kHeads, kHead}),
                                         heads, {0, 2, 1, 3});
  const std::string q = n.transpose(n.reshape(n.slice(qkv, {0, 0, 0}, {1, 1, kWidth}), {1, 1, kHeads, kHead}),
                                    {1, kHeads, 1, kHead}, {0, 2, 1, 3});
  // p is the position before the increment, so the mask admits slots 0 … p, including the one just
  // written, and hides those not filled yet.
  const std::string a = n.attention(q, keys, values, positionMask(n, p, kPositions), {1, kHeads, 1, kHead});
  const std::string merged = n.reshape(n.transpose(a, {1, 1, kHeads, kHead}, {0, 2, 1, 3}), row);
  const std::string x1 = n.binary("add", x, n.linear(merged, row, kWidth, kWidth), row);
  // The feed-forward part reads the normalized x1, but its result is added to x1 itself, so the
  // residual path runs around the norms.
  const std::string up = n.op("gelu", {1, 1, 4 * kWidth}, {{"x", n.linear(n.layerNorm(x1, row), row, kWidth, 4 * kWidth)}});
  return n.binary("add", x1, n.linear(up, {1, 1, 4 * kWidth}, 4 * kWidth, kWidth), row);
}

// These names must match the "cache" and "position" names with a layer index that transformer
// passes to its layers.
void cacheInputs(Net& n) {
  for (int i = 0; i < kLayers; ++i) {
    n.b().input("cache" + std::to_string(i), "fp32", {2, 1, kPositions, kHeads, kHead});
    n.b().input("position" + std::to_string(i), "fp32", {1});
  }
}

// Refers to values that transformer produced under the same `positionKeys`; with the other table
// the names would not exist in the program.
void cacheOutputs(Net& n, const char* const positionKeys[6]) {
  for (int i = 0; i < kLayers; ++i) {
    n.b().output(kCacheKeys[i]);
    n.b().output(positionKeys[i]);
  }
}

// The transformer from x [1, 1, 1024]; the last layer is cut after its cache write unless `full`.
std::string transformer(Net& n, std::string x, const char* const positionKeys[6], bool full) {
  // Each layer takes the row of the layer before it, but its own cache and position. Layers 0 … 4
  // run in full, since the next layer's key and value depend on them. Without `full` the returned
  // name is empty and must not be used as an input.
  for (int i = 0; i < kLayers; ++i) {
    const std::string l = std::to_string(i);
    x = transformerLayer(n, x, "cache" + l, "position" + l, kCacheKeys[i], positionKeys[i], full || i + 1 < kLayers);
  }
  return x;
}

// One streamed tensor: its input name, the output that carries its next value, and the shape both
// have. The input name also names the file with its initial value.
struct MimiState {
  const char* state;
  const char* output;
  Shape shape;
};

// The 26 states of the decoder below, in mapping order. Same-named outputs pass their input
// through (kernel-1 convolutions keep no history; the first-call flags stay as loaded).
const std::vector<MimiState>& mimiStates() {
  // The sizes follow from the layers: a convolution's history has kernel - 1 columns (7 taps: 6, 3
  // taps: 2), a transposed convolution's overlap kernel - stride (16 - 8 = 8 for convtr0_partial).
  // A kernel, stride or channel count changed below needs its row changed here.
  static const std::vector<MimiState> states = {
      {"upsample_partial", "var_82", {1, kMimiWidth, 2}},
      {"attn0_cache", "var_262", {2, 1, kMimiContext, kMimiHeads, kHead}},
      {"attn0_offset", "var_840", {1}},
      {"attn0_end_offset", "new_end_offset_1", {1}},
      {"attn1_cache", "var_479", {2, 1, kMimiContext, kMimiHeads, kHead}},
      {"attn1_offset", "var_843", {1}},
      {"attn1_end_offset", "new_end_offset", {1}},
      {"conv0_prev", "var_607", {1, kMimiWidth, 6}},
      {"conv0_first", "conv0_first", {1}},
      {"convtr0_partial", "var_634", {1, 256, 8}},
      {"res0_conv0_prev", "var_660", {1, 256, 2}},
      {"res0_conv0_first", "res0_conv0_first", {1}},
      {"res0_conv1_prev", "res0_conv1_prev", {1, 128, 1}},
      {"res0_conv1_first", "res0_conv1_first", {1}},
      {"convtr1_partial", "var_700", {1, 128, 10}},
      {"res1_conv0_prev", "var_726", {1, 128, 2}},
      {"res1_conv0_first", "res1_conv0_first", {1}},
      {"res1_conv1_prev", "res1_conv1_prev", {1, 64, 1}},
      {"res1_conv1_first", "res1_conv1_first", {1}},
      {"convtr2_partial", "var_766", {1, 64, 12}},
      {"res2_conv0_prev", "var_792", {1, 64, 2}},
      {"res2_conv0_first", "res2_conv0_first", {1}},
      {"res2_conv1_prev", "res2_conv1_prev", {1, 32, 1}},
      {"res2_conv1_first", "res2_conv1_first", {1}},
      {"conv_final_prev", "var_824", {1, 64, 6}},
      {"conv_final_first", "conv_final_first", {1}},
  };
  return states;
}

// A causal convolution streamed over x [1, cin, length]: the last kernel - 1 inputs of the
// previous call (`prev`) go in front; the new history is written as `prevOut`.
std::string streamConv(Net& n, const std::string& x, const std::string& prev, const std::string& prevOut, std::int64_t cin,
                       std::int64_t cout, std::int64_t kernel, std::int64_t length) {
  // With 7 taps and length 2, 6 old and 2 new columns make 8. Columns 2 … 7 become the new
  // history, and the valid convolution returns 8 - 6 = 2 columns. The history is cut from the
  // joined tensor, not from x, because x can be shorter than kernel - 1.
  const std::string joined = n.concat({prev, x}, 2, {1, cin, length + kernel - 1});
  n.op("slice_by_index", {1, cin, kernel - 1},
       {{"begin", n.ints({0, 0, length})}, {"end", n.ints({1, cin, length + kernel - 1})}, {"x", joined}}, "fp32", prevOut);
  return n.conv(joined, cin, cout, kernel, length);
}

// A transposed convolution streamed over x [1, cin, length]: the overlap carried from the last
// call (`partial`, kernel - stride columns) is added to the front, length * stride columns come
// out, and the new overlap is written as `partialOut`.
std::string streamConvTranspose(Net& n, const std::string& x, const std::string& partial, const std::string& partialOut,
                                std::int64_t cin, std::int64_t cout, std::int64_t stride, std::int64_t length,
                                std::int64_t groups = 1) {
  // Two input columns at stride 8 give full = 24, of which out = 16 leave now. The last 8 still
  // lack the share of the next call's first column, so they are held back as the overlap.
  const std::int64_t kernel = 2 * stride, full = (length - 1) * stride + kernel, out = length * stride;
  const std::string y = n.convTranspose(x, cin, cout, kernel, stride, length, groups);
  const std::string head = n.slice(y, {0, 0, 0}, {1, cout, stride});
  const std::string rest = n.slice(y, {0, 0, stride}, {1, cout, out});
  n.op("slice_by_index", {1, cout, full - out}, {{"begin", n.ints({0, 0, out})}, {"end", n.ints({1, cout, full})}, {"x", y}},
       "fp32", partialOut);
  // Because the kernel is twice the stride, the overlap covers exactly the first `stride` columns,
  // and the columns after them need no correction.
  const std::string joined = n.binary("add", head, partial, {1, cout, stride});
  return n.concat({joined, rest}, 2, {1, cout, out});
}

// A residual unit on x [1, c, length]: ELU, causal 3-tap convolution to c / 2, ELU, pointwise
// convolution back to c, plus x.
std::string residualUnit(Net& n, const std::string& x, const std::string& prev, const std::string& prevOut, std::int64_t c,
                         std::int64_t length) {
  const Shape shape = {1, c, length};
  // The history keeps the length unchanged, so the result can be added to x column by column at
  // the end.
  const std::string h = streamConv(n, n.unary("elu", x, shape), prev, prevOut, c, c / 2, 3, length);
  const std::string o = n.conv(n.unary("elu", h, {1, c / 2, length}), c / 2, c, 1, length);
  return n.binary("add", x, o, shape);
}

// One Mimi transformer layer over x [1, 2, 512], with a ring cache of 250 positions written two
// at a time at offset mod 250; attention sees the positions written so far.
std::string mimiLayer(Net& n, const std::string& x, int layer, const char* cacheOut, const char* offsetOut,
                      const char* endOut) {
  // The layer index selects the input names, such as attn0_cache. The output names follow no such
  // pattern and are passed in.
  const std::string l = "attn" + std::to_string(layer);
  const Shape rows = {1, 2, kMimiWidth};
  const std::string h = n.layerNorm(x, rows);
  const std::string qkv = n.linear(h, rows, kMimiWidth, 3 * kMimiWidth);
  const std::string k = n.reshape(n.slice(qkv, {0, 0, kMimiWidth}, {1, 2, 2 * kMimiWidth}), {1, 1, 2, kMimiHeads, kHead});
  const std::string v = n.reshape(n.slice(qkv, {0, 0, 2 * kMimiWidth}, {1, 2, 3 * kMimiWidth}), {1, 1, 2, kMimiHeads, kHead});
  const std::string kv = n.concat({k, v}, 0, {2, 1, 2, kMimiHeads, kHead});
  const std::string offset = intPosition(n, l + "_offset");
  // Offset 250 wraps to slot 0 and overwrites the oldest pair. From the zero initial state the
  // offset stays even, so the highest start is slot 248 and a pair never runs over the end of the
  // ring.
  const std::string at = n.binary("mod", offset, n.ints({kMimiContext}), {1}, {}, "int32");
  const std::string atEnd = n.binary("add", at, n.ints({2}), {1}, {}, "int32");
  const std::string begin = n.concat({n.ints({0, 0}), at, n.ints({0, 0})}, 0, {5}, "int32");
  const std::string end = n.concat({n.ints({2, 1}), atEnd, n.ints({kMimiHeads, kHead})}, 0, {5}, "int32");
  const Shape cacheShape = {2, 1, kMimiContext, kMimiHeads, kHead};
  n.op("slice_update", cacheShape, {{"begin", begin}, {"end", end}, {"update", kv}, {"x", l + "_cache"}}, "fp32", cacheOut);
  n.binary("add", l + "_offset", n.scalar(2.0), {1}, offsetOut);
  // Counts the filled slots and stops at 250, while the offset keeps growing: 2 after the first
  // call, 250 after the 125th.
  n.binary("minimum", n.binary("add", l + "_end_offset", n.scalar(2.0), {1}), n.scalar(double(kMimiContext)), {1}, endOut);
  // The highest slot the mask admits: 1 in the first call, 249 once the ring is full. From then on
  // all slots take part, whatever their age.
  const std::string last = n.binary("sub", intPosition(n, endOut), n.ints({1}), {1}, {}, "int32");
  const Shape heads = {1, kMimiHeads, kMimiContext, kHead};
  const std::string keys = n.transpose(n.reshape(n.slice(cacheOut, {0, 0, 0, 0, 0}, {1, 1, kMimiContext, kMimiHeads, kHead}),
                                                 {1, kMimiContext, kMimiHeads, kHead}),
                                       heads, {0, 2, 1, 3});
  const std::string values = n.transpose(n.reshape(n.slice(cacheOut, {1, 0, 0, 0, 0}, {2, 1, kMimiContext, kMimiHeads, kHead}),
                                                   {1, kMimiContext, kMimiHeads, kHead}),
                                         heads, {0, 2, 1, 3});
  const std::string q = n.transpose(n.reshape(n.slice(qkv, {0, 0, 0}, {1, 2, kMimiWidth}), {1, 2, kMimiHeads, kHead}),
                                    {1, kMimiHeads, 2, kHead}, {0, 2, 1, 3});
  const std::string a = n.attention(q, keys, values, positionMask(n, last, kMimiContext), {1, kMimiHeads, 2, kHead});
  const std::string merged = n.reshape(n.transpose(a, {1, 2, kMimiHeads, kHead}, {0, 2, 1, 3}), rows);
  const std::string x1 = n.binary("add", x, n.linear(merged, rows, kMimiWidth, kMimiWidth), rows);
  const std::string up = n.op("gelu", {1, 2, 4 * kMimiWidth}, {{"x", n.linear(n.layerNorm(x1, rows), rows, kMimiWidth, 4 * kMimiWidth)}});
  return n.binary("add", x1, n.linear(up, {1, 2, 4 * kMimiWidth}, 4 * kMimiWidth, kMimiWidth), rows);
}

// Stores the raw 4-byte values in the machine's byte order, without a header. A file that cannot
// be opened ends in the same exception, because writing to a failed stream leaves it failed.
void writeFloats(const fs::path& path, const std::vector<float>& values) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(values.size() * 4));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace

std::vector<std::int64_t> pocketFullSizeMimiStateShape(const std::string& name) {
  // An unknown name throws instead of giving an empty shape, which a caller could take for a
  // scalar with one element.
  for (const auto& s : mimiStates())
    if (name == s.state) return s.shape;
  throw std::invalid_argument("no Mimi state " + name);
}

void writePocketFullSizeCondStep(const fs::path& bundle, std::uint32_t seed) {
  Net n(seed);
  n.b().input("conditioning", "fp32", {1, 1, kWidth});
  cacheInputs(n);
  // The returned name is empty and dropped here; the caches and positions are the only results of
  // this bundle.
  transformer(n, "conditioning", kCondPositions, false);
  cacheOutputs(n, kCondPositions);
  n.b().save(bundle);
}

void writePocketFullSizeFlowLMStep(const fs::path& bundle, std::uint32_t seed) {
  Net n(seed);
  n.b().input("sequence", "fp32", {1, 1, 32});
  n.b().input("bos_emb", "fp32", {32});
  cacheInputs(n);
  // The first step's NaN sequence is found as x != x and replaced by the BOS embedding.
  const std::string isNan = n.binary("not_equal", "sequence", "sequence", {1, 1, 32}, {}, "bool");
  const std::string bos = n.reshape("bos_emb", {1, 1, 32});
  // The choice is made for each element, so a sequence without NaN passes unchanged.
  const std::string latent = n.op("select", {1, 1, 32}, {{"a", bos}, {"b", "sequence"}, {"cond", isNan}});
  const std::string x = n.linear(latent, {1, 1, 32}, 32, kWidth);
  const std::string h = transformer(n, x, kStepPositions, true);
  const std::string out = n.layerNorm(h, {1, 1, kWidth});
  // The identity gives the normalized row its interface name, since layerNorm generates names of
  // its own. The logit below is computed from the same row.
  n.op("identity", {1, 1, kWidth}, {{"x", out}}, "fp32", "input");
  // The row has about unit variance and the weights lie within ±1/32, so the sum of 1,024 products
  // spreads by roughly 0.58 around the bias of -10.
  const std::string logit = n.linear(out, {1, 1, kWidth}, kWidth, 1, -10.0);
  n.op("reshape", {1, 1}, {{"shape", n.ints({1, 1})}, {"x", logit}}, "fp32", "var_2582");
  n.b().output("input");
  n.b().output("var_2582");
  cacheOutputs(n, kStepPositions);
  n.b().save(bundle);
}

void writePocketFullSizeFlowDecoder(const fs::path& bundle, std::uint32_t seed) {
  Net n(seed);
  n.b().input("transformer_out", "fp32", {1, kWidth});
  n.b().input("latent", "fp32", {1, 32});
  n.b().input("s", "fp32", {1, 1});
  n.b().input("t", "fp32", {1, 1});
  const Shape row = {1, kFlowWidth};
  // s and t form one 2-wide row that is widened to 256 and then 512. Added to the projected
  // transformer_out, it gives one condition row, computed once and shared by the four blocks.
  const std::string times = n.concat({"s", "t"}, 1, {1, 2});
  const std::string time = n.linear(n.unary("silu", n.linear(times, {1, 2}, 2, 256), {1, 256}), {1, 256}, 256, kFlowWidth);
  const std::string cond = n.binary("add", n.linear("transformer_out", {1, kWidth}, kWidth, kFlowWidth), time, row);
  std::string x = n.linear("latent", {1, 32}, 32, kFlowWidth);
  for (int block = 0; block < 4; ++block) {
    // The condition is added after the norm, so the norm cannot rescale it, and it enters anew in
    // each block.
    const std::string h = n.binary("add", n.layerNorm(x, row), cond, row);
    const std::string m = n.linear(n.unary("silu", n.linear(h, row, kFlowWidth, kFlowWidth), row), row, kFlowWidth, kFlowWidth);
    x = n.binary("add", x, m, row);
  }
  n.linear(n.layerNorm(x, row), row, kFlowWidth, 32, 0.0, "velocity");
  n.b().output("velocity");
  n.b().save(bundle);
}

void writePocketFullSizeMimiDecoder(const fs::path& bundle, std::uint32_t seed) {
  Net n(seed);
  n.b().input("latent", "fp32", {1, 32});
  // For a state whose output has the same name, this declaration and the output call at the end
  // are all there is; no operation touches it.
  for (const auto& s : mimiStates()) n.b().input(s.state, "fp32", s.shape);
  const std::string projected = n.reshape(n.linear("latent", {1, 32}, 32, kMimiWidth), {1, kMimiWidth, 1});
  // 12.5 Hz -> 25 Hz: a depthwise transposed convolution, stride 2.
  const std::string up = streamConvTranspose(n, projected, "upsample_partial", "var_82", kMimiWidth, kMimiWidth, 2, 1, kMimiWidth);
  // The transformer layers take time before channels, the convolutions channels before time, hence
  // a transpose on either side of the two layers.
  std::string x = n.transpose(up, {1, 2, kMimiWidth}, {0, 2, 1});
  x = mimiLayer(n, x, 0, "var_262", "var_840", "new_end_offset_1");
  x = mimiLayer(n, x, 1, "var_479", "var_843", "new_end_offset");
  x = n.transpose(x, {1, kMimiWidth, 2}, {0, 2, 1});
  x = streamConv(n, x, "conv0_prev", "var_607", kMimiWidth, kMimiWidth, 7, 2);
  // One upsampling stage. It leaves cin / 2 channels, so the cin of each row must be half that of
  // the row before.
  struct Stage {
    std::int64_t cin, stride;
    const char *partial, *partialOut, *prev, *prevOut;
  };
  const Stage stages[3] = {{512, 8, "convtr0_partial", "var_634", "res0_conv0_prev", "var_660"},
                           {256, 10, "convtr1_partial", "var_700", "res1_conv0_prev", "var_726"},
                           {128, 12, "convtr2_partial", "var_766", "res2_conv0_prev", "var_792"}};
  // The columns grow 2, 16, 160, 1,920 while the channels shrink 512, 256, 128, 64. The final
  // reshape to [1, 1920] holds only while 2 · 8 · 10 · 12 = 1,920.
  std::int64_t length = 2;
  for (const auto& s : stages) {
    const std::string a = n.unary("elu", x, {1, s.cin, length});
    x = streamConvTranspose(n, a, s.partial, s.partialOut, s.cin, s.cin / 2, s.stride, length);
    length *= s.stride;
    x = residualUnit(n, x, s.prev, s.prevOut, s.cin / 2, length);
  }
  const std::string wave = streamConv(n, n.unary("elu", x, {1, 64, length}), "conv_final_prev", "var_824", 64, 1, 7, length);
  n.op("reshape", {1, 1920}, {{"shape", n.ints({1, 1920})}, {"x", wave}}, "fp32", "var_821");
  n.b().output("var_821");
  for (const auto& s : mimiStates()) n.b().output(s.output);
  n.b().save(bundle);
}

void writePocketFullSizeRepository(const fs::path& repo, const PocketFullSizeOptions& options) {
  writePocketFullSizeCondStep(repo / "cond_step.mlmodelc", options.seed);
  writePocketFullSizeFlowLMStep(repo / "flowlm_step.mlmodelc", options.seed);
  writePocketFullSizeFlowDecoder(repo / "flow_decoder.mlmodelc", options.seed + 1);
  writePocketFullSizeMimiDecoder(repo / "mimi_decoder_v2.mlmodelc", options.seed + 2);
  // Has to run before the state files are written: it leaves the tiny decoder's states and a
  // manifest for them, which the lines below remove and replace. In the other order the manifest
  // would describe the tiny shapes.
  writePocketConstants(repo, {.voices = options.voices, .mimiEncoder = false});
  const fs::path folder = repo / "constants_bin";
  fs::remove_all(folder / "mimi_init_state");
  nlohmann::json states = nlohmann::json::object();
  for (const auto& s : mimiStates()) {
    // For attn0_cache this is 2 · 1 · 250 · 8 · 64 = 256,000 values, so "bytes" becomes 1,024,000,
    // the length of the file written for it.
    std::size_t count = 1;
    for (auto d : s.shape) count *= static_cast<std::size_t>(d);
    states[s.state] = {{"shape", s.shape}, {"bytes", count * 4}, {"dtype", "float32"}};
    writeFloats(folder / "mimi_init_state" / (std::string(s.state) + ".bin"), std::vector<float>(count, 0.0f));
  }
  const std::string manifest = nlohmann::json{{"mimi_init_state", states}, {"version", 1}}.dump(2);
  // writePocketConstants has already created the folder, so none is made here; trunc discards the
  // manifest it left.
  std::ofstream out(folder / "manifest.json", std::ios::binary | std::ios::trunc);
  out << manifest;
  if (!out) throw std::runtime_error("cannot write the manifest");
}

}  // namespace coreml::tools
