/*
 * Builds small programs, mostly of a single op, runs them through the harness and compares the
 * outputs with hand-worked values or with plain reference loops kept beside the tests. Ops that
 * move, select or count data are compared exactly, while lstm and attention get a tolerance of
 * 1e-5 because their float sums may be rounded in another order. Random inputs come from fixed
 * seeds, a different one for each tensor of a test. Results arrive in the order the outputs are
 * declared in the call. The last test compares the op table with a hand-kept list of names, so
 * registering an op means extending that list.
 */
#include <gtest/gtest.h>

#include "platform/coreml/mil/OpTable.h"
#include "platform/coreml/tests/OpHarness.h"

using namespace coreml::testsupport;
using coreml::tools::MilBuilder;
using Shape = std::vector<std::int64_t>;

TEST(MiscOpsTest, GatherFamily) {
  // Each value equals its own flat index, so an expected 9 reads directly as row 2, column 1.
  const auto x = iota(12);  // [3, 4]
  // A negative index counts from the end of the axis: -3 + 3 = 0 picks row 0 after row 2.
  auto g0 = runOp("gather", {{"x", "fp32", {3, 4}, x}, {"i", "int32", {2}, {2, -3}}},
                  [](MilBuilder& b) { return Args{{"axis", b.constInt("ax", 0)}, {"indices", "i"}, {"x", "x"}}; }, {{"fp32", {2, 4}, "y"}});
  EXPECT_EQ(g0[0], (std::vector<float>{8, 9, 10, 11, 0, 1, 2, 3}));
  // The index shape replaces the gathered axis, so [3, 4] with [2, 2] indices on axis 1 gives [3,
  // 2, 2]. Each further row repeats the pattern {3, 0, 1, 1} plus 4.
  auto g1 = runOp("gather", {{"x", "fp32", {3, 4}, x}, {"i", "int32", {2, 2}, {3, 0, 1, 1}}},
                  [](MilBuilder& b) { return Args{{"axis", b.constInt("ax", 1)}, {"indices", "i"}, {"x", "x"}}; }, {{"fp32", {3, 2, 2}, "y"}});
  EXPECT_EQ(g1[0], (std::vector<float>{3, 0, 1, 1, 7, 4, 5, 5, 11, 8, 9, 9}));
  // An index past the axis reads zeros instead of memory outside the tensor.
  auto g2 = runOp("gather", {{"x", "fp32", {3, 4}, x}, {"i", "int32", {1}, {7}}},
                  [](MilBuilder& b) { return Args{{"axis", b.constInt("ax", 0)}, {"indices", "i"}, {"x", "x"}}; }, {{"fp32", {1, 4}, "y"}});
  EXPECT_EQ(g2[0], (std::vector<float>{0, 0, 0, 0}));
  // Here each row has its own index: column 3 of row 0, column 0 of row 1 and column 2 of row 2
  // give 3, 4 and 10.
  auto ga = runOp("gather_along_axis", {{"x", "fp32", {3, 4}, x}, {"i", "int32", {3, 1}, {3, 0, 2}}},
                  [](MilBuilder& b) { return Args{{"axis", b.constInt("ax", 1)}, {"indices", "i"}, {"x", "x"}}; }, {{"fp32", {3, 1}, "y"}});
  EXPECT_EQ(ga[0], (std::vector<float>{3, 4, 10}));
  // Each row of the indices is a full coordinate, so (2, 1) reads 2 * 4 + 1 = 9 and (0, 3) reads
  // 3.
  auto gn = runOp("gather_nd", {{"x", "fp32", {3, 4}, x}, {"i", "int32", {2, 2}, {2, 1, 0, 3}}},
                  [](MilBuilder&) { return Args{{"indices", "i"}, {"x", "x"}}; }, {{"fp32", {2}, "y"}});
  EXPECT_EQ(gn[0], (std::vector<float>{9, 3}));
}

