// Random numbers reproduce MLX's known answers.
#include <gtest/gtest.h>

#include <thread>

#include "platform/mlx/MLX.h"

namespace {

using mx::Array;
namespace random = mx::random;

// Pins the random functions to fixed expected words, then checks properties of what is built on
// them. Calls that pass a key depend on that key alone and can run in any order. Calls without one
// advance a per-thread sequence, so repeating their results takes the same seed and the same order
// of draws.
TEST(RandomTest, BitsAndSplitsMatchKnownAnswers) {
  EXPECT_EQ(random::key(0).toVector<uint32_t>(), (std::vector<uint32_t>{0, 0}));
  // The high half of the 64-bit seed comes first in the key, so 2^32 gives {1, 0}.
  EXPECT_EQ(random::key(uint64_t{1} << 32).toVector<uint32_t>(), (std::vector<uint32_t>{1, 0}));
  EXPECT_EQ(random::bits({}, 4, random::key(0)).item<uint32_t>(), 1797259609u);
  // Narrower draws keep the low bits of the same word: 1797259609 mod 65536 is 345, and 345 mod
  // 256 is 89.
  EXPECT_EQ(random::bits({}, 2, random::key(0)).item<uint32_t>(), 345u);
  EXPECT_EQ(random::bits({}, 1, random::key(0)).item<uint32_t>(), 89u);
  EXPECT_EQ(random::bits({}, 4, random::key(1)).item<uint32_t>(), 507451445u);
  EXPECT_EQ(random::bits({}, 2, random::key(1)).item<uint32_t>(), 6197u);
  EXPECT_EQ(random::bits({}, 1, random::key(1)).item<uint32_t>(), 53u);
  EXPECT_EQ(random::bits({3}, 4, random::key(0)).toVector<uint32_t>(),
            (std::vector<uint32_t>{4146024105u, 1351547692u, 2718843009u}));
  // Two-byte values are cut from the four-byte words above, low half first: 4146024105 yields
  // 20137, then 63263. Five values need three words, and the last high half is dropped.
  EXPECT_EQ(random::bits({5}, 2, random::key(0)).toVector<uint32_t>(),
            (std::vector<uint32_t>{20137, 63263, 64300, 20622, 16513}));
  EXPECT_EQ(random::split(random::key(0)).toVector<uint32_t>(),
            (std::vector<uint32_t>{4146024105u, 967050713u, 2718843009u, 1272950319u}));
  EXPECT_EQ(random::split(random::key(0), 3).toVector<uint32_t>(),
            (std::vector<uint32_t>{2467461003u, 428148500u, 3186719485u, 3840466878u, 2562233961u,
                                   1946702221u}));
}

// Draws without a key take the thread's next key; the sequence keeps no chain of the draws
// before it, so a thread that drew many times ends without a deep tear-down of that chain.
TEST(RandomTest, ManyUnkeyedDrawsKeepNoChainBehindTheSequence) {
  std::thread drawing([] {
    random::seed(5);
    for (int i = 0; i < 200000; ++i) random::bits({1}, 4);
  });
  // The thread's local state is destroyed before join returns, so a deep tear-down would overflow
  // the stack within this test.
  drawing.join();
  random::seed(5);
  const auto first = random::bits({1}, 4).item<uint32_t>();
  random::seed(5);
  EXPECT_EQ(random::bits({1}, 4).item<uint32_t>(), first);
}

TEST(RandomTest, SeedReproducesAndDistributionsAreSane) {
  random::seed(42);
  auto a = random::uniform({100}).toVector<float>();
  auto b = random::normal({1000}).toVector<float>();
  random::seed(42);
  // Uniform must again come before normal, since each draw moves the sequence on.
  EXPECT_EQ(random::uniform({100}).toVector<float>(), a);
  EXPECT_EQ(random::normal({1000}).toVector<float>(), b);
  for (float x : a) EXPECT_TRUE(x >= 0.0f && x < 1.0f);
  double m = 0, v = 0;
  for (float x : b) m += x;
  m /= b.size();
  for (float x : b) v += (x - m) * (x - m);
  v /= b.size();
  // With 1000 samples the mean's standard error is about 0.032, so 0.1 allows roughly three of
  // them.
  EXPECT_NEAR(m, 0.0, 0.1);
  EXPECT_NEAR(v, 1.0, 0.15);
  // uniform on a key: u = bits / 2^32.
  float u = random::uniform({}, mx::float32, random::key(0)).item<float>();
  EXPECT_FLOAT_EQ(u, 1797259609.0f / 4294967296.0f);
  EXPECT_EQ(random::uniform({4}, mx::bfloat16).dtype(), mx::bfloat16);
}

TEST(RandomTest, CategoricalFollowsTheLogits) {
  // One certain class, both sampling paths.
  Array single = mx::log(Array({0.0f, 0.0f, 1.0f, 0.0f}, {1, 4}));
  // log(0) is minus infinity, which rules a class out, so only index 2 can be drawn.
  EXPECT_EQ(random::categorical(single, -1, random::key(1)).toVector<uint32_t>(),
            (std::vector<uint32_t>{2}));
  Array flat = mx::log(Array({0.0f, 1.0f, 0.0f}));
  EXPECT_EQ(random::categorical(flat, -1, random::key(2)).item<uint32_t>(), 1u);
  Array batch = mx::log(Array({1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 1.0f}, {2, 3}));
  EXPECT_EQ(random::categorical(batch, -1, random::key(3)).toVector<uint32_t>(),
            (std::vector<uint32_t>{0, 2}));
  // Frequencies follow the probabilities.
  Array logits = mx::log(Array({0.2f, 0.8f}));
  Array draws = random::categorical(logits, 0, 4000, random::key(4));
  EXPECT_EQ(draws.shape(), (mx::Shape{4000}));
  // Draws are 0 or 1, so their sum counts the ones.
  float ones = mx::sum(draws).item<float>() / 4000.0f;
  EXPECT_NEAR(ones, 0.8f, 0.04f);
}

}  // namespace
