// The gated delta rule: the native recurrence with each row kernel and the step-by-step
// array form against a double-precision per-step oracle over a table of shapes, padded steps,
// a chunk against its steps one by one, the gates, and the shape refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "lm/models/GatedDelta.h"
#include "platform/cpu/CpuFeatures.h"
#include "platform/mlx/Error.h"
#include "platform/mlx/Ops.h"
#include "platform/mlx/Random.h"
#include "platform/mlx/Transforms.h"
#include "platform/testing/ExpectThrow.h"

namespace lm {
namespace {

// One shape to test. valueHeads has to be a multiple of keyHeads, and a non-empty leftPad needs
// one entry per batch row, because makeInputs indexes it by row.
struct Case {
  int batch, steps, keyHeads, valueHeads, keyDim, valueDim;
  bool state;
  std::vector<int> leftPad;  // per batch row; empty: no mask
  mx::Dtype dtype;
};

// Draws in float32 and casts afterwards, so a bfloat16 input is the rounded form of the float32
// draw for the same seed. The explicit key makes the values independent of the order in which
// tests run.
mx::Array uniform(const mx::Shape& shape, double lo, double hi, std::uint64_t seed, mx::Dtype dtype = mx::float32) {
  return mx::astype(mx::random::uniform(lo, hi, shape, mx::float32, mx::random::key(seed)), dtype);
}

// Shapes: q and k [B, T, Hk, Dk], v [B, T, Hv, Dv], g and beta [B, T, Hv], state [B, Hv, Dv, Dk],
// mask [B, T] with true for a real step.
struct Inputs {
  mx::Array q, k, v, g, beta;
  std::optional<mx::Array> state, mask;
};

// Keys and queries of unit scale as the layers hand them in (normalised, scaled by Dk^-1/2).
Inputs makeInputs(const Case& c, std::uint64_t seed) {
  // With entries inside ±1/sqrt(Dk) a key's squared norm is at most about 1. Since beta stays
  // below 1 too, the factor 1 - beta·|k|² that an update applies along the key stays positive, and
  // the state cannot blow up over a 40-step case.
  const double kq = 1.0 / std::sqrt(static_cast<double>(c.keyDim));
  // Uses up to six consecutive seeds, seed to seed + 5, so callers that want unrelated inputs must
  // space their seeds by at least 6.
  Inputs in{uniform({c.batch, c.steps, c.keyHeads, c.keyDim}, -kq, kq, seed, c.dtype),
            uniform({c.batch, c.steps, c.keyHeads, c.keyDim}, -kq, kq, seed + 1, c.dtype),
            uniform({c.batch, c.steps, c.valueHeads, c.valueDim}, -1, 1, seed + 2, c.dtype),
            uniform({c.batch, c.steps, c.valueHeads}, 0.6, 1.0, seed + 3, c.dtype),
            uniform({c.batch, c.steps, c.valueHeads}, 0.1, 0.9, seed + 4, c.dtype),
            std::nullopt,
            std::nullopt};
  if (c.state) in.state = uniform({c.batch, c.valueHeads, c.valueDim, c.keyDim}, -1, 1, seed + 5, c.dtype);
  if (!c.leftPad.empty()) {
    std::vector<int> m;
    // A left pad of 5 in a 40-step row gives five zeros and then 35 ones.
    for (int b = 0; b < c.batch; ++b)
      for (int t = 0; t < c.steps; ++t) m.push_back(t >= c.leftPad[b] ? 1 : 0);
    in.mask = mx::astype(mx::Array(m, {c.batch, c.steps}), mx::bool_);
  }
  return in;
}

// Going through float32 loses nothing for bfloat16 or bool, so the oracle starts from the same
// rounded inputs as the code under test. A mask comes out as 0.0 and 1.0.
std::vector<double> doubles(const mx::Array& a) {
  const auto f = mx::astype(a, mx::float32).toVector<float>();
  return {f.begin(), f.end()};
}

// The recurrence step by step in double on the inputs as stored: (y, final state).
std::pair<std::vector<double>, std::vector<double>> oracle(const Inputs& in) {
  // Each key head serves r consecutive value heads: with Hk 2 and Hv 4, value heads 0 and 1 read
  // key head 0, and heads 2 and 3 read key head 1.
  const int batch = in.q.shape(0), steps = in.q.shape(1), hk = in.q.shape(2), dk = in.q.shape(3);
  const int hv = in.v.shape(2), dv = in.v.shape(3), r = hv / hk;
  const auto q = doubles(in.q), k = doubles(in.k), v = doubles(in.v), g = doubles(in.g), beta = doubles(in.beta);
  const auto mask = in.mask ? doubles(*in.mask) : std::vector<double>();
  // A missing state means starting from zeros.
  std::vector<double> s = in.state ? doubles(*in.state) : std::vector<double>(static_cast<std::size_t>(batch) * hv * dv * dk, 0.0);
  std::vector<double> y(static_cast<std::size_t>(batch) * steps * hv * dv, 0.0);
  // Batch rows and heads are independent, so they may be the outer loops. Time has to run forward
  // inside them, because s carries the result of one step into the next.
  for (int b = 0; b < batch; ++b)
    for (int h = 0; h < hv; ++h)
      for (int t = 0; t < steps; ++t) {
        const std::size_t tok = static_cast<std::size_t>(b) * steps + t;
        // Skipping here, before the decay, leaves the state wholly untouched, and y keeps the
        // zeros it was created with.
        if (!mask.empty() && mask[tok] == 0.0) continue;
        const double* kt = &k[(tok * hk + h / r) * dk];
        const double* qt = &q[(tok * hk + h / r) * dk];
        for (int d = 0; d < dv; ++d) {
          // The state row of one value channel, Dk numbers long. It points into s, so the two
          // loops below update the state in place.
          double* row = &s[((static_cast<std::size_t>(b) * hv + h) * dv + d) * dk];
          double kv = 0;
          // Decays the row and projects it on the key in one pass, so kv is read from the state
          // after the decay.
          for (int j = 0; j < dk; ++j) kv += (row[j] *= g[tok * hv + h]) * kt[j];
          const double delta = (v[(tok * hv + h) * dv + d] - kv) * beta[tok * hv + h];
          double out = 0;
          // The output reads the row after its update. With Dk 1, row 2, g 0.5, k 1, v 3, beta 0.5
          // and q 1: the row decays to 1, kv is 1, delta is (3 - 1)·0.5 = 1, the row becomes 2 and
          // the output is 2.
          for (int j = 0; j < dk; ++j) out += (row[j] += kt[j] * delta) * qt[j];
          y[(tok * hv + h) * dv + d] = out;
        }
      }
  return {y, s};
}

double maxDifference(const std::vector<double>& a, const std::vector<double>& b) {
  // A size mismatch becomes infinity, which fails any upper-bound check instead of comparing only
  // a common prefix.
  if (a.size() != b.size()) return INFINITY;
  double m = 0;
  for (std::size_t i = 0; i < a.size(); ++i) m = std::max(m, std::abs(a[i] - b[i]));
  return m;
}

// The vector kernels are listed only when the processor reports their instructions, since running
// them elsewhere would be an illegal instruction. The portable one is always there, so the list is
// never empty.
std::vector<gated_delta::Kernel> runnableKernels() {
  std::vector<gated_delta::Kernel> out = {gated_delta::Kernel::portable};
  if (cpu::features().avx2Fma) out.push_back(gated_delta::Kernel::avx2);
  if (cpu::features().avx512) out.push_back(gated_delta::Kernel::avx512);
  return out;
}

const std::vector<Case>& table() {
  static const std::vector<Case> cases = {
      {1, 1, 2, 2, 20, 8, false, {}, mx::float32},        // one step, no state, Dk below a vector
      {2, 7, 2, 4, 40, 16, true, {}, mx::float32},        // two value heads per key head
      {2, 40, 1, 2, 72, 12, true, {0, 5}, mx::float32},  // padded steps, Dk not a multiple of 32
      {1, 7, 2, 2, 33, 5, true, {2}, mx::float32},       // a masked tail of one lane
      {2, 7, 2, 4, 48, 8, true, {1, 0}, mx::bfloat16},   // bfloat16 in and out
      {1, 40, 3, 3, 128, 8, false, {}, mx::bfloat16},
  };
  return cases;
}

std::string describe(const Case& c) {
  return "B " + std::to_string(c.batch) + " T " + std::to_string(c.steps) + " Hk " + std::to_string(c.keyHeads) + " Hv " +
         std::to_string(c.valueHeads) + " Dk " + std::to_string(c.keyDim) + (c.dtype == mx::bfloat16 ? " bf16" : " f32");
}

// Computes the oracle once per case and holds each given kernel to it, for the outputs and for the
// final state.
void expectTableFollowsTheOracle(const std::vector<gated_delta::Kernel>& kernels) {
  std::uint64_t seed = 10;
  for (const Case& c : table()) {
    SCOPED_TRACE(describe(c));
    // The step of 10 exceeds the six seeds makeInputs uses, so no two cases share a draw.
    const Inputs in = makeInputs(c, seed += 10);
    const auto [yWant, sWant] = oracle(in);
    // bfloat16 results are rounded once at the end; float32 only by accumulation order.
    const double tolerance = c.dtype == mx::bfloat16 ? 2e-2 : 2e-5;
    for (auto kernel : kernels) {
      SCOPED_TRACE(gated_delta::kernelName(kernel));
      auto [y, s] = gated_delta::recurrence(in.q, in.k, in.v, in.g, in.beta, in.state, in.mask, kernel);
      EXPECT_EQ(y.dtype(), c.dtype);
      EXPECT_EQ(s.shape(), (mx::Shape{c.batch, c.valueHeads, c.valueDim, c.keyDim}));
      // The effective bounds are 8e-5 for float32 and 8e-2 for bfloat16, absolute rather than
      // relative.
      EXPECT_LT(maxDifference(doubles(y), yWant), tolerance * 4);
      EXPECT_LT(maxDifference(doubles(s), sWant), tolerance * 4);
    }
  }
}

TEST(GatedDeltaTest, NativeRowKernelsFollowTheRecurrence) { expectTableFollowsTheOracle(runnableKernels()); }

// Kept apart from the test above so that a host without AVX-512 reports a skip; there
// runnableKernels simply leaves the kernel out.
TEST(GatedDeltaTest, Avx512RowKernelFollowsTheRecurrence) {
  if (!cpu::features().avx512) GTEST_SKIP() << "the processor lacks AVX-512: its row kernel was compiled, not run";
  expectTableFollowsTheOracle({gated_delta::Kernel::avx512});
}

TEST(GatedDeltaTest, SequentialArrayFormFollowsTheRecurrence) {
  std::uint64_t seed = 500;
  for (const Case& c : table()) {
    // Leaves the four float32 rows of the table. The bound below is absolute and far tighter than
    // bfloat16 rounding would allow.
    if (c.dtype != mx::float32) continue;
    SCOPED_TRACE(describe(c));
    const Inputs in = makeInputs(c, seed += 10);
    const auto [yWant, sWant] = oracle(in);
    auto [y, s] = gatedDeltaSequential(in.q, in.k, in.v, in.g, in.beta, in.state, in.mask);
    EXPECT_LT(maxDifference(doubles(y), yWant), 1e-4);
    EXPECT_LT(maxDifference(doubles(s), sWant), 1e-4);
  }
}

// A padded step leaves the state bit for bit and outputs exact zeros; a chunk equals its steps
// fed one at a time through the state; all-true masks change nothing.
TEST(GatedDeltaTest, PaddedStepsKeepTheStateAndAChunkEqualsItsSteps) {
  const Case c{2, 7, 2, 4, 40, 6, true, {}, mx::float32};
  const Inputs in = makeInputs(c, 77);
  for (auto kernel : runnableKernels()) {
    SCOPED_TRACE(gated_delta::kernelName(kernel));
    // The whole chunk in one call without a mask is the baseline for the comparisons below.
    auto [y, s] = gated_delta::recurrence(in.q, in.k, in.v, in.g, in.beta, in.state, std::nullopt, kernel);
    // Step by step.
    std::optional<mx::Array> state = in.state;
    std::vector<float> stepped;
    for (int t = 0; t < c.steps; ++t) {
      // Cuts out step t but keeps the time axis at length 1, and works for the rank 4 inputs as
      // well as the rank 3 gates.
      auto slice = [t](const mx::Array& a) {
        mx::Shape lo(static_cast<std::size_t>(a.ndim()), 0), hi = a.shape();
        lo[1] = t;
        hi[1] = t + 1;
        return mx::slice(a, lo, hi);
      };
      auto [yt, st] = gated_delta::recurrence(slice(in.q), slice(in.k), slice(in.v), slice(in.g), slice(in.beta), state,
                                              std::nullopt, kernel);
      // MLX arrays are lazy; evaluating here keeps a graph from building up across the steps
      // through the carried state.
      mx::eval(yt, st);
      state = st;
      const auto v = yt.toVector<float>();
      stepped.insert(stepped.end(), v.begin(), v.end());
    }
    // [B, 1, ...] slices stacked per step, the chunk per batch row: compare per batch row.
    const auto chunk = y.toVector<float>();
    const std::size_t perStep = static_cast<std::size_t>(c.valueHeads) * c.valueDim;
    for (int b = 0; b < c.batch; ++b)
      for (int t = 0; t < c.steps; ++t)
        for (std::size_t i = 0; i < perStep; ++i) {
          // The two layouts differ in which axis runs first. With 24 values per step, row 1 at
          // step 3 starts at (1·7 + 3)·24 = 240 in the chunk and at (3·2 + 1)·24 = 168 in stepped.
          // The comparison is exact, with no tolerance.
          ASSERT_EQ(chunk[(static_cast<std::size_t>(b) * c.steps + t) * perStep + i],
                    stepped[(static_cast<std::size_t>(t) * c.batch + b) * perStep + i]);
        }
    EXPECT_EQ(s.toVector<float>(), state->toVector<float>());

    // All true is no mask; padding the last two steps of row 1 keeps the state of step 5.
    const mx::Array all = mx::ones({c.batch, c.steps}, mx::bool_);
    auto [ya, sa] = gated_delta::recurrence(in.q, in.k, in.v, in.g, in.beta, in.state, all, kernel);
    EXPECT_EQ(ya.toVector<float>(), chunk);
    EXPECT_EQ(sa.toVector<float>(), s.toVector<float>());
    std::vector<int> m(static_cast<std::size_t>(c.batch * c.steps), 1);
    // Row 1 starts at flat index 7, so entries 12 and 13 are its steps 5 and 6. The padding is at
    // the end here, whereas leftPad puts it at the start.
    m[static_cast<std::size_t>(c.steps + 5)] = m[static_cast<std::size_t>(c.steps + 6)] = 0;
    const mx::Array mask = mx::astype(mx::Array(m, {c.batch, c.steps}), mx::bool_);
    auto [ym, sm] = gated_delta::recurrence(in.q, in.k, in.v, in.g, in.beta, in.state, mask, kernel);
    auto head = [](const mx::Array& a, int stop) {
      mx::Shape hi = a.shape();
      hi[1] = stop;
      return mx::slice(a, mx::Shape(static_cast<std::size_t>(a.ndim()), 0), hi);
    };
    // The reference for the padded row: only the first five steps, from the same initial state.
    auto [y5, s5] = gated_delta::recurrence(head(in.q, 5), head(in.k, 5), head(in.v, 5), head(in.g, 5), head(in.beta, 5), in.state,
                                            std::nullopt, kernel);
    // Only batch row 1 is compared, because row 0 has no padding and runs through all seven steps.
    const auto rowState = [&](const mx::Array& st) { return mx::take(st, 1, 0).toVector<float>(); };
    EXPECT_EQ(rowState(sm), rowState(s5));
    // Guards the check above: if the two padded steps would not have changed the state anyway,
    // keeping it would prove nothing.
    EXPECT_EQ(rowState(sm) == rowState(s), false);
    const auto padded = mx::take(mx::slice(ym, {1, 5, 0, 0}, {2, 7, c.valueHeads, c.valueDim}), 0, 0).toVector<float>();
    EXPECT_EQ(padded, std::vector<float>(padded.size(), 0.0f));
  }
}

// The gates from their raw inputs: decay exp(−exp(A_log)·softplus(a + dt_bias)) in (0, 1),
// strength sigmoid(b); from a zero state the first output is β·(k·q)·v whatever the decay.
TEST(GatedDeltaTest, GatesFromRawInputsAndTheFirstOutputFromZero) {
  const mx::Array aLog({0.5f, -1.0f}), dtBias({0.25f, 1.0f});
  // Laid out as [B, T, Hv], so the flat index modulo 2 picks the head, and with it the A_log and
  // dt_bias entry.
  const mx::Array a = mx::reshape(mx::Array({-2.0f, 0.0f, 3.0f, 1.5f}), {1, 2, 2});
  const auto g = computeGatedDeltaG(aLog, a, dtBias).toVector<float>();
  const float av[] = {-2.0f, 0.0f, 3.0f, 1.5f}, al[] = {0.5f, -1.0f}, db[] = {0.25f, 1.0f};
  for (int i = 0; i < 4; ++i) {
    // For i = 0: softplus(-2 + 0.25) is about 0.160, times exp(0.5) gives about 0.264, and
    // exp(-0.264) is about 0.768.
    const double want = std::exp(-std::exp(al[i % 2]) * std::log1p(std::exp(av[i] + db[i % 2])));
    EXPECT_NEAR(g[static_cast<std::size_t>(i)], want, 1e-6);
    EXPECT_GT(g[static_cast<std::size_t>(i)], 0.0f);
    EXPECT_LT(g[static_cast<std::size_t>(i)], 1.0f);
  }
  // The decay takes the dtype of a, even though A_log and dt_bias are float32.
  EXPECT_EQ(computeGatedDeltaG(aLog, mx::astype(a, mx::bfloat16), dtBias).dtype(), mx::bfloat16);

  const Case c{1, 1, 1, 2, 24, 3, false, {}, mx::float32};
  const Inputs in = makeInputs(c, 9);
  const mx::Array b = uniform({1, 1, 2}, -2, 2, 4);
  // This entry point takes the raw a and b and forms the gates itself. Zeros will do for a,
  // because the decay only multiplies a zero state.
  auto [y, s] = gatedDeltaUpdate(in.q, in.k, in.v, mx::zeros({1, 1, 2}), b, aLog, dtBias, std::nullopt, std::nullopt);
  const auto q = in.q.toVector<float>(), k = in.k.toVector<float>(), v = in.v.toVector<float>(), bv = b.toVector<float>();
  // Both value heads share the single key head, so one dot product serves them both.
  double kq = 0;
  for (int j = 0; j < c.keyDim; ++j) kq += static_cast<double>(k[static_cast<std::size_t>(j)]) * q[static_cast<std::size_t>(j)];
  const auto yv = y.toVector<float>();
  for (int h = 0; h < 2; ++h)
    for (int d = 0; d < 3; ++d) {
      const double beta = 1.0 / (1.0 + std::exp(-bv[static_cast<std::size_t>(h)]));
      EXPECT_NEAR(yv[static_cast<std::size_t>(h * 3 + d)], beta * kq * v[static_cast<std::size_t>(h * 3 + d)], 1e-5);
    }
}

// One decay per key channel goes through the array form only.
TEST(GatedDeltaTest, SequentialFormTakesAPerChannelDecayAndRefusesOtherRanks) {
  const Case c{1, 3, 1, 2, 4, 2, true, {}, mx::float32};
  Inputs in = makeInputs(c, 31);
  // Shape [B, T, Hv, Dk], one axis more than the per-head gate. Seed 40 lies outside the 31 to 36
  // range that makeInputs may use.
  const mx::Array perChannel = uniform({1, 3, 2, 4}, 0.5, 1.0, 40);
  auto [y, s] = gatedDeltaSequential(in.q, in.k, in.v, perChannel, in.beta, in.state, std::nullopt);
  // Against the oracle run one key channel decay at a time: a uniform channel decay equals g.
  const mx::Array flat = mx::repeat(mx::expandDims(in.g, -1), 4, -1);
  auto [yu, su] = gatedDeltaSequential(in.q, in.k, in.v, flat, in.beta, in.state, std::nullopt);
  const auto [yWant, sWant] = oracle(in);
  EXPECT_LT(maxDifference(doubles(yu), yWant), 1e-5);
  EXPECT_GT(maxDifference(doubles(y), yWant), 1e-4);  // the per-channel decay is applied
  // The message shows the shape without its time axis: [1, 3, 2, 4, 1] is reported as [1, 2, 4,
  // 1]. The mask refusal below does the same.
  orvek::testing::expectThrowWhat<mx::Error>(
      [&] { gatedDeltaSequential(in.q, in.k, in.v, mx::zeros({1, 3, 2, 4, 1}), in.beta, in.state, std::nullopt); },
      "Unsupported gating shape [1, 2, 4, 1]");
  orvek::testing::expectThrowWhat<mx::Error>(
      [&] { gatedDeltaSequential(in.q, in.k, in.v, in.g, in.beta, in.state, mx::ones({1, 3, 2, 2, 1}, mx::bool_)); },
      "Unsupported mask shape [1, 2, 2, 1]");
}

TEST(GatedDeltaTest, NativeRecurrenceChecksEveryShapeBeforeRunning) {
  const Case c{2, 3, 2, 4, 8, 4, true, {}, mx::float32};
  const Inputs in = makeInputs(c, 51);
  // Returns a callable for expectThrowWhat to run. It captures by value, so it holds its own array
  // handles, including those for temporaries passed in.
  auto run = [&](const mx::Array& q, const mx::Array& k, const mx::Array& v, const mx::Array& g, const mx::Array& beta,
                 const std::optional<mx::Array>& state, const std::optional<mx::Array>& mask) {
    return [=] { gated_delta::recurrence(q, k, v, g, beta, state, mask, gated_delta::Kernel::portable); };
  };
  using orvek::testing::expectThrowWhat;
  // Each call starts from valid inputs and breaks one shape, so the message can be tied to that
  // argument. Here g has the key head count, 2, where the value head count, 4, is needed.
  expectThrowWhat<mx::Error>(run(in.q, in.k, in.v, mx::zeros({2, 3, 2}), in.beta, in.state, std::nullopt),
                             "[gated_delta_step] g has shape [2, 3, 2], expected [2, 3, 4].");
  expectThrowWhat<mx::Error>(run(in.q, in.k, in.v, in.g, in.beta, in.state, mx::ones({2, 4}, mx::bool_)),
                             "[gated_delta_step] mask has shape [2, 4], expected [2, 3].");
  expectThrowWhat<mx::Error>(run(in.q, in.k, in.v, in.g, in.beta, mx::zeros({2, 4, 4, 9}), std::nullopt),
                             "[gated_delta_step] state has shape [2, 4, 4, 9], expected [2, 4, 4, 8].");
  // The element count is right; the extra trailing axis alone is enough for a refusal.
  expectThrowWhat<mx::Error>(run(in.q, in.k, in.v, in.g, mx::zeros({2, 3, 4, 1}), in.state, std::nullopt),
                             "[gated_delta_step] beta has shape [2, 3, 4, 1], expected [2, 3, 4].");
  // Passed as both q and k so that the two agree with each other, which leaves the head ratio, 4
  // over 3, as the thing to refuse.
  const mx::Array q3 = uniform({2, 3, 3, 8}, -1, 1, 5);
  expectThrowWhat<mx::Error>(run(q3, q3, in.v, in.g, in.beta, std::nullopt, std::nullopt),
                             "[gated_delta_step] the 4 value heads are not a multiple of the 3 key heads.");
  // dt_bias has the right length of 4, so the refusal comes from A_log alone.
  expectThrowWhat<mx::Error>([&] { gatedDeltaUpdate(in.q, in.k, in.v, in.g, in.beta, mx::zeros({3}), mx::zeros({4}), in.state, std::nullopt); },
                             "[gated_delta_update] A_log has shape [3], expected [4].");
}

}  // namespace
}  // namespace lm