TEST(MiscOpsTest, SelectFillRangeCumsumBandPart) {
  // Both operands broadcast: the [2, 1] condition spreads over the columns and the [3] tensor over
  // the rows. Row 0 is true and comes from a, row 1 is false and comes from b.
  auto sel = runOp("select", {{"c", "bool", {2, 1}, {1, 0}}, {"a", "fp32", {2, 3}, iota(6)}, {"b", "fp32", {3}, {-1, -2, -3}}},
                   [](MilBuilder&) { return Args{{"a", "a"}, {"b", "b"}, {"cond", "c"}}; }, {{"fp32", {2, 3}, "y"}});
  EXPECT_EQ(sel[0], (std::vector<float>{0, 1, 2, -1, -2, -3}));
  auto fill = runOp("fill", {}, [](MilBuilder& b) { return Args{{"shape", b.constInts("s", {2, 2})}, {"value", b.constFloat("v", 1.5)}}; },
                    {{"fp32", {2, 2}, "y"}});
  EXPECT_EQ(fill[0], (std::vector<float>{1.5f, 1.5f, 1.5f, 1.5f}));
  // Only the shape comes from the reference tensor; the output is int32 although the reference is
  // fp32.
  auto fl = runOp("fill_like", {{"r", "fp32", {3}, {0, 0, 0}}}, [](MilBuilder& b) { return Args{{"ref_tensor", "r"}, {"value", b.constInt("v", 7)}}; },
                  {{"int32", {3}, "y"}});
  EXPECT_EQ(fl[0], (std::vector<float>{7, 7, 7}));
  // The end is exclusive: 1, 4, 7 stop before 10, which is (10 - 1) / 3 = 3 elements.
  auto rg = runOp("range_1d", {}, [](MilBuilder& b) {
    return Args{{"end", b.constInt("e", 10)}, {"start", b.constInt("s", 1)}, {"step", b.constInt("st", 3)}};
  }, {{"int32", {3}, "y"}});
  EXPECT_EQ(rg[0], (std::vector<float>{1, 4, 7}));
  // A runtime end makes the length data-dependent.
  auto rgd = runOp("range_1d", {{"n", "int32", {}, {4}}}, [](MilBuilder& b) {
    return Args{{"end", "n"}, {"start", b.constInt("s", 0)}, {"step", b.constInt("st", 1)}};
  }, {{"int32", {-1}, "y"}});
  EXPECT_EQ(rgd[0], (std::vector<float>{0, 1, 2, 3}));
  // Values no integer holds: a float fill keeps them, a range with a huge negative count is
  // empty.
  auto big = runOp("fill", {}, [](MilBuilder& b) { return Args{{"shape", b.constInts("s", {2})}, {"value", b.constFloat("v", 1e10)}}; },
                   {{"fp32", {2}, "y"}});
  EXPECT_EQ(big[0], (std::vector<float>{1e10f, 1e10f}));
  auto none = runOp("range_1d", {}, [](MilBuilder& b) {
    return Args{{"end", b.constFloat("e", -1e30)}, {"start", b.constFloat("s", 0)}, {"step", b.constFloat("st", 1)}};
  }, {{"fp32", {0}, "y"}});
  EXPECT_TRUE(none[0].empty());
  // For the row {1, 2, 3}, exclusive leaves out the element itself and gives {0, 1, 3}, while
  // reverse sums from the right and gives {6, 5, 3}. The second row starts again from zero, since
  // the sum runs along axis 1 only.
  struct Cum {
    bool exclusive, reverse;
    std::vector<float> want;
  } cums[] = {{false, false, {1, 3, 6, 4, 9, 15}}, {true, false, {0, 1, 3, 0, 4, 9}}, {false, true, {6, 5, 3, 15, 11, 6}}};
  for (const auto& c : cums) {
    auto got = runOp("cumsum", {{"x", "fp32", {2, 3}, {1, 2, 3, 4, 5, 6}}}, [&](MilBuilder& b) {
      return Args{{"axis", b.constInt("ax", 1)}, {"exclusive", b.constBool("ex", c.exclusive)}, {"reverse", b.constBool("rv", c.reverse)}, {"x", "x"}};
    }, {{"fp32", {2, 3}, "y"}});
    EXPECT_EQ(got[0], c.want);
  }
  // A lower bound of -1 keeps every diagonal below the main one and an upper bound of 0 keeps none
  // above it, which leaves the lower triangle.
  auto bp = runOp("band_part", {{"x", "fp32", {3, 3}, std::vector<float>(9, 1)}},
                  [](MilBuilder& b) { return Args{{"lower", b.constInt("lo", -1)}, {"upper", b.constInt("up", 0)}, {"x", "x"}}; },
                  {{"fp32", {3, 3}, "y"}});
  EXPECT_EQ(bp[0], (std::vector<float>{1, 0, 0, 1, 1, 0, 1, 1, 1}));
}

