/*
 * Builds Core ML model folders at run time by emitting MIL operations with random weights and
 * saving each program as a bundle. The two public writers check the chunk length, derive the mel
 * frame counts from it, and then write the encoder, decoder, joint network and vocabulary; the
 * Nemotron writer adds a preprocessor and metadata. Both encoders come from one builder, which
 * adds its operations to the caller's program and leaves input mel, final output and saving to the
 * caller. Operations refer to each other by name, so a value has to be emitted before it is used,
 * and input and output names form the interface an engine binds to. Caches and LSTM states leave a
 * model in the shape in which they enter, so a caller can feed them back on the next step.
 */
#include "bench/streaming/FullSizeStreamingModels.h"

#include <cmath>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/common/ConformerBundle.h"

namespace kelmora::bench {

namespace fs = std::filesystem;

namespace {

// These sizes also fix tensor shapes: the attention cache holds kContext frames and the
// convolution cache kKernel - 1 = 8. The Nemotron metadata repeats 70 and 8 as literals, so a
// change here has to be made there too.
constexpr std::int64_t kMel = 128, kHeads = 8, kKernel = 9, kContext = 70, kSub = 256;

// Filled by position, so the field order matters: {512, 2048, 17, M, true, false} means width 512,
// feed-forward 2048, 17 blocks, M mel frames, layer axis first and fp16 weights.
struct EncoderSpec {
  std::int64_t width, feedForward, blocks;
  std::int64_t melFrames;      // mel frames in (pre-cache included)
  bool layerAxisFirst;         // caches [layers, 1, ...] (end of utterance) or [1, layers, ...] (Nemotron)
  bool int8Weights;
};

// A random weight: fp16 in the blob, or int8 with one scale (dequantized at load).
struct Weights {
  MilProgram& p;
  bool int8;
  // Advanced by the int8 branch alone. It has to persist between calls, or equally shaped matrices
  // would get the same values.
  std::uint32_t state = 99;
  std::string operator()(const Shape& shape, double scale) {
    if (!int8) return p.random("w", shape, scale);
    std::size_t n = 1;
    for (auto d : shape) n *= static_cast<std::size_t>(d);
    std::vector<double> q(n);
    for (auto& v : q) {
      // A linear congruential step that relies on unsigned wrap-around. The top byte is taken
      // because the low bits of such a generator repeat after short periods; 0..255 minus 128
      // gives the full int8 range.
      state = state * 1664525u + 1013904223u;
      v = double(static_cast<int>(state >> 24) - 128);
    }
    auto& b = p.builder();
    const std::string name = p.name("wq");
    // Dequantizing computes scale * (q - zero_point), so with scale / 128 a stored -128 becomes
    // -scale and 127 becomes about 0.992 * scale. The blob holds one byte per weight: a 1024 x
    // 4096 matrix takes 4 MB instead of 8 MB in fp16.
    b.op("constexpr_affine_dequantize", {{"fp16", shape, name}}, {},
         {{"axis", b.intLiteral(0)}, {"quantized_data", b.blobLiteral("int8", shape, coreml::tools::MilBuilder::encode("int8", q))},
          {"scale", b.floatLiteral(scale / 128.0, "fp16")}, {"zero_point", b.intLiteral(0, "int8")}});
    return name;
  }
};

// The cache-aware conformer. Inputs: `melName` fp32 [1, 128, melFrames] and the caches; returns
// the fp16 frames [1, frames, width]. New caches are declared as outputs under the given names.
struct CacheNames {
  // Also filled by position: both inputs first, then both outputs, with the channel cache before
  // the time cache in each pair.
  std::string channelIn, timeIn, channelOut, timeOut;
};
// mel16 names an fp16 value [1, 128, melFrames] that the caller has already put in the program.
// The function declares the cache inputs and outputs itself. Several constants have fixed names,
// so a program can hold one such encoder. framesOut is set at the end and must not be read before
// the call returns.
std::string buildCacheAwareEncoder(MilProgram& p, const std::string& mel16, const EncoderSpec& s, const CacheNames& names,
                                   std::int64_t& framesOut) {
  auto& b = p.builder();
  Weights weight{p, s.int8Weights};
  const std::int64_t W = s.width, F = s.feedForward, L = s.blocks, M = s.melFrames;
  // For 17 blocks of width 512 with the layer axis first this is [17, 1, 70, 512], and for 24
  // blocks of width 1024 it is [1, 24, 70, 1024]. The time cache puts the width before its 8
  // frames because the convolution works on [1, channels, time].
  const Shape channelShape = s.layerAxisFirst ? Shape{L, 1, kContext, W} : Shape{1, L, kContext, W};
  const Shape timeShape = s.layerAxisFirst ? Shape{L, 1, W, kKernel - 1} : Shape{1, L, W, kKernel - 1};
  b.input(names.channelIn, "fp32", channelShape);
  b.input(names.timeIn, "fp32", timeShape);
  b.constString("to16", "fp16");
  const auto channel16 = p.op("cast", channelShape, {{"dtype", "to16"}, {"x", names.channelIn}});
  const auto time16 = p.op("cast", timeShape, {{"dtype", "to16"}, {"x", names.timeIn}});

  // 8x subsampling: a 3x3 stride-2 convolution to 256 channels, two depthwise stride-2 +
  // pointwise pairs, then the projection to the width.
  const auto tf = p.op("transpose", {1, M, kMel}, {{"perm", b.constInts("p021", {0, 2, 1})}, {"x", mel16}});
  const auto image = p.op("reshape", {1, 1, M, kMel}, {{"shape", b.constInts("img", {1, 1, M, kMel})}, {"x", tf}});
  const std::int64_t T = subsampledFrames(M);
  // Passed by reference so that the generator state advances in this object. A copy would leave it
  // at its seed, and the layers below would repeat the subsampling's int8 values.
  auto h = subsampleLogMel(p, image, M, std::ref(weight));
  const std::string custom = "custom";  // declared by the subsampling
  const Shape seq{1, T, W};
  // A weight scale of 1 / sqrt(in) keeps a sum of `in` random products at the order of the inputs,
  // which matters in fp16, where the largest finite value is 65,504.
  auto linear = [&](const std::string& x, const Shape& out, std::int64_t in, std::int64_t outWidth) {
    return p.op("linear", out, {{"bias", p.filled("b", outWidth, 0.0)}, {"weight", weight({outWidth, in}, 1.0 / std::sqrt(double(in)))}, {"x", x}});
  };
  // Three stride-2 stages reduce 128 bands to 16, and 256 channels * 16 bands give the 4096 inputs
  // of this projection.
  h = linear(h, seq, kSub * 16, W);

  // K counts the frames attention can look at, cached plus new. D is the width of one head: 512 /
  // 8 = 64, or 1024 / 8 = 128. The width has to be a multiple of 8 for the head reshapes to hold.
  const std::int64_t K = kContext + T, D = W / kHeads;
  const auto axesLast = b.constInts("axes_last", {-1});
  const auto eps = b.constFloat("eps", 1e-5, "fp16"), half = b.constFloat("half", 0.5, "fp16");
  const auto scale = b.constFloat("scale", 1.0 / std::sqrt(double(D)), "fp16");
  const auto perm = b.constInts("p0213b", {0, 2, 1, 3}), permC = b.constInts("p021b", {0, 2, 1});
  const auto fX = b.constBool("fx", false), tY = b.constBool("ty", true), axm1 = b.constInt("axm1", -1);
  const auto ax1 = b.constInt("ax1", 1), ax2 = b.constInt("ax2", 2), keep = b.constBool("interleave", false);
  // Gamma 1 and beta 0 make this a plain normalization over the width. It brings values back to
  // unit scale before each sublayer, so random weights do not let them grow from block to block.
  auto norm = [&](const std::string& x, const Shape& shape) {
    return p.op("layer_norm", shape, {{"axes", axesLast}, {"beta", p.filled("lb", W, 0.0)}, {"epsilon", eps},
                                      {"gamma", p.filled("lg", W, 1.0)}, {"x", x}});
  };
  auto add = [&](const std::string& x, const std::string& y) { return p.op("add", seq, {{"x", x}, {"y", y}}); };
  // The result is added at half strength because a block has two of these layers, one before
  // attention and one after the convolution.
  auto feedForward = [&](const std::string& x) {
    auto up = p.op("silu", {1, T, F}, {{"x", linear(norm(x, seq), {1, T, F}, W, F)}});
    return add(x, p.op("mul", seq, {{"x", linear(up, seq, F, W)}, {"y", half}}));
  };
  auto heads = [&](const std::string& x, std::int64_t n) {
    auto r = p.op("reshape", {1, n, kHeads, D}, {{"shape", b.constInts(p.name("hs"), {1, n, kHeads, D})}, {"x", x}});
    return p.op("transpose", {1, kHeads, n, D}, {{"perm", perm}, {"x", r}});
  };
  // One layer's slice of a cache: [1, ...rest] with the layer axis dropped.
  auto layerOf = [&](const std::string& cache, const Shape& shape, std::int64_t layer, const Shape& out) {
    // Begin and end cover the whole cache except on the layer axis. Layer 3 of a [1, 24, 70, 1024]
    // cache is cut from [0, 3, 0, 0] to [1, 4, 70, 1024]; the reshape then drops the axis of size
    // one.
    Shape begin(4, 0), end = shape;
    const std::size_t axis = s.layerAxisFirst ? 0 : 1;
    begin[axis] = layer;
    end[axis] = layer + 1;
    Shape sliced = shape;
    sliced[axis] = 1;
    auto x = p.op("slice_by_index", sliced, {{"begin", b.constInts(p.name("lb"), begin)}, {"end", b.constInts(p.name("le"), end)}, {"x", cache}});
    return p.op("reshape", out, {{"shape", b.constInts(p.name("ls"), out)}, {"x", x}});
  };
  // One entry per block, pushed in block order. stack relies on that order, since a layer has to
  // find its own slice again on the next call.
  std::vector<std::string> newChannels, newTimes;
  auto cacheOut = [&](const std::string& x, const Shape& perLayer) {
    const Shape shape{1, 1, perLayer[1], perLayer[2]};
    return p.op("reshape", shape, {{"shape", b.constInts(p.name("cs"), shape)}, {"x", x}});
  };
  for (std::int64_t block = 0; block < L; ++block) {
    h = feedForward(h);
    // Attention over the 70 cached frames and the new ones; the cache keeps the last 70.
    const auto n = norm(h, seq);
    const auto past = layerOf(channel16, channelShape, block, {1, kContext, W});
    // The cache holds frames that were already normalized when they were new, so they are joined
    // to n after norm and not normalized a second time.
    const auto all = p.op("concat", {1, K, W}, {{"axis", ax1}, {"interleave", keep}, {"values", "(" + past + ", " + n + ")"}});
    // Cutting from T to K = 70 + T always leaves 70 frames. With T = 2 the two oldest cached
    // frames fall out and the two new ones come in at the end.
    newChannels.push_back(cacheOut(p.op("slice_by_index", {1, kContext, W},
                                        {{"begin", b.constInts(p.name("cb"), {0, T, 0})}, {"end", b.constInts(p.name("ce"), {1, K, W})}, {"x", all}}),
                                   {1, kContext, W}));
    // Queries come from the T new frames alone, while keys and values cover all K, so the score
    // matrix is T x K instead of K x K. No mask is applied: all 70 cached slots take part in each
    // step, and the cost does not depend on how far the stream has come.
    const auto q = heads(linear(n, seq, W, W), T);
    const auto k = heads(linear(all, {1, K, W}, W, W), K), v = heads(linear(all, {1, K, W}, W, W), K);
    auto sc = p.op("matmul", {1, kHeads, T, K}, {{"transpose_x", fX}, {"transpose_y", tY}, {"x", q}, {"y", k}});
    sc = p.op("softmax", {1, kHeads, T, K}, {{"axis", axm1}, {"x", p.op("mul", {1, kHeads, T, K}, {{"x", sc}, {"y", scale}})}});
    auto context = p.op("matmul", {1, kHeads, T, D}, {{"transpose_x", fX}, {"transpose_y", fX}, {"x", sc}, {"y", v}});
    // Swapping axes 1 and 2 is its own inverse, so the permutation that split the heads also puts
    // them back. It has to come before the reshape, or values of different heads would be mixed.
    context = p.op("transpose", {1, T, kHeads, D}, {{"perm", perm}, {"x", context}});
    context = p.op("reshape", seq, {{"shape", b.constInts(p.name("sq"), seq)}, {"x", context}});
    h = add(h, linear(context, seq, W, W));
    // Convolution module: the depthwise convolution sees the 8 cached frames before the new ones.
    const auto wide = linear(norm(h, seq), {1, T, 2 * W}, W, 2 * W);
    const std::string value = p.name("glu_a"), gate = p.name("glu_g");
    b.op("split", {{"fp16", seq, value}, {"fp16", seq, gate}}, {{"axis", axm1}, {"num_splits", b.constInt(p.name("two"), 2)}, {"x", wide}});
    auto glu = p.op("mul", seq, {{"x", value}, {"y", p.op("sigmoid", seq, {{"x", gate}})}});
    auto channels = p.op("transpose", {1, W, T}, {{"perm", permC}, {"x", glu}});
    const auto pastTime = layerOf(time16, timeShape, block, {1, W, kKernel - 1});
    // The 8 cached frames replace padding on the left. A kernel of 9 over T + 8 frames without
    // padding gives T + 8 - 9 + 1 = T outputs, so the residual addition fits and no output depends
    // on a later frame.
    const auto padded = p.op("concat", {1, W, T + kKernel - 1}, {{"axis", ax2}, {"interleave", keep}, {"values", "(" + pastTime + ", " + channels + ")"}});
    // The last 8 columns of the joined input start at index T. Taking them from the joined tensor
    // and not from the new frames also works when T is below 8.
    newTimes.push_back(cacheOut(p.op("slice_by_index", {1, W, kKernel - 1},
                                     {{"begin", b.constInts(p.name("tb"), {0, 0, T})}, {"end", b.constInts(p.name("te"), {1, W, T + kKernel - 1})}, {"x", padded}}),
                                {1, W, kKernel - 1}));
    // Groups equal to the channel count make the convolution depthwise, which is why the weight
    // has a second dimension of 1.
    auto dw = p.op("conv", {1, W, T}, {{"bias", p.filled("db", W, 0.0)}, {"dilations", b.constInts(p.name("d1"), {1})},
                                       {"groups", b.constInt(p.name("gw"), W)}, {"pad", b.constInts(p.name("pk"), {0, 0})},
                                       {"pad_type", custom}, {"strides", b.constInts(p.name("st"), {1})},
                                       {"weight", weight({W, 1, kKernel}, 0.3)}, {"x", padded}});
    auto act = p.op("transpose", seq, {{"perm", permC}, {"x", p.op("silu", {1, W, T}, {{"x", dw}})}});
    h = add(h, linear(act, seq, W, W));
    h = norm(feedForward(h), seq);
  }
  // New caches, stacked back along the layer axis.
  auto stack = [&](const std::vector<std::string>& parts, const Shape& shape, const std::string& out) {
    std::string values = "(";
    for (std::size_t i = 0; i < parts.size(); ++i) values += (i ? ", " : "") + parts[i];
    values += ")";
    Shape stacked = shape;
    // The pieces are [1, 1, ...], so joining on axis 0 gives [L, 1, ...]. When the layer axis
    // comes second, a reshape is enough to get [1, L, ...], because moving an axis of size one
    // leaves the element order unchanged.
    if (!s.layerAxisFirst) stacked = {L, 1, shape[2], shape[3]};
    auto joined = p.op("concat", stacked, {{"axis", b.constInt(p.name("ax0"), 0)}, {"interleave", keep}, {"values", values}});
    if (!s.layerAxisFirst) joined = p.op("reshape", shape, {{"shape", b.constInts(p.name("rs"), shape)}, {"x", joined}});
    // Cast back to fp32 so that the output has the type and shape of the matching cache input. The
    // operation writes directly to the public output name.
    b.op("cast", {{"fp32", shape, out}}, {{"dtype", b.constString(p.name("c32"), "fp32")}, {"x", joined}});
    b.output(out);
  };
  stack(newChannels, channelShape, names.channelOut);
  stack(newTimes, timeShape, names.timeOut);
  framesOut = T;
  return h;
}

// Frames [1, T, W] fp16 -> `name` fp32 [1, W, n], the last n frames.
void encodedOutput(MilProgram& p, const std::string& h, std::int64_t T, std::int64_t W, std::int64_t n, const std::string& name) {
  auto& b = p.builder();
  // Requires n <= T, otherwise the slice would begin at a negative index. With n = T it keeps
  // everything.
  auto last = p.op("slice_by_index", {1, n, W}, {{"begin", b.constInts("ob", {0, T - n, 0})}, {"end", b.constInts("oe", {1, T, W})}, {"x", h}});
  auto channels = p.op("transpose", {1, W, n}, {{"perm", b.constInts("po", {0, 2, 1})}, {"x", last}});
  b.op("cast", {{"fp32", {1, W, n}, name}}, {{"dtype", b.constString("o32", "fp32")}, {"x", channels}});
  b.output(name);
}

// A random fp32 constant (the small networks run in fp32, as the end-of-utterance bench does).
std::string randomFloat32(MilProgram& p, const Shape& shape, double scale) {
  // The state is static and so outlives the call; the decoder and joint writers share it.
  static std::uint32_t state = 5;
  return p.builder().constant(p.name("w"), "fp32", shape, randomValues(state, shape, scale));
}

void addOne(MilProgram& p, const std::string& in, const std::string& out, const std::string& dtype, const Shape& shape) {
  auto& b = p.builder();
  // The one-element constant is broadcast over the shape. The counter goes up by one per
  // prediction, whatever the number of frames.
  b.op("add", {{dtype, shape, out}}, {{"x", in}, {"y", b.constant(p.name("one"), dtype, {1}, {1.0})}});
  b.output(out);
}

// The prediction network: embedding of `vocab` tokens, `layers` LSTM layers of 640.
void writeDecoder(const fs::path& bundle, std::int64_t layers, std::int64_t vocab, const std::string& token,
                  const std::string& length, const std::string& out) {
  MilProgram p(11);
  auto& b = p.builder();
  b.input(token, "int32", {1, 1});
  // Declared for the interface; no operation below reads it.
  b.input(length, "int32", {1});
  b.input("h_in", "fp32", {layers, 1, 640});
  b.input("c_in", "fp32", {layers, 1, 640});
  auto w = [&](const Shape& shape, double scale) { return randomFloat32(p, shape, scale); };
  // Looks up the token's row in the embedding table, so an id has to lie in 0..vocab - 1. The [1,
  // 1] index gives [1, 1, 640], a sequence of one step for the LSTM.
  std::string x = p.op("gather", {1, 1, 640}, {{"axis", b.constInt("ax0", 0)}, {"indices", token}, {"x", w({vocab, 640}, 0.5)}}, "fp32");
  std::vector<std::string> hs, cs;
  const double s = 1.0 / std::sqrt(640.0);
  for (std::int64_t l = 0; l < layers; ++l) {
    auto slice = [&](const std::string& state) {
      auto v = p.op("slice_by_index", {1, 1, 640}, {{"begin", b.constInts(p.name("b"), {l, 0, 0})}, {"end", b.constInts(p.name("e"), {l + 1, 1, 640})}, {"x", state}}, "fp32");
      return p.op("reshape", {1, 640}, {{"shape", b.constInts(p.name("s"), {1, 640})}, {"x", v}}, "fp32");
    };
    const std::string seq = p.name("seq"), hl = p.name("h"), cl = p.name("c");
    // The weights have 4 * 640 = 2560 rows, 640 for each of the three gates and the cell
    // candidate. The layer starts from its own slice of h_in and c_in.
    b.op("lstm", {{"fp32", {1, 1, 640}, seq}, {"fp32", {1, 640}, hl}, {"fp32", {1, 640}, cl}},
         {{"x", x}, {"initial_h", slice("h_in")}, {"initial_c", slice("c_in")}, {"weight_ih", w({2560, 640}, s)},
          {"weight_hh", w({2560, 640}, s)}, {"bias", b.constant(p.name("bias"), "fp32", {2560}, std::vector<double>(2560, 0.0))}});
    // The output sequence of this layer is the input of the next; after the loop x is the top
    // layer's output.
    x = seq;
    hs.push_back(p.op("reshape", {1, 1, 640}, {{"shape", b.constInts(p.name("r"), {1, 1, 640})}, {"x", hl}}, "fp32"));
    cs.push_back(p.op("reshape", {1, 1, 640}, {{"shape", b.constInts(p.name("r"), {1, 1, 640})}, {"x", cl}}, "fp32"));
  }
  // Joins the layer states in layer order into [layers, 1, 640], the shape of h_in and c_in, so
  // the outputs can be fed straight back.
  auto join = [&](const std::vector<std::string>& parts, const std::string& out) {
    std::string values = "(";
    for (std::size_t i = 0; i < parts.size(); ++i) values += (i ? ", " : "") + parts[i];
    b.op("concat", {{"fp32", {layers, 1, 640}, out}}, {{"axis", b.constInt(p.name("a"), 0)}, {"interleave", b.constBool(p.name("i"), false)}, {"values", values + ")"}});
    b.output(out);
  };
  join(hs, "h_out");
  join(cs, "c_out");
  // Turns [1, 1, 640] into [1, 640, 1], the shape writeJoint declares for its decoder input.
  b.op("transpose", {{"fp32", {1, 640, 1}, out}}, {{"x", x}, {"perm", b.constInts("perm", {1, 2, 0})}});
  b.output(out);
  b.save(bundle);
}

// The joint network: (encoder width + 640) -> 640 -> `vocab`; "token_id" (argmax) or "logits".
void writeJoint(const fs::path& bundle, std::int64_t encoderWidth, std::int64_t vocab, const std::string& encoder,
                const std::string& decoder, bool argmax) {
  MilProgram p(13);
  auto& b = p.builder();
  b.input(encoder, "fp32", {1, encoderWidth, 1});
  b.input(decoder, "fp32", {1, 640, 1});
  auto w = [&](const Shape& shape, double scale) { return randomFloat32(p, shape, scale); };
  auto zero = [&](std::int64_t k) { return b.constant(p.name("z"), "fp32", {k}, std::vector<double>(std::size_t(k), 0.0)); };
  auto e = p.op("reshape", {1, encoderWidth}, {{"x", encoder}, {"shape", b.constInts("es", {1, encoderWidth})}}, "fp32");
  auto d = p.op("reshape", {1, 640}, {{"x", decoder}, {"shape", b.constInts("ds", {1, 640})}}, "fp32");
  e = p.op("linear", {1, 640}, {{"x", e}, {"weight", w({640, encoderWidth}, 1.0 / std::sqrt(double(encoderWidth)))}, {"bias", zero(640)}}, "fp32");
  d = p.op("linear", {1, 640}, {{"x", d}, {"weight", w({640, 640}, 1.0 / std::sqrt(640.0))}, {"bias", zero(640)}}, "fp32");
  auto hidden = p.op("relu", {1, 640}, {{"x", p.op("add", {1, 640}, {{"x", e}, {"y", d}}, "fp32")}}, "fp32");
  auto logits = p.op("linear", {1, vocab}, {{"x", hidden}, {"weight", w({vocab, 640}, 1.0 / std::sqrt(640.0))}, {"bias", zero(vocab)}}, "fp32");
  // Both variants give the class scores three dimensions. With argmax the model itself picks the
  // token and returns a [1, 1, 1] id; otherwise the choice is left to the caller.
  if (argmax) {
    logits = p.op("reshape", {1, 1, vocab}, {{"x", logits}, {"shape", b.constInts("ls", {1, 1, vocab})}}, "fp32");
    b.op("reduce_argmax", {{"int32", {1, 1, 1}, "token_id"}}, {{"axis", b.constInt("ax2", 2)}, {"keep_dims", b.constBool("keep", true)}, {"x", logits}});
    b.output("token_id");
  } else {
    b.op("reshape", {{"fp32", {1, 1, vocab}, "logits"}}, {{"x", logits}, {"shape", b.constInts("ls", {1, 1, vocab})}});
    b.output("logits");
  }
  b.save(bundle);
}

void writeVocabulary(const fs::path& file, std::int64_t ids) {
  nlohmann::json v = nlohmann::json::object();
  // Keys are the ids as decimal strings. The escape ends before the w because w is not a
  // hexadecimal digit.
  for (std::int64_t id = 0; id < ids; ++id) v[std::to_string(id)] = "\xE2\x96\x81w" + std::to_string(id);
  std::ofstream(file) << v.dump();
}

}  // namespace

void writeFullSizeEouFolder(const fs::path& folder, int chunkMs) {
  std::int64_t melFrames = 0, preCache = 0;
  // Sets the new and the carried mel frames; the encoder then sees their sum: 33, 73 or 145. An
  // unsupported length throws before any folder is created.
  if (chunkMs == 160) melFrames = 17, preCache = 16;
  else if (chunkMs == 320) melFrames = 64, preCache = 9;
  else if (chunkMs == 1280) melFrames = 129, preCache = 16;
  else throw std::invalid_argument("end-of-utterance chunks are 160, 320 or 1280 ms");
  fs::create_directories(folder);
  {
    MilProgram p(21);
    auto& b = p.builder();
    b.input("audio_signal", "fp32", {1, kMel, melFrames});
    b.input("audio_length", "int32", {1});
    b.input("pre_cache", "fp32", {1, kMel, preCache});
    b.input("cache_last_channel_len", "int32", {1});
    const std::int64_t M = preCache + melFrames;
    const auto all = p.op("concat", {1, kMel, M}, {{"axis", b.constInt("cat2", 2)}, {"interleave", b.constBool("cati", false)},
                                                   {"values", "(pre_cache, audio_signal)"}}, "fp32");
    // Keeps the last preCache frames for the next call. With 16 carried and 17 new frames it cuts
    // 17..32 of 33. It reads the fp32 tensor, before the cast, so the carried frames do not lose
    // precision.
    b.op("slice_by_index", {{"fp32", {1, kMel, preCache}, "new_pre_cache"}},
         {{"begin", b.constInts("pb", {0, 0, M - preCache})}, {"end", b.constInts("pe", {1, kMel, M})}, {"x", all}});
    b.output("new_pre_cache");
    const auto mel16 = p.op("cast", {1, kMel, M}, {{"dtype", b.constString("m16", "fp16")}, {"x", all}});
    std::int64_t T = 0;
    const auto h = buildCacheAwareEncoder(p, mel16, {512, 2048, 17, M, true, false},
                                          {"cache_last_channel", "cache_last_time", "new_cache_last_channel", "new_cache_last_time"}, T);
    encodedOutput(p, h, T, 512, T, "encoded_output");
    addOne(p, "cache_last_channel_len", "new_cache_last_channel_len", "int32", {1});
    b.save(folder / "streaming_encoder.mlmodelc");
  }
  writeDecoder(folder / "decoder.mlmodelc", 1, 1027, "targets", "target_length", "decoder");
  writeJoint(folder / "joint_decision.mlmodelc", 512, 1027, "encoder_step", "decoder_step", true);
  // The network has 1,027 outputs but the file names ids 0..1023; ids 1024 to 1026 have no text.
  writeVocabulary(folder / "vocab.json", 1024);
}

void writeFullSizeNemotronFolder(const fs::path& folder, int chunkMs) {
  std::int64_t chunkFrames = 0;
  if (chunkMs == 1120) chunkFrames = 112;
  else if (chunkMs == 560) chunkFrames = 56;
  else throw std::invalid_argument("Nemotron chunks are 560 or 1120 ms");
  // The encoder input is 9 frames longer than the chunk, 121 for 112 or 65 for 56, and the caller
  // has to supply those frames. The audio is 160 samples per frame, so 1120 ms is 17,920 samples.
  const std::int64_t total = chunkFrames + 9, samples = chunkFrames * 160;
  fs::create_directories(folder / "encoder");
  {
    // Preprocessor: a 512-point Hann DFT every 160 samples, power, 128 triangular bands, log.
    MilProgram p(0);
    auto& b = p.builder();
    b.input("audio", "fp32", {1, samples});
    b.input("audio_length", "int32", {1});
    constexpr std::int64_t kFft = 512, kBins = 257;
    const auto x3 = p.op("reshape", {1, 1, samples}, {{"shape", b.constInts("s3", {1, 1, samples})}, {"x", "audio"}}, "fp32");
    // Rows 0..256 hold the windowed cosines and rows 257..513 the negated sines, so a convolution
    // with this kernel yields the real parts followed by the imaginary parts.
    std::vector<double> basis(std::size_t(2 * kBins * kFft));
    for (std::int64_t k = 0; k < kBins; ++k)
      for (std::int64_t n = 0; n < kFft; ++n) {
        const double w = 0.5 - 0.5 * std::cos(2 * M_PI * double(n) / double(kFft));
        basis[std::size_t(k * kFft + n)] = w * std::cos(2 * M_PI * double(k * n) / double(kFft));
        basis[std::size_t((kBins + k) * kFft + n)] = -w * std::sin(2 * M_PI * double(k * n) / double(kFft));
      }
    const auto dft = b.constant("dft", "fp32", {2 * kBins, 1, kFft}, basis);
    // Padding of 256 and 96 makes the frame count come out exactly: (17,920 + 352 - 512) / 160 + 1
    // = 112. The split below cuts the 514 channels into the two halves of 257.
    const auto spectrum = p.op("conv", {1, 2 * kBins, chunkFrames},
                               {{"pad", b.constInts("pad", {kFft / 2, kFft / 2 - 160})}, {"pad_type", b.constString("custom", "custom")},
                                {"strides", b.constInts("hop", {160})}, {"weight", dft}, {"x", x3}}, "fp32");
    const std::string re = p.name("re"), im = p.name("im");
    b.op("split", {{"fp32", {1, kBins, chunkFrames}, re}, {"fp32", {1, kBins, chunkFrames}, im}},
         {{"axis", b.constInt("ax1", 1)}, {"num_splits", b.constInt("two", 2)}, {"x", spectrum}});
    const auto power = p.op("add", {1, kBins, chunkFrames}, {{"x", p.op("square", {1, kBins, chunkFrames}, {{"x", re}}, "fp32")},
                                                             {"y", p.op("square", {1, kBins, chunkFrames}, {{"x", im}}, "fp32")}}, "fp32");
    std::vector<double> bank(std::size_t(kMel * kBins));
    for (std::int64_t m = 0; m < kMel; ++m)
      for (std::int64_t k = 0; k < kBins; ++k)
        bank[std::size_t(m * kBins + k)] = std::max(0.0, 1.0 - std::abs(double(k) - double(m + 1) * double(kBins) / double(kMel + 1)) / 2.0);
    const auto mel = p.op("matmul", {1, kMel, chunkFrames}, {{"transpose_x", b.constBool("fx", false)}, {"transpose_y", b.constBool("fy", false)},
                                                             {"x", b.constant("bank", "fp32", {kMel, kBins}, bank)}, {"y", power}}, "fp32");
    b.op("log", {{"fp32", {1, kMel, chunkFrames}, "mel"}}, {{"x", p.op("add", {1, kMel, chunkFrames}, {{"x", mel}, {"y", b.constFloat("floor", 1e-5)}}, "fp32")}});
    b.output("mel");
    b.save(folder / "preprocessor.mlmodelc");
  }
  // Written to the metadata, so these must equal the cache shapes that buildCacheAwareEncoder
  // declares for the spec below.
  const std::vector<std::int64_t> channelShape{1, 24, 70, 1024}, timeShape{1, 24, 1024, 8};
  {
    MilProgram p(31);
    auto& b = p.builder();
    b.input("mel", "fp32", {1, kMel, total});
    b.input("mel_length", "int32", {1});
    b.input("cache_len", "int32", {1});
    const auto mel16 = p.op("cast", {1, kMel, total}, {{"dtype", b.constString("m16", "fp16")}, {"x", "mel"}});
    std::int64_t T = 0;
    const auto h = buildCacheAwareEncoder(p, mel16, {1024, 4096, 24, total, false, true},
                                          {"cache_channel", "cache_time", "cache_channel_out", "cache_time_out"}, T);
    // Drops the frames that stem from the extra mel input and keeps one per 8 chunk frames, 14 for
    // 112 or 7 for 56. The minimum keeps the slice valid if subsampling yields fewer.
    encodedOutput(p, h, T, 1024, std::min<std::int64_t>(T, chunkFrames / 8), "encoded");
    addOne(p, "cache_len", "cache_len_out", "int32", {1});
    b.save(folder / "encoder" / "encoder_int8.mlmodelc");
  }
  writeDecoder(folder / "decoder.mlmodelc", 2, 1025, "token", "token_length", "decoder_out");
  writeJoint(folder / "joint.mlmodelc", 1024, 1025, "encoder", "decoder", false);
  writeVocabulary(folder / "tokenizer.json", 1024);
  // Each inner list is a pair that starts with a string, so nlohmann::json builds an object here
  // and not an array.
  const nlohmann::json metadata{{"chunk_mel_frames", chunkFrames}, {"chunk_ms", chunkMs}, {"total_mel_frames", total},
                                {"cache_channel_shape", channelShape}, {"cache_time_shape", timeShape}};
  std::ofstream(folder / "metadata.json") << metadata.dump();
}

}  // namespace kelmora::bench
