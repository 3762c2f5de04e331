// Operations against naive double-precision loops, over tables of shapes, dtypes and layouts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <numeric>
#include <random>

#include "platform/mlx/Grad.h"
#include "platform/mlx/MLX.h"
#include "platform/mlx/kernels/Elementwise.h"
#include "platform/testing/ExpectThrow.h"

namespace {

using mx::Array;
using mx::Shape;

// Uniform values between -2 and 2. The same seed gives the same values again, so a failing case
// can be repeated.
std::vector<float> randomValues(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> d(-2.0f, 2.0f);
  std::vector<float> v(n);
  for (auto& x : v) x = d(gen);
  return v;
}

// An empty shape leaves n at 1, which makes a 0-d array, and a zero axis makes n 0. Casting these
// small values to an integer type leaves very few distinct ones, so integer cases scale them
// first.
Array randomArray(const Shape& shape, unsigned seed, mx::Dtype dtype = mx::float32) {
  std::size_t n = 1;
  for (int d : shape) n *= d;
  return mx::astype(Array(randomValues(n, seed), shape), dtype);
}

// Element of a row-major array by multi-index, with broadcasting of size-1 axes.
double at(const std::vector<double>& v, const Shape& shape, const std::vector<int>& idx) {
  // For shape {3,1} and index {1,2,4}, lead is 1, the first axis takes 2 and the size-1 axis takes
  // 0, so the offset is 2*1+0 = 2. A 0-d shape skips the loop and reads element 0. The index must
  // have at least as many axes as the shape.
  std::size_t off = 0;
  int lead = static_cast<int>(idx.size() - shape.size());
  for (std::size_t i = 0; i < shape.size(); ++i) {
    int k = shape[i] == 1 ? 0 : idx[i + lead];
    off = off * shape[i] + k;
  }
  return v[off];
}

// The inverse of a row-major offset, peeling off the last axis first: flat 7 in {2,4} gives 7 % 4
// = 3, then 7 / 4 = 1, so {1,3}. An axis of size 0 would divide by zero, so callers loop over zero
// elements in that case.
std::vector<int> unravel(std::size_t flat, const Shape& shape) {
  std::vector<int> idx(shape.size());
  for (int i = static_cast<int>(shape.size()) - 1; i >= 0; --i) {
    idx[i] = static_cast<int>(flat % shape[i]);
    flat /= shape[i];
  }
  return idx;
}

// The bound is absolute near zero and relative for large values: with tol 1e-2, a wanted 9 allows
// 0.1. A tol of 0 demands equality. A failed ASSERT leaves this helper, not the test that called
// it.
void expectNear(const std::vector<double>& got, const std::vector<double>& want, double tol) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    ASSERT_NEAR(got[i], want[i], tol * (1 + std::fabs(want[i]))) << "at " << i;
  }
}

TEST(DtypeTest, PromotionFollowsMlxLattice) {
  using namespace mx;
  struct Case {
    Dtype a, b, want;
  };
  // Where no integer type of the table holds both operands the result widens, as uint32 with int32
  // does to int64, and uint64 with a signed type goes to float32. An integer paired with a float
  // type takes that float type, however narrow.
  const Case cases[] = {
      {float16, bfloat16, float32}, {uint8, int8, int16},      {uint32, int32, int64},
      {uint64, int8, float32},      {int64, float16, float16}, {bool_, uint8, uint8},
      {int32, bfloat16, bfloat16},  {uint16, int16, int32},    {float32, complex64, complex64},
  };
  for (auto c : cases) {
    EXPECT_EQ(promoteTypes(c.a, c.b), c.want) << toString(c.a) << "+" << toString(c.b);
    // The table lists each pair once, so the swapped call checks that operand order does not
    // matter.
    EXPECT_EQ(promoteTypes(c.b, c.a), c.want);
  }
}

TEST(DtypeTest, HostScalarsAreWeak) {
  // A host scalar adopts the array's dtype unless it is of a higher kind: 0.5 keeps float16, but
  // 1.5 lifts int32 to float32 and 1 lifts bool to int32.
  Array h = mx::ones({2}, mx::float16);
  EXPECT_EQ((h * 0.5).dtype(), mx::float16);
  EXPECT_EQ((mx::ones({2}, mx::bfloat16) + 1).dtype(), mx::bfloat16);
  EXPECT_EQ((mx::ones({2}, mx::int32) * 1.5).dtype(), mx::float32);
  EXPECT_EQ((mx::ones({2}, mx::uint8) + 3).dtype(), mx::uint8);
  EXPECT_EQ((mx::ones({2}, mx::bool_) + 1).dtype(), mx::int32);
  // A 0-d array is strong.
  EXPECT_EQ((h + Array(1.0f)).dtype(), mx::float32);
  // Division is true division, so two integer operands still give a float result.
  EXPECT_EQ(mx::divide(mx::ones({2}, mx::int32), 2).dtype(), mx::float32);
  EXPECT_EQ(mx::where(mx::ones({2}, mx::bool_), h, 0.0).dtype(), mx::float16);
}

TEST(DtypeTest, HalfConversionsRoundToNearestEven) {
  EXPECT_EQ(mx::bfloat16_t(1.0f).bits, 0x3F80);
  EXPECT_EQ(mx::bfloat16_t(std::nanf("")).bits, 0x7FC0);
  EXPECT_EQ(mx::bfloat16_t(mx::bitsToFloat(0x3F808000u)).bits, 0x3F80);  // tie to even
  // This value is also an exact tie, between 0x3F81 and 0x3F82. Here the even neighbour lies
  // above, so the pair of checks tells ties-to-even from rounding down and from rounding up.
  EXPECT_EQ(mx::bfloat16_t(mx::bitsToFloat(0x3F818000u)).bits, 0x3F82);
  EXPECT_EQ(mx::float16_t(1.0f).bits, 0x3C00);
  EXPECT_EQ(mx::float16_t(65504.0f).bits, 0x7BFF);
  // 65520 lies midway between 65504, the largest finite float16, and 65536, so it rounds to
  // infinity.
  EXPECT_EQ(mx::float16_t(65520.0f).bits, 0x7C00);
  // This is 2^-24, the smallest float16 subnormal, so a conversion that flushed subnormals would
  // return 0.
  EXPECT_EQ(mx::float16_t(5.9604645e-8f).bits, 0x0001);
  // Patterns below 0x7C00 are the non-negative finite ones. Widening is exact, so narrowing again
  // must return the same bits; the step of 7 samples subnormals and normals alike.
  for (uint32_t b = 0; b < 0x7C00; b += 7) {
    EXPECT_EQ(mx::float16_t(mx::float16_t::toFloat(static_cast<uint16_t>(b))).bits, b);
  }
}

