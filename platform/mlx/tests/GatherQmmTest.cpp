// The many-matrix pass against one quantizedMatmul per product, with every kernel set the
// processor has.
#include <gtest/gtest.h>

#include <cstring>

#include "platform/mlx/Fused.h"
#include "platform/mlx/MLX.h"
#include "platform/mlx/kernels/GatherQmm.h"

namespace {

using mx::Array;

uint16_t bfloat16Bits(float f) {
  uint32_t b;
  std::memcpy(&b, &f, 4);
  return static_cast<uint16_t>(b >> 16);  // the test's x values are exact in bfloat16
}

// Runs of rows below and above the few-row limit and the row chunk of a task (128), widths
// that leave a panel partly empty, bfloat16 and float32 x and scales, 4 bits in groups of 32
// and 64 (decoded straight into the panel) and 8 bits (decoded row by row).
TEST(GatherQmmTest, RunsEqualOneProductEach) {
  struct Row {
    std::vector<int> rows;
    int k, n, groupSize, bits;
    mx::Dtype scales;
    bool bf16x;
  };
  const std::vector<Row> table = {
      {{64, 3, 17, 130, 1}, 128, 40, 32, 4, mx::bfloat16, false},
      {{300, 20}, 64, 72, 64, 4, mx::float32, true},
      {{5, 33, 16}, 256, 17, 64, 4, mx::bfloat16, true},
      {{40, 129}, 64, 48, 32, 8, mx::bfloat16, false},
  };
  const std::string chosen = mx::kernels::quantizedKernelIsa();
  for (const char* isa : {"generic", "avx2", "avx512", "avx512vnni", "avx512bf16"}) {
    if (!mx::kernels::useQuantizedKernelIsa(isa)) continue;
    for (std::size_t t = 0; t < table.size(); ++t) {
      const Row& row = table[t];
      SCOPED_TRACE(std::string(isa) + ", row " + std::to_string(t));
      const int experts = static_cast<int>(row.rows.size());
      auto q = mx::quantize(mx::random::normal({experts, row.n, row.k}, mx::float32, std::nullopt, 1.0f, mx::random::key(3)),
                            row.groupSize, row.bits);
      Array scales = mx::astype(q[1], row.scales), biases = mx::astype(q[2], row.scales);
      int total = 0;
      for (int r : row.rows) total += r;
      // Values on a grid of 1/8 in [-2, 2): exact in bfloat16.
      Array x = mx::divide(mx::astype(mx::random::randint(-16, 16, {total, row.k}, mx::int32, mx::random::key(4)), mx::float32),
                           Array(8.0f));
      mx::eval({q[0], scales, biases, x});
      const auto xf = x.toVector<float>();
      std::vector<uint16_t> xb(xf.size());
      for (std::size_t i = 0; i < xf.size(); ++i) xb[i] = bfloat16Bits(xf[i]);
      std::vector<float> out(static_cast<std::size_t>(total) * row.n, -1.0f), expected(out.size(), -2.0f);
      std::vector<mx::kernels::QuantizedProduct> products;
      const std::size_t wBatch = static_cast<std::size_t>(row.n) * row.k * row.bits / 32;
      const std::size_t sBatch = static_cast<std::size_t>(row.n) * (row.k / row.groupSize) * mx::size(row.scales);
      int at = 0;
      for (int e = 0; e < experts; ++e) {
        mx::kernels::QuantizedProduct p;
        p.m.w = static_cast<const uint32_t*>(q[0].rawData()) + wBatch * e;
        p.m.scales = static_cast<const char*>(scales.rawData()) + sBatch * e;
        p.m.biases = static_cast<const char*>(biases.rawData()) + sBatch * e;
        p.m.scaleType = row.scales;
        p.m.n = row.n;
        p.m.k = row.k;
        p.m.groupSize = row.groupSize;
        p.m.bits = row.bits;
        const std::size_t xAt = static_cast<std::size_t>(at) * row.k;
        if (row.bf16x) {
          p.xb = xb.data() + xAt;
        } else {
          p.x = xf.data() + xAt;
        }
        p.rows = row.rows[e];
        p.out = out.data() + static_cast<std::size_t>(at) * row.n;
        p.ldo = row.n;
        products.push_back(p);
        mx::kernels::quantizedMatmul(p.m, xf.data() + xAt, p.rows, expected.data() + static_cast<std::size_t>(at) * row.n, row.n);
        at += row.rows[e];
      }
      mx::kernels::quantizedMatmulRuns(products.data(), static_cast<int>(products.size()));
      for (std::size_t i = 0; i < out.size(); ++i) {
        ASSERT_NEAR(out[i], expected[i], 1e-5f * (1.0f + std::abs(expected[i]))) << "element " << i;
      }
    }
  }
  mx::kernels::useQuantizedKernelIsa(chosen);
}

// Products of one x row (a decode step's gate and up banks with its shared expert), with
// matrices of one layout or, in the last row, of two group sizes, give the bits of each
// product alone, for float32 and bfloat16 x.
TEST(GatherQmmTest, ProductsOfOneRowEqualEachAlone) {
  struct Row {
    std::vector<int> groupSizes;  // one matrix each
    int k, n;
    bool bf16x;
  };
  const std::vector<Row> table = {
      {{64, 64, 64, 64, 64}, 256, 24, true},
      {{32, 32, 32}, 128, 40, false},
      {{64, 64, 32, 64}, 128, 16, true},
  };
  const std::string chosen = mx::kernels::quantizedKernelIsa();
  for (const char* isa : {"generic", "avx2", "avx512", "avx512vnni", "avx512bf16"}) {
    if (!mx::kernels::useQuantizedKernelIsa(isa)) continue;
    for (std::size_t t = 0; t < table.size(); ++t) {
      const Row& row = table[t];
      SCOPED_TRACE(std::string(isa) + ", row " + std::to_string(t));
      Array x = mx::divide(mx::astype(mx::random::randint(-16, 16, {row.k}, mx::int32, mx::random::key(4)), mx::float32), Array(8.0f));
      mx::eval(x);
      const auto xf = x.toVector<float>();
      std::vector<uint16_t> xb(xf.size());
      for (std::size_t i = 0; i < xf.size(); ++i) xb[i] = bfloat16Bits(xf[i]);
      const std::size_t count = row.groupSizes.size();
      std::vector<std::vector<Array>> held;
      std::vector<mx::kernels::QuantizedProduct> products;
      std::vector<float> out(count * row.n, -1.0f), expected(out.size(), -2.0f);
      for (std::size_t e = 0; e < count; ++e) {
        auto q = mx::quantize(mx::random::normal({row.n, row.k}, mx::float32, std::nullopt, 1.0f, mx::random::key(10 + static_cast<int>(e))),
                              row.groupSizes[e], 4);
        q[1] = mx::astype(q[1], mx::bfloat16);
        q[2] = mx::astype(q[2], mx::bfloat16);
        mx::eval(q);
        held.push_back(q);
        mx::kernels::QuantizedProduct p;
        p.m.w = static_cast<const uint32_t*>(q[0].rawData());
        p.m.scales = q[1].rawData();
        p.m.biases = q[2].rawData();
        p.m.scaleType = mx::bfloat16;
        p.m.n = row.n;
        p.m.k = row.k;
        p.m.groupSize = row.groupSizes[e];
        p.m.bits = 4;
        if (row.bf16x) {
          p.xb = xb.data();
          mx::kernels::quantizedMatmul(p.m, xb.data(), 1, expected.data() + e * row.n, row.n);
        } else {
          p.x = xf.data();
          mx::kernels::quantizedMatmul(p.m, xf.data(), 1, expected.data() + e * row.n, row.n);
        }
        p.rows = 1;
        p.out = out.data() + e * row.n;
        p.ldo = row.n;
        products.push_back(p);
      }
      mx::kernels::quantizedMatmulRuns(products.data(), static_cast<int>(products.size()));
      EXPECT_EQ(0, std::memcmp(out.data(), expected.data(), out.size() * sizeof(float)));
    }
  }
  mx::kernels::useQuantizedKernelIsa(chosen);
}

// Gathered products of one x evaluated together (one pass over both), sorted as in a prefill
// or unsorted as in a decode step, with a plain product reading the same rows or a gated
// product of ready values (a shared expert's projections), give what each gives evaluated
// alone.
TEST(GatherQmmTest, ProductsOfOneXTogetherEqualEachAlone) {
  const int k = 64, n = 40, experts = 4;
  // bfloat16 scales as in the model folders, so both products take x as it is.
  auto bank = [&](int seed) {
    return mx::quantize(mx::random::normal({experts, n, k}, mx::bfloat16, std::nullopt, 1.0f, mx::random::key(seed)), 32, 4);
  };
  auto gate = bank(1), up = bank(2);
  auto shared = mx::quantize(mx::random::normal({n, k}, mx::bfloat16, std::nullopt, 1.0f, mx::random::key(5)), 32, 4);
  struct Case {
    int tokens, chosen;
    bool sorted;
  };
  for (const Case& c : {Case{96, 1, true}, Case{1, 3, false}, Case{2, 2, false}}) {
    SCOPED_TRACE(std::to_string(c.tokens) + " tokens, " + std::to_string(c.chosen) + " chosen");
    const int pairs = c.tokens * c.chosen;
    Array tokens = mx::astype(mx::random::normal({c.tokens, k}, mx::float32, std::nullopt, 1.0f, mx::random::key(3)), mx::bfloat16);
    // As the expert layer reads it: [tokens, 1, 1, k] sorted by pair, or the tokens' rows as they are.
    Array x = c.sorted ? mx::reshape(tokens, {pairs, 1, k}) : mx::expandDims(tokens, {-2, -3});
    Array rhs = mx::astype(mx::random::randint(0, experts, {pairs}, mx::int32, mx::random::key(4)), mx::uint32);
    if (c.sorted) rhs = mx::sort(rhs);
    Array lhs = c.sorted ? mx::arange(0, pairs, 1, mx::uint32) : mx::floorDivide(mx::arange(0, pairs, 1, mx::uint32), Array(static_cast<uint32_t>(c.chosen)));
    if (!c.sorted) {
      rhs = mx::reshape(rhs, {c.tokens, c.chosen});
      lhs = mx::reshape(lhs, {c.tokens, c.chosen});
    }
    auto product = [&](const std::vector<Array>& q) {
      return mx::gatherQmm(x, q[0], q[1], q[2], lhs, rhs, true, 32, 4, mx::QuantizationMode::affine, c.sorted);
    };
    auto plain = [&] { return mx::quantizedMatmul(tokens, shared[0], shared[1], shared[2], true, 32, 4); };
    mx::eval({x, tokens, rhs, lhs, gate[0], gate[1], gate[2], up[0], up[1], up[2], shared[0], shared[1], shared[2]});
    Array g = product(gate), u = product(up), s = plain();
    mx::eval({g, u, s});
    Array gAlone = product(gate);
    mx::eval(gAlone);
    Array uAlone = product(up);
    mx::eval(uAlone);
    Array sAlone = plain();
    mx::eval(sAlone);
    EXPECT_TRUE(mx::arrayEqual(g, gAlone));
    EXPECT_TRUE(mx::arrayEqual(u, uAlone));
    EXPECT_TRUE(mx::arrayEqual(s, sAlone));
    // A plain product whose x is a gated product of ready values (a shared expert's down
    // projection) joins the pass of the bank product before it.
    Array scaled = mx::multiply(tokens, Array(0.5f, mx::bfloat16));
    mx::eval(scaled);
    auto gatedPlain = [&] { return mx::quantizedMatmul(mx::fused::siluMultiply(tokens, scaled), shared[0], shared[1], shared[2], true, 32, 4); };
    Array d = product(gate), ds = gatedPlain();
    mx::eval({d, ds});
    Array dsAlone = gatedPlain();
    mx::eval(dsAlone);
    EXPECT_TRUE(mx::arrayEqual(d, gAlone));
    EXPECT_TRUE(mx::arrayEqual(ds, dsAlone));
  }
}

// A whole expert layer in one graph (the gate and up banks with a shared expert's, the gated
// rows, the down banks with the shared expert's down projection): its gate and up pass names
// the chosen down matrices for after it, more of them than one product of one x takes. The up
// and down banks read their pairs through views not yet evaluated (a broadcast range, a
// reshape), as a model builds them. The layer gives what each of its products gives evaluated
// alone.
TEST(GatherQmmTest, ExpertLayerInOneGraphEqualsItsProductsAlone) {
  const int k = 64, n = 64, experts = 16;
  auto bank = [&](int rows, int cols, int seed) {
    return mx::quantize(mx::random::normal({experts, rows, cols}, mx::bfloat16, std::nullopt, 1.0f, mx::random::key(seed)), 32, 4);
  };
  auto single = [&](int rows, int cols, int seed) {
    return mx::quantize(mx::random::normal({rows, cols}, mx::bfloat16, std::nullopt, 1.0f, mx::random::key(seed)), 32, 4);
  };
  auto gate = bank(n, k, 1), up = bank(n, k, 2), down = bank(k, n, 3);
  auto sharedGate = single(n, k, 4), sharedUp = single(n, k, 5), sharedDown = single(k, n, 6);
  struct Case {
    int tokens, chosen;
  };
  for (const Case& c : {Case{1, 8}, Case{1, 9}, Case{1, 12}, Case{2, 4}}) {
    SCOPED_TRACE(std::to_string(c.tokens) + " tokens, " + std::to_string(c.chosen) + " chosen");
    const int pairs = c.tokens * c.chosen;
    Array tokens = mx::astype(mx::random::normal({c.tokens, k}, mx::float32, std::nullopt, 1.0f, mx::random::key(7)), mx::bfloat16);
    Array x = mx::expandDims(tokens, {-2, -3});
    // Distinct experts per token, as a router's top-k gives them.
    Array rhs = mx::reshape(mx::astype(mx::remainder(mx::add(mx::arange(0, pairs, 1, mx::int32), Array(3)), Array(experts)), mx::uint32),
                            {c.tokens, c.chosen});
    Array lhs = mx::reshape(mx::floorDivide(mx::arange(0, pairs, 1, mx::uint32), Array(static_cast<uint32_t>(c.chosen))), {c.tokens, c.chosen});
    mx::eval({tokens, x, rhs, lhs, gate[0], gate[1], gate[2], up[0], up[1], up[2], down[0], down[1], down[2], sharedGate[0],
              sharedGate[1], sharedGate[2], sharedUp[0], sharedUp[1], sharedUp[2], sharedDown[0], sharedDown[1], sharedDown[2]});
    Array flat = mx::reshape(rhs, {pairs});
    mx::eval(flat);
    auto banked = [&](const Array& in, const std::vector<Array>& q, bool viewed = false) {
      const Array l = viewed ? mx::broadcastTo(mx::reshape(mx::arange(0, c.tokens, 1, mx::uint32), {c.tokens, 1}), {c.tokens, c.chosen}) : lhs;
      const Array r = viewed ? mx::reshape(flat, {c.tokens, c.chosen}) : rhs;
      return mx::gatherQmm(in, q[0], q[1], q[2], l, r, true, 32, 4, mx::QuantizationMode::affine, false);
    };
    auto plain = [&](const Array& in, const std::vector<Array>& q) { return mx::quantizedMatmul(in, q[0], q[1], q[2], true, 32, 4); };
    // The layer in one graph.
    Array g = banked(x, gate), u = banked(x, up, true), sg = plain(tokens, sharedGate), su = plain(tokens, sharedUp);
    Array h = mx::fused::siluMultiply(g, u), sh = mx::fused::siluMultiply(sg, su);
    Array d = banked(h, down, true), sd = plain(sh, sharedDown);
    mx::eval({d, sd});
    // Each product on its own, from the values the graph computed.
    auto alone = [](Array a) {
      mx::eval(a);
      return a;
    };
    EXPECT_TRUE(mx::arrayEqual(alone(banked(x, gate)), g));
    EXPECT_TRUE(mx::arrayEqual(alone(banked(x, up)), u));
    EXPECT_TRUE(mx::arrayEqual(alone(plain(tokens, sharedUp)), su));
    EXPECT_TRUE(mx::arrayEqual(alone(banked(alone(h), down)), d));
    EXPECT_TRUE(mx::arrayEqual(alone(plain(alone(sh), sharedDown)), sd));
  }
}

}  // namespace
