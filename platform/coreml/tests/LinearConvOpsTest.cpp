/*
 * Runs linear, matmul, attention, convolution, normalization and reduction ops through one-op or
 * small programs and compares their outputs with plain loops written here. The usual path is
 * seeded random input, a reference vector `want` in row-major order, then `runOp` with a callback
 * that adds the constant arguments, then `expectNear`. Tests that need flexible lengths build and
 * keep a model instead, so one planned program serves several predictions. Where only threading
 * may differ, or the result is an index, the comparison is exact. The `...ForTesting` settings
 * outlive a single op call, so each test that changes them puts them back before it ends.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include "platform/coreml/detail/Gemm.h"
#include "platform/coreml/detail/Gemv.h"
#include "platform/coreml/mil/ops/Convolution.h"
#include "platform/coreml/mil/ops/Kernels.h"
#include "platform/coreml/tests/OpHarness.h"

using namespace coreml::testsupport;
using coreml::tools::MilBuilder;
using Shape = std::vector<std::int64_t>;

// The weight is [4, 5], output by input, so output `o` of a row is the dot product of weight row
// `o` with the 5 inputs. Ranks 1 to 3 differ only in how many such rows there are: [2, 3, 5] is 6
// rows and gives 24 values.
TEST(LinearConvOpsTest, LinearWithAndWithoutBias) {
  for (const Shape& xs : {Shape{5}, Shape{3, 5}, Shape{2, 3, 5}}) {
    for (bool withBias : {true, false}) {
      const auto x = randomValues(static_cast<std::size_t>(count(xs)), 1), w = randomValues(20, 2), bias = randomValues(4, 3);
      // The leading dimensions are flattened: the input is contiguous with its last axis fastest,
      // so a rank-1 input is simply one row.
      const std::int64_t rows = count(xs) / 5;
      std::vector<float> want;
      for (std::int64_t r = 0; r < rows; ++r)
        for (int o = 0; o < 4; ++o) {
          float acc = withBias ? bias[o] : 0;
          for (int i = 0; i < 5; ++i) acc += x[r * 5 + i] * w[o * 5 + i];
          want.push_back(acc);
        }
      Shape os = xs;
      os.back() = 4;
      auto got = runOp("linear", {{"x", "fp32", xs, x}}, [&](MilBuilder& b) {
        Args a{{"weight", b.constant("w", "fp32", {4, 5}, toDouble(w))}, {"x", "x"}};
        // Without a bias the argument is left out altogether rather than passed as zeros, so the
        // op's form with no bias is what runs.
        if (withBias) a.emplace_back("bias", b.constant("b", "fp32", {4}, toDouble(bias)));
        return a;
      }, {{"fp32", os, "y"}});
      expectNear(got[0], want, 1e-5f, "linear");
    }
  }
}

// The cases cover plain matrices, a batch on one side only, batches that broadcast against each
// other, both operands transposed, and a vector on either side. A vector's added dimension of 1 is
// absent from `out`, which leaves the number and order of the values as the reference produces
// them.
TEST(LinearConvOpsTest, MatmulBroadcastsBatchesAndTransposes) {
  struct Case {
    Shape x, y;
    bool tx, ty;
    Shape out;
  } cases[] = {
      {{3, 4}, {4, 2}, false, false, {3, 2}},
      {{2, 3, 4}, {4, 5}, false, false, {2, 3, 5}},
      {{2, 1, 3, 4}, {3, 4, 2}, false, false, {2, 3, 3, 2}},
      {{4, 3}, {2, 4}, true, true, {3, 2}},
      {{4}, {2, 4, 3}, false, false, {2, 3}},
      {{2, 3, 4}, {4}, false, false, {2, 3}},
  };
  for (const auto& c : cases) {
    const auto x = randomValues(static_cast<std::size_t>(count(c.x)), 4), y = randomValues(static_cast<std::size_t>(count(c.y)), 5);
    // Reference through explicit index maths on the normalised [batch..., m, k] x [batch..., k, n] forms.
    Shape xs = c.x, ys = c.y;
    const bool xv = xs.size() == 1, yv = ys.size() == 1;
    // A vector on the left acts as a single row and one on the right as a single column. This has
    // to come before the sizes below are read, because they index the last two dimensions.
    if (xv) xs = {1, xs[0]};
    if (yv) ys = {ys[0], 1};
    // `m`, `k` and `n` are the sizes after transposing, read from the stored shapes. For x [4, 3]
    // and y [2, 4], both transposed, m = 3, k = 4 and n = 2.
    const std::int64_t m = c.tx ? xs.back() : xs[xs.size() - 2], k = c.tx ? xs[xs.size() - 2] : xs.back();
    const std::int64_t n = c.ty ? ys[ys.size() - 2] : ys.back();
    const Shape xb(xs.begin(), xs.end() - 2), yb(ys.begin(), ys.end() - 2);
    // Batch dimensions line up from the right, and a side that lacks a leading one counts as 1
    // there. Batches [2, 1] and [3] give [2, 3].
    const std::size_t br = std::max(xb.size(), yb.size());
    Shape ob(br);
    for (std::size_t d = 0; d < br; ++d) {
      const auto a = d < br - xb.size() ? 1 : xb[d - (br - xb.size())];
      const auto b = d < br - yb.size() ? 1 : yb[d - (br - yb.size())];
      // Takes the side that is not 1. Two different sizes, neither of them 1, are not detected, so
      // the case table must hold only compatible shapes.
      ob[d] = a == 1 ? b : a;
    }
    std::vector<float> want;
    // Two plain matrices leave `ob` empty, and the loop relies on the count of an empty shape
    // being 1 to compute that single product.
    for (std::int64_t bi = 0; bi < count(ob); ++bi) {
      // Splits the output batch number into coordinates, last dimension first, and rebuilds from
      // them the matrix number in each operand. A dimension of size 1 adds nothing, which repeats
      // that matrix. With batches [2, 1] and [3], `bi` = 4 is coordinate (1, 1), so xo = 1 and yo
      // = 1.
      std::int64_t xo = 0, yo = 0, r = bi, xm = 1, ym = 1;
      for (std::size_t d = br; d-- > 0;) {
        const auto i = r % ob[d];
        r /= ob[d];
        if (d >= br - xb.size()) {
          const auto dx = xb[d - (br - xb.size())];
          xo += (dx == 1 ? 0 : i) * xm;
          xm *= dx;
        }
        if (d >= br - yb.size()) {
          const auto dy = yb[d - (br - yb.size())];
          yo += (dy == 1 ? 0 : i) * ym;
          ym *= dy;
        }
      }
      for (std::int64_t i = 0; i < m; ++i)
        for (std::int64_t j = 0; j < n; ++j) {
          float acc = 0;
          // The operands stay in their stored layout and only the index changes: a transposed x
          // has rows of length m, so element (i, q) of the product's left side lies at q * m + i.
          // The same holds for y with k.
          for (std::int64_t q = 0; q < k; ++q)
            acc += x[xo * m * k + (c.tx ? q * m + i : i * k + q)] * y[yo * k * n + (c.ty ? j * k + q : q * n + j)];
          want.push_back(acc);
        }
    }
    auto got = runOp("matmul", {{"x", "fp32", c.x, x}, {"y", "fp32", c.y, y}}, [&](MilBuilder& b) {
      return Args{{"transpose_x", b.constBool("tx", c.tx)}, {"transpose_y", b.constBool("ty", c.ty)}, {"x", "x"}, {"y", "y"}};
    }, {{"fp32", c.out, "z"}});
    expectNear(got[0], want, 1e-5f, "matmul");
  }
}

// One query's attention heads (a few rows against each head's keys or values) go to the helpers
// of the few-row products once they read enough: shared or on the caller alone, the same bits.
// (The cache length is flexible, as in a decoder, so the program is not one run on the caller.)
TEST(LinearConvOpsTest, AttentionHeadsSharedWithHelpersGiveTheCallersBits) {
  // This stays set for both transpose forms and is put back to 0 after the loop, so later tests do
  // not inherit it.
  coreml::detail::setGemvSplitBytesForTesting(std::int64_t{1} << 40);  // splitting pays
  for (const bool ty : {true, false}) {
    // The two halves of an attention step. With `ty` the product is queries by keys, [2, 128]
    // times the transpose of [300, 128], giving 300 scores per row; without it the product is [2,
    // 300] weights by values, giving 128 per row.
    const Shape xs{1, 8, 2, ty ? 128 : 300}, ys{1, 8, 300, 128}, out{1, 8, 2, ty ? 300 : 128};
    MilBuilder b;
    b.input("x", "fp32", {1, 8, 2, ty ? 128 : -1});
    b.input("y", "fp32", {1, 8, -1, 128});
    b.op("matmul", {{"fp32", {1, 8, 2, ty ? -1 : 128}, "z"}},
         {{"transpose_x", b.constBool("tx", false)}, {"transpose_y", b.constBool("ty", ty)}, {"x", "x"}, {"y", "y"}});
    b.output("z");
    coreml::tools::SaveOptions options;
    // Each -1 in a declared shape gets its bounds here. The length of 300 used below lies within
    // [1, 512], and the other dimensions are pinned to one size.
    options.inputSchemaExtras["x"] = {{"shapeRange", ty ? "[[1, 1], [8, 8], [2, 2], [128, 128]]" : "[[1, 1], [8, 8], [2, 2], [1, 512]]"}};
    options.inputSchemaExtras["y"] = {{"shapeRange", "[[1, 1], [8, 8], [1, 512], [128, 128]]"}};
    orvek::testing::TempDir dir;
    const auto model = build(b, dir, "Model.mlmodelc", options);
    const auto x = randomValues(static_cast<std::size_t>(count(xs)), 7), y = randomValues(static_cast<std::size_t>(count(ys)), 8);
    std::vector<std::vector<float>> got;
    // The same model and the same inputs serve both runs, so the helper count is the only thing
    // that differs between the two results.
    for (const int helpers : {0, 7}) {
      coreml::detail::setGemvHelpersForTesting(helpers);
      got.push_back(values(*predictOne(*model, {{"x", array(xs, x)}, {"y", array(ys, y)}}, "z")));
    }
    coreml::detail::setGemvHelpersForTesting(-1);
    // Compared for equality, with no tolerance: sharing the heads out must not change the order in
    // which any value is summed in a way that shows. The matmul test above is the one that
    // compares with reference loops.
    EXPECT_EQ(got[0], got[1]) << "transpose_y=" << ty;
    EXPECT_EQ(got[0].size(), static_cast<std::size_t>(count(out)));
  }
  coreml::detail::setGemvSplitBytesForTesting(0);
}

// A decode step's attention over a cache kept position by position, of which only the first
// positions are written and weighed (the rest masked off, and their values not read): the
// weighed positions ending inside a run of positions, the whole cache, and none at all; shared
// with the helpers or on the caller alone, the same bits, near a reference in doubles.
TEST(LinearConvOpsTest, AttentionOverACachesWrittenPositions) {
  // The caches arrive as [1, S, H, E], one position after another, and are transposed inside the
  // program to put heads first. The helper and split settings are put back once they have served,
  // as in the test before.
  coreml::detail::setGemvSplitBytesForTesting(std::int64_t{1} << 40);  // splitting pays
  constexpr int H = 16, E = 64;
  // `S` is the cache length, `live` the number of leading positions that are weighed, and `masked`
  // the value the mask holds for the rest. The -1e9 cases leave the masked positions with finite
  // but negligible weight, while the last case removes every position with minus infinity.
  struct Case {
    int S, live;
    float masked;
  } cases[] = {{300, 37, -1e9f}, {300, 300, -1e9f}, {77, 0, -INFINITY}};
  for (const auto& c : cases) {
    const int S = c.S;
    MilBuilder b;
    b.input("q", "fp32", {1, 1, H, E});
    b.input("k", "fp32", {1, -1, H, E});
    b.input("v", "fp32", {1, -1, H, E});
    b.input("m", "fp32", {1, 1, 1, -1});
    // Swaps positions and heads: [1, S, 16, 64] becomes [1, 16, S, 64]. The permutation is its own
    // inverse, and the query uses it too, with a single position.
    const std::string perm = b.constInts("perm", {0, 2, 1, 3});
    b.op("transpose", {{"fp32", {1, H, 1, E}, "qt"}}, {{"perm", perm}, {"x", "q"}});
    b.op("transpose", {{"fp32", {1, H, -1, E}, "kt"}}, {{"perm", perm}, {"x", "k"}});
    b.op("transpose", {{"fp32", {1, H, -1, E}, "vt"}}, {{"perm", perm}, {"x", "v"}});
    b.op("scaled_dot_product_attention", {{"fp32", {1, H, 1, E}, "y"}},
         {{"attn_mask", "m"}, {"key", "kt"}, {"query", "qt"}, {"value", "vt"}});
    b.output("y");
    coreml::tools::SaveOptions options;
    // The 16 and 64 inside these strings repeat H and E and must change with them. Both caches and
    // the mask need the same upper bound on S, since one prediction gives all three the same
    // length.
    for (const char* name : {"k", "v"}) options.inputSchemaExtras[name] = {{"shapeRange", "[[1, 1], [1, 512], [16, 16], [64, 64]]"}};
    options.inputSchemaExtras["m"] = {{"shapeRange", "[[1, 1], [1, 1], [1, 1], [1, 512]]"}};
    orvek::testing::TempDir dir;
    const auto model = build(b, dir, "Model.mlmodelc", options);
    const auto q = randomValues(H * E, 61), k = randomValues(static_cast<std::size_t>(S * H * E), 62),
               v = randomValues(static_cast<std::size_t>(S * H * E), 63);
    // The mask is added to the scores, so 0 keeps a position. Its shape [1, 1, 1, S] makes all
    // heads share it.
    std::vector<float> mask(static_cast<std::size_t>(S), c.masked);
    std::fill(mask.begin(), mask.begin() + c.live, 0.0f);
    // Starts at zero because that is also the expected answer when nothing is live. A plain
    // softmax over scores that are all minus infinity would give NaN instead.
    std::vector<float> want(H * E, 0.0f);
    for (int h = 0; h < H; ++h) {
      // The softmax runs over the live positions only. Leaving the others out matches the masked
      // program because exp of a score lowered by 1e9 is zero beside the live ones.
      std::vector<double> w(static_cast<std::size_t>(c.live));
      double m = -INFINITY, sum = 0;
      for (int j = 0; j < c.live; ++j) {
        double acc = 0;
        // Reads the cache in its untransposed layout, where position j holds all heads in turn:
        // head h of position j begins at (j * H + h) * E.
        for (int e = 0; e < E; ++e) acc += double(q[h * E + e]) * k[(j * H + h) * E + e];
        // The assignment inside `max` stores the score and updates the maximum in one go. The 8 is
        // the square root of E = 64, the usual attention scale, so it must follow any change to E.
        m = std::max(m, w[static_cast<std::size_t>(j)] = acc / 8);
      }
      // Subtracting the largest score first makes the largest term exp(0) = 1, so nothing
      // overflows and the sum is at least 1 when a position is live. With none live the sum stays
      // 0, but the loop that divides by it has no steps.
      for (auto& x : w) sum += (x = std::exp(x - m));
      for (int e = 0; e < E; ++e) {
        double acc = 0;
        for (int j = 0; j < c.live; ++j) acc += w[static_cast<std::size_t>(j)] / sum * v[(j * H + h) * E + e];
        want[h * E + e] = static_cast<float>(acc);
      }
    }
    const Shape cache{1, S, H, E};
    std::vector<std::vector<float>> got;
    for (const int helpers : {0, 7}) {
      coreml::detail::setGemvHelpersForTesting(helpers);
      got.push_back(values(*predictOne(*model, {{"q", array({1, 1, H, E}, q)}, {"k", array(cache, k)}, {"v", array(cache, v)},
                                                {"m", array({1, 1, 1, S}, mask)}}, "y")));
    }
    coreml::detail::setGemvHelpersForTesting(-1);
    const std::string what = "S " + std::to_string(S) + " live " + std::to_string(c.live);
    // The two runs must agree exactly, while the reference, summed in doubles and in another
    // order, gets a tolerance.
    EXPECT_EQ(got[0], got[1]) << what;
    expectNear(got[0], want, 1e-5f, what);
  }
  coreml::detail::setGemvSplitBytesForTesting(0);
}

namespace {

// One convolution, with one entry per spatial dimension in `kernel`, `strides` and `dilations`.
// The input channels and `cout` must both be multiples of `groups`, because the reference divides
// them without a remainder check.
struct ConvCase {
  Shape x;   // [N, Cin, spatial...]
  std::int64_t cout, groups;
  Shape kernel, strides, dilations;
  std::string padType;
  // Pairs of before and after for each spatial dimension: {1, 1, 0, 2} pads the first by 1 on both
  // sides and the second by 2 after only. It is read for "custom" and stays empty otherwise.
  std::vector<std::int64_t> pad;  // custom
  bool bias;
};

// Computes the convolution by its definition for any number of spatial dimensions and sets
// `outShape`, which callers then use to declare the op's output. Weights are laid out as [cout,
// Cin / groups, kernel...]. The bias is read only when `c.bias` is set, so an empty vector will do
// without one.
std::vector<float> convReference(const ConvCase& c, const std::vector<float>& x, const std::vector<float>& w,
                                 const std::vector<float>& bias, Shape& outShape) {
  const std::size_t ns = c.kernel.size();
  const std::int64_t N = c.x[0], cin = c.x[1], cinG = cin / c.groups, coutG = c.cout / c.groups;
  std::vector<std::int64_t> before(ns, 0), after(ns, 0);
  Shape din(c.x.begin() + 2, c.x.end()), dout(ns);
  for (std::size_t k = 0; k < ns; ++k) {
    // The span of the kernel once dilated: 5 taps at dilation 2 reach over 9 positions.
    const auto keff = (c.kernel[k] - 1) * c.dilations[k] + 1;
    if (c.padType == "custom") {
      before[k] = c.pad[2 * k];
      after[k] = c.pad[2 * k + 1];
    } else if (c.padType == "same") {
      const auto s = c.strides[k];
      // Pads just enough for the output length to be the input length divided by the stride,
      // rounded up. Input 6, kernel 3, stride 2: 6 - 6 + 3 - 2 = 1, so 0 goes before and 1 after,
      // and the output is (6 + 1 - 3) / 2 + 1 = 3. The clamp at 0 matters when the stride exceeds
      // the kernel's span.
      const auto total = std::max<std::int64_t>(0, s * ((din[k] + s - 1) / s) - din[k] + keff - s);
      before[k] = total / 2;
      // An odd total puts its extra element after the input, so uneven "same" padding is lopsided
      // in a fixed direction.
      after[k] = total - total / 2;
    }
    // The division rounds down, dropping input that does not fill a last stride. Length 11 padded
    // by 2 and 1, kernel 3, stride 2 gives 11 / 2 + 1 = 6.
    dout[k] = (din[k] + before[k] + after[k] - keff) / c.strides[k] + 1;
  }
  outShape = {N, c.cout};
  outShape.insert(outShape.end(), dout.begin(), dout.end());
  std::vector<float> out(static_cast<std::size_t>(count(outShape)));
  const std::int64_t inSize = count(din), outSize = count(dout), kSize = count(c.kernel);
  for (std::int64_t n = 0; n < N; ++n)
    for (std::int64_t co = 0; co < c.cout; ++co)
      for (std::int64_t t = 0; t < outSize; ++t) {
        std::vector<std::int64_t> oi(ns);
        // Turns the flat output position into coordinates, last dimension fastest. `k` is signed
        // so that the loop can end by passing below 0.
        for (std::int64_t r = t, k = static_cast<std::int64_t>(ns) - 1; k >= 0; --k) {
          oi[k] = r % dout[k];
          r /= dout[k];
        }
        float acc = c.bias ? bias[co] : 0;
        // An output channel sees only the inputs of its own group. With 4 inputs, 6 outputs and 2
        // groups, output 4 is in group 1 and reads input channels 2 and 3.
        const std::int64_t g = co / coutG;
        for (std::int64_t ci = 0; ci < cinG; ++ci)
          for (std::int64_t j = 0; j < kSize; ++j) {
            // Walks the kernel's dimensions to find where tap `j` lands in the input. `off` keeps
            // accumulating even when a coordinate is out of range, so it means something only
            // while `inside` is still true.
            std::int64_t off = 0, mul = 1, r = j;
            bool inside = true;
            for (std::int64_t k = static_cast<std::int64_t>(ns) - 1; k >= 0; --k) {
              const auto kj = r % c.kernel[k];
              r /= c.kernel[k];
              // Coordinates are relative to the unpadded input, which makes the leading padding
              // negative. Output 0 with 2 before and dilation 1 puts its first tap at -2.
              const auto i = oi[k] * c.strides[k] - before[k] + kj * c.dilations[k];
              if (i < 0 || i >= din[k]) inside = false;
              off += i * mul;
              mul *= din[k];
            }
            // Skipping a tap that falls in the padding is the same as reading a zero there.
            if (inside) acc += w[(co * cinG + ci) * kSize + j] * x[(n * cin + g * cinG + ci) * inSize + off];
          }
        out[(n * c.cout + co) * outSize + t] = acc;
      }
  return out;
}

}  // namespace

// Each case runs under each setting and in both float types against the same reference loops. The
// shapes are chosen for the form of convolution they lead to, as their notes say, so changing a
// size can move a case to another form and lose that coverage.
TEST(LinearConvOpsTest, ConvMatchesReferenceLoops) {
  const std::vector<ConvCase> cases = {
      {{1, 3, 10}, 4, 1, {3}, {1}, {1}, "valid", {}, true},
      {{2, 4, 11}, 6, 2, {3}, {2}, {1}, "custom", {2, 1}, true},
      {{1, 4, 12}, 4, 4, {5}, {1}, {2}, "same", {}, false},      // depthwise, dilated
      {{1, 6, 9}, 6, 6, {9}, {1}, {1}, "custom", {4, 4}, true},  // depthwise kernel 9
      {{1, 5, 7}, 3, 1, {1}, {1}, {1}, "valid", {}, true},       // pointwise
      {{1, 2, 6, 5}, 3, 1, {3, 2}, {2, 1}, {1, 1}, "same", {}, true},
      {{1, 4, 5, 5}, 4, 4, {3, 3}, {1, 1}, {1, 1}, "custom", {1, 1, 0, 2}, false},
      {{1, 2, 4, 4, 3}, 2, 1, {2, 2, 2}, {1, 1, 1}, {1, 1, 1}, "valid", {}, true},
      {{1, 32, 4500}, 3, 1, {9}, {1}, {1}, "custom", {4, 4}, true},     // a long signal: two output tiles
      {{1, 16, 90, 70}, 2, 2, {5, 5}, {1, 1}, {1, 1}, "same", {}, false},  // 2-D, two tiles, grouped
      {{2, 24, 21, 13}, 40, 1, {3, 3}, {2, 2}, {1, 1}, "same", {}, true},  // strided 2-D, rows past one kernel tile
      {{1, 160, 700}, 8, 1, {9}, {1}, {2}, "same", {}, true},             // wide unfolded rows: small tiles
      {{2, 40, 37}, 70, 1, {1}, {1}, {1}, "valid", {}, false},            // pointwise on packed weights, batch 2
      {{2, 12, 333}, 13, 1, {5}, {1}, {3}, "custom", {7, 2}, true},       // taps read in place: row tail, uneven pads, batch 2
      {{1, 7, 200}, 6, 1, {4}, {1}, {1}, "valid", {}, false},             // taps read in place, no padding
      {{1, 7, 320}, 6, 1, {3}, {1}, {2}, "same", {}, false},              // taps read in place, whole panels to both ends
      {{1, 33, 6, 7}, 17, 1, {1, 1}, {1, 1}, {1, 1}, "valid", {}, true},  // 2-D pointwise
      {{1, 5, 3}, 5, 5, {7}, {1}, {1}, "custom", {3, 3}, true},          // depthwise, kernel past both ends
      {{2, 3, 20}, 3, 3, {3}, {1}, {3}, "custom", {0, 5}, true},         // depthwise, dilated, padded after only
      {{1, 4, 15, 13}, 4, 4, {3, 3}, {2, 2}, {1, 1}, "custom", {1, 1, 1, 1}, true},  // depthwise 2-D, stride 2 (subsampling)
      {{2, 3, 9, 11}, 3, 3, {3, 2}, {1, 3}, {2, 1}, "custom", {2, 0, 0, 4}, false},  // depthwise 2-D, dilated, uneven pads
      {{1, 2, 4, 5}, 2, 2, {5, 5}, {1, 1}, {1, 1}, "same", {}, true},                 // depthwise 2-D, kernel past the edges
      {{1, 40, 8}, 24, 1, {7}, {1}, {1}, "valid", {}, true},                          // two positions: one row each
      {{2, 9, 12}, 7, 1, {3}, {2}, {2}, "custom", {3, 0}, false},                     // few positions, strided, batch 2
      {{1, 3, 5, 4}, 5, 1, {3, 3}, {1, 1}, {1, 1}, "same", {}, true},                 // 2-D, 20 positions: tiles again
      {{1, 2, 3, 3}, 4, 1, {2, 2}, {1, 1}, {1, 1}, "custom", {1, 0, 0, 1}, true},     // 2-D, few positions
      {{1, 64, 100}, 1, 1, {7}, {1}, {1}, "custom", {6, 0}, true},                    // one output channel, taps read in place
      {{2, 10, 70}, 4, 2, {3}, {1}, {2}, "same", {}, false},                          // two channels a group, taps read in place
  };
  // Every GEMM kernel this CPU runs, with the pool and on the calling thread alone (every tile of
  // a convolution then runs on one thread, in one buffer); the two untiled and serial-tile
  // reference forms on the default kernel.
  using coreml::detail::GemmKernel;
  using coreml::mil::ConvPath;
  // One way of running the whole case table; `name` goes into the failure trace.
  struct Setting {
    std::string name;
    GemmKernel kernel;
    ConvPath path;
    bool callingThread;
  };
  std::vector<Setting> settings;
  // Each runnable kernel is entered twice, once with the pool and once on the calling thread.
  for (const auto& [name, kernel] : runnableGemmKernels())
    for (bool alone : {false, true}) settings.push_back({name + (alone ? " alone" : " pool"), kernel, ConvPath::perWorkerTiles, alone});
  settings.push_back({"whole signal", coreml::detail::gemmKernel(), ConvPath::wholeSignal, false});
  settings.push_back({"serial tiles", coreml::detail::gemmKernel(), ConvPath::serialTiles, false});
  for (const auto& setting : settings) {
    SCOPED_TRACE(setting.name);
    // Passes the address of an element of `settings`. The vector is not changed after this loop
    // starts and outlives the reset to null below, so the pointer stays valid for as long as it is
    // in use.
    coreml::detail::setGemmKernelForTesting(&setting.kernel);
    coreml::mil::setConvPathForTesting(setting.path);
    // Lives until the end of this pass of the outer loop, and so covers all cases of the setting.
    // As an unnamed temporary it would be gone before the first case ran.
    const coreml::mil::kernels::CallingThreadOnly alone(setting.callingThread);
    for (const auto& c : cases) {
      for (const char* dt : {"fp32", "fp16"}) {
        // The seeds are fixed, so all settings see the same numbers and a failure under just one
        // of them points to that setting.
        auto x = randomValues(static_cast<std::size_t>(count(c.x)), 7);
        auto w = randomValues(static_cast<std::size_t>(c.cout * (c.x[1] / c.groups) * count(c.kernel)), 8);
        auto bias = randomValues(static_cast<std::size_t>(c.cout), 9);
        // Rounds the data to half precision before the reference uses it, so both sides start from
        // the same values. Otherwise the difference would include the rounding of inputs, weights
        // and bias as well as that of the computation.
        if (std::string(dt) == "fp16")
          for (auto* v : {&x, &w, &bias})
            for (auto& e : *v) e = roundHalf(e);
        Shape os;
        const auto want = convReference(c, x, w, bias, os);
        Shape ws = {c.cout, c.x[1] / c.groups};
        ws.insert(ws.end(), c.kernel.begin(), c.kernel.end());
        auto got = runOp("conv", {{"x", dt, c.x, x}}, [&](MilBuilder& b) {
          Args a{{"dilations", b.constInts("dl", c.dilations)}, {"groups", b.constInt("gr", c.groups)},
                 {"pad_type", b.constString("pt", c.padType)}, {"strides", b.constInts("st", c.strides)},
                 {"weight", b.constant("w", dt, ws, toDouble(w))}, {"x", "x"}};
          // The argument is given for all padding types, as zeros where the case has none: two per
          // spatial dimension, so four for a 2-D kernel.
          a.emplace_back("pad", b.constInts("pd", c.pad.empty() ? std::vector<std::int64_t>(2 * c.kernel.size(), 0) : c.pad));
          if (c.bias) a.emplace_back("bias", b.constant("b", dt, {c.cout}, toDouble(bias)));
          return a;
        }, {{dt, os, "y"}});
        // fp32 rounding grows with the length of each output's sum.
        const auto terms = static_cast<float>(c.x[1] / c.groups * count(c.kernel));
        // Up to 64 terms the fp32 tolerance stays at 1e-5, then it grows with the square root of
        // the count. The case with 160 channels and 9 taps sums 1440 terms, which gives
        // sqrt(22.5), about 4.7 times as much. The fp16 tolerance is fixed.
        expectNear(got[0], want, std::string(dt) == "fp16" ? 4e-3f : 1e-5f * std::max(1.0f, std::sqrt(terms / 64)), "conv " + c.padType);
      }
    }
  }
  // Both settings go back before `settings` is destroyed, so no later test runs with a chosen
  // kernel or one of the reference paths.
  coreml::detail::setGemmKernelForTesting(nullptr);
  coreml::mil::setConvPathForTesting(ConvPath::perWorkerTiles);
}

// All five normalizations work on one [2, 3, 4] input and differ in which values share a mean,
// variance or norm. In each, epsilon is added under the square root, and its position matters to
// the expected numbers.
TEST(LinearConvOpsTest, Normalizations) {
  const Shape s = {2, 3, 4};
  const auto x = randomValues(24, 11, -2, 2), gamma = randomValues(4, 12), beta = randomValues(4, 13);
  std::vector<float> want(24);
  // The last axis is contiguous, so the input is 6 rows of 4, each with its own mean and variance.
  // The variance divides by 4, the full count, not by 3.
  for (int r = 0; r < 6; ++r) {
    float mean = 0, var = 0;
    for (int k = 0; k < 4; ++k) mean += x[r * 4 + k] / 4;
    for (int k = 0; k < 4; ++k) var += (x[r * 4 + k] - mean) * (x[r * 4 + k] - mean) / 4;
    for (int k = 0; k < 4; ++k) want[r * 4 + k] = (x[r * 4 + k] - mean) / std::sqrt(var + 1e-5f) * gamma[k] + beta[k];
  }
  auto got = runOp("layer_norm", {{"x", "fp32", s, x}}, [&](MilBuilder& b) {
    return Args{{"axes", b.constInts("ax", {-1})}, {"beta", b.constant("be", "fp32", {4}, toDouble(beta))},
                {"epsilon", b.constFloat("eps", 1e-5)}, {"gamma", b.constant("ga", "fp32", {4}, toDouble(gamma))}, {"x", "x"}};
  }, {{"fp32", s, "y"}});
  expectNear(got[0], want, 1e-4f, "layer_norm");
  // Over axes {0, 2}: a non-trailing set.
  std::vector<float> want2(24);
  // Each of the 3 channels pools 2 * 4 = 8 values that are not adjacent: channel 1 takes elements
  // 4 to 7 and 16 to 19.
  for (int c = 0; c < 3; ++c) {
    float mean = 0, var = 0;
    for (int n = 0; n < 2; ++n)
      for (int k = 0; k < 4; ++k) mean += x[n * 12 + c * 4 + k] / 8;
    for (int n = 0; n < 2; ++n)
      for (int k = 0; k < 4; ++k) var += (x[n * 12 + c * 4 + k] - mean) * (x[n * 12 + c * 4 + k] - mean) / 8;
    for (int n = 0; n < 2; ++n)
      for (int k = 0; k < 4; ++k) want2[n * 12 + c * 4 + k] = (x[n * 12 + c * 4 + k] - mean) / std::sqrt(var + 1e-5f);
  }
  // Epsilon, gamma and beta are left out here, so the expected values also pin the defaults: 1e-5,
  // no scale and no shift.
  got = runOp("layer_norm", {{"x", "fp32", s, x}}, [&](MilBuilder& b) { return Args{{"axes", b.constInts("ax", {0, 2})}, {"x", "x"}}; },
              {{"fp32", s, "y"}});
  expectNear(got[0], want2, 1e-4f, "layer_norm axes 0,2");

  // Batch normalization takes its mean and variance as constants instead of computing them from
  // the input. The variance is drawn from 0.5 to 2 to keep the square root well away from zero.
  const auto mean = randomValues(3, 14), var = randomValues(3, 15, 0.5f, 2.0f), g3 = randomValues(3, 16), b3 = randomValues(3, 17);
  std::vector<float> want3(24);
  for (int q = 0; q < 24; ++q) {
    // Recovers the channel from the flat index: element 17 gives 17 / 4 = 4 and 4 % 3 = 1, which
    // is channel 1 of the second batch entry.
    const int c = (q / 4) % 3;
    want3[q] = g3[c] * (x[q] - mean[c]) / std::sqrt(var[c] + 1e-3f) + b3[c];
  }
  got = runOp("batch_norm", {{"x", "fp32", s, x}}, [&](MilBuilder& b) {
    return Args{{"beta", b.constant("be", "fp32", {3}, toDouble(b3))}, {"epsilon", b.constFloat("eps", 1e-3)},
                {"gamma", b.constant("ga", "fp32", {3}, toDouble(g3))}, {"mean", b.constant("mu", "fp32", {3}, toDouble(mean))},
                {"variance", b.constant("va", "fp32", {3}, toDouble(var))}, {"x", "x"}};
  }, {{"fp32", s, "y"}});
  expectNear(got[0], want3, 1e-4f, "batch_norm");

  std::vector<float> want4(24);
  // Each channel of each batch entry is normalized over its own 4 values. With no arguments but
  // the input, this relies on the op's default epsilon being 1e-5.
  for (int r = 0; r < 6; ++r) {
    float mu = 0, v = 0;
    for (int k = 0; k < 4; ++k) mu += x[r * 4 + k] / 4;
    for (int k = 0; k < 4; ++k) v += (x[r * 4 + k] - mu) * (x[r * 4 + k] - mu) / 4;
    for (int k = 0; k < 4; ++k) want4[r * 4 + k] = (x[r * 4 + k] - mu) / std::sqrt(v + 1e-5f);
  }
  got = runOp("instance_norm", {{"x", "fp32", s, x}}, [](MilBuilder&) { return Args{{"x", "x"}}; }, {{"fp32", s, "y"}});
  expectNear(got[0], want4, 1e-4f, "instance_norm");
  // One norm is taken over all 24 values, not one per row, and the default epsilon expected here
  // is 1e-6.
  float sq = 0;
  for (float v : x) sq += v * v;
  std::vector<float> want5;
  for (float v : x) want5.push_back(v / std::sqrt(sq + 1e-6f));
  got = runOp("l2_norm", {{"x", "fp32", s, x}}, [](MilBuilder&) { return Args{{"x", "x"}}; }, {{"fp32", s, "y"}});
  expectNear(got[0], want5, 1e-5f, "l2_norm");
}

// Inputs lie between 0.1 and 2, so the sums are positive and the logarithm of a sum is defined.
TEST(LinearConvOpsTest, ReductionsOverAxes) {
  const Shape s = {2, 3, 4};
  const auto x = randomValues(24, 21, 0.1f, 2.0f);
  // Pairs an op with a function that reduces one group of gathered values, so a further reduction
  // needs just a new row in the table.
  struct Red {
    const char* op;
    std::function<float(const std::vector<float>&)> f;
  };
  const std::vector<Red> reds = {
      {"reduce_sum", [](const std::vector<float>& v) { float a = 0; for (float e : v) a += e; return a; }},
      {"reduce_mean", [](const std::vector<float>& v) { float a = 0; for (float e : v) a += e; return a / v.size(); }},
      {"reduce_max", [](const std::vector<float>& v) { return *std::max_element(v.begin(), v.end()); }},
      {"reduce_min", [](const std::vector<float>& v) { return *std::min_element(v.begin(), v.end()); }},
      {"reduce_prod", [](const std::vector<float>& v) { float a = 1; for (float e : v) a *= e; return a; }},
      {"reduce_sum_square", [](const std::vector<float>& v) { float a = 0; for (float e : v) a += e * e; return a; }},
      {"reduce_l1_norm", [](const std::vector<float>& v) { float a = 0; for (float e : v) a += std::fabs(e); return a; }},
      {"reduce_l2_norm", [](const std::vector<float>& v) { float a = 0; for (float e : v) a += e * e; return std::sqrt(a); }},
      {"reduce_log_sum", [](const std::vector<float>& v) { float a = 0; for (float e : v) a += e; return std::log(a); }},
      {"reduce_log_sum_exp", [](const std::vector<float>& v) { float a = 0; for (float e : v) a += std::exp(e); return std::log(a); }},
  };
  // `keep` affects only the declared output shape; the values and their order are the same either
  // way.
  struct AxesCase {
    std::vector<std::int64_t> axes;
    bool keep;
    Shape out;
  } axesCases[] = {{{1}, false, {2, 4}}, {{0, 2}, true, {1, 3, 1}}, {{-1}, true, {2, 3, 1}}};
  for (const auto& r : reds)
    for (const auto& ac : axesCases) {
      // Marks the reduced axes, with negative ones counted from the end: -1 becomes 2.
      std::vector<bool> red(3, false);
      for (auto a : ac.axes) red[a < 0 ? a + 3 : a] = true;
      std::vector<float> want;
      // Visits the output positions in row-major order, with a reduced axis shrunk to one step.
      // Axes {1} leave 2 * 4 = 8 outputs of 3 values each.
      for (int i = 0; i < (red[0] ? 1 : 2); ++i)
        for (int j = 0; j < (red[1] ? 1 : 3); ++j)
          for (int k = 0; k < (red[2] ? 1 : 4); ++k) {
            std::vector<float> v;
            // Scans the whole input and keeps what falls on this output position; a reduced axis
            // matches at any coordinate. For axes {0, 2} and j = 1 that is elements 4 to 7 and 16
            // to 19.
            for (int a = 0; a < 2; ++a)
              for (int b = 0; b < 3; ++b)
                for (int c = 0; c < 4; ++c)
                  if ((red[0] || a == i) && (red[1] || b == j) && (red[2] || c == k)) v.push_back(x[a * 12 + b * 4 + c]);
            want.push_back(r.f(v));
          }
      auto got = runOp(r.op, {{"x", "fp32", s, x}}, [&](MilBuilder& b) {
        return Args{{"axes", b.constInts("ax", ac.axes)}, {"keep_dims", b.constBool("kd", ac.keep)}, {"x", "x"}};
      }, {{"fp32", ac.out, "y"}});
      expectNear(got[0], want, 1e-4f, r.op);
    }
  // Ties are placed on purpose. As rows {1, 5, 2, 5} and {0, -1, 3, 3}, the maxima occur twice and
  // the first position must win, giving 1 and 2. Down the columns the minima lie in rows 1, 1, 0
  // and 1.
  const std::vector<float> v = {1, 5, 2, 5, 0, -1, 3, 3};
  auto am = runOp("reduce_argmax", {{"x", "fp32", {2, 4}, v}}, [](MilBuilder& b) { return Args{{"axis", b.constInt("ax", 1)}, {"x", "x"}}; },
                  {{"int32", {2}, "y"}});
  EXPECT_EQ(am[0], (std::vector<float>{1, 2}));
  auto an = runOp("reduce_argmin", {{"x", "fp32", {2, 4}, v}},
                  [](MilBuilder& b) { return Args{{"axis", b.constInt("ax", 0)}, {"keep_dims", b.constBool("kd", true)}, {"x", "x"}}; },
                  {{"int32", {1, 4}, "y"}});
  EXPECT_EQ(an[0], (std::vector<float>{1, 1, 0, 1}));
}

// Along a contiguous last axis: the first position of the extreme, where a NaN never wins unless
// it comes first, and -0 ties with 0; rows of every length around the vector widths.
TEST(LinearConvOpsTest, ArgExtremesOfContiguousRowsKeepTheFirstPositionAndSkipNaN) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  // Hand-picked ties, infinities and NaN positions. For {1, NaN, 2} the maximum is at 2 and the
  // minimum at 0; for {NaN, 1, 2} both answers are 0.
  std::vector<std::vector<float>> rows = {{nan, 1, 2}, {1, nan, 2}, {-0.f, 0.f}, {0.f, -0.f}, {3, 3, 3},
                                          {-inf, -inf}, {inf, 1, inf}, {1, 2, nan, 5, 5, 4}, {nan, nan}};
  std::mt19937 random(7);
  // Adds two rows per length, one plain and one with a NaN at a random position. Values are whole
  // numbers from -2 to 2, so longer rows are full of ties and a wrong choice among equals shows
  // up.
  for (int n = 1; n <= 40; ++n) {
    std::vector<float> row(n);
    for (auto& x : row) x = static_cast<float>(random() % 5) - 2;
    rows.push_back(row);
    row[random() % n] = nan;
    rows.push_back(row);
  }
  for (bool max : {true, false})
    for (const auto& row : rows) {
      // Strict comparisons give the rules by themselves: an equal value does not replace the
      // current best, and any comparison with NaN is false. So a later NaN is passed over, and a
      // leading one is not displaced.
      std::size_t best = 0;
      for (std::size_t k = 1; k < row.size(); ++k)
        if (max ? row[k] > row[best] : row[k] < row[best]) best = k;
      const auto n = static_cast<std::int64_t>(row.size());
      // The [1, n] shape makes the reduced axis the contiguous one. The int32 index is read back
      // as a float, exact for lengths this small.
      auto got = runOp(max ? "reduce_argmax" : "reduce_argmin", {{"x", "fp32", {1, n}, row}},
                       [](MilBuilder& b) { return Args{{"axis", b.constInt("ax", -1)}, {"x", "x"}}; },
                       {{"int32", {1}, "y"}});
      EXPECT_EQ(got[0], (std::vector<float>{static_cast<float>(best)})) << (max ? "max" : "min") << " of " << n;
    }
}

// A flexible length: the form of each convolution is chosen when the program is planned (the
// length unknown then) and holds at every length a prediction brings, long or of a few positions.
TEST(LinearConvOpsTest, ConvOfAFlexibleLengthKeepsItsPlannedForm) {
  // A pointwise kernel and one of 3 taps, each with its own model that is then kept for all the
  // lengths.
  for (const std::int64_t kernel : {1, 3}) {
    const std::int64_t cin = 12, cout = 8;
    MilBuilder b;
    b.input("x", "fp32", {1, cin, -1});
    const auto w = randomValues(static_cast<std::size_t>(cout * cin * kernel), 8);
    b.op("conv", {{"fp32", {1, cout, -1}, "y"}},
         {{"pad_type", b.constString("pt", "valid")}, {"strides", b.constInts("st", {1})},
          {"weight", b.constant("w", "fp32", {cout, cin, kernel}, toDouble(w))}, {"x", "x"}});
    b.output("y");
    coreml::tools::SaveOptions options;
    // The lower bound of 3 is the largest kernel, so an unpadded convolution has at least one
    // output position. The 12 repeats `cin` and must change with it.
    options.inputSchemaExtras["x"] = {{"shapeRange", "[[1, 1], [12, 12], [3, 4000]]"}};
    orvek::testing::TempDir dir;
    const auto model = build(b, dir, "Model.mlmodelc", options);
    // The lengths go from long to a few positions and back to longer, all through one model. With
    // 3 taps, length 4 leaves 2 output positions.
    for (const std::int64_t length : {300, 4, 2000}) {
      // Describes the same convolution to the reference. Groups and dilations of 1 are written out
      // here but left to their defaults in the program.
      const ConvCase c{{1, cin, length}, cout, 1, {kernel}, {1}, {1}, "valid", {}, false};
      const auto x = randomValues(static_cast<std::size_t>(cin * length), 7);
      Shape os;
      const auto want = convReference(c, x, w, {}, os);
      expectNear(values(*predictOne(*model, {{"x", array(c.x, x)}}, "y")), want, 1e-5f,
                 "kernel " + std::to_string(kernel) + " length " + std::to_string(length));
    }
  }
}