TEST(OpsTest, BinaryBroadcastsOverStridedViews) {
  struct Case {
    Shape a, b;
    bool transposeA;
    mx::Dtype dtype;
  };
  // Besides ordinary broadcasting, the table holds a 0-d operand and an empty one. For the empty
  // one the expected lists stay empty and only shapes and sizes are compared.
  const Case cases[] = {
      {{3, 4}, {4}, false, mx::float32},    {{2, 1, 5}, {3, 1}, false, mx::float32},
      {{4, 3}, {1, 4}, true, mx::float32},  {{7, 5}, {5, 7}, true, mx::float16},
      {{2, 3, 4}, {}, false, mx::bfloat16}, {{0, 3}, {3}, false, mx::float32},
      {{5, 6}, {5}, true, mx::int32},
  };
  unsigned seed = 1;
  for (const auto& c : cases) {
    Array a = randomArray(c.a, seed++, c.dtype);
    // Scaled by 10 before the cast so that the integers spread over about -19 to 19 instead of
    // collapsing around zero.
    if (c.dtype == mx::int32)
      a = mx::astype(mx::multiply(randomArray(c.a, seed++), 10.0), mx::int32);
    Array b = randomArray(c.b, seed++, c.dtype);
    // Transposed after the values are made, which gives a strided operand. The shape must be read
    // again afterwards, since c.a no longer describes it.
    if (c.transposeA) a = mx::transpose(a);
    Shape as = a.shape();
    auto av = a.toVector<double>(), bv = b.toVector<double>();
    Array sum = a + b, prod = mx::multiply(a, b), mx_ = mx::maximum(a, b);
    Array lt = a < b;
    Shape out = mx::broadcastShapes(as, c.b);
    ASSERT_EQ(sum.shape(), out);
    std::vector<double> ws, wp, wm, wl;
    std::size_t n = 1;
    for (int d : out) n *= d;
    for (std::size_t i = 0; i < n; ++i) {
      auto idx = unravel(i, out);
      double x = at(av, as, idx), y = at(bv, c.b, idx);
      ws.push_back(x + y);
      wp.push_back(x * y);
      wm.push_back(std::max(x, y));
      wl.push_back(x < y);
    }
    // bfloat16 keeps 8 significant bits and so rounds by up to about 0.4 percent, which the looser
    // bound allows for. The comparison results are 0 or 1 and are checked exactly.
    double tol = c.dtype == mx::float32 || c.dtype == mx::int32 ? 1e-6 : 1e-2;
    expectNear(sum.toVector<double>(), ws, tol);
    expectNear(prod.toVector<double>(), wp, tol);
    expectNear(mx_.toVector<double>(), wm, tol);
    expectNear(lt.toVector<double>(), wl, 0);
  }
}

TEST(OpsTest, LargeElementwiseOpsSplitAcrossThreads) {
  // Big enough to be split among workers; transposed and broadcast operands.
  Array a = mx::transpose(randomArray({300, 700}, 3));  // [700, 300]
  Array b = randomArray({300}, 4);
  // The false branch passes through float16 while the true branch stays float32, so the result is
  // float32 but its non-positive entries carry float16 rounding. The expected value repeats that
  // rounding.
  Array c =
      mx::where(mx::greater(a, 0.0), mx::add(a, b), mx::astype(mx::multiply(a, 2), mx::float16));
  auto av = a.toVector<float>(), bv = b.toVector<float>(), cv = c.toVector<float>();
  // 97 shares no factor with the row length of 300, so the samples visit every column rather than
  // the same few.
  for (std::size_t i = 0; i < av.size(); i += 97) {
    float x = av[i], y = bv[i % 300];
    float want = x > 0 ? x + y : static_cast<float>(mx::float16_t(x * 2));
    ASSERT_NEAR(cv[i], want, 1e-5) << i;
  }
}

TEST(OpsTest, IntegerDivisionAndRemainderFollowMlx) {
  Array a({-7, 7, -7, 7});
  Array b({2, 2, -2, -2});
  // The quotient truncates towards zero (-7 / 2 gives -3, not -4), while the remainder takes the
  // divisor's sign (-7 by 2 gives 1). The two therefore do not recombine: -3 * 2 + 1 is -5.
  EXPECT_EQ(mx::floorDivide(a, b).toVector<int>(), (std::vector<int>{-3, 3, 3, -3}));
  EXPECT_EQ(mx::remainder(a, b).toVector<int>(), (std::vector<int>{1, 1, -1, -1}));
  Array f({-7.0f, 7.0f});
  EXPECT_EQ(mx::remainder(f, Array({2.0f, -2.0f})).toVector<float>(),
            (std::vector<float>{1.0f, -1.0f}));
}

TEST(OpsTest, ReductionsMatchNaiveLoops) {
  Array a = mx::transpose(randomArray({4, 3, 5}, 11), {2, 0, 1});  // [5, 4, 3], strided
  auto v = a.toVector<double>();
  Shape s = a.shape();
  // sum over axes {0, 2}, keepdims
  Array r = mx::sum(a, std::vector<int>{0, 2}, true);
  ASSERT_EQ(r.shape(), (Shape{1, 4, 1}));
  // The maxima start far below any input value, which lies between -2 and 2, so the first element
  // compared always replaces the start.
  std::vector<double> want(4, 0.0), wmax(4, -1e9);
  for (std::size_t i = 0; i < v.size(); ++i) {
    // Axis 1 is the one kept, so its index selects the running sum and maximum to update.
    auto idx = unravel(i, s);
    want[idx[1]] += v[i];
    wmax[idx[1]] = std::max(wmax[idx[1]], v[i]);
  }
  expectNear(r.toVector<double>(), want, 1e-5);
  expectNear(mx::max(a, std::vector<int>{0, 2}).toVector<double>(), wmax, 0);
  // Each kept position collects 5 * 3 = 15 elements, which turns the sums into the expected means.
  for (auto& w : want) w /= 15.0;
  expectNear(mx::mean(a, std::vector<int>{0, 2}).toVector<double>(), want, 1e-5);
  EXPECT_NEAR(mx::sum(a).item<double>(), std::accumulate(v.begin(), v.end(), 0.0), 1e-4);
  EXPECT_EQ(mx::sum(mx::ones({3}, mx::bool_)).dtype(), mx::int32);
  // The value 3 occurs at positions 1 and 2; the first one must be reported.
  EXPECT_EQ(mx::argmax(Array({1.0f, 3.0f, 3.0f, 2.0f})).item<uint32_t>(), 1u);
  EXPECT_EQ(mx::argmax(Array({1.0f, 3.0f, 3.0f, 2.0f})).dtype(), mx::uint32);
  // Shifting by the maximum would compute -inf minus -inf, a NaN, so this case checks that the
  // result is still -inf.
  Array lse = mx::logsumexp(Array({-INFINITY, -INFINITY}));
  EXPECT_TRUE(std::isinf(lse.item<float>()) && lse.item<float>() < 0);
  EXPECT_NEAR(mx::logsumexp(Array({1.0f, 2.0f, 3.0f})).item<float>(),
              std::log(std::exp(1.0) + std::exp(2.0) + std::exp(3.0)), 1e-5);
  // The mean is 2.5 and the squared distances add up to 5. Dividing by 4 gives 1.25; dividing by 3
  // would give 1.67.
  EXPECT_NEAR(mx::var(Array({1.0f, 2.0f, 3.0f, 4.0f})).item<float>(), 1.25f, 1e-6);
}

