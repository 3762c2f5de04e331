/*
 * Builds a streaming speaker-diarization network that handles one frame per call, and saves it as
 * a model bundle with a JSON metadata file beside it. Step wraps the program builder with
 * shape-checked-by-hand helpers that append an operation and return the name of its result, so the
 * C++ code passes names around and computes no tensors. The frame goes through the encoder layers,
 * then decoder layers that hold one row per speaker slot, and the dot products of the two give the
 * logits. The network keeps no state of its own: retention states, convolution cache and logit
 * buffer come in as inputs and leave as outputs of the same shapes, to be passed to the next call.
 */
#include "bench/diarization-streaming/FullSizeLSEEND.h"

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "bench/common/ConformerBundle.h"

namespace kelmora::bench {

namespace {

// kHeads x kKey must equal kWidth (4 x 64 = 256), because the retention and attention steps
// reshape between the two layouts without changing the number of values.
constexpr std::int64_t kInput = 345, kWidth = 256, kHeads = 4, kKey = 64, kEncoderLayers = 4, kDecoderLayers = 2;
constexpr std::int64_t kCache = 15, kSpeakers = 6, kFeedForward = 1024, kDelay = 2;
// Retention treats each speaker slot as a row with its own heads, so a decoder layer carries 6 x 4
// = 24 head states.
constexpr std::int64_t kDecoderHeads = kSpeakers * kHeads;

// The step program: fp16 inside, fp32 at the interface.
class Step {
 public:
  explicit Step(MilProgram& p) : p_(p), b_(p.builder()) {}

  std::string ints(const std::vector<std::int64_t>& v) { return b_.constInts(p_.name("i"), v); }
  // Passes the target type on as the result type too, so that the declared type agrees with the
  // dtype operand.
  std::string cast(const std::string& x, const Shape& shape, const std::string& to) {
    return p_.op("cast", shape, {{"dtype", b_.constString(p_.name("to"), to)}, {"x", x}}, to);
  }
  std::string reshape(const std::string& x, const Shape& shape) {
    return p_.op("reshape", shape, {{"shape", ints(shape)}, {"x", x}});
  }
  // The end index is exclusive and both bounds must be real positions, since the result shape is
  // their plain difference: {0, 0, 1} to {1, 256, 16} gives {1, 256, 15}.
  std::string slice(const std::string& x, const Shape& begin, const Shape& end) {
    Shape out(begin.size());
    for (std::size_t k = 0; k < begin.size(); ++k) out[k] = end[k] - begin[k];
    return p_.op("slice_by_index", out, {{"begin", ints(begin)}, {"end", ints(end)}, {"x", x}});
  }
  // Joins the names into one tuple operand such as "(a, b)". The result is declared fp16, so every
  // part has to be fp16 already; the caller works out the joined shape.
  std::string concat(const std::vector<std::string>& parts, const Shape& shape, std::int64_t axis) {
    std::string values;
    for (const auto& v : parts) values += (values.empty() ? "" : ", ") + v;
    const auto out = p_.name("concat");
    b_.op("concat", {{"fp16", shape, out}}, {{"values", "(" + values + ")"}, {"axis", b_.constInt(p_.name("ax"), axis)}});
    return out;
  }
  // `shape` is the shape after broadcasting and is not derived from the operands, so a caller that
  // mixes shapes has to give the larger result.
  std::string binary(const std::string& type, const std::string& x, const std::string& y, const Shape& shape) {
    return p_.op(type, shape, {{"x", x}, {"y", y}});
  }
  // Normalizes over the last axis only, with gain 1 and offset 0, so rows don't influence each
  // other.
  std::string norm(const std::string& x, const Shape& shape) {
    const std::int64_t d = shape.back();
    return p_.op("layer_norm", shape, {{"axes", ints({-1})}, {"beta", p_.filled("lb", d, 0.0)},
                                       {"epsilon", b_.constFloat(p_.name("eps"), 1e-5, "fp16")},
                                       {"gamma", p_.filled("lg", d, 1.0)}, {"x", x}});
  }
  std::string matmul(const std::string& x, const std::string& y, const Shape& shape, bool transposeY = false) {
    return p_.op("matmul", shape, {{"transpose_x", b_.constBool(p_.name("tx"), false)},
                                   {"transpose_y", b_.constBool(p_.name("ty"), transposeY)}, {"x", x}, {"y", y}});
  }
  // Normalizes its input itself and already adds the residual, so callers use the result directly
  // in place of x.
  std::string feedForward(const std::string& x, std::int64_t rows) {
    const auto up = p_.op("silu", {rows, kFeedForward}, {{"x", p_.linear(norm(x, {rows, kWidth}), {rows, kFeedForward}, kWidth, kFeedForward)}});
    return binary("add", x, p_.linear(up, {rows, kWidth}, kFeedForward, kWidth), {rows, kWidth});
  }
  // Decays per head, 1 - 2^-(5 + h mod kHeads), as [heads, 1, 1] and [1, heads].
  std::pair<std::string, std::string> decays(std::int64_t heads) {
    // The same values are emitted in two shapes because the first broadcasts over the [heads, 64,
    // 64] state and the second over the [1, heads] scale. Heads 0 to 3 get 0.96875, 0.984375,
    // 0.9921875 and 0.99609375; head 4, the first of the next row, starts again at 0.96875.
    std::vector<double> g(static_cast<std::size_t>(heads));
    for (std::int64_t h = 0; h < heads; ++h) g[std::size_t(h)] = 1.0 - std::pow(2.0, -5.0 - double(h % kHeads));
    return {p_.tensor("decay", {heads, 1, 1}, g), p_.tensor("decay_row", {1, heads}, g)};
  }

