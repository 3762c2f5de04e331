/*
 * Builds the network one MIL operation at a time: the helpers return the names of the values they
 * make, and later operations take those names as inputs. `write` declares the inputs, subsamples
 * the chunk, joins its rows to the cache and FIFO rows and threads the current value's name
 * through `conformer`, `transformer` and the speaker head. Both encoders take their blocks from a
 * `Layers` object, which holds the shape and constants of one width. Integer operations then
 * reorder the predictions by the length inputs. The returned operation count comes from a separate
 * formula at the end, which has to change together with the layers.
 */
#include "bench/diarization-streaming/FullSizeSortformer.h"

#include <cmath>
#include <string>
#include <vector>

#include "bench/common/ConformerBundle.h"

namespace kelmora::bench {

namespace {

// kHeads must divide both kWidth and kHidden, since the head size is an integer division: 512 / 8
// = 64 and 192 / 8 = 24.
constexpr std::int64_t kMels = 128, kSub = 256, kWidth = 512, kFeedForward = 2048, kHeads = 8, kKernel = 9;
constexpr std::int64_t kConformerLayers = 17, kTransformerLayers = 18, kHidden = 192, kInner = 768, kSpeakers = 4;

// Work of one [t, in] x [in, out] product.
double linearFlops(double t, double in, double out) { return 2 * t * in * out; }

// The layers of one sequence length `t` and width `d`, with the shared constants they use.
class Layers {
 public:
  // Constant names carry the width as a suffix ("eps_512", "eps_192"), which keeps the two
  // encoders' constants apart in one program. A second Layers of the same width would define the
  // same names again.
  Layers(MilProgram& p, std::int64_t t, std::int64_t d) : p_(p), b_(p.builder()), t_(t), d_(d), seq_{1, t, d} {
    const std::string tag = std::to_string(d);
    axesLast_ = b_.constInts("axes_last_" + tag, {-1});
    eps_ = b_.constFloat("eps_" + tag, 1e-5, "fp16");
    // Scaled dot-product factor, 1 / sqrt(head size): 0.125 for width 512, about 0.204 for width
    // 192.
    scale_ = b_.constFloat("att_scale_" + tag, 1.0 / std::sqrt(double(d / kHeads)), "fp16");
    headShape_ = b_.constInts("heads_" + tag, {1, t, kHeads, d / kHeads});
    seqShape_ = b_.constInts("seq_" + tag, seq_);
    perm_ = b_.constInts("p0213_" + tag, {0, 2, 1, 3});
    fX_ = b_.constBool("fx_" + tag, false);
    tY_ = b_.constBool("ty_" + tag, true);
    axm1_ = b_.constInt("axm1_" + tag, -1);
  }

  // Normalises each row over its features; gamma 1 and beta 0 leave the normalised values as they
  // are.
  std::string norm(const std::string& x) {
    return p_.op("layer_norm", seq_, {{"axes", axesLast_}, {"beta", p_.filled("lb", d_, 0.0)}, {"epsilon", eps_},
                                      {"gamma", p_.filled("lg", d_, 1.0)}, {"x", x}});
  }
  std::string add(const std::string& x, const std::string& y) { return p_.op("add", seq_, {{"x", x}, {"y", y}}); }
  // Splits [1, len, d] into [1, heads, len, d / heads]. `len` is separate from t_ because the
  // position encodings have 2t - 1 rows; the constant named by `shape` must describe the same
  // length.
  std::string heads(const std::string& x, const std::string& shape, std::int64_t len) {
    const auto r = p_.op("reshape", {1, len, kHeads, d_ / kHeads}, {{"shape", shape}, {"x", x}});
    return p_.op("transpose", {1, kHeads, len, d_ / kHeads}, {{"perm", perm_}, {"x", r}});
  }
  // Scores [1, heads, t, t] of `q` and `k` (already split), plus `extra` scores when given.
  std::string attend(const std::string& q, const std::string& k, const std::string& v, const std::string& extra) {
    const Shape scores{1, kHeads, t_, t_};
    auto s = p_.op("matmul", scores, {{"transpose_x", fX_}, {"transpose_y", tY_}, {"x", q}, {"y", k}});
    // Added before the scaling below, so the extra scores get the same factor as the content
    // scores.
    if (!extra.empty()) s = p_.op("add", scores, {{"x", s}, {"y", extra}});
    s = p_.op("softmax", scores, {{"axis", axm1_}, {"x", p_.op("mul", scores, {{"x", s}, {"y", scale_}})}});
    auto context = p_.op("matmul", {1, kHeads, t_, d_ / kHeads}, {{"transpose_x", fX_}, {"transpose_y", fX_}, {"x", s}, {"y", v}});
    // Swapping axes 1 and 2 is its own inverse, so the permutation that split the heads also
    // brings them back next to their features for the reshape.
    context = p_.op("transpose", {1, t_, kHeads, d_ / kHeads}, {{"perm", perm_}, {"x", context}});
    return p_.op("reshape", seq_, {{"shape", seqShape_}, {"x", context}});
  }
  // `activation` is used directly as the MIL operation name. There is no norm or residual here;
  // the callers add them, since one encoder normalises before the block and the other after.
  std::string feedForward(const std::string& x, std::int64_t inner, const std::string& activation) {
    const auto up = p_.op(activation, {1, t_, inner}, {{"x", p_.linear(x, {1, t_, inner}, d_, inner)}});
    return p_.linear(up, seq_, inner, d_);
  }