// A row long enough to be scanned in parallel parts: the answer must be the serial running
// comparison's (first of equal maxima, unordered values skipped, a leading NaN wins).
TEST(OpsTest, ArgReduceOfALongRowMatchesTheSerialScan) {
  const std::size_t n = 151936;
  struct Case {
    const char* name;
    std::vector<std::pair<std::size_t, float>> sets;  // on a row of small values
  };
  // The positions matter: 16384, and the span 32768 to 49152 filled below, lie on multiples of
  // 16384, which the case names treat as the start of a part.
  const Case cases[] = {
      {"maximum in a late part", {{140000, 9.0f}}},
      {"tie across parts keeps the first", {{20000, 9.0f}, {100000, 9.0f}}},
      {"NaN opens a part", {{16384, NAN}, {16390, 9.0f}}},
      {"whole part of NaN", {{0, 1.0f}}},
      {"leading NaN", {{0, NAN}, {5000, 9.0f}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> v(n);
    // The values run through 0 to 0.999 and repeat every 1000 elements, so the minimum occurs many
    // times and argmin has to return the first one, in whichever part it lies.
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<float>((i * 7919) % 1000) * 1e-3f;
    if (std::string(c.name) == "whole part of NaN") {
      std::fill(v.begin() + 32768, v.begin() + 49152, NAN);
      // The largest value sits at 60000, after the NaN span, so an answer that gets stuck on the
      // NaN part misses it.
      v[40000 + 20000] = 5.0f;
    }
    for (auto [i, x] : c.sets) v[i] = x;
    for (bool isMax : {true, false}) {
      std::size_t best = 0;
      float bv = v[0];
      for (std::size_t i = 1; i < n; ++i) {
        // The strict comparison keeps the first of equal values and is false whenever a NaN takes
        // part. A NaN later in the row is thus skipped, while one at position 0 is never replaced
        // and wins.
        if (isMax ? v[i] > bv : v[i] < bv) {
          bv = v[i];
          best = i;
        }
      }
      Array a(v, {1, static_cast<int>(n)});
      Array r = isMax ? mx::argmax(a, -1) : mx::argmin(a, -1);
      EXPECT_EQ(r.item<uint32_t>(), best) << (isMax ? "argmax" : "argmin");
    }
  }
}

TEST(OpsTest, SoftmaxDefaultsToAllAxesAndIsPreciseOnRequest) {
  Array a = randomArray({2, 3}, 5);
  auto v = a.toVector<double>();
  double m = *std::max_element(v.begin(), v.end()), s = 0;
  // Subtracting the maximum keeps the largest exponent at 0, so nothing overflows, and the common
  // factor cancels in the division. All six elements share one sum because the default covers all
  // axes.
  for (double x : v) s += std::exp(x - m);
  std::vector<double> want;
  for (double x : v) want.push_back(std::exp(x - m) / s);
  expectNear(mx::softmax(a).toVector<double>(), want, 1e-6);
  Array rows = mx::softmax(a, 0);
  auto r = rows.toVector<double>();
  // Along axis 0 each column sums to 1: elements j and j + 3 are the two rows of column j.
  for (int j = 0; j < 3; ++j) EXPECT_NEAR(r[j] + r[3 + j], 1.0, 1e-6);
  Array h = mx::softmax(mx::astype(a, mx::float16), -1, true);
  EXPECT_EQ(h.dtype(), mx::float16);
  auto hv = h.toVector<double>();
  EXPECT_NEAR(hv[0] + hv[1] + hv[2], 1.0, 2e-3);
}

TEST(OpsTest, MatmulBroadcastsBatchesAndHandlesTransposedViews) {
  struct Case {
    Shape a, b;
    bool transposeB;
    mx::Dtype dtype;
  };
  const Case cases[] = {
      {{3, 5}, {5, 4}, false, mx::float32},      {{2, 3, 5}, {5, 4}, false, mx::float32},
      {{1, 3, 5}, {2, 4, 5}, true, mx::float32}, {{4, 6}, {3, 6}, true, mx::float16},
      {{5}, {5, 2}, false, mx::bfloat16},        {{2, 1, 1, 7}, {3, 7, 2}, false, mx::float32},
      // Converted operands of earlier, larger products are reused: smaller ones must not
      // read what those left behind.
      {{1, 40}, {8, 40}, true, mx::bfloat16},    {{2, 3, 16}, {2, 5, 16}, true, mx::bfloat16},
      {{3, 6}, {6, 2}, false, mx::bfloat16},
  };
  unsigned seed = 20;
  for (const auto& c : cases) {
    Array a = randomArray(c.a, seed++, c.dtype);
    Array b = randomArray(c.b, seed++, c.dtype);
    // Swapping the last two axes gives the product a strided right operand: {2,4,5} becomes
    // {2,5,4}, which fits a left operand with 5 columns.
    if (c.transposeB) b = mx::swapaxes(b, -1, -2);
    Array p = mx::matmul(a, b);
    // The loops below need a row and a column axis, so a vector becomes one row. The product
    // itself lacks that axis, which does not matter because the values are compared as a flat
    // list.
    Array a2 = a.ndim() == 1 ? mx::reshape(a, {1, a.shape(0)}) : a;
    Shape as = a2.shape(), bs = b.shape();
    auto av = mx::contiguous(a2).toVector<double>(), bv = mx::contiguous(b).toVector<double>();
    int m = as[as.size() - 2], k = as.back(), n = bs.back();
    Shape ba(as.begin(), as.end() - 2), bb(bs.begin(), bs.end() - 2);
    Shape batch = mx::broadcastShapes(ba, bb);
    std::size_t nb = 1;
    for (int d : batch) nb *= d;
    std::vector<double> want;
    for (std::size_t bi = 0; bi < nb; ++bi) {
      auto bidx = unravel(bi, batch);
      for (int i = 0; i < m; ++i) {
        for (int j = 0; j < n; ++j) {
          double acc = 0;
          for (int e = 0; e < k; ++e) {
            // The full batch index is used for both operands. at() drops leading axes an operand
            // lacks and reads index 0 on its size-1 axes, so the loop needs no broadcasting of its
            // own.
            auto ia = bidx;
            ia.push_back(i);
            ia.push_back(e);
            auto ib = bidx;
            ib.push_back(e);
            ib.push_back(j);
            acc += at(av, as, ia) * at(bv, bs, ib);
          }
          want.push_back(acc);
        }
      }
    }
    double tol = c.dtype == mx::float32 ? 1e-5 : 2e-2;
    expectNear(p.toVector<double>(), want, tol);
  }
  // Nothing is evaluated inside the lambda, so the shapes must already be checked when the product
  // is built.
  orvek::testing::expectThrowWhat<mx::Error>(
      [] {
        mx::matmul(mx::ones({2, 3}), mx::ones({2, 3}));
      },
      "[matmul] Last dimension of first input with shape (2,3) must match second to last dimension "
      "of second input with shape (2,3).");
  orvek::testing::expectThrowWhat<mx::Error>(
      [] { mx::matmul(mx::ones({2}, mx::int32), mx::ones({2}, mx::int32)); },
      "[matmul] Only real floating point types are supported but int32 and int32 were provided "
      "which results in int32, which is not a real floating point type.");
}

// A cache write: one position of every head, rows far apart in the target, from a dense
// update, from rows of a wider array, and from a transposed view; for each element width, into
// a target the node owns (written in place) and into one held elsewhere (left as it was).
TEST(OpsTest, SliceUpdateOfOneRowPerHeadWritesExactlyThoseRows) {
  const int heads = 3, length = 5, d = 70;
  struct Source {
    const char* what;
    std::function<Array(mx::Dtype)> make;
  };
  // Small whole numbers, exact in every type below; the update's differ from the target's.
  auto values = [&](mx::Dtype t) {
    // The update holds 100 to 149 and the target 0 to 96, so the ranges never overlap and a row
    // that was missed or misplaced is visible. Both fit uint8, and bfloat16 represents whole
    // numbers up to 256 exactly.
    return mx::astype(mx::add(mx::remainder(mx::arange(0, heads * d, 1, mx::float32), Array(50.0f)), Array(100.0f)), t);
  };
  const Source sources[] = {
      {"dense", [&](mx::Dtype t) { return mx::reshape(values(t), {1, heads, 1, d}); }},
      {"rows of a wider array",
       [&](mx::Dtype t) {
         // Each row is 70 wanted values followed by 9 zeros, so the slice has rows 79 elements
         // apart. A copy that assumed dense rows would pull zeros into the result from the second
         // head on.
         Array wide = mx::concatenate({mx::reshape(values(t), {1, heads, 1, d}), mx::zeros({1, heads, 1, 9}, t)}, 3);
         return mx::slice(wide, {0, 0, 0, 0}, {1, heads, 1, d});
       }},
      {"transposed heads", [&](mx::Dtype t) { return mx::transpose(mx::reshape(values(t), {1, 1, heads, d}), {0, 2, 1, 3}); }},
  };
  // One type for each element width: 1, 2, 4 and 8 bytes.
  for (mx::Dtype t : {mx::uint8, mx::bfloat16, mx::float32, mx::int64}) {
    for (const auto& src : sources) {
      for (bool held : {false, true}) {
        for (int at : {0, 3}) {
          SCOPED_TRACE(mx::toString(t) + " " + src.what + (held ? " held" : " owned") + " at " + std::to_string(at));
          Array cache = mx::astype(mx::remainder(mx::arange(0, heads * length * d, 1, mx::float32), Array(97.0f)), t);
          cache = mx::reshape(cache, {1, heads, length, d});
          // The target is evaluated first so that the update meets a finished buffer, and its
          // values are saved before anything can write into it.
          mx::eval(cache);
          const std::vector<double> before = mx::astype(cache, mx::float64).toVector<double>();
          Array update = src.make(t);
          mx::eval(update);
          std::vector<double> want = before;
          const std::vector<double> rows = mx::astype(update, mx::float64).toVector<double>();
          for (int h = 0; h < heads; ++h) {
            // The target's flat index skips whole heads: for h = 1 and at = 3 the row starts at (1
            // * 5 + 3) * 70 = 560, while the update's row starts at 70.
            for (int i = 0; i < d; ++i) want[(h * length + at) * d + i] = rows[h * d + i];
          }
          Array out = mx::sliceUpdate(cache, update, {0, 0, at, 0}, {1, heads, at + 1, d});
          // This must come after the node is built and before the next line evaluates it. Earlier
          // there would be no target to update, and later the buffer would still have a second
          // holder during the write.
          if (!held) cache = Array(0.0f);  // the node holds the target alone
          EXPECT_EQ(mx::astype(out, mx::float64).toVector<double>(), want);
          // With a second holder the write must go to a copy, so the target still has to read as
          // before. In the owned case it was replaced above and there is nothing to compare.
          if (held) {
            EXPECT_EQ(mx::astype(cache, mx::float64).toVector<double>(), before);
          }
        }
      }
    }
  }
}

TEST(OpsTest, SlicingJoiningAndPadding) {
  Array a = mx::reshape(mx::arange(0, 24, 1, mx::int32), {4, 6});
  // The start -1 means column 5, and the negative step walks down to but not including column 1.
  // Row 1 gives 6 + 5 = 11 and 9; row 3 gives 23 and 21.
  Array s = mx::slice(a, {1, -1}, {4, 1}, {2, -2});  // rows 1,3; cols 5,3
  EXPECT_EQ(s.shape(), (Shape{2, 2}));
  EXPECT_EQ(s.toVector<int>(), (std::vector<int>{11, 9, 23, 21}));
  // A slice that covers the whole array adds no node: the result shares the source's descriptor.
  EXPECT_EQ(mx::slice(a, {0, 0}, {4, 6}).descPtr(), a.descPtr());
  // The start lies beyond the 4 rows, which gives an empty result rather than an error.
  EXPECT_EQ(mx::slice(a, {5, 0}, {9, 6}).shape(), (Shape{0, 6}));
  // The two values broadcast over both rows of the target region, so flat positions 4 and 10
  // receive -1 and positions 5 and 11 receive -2.
  Array u = mx::sliceUpdate(a, Array({-1, -2}), {0, 4}, {2, 6}, {1, 1});
  auto uv = u.toVector<int>();
  EXPECT_EQ(uv[4], -1);
  EXPECT_EQ(uv[11], -2);
  EXPECT_EQ(uv[10], -1);
  EXPECT_EQ(a.toVector<int>()[4], 4);  // the source is unchanged
  auto parts = mx::split(a, 3, 1);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[1].toVector<int>(), (std::vector<int>{2, 3, 8, 9, 14, 15, 20, 21}));
  orvek::testing::expectThrowWhat<mx::Error>(
      [&] { mx::split(a, 4, 1); },
      "[split] Array split does not result in sub arrays with equal size.");
  // The numbers are cut positions, not sizes: rows before 1, rows 1 up to 10, and the rest. The
  // cut at 10 lies past the 4 rows, so the last piece is empty.
  auto uneven = mx::split(a, Shape{1, 10}, 0);
  EXPECT_EQ(uneven[0].shape(), (Shape{1, 6}));
  EXPECT_EQ(uneven[2].shape(), (Shape{0, 6}));
  // The pieces differ in dtype as well as in origin: int32 joined with float32 must come out as
  // float32.
  Array c = mx::concatenate(
      {mx::transpose(parts[0]), mx::astype(mx::transpose(parts[2]), mx::float32)}, 0);
  EXPECT_EQ(c.dtype(), mx::float32);
  EXPECT_EQ(c.toVector<int>(),
            (std::vector<int>{0, 6, 12, 18, 1, 7, 13, 19, 4, 10, 16, 22, 5, 11, 17, 23}));
  EXPECT_EQ(mx::stack({Array({1, 2}), Array({3, 4})}, 1).toVector<int>(),
            (std::vector<int>{1, 3, 2, 4}));
  Array p = mx::pad(Array({1, 2}), {{1, 2}}, 9);
  EXPECT_EQ(p.toVector<int>(), (std::vector<int>{9, 1, 2, 9, 9}));
  EXPECT_EQ(mx::pad(Array({1, 2}), {{2, 1}}, 0, "edge").toVector<int>(),
            (std::vector<int>{1, 1, 1, 2, 2}));
  EXPECT_EQ(mx::repeat(Array({1, 2}), 2, 0).toVector<int>(), (std::vector<int>{1, 1, 2, 2}));
  EXPECT_EQ(mx::tile(Array({1, 2}), {2}).toVector<int>(), (std::vector<int>{1, 2, 1, 2}));
  // Reshaping a transposed view copies; reshaping a contiguous one is a view.
  Array t = mx::reshape(mx::transpose(a), {24});
  // The second element of the transposed array is row 1, column 0 of the source, which is 6. A
  // reshape that ignored the strides would give 1.
  EXPECT_EQ(t.toVector<int>()[1], 6);
  Array r = mx::reshape(a, {2, 12});
  EXPECT_EQ(r.bufferId(), a.bufferId());
  // The start index is itself an array and applies to axis 0; row 2 begins with 2 * 6 = 12.
  Array dyn = mx::sliceDynamic(a, Array({2}), {0}, {2, 6});
  EXPECT_EQ(dyn.toVector<int>()[0], 12);
  Array dyu = mx::sliceUpdateDynamic(a, mx::zeros({1, 6}, mx::int32), Array({3}), {0});
  EXPECT_EQ(dyu.toVector<int>()[18], 0);
}

TEST(OpsTest, GatherAndScatter) {
  Array a = mx::reshape(mx::arange(0, 12, 1, mx::int32), {3, 4});
  EXPECT_EQ(mx::take(a, Array({2, -1, 0}), 0).shape(), (Shape{3, 4}));
  // The index -1 counts from the end and picks row 2, so the second row taken starts with 8.
  EXPECT_EQ(mx::take(a, Array({2, -1, 0}), 0).toVector<int>()[4], 8);
  EXPECT_EQ(mx::take(a, Array({1, 3}), 1).toVector<int>(), (std::vector<int>{1, 3, 5, 7, 9, 11}));
  // Without an axis the indices address the flattened array.
  EXPECT_EQ(mx::take(a, Array({5, 11})).toVector<int>(), (std::vector<int>{5, 11}));
  // One column for each row: row 0 takes column 3, row 1 column 0 and row 2 column 1, which are
  // flat positions 3, 4 and 9. The write below must touch the same three.
  Array idx({3u, 0u, 1u}, {3, 1});
  EXPECT_EQ(mx::takeAlongAxis(a, idx, 1).toVector<int>(), (std::vector<int>{3, 4, 9}));
  Array put = mx::putAlongAxis(a, idx, -1, 1);
  auto pv = put.toVector<int>();
  EXPECT_EQ(pv[3], -1);
  EXPECT_EQ(pv[4], -1);
  EXPECT_EQ(pv[9], -1);
  EXPECT_EQ(pv[0], 0);
  // An index past the axis never reads outside the array.
  EXPECT_EQ(mx::take(a, Array({100}), 0).toVector<int>(), (std::vector<int>{8, 9, 10, 11}));
}

TEST(OpsTest, SortingFamily) {
  // NaN sorts last. The two equal ones tell a stable argsort from an unstable one: index 2 has to
  // come before index 4.
  Array a({3.0f, NAN, 1.0f, 2.0f, 1.0f});
  auto s = mx::sort(a).toVector<float>();
  EXPECT_EQ((std::vector<float>(s.begin(), s.begin() + 4)), (std::vector<float>{1, 1, 2, 3}));
  EXPECT_TRUE(std::isnan(s[4]));
  EXPECT_EQ(mx::argsort(a).toVector<uint32_t>(), (std::vector<uint32_t>{2, 4, 3, 0, 1}));
  Array b({5.0f, 1.0f, 4.0f, 2.0f, 3.0f});
  // The k largest values may come in any order, so they are sorted before the comparison.
  auto top = mx::sort(mx::topk(b, 2)).toVector<float>();
  EXPECT_EQ(top, (std::vector<float>{4, 5}));
  auto part = mx::partition(b, 2).toVector<float>();
  // Partitioning promises only that position 2 holds what sorting would put there; the order on
  // either side is open, so nothing else is checked.
  EXPECT_EQ(part[2], 3.0f);
  // Negating turns the largest values into the smallest, so the first two entries index 5 and 4.
  // Their mutual order is open, hence the sort.
  auto ap = mx::argpartition(mx::negative(b), 1).toVector<uint32_t>();
  std::sort(ap.begin(), ap.begin() + 2);
  EXPECT_EQ((std::vector<uint32_t>(ap.begin(), ap.begin() + 2)), (std::vector<uint32_t>{0, 2}));
  Array m = mx::reshape(b, {1, 5});
  EXPECT_EQ(mx::cumsum(m, 1).toVector<float>(), (std::vector<float>{5, 6, 10, 12, 15}));
  // Reversed and exclusive: each position holds the sum of the elements after it, so the first is
  // 1 + 4 + 2 + 3 = 10 and the last is 0.
  EXPECT_EQ(mx::cumsum(m, 1, true, false).toVector<float>(), (std::vector<float>{10, 9, 5, 3, 0}));
  EXPECT_EQ(mx::cumsum(mx::ones({3}, mx::bool_), 0).dtype(), mx::int32);
}

TEST(OpsTest, ElementwiseLayoutsOfEveryFloatDtypeMatchDoubleLoops) {
  struct Case {
    Shape a, b;
    bool transposeA;
  };
  // Dense operands of odd and tiny lengths, a one-element operand on either side, a row of the
  // last axis on either side, arrays large enough to be split among workers, and transposed
  // operands, which take the strided path.
  const Case cases[] = {
      {{1}, {1}, false},          {{17}, {17}, false},     {{3, 1031}, {3, 1031}, false},
      {{1, 1, 13}, {13}, false},  {{5, 7}, {}, false},     {{}, {2, 9}, false},
      {{33}, {1}, false},         {{6, 11}, {11}, false},  {{1, 11}, {4, 6, 11}, false},
      {{300, 257}, {257}, false}, {{301, 300}, {}, false}, {{9, 5}, {5, 9}, true},
      {{40, 30}, {40}, true},
  };
  // The integer flag tells whether the operation keeps int32 and gives exact whole-number results.
  // Division has it off because dividing int32 arrays yields float32, which would fail the dtype
  // check.
  struct BinaryCase {
    const char* name;
    std::function<Array(const Array&, const Array&)> op;
    std::function<double(double, double)> want;
    bool integer;
  };
  const BinaryCase binaries[] = {
      {"add", [](auto& a, auto& b) { return mx::add(a, b); }, std::plus<double>(), true},
      {"subtract", [](auto& a, auto& b) { return mx::subtract(a, b); }, std::minus<double>(), true},
      {"multiply", [](auto& a, auto& b) { return mx::multiply(a, b); }, std::multiplies<double>(),
       true},
      {"divide", [](auto& a, auto& b) { return mx::divide(a, b); }, std::divides<double>(), false},
      {"maximum", [](auto& a, auto& b) { return mx::maximum(a, b); },
       [](double x, double y) { return std::max(x, y); }, true},
      {"minimum", [](auto& a, auto& b) { return mx::minimum(a, b); },
       [](double x, double y) { return std::min(x, y); }, true},
  };
  struct UnaryCase {
    const char* name;
    std::function<Array(const Array&)> op;
    std::function<double(double)> want;
    bool integer;
  };
  const UnaryCase unaries[] = {
      {"exp", [](auto& a) { return mx::exp(a); }, [](double x) { return std::exp(x); }, false},
      {"sigmoid", [](auto& a) { return mx::sigmoid(a); },
       [](double x) { return 1 / (1 + std::exp(-x)); }, false},
      {"tanh", [](auto& a) { return mx::tanh(a); }, [](double x) { return std::tanh(x); }, false},
      {"negative", [](auto& a) { return mx::negative(a); }, [](double x) { return -x; }, true},
      {"square", [](auto& a) { return mx::square(a); }, [](double x) { return x * x; }, true},
  };
  const mx::Dtype dtypes[] = {mx::float32, mx::float16, mx::bfloat16, mx::float64, mx::int32};
  unsigned seed = 40;
  for (mx::Dtype dtype : dtypes) {
    const bool integer = dtype == mx::int32;
    // The int32 operations have exact results, so no error is allowed there. The 1e-2 applies to
    // both 16-bit float types.
    const double tol = dtype == mx::float32   ? 1e-6
                       : dtype == mx::float64 ? 1e-12
                       : integer              ? 0
                                              : 1e-2;
    for (const auto& c : cases) {
      SCOPED_TRACE(mx::toString(dtype) + " " + ::testing::PrintToString(c.a) + " op " +
                   ::testing::PrintToString(c.b));
      // The seed advances for every operand, so each case gets its own values. Integers are scaled
      // by 20 before the cast to spread them over about -39 to 39.
      Array a = integer ? mx::astype(mx::multiply(randomArray(c.a, seed++), 20.0), mx::int32)
                        : randomArray(c.a, seed++, dtype);
      Array b = integer ? mx::astype(mx::multiply(randomArray(c.b, seed++), 20.0), mx::int32)
                        : randomArray(c.b, seed++, dtype);
      if (c.transposeA) a = mx::transpose(a);
      const Shape as = a.shape();
      const Shape out = mx::broadcastShapes(as, c.b);
      auto av = a.toVector<double>(), bv = b.toVector<double>();
      std::size_t n = 1;
      for (int d : out) n *= d;
      for (const auto& op : binaries) {
        if (integer && !op.integer) continue;
        SCOPED_TRACE(op.name);
        Array r = op.op(a, b);
        ASSERT_EQ(r.shape(), out);
        ASSERT_EQ(r.dtype(), dtype);
        std::vector<double> want(n);
        for (std::size_t i = 0; i < n; ++i) {
          auto idx = unravel(i, out);
          // The expected value is computed from operands read back after their conversion to
          // dtype, so the rounding of the inputs does not count as an error of the operation.
          want[i] = op.want(at(av, as, idx), at(bv, c.b, idx));
        }
        expectNear(r.toVector<double>(), want, tol);
      }
      for (const auto& op : unaries) {
        if (integer && !op.integer) continue;
        SCOPED_TRACE(op.name);
        Array r = op.op(a);
        ASSERT_EQ(r.dtype(), dtype);
        // Unary operations do not broadcast, so the flat orders of input and result agree and no
        // index is needed.
        std::vector<double> want(av.size());
        for (std::size_t i = 0; i < av.size(); ++i) want[i] = op.want(av[i]);
        expectNear(r.toVector<double>(), want, tol);
      }
    }
  }
}

// Distance from a float32 result to the exact value, in units of the float spacing at the
// exact value (the smallest subnormal's spacing below the normal range).
double ulpError(float got, double want) {
  // With want = 1 the spacing is 2^-23, so the next float above 1 counts as an error of 1. Below
  // the smallest normal value the spacing stays at 2^-149, and that branch also keeps a want of 0
  // away from ilogb.
  const double w = std::fabs(want);
  const double minNormal = std::numeric_limits<float>::min();
  const double spacing =
      w < minNormal ? std::ldexp(1.0, -149) : std::ldexp(1.0, std::ilogb(w) - 23);
  return std::fabs(static_cast<double>(got) - want) / spacing;
}

TEST(OpsTest, Float32ExpAndSigmoidHoldTheirErrorBoundOnEveryKernelSet) {
  constexpr float inf = std::numeric_limits<float>::infinity();
  constexpr float nan = std::numeric_limits<float>::quiet_NaN();
  // Special and extreme inputs: the overflow threshold (ln FLT_MAX = 88.7228391), the normal
  // and subnormal limits of the result (-87.3365, -103.279, -103.972), subnormal and huge
  // inputs, both infinities and NaN; then a sweep across the whole finite range of the result.
  std::vector<float> x = {0.0f,     -0.0f,      1.0f,       -1.0f,        1e-7f,       -1e-7f,
                          1e-40f,   -1e-40f,    0.5f,       -0.34657359f, 0.34657359f, 20.0f,
                          -20.0f,   88.72283f,  88.722839f, 88.72284f,    88.8f,       89.0f,
                          100.0f,   -87.33654f, -87.3366f,  -90.0f,       -100.0f,     -103.2789f,
                          -103.9f,  -103.972f,  -103.98f,   -104.0f,      -1000.0f,    3.4e38f,
                          -3.4e38f, inf,        -inf,       nan};
  // About 200,000 inputs from -106, where the result is below every subnormal, to just under 90,
  // where it has overflowed.
  for (double v = -106.0; v < 90.0; v += 0.00097) x.push_back(static_cast<float>(v));
  // The selected kernel set is state shared with the other tests, so the current choice is kept
  // and put back at the end.
  const std::string chosen = mx::kernels::expKernelIsa();
  for (const char* isa : {"generic", "avx2", "avx512"}) {
    // Selecting returns false for a set that cannot be used here, and that set is skipped.
    if (!mx::kernels::useExpKernelIsa(isa)) continue;
    SCOPED_TRACE(isa);
    Array in(x, {static_cast<int>(x.size())});
    // New nodes are built for each set. An array evaluated once keeps its values and would not run
    // the newly selected kernels.
    auto ex = mx::exp(in).toVector<float>();
    auto sig = mx::sigmoid(in).toVector<float>();
    for (std::size_t i = 0; i < x.size(); ++i) {
      const double v = x[i];
      if (std::isnan(v)) {
        EXPECT_TRUE(std::isnan(ex[i]));
        EXPECT_TRUE(std::isnan(sig[i]));
        continue;
      }
      const double e = std::exp(v);
      // The reference is computed in double, where these inputs do not overflow. Once it exceeds
      // the largest float, the result has to be infinity exactly, and an error in units of spacing
      // would mean nothing.
      if (e > std::numeric_limits<float>::max()) {
        EXPECT_EQ(ex[i], inf) << "exp(" << x[i] << ")";
      } else {
        ASSERT_LE(ulpError(ex[i], e), 2.0) << "exp(" << x[i] << ") = " << ex[i];
      }
      // Below about -88.7 the sigmoid's exp(|x|) overflows and the result is 0, while the
      // exact value is a subnormal.
      const double s = 1 / (1 + std::exp(-v));
      if (v < -88.7) {
        // Both the returned 0 and the tiny exact value lie below the smallest normal float, so an
        // absolute bound of that size is used in place of a spacing count.
        ASSERT_LE(std::fabs(sig[i] - s), std::numeric_limits<float>::min())
            << "sigmoid(" << x[i] << ")";
      } else {
        ASSERT_LE(ulpError(sig[i], s), 4.0) << "sigmoid(" << x[i] << ") = " << sig[i];
      }
    }
    // Looks an input up by equality. The value must be in the list, a NaN could never be found,
    // and 0.0f finds the first entry because -0.0f compares equal to it.
    const auto pos = [&](float v) { return std::find(x.begin(), x.end(), v) - x.begin(); };
    EXPECT_EQ(ex[pos(-inf)], 0.0f);
    EXPECT_EQ(ex[pos(-1000.0f)], 0.0f);
    EXPECT_EQ(ex[pos(0.0f)], 1.0f);
    EXPECT_EQ(sig[pos(inf)], 1.0f);
    EXPECT_EQ(sig[pos(-inf)], 0.0f);
    EXPECT_EQ(sig[pos(0.0f)], 0.5f);
  }
  mx::kernels::useExpKernelIsa(chosen);
}

// The bulk float32 <-> bfloat16 conversions (dense astype and the products' 16-bit inputs and
// outputs) against the element type, value by value, on every instruction set the processor
// has: rounding ties both ways, the carry into infinity, subnormals, both zeros, infinities and
// NaNs of every kind, random bit patterns, and every length up to 40 for the vector tails.
TEST(OpsTest, Bfloat16ConversionsMatchTheElementType) {
  // The list pins particular steps. 0x00008000 ties down to 0 and 0x00018000 ties up to 2;
  // 0x7F7FFFFF carries into infinity, while 0x7F7F7FFF stays just below the tie. 0x7F800001 and
  // 0x7F808000 are NaNs whose upper halves alone would read as infinity.
  std::vector<uint32_t> bits = {0x00000000u, 0x80000000u, 0x3F800000u, 0x3F808000u, 0x3F818000u,
                                0x3F80FFFFu, 0x3F817FFFu, 0x7F7FFFFFu, 0x7F7F7FFFu, 0xFF7FFFFFu,
                                0x00000001u, 0x00008000u, 0x00018000u, 0x807FFFFFu, 0x7F800000u,
                                0xFF800000u, 0x7F800001u, 0x7FC00000u, 0xFFC00001u, 0x7FFFFFFFu,
                                0xFF800001u, 0x7F808000u};
  std::mt19937 rng(5);
  for (int i = 0; i < 4000; ++i) bits.push_back(static_cast<uint32_t>(rng()));
  std::vector<float> x(bits.size());
  // Copying bytes keeps each pattern as it is; a numeric conversion would turn the integers into
  // other floats.
  std::memcpy(x.data(), bits.data(), bits.size() * sizeof(float));
  std::vector<uint16_t> all(65536);
  std::iota(all.begin(), all.end(), uint16_t{0});
  const std::string chosen = mx::kernels::expKernelIsa();
  for (const char* isa : {"generic", "avx2", "avx512"}) {
    if (!mx::kernels::useExpKernelIsa(isa)) continue;
    SCOPED_TRACE(isa);
    for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{8},
                          std::size_t{9}, std::size_t{15}, std::size_t{16}, std::size_t{17},
                          std::size_t{31}, std::size_t{40}, x.size()}) {
      // One extra element holds a marker. If it changes, the kernel wrote past n; for n = 0 it is
      // the only element, so nothing at all may be written.
      std::vector<uint16_t> y(n + 1, 0xABCD);
      mx::kernels::floatsToBfloat16(x.data(), y.data(), n);
      for (std::size_t i = 0; i < n; ++i) {
        ASSERT_EQ(y[i], mx::bfloat16_t(x[i]).bits) << "n " << n << " bits " << std::hex << bits[i];
      }
      EXPECT_EQ(y[n], 0xABCD) << "written past the end at n " << n;
    }
    std::vector<float> wide(all.size() + 1, 7.0f);
    // Leaving out three elements makes the count 65533, which is not a multiple of 8 or 16, so a
    // tail remains after whole vectors. The first element left out must keep its 7.
    mx::kernels::bfloat16ToFloats(all.data(), wide.data(), all.size() - 3);
    for (std::size_t i = 0; i + 3 < all.size(); ++i) {
      uint32_t got;
      std::memcpy(&got, &wide[i], sizeof got);
      // Widening only places the 16 bits in the upper half of the float, NaN payloads included.
      // The comparison is on integers because a NaN is never equal to itself.
      ASSERT_EQ(got, static_cast<uint32_t>(all[i]) << 16) << i;
    }
    EXPECT_EQ(wide[all.size() - 3], 7.0f);
    // Through the arrays: a dense astype each way keeps every bit of the element type's answer.
    Array in(x, {static_cast<int>(x.size())});
    auto narrow = mx::astype(in, mx::bfloat16);
    auto back = mx::astype(narrow, mx::float32).toVector<float>();
    for (std::size_t i = 0; i < x.size(); ++i) {
      const float want = static_cast<float>(mx::bfloat16_t(x[i]));
      // Compared as bytes so that NaNs can match and the two zeros stay distinct.
      ASSERT_EQ(std::memcmp(&back[i], &want, sizeof want), 0) << std::hex << bits[i];
    }
  }
  mx::kernels::useExpKernelIsa(chosen);
}

