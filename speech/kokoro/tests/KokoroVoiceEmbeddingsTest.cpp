// Voice files: where they are looked for, which vector an input length gets, the width check
// and the "af_heart" fallback.
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "platform/testing/ExpectThrow.h"
#include "speech/kokoro/KokoroSynthesizer.h"
#include "speech/kokoro/TTSError.h"
#include "speech/kokoro/tests/KokoroTestSupport.h"

namespace kelmora {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using orvek::testing::expectThrowWhat;
using orvek::testing::writeFile;

// Only the first element carries a value, so a test can tell vectors apart by [0], and the L2 norm
// equals the size of `first`. Width 0 gives an empty list, which has no v[0] to write.
json vectorOf(float first, std::size_t width = 4) {
  std::vector<float> v(width, 0.0f);
  if (width) v[0] = first;
  return json(v);
}

// The embedding caches are static and outlive a test, so they are cleared both before and after
// each one. Without that, a voice loaded by one test could answer a request in the next.
class VoiceEmbeddingsTest : public ::testing::Test {
 protected:
  VoiceEmbeddingsTest() { KokoroSynthesizer::resetVoiceEmbeddingCaches(); }
  ~VoiceEmbeddingsTest() override { KokoroSynthesizer::resetVoiceEmbeddingCaches(); }
  fs::path voices() const { return cache.kokoro() / "voices"; }
  testing::CacheFolder cache;
};

TEST_F(VoiceEmbeddingsTest, NumberedMembersPickTheLengthOrTheNearestBelow) {
  // "x" holds text and "40" a list of lists, so neither counts as a numbered vector.
  writeFile(voices() / "am_adam.json",
            json{{"20", vectorOf(20)}, {"10", vectorOf(10)}, {"30", vectorOf(30)}, {"x", "text"}, {"40", {{1, 2}}}}.dump());
  // An exact number wins, otherwise the nearest below: 25 takes "20". Length 99 takes "30" because
  // "40" is unusable. Lengths 5 and 0 have nothing below them and take the smallest, "10".
  const std::pair<std::int64_t, float> cases[] = {{25, 20}, {30, 30}, {99, 30}, {10, 10}, {5, 10}, {0, 10}};
  for (const auto& [length, expected] : cases)
    EXPECT_EQ(KokoroSynthesizer::fetchVoiceEmbeddingData("am_adam", length, 4).vector[0], expected) << length;

  // A bare list is used as it is. An "embedding" member, or one named after the voice, wins over
  // "12" even though 12 is the length asked for. The last form gives 7 whichever of its members is
  // picked.
  const json forms[] = {vectorOf(7), json{{"embedding", vectorOf(7)}, {"12", vectorOf(1)}},
                        json{{"bf_emma", vectorOf(7)}, {"12", vectorOf(1)}}, json{{"3", vectorOf(7)}, {"+9", vectorOf(7)}}};
  for (const json& form : forms) EXPECT_EQ(KokoroSynthesizer::parseVoiceEmbeddingVector(form, "bf_emma", 12)->at(0), 7) << form;
  // Members that are not lists of numbers are no vectors; an empty list is an empty vector.
  EXPECT_FALSE(KokoroSynthesizer::parseVoiceEmbeddingVector(json{{"5", "x"}, {"6", {{1.0}}}, {"7", {1, nullptr}}}, "v", 6));
  EXPECT_TRUE(KokoroSynthesizer::parseVoiceEmbeddingVector(json::array(), "v", 6)->empty());
  EXPECT_FALSE(KokoroSynthesizer::parseVoiceEmbeddingVector(json("text"), "v", 6));
}

TEST_F(VoiceEmbeddingsTest, MissingOrUnusableVoicesFallBackToAfHeartAndWidthIsChecked) {
  writeFile(voices() / "af_heart.json", vectorOf(0.5f).dump());
  // This file parses but holds no vector, while af_nova has no file at all. Both cases must end at
  // the fallback, and voiceID reports the voice really used.
  writeFile(voices() / "af_sky.json", json{{"name", "no vector"}}.dump());
  for (const char* voice : {"af_nova", "af_sky"}) {
    const auto data = KokoroSynthesizer::fetchVoiceEmbeddingData(voice, 20, 4);
    EXPECT_EQ(data.voiceID, "af_heart") << voice;
    EXPECT_FLOAT_EQ(data.l2Norm, 0.5f);
  }
  // A vector of the wrong width is an error, not a reason to fall back.
  expectThrowWhat<TTSError>([] { KokoroSynthesizer::fetchVoiceEmbeddingData("af_heart", 20, 256); },
                            "Model Voice embedding for af_heart has unexpected length (expected 256, got 4) not found");

  fs::remove(voices() / "af_heart.json");
  // The vector loaded above could still be served from memory after its file is gone, so the
  // caches are cleared too.
  KokoroSynthesizer::resetVoiceEmbeddingCaches();
  // The messages name a path under the current folder, so the expected text is built at run time.
  const std::string cwd = fs::current_path().string();
  expectThrowWhat<TTSError>([] { KokoroSynthesizer::fetchVoiceEmbeddingData("af_nova", 20, 4); },
                            "Model Voice embedding unavailable for af_nova, af_heart; checked " + cwd +
                                "/voices/af_heart.json not found");
  // Asking for the fallback voice itself lists it once in the message, not twice.
  expectThrowWhat<TTSError>([] { KokoroSynthesizer::fetchVoiceEmbeddingData("af_heart", 20, 4); },
                            "Model Voice embedding unavailable for af_heart; checked " + cwd + "/voices/af_heart.json not found");
  // Hostile files: too deep, not JSON, a bare number; each is unusable and falls back.
  writeFile(voices() / "af_heart.json", vectorOf(0.5f).dump());
  for (const std::string& bytes : {std::string(100, '[') + std::string(100, ']'), std::string("{\"1\": [1, 2"), std::string("42")}) {
    // Each round reuses the name af_river, so a result remembered from the previous round would
    // hide the new bytes.
    KokoroSynthesizer::resetVoiceEmbeddingCaches();
    writeFile(voices() / "af_river.json", bytes);
    EXPECT_EQ(KokoroSynthesizer::fetchVoiceEmbeddingData("af_river", 20, 4).voiceID, "af_heart") << bytes;
  }
  // The name contains a path separator, so it is rejected with its own error. It does not fall
  // back, although af_heart.json exists at this point.
  expectThrowWhat<TTSError>([] { KokoroSynthesizer::fetchVoiceEmbeddingData("../af_heart", 20, 4); },
                            "Processing failed: Invalid voice identifier: it must be a plain file name");
}

TEST_F(VoiceEmbeddingsTest, CurrentFolderFilesComeFirst) {
  orvek::testing::TempDir here;
  // The working folder belongs to the whole process, so it is remembered here and put back before
  // the checks.
  const fs::path old = fs::current_path();
  fs::current_path(here.path());
  // Three copies of one voice differ in their first value, so the value tells which file was read:
  // 1 for voices/ under the current folder, 2 for the current folder itself, 3 for the cache.
  writeFile(voices() / "af_kore.json", vectorOf(3).dump());
  writeFile(here.path() / "af_kore.json", vectorOf(2).dump());
  writeFile(here.path() / "voices" / "af_kore.json", vectorOf(1).dump());
  const float first = KokoroSynthesizer::fetchVoiceEmbeddingData("af_kore", 20, 4).vector[0];
  // Each step removes the copy that just won and clears the caches, so that the next fetch has to
  // search the folders again.
  KokoroSynthesizer::resetVoiceEmbeddingCaches();
  fs::remove(here.path() / "voices" / "af_kore.json");
  const float second = KokoroSynthesizer::fetchVoiceEmbeddingData("af_kore", 20, 4).vector[0];
  KokoroSynthesizer::resetVoiceEmbeddingCaches();
  fs::remove(here.path() / "af_kore.json");
  const float third = KokoroSynthesizer::fetchVoiceEmbeddingData("af_kore", 20, 4).vector[0];
  fs::current_path(old);
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 2);
  EXPECT_EQ(third, 3);
}

}  // namespace
}  // namespace kelmora