  // Held by reference, so the MilProgram must outlive this object.
  MilProgram& p_;
  coreml::tools::MilBuilder& b_;
  std::int64_t t_, d_;
  Shape seq_;
  std::string axesLast_, eps_, scale_, headShape_, seqShape_, perm_, fX_, tY_, axm1_;
};

// 17 conformer layers over `h` [1, t, 512].
std::string conformer(MilProgram& p, std::string h, std::int64_t t) {
  auto& b = p.builder();
  Layers l(p, t, kWidth);
  // One encoding for each relative offset from -(t - 1) to t - 1; t = 3 gives 5.
  const std::int64_t positions = 2 * t - 1, dh = kWidth / kHeads;
  const auto half = b.constFloat("half", 0.5, "fp16");
  const auto posShape = b.constInts("pos_heads", {1, positions, kHeads, dh});
  const auto relBegin = b.constInts("rel_begin", {0, 0, 0, 0}), relEnd = b.constInts("rel_end", {1, kHeads, t, t});
  const auto permC = b.constInts("p021", {0, 2, 1});
  // Padding 4 on both sides keeps the length with kernel 9: t + 8 - 9 + 1 = t. An even kernel
  // would change it and break the residual add.
  const auto d1 = b.constInts("d1", {1}), s1 = b.constInts("s1", {1}), padK = b.constInts("padk", {kKernel / 2, kKernel / 2});
  // As many groups as channels makes the convolution depthwise, hence the weight shape [512, 1,
  // 9].
  const auto gW = b.constInt("gw", kWidth), custom = b.constString("custom_c", "custom");
  // Made once and read by all the layers; each layer projects it with a weight of its own.
  const auto pos = p.random("pos_emb", {1, positions, kWidth}, 1.0);  // relative position encodings
  // Adds half of the feed-forward output to the input; the block runs twice per layer, around
  // attention and convolution.
  auto macaron = [&](const std::string& x) {
    return l.add(x, p.op("mul", l.seq_, {{"x", l.feedForward(l.norm(x), kFeedForward, "silu")}, {"y", half}}));
  };
  auto attention = [&](const std::string& x) {
    const auto n = l.norm(x);
    const auto q = l.heads(p.linear(n, l.seq_, kWidth, kWidth), l.headShape_, t);
    const auto k = l.heads(p.linear(n, l.seq_, kWidth, kWidth), l.headShape_, t);
    const auto v = l.heads(p.linear(n, l.seq_, kWidth, kWidth), l.headShape_, t);
    const auto r = l.heads(p.op("linear", {1, positions, kWidth}, {{"weight", p.random("pw", {kWidth, kWidth}, 1.0 / std::sqrt(double(kWidth)))},
                                                                   {"x", pos}}),
                           posShape, positions);
    // Two biased copies of the query: qv meets the position encodings, qu the keys. The biases are
    // [8, 1, 64], so one vector per head broadcasts over all frames.
    const auto qv = p.op("add", {1, kHeads, t, dh}, {{"x", q}, {"y", p.random("bias_v", {kHeads, 1, dh}, 0.1)}});
    const auto qu = p.op("add", {1, kHeads, t, dh}, {{"x", q}, {"y", p.random("bias_u", {kHeads, 1, dh}, 0.1)}});
    const auto full = p.op("matmul", {1, kHeads, t, positions}, {{"transpose_x", l.fX_}, {"transpose_y", l.tY_}, {"x", qv}, {"y", r}});
    // Cuts the 2t - 1 position columns down to t, the shape `attend` needs to add them to the
    // content scores.
    const auto shifted = p.op("slice_by_index", {1, kHeads, t, t}, {{"begin", relBegin}, {"end", relEnd}, {"x", full}});
    return l.add(x, p.linear(l.attend(qu, k, v, shifted), l.seq_, kWidth, kWidth));
  };
  auto convModule = [&](const std::string& x) {
    // Doubles the width so that the split below yields a value half and a gate half of 512 each.
    const auto wide = p.linear(l.norm(x), {1, t, 2 * kWidth}, kWidth, 2 * kWidth);
    const std::string value = p.name("glu_a"), gate = p.name("glu_g");
    // Goes to the builder directly because the split has two results, while `p.op` returns a
    // single name.
    b.op("split", {{"fp16", l.seq_, value}, {"fp16", l.seq_, gate}},
         {{"axis", l.axm1_}, {"num_splits", b.constInt(p.name("two"), 2)}, {"x", wide}});
    const auto glu = p.op("mul", l.seq_, {{"x", value}, {"y", p.op("sigmoid", l.seq_, {{"x", gate}})}});
    // The convolution takes channels before length, so the sequence is turned to [1, 512, t] and
    // back after the activation.
    const auto channels = p.op("transpose", {1, kWidth, t}, {{"perm", permC}, {"x", glu}});
    const auto dw = p.op("conv", {1, kWidth, t}, {{"bias", p.filled("db", kWidth, 0.0)}, {"dilations", d1}, {"groups", gW},
                                                  {"pad", padK}, {"pad_type", custom}, {"strides", s1},
                                                  {"weight", p.random("dw", {kWidth, 1, kKernel}, 0.3)}, {"x", channels}});
    // Mean 0, variance 1, gamma 1 and beta 0 make this almost an identity, dividing by sqrt(1 +
    // epsilon).
    const auto bn = p.op("batch_norm", {1, kWidth, t}, {{"beta", p.filled("bb", kWidth, 0.0)}, {"epsilon", l.eps_},
                                                        {"gamma", p.filled("bg", kWidth, 1.0)}, {"mean", p.filled("bm", kWidth, 0.0)},
                                                        {"variance", p.filled("bv", kWidth, 1.0)}, {"x", dw}});
    const auto act = p.op("transpose", l.seq_, {{"perm", permC}, {"x", p.op("silu", {1, kWidth, t}, {{"x", bn}})}});
    return l.add(x, p.linear(act, l.seq_, kWidth, kWidth));
  };
  // Reads from the inside out: feed-forward, attention, convolution, feed-forward, then a closing
  // norm.
  for (std::int64_t layer = 0; layer < kConformerLayers; ++layer) h = l.norm(macaron(convModule(attention(macaron(h)))));
  return h;
}

// 18 post-norm transformer layers over `h` [1, t, 192].
std::string transformer(MilProgram& p, std::string h, std::int64_t t) {
  Layers l(p, t, kHidden);
  for (std::int64_t layer = 0; layer < kTransformerLayers; ++layer) {
    const auto q = l.heads(p.linear(h, l.seq_, kHidden, kHidden), l.headShape_, t);
    const auto k = l.heads(p.linear(h, l.seq_, kHidden, kHidden), l.headShape_, t);
    const auto v = l.heads(p.linear(h, l.seq_, kHidden, kHidden), l.headShape_, t);
    // The norm follows the residual sum, and the empty string means no position scores. The next
    // line reads the h updated here.
    h = l.norm(l.add(h, p.linear(l.attend(q, k, v, ""), l.seq_, kHidden, kHidden)));
    h = l.norm(l.add(h, l.feedForward(h, kInner, "relu")));
  }
  return h;
}

}  // namespace

double FullSizeSortformer::write(const std::filesystem::path& bundle, const SortformerConfig& config) {
  const std::int64_t melFrames = config.chunkMelFrames(), cacheLen = config.spkcacheLen, fifoLen = config.fifoLen;
  MilProgram p(20260611);
  auto& b = p.builder();
  b.input("chunk", "fp32", {1, melFrames, kMels});
  b.input("chunk_lengths", "int32", {1});
  b.input("spkcache", "fp32", {1, cacheLen, kWidth});
  b.input("spkcache_lengths", "int32", {1});
  b.input("fifo", "fp32", {1, fifoLen, kWidth});
  b.input("fifo_lengths", "int32", {1});
  const auto to16 = b.constString("to16", "fp16"), to32 = b.constString("to32", "fp32");

  // Subsampling: [1, 1, melFrames, 128] -> [1, 256, frames, 16] -> [1, frames, 512].
  auto half = [](std::int64_t n) { return (n - 1) / 2 + 1; };
  // `half` rounds up, as a stride-2 step does: 112 mel frames give f1 = 56, f2 = 28 and, after a
  // third halving, 14. f1 and f2 serve only the operation count.
  const std::int64_t f1 = half(melFrames), f2 = half(f1), frames = subsampledFrames(melFrames);
  const auto image = p.op("reshape", {1, 1, melFrames, kMels},
                          {{"shape", b.constInts("img", {1, 1, melFrames, kMels})},
                           {"x", p.op("cast", {1, melFrames, kMels}, {{"dtype", to16}, {"x", "chunk"}})}});
  // Three halvings take 128 mels to 16, so each frame flattens to 256 x 16 = 4096 features.
  const auto embs = p.linear(subsampleLogMel(p, image, melFrames), {1, frames, kWidth}, kSub * 16, kWidth);
  // Only the output is widened to fp32; the fp16 `embs` goes on into the encoders.
  b.op("cast", {{"fp32", {1, frames, kWidth}, "chunk_pre_encoder_embs_out"}}, {{"dtype", to32}, {"x", embs}});
  // Adding 7 before the floor division by 8 rounds up: 104 gives 13, 105 gives 14, 0 gives 0.
  b.op("add", {{"int32", {1}, "length_up"}}, {{"x", "chunk_lengths"}, {"y", b.constInt("seven", 7)}});
  b.op("floor_div", {{"int32", {1}, "chunk_pre_encoder_lengths_out"}}, {{"x", "length_up"}, {"y", b.constInt("eight", 8)}});

  // Cache, FIFO and chunk rows through the encoders and the speaker head.
  const std::int64_t rows = cacheLen + fifoLen + frames;
  const auto cache16 = p.op("cast", {1, cacheLen, kWidth}, {{"dtype", to16}, {"x", "spkcache"}});
  const auto fifo16 = p.op("cast", {1, fifoLen, kWidth}, {{"dtype", to16}, {"x", "fifo"}});
  const auto joined = p.name("joined");
  // Every cache and FIFO row enters the encoders, filled or not. The length inputs are not used as
  // a mask, so the operation count does not depend on them.
  b.op("concat", {{"fp16", {1, rows, kWidth}, joined}},
       {{"values", "(" + cache16 + ", " + fifo16 + ", " + embs + ")"}, {"axis", b.constInt("row_axis", 1)}});
  auto x = conformer(p, joined, rows);
  x = p.linear(x, {1, rows, kHidden}, kWidth, kHidden);
  x = transformer(p, x, rows);
  x = p.op("relu", {1, rows, kHidden}, {{"x", p.linear(x, {1, rows, kHidden}, kHidden, kHidden)}});
  // A sigmoid per speaker rather than a softmax across them, so several speakers can be active in
  // one row.
  x = p.op("sigmoid", {1, rows, kSpeakers}, {{"x", p.linear(x, {1, rows, kSpeakers}, kHidden, kSpeakers)}});
  const auto all = p.op("cast", {1, rows, kSpeakers}, {{"dtype", to32}, {"x", x}}, "fp32");

  // Packing: row r reads cache row r while r < cache length, then FIFO rows, then chunk rows.
  std::vector<std::int64_t> index(static_cast<std::size_t>(rows));
  for (std::int64_t r = 0; r < rows; ++r) index[static_cast<std::size_t>(r)] = r;
  b.constInts("rows", index);
  // Example with room for 4 cache and 3 FIFO rows, 2 chunk rows, and lengths 2 and 1: rows 0 to 8
  // read 0, 1, 4, 7, 8, 8, 8, 8, 8. Only the first 2 + 1 + 2 = 5 are distinct; the rest repeat the
  // last chunk row.
  b.op("sub", {{"int32", {rows}, "after_cache"}}, {{"x", "rows"}, {"y", "spkcache_lengths"}});
  b.op("sub", {{"int32", {rows}, "after_fifo"}}, {{"x", "after_cache"}, {"y", "fifo_lengths"}});
  b.op("less", {{"bool", {rows}, "in_cache"}}, {{"x", "rows"}, {"y", "spkcache_lengths"}});
  // Also true for cache rows, where after_cache is negative, so the select on in_cache has to come
  // last and override it.
  b.op("less", {{"bool", {rows}, "in_fifo"}}, {{"x", "after_cache"}, {"y", "fifo_lengths"}});
  // Stored FIFO rows start at cacheLen whatever the cache's valid length, so the offset into the
  // FIFO is added to that fixed base; chunk rows likewise start at cacheLen + fifoLen.
  b.op("add", {{"int32", {rows}, "fifo_index"}}, {{"x", "after_cache"}, {"y", b.constInt("fifo_base", cacheLen)}});
  b.op("add", {{"int32", {rows}, "chunk_index"}}, {{"x", "after_fifo"}, {"y", b.constInt("chunk_base", cacheLen + fifoLen)}});
  b.op("select", {{"int32", {rows}, "late_index"}}, {{"cond", "in_fifo"}, {"a", "fifo_index"}, {"b", "chunk_index"}});
  b.op("select", {{"int32", {rows}, "packed"}}, {{"cond", "in_cache"}, {"a", "rows"}, {"b", "late_index"}});
  // Indices past the last row (short cache and FIFO) read the last row.
  b.op("minimum", {{"int32", {rows}, "packed_index"}}, {{"x", "packed"}, {"y", b.constInt("last_row", rows - 1)}});
  b.op("gather", {{"fp32", {1, rows, kSpeakers}, "speaker_preds_out"}},
       {{"x", all}, {"indices", "packed_index"}, {"axis", "row_axis"}});
  b.output("speaker_preds_out");
  b.output("chunk_pre_encoder_embs_out");
  b.output("chunk_pre_encoder_lengths_out");
  b.save(bundle);

  const double t = double(rows), d = double(kWidth), ps = 2 * t - 1;
  // Each output position costs its inputs times its channels. The mel axis shrinks to 64, 32 and
  // 16; a pair costs 9 depthwise plus 256 pointwise inputs per output channel.
  double flops = linearFlops(double(f1) * 64, 9, kSub)                                    // first convolution
                 + linearFlops(double(f2) * 32, 9 + kSub, kSub) + linearFlops(double(frames) * 16, 9 + kSub, kSub)  // pairs
                 + linearFlops(double(frames), kSub * 16, d);                             // projection
  // Splitting into heads does not change the attention cost, as 8 heads of 64 add up to the full
  // width. Norms, activations, softmax and additions are left out.
  const double conformerLayer = 2 * 2 * linearFlops(t, d, kFeedForward)                  // two macaron halves
                                + 4 * linearFlops(t, d, d) + linearFlops(ps, d, d)       // q, k, v, out; positions
                                + 2 * linearFlops(t, d, t) + linearFlops(t, d, ps)       // scores, context; position scores
                                + linearFlops(t, d, 2 * d) + linearFlops(t, d, d)        // pointwise convolutions
                                + 2 * t * d * kKernel;                                   // depthwise convolution
  const double hd = kHidden;
  const double transformerLayer = 4 * linearFlops(t, hd, hd) + 2 * linearFlops(t, hd, t) + 2 * linearFlops(t, hd, kInner);
  // Besides the layers, this adds the 512 to 192 projection and the two linear layers of the
  // speaker head.
  flops += kConformerLayers * conformerLayer + linearFlops(t, d, hd) + kTransformerLayers * transformerLayer +
           linearFlops(t, hd, hd) + linearFlops(t, hd, kSpeakers);
  return flops;
}

}  // namespace kelmora::bench