// The dense bfloat16 sum and product of every kernel set against the element type: pairs of
// random bit patterns and of specials (NaN, infinities, subnormals, both zeros, sums and
// products that overflow or fall below the smallest subnormal), lengths around the vector
// widths, in place, and through the ops on arrays.
TEST(OpsTest, Bfloat16AddMultiplyAndSquareRoundAsTheElementType) {
  // Every special value is paired with every other and with itself, in both orders: 16 * 16 = 256
  // pairs ahead of the 4000 random ones.
  const uint16_t special[] = {0x0000, 0x8000, 0x0001, 0x8001, 0x007F, 0x3F80, 0x3F81, 0xBF80,
                              0x7F7F, 0xFF7F, 0x7F80, 0xFF80, 0x7FC0, 0xFFC1, 0x7F81, 0x0080};
  std::vector<uint16_t> a, b;
  for (uint16_t p : special) {
    for (uint16_t q : special) {
      a.push_back(p);
      b.push_back(q);
    }
  }
  std::mt19937 rng(8);
  for (int i = 0; i < 4000; ++i) {
    a.push_back(static_cast<uint16_t>(rng()));
    b.push_back(static_cast<uint16_t>(rng()));
  }
  auto f = [](uint16_t h) { return static_cast<float>(mx::bfloat16_t::fromBits(h)); };
  const std::string chosen = mx::kernels::expKernelIsa();
  for (const char* isa : {"generic", "avx2", "avx512"}) {
    if (!mx::kernels::useExpKernelIsa(isa)) continue;
    SCOPED_TRACE(isa);
    for (bool add : {true, false}) {
      auto run = add ? mx::kernels::addBf16 : mx::kernels::multiplyBf16;
      for (std::size_t n : {std::size_t{1}, std::size_t{7}, std::size_t{8}, std::size_t{15},
                            std::size_t{17}, std::size_t{33}, a.size()}) {
        std::vector<uint16_t> z(n + 1, 0xABCD);
        run(a.data(), b.data(), z.data(), n);
        std::vector<uint16_t> inPlace(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(n));
        // The output is also the first input, so a kernel that stored a result before it had read
        // the matching inputs would spoil its own operands.
        run(inPlace.data(), b.data(), inPlace.data(), n);
        for (std::size_t i = 0; i < n; ++i) {
          // The reference operates on the widened floats and rounds to bfloat16 once at the end. A
          // kernel that rounded at another point could differ in the last bit.
          const uint16_t want = mx::bfloat16_t(add ? f(a[i]) + f(b[i]) : f(a[i]) * f(b[i])).bits;
          ASSERT_EQ(z[i], want) << (add ? "add " : "multiply ") << std::hex << a[i] << " " << b[i];
          ASSERT_EQ(inPlace[i], want) << "in place at " << i;
        }
        EXPECT_EQ(z[n], 0xABCD) << "written past the end at n " << n;
      }
    }
    std::vector<float> af(a.size()), bf(b.size());
    for (std::size_t i = 0; i < a.size(); ++i) af[i] = f(a[i]), bf[i] = f(b[i]);
    const int len = static_cast<int>(a.size());
    Array x = mx::astype(Array(af, {len}), mx::bfloat16), y = mx::astype(Array(bf, {len}), mx::bfloat16);
    auto sum = mx::astype(mx::add(x, y), mx::float32).toVector<float>();
    auto product = mx::astype(mx::multiply(x, y), mx::float32).toVector<float>();
    // A dense unary op widens and rounds its bfloat16 blocks in bulk.
    auto square = mx::astype(mx::square(x), mx::float32).toVector<float>();
    for (std::size_t i = 0; i < a.size(); ++i) {
      // The expected bits come from the float values, as in the kernel check above. The array
      // results were widened to float32 exactly, so narrowing them again recovers their bits.
      const uint16_t s = mx::bfloat16_t(af[i] + bf[i]).bits, p = mx::bfloat16_t(af[i] * bf[i]).bits;
      ASSERT_EQ(mx::bfloat16_t(sum[i]).bits, s) << i;
      ASSERT_EQ(mx::bfloat16_t(product[i]).bits, p) << i;
      ASSERT_EQ(mx::bfloat16_t(square[i]).bits, mx::bfloat16_t(af[i] * af[i]).bits) << i;
    }
  }
  mx::kernels::useExpKernelIsa(chosen);
}