TEST(MiscOpsTest, TopkArgsortOneHot) {
  const std::vector<float> x = {3, 1, 4, 1, 5, 9, 2, 6};
  // Indices are relative to their row, not to the whole tensor: {3, 1, 4, 1} gives 4 at 2 and 3 at
  // 0, {5, 9, 2, 6} gives 9 at 1 and 6 at 3.
  auto tk = runOp("topk", {{"x", "fp32", {2, 4}, x}}, [](MilBuilder& b) {
    return Args{{"ascending", b.constBool("asc", false)}, {"axis", b.constInt("ax", -1)}, {"k", b.constInt("k", 2)}, {"x", "x"}};
  }, {{"fp32", {2, 2}, "v"}, {"int32", {2, 2}, "i"}});
  EXPECT_EQ(tk[0], (std::vector<float>{4, 3, 9, 6}));
  EXPECT_EQ(tk[1], (std::vector<float>{2, 0, 1, 3}));
  // No axis is passed, and the expected order is that of the last one. The two equal 1s of row 0
  // come out as positions 1 then 3, so ties must keep their input order.
  auto as = runOp("argsort", {{"x", "fp32", {2, 4}, x}}, [](MilBuilder& b) { return Args{{"ascending", b.constBool("asc", true)}, {"x", "x"}}; },
                  {{"int32", {2, 4}, "i"}});
  EXPECT_EQ(as[0], (std::vector<float>{1, 3, 0, 2, 2, 0, 3, 1}));
  // Without explicit on and off values the op writes ones and zeros: index 2 of 3 becomes {0, 0,
  // 1}.
  auto oh = runOp("one_hot", {{"i", "int32", {2}, {2, 0}}}, [](MilBuilder& b) {
    return Args{{"indices", "i"}, {"one_hot_vector_size", b.constInt("n", 3)}};
  }, {{"fp32", {2, 3}, "y"}});
  EXPECT_EQ(oh[0], (std::vector<float>{0, 0, 1, 1, 0, 0}));
}

namespace {

// Reference LSTM in MIL's gate order (i, f, o, z), one direction.
void lstmReference(const std::vector<float>& x, int S, int B, int I, int H, const std::vector<float>& wih, const std::vector<float>& whh,
                   const std::vector<float>& bias, bool reverse, std::vector<float>& seq, int D, int dir, std::vector<float>& hOut,
                   std::vector<float>& cOut, const std::vector<float>* h0 = nullptr, const std::vector<float>* c0 = nullptr) {
  // The working state is [B, H] for this direction alone. The caller's state is [B, D * H] with
  // the directions side by side, hence the dir * H offset when copying in and out. A null initial
  // state leaves zeros.
  std::vector<float> h(B * H, 0), c(B * H, 0);
  for (int b = 0; b < B; ++b)
    for (int j = 0; j < H; ++j) {
      if (h0) h[b * H + j] = (*h0)[b * D * H + dir * H + j];
      if (c0) c[b * H + j] = (*c0)[b * D * H + dir * H + j];
    }
  auto sig = [](float v) { return 1 / (1 + std::exp(-v)); };
  for (int step = 0; step < S; ++step) {
    // In reverse, step 0 reads the last time index. The output is stored under t rather than step,
    // so the sequence stays in input order for both directions.
    const int t = reverse ? S - 1 - step : step;
    // The new state goes to separate buffers because every gate sums over the whole previous h;
    // writing in place would feed unit 0's new value into unit 1 of the same step.
    std::vector<float> nh(B * H), nc(B * H);
    for (int b = 0; b < B; ++b)
      for (int j = 0; j < H; ++j) {
        float g[4];
        for (int q = 0; q < 4; ++q) {
          // The gates are stacked along the first weight axis, so gate q of unit j uses row q * H
          // + j. With H = 5, the output gate (q = 2) of unit 3 is row 13.
          float acc = bias[q * H + j];
          for (int i = 0; i < I; ++i) acc += wih[(q * H + j) * I + i] * x[(t * B + b) * I + i];
          for (int k = 0; k < H; ++k) acc += whh[(q * H + j) * H + k] * h[b * H + k];
          g[q] = acc;
        }
        // g[1] scales the old cell and g[0] the candidate tanh(g[3]). The next line needs this new
        // cell value, so the order of the two matters.
        nc[b * H + j] = sig(g[1]) * c[b * H + j] + sig(g[0]) * std::tanh(g[3]);
        nh[b * H + j] = sig(g[2]) * std::tanh(nc[b * H + j]);
      }
    h = nh;
    c = nc;
    for (int b = 0; b < B; ++b)
      for (int j = 0; j < H; ++j) seq[(t * B + b) * D * H + dir * H + j] = h[b * H + j];
  }
  // These are the states after the last step processed, which for a reverse pass is time index 0,
  // not S - 1.
  for (int b = 0; b < B; ++b)
    for (int j = 0; j < H; ++j) {
      hOut[b * D * H + dir * H + j] = h[b * H + j];
      cOut[b * D * H + dir * H + j] = c[b * H + j];
    }
}

// The lstm op's weight arguments (the backward set too when the op runs both directions).
struct LstmWeights {
  int I, H;
  // Each set holds [4 * H, I] input weights, [4 * H, H] recurrent weights and a [4 * H] bias, all
  // flat and row-major.
  std::vector<float> wih, whh, bias, wihB, whhB, biasB;
};

// Appends to arguments the caller has already begun. The backward set is added only for D = 2, so
// callers may fill it in for single-direction runs without effect.
void addLstmWeights(MilBuilder& b, const LstmWeights& w, int D, Args& a) {
  const int I = w.I, H = w.H;
  a.emplace_back("bias", b.constant("b", "fp32", {4 * H}, toDouble(w.bias)));
  a.emplace_back("weight_hh", b.constant("whh", "fp32", {4 * H, H}, toDouble(w.whh)));
  a.emplace_back("weight_ih", b.constant("wih", "fp32", {4 * H, I}, toDouble(w.wih)));
  if (D == 2) {
    a.emplace_back("bias_back", b.constant("bb", "fp32", {4 * H}, toDouble(w.biasB)));
    a.emplace_back("weight_hh_back", b.constant("whhb", "fp32", {4 * H, H}, toDouble(w.whhB)));
    a.emplace_back("weight_ih_back", b.constant("wihb", "fp32", {4 * H, I}, toDouble(w.wihB)));
  }
}

}  // namespace

