/*
 * Rotary position layers are built, mostly through initializeRope, and their output is compared
 * with a slow element-by-element reference in double precision. For each scaling scheme the test
 * derives its own table of divisors, one per rotated feature pair, and hands it to the reference
 * along with the offset and any input scaling. Other tests cover refused configurations and how
 * applyRotaryPosition takes the position from a cache. The inputs use fixed random keys, so the
 * comparisons are repeatable.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "lm/common/KVCache.h"
#include "lm/common/RoPE.h"
#include "platform/mlx/MLX.h"
#include "platform/mlx/Random.h"
#include "platform/testing/ExpectThrow.h"

namespace lm {
namespace {

using orvek::testing::expectThrowWhat;

// Positions and heads of the test input. naiveRope uses them to find rows in the flattened array,
// so it works just for inputs of shape [1, kH, kT, features].
constexpr int kT = 5, kH = 2;

mx::Array input(int features) {
  return mx::random::normal({1, kH, kT, features}, mx::float32, std::nullopt, std::nullopt, mx::random::key(42));
}

// Rotation by angle (offset + t) * scale / freqs[i] of the first 2 * freqs.size() features,
// computed element by element in double precision; the rest passes through.
std::vector<double> naiveRope(const std::vector<float>& x, int features, const std::vector<double>& freqs,
                              bool traditional, int offset, double scale = 1.0, double inputScale = 1.0,
                              int rotatedStart = 0, int secondHalfStart = -1) {
  // One divisor belongs to one feature pair, so the table length sets how many features rotate.
  const int half = static_cast<int>(freqs.size());
  // By default the partners follow directly after the first half. A caller passes another start
  // when there is a gap between the two.
  if (secondHalfStart < 0) secondHalfStart = rotatedStart + half;
  // Starting from a copy leaves the features outside the pairs as they were, without inputScale.
  std::vector<double> out(x.begin(), x.end());
  for (int h = 0; h < kH; ++h) {
    for (int t = 0; t < kT; ++t) {
      // Start of the row for head h and position t in the flat array. With 20 features, h = 1 and
      // t = 2 give (1 * 5 + 2) * 20 = 140.
      const std::size_t row = (static_cast<std::size_t>(h) * kT + static_cast<std::size_t>(t)) *
                              static_cast<std::size_t>(features);
      for (int i = 0; i < half; ++i) {
        const double angle = (offset + t) * scale / freqs[static_cast<std::size_t>(i)];
        // Traditional layout pairs neighbours, the other one pairs across halves. With 8 pairs and
        // i = 3, that is features 6 and 7 against features 3 and 11.
        const std::size_t ia = row + static_cast<std::size_t>(traditional ? rotatedStart + 2 * i : rotatedStart + i);
        const std::size_t ib = row + static_cast<std::size_t>(traditional ? rotatedStart + 2 * i + 1 : secondHalfStart + i);
        // Both inputs are read from x, not out, so writing the first result cannot disturb the
        // second.
        const double a = x[ia] * inputScale, b = x[ib] * inputScale;
        out[ia] = a * std::cos(angle) - b * std::sin(angle);
        out[ib] = a * std::sin(angle) + b * std::cos(angle);
      }
    }
  }
  return out;
}

// Checks the largest absolute difference over all elements, so a single bad feature fails the
// test. The tolerance leaves room for the layer's float32 arithmetic.
void expectClose(const mx::Array& actual, const std::vector<double>& expected, double tolerance = 2e-4) {
  auto v = actual.toVector<float>();
  ASSERT_EQ(v.size(), expected.size());
  double worst = 0;
  for (std::size_t i = 0; i < v.size(); ++i) worst = std::max(worst, std::fabs(v[i] - expected[i]));
  EXPECT_LT(worst, tolerance);
}

// These are divisors of the position, so larger values turn more slowly. For base 10000 and dims
// 16, entry 4 is 10000^(8/16) = 100. The count is separate from dims, so a shortened table keeps
// the exponents of the full width.
std::vector<double> geometric(double base, int dims, int count) {
  std::vector<double> f;
  for (int i = 0; i < count; ++i) f.push_back(std::pow(base, 2.0 * i / dims));
  return f;
}

RopeScalingConfig config(std::initializer_list<std::pair<const std::string, StringOrNumber>> entries) {
  return RopeScalingConfig(entries);
}

TEST(RoPETest, PlainAndLinearAgainstNaiveReference) {
  // Four features lie beyond the 16 rotated ones and must come through unchanged.
  const int dims = 16, features = 20;
  auto x = input(features);
  auto xv = x.toVector<float>();
  for (bool traditional : {false, true}) {
    SCOPED_TRACE(traditional);
    auto plain = initializeRope(dims, 10000.0f, traditional, std::nullopt, 4096);
    expectClose((*plain)(x, 3), naiveRope(xv, features, geometric(10000, dims, dims / 2), traditional, 3));
    // A linear factor of 4 multiplies positions by 1/4, so offset 3 rotates as position 0.75.
    auto linear = initializeRope(dims, 10000.0f, traditional,
                                 config({{"type", StringOrNumber::string("linear")}, {"factor", StringOrNumber::int_(4)}}),
                                 std::nullopt);
    expectClose((*linear)(x, 3), naiveRope(xv, features, geometric(10000, dims, dims / 2), traditional, 3, 0.25));
  }
  // The type is also found under "rope_type", and a missing factor leaves the scale at 1.
  auto noFactor = std::dynamic_pointer_cast<RoPE>(
      initializeRope(dims, 10000.0f, false, config({{"rope_type", StringOrNumber::string("linear")}}), std::nullopt));
  ASSERT_TRUE(noFactor);
  EXPECT_EQ(noFactor->scale, 1.0f);
  auto numericType = std::dynamic_pointer_cast<RoPE>(initializeRope(
      dims, 10000.0f, false,
      config({{"type", StringOrNumber::int_(3)}, {"rope_type", StringOrNumber::string("linear")}}), std::nullopt));
  ASSERT_TRUE(numericType);
  EXPECT_EQ(numericType->scale, 1.0f);  // a non-string "type" means default, not "rope_type"
}

TEST(RoPETest, Llama3Bands) {
  const int dims = 64, features = 64;
  // The configuration below passes just the type and the factor, so low, high and old have to
  // match the layer's defaults.
  const double base = 500000, factor = 8, low = 1, high = 4, old = 8192;
  auto rope = initializeRope(dims, static_cast<float>(base), false,
                             config({{"rope_type", StringOrNumber::string("llama3")}, {"factor", StringOrNumber::int_(8)}}),
                             std::nullopt);
  std::vector<double> freqs;
  for (double f : geometric(base, dims, dims / 2)) {
    const double wavelen = 2 * 3.1415925 * f;
    // Wavelengths above 8192 / 1 have their divisor multiplied by 8, and those below 8192 / 4 =
    // 2048 keep it. The band between is blended below.
    double g = wavelen > old / low ? f * factor : f;
    if (old / high < wavelen && wavelen < old / low) {
      // The blend meets both neighbours without a jump: at wavelength 2048 smooth is 1 and g stays
      // f, at 8192 it is 0 and g becomes 8f. At 4096, smooth is (2 - 1) / 3, the denominator is
      // 5/12 and g is 2.4f.
      const double smooth = (old / wavelen - low) / (high - low);
      g = g / ((1 - smooth) / factor + smooth);
    }
    freqs.push_back(g);
  }
  auto x = input(features);
  // The first divisor is 1, so offset 100 brings angles up to 104 radians, where float32 rounding
  // weighs more than at small offsets. The tolerance is wider accordingly.
  expectClose((*rope)(x, 100), naiveRope(x.toVector<float>(), features, freqs, false, 100), 5e-4);
  expectThrowWhat<RopeConfigurationError>([] { Llama3RoPE(8, 2048, false, 10000.0f, std::nullopt); },
                                          "Llama3RoPE requires scaling_config");
}

TEST(RoPETest, YarnTableMscaleAndRamp) {
  const int dims = 64, features = 64;
  // Just the type is configured, so the expected numbers below depend on the layer's defaults,
  // among them a factor of 32.
  auto layer = std::dynamic_pointer_cast<YarnRoPE>(
      initializeRope(dims, 10000.0f, false, config({{"type", StringOrNumber::string("yarn")}}), std::nullopt));
  ASSERT_TRUE(layer);
  EXPECT_NEAR(layer->mscale, 0.1 * std::log(32.0) + 1, 1e-5);
  auto extra = geometric(10000, dims, dims / 2);
  std::vector<double> freqs;
  for (int j = 0; j < dims / 2; ++j) {
    const double ramp = std::clamp((j - 10.0) / 13.0, 0.0, 1.0);  // low 10, high 23
    const double mask = 1 - ramp;
    const double inter = 32 * extra[static_cast<std::size_t>(j)];
    // This averages the reciprocals of the two divisors, weighted by mask. Up to j = 10 the mask
    // is 1 and the plain divisor remains; from j = 23 it is 0 and the result is 32 times that.
    freqs.push_back(inter * extra[static_cast<std::size_t>(j)] / (inter * mask + extra[static_cast<std::size_t>(j)] * (1 - mask)));
  }
  EXPECT_NEAR(layer->freqs[10], extra[10], extra[10] * 1e-5);
  EXPECT_NEAR(layer->freqs[23], 32 * extra[23], extra[23] * 32e-5);
  auto x = input(features);
  // The layer multiplies its input by mscale before rotating, so the reference gets it as
  // inputScale, about 1.35 here.
  expectClose((*layer)(x, 7), naiveRope(x.toVector<float>(), features, freqs, false, 7, 1.0, layer->mscale), 5e-4);

  // Equal mscale and mscale_all_dim cancel out, so the input keeps its magnitude despite the
  // scaling factor.
  auto same = std::dynamic_pointer_cast<YarnRoPE>(initializeRope(
      dims, 10000.0f, false,
      config({{"type", StringOrNumber::string("deepseek_yarn")}, {"mscale", StringOrNumber::int_(1)},
              {"mscale_all_dim", StringOrNumber::int_(1)}}),
      std::nullopt));
  EXPECT_EQ(same->mscale, 1.0f);
  // A factor of 1 stretches nothing, so the magnitude stays 1 as well. The odd width on the next
  // line cannot be split into pairs and is refused.
  EXPECT_EQ(YarnRoPE(8, false, 2048, 10000.0f, 1.0f).mscale, 1.0f);
  EXPECT_THROW(YarnRoPE(7), RopeConfigurationError);
}

TEST(RoPETest, LongropeScalesAndRequiresItsKeys) {
  const int dims = 8, features = 8;
  std::vector<float> longFactor = {1, 2, 3, 4};
  auto cfg = config({{"type", StringOrNumber::string("longrope")},
                     {"original_max_position_embeddings", StringOrNumber::int_(4096)},
                     {"short_factor", StringOrNumber::floats({1, 1, 1, 1})},
                     {"long_factor", StringOrNumber::floats(longFactor)}});
  auto layer = std::dynamic_pointer_cast<SuScaledRoPE>(initializeRope(dims, 10000.0f, false, cfg, std::nullopt));
  ASSERT_TRUE(layer);
  // No maximum position count is passed, so the layer falls back to 131072. The ratio to 4096 is
  // 32, and sqrt(1 + ln 32 / ln 4096) = sqrt(1 + 5/12), about 1.19.
  const double scale = std::sqrt(1 + std::log(131072.0 / 4096) / std::log(4096.0));
  EXPECT_NEAR(layer->scale, scale, 1e-5);
  auto freqs = geometric(10000, dims, dims / 2);
  // The long factors multiply the divisors. They are expected even at the small offset used below;
  // the short factors, all 1, would give a different result.
  for (int j = 0; j < 4; ++j) freqs[static_cast<std::size_t>(j)] *= longFactor[static_cast<std::size_t>(j)];
  auto x = input(features);
  expectClose((*layer)(x, 2), naiveRope(x.toVector<float>(), features, freqs, false, 2, 1.0, scale));
  // A maximum of 1024 is below the original 4096, so no magnitude correction applies.
  auto small = std::dynamic_pointer_cast<SuScaledRoPE>(initializeRope(dims, 10000.0f, false, cfg, 1024));
  EXPECT_EQ(small->scale, 1.0f);

  // Each key is removed from a fresh copy, so one key is missing at a time and the message must
  // name it.
  for (const char* key : {"original_max_position_embeddings", "short_factor", "long_factor"}) {
    auto broken = cfg;
    broken.erase(key);
    expectThrowWhat<RopeConfigurationError>([&] { initializeRope(dims, 10000.0f, false, broken, std::nullopt); },
                                            std::string("longrope requires ") + key);
  }
  auto wrongSize = cfg;
  // Width 8 has four pairs, so two factors fit neither one per pair nor one for all.
  wrongSize.insert_or_assign("long_factor", StringOrNumber::floats({1, 2}));
  expectThrowWhat<RopeConfigurationError>([&] { initializeRope(dims, 10000.0f, false, wrongSize, std::nullopt); },
                                          "long_factor must hold 4 values or one, got 2");
  // One factor stands for every pair.
  auto one = cfg;
  one.insert_or_assign("long_factor", StringOrNumber::floats({2.5f}));
  auto broadcast = initializeRope(dims, 10000.0f, false, one, std::nullopt);
  auto full = cfg;
  full.insert_or_assign("long_factor", StringOrNumber::floats({2.5f, 2.5f, 2.5f, 2.5f}));
  // The outputs are compared exactly, without a tolerance: both ways of writing the factors must
  // lead to the same arithmetic.
  EXPECT_EQ((*broadcast)(x, 3).toVector<float>(), (*initializeRope(dims, 10000.0f, false, full, std::nullopt))(x, 3).toVector<float>());
}

TEST(RoPETest, ProportionalRotatesItsShareOnly) {
  const int dims = 16, features = 20;  // a 4-feature tail beyond dims
  auto layer = std::dynamic_pointer_cast<ProportionalRoPE>(initializeRope(
      dims, 10000.0f, false,
      config({{"type", StringOrNumber::string("proportional")}, {"partial_rotary_factor", StringOrNumber::float_(0.5f)}}),
      std::nullopt));
  ASSERT_TRUE(layer);
  // Half of 16 dims rotate, which makes four pairs. Features 4 to 7 and 12 to 19 pass through.
  EXPECT_EQ(layer->rotatedDims, 8);
  // Pairs (i, i + 8) for i < 4: the left half's first 4 features with the right half's first 4.
  auto x = input(features);
  // The divisors use all 16 dims in the exponent although just four are needed; taking 8 there
  // would speed up the decay.
  expectClose((*layer)(x, 5), naiveRope(x.toVector<float>(), features, geometric(10000, dims, 4), false, 5, 1.0, 1.0,
                                        0, dims / 2));
  // With a share of zero no pair rotates, so the output must equal the input exactly.
  auto none = initializeRope(dims, 10000.0f, false,
                             config({{"type", StringOrNumber::string("proportional")},
                                     {"partial_rotary_factor", StringOrNumber::int_(0)}}),
                             std::nullopt);
  EXPECT_TRUE(mx::arrayEqual((*none)(x, 5), x));
}

TEST(RoPETest, FactoryRefusalsAndCachePosition) {
  expectThrowWhat<RopeConfigurationError>(
      [] { initializeRope(8, 10000.0f, false, config({{"type", StringOrNumber::string("dynamic")}}), std::nullopt); },
      "Unsupported RoPE type: dynamic");
  // An mrope section needs three entries. The count is checked on construction, so the two-entry
  // list further down throws before any input is rotated.
  EXPECT_NO_THROW(initializeRope(
      8, 10000.0f, false,
      config({{"type", StringOrNumber::string("mrope")}, {"mrope_section", StringOrNumber::ints({16, 24, 24})}}),
      std::nullopt));
  EXPECT_THROW(initializeRope(
                   8, 10000.0f, false,
                   config({{"type", StringOrNumber::string("mrope")}, {"mrope_section", StringOrNumber::ints({16, 24})}}),
                   std::nullopt),
               RopeConfigurationError);
  // A configuration that is present but empty gives the plain layer, as a missing one does.
  EXPECT_TRUE(std::dynamic_pointer_cast<RoPE>(initializeRope(8, 10000.0f, false, RopeScalingConfig{}, 4096)));

  const int dims = 8;
  RoPE rope(dims);
  auto x = input(dims);
  KVCacheSimple cache;
  // The contents do not matter; the 17 positions just move the cache's offset to 17. Without a
  // cache, rotation starts at 0.
  auto filler = mx::zeros({1, kH, 17, dims});
  cache.update(filler, filler);
  EXPECT_TRUE(mx::allclose(applyRotaryPosition(rope, x, &cache), rope(x, 17)));
  EXPECT_TRUE(mx::allclose(applyRotaryPosition(rope, x, nullptr), rope(x, 0)));
}

// Combines a normal cache with the per-sequence position interface. Its own offset stays 0 because
// nothing is added to it, so code that used that offset instead of 3 and 9 would give a different
// result.
class PositionedCache : public KVCacheSimple, public BatchPositionedKVCache {
 public:
  mx::Array batchOffsets() const override { return mx::Array({3, 9}).astype(mx::int32); }
};

TEST(RoPETest, BatchPositionedCacheRotatesEachSequenceAtItsPosition) {
  RoPE rope(8);
  auto x = mx::random::normal({2, kH, kT, 8}, mx::float32, std::nullopt, std::nullopt, mx::random::key(3));
  PositionedCache cache;
  auto rotated = applyRotaryPosition(rope, x, &cache);
  // Taking with a one-element index array keeps the batch axis, so both slices stay
  // four-dimensional and can be joined again along axis 0.
  auto first = rope(mx::take(x, mx::Array({0}).astype(mx::int32), 0), 3);
  auto second = rope(mx::take(x, mx::Array({1}).astype(mx::int32), 0), 9);
  EXPECT_TRUE(mx::allclose(rotated, mx::concatenate({first, second}, 0), 1e-5, 1e-5));
}

}  // namespace
}  // namespace lm

namespace lm {
namespace {

// The offset may be a number, an array with one entry per sequence or a cache's position, and none
// may alter the input. Exact comparison is right because no arithmetic is expected.
TEST(RoPETest, NoPEReturnsItsInputAtEveryPosition) {
  const auto x = mx::random::normal({2, 3, 5, 8}, mx::float32, 0.0f, 1.0f, mx::random::key(4));
  NoPE none;
  const auto expected = x.toVector<float>();
  EXPECT_EQ(none(x, 17).toVector<float>(), expected);
  const std::vector<std::int32_t> offsets = {3, 900};
  EXPECT_EQ(none(x, mx::Array(offsets.data(), offsets.size(), {2}, mx::int32)).toVector<float>(), expected);
  KVCacheSimple cache;
  cache.update(mx::zeros({2, 3, 4, 8}), mx::zeros({2, 3, 4, 8}));
  EXPECT_EQ(applyRotaryPosition(none, x, &cache).toVector<float>(), expected);
}

}  // namespace
}  // namespace lm
