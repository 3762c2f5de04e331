/*
 * Checks the value types around the recognizer: configuration, results and their JSON form, error
 * texts, the sample ring buffer and the normalization of result text. The result and normalization
 * tests share sample(), whose set and unset optional fields decide which JSON keys and which
 * carried-over values they expect. The ring buffer test is one running sequence, so each
 * expectation depends on the reads and appends before it. Normalization runs against the functions
 * in Upper, handed over through a symbol lookup, and so needs no native library for its text
 * changes.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "platform/testing/ExpectThrow.h"
#include "speech/recognition/ASRConfig.h"
#include "speech/recognition/ASRError.h"
#include "speech/recognition/ASRResult.h"
#include "speech/recognition/AudioBuffer.h"
#include "speech/recognition/ResultNormalization.h"

namespace kelmora {
namespace {

TEST(ASRConfigTest, DefaultsAndConcurrencyClamp) {
  const auto& d = ASRConfig::defaultConfig();
  EXPECT_EQ(d, ASRConfig(16000, TdtConfig::defaultConfig(), 1024, 4, true, 480000));
  const auto& t = TdtConfig::defaultConfig();
  EXPECT_EQ(t, (TdtConfig{true, 10, {0, 1, 2, 3, 4}, 8192, 20, 150, 5}));
  // Values below 1 are raised to 1, so 0 and -3 are both stored as 1, while 7 is kept.
  for (auto [given, stored] : {std::pair{0, 1}, {-3, 1}, {1, 1}, {7, 7}})
    EXPECT_EQ(ASRConfig(16000, t, 1024, given, false, 0).parallelChunkConcurrency(), stored);
}

// 10 s of audio processed in 2 s, with detected terms set and applied terms left unset.
ASRResult sample(std::optional<std::vector<TokenTiming>> timings = std::nullopt) {
  return ASRResult("hello", 0.9f, 10.0, 2.0, std::move(timings),
                   ASRPerformanceMetrics{1, 2, 3, 6, 5, 100, std::nullopt},
                   std::vector<std::string>{"a"}, std::nullopt);
}

TEST(ASRResultTest, RealTimeFactorAndRescoring) {
  EXPECT_EQ(sample().rtfx(), 5.0f);
  // The division by a processing time of zero is not special-cased: 10 / 0 gives infinity and 0 /
  // 0 gives NaN.
  EXPECT_TRUE(std::isinf(ASRResult("", 1, 10, 0).rtfx()));
  EXPECT_TRUE(std::isnan(ASRResult("", 1, 0, 0).rtfx()));
  auto timings = std::vector<TokenTiming>{{" hi", 7, 0.0, 0.08, 0.5f}};
  // The term lists are replaced by the arguments, so passing nullopt clears the detected "a"
  // instead of keeping it. Timings and metrics are carried over.
  auto rescored = sample(timings).withRescoring("new", std::nullopt, std::nullopt);
  EXPECT_EQ(rescored.text(), "new");
  EXPECT_FALSE(rescored.ctcDetectedTerms());
  EXPECT_FALSE(rescored.ctcAppliedTerms());
  EXPECT_EQ(rescored.tokenTimings(), timings);
  EXPECT_TRUE(rescored.performanceMetrics());
}

TEST(ASRResultTest, JsonKeysRoundTripAndRequiredFields) {
  auto result = sample();
  auto json = result.toJson();
  std::vector<std::string> keys;
  for (auto& [key, value] : json.items()) keys.push_back(key);
  // The keys come in the order they were written, and an unset optional leaves no key at all:
  // tokenTimings and the applied terms are missing, not null.
  EXPECT_EQ(keys, (std::vector<std::string>{"text", "confidence", "duration", "processingTime",
                                            "performanceMetrics", "ctcDetectedTerms"}));
  auto back = ASRResult::fromJson(nlohmann::json::parse(json.dump()));
  EXPECT_FALSE(back.tokenTimings());
  EXPECT_EQ(back, result);

  // 0.5, 0.75 and 0.25 are exact in binary, so the round trip and the text comparison below need
  // no tolerance.
  auto withTimings = sample(std::vector<TokenTiming>{{"a", 1, 0.5, 0.75, 0.25f}});
  EXPECT_EQ(ASRResult::fromJson(nlohmann::json::parse(withTimings.toJson().dump())), withTimings);
  EXPECT_EQ(withTimings.toJson()["tokenTimings"][0].dump(),
            R"({"token":"a","tokenId":1,"startTime":0.5,"endTime":0.75,"confidence":0.25})");

  auto j = nlohmann::json::parse(json.dump());
  // Unknown keys are ignored, but a missing required one throws: here duration, and below the
  // confidence of a token timing.
  j["extra"] = 1;
  EXPECT_NO_THROW(ASRResult::fromJson(j));
  j.erase("duration");
  EXPECT_THROW(ASRResult::fromJson(j), nlohmann::json::exception);
  auto t = nlohmann::json::parse(R"({"token":"a","tokenId":1,"startTime":0,"endTime":1})");
  EXPECT_THROW(TokenTiming::fromJson(t), nlohmann::json::exception);
}

TEST(ASRErrorTest, Descriptions) {
  // Its message must appear at the end of the errors that wrap it. In the table,
  // unsupportedPlatform is the case that passes its text through without a prefix.
  std::runtime_error inner("disk gone");
  struct Case {
    ASRError error;
    const char* text;
  } cases[] = {
      {ASRError::processingFailed("abc"), "ASR processing failed: abc"},
      {ASRError::unsupportedPlatform("abc"), "abc"},
      {ASRError::streamingConversionFailed(inner), "Streaming audio conversion failed: disk gone"},
      {ASRError::fileAccessFailed("/tmp/a.wav", inner),
       "Failed to access audio file at /tmp/a.wav: disk gone"},
      {ASRError::notInitialized(), "AsrManager not initialized. Call initialize() first."},
      {ASRError::invalidAudioData(),
       "Invalid audio data provided. Must be at least 300ms of 16kHz audio."},
      {ASRError::modelLoadFailed(), "Failed to load Parakeet CoreML models."},
      {ASRError::modelCompilationFailed(),
       "CoreML model compilation failed after recovery attempts."},
  };
  for (const auto& c : cases) EXPECT_STREQ(c.error.what(), c.text);
}

TEST(AudioBufferTest, RingBufferChunks) {
  AudioBuffer buffer(8);
  buffer.append({1, 2, 3, 4, 5});
  EXPECT_EQ(buffer.getChunk(3), (std::vector<float>{1, 2, 3}));
  // After the read, 4 and 5 remain in a buffer of capacity 8. Five more make 7, and the last of
  // them are stored at the front of the storage again, yet are read back in order.
  buffer.append({6, 7, 8, 9, 10});  // wraps around
  EXPECT_EQ(buffer.availableSamples(), 7);
  EXPECT_FLOAT_EQ(buffer.utilization(), 7.0f / 8.0f);
  EXPECT_EQ(buffer.peekAvailable(), (std::vector<float>{4, 5, 6, 7, 8, 9, 10}));
  // One more than the 7 held: no chunk is returned and nothing is consumed, as the next read still
  // gets all seven.
  EXPECT_FALSE(buffer.getChunk(8));
  // With partial reads allowed, a request for 10 hands out the 7 left. Once the buffer is empty,
  // even a partial read returns nothing.
  EXPECT_EQ(buffer.getChunkWithPartial(10, true), (std::vector<float>{4, 5, 6, 7, 8, 9, 10}));
  EXPECT_FALSE(buffer.getChunkWithPartial(1, true));
  // The buffer is empty at this point, so what is exceeded is the capacity of 8, not the free
  // space.
  EXPECT_THROW(buffer.append(std::vector<float>(9)), ASRError);
  // The two successful reads were recorded, the refused ones were not. Positions count from the
  // first sample ever appended, with the end excluded: 0 to 3, then 3 to 10.
  auto chunks = buffer.processedChunks();
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[1].startSample, 3);
  EXPECT_EQ(chunks[1].endSample, 10);
  buffer.clear();
  EXPECT_EQ(buffer.availableSamples(), 0);
}

// C-style functions for the normalizer to call. The returned strings come from strdup, so
// freeString has to release them with free and not with delete.
struct Upper {
  static char* sentence(const char* t) {
    std::string s = t;
    // The cast matters: toupper is undefined for negative values, which a plain char can hold.
    for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return strdup(s.c_str());
  }
  static char* same(const char* t) { return strdup(t); }
  static void freeString(char* s) { std::free(s); }
  static const char* version() { return "v"; }
};

TEST(ResultNormalizationTest, NewTextDropsOnlyTheMetrics) {
  auto make = [](char* (*fn)(const char*)) {
    std::map<std::string, void*> symbols{{"nemo_normalize", reinterpret_cast<void*>(fn)},
                                         {"nemo_free_string", reinterpret_cast<void*>(&Upper::freeString)},
                                         {"nemo_version", reinterpret_cast<void*>(&Upper::version)}};
    // The lookup owns a copy of the map, so it stays valid after make returns, and it answers
    // nullptr for an unknown name.
    return TextNormalizer([symbols](const char* name) -> void* {
      auto it = symbols.find(name);
      return it == symbols.end() ? nullptr : it->second;
    });
  };
  auto result = sample(std::vector<TokenTiming>{{"a", 1, 0, 1, 1}});
  auto changed = normalize(make(&Upper::sentence), result);
  EXPECT_EQ(changed.text(), "HELLO");
  EXPECT_FALSE(changed.performanceMetrics());
  EXPECT_EQ(changed.tokenTimings(), result.tokenTimings());
  EXPECT_EQ(changed.ctcDetectedTerms(), result.ctcDetectedTerms());
  // An unchanged text returns an equal result, metrics included; so does a default-constructed
  // normalizer.
  EXPECT_EQ(normalize(make(&Upper::same), result), result);
  EXPECT_EQ(normalize(TextNormalizer(), result), result);
}

}  // namespace
}  // namespace kelmora