TEST(MiscOpsTest, LstmGateOrderAndDirections) {
  const int S = 4, B = 2, I = 3, H = 5;
  const auto x = randomValues(S * B * I, 31);
  const auto wih = randomValues(4 * H * I, 32, -0.5f, 0.5f), whh = randomValues(4 * H * H, 33, -0.5f, 0.5f), bias = randomValues(4 * H, 34);
  const auto wihB = randomValues(4 * H * I, 35, -0.5f, 0.5f), whhB = randomValues(4 * H * H, 36, -0.5f, 0.5f), biasB = randomValues(4 * H, 37);
  for (const std::string direction : {"forward", "reverse", "bidirectional"}) {
    const int D = direction == "bidirectional" ? 2 : 1;
    std::vector<float> seq(S * B * D * H), h(B * D * H), c(B * D * H);
    // A lone reverse run uses the main weights and slot 0, just like forward; only the order of
    // the steps changes.
    lstmReference(x, S, B, I, H, wih, whh, bias, direction == "reverse", seq, D, 0, h, c);
    // Writes into the same buffers as the call above. Slot 1 covers elements H to 2H - 1 of each
    // row, so the forward results stay intact.
    if (D == 2) lstmReference(x, S, B, I, H, wihB, whhB, biasB, true, seq, D, 1, h, c);
    auto got = runOp("lstm", {{"x", "fp32", {S, B, I}, x}}, [&](MilBuilder& b) {
      // The zero initial state is passed as constants, matching the null state the reference
      // starts from.
      Args a{{"direction", b.constString("d", direction)},
             {"initial_c", b.constant("c0", "fp32", {B, D * H}, std::vector<double>(B * D * H, 0))},
             {"initial_h", b.constant("h0", "fp32", {B, D * H}, std::vector<double>(B * D * H, 0))},
             {"output_sequence", b.constBool("os", true)}, {"x", "x"}};
      addLstmWeights(b, {I, H, wih, whh, bias, wihB, whhB, biasB}, D, a);
      return a;
    }, {{"fp32", {S, B, D * H}, "seq"}, {"fp32", {B, D * H}, "h"}, {"fp32", {B, D * H}, "c"}});
    expectNear(got[0], seq, 1e-5f, direction + " sequence");
    expectNear(got[1], h, 1e-5f, direction + " h");
    expectNear(got[2], c, 1e-5f, direction + " c");
  }
}

