// The benchmarks' full-size Mimi decoder streams through its 26 states: the ring cache takes two
// positions per call at offset mod 250 and attention never reaches past what was written.

#include <gtest/gtest.h>

#include <cmath>

#include "platform/testing/TempDir.h"
#include "speech/pocket/PocketTtsSynthesizer.h"
#include "tools/tts-models/pocket/PocketFullSizeModels.h"

namespace kelmora {
namespace {

using S = PocketTtsSynthesizer;

float at(const S::Array& a, std::int64_t i) { return static_cast<float>(a->valueAt(i)); }
// Sum of |x| over position `p` of the ring cache [2, 1, 250, 8, 64] (keys and values).
double row(const S::Array& cache, int p) {
  double sum = 0;
  for (int kv = 0; kv < 2; ++kv)
    for (int h = 0; h < 8; ++h)
      for (int d = 0; d < 64; ++d) sum += std::fabs(cache->valueAt({kv, 0, p, h, d}));
  return sum;
}

TEST(PocketFullSizeMimiTest, StreamsThroughTheRingCache) {
  orvek::testing::TempDir dir;
  coreml::tools::writePocketFullSizeMimiDecoder(dir.path() / "mimi.mlmodelc", 7);
  const auto model = coreml::MLModel::load(dir.path() / "mimi.mlmodelc");
  S::MimiState state;
  for (const auto& [name, output] : S::mimiStateMapping()) {
    state.tensors[name] = std::make_shared<coreml::MLMultiArray>(coreml::tools::pocketFullSizeMimiStateShape(name),
                                                                 coreml::MLMultiArrayDataType::float32);
  }
  std::vector<float> latent(32);
  for (int i = 0; i < 32; ++i) latent[static_cast<std::size_t>(i)] = std::sin(static_cast<float>(i));

  for (int call = 1; call <= 2; ++call) {
    const auto samples = S::runMimiDecoder(latent, state, *model);
    ASSERT_EQ(samples.size(), 1920u);
    double energy = 0;
    for (float v : samples) {
      ASSERT_TRUE(std::isfinite(v));
      energy += v * v;
    }
    EXPECT_GT(energy, 0.0);
    EXPECT_EQ(at(state.tensors.at("attn0_offset"), 0), 2.0f * call);
    EXPECT_EQ(at(state.tensors.at("attn1_end_offset"), 0), 2.0f * call);
  }
  const auto cache = state.tensors.at("attn0_cache");  // the tensor after two calls
  for (int p : {0, 1, 2, 3}) EXPECT_GT(row(cache, p), 0.0) << p;
  EXPECT_EQ(row(cache, 4), 0.0);

  // Near the end of the ring: rows 248 and 249, then round to rows 0 and 1; the end offset
  // stays at the ring's size.
  for (const char* name : {"attn0_offset", "attn1_offset"}) state.tensors.at(name)->setValue(248.0, 0);
  for (const char* name : {"attn0_end_offset", "attn1_end_offset"}) state.tensors.at(name)->setValue(249.0, 0);
  const double first = row(cache, 0);
  S::runMimiDecoder(latent, state, *model);
  EXPECT_GT(row(state.tensors.at("attn0_cache"), 249), 0.0);
  EXPECT_EQ(at(state.tensors.at("attn0_end_offset"), 0), 250.0f);
  S::runMimiDecoder(latent, state, *model);
  EXPECT_EQ(at(state.tensors.at("attn0_offset"), 0), 252.0f);
  EXPECT_NE(row(state.tensors.at("attn0_cache"), 0), first);
  EXPECT_EQ(row(state.tensors.at("attn0_cache"), 2), row(cache, 2));  // untouched by the wrap
}

// A state held by its generation alone is updated where it lies: the caches keep their arrays and
// every state and sample equals a run whose state is shared, whose other holder keeps the old
// contents.
TEST(PocketFullSizeMimiTest, AStateHeldAloneIsUpdatedWhereItLies) {
  orvek::testing::TempDir dir;
  coreml::tools::writePocketFullSizeMimiDecoder(dir.path() / "mimi.mlmodelc", 7);
  const auto model = coreml::MLModel::load(dir.path() / "mimi.mlmodelc");
  auto fresh = [] {
    S::MimiState state;
    for (const auto& [name, output] : S::mimiStateMapping()) {
      auto a = std::make_shared<coreml::MLMultiArray>(coreml::tools::pocketFullSizeMimiStateShape(name),
                                                      coreml::MLMultiArrayDataType::float32);
      for (std::int64_t k = 0; k < a->count(); ++k) a->setValue(name.ends_with("offset") ? 0.0 : std::cos(0.1 * k), k);
      state.tensors[name] = std::move(a);
    }
    return state;
  };
  S::MimiState alone = fresh(), shared = fresh();
  const S::MimiState other = shared;  // a second holder of every tensor
  std::vector<float> latent(32);
  for (int i = 0; i < 32; ++i) latent[static_cast<std::size_t>(i)] = std::sin(static_cast<float>(i));
  const auto* cache = alone.tensors.at("attn1_cache").get();
  const double before = row(other.tensors.at("attn0_cache"), 0);
  for (int call = 0; call < 2; ++call) {
    EXPECT_EQ(S::runMimiDecoder(latent, alone, *model), S::runMimiDecoder(latent, shared, *model)) << call;
    EXPECT_EQ(alone.tensors.at("attn1_cache").get(), cache);
  }
  for (const auto& [name, output] : S::mimiStateMapping()) {
    const auto& a = alone.tensors.at(name);
    const auto& b = shared.tensors.at(name);
    ASSERT_EQ(a->count(), b->count()) << name;
    for (std::int64_t k = 0; k < a->count(); ++k) ASSERT_EQ(a->valueAt(k), b->valueAt(k)) << name << " at " << k;
  }
  EXPECT_EQ(row(other.tensors.at("attn0_cache"), 0), before);
  EXPECT_NE(row(shared.tensors.at("attn0_cache"), 0), before);
}

}  // namespace
}  // namespace kelmora