// maximum(x, s) of 16-bit rows with a scalar (relu is maximum(x, 0)) on every instruction set:
// every bit pattern of x in each type against scalars that are zero of either sign, a value,
// an infinity and a NaN, as the element type compares one value at a time (NaN in gives the
// type's quiet NaN, ties give s), lengths around the vector widths, in place and through the op.
TEST(OpsTest, SixteenBitMaximumWithAScalarPicksAsTheElementType) {
  std::vector<uint16_t> all(1 << 16);
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint16_t>(i);
  const std::string chosen = mx::kernels::expKernelIsa();
  for (const char* isa : {"generic", "avx2", "avx512"}) {
    if (!mx::kernels::useExpKernelIsa(isa)) continue;
    for (bool bf16 : {true, false}) {
      SCOPED_TRACE(std::string(isa) + (bf16 ? " bfloat16" : " float16"));
      auto f = [bf16](uint16_t h) {
        return bf16 ? static_cast<float>(mx::bfloat16_t::fromBits(h)) : static_cast<float>(mx::float16_t::fromBits(h));
      };
      // The quiet NaN pattern of each type. Any NaN input has to come out as this one pattern, not
      // with its own payload.
      const uint16_t nan = bf16 ? 0x7FC0 : 0x7E00;
      for (float scalar : {0.0f, -0.0f, 1.5f, -INFINITY, NAN}) {
        const uint16_t s = bf16 ? mx::bfloat16_t(scalar).bits : mx::float16_t(scalar).bits;
        // x is chosen only when strictly greater, so a tie returns s: -0 (0x8000) against +0 gives
        // 0x0000, and +0 against -0 gives 0x8000. A NaN on either side is decided first.
        auto want = [&](uint16_t x) { return std::isnan(f(x)) || std::isnan(scalar) ? nan : f(x) > scalar ? x : s; };
        for (std::size_t n : {std::size_t{1}, std::size_t{7}, std::size_t{8}, std::size_t{17}, std::size_t{33}}) {
          // The window starts at 0x7F70. In bfloat16 the longer lengths cross from finite values
          // over infinity at 0x7F80 into NaNs, so one vector can mix all three; in float16 each of
          // these patterns is a NaN.
          std::vector<uint16_t> z(n + 1, 0xABCD), inPlace(all.begin() + 0x7F70, all.begin() + 0x7F70 + static_cast<std::ptrdiff_t>(n));
          mx::kernels::maximumScalar16(all.data() + 0x7F70, s, z.data(), n, bf16);
          mx::kernels::maximumScalar16(inPlace.data(), s, inPlace.data(), n, bf16);
          for (std::size_t i = 0; i < n; ++i) {
            ASSERT_EQ(z[i], want(all[0x7F70 + i])) << std::hex << all[0x7F70 + i];
            ASSERT_EQ(inPlace[i], z[i]) << "in place at " << i;
          }
          EXPECT_EQ(z[n], 0xABCD) << "written past the end at n " << n;
        }
        const mx::Dtype t = bf16 ? mx::bfloat16 : mx::float16;
        // view reinterprets the 16 bits without converting, so every pattern reaches the op
        // unchanged. The result is viewed back as uint16 for the same reason.
        Array x = mx::view(Array(all, {static_cast<int>(all.size())}), t);
        const auto got = mx::view(mx::maximum(x, Array(scalar, t)), mx::uint16).toVector<uint16_t>();
        for (std::size_t i = 0; i < all.size(); ++i) ASSERT_EQ(got[i], want(all[i])) << std::hex << all[i];
      }
    }
  }
  mx::kernels::useExpKernelIsa(chosen);
}