  // One retention over `n` [rows, 256] with the state `kv` [heads, 64, 64], `scale` [1, heads]
  // (heads = rows x 4); returns the output [rows, 256] and the new states.
  struct Retention {
    std::string out, kv, scale;
  };
  Retention retention(const std::string& n, std::int64_t rows, const std::string& kv, const std::string& scale,
                      const std::string& ingest) {
    const std::int64_t heads = rows * kHeads;
    const Shape seq{rows, kWidth};
    const auto q = reshape(p_.linear(n, seq, kWidth, kWidth), {heads, 1, kKey});
    const auto k = reshape(p_.linear(n, seq, kWidth, kWidth), {heads, kKey, 1});
    const auto v = reshape(p_.linear(n, seq, kWidth, kWidth), {heads, 1, kKey});
    const auto [decay, decayRow] = decays(heads);
    // The outer product of key and value, 64 x 1 by 1 x 64, is what this frame adds to the state.
    // With `ingest` 0 it adds nothing, though the old state still decays below.
    const auto written = matmul(binary("mul", k, ingest, {heads, kKey, 1}), v, {heads, kKey, kKey});
    Retention r;
    r.kv = binary("add", binary("mul", kv, decay, {heads, kKey, kKey}), written, {heads, kKey, kKey});
    // Decays and grows in step with the state, so it is the decayed count of ingested frames: from
    // 0, head 0 goes to 1 and then 1.96875. The read below is divided by its square root.
    r.scale = binary("add", binary("mul", scale, decayRow, {1, heads}), ingest, {1, heads});
    const auto root = p_.op("sqrt", {heads, 1, 1}, {{"x", reshape(r.scale, {heads, 1, 1})}});
    // Reads the updated state, not the incoming one, so the current frame contributes to its own
    // output.
    const auto read = binary("real_div", matmul(q, r.kv, {heads, 1, kKey}), root, {heads, 1, kKey});
    r.out = p_.linear(reshape(read, seq), seq, kWidth, kWidth);
    return r;
  }