// One step from a given state (a prediction network's token step) takes its gates from one
// product of the joined input and state.
TEST(MiscOpsTest, LstmSingleStepFromAState) {
  const int S = 1, B = 2, I = 3, H = 5;
  const auto x = randomValues(S * B * I, 51);
  const auto wih = randomValues(4 * H * I, 52, -0.5f, 0.5f), whh = randomValues(4 * H * H, 53, -0.5f, 0.5f), bias = randomValues(4 * H, 54);
  const auto wihB = randomValues(4 * H * I, 55, -0.5f, 0.5f), whhB = randomValues(4 * H * H, 56, -0.5f, 0.5f), biasB = randomValues(4 * H, 57);
  // With one step both directions visit time index 0, so the backward half differs only in its
  // weights and its part of the state.
  for (const std::string direction : {"forward", "bidirectional"}) {
    const int D = direction == "bidirectional" ? 2 : 1;
    // Unlike the test above, the state is random and enters as runtime inputs. Each batch row
    // holds the forward H values followed by the backward ones when D = 2.
    const auto h0 = randomValues(B * D * H, 58), c0 = randomValues(B * D * H, 59);
    std::vector<float> seq(S * B * D * H), h(B * D * H), c(B * D * H);
    lstmReference(x, S, B, I, H, wih, whh, bias, false, seq, D, 0, h, c, &h0, &c0);
    if (D == 2) lstmReference(x, S, B, I, H, wihB, whhB, biasB, true, seq, D, 1, h, c, &h0, &c0);
    auto got = runOp("lstm", {{"x", "fp32", {S, B, I}, x}, {"h0", "fp32", {B, D * H}, h0}, {"c0", "fp32", {B, D * H}, c0}},
                     [&](MilBuilder& b) {
      // The full sequence is not requested, yet the first output can still be compared with the
      // reference one because a single step's sequence equals the final h.
      Args a{{"direction", b.constString("d", direction)}, {"initial_c", "c0"}, {"initial_h", "h0"},
             {"output_sequence", b.constBool("os", false)}, {"x", "x"}};
      addLstmWeights(b, {I, H, wih, whh, bias, wihB, whhB, biasB}, D, a);
      return a;
    }, {{"fp32", {S, B, D * H}, "seq"}, {"fp32", {B, D * H}, "h"}, {"fp32", {B, D * H}, "c"}});
    expectNear(got[0], seq, 1e-5f, direction + " sequence");
    expectNear(got[1], h, 1e-5f, direction + " h");
    expectNear(got[2], c, 1e-5f, direction + " c");
  }
}

TEST(MiscOpsTest, ScaledDotProductAttentionWithMasks) {
  // All four sizes differ, so a swapped axis or a wrong stride cannot give the right result by
  // chance.
  const int B = 2, L = 3, S = 4, E = 5;
  const auto q = randomValues(B * L * E, 41), k = randomValues(B * S * E, 42), v = randomValues(B * S * E, 43);
  const std::vector<float> mask = {1, 1, 0, 0, 1, 1, 1, 0, 1, 1, 1, 1};  // [L, S], broadcast over batch
  std::vector<float> want(B * L * E);
  for (int b = 0; b < B; ++b)
    for (int i = 0; i < L; ++i) {
      std::vector<float> s(S);
      // Tracks the row's largest score, which is subtracted before the exponential so that its
      // largest term is exp(0) = 1. Masked scores are -infinity and become weight 0. Each query
      // row needs at least one allowed key, otherwise the subtraction yields NaN; this mask leaves
      // two or more.
      float m = -INFINITY;
      for (int j = 0; j < S; ++j) {
        float acc = 0;
        for (int e = 0; e < E; ++e) acc += q[(b * L + i) * E + e] * k[(b * S + j) * E + e];
        s[j] = mask[i * S + j] != 0 ? acc / std::sqrt(static_cast<float>(E)) : -INFINITY;
        m = std::max(m, s[j]);
      }
      float sum = 0;
      // Replaces each score by its exponential while adding it up; the division by the sum happens
      // where the values are weighted below.
      for (auto& x : s) sum += (x = std::exp(x - m));
      for (int e = 0; e < E; ++e) {
        float acc = 0;
        for (int j = 0; j < S; ++j) acc += s[j] / sum * v[(b * S + j) * E + e];
        want[(b * L + i) * E + e] = acc;
      }
    }
  auto got = runOp("scaled_dot_product_attention",
                   {{"q", "fp32", {B, L, E}, q}, {"k", "fp32", {B, S, E}, k}, {"v", "fp32", {B, S, E}, v}, {"m", "bool", {L, S}, mask}},
                   [](MilBuilder&) { return Args{{"attn_mask", "m"}, {"key", "k"}, {"query", "q"}, {"value", "v"}}; },
                   {{"fp32", {B, L, E}, "y"}});
  expectNear(got[0], want, 1e-5f, "sdpa");
}

