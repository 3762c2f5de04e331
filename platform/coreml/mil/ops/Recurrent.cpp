// lstm: gate order input, forget, output, cell ("ifoz") in weights and bias; forward,
// reverse and bidirectional directions. The input projection of all steps is one GEMM; a
// single step (a prediction network run token by token) takes its gates from one product of
// the joined input and state against the joined weights, whose columns are ordered so that
// every panel of the product holds all four gates of its units: the gates of a panel are
// applied as soon as the panel is summed, while the helpers of the product still sum theirs.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/coreml/detail/Gemm.h"
#include "platform/coreml/detail/Gemv.h"

#include "platform/coreml/mil/OpTable.h"

namespace coreml::mil {

namespace {

enum class Fn { Sigmoid, Tanh, Relu, Linear, HardSigmoid, ScaledTanh };

struct LstmParams {
  std::int64_t seq = 0, batch = 0, input = 0, hidden = 0;
  int directions = 1;
  bool reverse = false, outputSequence = false, peephole = false;
  Fn rec = Fn::Sigmoid, cell = Fn::Tanh, act = Fn::Tanh;
  float clip = 0;  // 0 = none; the cell state is clipped to [-clip, clip]
  // Constant weights packed for the GEMM kernels once, at load (per direction): the input
  // projection [I -> 4H] and the recurrent one [H -> 4H].
  std::shared_ptr<detail::PackedB> packedInput[2], packedRecurrent[2];
  // For a single step, both as one: [I + H -> 4H], the input's rows first, in the column order
  // of GateColumns.
  std::shared_ptr<detail::PackedB> packedJoined[2];
};

// Where gate q (input, forget, output, cell) of unit j lies in a row of gates: q * H + j, or,
// with `block` > 0, in blocks of `block` units of which every block holds its units' input
// gates, then their forget gates, and so on (the last block may hold fewer units). With
// `block` a quarter of the panel width, each panel of the product is one such block.
struct GateColumns {
  std::int64_t hidden = 0, block = 0;
  // The block of unit j: its first unit and how many it holds (all units without blocks).
  std::int64_t first(std::int64_t j) const { return block == 0 ? 0 : j / block * block; }
  std::int64_t units(std::int64_t j0) const { return block == 0 ? hidden : std::min(block, hidden - j0); }
  std::int64_t operator()(int q, std::int64_t j) const {
    const std::int64_t j0 = first(j);
    return 4 * j0 + q * units(j0) + (j - j0);
  }
};

// The weights of one direction joined along their inputs: [4H, I + H] from [4H, I] and [4H, H],
// rows in the order of GateColumns{H, nr / 4} for the panel width nr of the kernel packing them.
detail::PackedB packJoined(const float* wih, const float* whh, std::int64_t input, std::int64_t hidden) {
  const detail::GemmKernel& kernel = detail::gemmKernel();
  const GateColumns columns{hidden, std::max<std::int64_t>(kernel.nr / 4, 1)};
  const std::int64_t width = input + hidden;
  std::vector<float> joined(static_cast<std::size_t>(4 * hidden * width));
  for (int q = 0; q < 4; ++q)
    for (std::int64_t u = 0; u < hidden; ++u) {
      const std::int64_t from = q * hidden + u;
      float* row = joined.data() + columns(q, u) * width;
      std::memcpy(row, wih + from * input, static_cast<std::size_t>(input) * 4);
      std::memcpy(row + input, whh + from * hidden, static_cast<std::size_t>(hidden) * 4);
    }
  return detail::packWeights(kernel, joined.data(), width, 4 * hidden, width, true);
}

Fn activation(const TypeContext& ctx, const std::string& arg, const std::string& fallback) {
  const std::string s = ctx.constString(arg, fallback);
  if (s == "sigmoid") return Fn::Sigmoid;
  if (s == "tanh") return Fn::Tanh;
  if (s == "relu") return Fn::Relu;
  if (s == "linear") return Fn::Linear;
  if (s == "hard_sigmoid") return Fn::HardSigmoid;
  if (s == "scaled_tanh") return Fn::ScaledTanh;
  ctx.fail("unknown activation '" + s + "'");
}

inline float apply(Fn f, float v) {
  switch (f) {
    case Fn::Sigmoid: return 1.0f / (1.0f + std::exp(-v));
    case Fn::Tanh: return std::tanh(v);
    case Fn::Relu: return v > 0 ? v : 0.0f;
    case Fn::Linear: return v;
    case Fn::HardSigmoid: return std::fmin(std::fmax(0.2f * v + 0.5f, 0.0f), 1.0f);
    case Fn::ScaledTanh: return std::tanh(v);
  }
  return v;
}

void checkShape(const TypeContext& ctx, const char* name, const Shape& want) {
  const ValueInfo* v = ctx.opt(name);
  if (v == nullptr) return;
  if (!isFloat(v->dtype) || !sameDims(v->shape, want))
    ctx.fail(std::string(name) + " must have shape " + detail::shapeText(want) + ", got " + detail::shapeText(v->shape));
}

void typeLstm(TypeContext& ctx) {
  const ValueInfo& x = ctx.floatInput("x");
  if (x.rank() != 3) ctx.fail("x must have rank 3 [seq, batch, input], got " + std::to_string(x.rank()));
  const ValueInfo& wih = ctx.floatInput("weight_ih");
  if (wih.rank() != 2 || wih.shape[0] < 0 || wih.shape[0] % 4 != 0) ctx.fail("weight_ih must be [4 * hidden, input]");
  LstmParams p;
  p.seq = x.shape[0];
  p.batch = x.shape[1];
  p.input = wih.shape[1];
  p.hidden = wih.shape[0] / 4;
  if (x.shape[2] >= 0 && x.shape[2] != p.input) ctx.fail("x has " + std::to_string(x.shape[2]) + " features, weight_ih expects " + std::to_string(p.input));
  const std::string direction = ctx.constString("direction", "forward");
  if (direction == "bidirectional") p.directions = 2;
  else if (direction == "reverse") p.reverse = true;
  else if (direction != "forward") ctx.fail("unknown direction '" + direction + "'");
  p.outputSequence = ctx.constBool("output_sequence", false);
  p.rec = activation(ctx, "recurrent_activation", "sigmoid");
  p.cell = activation(ctx, "cell_activation", "tanh");
  p.act = activation(ctx, "activation", "tanh");
  if (ctx.has("clip")) p.clip = static_cast<float>(ctx.constFloat("clip"));
  const std::int64_t H = p.hidden, D = p.directions;
  checkShape(ctx, "weight_hh", {4 * H, H});
  checkShape(ctx, "bias", {4 * H});
  checkShape(ctx, "peephole", {3 * H});
  ctx.floatInput("weight_hh");
  p.peephole = ctx.has("peephole");
  if (D == 2) {
    for (const char* n : {"weight_ih_back", "weight_hh_back"})
      if (!ctx.has(n)) ctx.fail(std::string("bidirectional lstm needs ") + n);
    checkShape(ctx, "weight_ih_back", {4 * H, p.input});
    checkShape(ctx, "weight_hh_back", {4 * H, H});
    checkShape(ctx, "bias_back", {4 * H});
    checkShape(ctx, "peephole_back", {3 * H});
  }
  checkShape(ctx, "initial_h", {p.batch, D * H});
  checkShape(ctx, "initial_c", {p.batch, D * H});
  if (ctx.planned && ctx.planned->has_value()) {
    const auto& planned = *std::any_cast<LstmParams>(ctx.planned);
    for (int d = 0; d < 2; ++d) {
      p.packedInput[d] = planned.packedInput[d], p.packedRecurrent[d] = planned.packedRecurrent[d];
      p.packedJoined[d] = planned.packedJoined[d];
    }
  }
  const char* names[2][2] = {{"weight_ih", "weight_hh"}, {"weight_ih_back", "weight_hh_back"}};
  for (int d = 0; d < D; ++d) {
    const ValueInfo& wi = ctx.in(names[d][0]);
    const ValueInfo& wh = ctx.in(names[d][1]);
    const bool constant = wi.value != nullptr && wi.value->buffer && wh.value != nullptr && wh.value->buffer;
    if (p.seq == 1 && p.input >= 0 && (p.packedJoined[d] || constant)) {
      if (!p.packedJoined[d]) p.packedJoined[d] = std::make_shared<detail::PackedB>(packJoined(wi.value->f(), wh.value->f(), p.input, H));
      ctx.releasedConstants.push_back(names[d][0]);
      ctx.releasedConstants.push_back(names[d][1]);
      continue;
    }
    if (!p.packedInput[d] && wi.value != nullptr && wi.value->buffer && p.input >= 0)
      p.packedInput[d] = std::make_shared<detail::PackedB>(detail::packWeights(wi.value->f(), p.input, 4 * H, p.input, true));
    if (!p.packedRecurrent[d] && wh.value != nullptr && wh.value->buffer)
      p.packedRecurrent[d] = std::make_shared<detail::PackedB>(detail::packWeights(wh.value->f(), H, 4 * H, H, true));
    if (p.packedInput[d]) ctx.releasedConstants.push_back(names[d][0]);
    if (p.packedRecurrent[d]) ctx.releasedConstants.push_back(names[d][1]);
  }
  ctx.params = p;
  ctx.outputs = {{x.dtype, {p.outputSequence ? p.seq : 1, p.batch, D * H}},
                 {x.dtype, {p.batch, D * H}},
                 {x.dtype, {p.batch, D * H}}};
}

// Applies the gates of units [j0, j1) of every batch row to the state: c and h [B, H].
void applyGates(const LstmParams& p, const GateColumns& columns, const float* gates, const float* bias, const float* peep,
                std::int64_t j0, std::int64_t j1, float* h, float* c) {
  const std::int64_t H = p.hidden;
  for (std::int64_t b = 0; b < p.batch; ++b)
    for (std::int64_t first = columns.first(j0); first < j1; first += columns.units(first)) {
      // The block's gates from column 4 * first: input, forget, output and cell, `units` apart;
      // g is set back by `first` so that unit j indexes it directly.
      const std::int64_t units = columns.units(first);
      const float* g = gates + b * 4 * H + 3 * first;
      for (std::int64_t j = std::max(first, j0); j < std::min(first + units, j1); ++j) {
        const float cprev = c[b * H + j];
        float gi = g[j] + (bias ? bias[j] : 0.0f);
        float gf = g[units + j] + (bias ? bias[H + j] : 0.0f);
        float go = g[2 * units + j] + (bias ? bias[2 * H + j] : 0.0f);
        const float gz = g[3 * units + j] + (bias ? bias[3 * H + j] : 0.0f);
        if (peep) {
          gi += peep[j] * cprev;
          gf += peep[H + j] * cprev;
        }
        const float i = apply(p.rec, gi), f = apply(p.rec, gf), z = apply(p.cell, gz);
        float cn = f * cprev + i * z;
        if (p.clip > 0) cn = std::fmin(std::fmax(cn, -p.clip), p.clip);
        if (peep) go += peep[2 * H + j] * cn;
        const float o = apply(p.rec, go);
        c[b * H + j] = cn;
        h[b * H + j] = o * apply(p.act, cn);
      }
    }
}

// Working rows of a run, kept per thread so that a token-by-token prediction network does not
// allocate on every step.
struct LstmScratch {
  std::vector<float> h, c, pre, xh, gates;
};

void runDirection(const LstmParams& p, const float* x, const float* wih, const float* whh, const float* bias,
                  const float* peep, const float* h0, const float* c0, bool reverse, int dirIndex, float* seqOut,
                  float* hOut, float* cOut) {
  const std::int64_t S = p.seq, B = p.batch, I = p.input, H = p.hidden, D = p.directions;
  const detail::PackedB* joined = p.packedJoined[dirIndex].get();
  // (Another run on this thread while one is under way, should one ever come about, uses its own.)
  thread_local LstmScratch cached;
  thread_local bool cachedInUse = false;
  LstmScratch own;
  LstmScratch& scratch = cachedInUse ? own : cached;
  struct Claim {
    bool* flag;
    ~Claim() {
      if (flag) *flag = false;
    }
  } claim{cachedInUse ? nullptr : &cachedInUse};
  cachedInUse = true;
  std::vector<float>& h = scratch.h;
  std::vector<float>& c = scratch.c;
  h.resize(static_cast<std::size_t>(B * H));
  c.resize(static_cast<std::size_t>(B * H));
  for (std::int64_t b = 0; b < B; ++b)
    for (std::int64_t j = 0; j < H; ++j) {
      h[b * H + j] = h0 ? h0[b * D * H + dirIndex * H + j] : 0.0f;
      c[b * H + j] = c0 ? c0[b * D * H + dirIndex * H + j] : 0.0f;
    }
  std::vector<float>& pre = scratch.pre;
  std::vector<float>& xh = scratch.xh;
  detail::PackedB packedNow;
  const detail::PackedB* recurrent = nullptr;
  GateColumns columns{H, 0};
  if (joined) {
    // One step: [x | h] per batch row against the joined weights.
    columns.block = std::max(joined->nr / 4, 1);
    xh.resize(static_cast<std::size_t>(B * (I + H)));
    for (std::int64_t b = 0; b < B; ++b) {
      std::memcpy(xh.data() + b * (I + H), x + b * I, static_cast<std::size_t>(I) * 4);
      std::memcpy(xh.data() + b * (I + H) + I, h.data() + b * H, static_cast<std::size_t>(H) * 4);
    }
  } else {
    pre.resize(static_cast<std::size_t>(S * B * 4 * H));
    if (p.packedInput[dirIndex]) detail::gemmPacked(S * B, x, I, *p.packedInput[dirIndex], pre.data(), 4 * H, nullptr, false);
    else detail::sgemm(false, true, S * B, 4 * H, I, x, I, wih, I, pre.data(), 4 * H);
    // Weights computed at run time are packed once per run and reused every step.
    if (!p.packedRecurrent[dirIndex]) packedNow = detail::packB(whh, H, 4 * H, H, true);
    recurrent = p.packedRecurrent[dirIndex] ? p.packedRecurrent[dirIndex].get() : &packedNow;
  }
  std::vector<float>& gates = scratch.gates;
  gates.resize(static_cast<std::size_t>(B * 4 * H));
  for (std::int64_t step = 0; step < S; ++step) {
    const std::int64_t t = reverse ? S - 1 - step : step;
    if (joined && B <= detail::kGemvRows) {
      // Each panel of columns [n0, n0 + cols) is the block of units from n0 / 4.
      const detail::TileHook hook = [&](std::int64_t, int, std::int64_t n0, int cols) {
        applyGates(p, columns, gates.data(), bias, peep, n0 / 4, std::min(H, (n0 + cols) / 4), h.data(), c.data());
      };
      detail::gemmPacked(B, xh.data(), I + H, *joined, gates.data(), 4 * H, nullptr, false, &hook);
    } else {
      if (joined) {
        detail::gemmPacked(B, xh.data(), I + H, *joined, gates.data(), 4 * H, nullptr, false);
      } else {
        std::memcpy(gates.data(), pre.data() + t * B * 4 * H, gates.size() * 4);
        if (H > 0) detail::gemmPacked(B, h.data(), H, *recurrent, gates.data(), 4 * H, nullptr, true);
      }
      applyGates(p, columns, gates.data(), bias, peep, 0, H, h.data(), c.data());
    }
    if (p.outputSequence)
      for (std::int64_t b = 0; b < B; ++b)
        std::memcpy(seqOut + (t * B + b) * D * H + dirIndex * H, h.data() + b * H, static_cast<std::size_t>(H) * 4);
  }
  for (std::int64_t b = 0; b < B; ++b) {
    std::memcpy(hOut + b * D * H + dirIndex * H, h.data() + b * H, static_cast<std::size_t>(H) * 4);
    std::memcpy(cOut + b * D * H + dirIndex * H, c.data() + b * H, static_cast<std::size_t>(H) * 4);
    if (!p.outputSequence) std::memcpy(seqOut + b * D * H + dirIndex * H, h.data() + b * H, static_cast<std::size_t>(H) * 4);
  }
}

void runLstm(RunContext& ctx) {
  const auto& p = ctx.params<LstmParams>();
  auto ptr = [&](const char* n) -> const float* {
    const Tensor* t = ctx.opt(n);
    return t ? t->f() : nullptr;
  };
  const float* x = ctx.in("x").f();
  float* seq = ctx.out(0).f();
  float* h = ctx.out(1).f();
  float* c = ctx.out(2).f();
  auto weight = [&](const char* n, bool packed) -> const float* { return packed ? nullptr : ptr(n); };
  runDirection(p, x, weight("weight_ih", p.packedInput[0] || p.packedJoined[0]), weight("weight_hh", p.packedRecurrent[0] || p.packedJoined[0]), ptr("bias"),
               ptr("peephole"), ptr("initial_h"), ptr("initial_c"), p.reverse, 0, seq, h, c);
  if (p.directions == 2)
    runDirection(p, x, weight("weight_ih_back", p.packedInput[1] || p.packedJoined[1]), weight("weight_hh_back", p.packedRecurrent[1] || p.packedJoined[1]),
                 ptr("bias_back"), ptr("peephole_back"),
                 ptr("initial_h"), ptr("initial_c"), true, 1, seq, h, c);
}

}  // namespace

void registerRecurrentOps(OpTable& t) { t.add("lstm", typeLstm, runLstm); }

}  // namespace coreml::mil