  MilProgram& p_;
  coreml::tools::MilBuilder& b_;
};

}  // namespace

void FullSizeLSEEND::write(const std::filesystem::path& bundle, const std::filesystem::path& metadata) {
  MilProgram p(20260612);
  auto& b = p.builder();
  Step s(p);
  const Shape encKv{kEncoderLayers, kHeads, kKey, kKey}, encScale{kEncoderLayers, kHeads},
      encCache{kEncoderLayers, kWidth, kCache}, decKv{kDecoderLayers, kDecoderHeads, kKey, kKey},
      decScale{kDecoderLayers, kDecoderHeads}, top{1, kDelay, kSpeakers};
  // The casts below refer to these inputs by name, and the state names also appear as keys under
  // state_shapes in the metadata, so a rename has to be made in all of these places.
  b.input("frame", "fp32", {1, 1, kInput});
  b.input("enc_ret_kv", "fp32", encKv);
  b.input("enc_ret_scale", "fp32", encScale);
  b.input("enc_conv_cache", "fp32", encCache);
  b.input("dec_ret_kv", "fp32", decKv);
  b.input("dec_ret_scale", "fp32", decScale);
  b.input("top_buffer", "fp32", top);
  b.input("ingest", "fp32", {1});
  b.input("decode", "fp32", {1});
  const auto ingest = s.cast("ingest", {1}, "fp16"), decode = s.cast("decode", {1}, "fp16");
  const auto kv = s.cast("enc_ret_kv", encKv, "fp16"), scale = s.cast("enc_ret_scale", encScale, "fp16");
  const auto cache = s.cast("enc_conv_cache", encCache, "fp16");
  const Shape row{1, kWidth};
  auto x = p.linear(s.reshape(s.cast("frame", {1, 1, kInput}, "fp16"), {1, kInput}), row, kInput, kWidth);

  std::vector<std::string> kvOut, scaleOut, cacheOut;
  for (std::int64_t l = 0; l < kEncoderLayers; ++l) {
    // Slicing out layer l leaves a leading dimension of 1, which the state must drop for
    // retention; the scale needs no reshape, as [1, heads] is the form retention takes.
    const auto r = s.retention(s.norm(x, row), 1, s.reshape(s.slice(kv, {l, 0, 0, 0}, {l + 1, kHeads, kKey, kKey}), {kHeads, kKey, kKey}),
                               s.slice(scale, {l, 0}, {l + 1, kHeads}), ingest);
    x = s.binary("add", x, r.out, row);
    // Puts the layer dimension back so that the layers can be joined on axis 0 at the end.
    kvOut.push_back(s.reshape(r.kv, {1, kHeads, kKey, kKey}));
    scaleOut.push_back(r.scale);
    // Convolution module over the cached window and this frame.
    const auto wide = p.linear(s.norm(x, row), {1, 2 * kWidth}, kWidth, 2 * kWidth);
    // The split has two results, so their names are made first and the operation goes straight to
    // the builder. One half of the 512 values gates the other through a sigmoid.
    const std::string value = p.name("glu_a"), gate = p.name("glu_g");
    b.op("split", {{"fp16", row, value}, {"fp16", row, gate}}, {{"axis", b.constInt(p.name("ax"), -1)}, {"num_splits", b.constInt(p.name("two"), 2)}, {"x", wide}});
    const auto glu = s.binary("mul", value, p.op("sigmoid", row, {{"x", gate}}), row);
    // Oldest frame first: 15 cached columns, then this frame as column 15.
    const auto window = s.concat({s.slice(cache, {l, 0, 0}, {l + 1, kWidth, kCache}), s.reshape(glu, {1, kWidth, 1})},
                                 {1, kWidth, kCache + 1}, 2);
    // Multiplying by per-channel weights and summing over time equals a depthwise convolution of
    // width 16 evaluated at one position, which is all that a single frame needs.
    const auto taps = s.binary("mul", window, p.random("dw", {1, kWidth, kCache + 1}, 0.25), {1, kWidth, kCache + 1});
    const auto dw = p.op("reduce_sum", row, {{"axes", s.ints({2})}, {"keep_dims", b.constBool(p.name("keep"), false)}, {"x", taps}});
    // Drops the oldest column, so the cache stays at 15 and ends with this frame.
    cacheOut.push_back(s.slice(window, {0, 0, 1}, {1, kWidth, kCache + 1}));
    x = s.binary("add", x, p.linear(p.op("silu", row, {{"x", dw}}), row, kWidth, kWidth), row);
    x = s.norm(s.feedForward(x, 1), row);
  }

  // Decoder: one attractor per speaker slot.
  const Shape slots{kSpeakers, kWidth};
  const auto dkv = s.cast("dec_ret_kv", decKv, "fp16"), dscale = s.cast("dec_ret_scale", decScale, "fp16");
  // The single encoder row is broadcast over the six speaker queries, which are what makes the
  // slots differ from each other.
  auto a = s.binary("add", p.random("speaker_query", slots, 1.0), x, slots);
  std::vector<std::string> dkvOut, dscaleOut;
  const Shape split{kSpeakers, kHeads, kKey}, perHead{kHeads, kSpeakers, kKey};
  // Swapping the first two axes is its own inverse, so the same permutation splits the heads and
  // later merges them.
  const auto perm = s.ints({1, 0, 2});
  for (std::int64_t j = 0; j < kDecoderLayers; ++j) {
    const auto r = s.retention(s.norm(a, slots), kSpeakers,
                               s.reshape(s.slice(dkv, {j, 0, 0, 0}, {j + 1, kDecoderHeads, kKey, kKey}), {kDecoderHeads, kKey, kKey}),
                               s.slice(dscale, {j, 0}, {j + 1, kDecoderHeads}), ingest);
    a = s.binary("add", a, r.out, slots);
    dkvOut.push_back(s.reshape(r.kv, {1, kDecoderHeads, kKey, kKey}));
    dscaleOut.push_back(r.scale);
    // Attention across the speaker slots.
    const auto n = s.norm(a, slots);
    auto heads = [&](const std::string& v) { return p.op("transpose", perHead, {{"perm", perm}, {"x", s.reshape(v, split)}}); };
    const auto q = heads(p.linear(n, slots, kWidth, kWidth)), k = heads(p.linear(n, slots, kWidth, kWidth));
    const auto v = heads(p.linear(n, slots, kWidth, kWidth));
    const Shape scores{kHeads, kSpeakers, kSpeakers};
    // The scale is 1 / sqrt(64) = 0.125.
    auto w = s.binary("mul", s.matmul(q, k, scores, true), b.constFloat(p.name("scale"), 1.0 / std::sqrt(double(kKey)), "fp16"), scores);
    w = p.op("softmax", scores, {{"axis", b.constInt(p.name("ax"), -1)}, {"x", w}});
    const auto context = p.op("transpose", split, {{"perm", perm}, {"x", s.matmul(w, v, perHead)}});
    a = s.binary("add", a, p.linear(s.reshape(context, slots), slots, kWidth, kWidth), slots);
    a = s.feedForward(a, kSpeakers);
  }
  // Each slot's row times the encoder row gives one logit per speaker. With `decode` 0 the row
  // becomes zeros but still enters the buffer, so the delay stays the same.
  const auto logits = s.binary("mul", s.reshape(s.matmul(a, x, {kSpeakers, 1}, true), {1, 1, kSpeakers}), decode, {1, 1, kSpeakers});
  const auto buffer = s.cast("top_buffer", top, "fp16");
  // Logits leave two calls after they are computed: with [A, B] in the buffer and new logits C,
  // this call returns A and passes on [B, C].
  const auto oldest = s.reshape(s.slice(buffer, {0, 0, 0}, {1, 1, kSpeakers}), {1, kSpeakers});
  const auto shifted = s.concat({s.slice(buffer, {0, 1, 0}, {1, kDelay, kSpeakers}), logits}, top, 1);

  // Calls the builder directly because the result must carry exactly the given name, where the
  // helpers generate one.
  auto output = [&](const std::string& value, const Shape& shape, const std::string& name) {
    b.op("cast", {{"fp32", shape, name}}, {{"dtype", b.constString(p.name("to"), "fp32")}, {"x", value}});
    b.output(name);
  };
  output(oldest, {1, kSpeakers}, "full_logits");
  output(s.concat(kvOut, encKv, 0), encKv, "enc_ret_kv_out");
  output(s.concat(scaleOut, encScale, 0), encScale, "enc_ret_scale_out");
  output(s.concat(cacheOut, encCache, 0), encCache, "enc_conv_cache_out");
  output(s.concat(dkvOut, decKv, 0), decKv, "dec_ret_kv_out");
  output(s.concat(dscaleOut, decScale, 0), decScale, "dec_ret_scale_out");
  output(shifted, top, "top_buffer_out");
  b.save(bundle);

  auto dims = [](const Shape& shape) {
    std::string text;
    for (auto d : shape) text += (text.empty() ? "" : ",") + std::to_string(d);
    return "[" + text + "]";
  };
  // Only the state shapes are derived from the constants; the other numbers are literals and must
  // be changed along with them. They also depend on each other: 23 mels x (2 x 7 + 1) context
  // frames = 345 inputs, and 8000 / 80 / 10 = 10 frames per second.
  std::ofstream(metadata) << R"({"input_dim":345,"full_output_dim":6,"real_output_dim":4,"encoder_layers":4,)"
                          << R"("decoder_layers":2,"encoder_dim":256,"num_heads":4,"key_dim":64,"head_dim":64,)"
                          << R"("encoder_conv_cache_len":15,"top_buffer_len":2,"conv_delay":2,"max_nspks":6,)"
                          << R"("frame_hz":10.0,"target_sample_rate":8000,"sample_rate":8000,"win_length":200,)"
                          << R"("hop_length":80,"n_fft":256,"n_mels":23,"context_recp":7,"subsampling":10,)"
                          << R"("feat_type":"logmel23_cummn","compute_precision":"float16","state_shapes":{)"
                          << R"("enc_ret_kv":)" << dims(encKv) << R"(,"enc_ret_scale":)" << dims(encScale)
                          << R"(,"enc_conv_cache":)" << dims(encCache) << R"(,"dec_ret_kv":)" << dims(decKv)
                          << R"(,"dec_ret_scale":)" << dims(decScale) << R"(,"top_buffer":)" << dims(top) << "}}";
}

}  // namespace kelmora::bench