// Query, key and value stored [G, rows, H, E] (a cache kept position by position) and
// transposed [0, 2, 1, 3] into the attention, which then reads them where they lie: one query
// row over a cache of several runs of positions, a few rows, more rows than a decode step,
// and a key alone transposed.
TEST(MiscOpsTest, AttentionReadsInputsTransposedFromPositionMajor) {
  struct Case {
    // L counts query rows, S key and value rows, H heads and E the width of one head.
    int L, S, H, E;
    // Flags in the order query, key, value. An input whose flag is false is stored with heads
    // before rows and goes into the attention directly.
    bool transposed[3];
  } cases[] = {{1, 37, 16, 64, {true, true, true}}, {2, 5, 3, 4, {false, true, true}}, {4, 6, 2, 3, {true, true, true}},
               {1, 9, 4, 8, {false, true, false}}};
  for (const auto& c : cases) {
    const int G = 2, L = c.L, S = c.S, H = c.H, E = c.E;
    const int rows[3] = {L, S, S};
    const char* names[3] = {"q", "k", "v"};
    std::vector<float> in[3];
    for (int t = 0; t < 3; ++t) in[t] = randomValues(static_cast<std::size_t>(G * rows[t] * H * E), 51 + t);
    // Element (g, h, i, e) of input t as the attention sees it.
    auto at = [&](int t, int g, int h, int i, int e) {
      // Position-major storage puts the row before the head. With 6 rows, H = 2 and E = 3, head 1
      // of row 2 in group 0 starts at (2 * 2 + 1) * 3 = 15, but at (1 * 6 + 2) * 3 = 24 when
      // stored with heads first.
      const std::size_t o = c.transposed[t] ? ((static_cast<std::size_t>(g) * rows[t] + i) * H + h) * E + e
                                            : ((static_cast<std::size_t>(g) * H + h) * rows[t] + i) * E + e;
      return in[t][o];
    };
    // An additive causal mask for queries that are the last L of S positions. With L = 2 and S =
    // 5, row 0 sees keys 0 to 3 and row 1 sees all five; a single query row sees everything.
    std::vector<float> mask(static_cast<std::size_t>(L * S));
    for (int i = 0; i < L; ++i)
      for (int j = 0; j < S; ++j) mask[static_cast<std::size_t>(i * S + j)] = j <= S - L + i ? 0.0f : -1e4f;
    std::vector<float> want(static_cast<std::size_t>(G * H * L * E));
    for (int g = 0; g < G; ++g)
      for (int h = 0; h < H; ++h)
        for (int i = 0; i < L; ++i) {
          // The reference accumulates in double and narrows only the final value, which keeps its
          // own rounding well below the tolerance.
          std::vector<double> w(static_cast<std::size_t>(S));
          double m = -INFINITY, sum = 0;
          for (int j = 0; j < S; ++j) {
            double acc = 0;
            for (int e = 0; e < E; ++e) acc += double(at(0, g, h, i, e)) * at(1, g, h, j, e);
            // A float mask is added to the scaled score, unlike the boolean mask of the previous
            // test, which selects. After the exponential, -1e4 leaves nothing measurable of a
            // blocked key.
            w[static_cast<std::size_t>(j)] = acc / std::sqrt(double(E)) + mask[static_cast<std::size_t>(i * S + j)];
            m = std::max(m, w[static_cast<std::size_t>(j)]);
          }
          for (auto& x : w) sum += (x = std::exp(x - m));
          for (int e = 0; e < E; ++e) {
            double acc = 0;
            for (int j = 0; j < S; ++j) acc += w[static_cast<std::size_t>(j)] / sum * at(2, g, h, j, e);
            want[((static_cast<std::size_t>(g) * H + h) * L + i) * E + e] = static_cast<float>(acc);
          }
        }
    std::vector<OpInput> inputs;
    // Inputs are declared in the shape they are stored in, so a transposed one has its rows on
    // axis 1 and its heads on axis 2.
    for (int t = 0; t < 3; ++t)
      inputs.push_back({names[t], "fp32", c.transposed[t] ? Shape{G, rows[t], H, E} : Shape{G, H, rows[t], E}, in[t]});
    inputs.push_back({"m", "fp32", {L, S}, mask});
    auto got = runOp("scaled_dot_product_attention", inputs,
                     [&](MilBuilder& b) {
                       // Swapping axes 1 and 2 turns [G, rows, H, E] into the [G, H, rows, E] that
                       // the attention takes; one constant serves all the transposes.
                       const std::string perm = b.constInts("perm", {0, 2, 1, 3});
                       std::string read[3];
                       for (int t = 0; t < 3; ++t) {
                         // Holds the name the attention reads: the input itself, or the
                         // transpose's output, such as "kt" for "k".
                         read[t] = names[t];
                         if (!c.transposed[t]) continue;
                         read[t] = std::string(names[t]) + "t";
                         b.op("transpose", {{"fp32", {G, H, rows[t], E}, read[t]}}, {{"perm", perm}, {"x", names[t]}});
                       }
                       return Args{{"attn_mask", "m"}, {"key", read[1]}, {"query", read[0]}, {"value", read[2]}};
                     },
                     {{"fp32", {G, H, L, E}, "y"}});
    expectNear(got[0], want, 1e-5f, "sdpa L " + std::to_string(L) + " S " + std::to_string(S));
  }
}

