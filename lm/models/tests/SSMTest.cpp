// The state-space scans: the native Mamba-2 scan with each row kernel and the quadratic
// array-op form, and the native selective scan with each row kernel and its per-token loop,
// against double-precision per-token recurrences over tables of shapes; prefill then single
// steps against one call, the step-size clipping and the shape refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "lm/models/SSM.h"
#include "platform/cpu/CpuFeatures.h"
#include "platform/mlx/Error.h"
#include "platform/mlx/Ops.h"
#include "platform/mlx/Random.h"

namespace lm {
namespace {

// One case of the Mamba-2 table. heads must be a multiple of groups, because each group's B and C
// serve heads / groups consecutive heads.
struct Shape {
  int batch, length, heads, headDim, groups, n;
  // Whether a random start state is supplied; without it the scan starts from zeros.
  bool state;
  std::vector<int> leftPad;  // per batch row; empty: no mask
  mx::Dtype dtype;
};

// Draws in float32 and converts afterwards. The explicit key makes the values depend on the seed
// alone and not on the order of calls.
mx::Array uniform(const mx::Shape& shape, double lo, double hi, std::uint64_t seed, mx::Dtype dtype = mx::float32) {
  return mx::astype(mx::random::uniform(lo, hi, shape, mx::float32, mx::random::key(seed)), dtype);
}

// Uses the seeds from seed to seed + 7, one per tensor, so callers must keep their seeds at least
// 8 apart if cases aren't to share values.
SSMInputs makeInputs(const Shape& s, std::uint64_t seed) {
  // Tensors that have a length axis take the case's type, while the per-head parameters stay
  // float32. The steps are drawn so that clipping takes part: a raw 2 gives a softplus of about
  // 2.13 before any bias, above the limit of 1.5.
  SSMInputs in{uniform({s.batch, s.length, s.heads, s.headDim}, -1, 1, seed, s.dtype),
               uniform({s.heads}, -1.5, 0.5, seed + 1),
               uniform({s.batch, s.length, s.groups, s.n}, -1, 1, seed + 2, s.dtype),
               uniform({s.batch, s.length, s.groups, s.n}, -1, 1, seed + 3, s.dtype),
               uniform({s.heads}, -1, 1, seed + 4),
               uniform({s.batch, s.length, s.heads}, -4, 2, seed + 5, s.dtype),
               uniform({s.heads}, -1, 1, seed + 6),
               std::nullopt,
               TimeStepLimit{0.01f, 1.5f},
               std::nullopt};
  if (s.state) in.state = uniform({s.batch, s.heads, s.headDim, s.n}, -1, 1, seed + 7, s.dtype);
  if (!s.leftPad.empty()) {
    std::vector<int> m;
    for (int b = 0; b < s.batch; ++b)
      for (int t = 0; t < s.length; ++t) m.push_back(t >= s.leftPad[b] ? 1 : 0);
    // Padding is on the left: with leftPad {3, 0}, the first row's tokens 0 to 2 are false and the
    // second row is all true.
    in.mask = mx::astype(mx::Array(m, {s.batch, s.length}), mx::bool_);
  }
  return in;
}

// The recurrence token by token in double, on the inputs as stored and the effective steps.
std::pair<std::vector<double>, std::vector<double>> oracle(const SSMInputs& in) {
  // The vectors below are flat and row-major: x is {batch, length, heads, headDim}, B and C are
  // {batch, length, groups, n}. The index sums in the loops follow these orders.
  const int batch = in.x.shape(0), length = in.x.shape(1), heads = in.x.shape(2), dh = in.x.shape(3);
  const int groups = in.b.shape(2), n = in.b.shape(3), r = heads / groups;
  const auto x = in.x.toVector<float>(), aLog = in.aLog.toVector<float>(), bv = in.b.toVector<float>();
  const auto cv = in.c.toVector<float>(), d = in.d.toVector<float>();
  // The steps come from the same computeDt the scans use, so this reference checks the recurrence
  // and not the clipping, which has its own test.
  const auto dt = computeDt(in.dt, in.dtBias, in.limit).toVector<float>();
  // An empty vector stands for no mask, which the loop treats as every token being real.
  std::vector<float> mask = in.mask ? mx::astype(*in.mask, mx::float32).toVector<float>() : std::vector<float>();
  std::vector<double> state(static_cast<std::size_t>(batch) * heads * dh * n, 0.0);
  if (in.state) {
    const auto s0 = in.state->toVector<float>();
    state.assign(s0.begin(), s0.end());
  }
  std::vector<double> y(x.size());
  for (int b = 0; b < batch; ++b)
    for (int h = 0; h < heads; ++h) {
      // Integer division maps consecutive heads to a group: with 6 heads and 3 groups r is 2, so
      // heads 4 and 5 read group 2.
      const int g = h / r;
      // The stored value is a logarithm, so the rate is negative whatever its sign and the state
      // decays. For example, 0 gives a = -1, and a step of 0.5 keeps exp(-0.5), about 0.607, of
      // the state.
      const double a = -std::exp(static_cast<double>(aLog[h]));
      // Tokens must be visited in order, since each one reads the state its predecessor left.
      // Batch rows and heads are independent, so their loops can enclose this one.
      for (int t = 0; t < length; ++t) {
        const std::size_t tok = static_cast<std::size_t>(b) * length + t;
        const bool real = mask.empty() || mask[tok] != 0.0f;
        const double delta = dt[tok * heads + h];
        for (int i = 0; i < dh; ++i) {
          const double xi = x[(tok * heads + h) * dh + i];
          double acc = 0;
          for (int j = 0; j < n; ++j) {
            double& s = state[((static_cast<std::size_t>(b) * heads + h) * dh + i) * n + j];
            // A padded token leaves the state wholly untouched: it neither adds input nor lets the
            // state decay. Left padding therefore can't change what the real tokens see.
            if (real) s = std::exp(a * delta) * s + delta * xi * bv[(tok * groups + g) * n + j];
            // The output reads the state after this token's update, so the token contributes to
            // its own output.
            acc += s * cv[(tok * groups + g) * n + j];
          }
          // A padded token still gets the skip term xi * d, so its output isn't zero in general,
          // and the scans must reproduce that.
          y[(tok * heads + h) * dh + i] = (real ? acc : 0.0) + xi * d[h];
        }
      }
    }
  return {y, state};
}

// Compares against the largest expected magnitude, not element by element, so values near zero
// aren't held to their own relative error. With a largest value of 2, a deviation of 1e-5 counts
// as 5e-6.
void expectClose(const mx::Array& got, const std::vector<double>& want, double tolerance, const std::string& what) {
  const auto v = got.toVector<float>();
  // ASSERT leaves this function on a mismatch, so the loop below can't read past the shorter
  // vector. It requires a void return type.
  ASSERT_EQ(v.size(), want.size()) << what;
  // The floor keeps the division defined when all the expected values are zero.
  double scale = 1e-6;
  for (double w : want) scale = std::max(scale, std::abs(w));
  double worst = 0;
  for (std::size_t i = 0; i < v.size(); ++i) worst = std::max(worst, std::abs(v[i] - want[i]));
  EXPECT_LE(worst / scale, tolerance) << what;
}

const std::vector<Shape>& shapeTable() {
  // Heads divide evenly by groups in each row, as the reference needs. The state sizes mix
  // multiples of the vector widths with sizes such as 33, 37 and 50 that leave a remainder to
  // handle.
  static const std::vector<Shape> table = {
      {1, 1, 2, 3, 1, 5, false, {}, mx::float32},        // one token, no state
      {2, 1, 4, 2, 4, 40, true, {}, mx::float32},        // the single step, a group per head
      {2, 7, 4, 3, 2, 33, true, {}, mx::float32},        // N not a multiple of 32
      {2, 33, 2, 4, 1, 16, false, {3, 0}, mx::float32},  // left padding, one group
      {2, 7, 6, 2, 3, 64, false, {0, 0}, mx::float32},   // a mask of all true
      {1, 7, 6, 2, 3, 50, true, {}, mx::bfloat16},
      {2, 1, 4, 8, 2, 128, true, {}, mx::bfloat16},
      {2, 33, 4, 5, 4, 37, false, {5, 1}, mx::bfloat16},
  };
  return table;
}

std::string describe(const Shape& s) {
  return "b=" + std::to_string(s.batch) + " L=" + std::to_string(s.length) + " H=" + std::to_string(s.heads) +
         " G=" + std::to_string(s.groups) + " N=" + std::to_string(s.n) + (s.state ? " state" : "") +
         (s.leftPad.empty() ? "" : " mask") + (s.dtype == mx::bfloat16 ? " bf16" : "");
}

// The table through the native scan with `kernels` and, when `withReferences`, ssmUpdate and
// the quadratic form.
void expectTableFollowsTheRecurrence(const std::vector<ssm::Kernel>& kernels, bool withReferences) {
  // The seeds restart at the same value on each call, so the test that runs another kernel sees
  // exactly the same inputs.
  std::uint64_t seed = 10;
  for (const Shape& s : shapeTable()) {
    SCOPED_TRACE(describe(s));
    // Steps of 10 exceed the 8 seeds makeInputs uses, so no two rows share a random stream.
    const SSMInputs in = makeInputs(s, seed += 10);
    const auto [wantY, wantState] = oracle(in);
    const bool half = s.dtype == mx::bfloat16;
    // bfloat16 keeps 8 significant bits, so neighbouring values near 1 are 2^-7, about 0.0078,
    // apart. 1.6e-2 allows roughly two such steps, while float32 is held to 2e-5.
    const double tol = half ? 1.6e-2 : 2e-5;
    for (ssm::Kernel k : kernels) {
      auto [y, state] = ssm::scan(in, k);
      // Output and state must come back in the activation type even though the reference works in
      // double; a widened state would change the type of whatever is stored between calls.
      EXPECT_EQ(y.dtype(), s.dtype);
      EXPECT_EQ(state.dtype(), s.dtype);
      expectClose(y, wantY, tol, std::string("y, ") + ssm::kernelName(k));
      expectClose(state, wantState, tol, std::string("state, ") + ssm::kernelName(k));
    }
    // The two forms below take no kernel argument, so running them again for another kernel list
    // would add nothing.
    if (!withReferences) continue;
    auto [y, state] = ssmUpdate(in);
    expectClose(y, wantY, tol, "ssmUpdate y");
    expectClose(state, wantState, tol, "ssmUpdate state");
    if (!half) {  // the array-op form computes in the activation type
      auto [qy, qs] = ssmAttn(in);
      // The array-op form gets five times the tolerance of the scan in float32.
      expectClose(qy, wantY, 1e-4, "quadratic y");
      expectClose(qs, wantState, 1e-4, "quadratic state");
    }
  }
}

TEST(SSMTest, NativeScanAndQuadraticFormFollowTheRecurrence) {
  std::vector<ssm::Kernel> kernels{ssm::Kernel::portable};
  // The processor has to be asked first: running instructions it lacks would end the whole test
  // program, not just fail this test.
  if (cpu::features().avx2Fma) kernels.push_back(ssm::Kernel::avx2);
  expectTableFollowsTheRecurrence(kernels, true);
}

TEST(SSMTest, Avx512RowKernelFollowsTheRecurrence) {
  // GTEST_SKIP returns from the test and reports it as skipped, so a run on such a processor
  // doesn't look as if the kernel had been checked.
  if (!cpu::features().avx512) GTEST_SKIP() << "the processor lacks AVX-512: its row kernel was compiled, not run";
  expectTableFollowsTheRecurrence({ssm::Kernel::avx512}, false);
}

TEST(SSMTest, PrefillThenSingleStepsEqualsOneCall) {
  // Nine tokens are split into a prefill of 5 and 4 single steps, the pattern of text generation.
  // No mask is set, so the slices below needn't cut one.
  const Shape s{2, 9, 4, 3, 2, 48, false, {}, mx::float32};
  const SSMInputs in = makeInputs(s, 77);
  auto [wholeY, wholeState] = ssmUpdate(in);
  // Runs tokens t0 up to but not including t1. Only tensors with a length axis are sliced; the
  // per-head parameters and the limits come along unchanged in the copy.
  auto part = [&](int t0, int t1, std::optional<mx::Array> state) {
    SSMInputs p = in;
    p.x = mx::slice(in.x, {0, t0, 0, 0}, {s.batch, t1, s.heads, s.headDim});
    p.b = mx::slice(in.b, {0, t0, 0, 0}, {s.batch, t1, s.groups, s.n});
    p.c = mx::slice(in.c, {0, t0, 0, 0}, {s.batch, t1, s.groups, s.n});
    p.dt = mx::slice(in.dt, {0, t0, 0}, {s.batch, t1, s.heads});
    p.state = std::move(state);
    return ssmUpdate(p);
  };
  auto [y, state] = part(0, 5, std::nullopt);
  std::vector<mx::Array> ys{y};
  for (int t = 5; t < s.length; ++t) {
    auto [yt, st] = part(t, t + 1, state);
    ys.push_back(yt);
    // The returned state has to be handed to the next step; otherwise each token would start from
    // the same earlier state and the outputs would drift from the whole call.
    state = st;
  }
  // Joined along axis 1, the length, in the order the parts were run. This shows that splitting
  // changes nothing; that the values are right is shown by the tests against the recurrence.
  EXPECT_TRUE(mx::allclose(mx::concatenate(ys, 1), wholeY, 1e-5, 1e-6));
  EXPECT_TRUE(mx::allclose(state, wholeState, 1e-5, 1e-6));
}

TEST(SSMTest, StepSizesAreClippedAfterTheSoftplus) {
  const mx::Array dt({-30.0f, -1.0f, 0.0f, 1.0f, 40.0f});
  const mx::Array bias({0.0f, 0.0f, 0.0f, 0.0f, 0.0f});
  const auto v = computeDt(dt, bias, TimeStepLimit{0.2f, 5.0f}).toVector<float>();
  // The outer inputs reach the limits: softplus(-30) is nearly 0 and becomes 0.2, softplus(40) is
  // about 40 and becomes 5. The order shows at -1, where the result is about 0.313; clipping first
  // would turn -1 into 0.2 and give about 0.798.
  const std::vector<float> want{0.2f, std::log1p(std::exp(-1.0f)), std::log(2.0f), std::log1p(std::exp(1.0f)), 5.0f};
  for (std::size_t i = 0; i < v.size(); ++i) EXPECT_NEAR(v[i], want[i], 1e-6f) << i;
}

TEST(SSMTest, RefusesInputsWhoseShapesDoNotFit) {
  // The unspoiled case is valid and has both a state and a mask, so each refusal below stems from
  // the one change made to it.
  const Shape s{2, 3, 4, 2, 2, 8, true, {0, 0}, mx::float32};
  struct Bad {
    const char* what;
    // A plain function pointer is enough because the lambdas capture nothing.
    void (*spoil)(SSMInputs&);
  };
  // The faults are chosen to leave other rules intact. In the first row B and C agree with each
  // other on 3 groups, so what fails is dividing 4 heads by 3. The x without heads has 8 = 4 * 2
  // values per token, so the element count alone wouldn't reveal it.
  const std::vector<Bad> bad = {
      {"heads not a multiple of groups", [](SSMInputs& in) { in.b = in.c = mx::zeros({2, 3, 3, 8}); }},
      {"C of another state size", [](SSMInputs& in) { in.c = mx::zeros({2, 3, 2, 7}); }},
      {"B of another length", [](SSMInputs& in) { in.b = mx::zeros({2, 2, 2, 8}); }},
      {"dt per group", [](SSMInputs& in) { in.dt = mx::zeros({2, 3, 2}); }},
      {"A_log per group", [](SSMInputs& in) { in.aLog = mx::zeros({2}); }},
      {"state of another size", [](SSMInputs& in) { in.state = mx::zeros({2, 4, 2, 16}); }},
      {"mask per head", [](SSMInputs& in) { in.mask = mx::ones({2, 4}, mx::bool_); }},
      {"x without heads", [](SSMInputs& in) { in.x = mx::zeros({2, 3, 8}); }},
  };
  for (const Bad& b : bad) {
    // Built anew for each row, so one fault doesn't carry over into the next.
    SSMInputs in = makeInputs(s, 5);
    b.spoil(in);
    EXPECT_THROW((void)ssmUpdate(in), mx::Error) << b.what;
    // Both forms must refuse the same inputs, so that switching between them can't turn an error
    // into a wrong result.
    EXPECT_THROW((void)ssmAttn(in), mx::Error) << b.what;
  }
}

// One case of the selective scan. There are no heads or groups: each of the `inner` channels has
// its own state of n values.
struct SelectiveShape {
  int batch, length, inner, n;
  bool state;
  mx::Dtype dtype;
};

SelectiveScanInputs makeSelective(const SelectiveShape& s, std::uint64_t seed) {
  // Step sizes as a softplus gives them; A = −exp(A_log) with A_log around log 1 ... log N.
  SelectiveScanInputs in{uniform({s.batch, s.length, s.inner}, -1, 1, seed, s.dtype),
                         uniform({s.batch, s.length, s.inner}, 0.01, 1.5, seed + 1, s.dtype),
                         uniform({s.inner, s.n}, -6, -0.1, seed + 2),
                         uniform({s.batch, s.length, s.n}, -1, 1, seed + 3, s.dtype),
                         uniform({s.batch, s.length, s.n}, -1, 1, seed + 4, s.dtype),
                         uniform({s.inner}, -1, 1, seed + 5),
                         std::nullopt};
  // The state is the one optional input; left empty, the scan starts from zeros.
  if (s.state) in.state = uniform({s.batch, s.inner, s.n}, -1, 1, seed + 6, s.dtype);
  return in;
}

// The recurrence token by token in double on the inputs as stored.
std::pair<std::vector<double>, std::vector<double>> selectiveOracle(const SelectiveScanInputs& in) {
  // The state size is read from A, which is {inner, n}: one decay rate per channel and state
  // element, shared by all tokens.
  const int batch = in.u.shape(0), length = in.u.shape(1), inner = in.u.shape(2), n = in.a.shape(1);
  // Widening bfloat16 to float32 is exact, so the reference sees the very values the scan was
  // given.
  const auto u = mx::astype(in.u, mx::float32).toVector<float>(), delta = mx::astype(in.delta, mx::float32).toVector<float>();
  const auto a = in.a.toVector<float>(), b = mx::astype(in.b, mx::float32).toVector<float>();
  const auto c = mx::astype(in.c, mx::float32).toVector<float>(), d = in.d.toVector<float>();
  std::vector<double> state(static_cast<std::size_t>(batch) * inner * n, 0.0);
  if (in.state) {
    const auto s0 = mx::astype(*in.state, mx::float32).toVector<float>();
    state.assign(s0.begin(), s0.end());
  }
  std::vector<double> y(u.size());
  for (int bi = 0; bi < batch; ++bi)
    for (int t = 0; t < length; ++t)
      for (int i = 0; i < inner; ++i) {
        // `at` addresses one channel of one token, for u, delta and y. B and C have no channel
        // axis, so they are addressed through `tok` and shared by all channels of a token.
        const std::size_t at = (static_cast<std::size_t>(bi) * length + t) * inner + i;
        const std::size_t tok = static_cast<std::size_t>(bi) * length + t;
        double acc = 0;
        for (int j = 0; j < n; ++j) {
          double& s = state[(static_cast<std::size_t>(bi) * inner + i) * n + j];
          // A is already negative here and used as it stands, unlike the Mamba-2 reference, which
          // negates an exponential. With a step of 0.5, a = -2 and s, u and b all 1, the new state
          // is exp(-1) + 0.5, about 0.868.
          s = std::exp(static_cast<double>(delta[at]) * a[static_cast<std::size_t>(i) * n + j]) * s +
              static_cast<double>(delta[at]) * u[at] * b[tok * n + j];
          acc += s * c[tok * n + j];
        }
        y[at] = acc + static_cast<double>(d[i]) * u[at];
      }
  return {y, state};
}

const std::vector<SelectiveShape>& selectiveTable() {
  // 5, 12 and 37 leave a remainder for vectors of 8 floats (5 is all remainder, 12 = 8 + 4, 37 = 4
  // * 8 + 5), while 16 and 24 fill them exactly, so both the main loop and the tail are exercised.
  static const std::vector<SelectiveShape> table = {
      {1, 1, 3, 5, false, mx::float32},    // one token, no state, N below a vector
      {2, 1, 4, 16, true, mx::float32},    // the decode step
      {2, 7, 5, 12, true, mx::float32},    // N not a multiple of 8
      {2, 33, 3, 37, false, mx::float32},
      {1, 7, 6, 24, true, mx::bfloat16},
      {2, 33, 4, 16, false, mx::bfloat16},
  };
  return table;
}

void expectSelectiveTableFollowsTheRecurrence(const std::vector<ssm::Kernel>& kernels, bool withLoop) {
  std::uint64_t seed = 500;
  for (const SelectiveShape& s : selectiveTable()) {
    SCOPED_TRACE("b=" + std::to_string(s.batch) + " L=" + std::to_string(s.length) + " I=" + std::to_string(s.inner) +
                 " N=" + std::to_string(s.n) + (s.state ? " state" : "") + (s.dtype == mx::bfloat16 ? " bf16" : ""));
    // makeSelective uses 7 consecutive seeds, so steps of 10 keep the rows' values apart.
    const SelectiveScanInputs in = makeSelective(s, seed += 10);
    const auto [wantY, wantState] = selectiveOracle(in);
    const bool half = s.dtype == mx::bfloat16;
    const double tol = half ? 1.6e-2 : 2e-5;
    for (ssm::Kernel k : kernels) {
      auto [y, state] = ssm::selectiveScan(in, k);
      EXPECT_EQ(y.dtype(), s.dtype);
      EXPECT_EQ(state.dtype(), s.dtype);
      expectClose(mx::astype(y, mx::float32), wantY, tol, std::string("y, ") + ssm::kernelName(k));
      expectClose(mx::astype(state, mx::float32), wantState, tol, std::string("state, ") + ssm::kernelName(k));
    }
    // The per-token loop takes no kernel, so one pass over it is enough.
    if (!withLoop) continue;
    auto [ly, ls] = selectiveScanLoop(in);
    // The loop rounds its input terms to the activation type before the sums.
    expectClose(mx::astype(ly, mx::float32), wantY, half ? 3e-2 : 2e-5, "loop y");
    // The state gets the same wider bfloat16 bound as the output, since the rounded terms
    // accumulate in it from token to token.
    expectClose(mx::astype(ls, mx::float32), wantState, half ? 3e-2 : 2e-5, "loop state");
  }
}

TEST(SSMTest, NativeSelectiveScanAndItsLoopFollowTheRecurrence) {
  std::vector<ssm::Kernel> kernels{ssm::Kernel::portable};
  // The vector kernel joins the list after the processor reports AVX2 and FMA; the portable one
  // runs everywhere.
  if (cpu::features().avx2Fma) kernels.push_back(ssm::Kernel::avx2);
  expectSelectiveTableFollowsTheRecurrence(kernels, true);
}

TEST(SSMTest, Avx512SelectiveRowKernelFollowsTheRecurrence) {
  // Skipping shows in the test report, so an unchecked kernel isn't counted as a passed one.
  if (!cpu::features().avx512) GTEST_SKIP() << "the processor lacks AVX-512: its selective row kernel was compiled, not run";
  expectSelectiveTableFollowsTheRecurrence({ssm::Kernel::avx512}, false);
}

// The vector kernels' exp over the range a decay can take, and at its edges: steps far
// below the smallest normal decay to 0, NaN stays NaN.
TEST(SSMTest, SelectiveRowKernelsAgreeWithThePortableRowAtTheEdges) {
  // The portable row isn't in the list because it supplies the expected values.
  std::vector<ssm::Kernel> kernels;
  if (cpu::features().avx2Fma) kernels.push_back(ssm::Kernel::avx2);
  if (cpu::features().avx512) kernels.push_back(ssm::Kernel::avx512);
  if (kernels.empty()) GTEST_SKIP() << "the processor has no vector selective row kernel";
  // 17 values make one more than a full vector of 16 floats and two more than 8 + 7, so the edge
  // values pass through whole vectors and the last one through the remainder. They run from
  // exp(-1e30), which is 0, up to exp(80), about 5.5e34, still within float.
  const std::vector<float> a = {-1e-8f, -0.5f, -3.0f, -20.0f, -87.0f, -90.0f, -200.0f, 0.0f, 1.0f, 10.0f, 80.0f,
                                -1e30f, std::nanf(""), -0.25f, -7.5f, -0.001f, -60.0f};
  const int n = static_cast<int>(a.size());
  std::vector<float> b(a.size(), 0.5f), c(a.size(), 1.0f);
  for (ssm::Kernel k : kernels) {
    SCOPED_TRACE(ssm::kernelName(k));
    // The row functions update the state in place, so each side needs its own copy, both starting
    // at 1.
    std::vector<float> want(a.size(), 1.0f), got(a.size(), 1.0f);
    // With a state of 1, a step of 1 and an input term of 0, the new state is exactly exp(a), so
    // the comparison isolates the kernel's exponential.
    ssm::selectiveRowPortable(want.data(), a.data(), b.data(), c.data(), 1.0f, 0.0f, n);
    if (k == ssm::Kernel::avx2) ssm::selectiveRowAvx2(got.data(), a.data(), b.data(), c.data(), 1.0f, 0.0f, n);
    if (k == ssm::Kernel::avx512) ssm::selectiveRowAvx512(got.data(), a.data(), b.data(), c.data(), 1.0f, 0.0f, n);
    for (int j = 0; j < n; ++j) {
      // NaN compares unequal to itself, so it needs its own branch; EXPECT_NEAR would fail even
      // when both sides are NaN.
      if (std::isnan(want[j])) {
        EXPECT_TRUE(std::isnan(got[j])) << j;
      } else if (want[j] < 1e-37f) {
        // Around and below the smallest normal float a relative bound has no use, as a kernel may
        // give 0 where the portable row gives a tiny value. exp(-87), about 1.6e-38, already falls
        // here.
        EXPECT_LE(got[j], 1e-37f) << j;
      } else {
        // The bound is relative, about two and a half float epsilons. An absolute one would say
        // nothing for exp(-60), about 9e-27, and be impossible to meet for exp(80).
        EXPECT_NEAR(got[j], want[j], 3e-7 * want[j]) << "exp(" << a[j] << ")";
      }
    }
  }
}

TEST(SSMTest, SelectivePrefillThenSingleStepsEqualsOneCall) {
  // A prefill of 4 tokens, then 5 single steps, with a state size of 20 that isn't a multiple of
  // 8.
  const SelectiveShape s{2, 9, 6, 20, false, mx::float32};
  const SelectiveScanInputs in = makeSelective(s, 91);
  auto [wholeY, wholeState] = selectiveScan(in);
  // Cuts the four tensors that have a length axis to tokens t0 up to t1. A and D hold one set of
  // values for all tokens and must stay whole.
  auto part = [&](int t0, int t1, std::optional<mx::Array> state) {
    SelectiveScanInputs p = in;
    p.u = mx::slice(in.u, {0, t0, 0}, {s.batch, t1, s.inner});
    p.delta = mx::slice(in.delta, {0, t0, 0}, {s.batch, t1, s.inner});
    p.b = mx::slice(in.b, {0, t0, 0}, {s.batch, t1, s.n});
    p.c = mx::slice(in.c, {0, t0, 0}, {s.batch, t1, s.n});
    p.state = std::move(state);
    return selectiveScan(p);
  };
  auto [y, state] = part(0, 4, std::nullopt);
  std::vector<mx::Array> ys{y};
  for (int t = 4; t < s.length; ++t) {
    auto [yt, st] = part(t, t + 1, state);
    ys.push_back(yt);
    // Each step continues from the state the last one returned, so the final state can be compared
    // with that of the whole call.
    state = st;
  }
  EXPECT_TRUE(mx::allclose(mx::concatenate(ys, 1), wholeY, 1e-5, 1e-6));
  EXPECT_TRUE(mx::allclose(state, wholeState, 1e-5, 1e-6));
}

TEST(SSMTest, SelectiveScanRefusesInputsWhoseShapesDoNotFit) {
  // A valid case with a start state, so that the state's shape can be spoiled too.
  const SelectiveShape s{2, 3, 4, 8, true, mx::float32};
  struct Bad {
    const char* what;
    void (*spoil)(SelectiveScanInputs&);
  };
  // Each row changes a single tensor. The u with heads keeps 2 * 2 = 4 values per token, so its
  // rank has to be checked and not just its size. The integer u has the right shape, so its
  // element type is what must be refused.
  const std::vector<Bad> bad = {
      {"A of another width", [](SelectiveScanInputs& in) { in.a = mx::zeros({5, 8}); }},
      {"B of another state size", [](SelectiveScanInputs& in) { in.b = mx::zeros({2, 3, 7}); }},
      {"C of another length", [](SelectiveScanInputs& in) { in.c = mx::zeros({2, 2, 8}); }},
      {"delta per batch row", [](SelectiveScanInputs& in) { in.delta = mx::zeros({2, 3}); }},
      {"D of another width", [](SelectiveScanInputs& in) { in.d = mx::zeros({8}); }},
      {"state of another size", [](SelectiveScanInputs& in) { in.state = mx::zeros({2, 4, 9}); }},
      {"u with heads", [](SelectiveScanInputs& in) { in.u = mx::zeros({2, 3, 2, 2}); }},
      {"integer u", [](SelectiveScanInputs& in) { in.u = mx::zeros({2, 3, 4}, mx::int32); }},
  };
  for (const Bad& b : bad) {
    SelectiveScanInputs in = makeSelective(s, 5);
    b.spoil(in);
    EXPECT_THROW((void)selectiveScan(in), mx::Error) << b.what;
    // The loop has to apply the same checks as the native scan, since either may be handed the
    // same inputs.
    EXPECT_THROW((void)selectiveScanLoop(in), mx::Error) << b.what;
  }
}

}  // namespace
}  // namespace lm