TEST(OpsTest, ElementwiseMathAgainstStdLibrary) {
  Array a = randomArray({37}, 9);
  auto v = a.toVector<double>();
  auto sig = mx::sigmoid(a).toVector<double>();
  auto silu = mx::nn::silu(a).toVector<double>();
  auto gelu = mx::nn::gelu(a).toVector<double>();
  auto ex = mx::exp(a).toVector<double>();
  for (std::size_t i = 0; i < v.size(); ++i) {
    EXPECT_NEAR(sig[i], 1 / (1 + std::exp(-v[i])), 1e-6);
    EXPECT_NEAR(silu[i], v[i] / (1 + std::exp(-v[i])), 1e-6);
    EXPECT_NEAR(gelu[i], v[i] * (1 + std::erf(v[i] / std::sqrt(2.0))) / 2, 1e-6);
    // The bound for exp scales with the result; the other functions stay small on this input range
    // and use a fixed one.
    EXPECT_NEAR(ex[i], std::exp(v[i]), 1e-5 * std::exp(v[i]));
  }
  EXPECT_EQ(mx::clip(Array({-2, 0, 5}), -1, 3).toVector<int>(), (std::vector<int>{-1, 0, 3}));
  EXPECT_EQ(mx::tril(mx::ones({3, 3})).toVector<float>(),
            (std::vector<float>{1, 0, 0, 1, 1, 0, 1, 1, 1}));
  EXPECT_NEAR(mx::erfinv(Array(0.5f)).item<float>(), 0.4769362762f, 1e-6);
  // The difference of the two operands is a NaN here, so a formula built on it alone would fail;
  // the result has to stay -inf.
  EXPECT_EQ(mx::logaddexp(Array(-INFINITY), Array(-INFINITY)).item<float>(), -INFINITY);
}