TEST(MiscOpsTest, CompressedConstantsDecompressAtLoad) {
  // iOS 16 form: parameters as attributes.
  {
    MilBuilder b(coreml::tools::Dialect::program10, "ios16");
    b.input("x", "fp32", {1, 12});
    // Row 0 of the quantized data runs from -12 to -1 and row 1 from 0 to 11.
    std::vector<double> q;
    for (int k = 0; k < 24; ++k) q.push_back(k - 12);
    const auto qd = b.blobLiteral("int8", {2, 12}, MilBuilder::encode("int8", q));
    // Hexadecimal float literals give exact values, here 0.5 and 1, with one scale and one zero
    // point per row because the axis is 0.
    const auto sc = b.type("fp32", {2}) + "([0x1p-1, 0x1p+0])";
    const auto zp = b.type("int8", {2}) + "([1, -2])";
    // The input list stays empty; all four parameters go in the separate attribute list that
    // follows it.
    b.op("constexpr_affine_dequantize", {{"fp32", {2, 12}, "w"}}, {},
         {{"axis", b.intLiteral(0)}, {"quantized_data", qd}, {"scale", sc}, {"zero_point", zp}});
    b.op("linear", {{"fp32", {1, 2}, "y"}}, {{"weight", "w"}, {"x", "x"}});
    b.output("y");
    orvek::testing::TempDir dir;
    auto model = build(b, dir);
    // An input of ones makes each output the sum of one weight row, so every decoded element
    // counts.
    auto y = values(*predictOne(*model, {{"x", array({1, 12}, std::vector<float>(12, 1))}}, "y"));
    // Each weight is scale * (q - zero point). Row 0 gives 0.5 * (-78 - 12) = -45 and row 1 gives
    // 66 + 24 = 90, both exact in float, which allows the exact comparison.
    float r0 = 0, r1 = 0;
    for (int k = 0; k < 12; ++k) {
      r0 += 0.5f * static_cast<float>((k - 12) - 1);
      r1 += 1.0f * static_cast<float>((k) - (-2));
    }
    EXPECT_EQ(y, (std::vector<float>{r0, r1}));
  }
  // iOS 18 forms: inputs bound to literals; int4 data with per-block scales, and a 2-bit palette.
  {
    MilBuilder b;
    b.input("x", "fp32", {1, 4});
    // Includes -8 and 7, the ends of the signed 4-bit range, so a lost sign or a swapped nibble
    // changes a sum.
    std::vector<double> d = {-8, -1, 0, 7, 1, 2, 3, 4};
    const auto data = b.blobLiteral("int4", {2, 4}, MilBuilder::encode("int4", d));
    // Two scales for four columns mean that each covers a block of two columns within one row.
    const auto scale = b.type("fp16", {2, 2}) + "([[0x1p+0, 0x1p-1], [0x1p+1, 0x1p-2]])";
    b.op("constexpr_blockwise_shift_scale", {{"fp16", {2, 4}, "w"}}, {{"data", data}, {"scale", scale}});
    // Both rows hold each 2-bit index once, in opposite orders.
    const auto idx = b.blobLiteral("uint2", {2, 4}, MilBuilder::encode("uint2", {0, 1, 2, 3, 3, 2, 1, 0}));
    // The four palette entries are 0, 1, 2 and 3, so every index decodes to its own value and both
    // rows sum to 6.
    const auto lut = b.type("fp16", {1, 1, 4, 1}) + "([[[[0x0p+0], [0x1p+0], [0x1p+1], [0x1.8p+1]]]])";
    b.op("constexpr_lut_to_dense", {{"fp16", {2, 4}, "p"}}, {{"indices", idx}, {"lut", lut}});
    // The model input is fp32 while both decoded weights are fp16, so the input is cast once and
    // shared by the two linear ops.
    b.constString("to16", "fp16");
    b.op("cast", {{"fp16", {1, 4}, "x16"}}, {{"dtype", "to16"}, {"x", "x"}});
    b.op("linear", {{"fp16", {1, 2}, "y1"}}, {{"weight", "w"}, {"x", "x16"}});
    b.op("linear", {{"fp16", {1, 2}, "y2"}}, {{"weight", "p"}, {"x", "x16"}});
    b.output("y1");
    b.output("y2");
    orvek::testing::TempDir dir;
    auto model = build(b, dir);
    std::map<std::string, coreml::MLFeatureValue> f{{"x", coreml::MLFeatureValue(array({1, 4}, {1, 1, 1, 1}))}};
    auto out = model->prediction(coreml::MLDictionaryFeatureProvider(f));
    // Row 0: (-8 - 1) * 1 + (0 + 7) * 0.5 = -5.5; row 1: (1 + 2) * 2 + (3 + 4) * 0.25 = 7.75.
    EXPECT_EQ(values(*out->featureValue("y1")->multiArrayValue()), (std::vector<float>{-5.5f, 7.75f}));
    EXPECT_EQ(values(*out->featureValue("y2")->multiArrayValue()), (std::vector<float>{6, 6}));
  }
  // Remaining forms through the harness (folded at load, then passed through identity).
  auto cast = runOp("constexpr_cast", {}, [](MilBuilder& b) {
    return Args{{"output_dtype", b.stringLiteral("fp32")}, {"source_val", b.type("fp16", {2}) + "([0x1p-1, -0x1p+1])"}};
  }, {{"fp32", {2}, "y"}});
  EXPECT_EQ(cast[0], (std::vector<float>{0.5f, -2}));
  // The nonzero values fill the mask's set positions in row-major order: positions 0, 3 and 4
  // receive 1, 2 and 3. Their count must equal the number of ones in the mask.
  auto sparse = runOp("constexpr_sparse_to_dense", {}, [](MilBuilder& b) {
    return Args{{"mask", b.blobLiteral("uint1", {2, 3}, MilBuilder::encode("uint1", {1, 0, 0, 1, 1, 0}))},
                {"nonzero_data", b.type("fp32", {3}) + "([0x1p+0, 0x1p+1, 0x1.8p+1])"}};
  }, {{"fp32", {2, 3}, "y"}});
  EXPECT_EQ(sparse[0], (std::vector<float>{1, 0, 0, 2, 3, 0}));
}

