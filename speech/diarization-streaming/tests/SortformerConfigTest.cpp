/*
 * Pins down the arithmetic of the Sortformer configuration: how the constructor corrects arguments
 * that do not fit together, and what the presets and their derived frame counts come to. Other
 * code sizes model inputs from these numbers, so a changed preset shows up here first.
 */
#include <gtest/gtest.h>

#include "speech/infrastructure/ModelNames.h"
#include "speech/infrastructure/SortformerConfig.h"

namespace kelmora {
namespace {

using Variant = ModelNames::Sortformer::Variant;

SortformerConfig make(int chunkLen, int fifoLen, int spkcacheLen, int period, int silFrames = 3) {
  return SortformerConfig(Variant::fastV2, chunkLen, 1, 7, fifoLen, spkcacheLen, period, 0.2f, silFrames, 0.25f, 0.05f,
                          0.75f, 1.5f, 0.5f, false);
}

TEST(SortformerConfigTest, InitializerCorrectsItsArguments) {
  struct Case {
    SortformerConfig config;
    int chunkLen, spkcacheLen, period;
  };
  // The cache needs at least 4 × (1 + silence frames) entries: 16 for 3 and 24 for 5. The update
  // period is held between the chunk length and FIFO plus chunk, so 500 becomes 40 + 6 = 46 and 2
  // becomes 6.
  const Case cases[] = {
      {make(0, 40, 10, 31), 1, 16, 31},
      {make(6, 40, 188, 500), 6, 188, 46},
      {make(6, 40, 188, 2), 6, 188, 6},
      {make(6, 40, 188, 31, 5), 6, 188, 31},
      {make(6, 40, 20, 31, 5), 6, 24, 31},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.config.chunkLen, c.chunkLen);
    EXPECT_EQ(c.config.spkcacheLen, c.spkcacheLen);
    EXPECT_EQ(c.config.spkcacheUpdatePeriod, c.period);
  }
}

TEST(SortformerConfigTest, PresetsAndDerivedValues) {
  struct Row {
    SortformerConfig config;
    Variant variant;
    int chunkLen, right, fifo, period;
    std::int64_t melFrames;
  };
  // Feature frames are eight times the left context, chunk and right context together: (1 + 6 + 7)
  // × 8 = 112 and (1 + 340 + 40) × 8 = 3048.
  const Row rows[] = {
      {SortformerConfig::defaultConfig(), Variant::fastV2_1, 6, 7, 40, 31, 112},
      {SortformerConfig::fastV2(), Variant::fastV2, 6, 7, 40, 31, 112},
      {SortformerConfig::fastV2_1(), Variant::fastV2_1, 6, 7, 40, 31, 112},
      {SortformerConfig::balancedV2(), Variant::balancedV2, 6, 7, 188, 144, 112},
      {SortformerConfig::balancedV2_1(), Variant::balancedV2_1, 6, 7, 188, 144, 112},
      {SortformerConfig::highContextV2(), Variant::highContextV2, 340, 40, 40, 340, 3048},
      {SortformerConfig::highContextV2_1(), Variant::highContextV2_1, 340, 40, 40, 340, 3048},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(r.config.modelVariant, r.variant);
    EXPECT_EQ(r.config.chunkLen, r.chunkLen);
    EXPECT_EQ(r.config.chunkLeftContext, 1);
    EXPECT_EQ(r.config.chunkRightContext, r.right);
    EXPECT_EQ(r.config.fifoLen, r.fifo);
    EXPECT_EQ(r.config.spkcacheLen, 188);
    EXPECT_EQ(r.config.spkcacheUpdatePeriod, r.period);
    EXPECT_EQ(r.config.spkcacheSilFramesPerSpk, 3);
    EXPECT_FALSE(r.config.debugMode);
    EXPECT_EQ(r.config.chunkMelFrames(), r.melFrames);
    const auto fromVariant = ModelNames::Sortformer::defaultConfiguration(r.variant);
    EXPECT_EQ(fromVariant.spkcacheUpdatePeriod, r.config.spkcacheUpdatePeriod);
    EXPECT_TRUE(fromVariant.isCompatible(r.config));
  }
  // Core frames leave out both contexts: 6 × 8 = 48.
  EXPECT_EQ(SortformerConfig::defaultConfig().coreFrames(), 48);
  EXPECT_FLOAT_EQ(SortformerConfig::defaultConfig().frameDurationSeconds(), 0.08f);
  // Compatibility depends on the sizes and not on the model variant: the first pair differs in
  // FIFO length and period, the second only in variant.
  EXPECT_FALSE(SortformerConfig::fastV2().isCompatible(SortformerConfig::balancedV2()));
  EXPECT_TRUE(SortformerConfig::fastV2().isCompatible(SortformerConfig::fastV2_1()));
}

}  // namespace
}  // namespace kelmora