// The tanh-approximated GELU (one fused node) against its formula in double precision: over a
// range wide enough to saturate both sides, dense in float32 and bfloat16 (the vectorised
// loop), strided (the general loop), and its derivative against a central difference.
TEST(OpsTest, GeluApproxMatchesTheTanhFormula) {
  auto formula = [](double x) {
    return 0.5 * x * (1 + std::tanh(std::sqrt(2 / M_PI) * (x + 0.044715 * x * x * x)));
  };
  std::vector<float> v;
  // 1201 points in steps of 1/40. At the ends tanh has saturated, so the result is about x on the
  // right and about 0 on the left.
  for (int i = -600; i <= 600; ++i) v.push_back(static_cast<float>(i) / 40.0f);  // -15 .. 15
  v.push_back(-1e-30f);
  const int n = static_cast<int>(v.size());
  Array x(v, {n});
  for (mx::Dtype t : {mx::float32, mx::bfloat16}) {
    Array xt = mx::astype(x, t);
    // Reads the inputs back after rounding to t, so the formula is applied to what the op really
    // received. In bfloat16 the rounding of x alone would otherwise show up as an error.
    auto in = mx::astype(xt, mx::float32).toVector<float>();
    Array y = mx::nn::geluApprox(xt);
    EXPECT_EQ(y.dtype(), t);
    auto out = mx::astype(y, mx::float32).toVector<float>();
    const double rel = t == mx::float32 ? 2e-6 : 8e-3;
    for (int i = 0; i < n; ++i) {
      const double want = formula(in[i]);
      // The small absolute part is needed for large negative inputs, where the wanted value fades
      // to 0 and a purely relative bound would allow nothing.
      EXPECT_NEAR(out[i], want, rel * std::fabs(want) + 1e-7) << in[i];
    }
  }
  // Every other element, through a strided view.
  auto strided = mx::nn::geluApprox(mx::slice(x, {0}, {n}, {2})).toVector<float>();
  // Element i of the view is element 2 * i of the source, which gives 601 results from the 1202
  // inputs.
  for (std::size_t i = 0; i < strided.size(); ++i) {
    EXPECT_NEAR(strided[i], formula(v[2 * i]), 2e-6 * std::fabs(formula(v[2 * i])) + 1e-7);
  }
  Array points({-3.0f, -1.0f, -0.25f, 0.0f, 0.5f, 2.0f});
  // grad needs a scalar function. Each input affects one term of the sum, so the gradient of the
  // sum is the derivative at each point.
  auto g = mx::grad([](const Array& a) { return mx::sum(mx::nn::geluApprox(a)); })(points).toVector<float>();
  auto p = points.toVector<float>();
  for (std::size_t i = 0; i < p.size(); ++i) {
    // The error of a central difference shrinks with the square of h, to around 1e-8 here, well
    // inside the allowed 1e-4.
    const double h = 1e-4;
    EXPECT_NEAR(g[i], (formula(p[i] + h) - formula(p[i] - h)) / (2 * h), 1e-4) << p[i];
  }
}

}  // namespace