TEST(MiscOpsTest, EveryRegisteredOpHasATest) {
  // The ops the tests of this folder exercise; an op added to the table needs a test here too.
  const std::set<std::string> tested = {
      "abs", "acos", "add", "argsort", "avg_pool", "asin", "atan", "atanh", "band_part", "batch_norm", "cast", "ceil", "clamped_relu",
      "clip", "concat", "constexpr_affine_dequantize", "constexpr_blockwise_shift_scale", "constexpr_cast",
      "constexpr_lut_to_dense", "constexpr_sparse_to_dense", "conv", "conv_transpose", "cos", "cosh", "cumsum", "elu", "equal", "erf", "exp",
      "exp2", "expand_dims", "fill", "fill_like", "flatten2d", "floor", "floor_div", "gather", "gather_along_axis",
      "gather_nd", "gelu", "greater", "greater_equal", "identity", "instance_norm", "inverse", "l2_norm", "l2_pool", "layer_norm",
      "leaky_relu", "less", "less_equal", "linear", "linear_activation", "log", "logical_and", "logical_not", "logical_or",
      "logical_xor", "lstm", "matmul", "max_pool", "maximum", "minimum", "mod", "mul", "not_equal", "one_hot", "pad", "pow", "prelu",
      "range_1d", "read_state", "real_div", "reduce_argmax", "reduce_argmin", "reduce_l1_norm", "reduce_l2_norm",
      "reduce_log_sum", "reduce_log_sum_exp", "reduce_max", "reduce_mean", "reduce_min", "reduce_prod", "reduce_sum",
      "reduce_sum_square", "relu", "relu6", "reshape", "reverse", "round", "rsqrt", "scaled_dot_product_attention",
      "scaled_tanh", "select", "shape", "sigmoid", "sigmoid_hard", "sign", "silu", "sin", "sinh", "slice_by_index",
      "slice_by_size", "slice_update", "softmax", "softplus", "softsign", "split", "sqrt", "square", "squeeze", "stack",
      "sub", "tan", "tanh", "threshold", "thresholded_relu", "tile", "topk", "transpose", "upsample_bilinear",
      "upsample_nearest_neighbor", "write_state"};
  // Gathers every name before asserting, so one failure lists all the ops that still need an
  // entry.
  std::vector<std::string> missing;
  // The comparison runs from the table to the list: a registered op absent from the list fails,
  // while a listed name that the table lacks goes unreported.
  for (const auto& name : coreml::mil::OpTable::instance().names())
    if (!tested.count(name)) missing.push_back(name);
  EXPECT_TRUE(missing.empty()) << "ops without a test: " << ::testing::PrintToString(missing);
}
