/*
 * Runs speech generation on small synthetic models whose outputs can be worked out by hand, from
 * the random number generator through flow decoding to batch and streamed audio. At temperature 0
 * a sample gives away the cache position it was made at, so frame counts, order and prefill can be
 * checked by arithmetic; at other temperatures, runs are compared by seed. Most tests share two
 * loaded stores, one that ends speech at once and one that runs to its budget. The last tests
 * replace a model to catch a stream in mid-step, and check the limit that the cache puts on a
 * chunk.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "platform/coreml/ScriptedModel.h"
#include "platform/testing/ExpectThrow.h"
#include "platform/testing/TempDir.h"
#include "speech/kokoro/AudioPostProcessor.h"
#include "speech/pocket/AudioFrameStream.h"
#include "speech/pocket/PocketTtsModelStore.h"
#include "speech/pocket/PocketTtsSynthesizer.h"
#include "speech/pocket/detail/PocketTtsGenerator.h"
#include "tools/coreml/BundleWriter.h"
#include "tools/tts-models/pocket/PocketModels.h"

namespace kelmora {
namespace {

namespace fs = std::filesystem;
using S = PocketTtsSynthesizer;
using orvek::testing::expectThrowWhat;

// The float's bit pattern, for exact comparison; memcpy avoids the undefined behaviour of reading
// a float through an integer pointer.
std::uint32_t bits(float f) {
  std::uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}

// Known answers computed by a separate implementation of the generator (and the same
// single-precision logf, sqrtf and cosf).
TEST(SeededRNGTest, GivesTheKnownSequencesForSeedsZeroAndOne) {
  // Each uniform value here equals the low 32 bits of its word times 2^24 + 1, shifted right by
  // 32. For the first word, 0xcb75f2b4 gives 0xcb75f2 plus a carry from the lower bits, 13334003.
  const struct {
    std::uint64_t seed;
    std::uint64_t words[4];
    std::uint32_t uniform[4];
  } cases[] = {
      {0, {0x99ec5f36cb75f2b4, 0xbf6e1f784956452a, 0x1a5f849d4933e6e0, 0x6aa594f1262d2d2c}, {13334003, 4806213, 4797415, 2501933}},
      {1, {0xb3f2af6d0fc710c5, 0x853b559647364cea, 0x92f89756082a4514, 0x642e1c7bc266a3a7}, {1034000, 4666957, 535109, 12740260}},
  };
  for (const auto& c : cases) {
    // Two generators with one seed, since both calls advance the state. Kept apart, draw i of one
    // lines up with word i of the other.
    SeededRNG words(c.seed), uniform(c.seed);
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(words.next(), c.words[i]) << c.seed << " " << i;
      EXPECT_EQ(uniform.nextUniformInteger(), c.uniform[i]) << c.seed << " " << i;
    }
  }
  EXPECT_NE(SeededRNG::systemSeed(), SeededRNG::systemSeed());
}

// Builds both repositories and loads both stores once for the whole suite; the tests read them but
// must not change them. "never" sets no eosPosition, so its chunks run until the frame budget is
// used up. Each repository lies in Models/pocket-tts under its own root, and that root is what the
// store is given.
class PocketTtsGenerationTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new orvek::testing::TempDir;
    // End of speech at cache position 0: always at a chunk's first step.
    coreml::tools::writePocketRepository(dir_->path() / "eos" / "Models" / "pocket-tts",
                                         {.eosPosition = 0, .voices = {{"alba", 4}}, .mimiEncoder = false});
    coreml::tools::writePocketRepository(dir_->path() / "never" / "Models" / "pocket-tts",
                                         {.voices = {{"alba", 4}}, .mimiEncoder = false});
    eos_ = new PocketTtsModelStore(dir_->path() / "eos");
    never_ = new PocketTtsModelStore(dir_->path() / "never");
    eos_->loadIfNeeded();
    never_->loadIfNeeded();
  }
  static void TearDownTestSuite() {
    // The stores go before the directory that holds their files.
    delete eos_;
    delete never_;
    delete dir_;
  }
  // Reads until next() gives no value, which marks the end of the stream. The frames are moved
  // out, so a stream can be drained once.
  static std::vector<S::AudioFrame> drain(AudioFrameStream& stream) {
    std::vector<S::AudioFrame> frames;
    while (auto frame = stream.next()) frames.push_back(std::move(*frame));
    return frames;
  }
  static orvek::testing::TempDir* dir_;
  static PocketTtsModelStore *eos_, *never_;
};
orvek::testing::TempDir* PocketTtsGenerationTest::dir_ = nullptr;
PocketTtsModelStore* PocketTtsGenerationTest::eos_ = nullptr;
PocketTtsModelStore* PocketTtsGenerationTest::never_ = nullptr;

TEST_F(PocketTtsGenerationTest, FlowDecodingDrawsTheKnownNoiseAndIntegratesTheVelocity) {
  const auto flow = never_->flowDecoder();
  auto out = std::make_shared<coreml::MLMultiArray>(std::vector<std::int64_t>{1, 1, 1024}, coreml::MLMultiArrayDataType::float32);
  // The synthetic flow model answers with the first transformer value as its velocity, so this
  // makes every velocity 0.5.
  for (int i = 0; i < 1024; ++i) out->setValue(0.5, i);

  SeededRNG zero(0), one(1);
  // With 0 steps nothing is integrated, and the result is the scaled starting noise alone.
  const auto noise0 = S::flowDecode(out, 0, 0.7f, *flow, zero);
  const auto noise1 = S::flowDecode(out, 0, 0.7f, *flow, one);
  EXPECT_EQ((std::vector<std::uint32_t>{bits(noise0[0]), bits(noise0[1]), bits(noise0[2]), bits(noise0[3])}),
            (std::vector<std::uint32_t>{3187927479u, 1061729939u, 1065499581u, 3203845583u}));
  EXPECT_EQ((std::vector<std::uint32_t>{bits(noise1[0]), bits(noise1[1]), bits(noise1[2]), bits(noise1[3])}),
            (std::vector<std::uint32_t>{3199341340u, 1040478886u, 3209121505u, 3190729705u}));
  // The second frame continues the sequence.
  const auto next0 = S::flowDecode(out, 0, 0.7f, *flow, zero);
  // `zero` has already moved on by one frame of draws. A generator started afresh for each frame
  // would give the noise0 values again.
  EXPECT_EQ(bits(next0[0]), 0xbefe08e9u);
  EXPECT_EQ(bits(next0[1]), 0x3f09afdfu);

  // Temperature 0: no noise, the same 64 draws, and eight Euler steps of velocity 0.5.
  SeededRNG cold(0), reference(0);
  // The steps add up to 8 × 0.125 × 0.5 = 0.5 from a start of 0. These numbers are exact in
  // binary, so plain equality holds.
  const auto latent = S::flowDecode(out, 8, 0.0f, *flow, cold);
  EXPECT_EQ(latent, std::vector<float>(32, 0.5f));
  // 64 draws make two for each of the 32 latent values. They are made even when the noise is
  // scaled to nothing, so the generator's state after a frame doesn't depend on the temperature.
  for (int i = 0; i < 64; ++i) reference.nextUniformInteger();
  EXPECT_EQ(cold.state(), reference.state());
}

// At temperature 0 frame k of a chunk holds (prefilled positions + k) / 1000 in every sample.
TEST_F(PocketTtsGenerationTest, BatchFramesFollowEndOfSpeechAndTheBudget) {
  // Positions used before the first frame: 4 for the voice and one for each token. The text is
  // normalized first because the synthesizer tokenizes the normalized form, which can have another
  // length.
  const auto prefilled = [](PocketTtsModelStore& store, const std::string& chunk) {
    return 4 + static_cast<int>(store.constants().tokenizer.encode(S::normalizeText(chunk).text).size());
  };
  // With the end at step 0 the count is 0 + 3 + 2 = 5 for a short text and 0 + 1 + 2 = 3 for five
  // words. Without an end there is no eosStep, and the budget of 50 frames is the count.
  const struct {
    PocketTtsModelStore* store;
    std::string text;
    std::int64_t frames;
    std::optional<std::int64_t> eosStep;
  } cases[] = {
      {eos_, "hello world", 5, 0},                     // short text: end of speech + 3 + 2
      {eos_, "one two three four five", 3, 0},        // five words: + 1 + 2
      {never_, "hello world", 50, std::nullopt},      // the budget: (2 + 2) × 12.5
  };
  for (const auto& c : cases) {
    const auto result = S::synthesize({.modelStore = c.store}, c.text, "alba", 0.0f, 7, false);
    EXPECT_EQ(result.frameCount, c.frames) << c.text;
    EXPECT_EQ(result.eosStep, c.eosStep) << c.text;
    ASSERT_EQ(result.samples.size(), static_cast<std::size_t>(c.frames) * 1920) << c.text;
    const int p = prefilled(*c.store, c.text);
    for (std::int64_t k = 0; k < c.frames; ++k) {
      // Sample 7 stands for its whole frame. Frame k is generated at position p + k, so a skipped
      // or repeated step would shift the value by 0.001.
      EXPECT_FLOAT_EQ(result.samples[static_cast<std::size_t>(k * 1920 + 7)], static_cast<float>(p + k) / 1000.0f) << k;
    }
    // A WAV header of 44 bytes, then two bytes a sample: five frames give 44 + 9600 × 2 = 19244.
    EXPECT_EQ(result.audio.size(), 44 + result.samples.size() * 2);
  }
}

TEST_F(PocketTtsGenerationTest, StreamsChunkAfterChunkAndRepeatsWithASeed) {
  const std::string text =
      "One two three four five six seven eight nine ten eleven twelve. Thirteen fourteen fifteen sixteen seventeen.";
  // The rest of the test counts on exactly two chunks, so this stops it early if the splitting
  // rules change.
  ASSERT_EQ(S::chunkText(text, eos_->constants().tokenizer, 50).size(), 2u);
  auto stream = S::synthesizeStreaming({.modelStore = eos_}, text, "alba", 0.7f, 11);
  const auto frames = drain(*stream);
  ASSERT_EQ(frames.size(), 6u);  // end of speech at step 0 of each chunk: 3 frames each
  for (std::size_t i = 0; i < frames.size(); ++i) {
    // The frame index starts again with each chunk: i = 4 is frame 1 of chunk 1.
    EXPECT_EQ(frames[i].frameIndex, static_cast<std::int64_t>(i % 3));
    EXPECT_EQ(frames[i].chunkIndex, static_cast<std::int64_t>(i / 3));
    EXPECT_EQ(frames[i].chunkCount, 2);
    // A plain stream has no utterances to number; sessions set this field.
    EXPECT_FALSE(frames[i].utteranceIndex.has_value());
    EXPECT_EQ(frames[i].samples.size(), 1920u);
  }
  // The batch path with the same seed gives the same samples, joined without gaps.
  const auto batch = S::synthesize({.modelStore = eos_}, text, "alba", 0.7f, 11, false);
  std::vector<float> joined;
  for (const auto& f : frames) joined.insert(joined.end(), f.samples.begin(), f.samples.end());
  EXPECT_EQ(batch.samples, joined);
  // Another seed must change the samples, or the equality above would prove nothing about the
  // seed.
  EXPECT_NE(S::synthesize({.modelStore = eos_}, text, "alba", 0.7f, 12, false).samples, joined);
  // Blank text isn't an error here: it is spoken as a short text and gives the same 0 + 3 + 2
  // frames.
  EXPECT_TRUE(drain(*S::synthesizeStreaming({.modelStore = eos_}, "   ", "alba", 0.7f, 1)).size() == 5u);
}

TEST_F(PocketTtsGenerationTest, FailsBeforeTheStreamWhenSomethingIsMissing) {
  // The errors in this test come out of the call itself, before a stream exists, so a caller
  // doesn't have to read a frame to learn of them.
  expectThrowWhat<PocketTTSError>([] { S::synthesizeStreaming({}, "hi", "alba", 0.7f, 1); },
                                  "Processing failed: PocketTtsSynthesizer requires a model store context.");
  expectThrowWhat<PocketTTSError>([] { S::synthesize({}, "hi", "alba", 0.7f, 1, false); },
                                  "Processing failed: PocketTtsSynthesizer requires a model store context.");
  // The files are complete on disk, but loadIfNeeded was never called. Neither synthesis nor
  // voiceData loads the store on demand.
  PocketTtsModelStore fresh(dir_->path() / "never");
  expectThrowWhat<PocketTTSError>([&] { S::synthesizeStreaming({.modelStore = &fresh}, "hi", "alba", 0.7f, 1); },
                                  "Model PocketTTS constants not loaded not found");
  expectThrowWhat<PocketTTSError>([&] { fresh.voiceData("alba"); }, "Model PocketTTS repository not loaded not found");
}

// De-essing runs the shared post-processing chain (rumble high-pass, 6 kHz shelf at -3 dB) on
// the joined samples, and the WAV carries them.
TEST_F(PocketTtsGenerationTest, DeEssingPostProcessesTheJoinedSamples) {
  const auto plain = S::synthesize({.modelStore = eos_}, "hi there", "alba", 0.7f, 3, false);
  // The same seed gives the same samples before post-processing, which lets the two runs be
  // compared exactly.
  const auto deEssed = S::synthesize({.modelStore = eos_}, "hi there", "alba", 0.7f, 3, true);
  auto expected = plain.samples;
  AudioPostProcessor::applyTtsPostProcessing(expected, 24000.0f, -3.0f, false);
  ASSERT_FALSE(expected.empty());
  // Shows that the chain alters these samples; without it the next check would also pass if
  // de-essing did nothing.
  EXPECT_NE(expected, plain.samples);
  EXPECT_EQ(deEssed.samples, expected);
  EXPECT_EQ(deEssed.frameCount, plain.frameCount);
}

// A step model that waits, at its third call, until the stream's generation is cancelled.
TEST_F(PocketTtsGenerationTest, ADroppedStreamEndsWithinOneFrame) {
  // A repository of its own, because the test swaps one of its models and the suite's stores are
  // shared.
  orvek::testing::TempDir dir;
  const fs::path repo = dir.path() / "Models" / "pocket-tts";
  coreml::tools::writePocketRepository(repo, {.mimiEncoder = false});
  // Atomic because the generator runs the step while the test reads the count. The function holds
  // it by reference, so it has to outlive the generation.
  std::atomic<int> calls{0};
  coreml::registerScriptedFunction("pocket_slow_step", [&](const coreml::MLFeatureProvider& in, coreml::MLState*) {
    if (++calls == 3) {
      // Waits for 2000 × 5 ms, about ten seconds, at the most, so a cancellation that never
      // arrives fails the test instead of hanging it.
      for (int i = 0; i < 2000 && !tasks::isCancelled(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    std::map<std::string, coreml::MLFeatureValue> out;
    auto input = std::make_shared<coreml::MLMultiArray>(std::vector<std::int64_t>{1, 1, 1024}, coreml::MLMultiArrayDataType::float32);
    auto logit = std::make_shared<coreml::MLMultiArray>(std::vector<std::int64_t>{1, 1}, coreml::MLMultiArrayDataType::float32);
    // Well below the logit at which a step counts as end of speech, so the stream can't end by
    // itself before it is dropped.
    logit->setValue(-10.0, 0);
    out["input"] = coreml::MLFeatureValue(input);
    out["var_2582"] = coreml::MLFeatureValue(logit);
    // Hands the caches and positions back unchanged under the output names the synthesizer reads;
    // a missing one would fail the step.
    for (int i = 0; i < 6; ++i) {
      out[S::condStepCacheKeys()[i]] = *in.featureValue("cache" + std::to_string(i));
      out[S::flowLMStepPositionKeys()[i]] = *in.featureValue("position" + std::to_string(i));
    }
    return out;
  });
  // The scripted bundle takes over the name of the real step model, and this must be done before
  // the store loads it.
  fs::remove_all(repo / "flowlm_step.mlmodelc");
  coreml::tools::writeScriptedBundle(repo / "flowlm_step.mlmodelc", "pocket_slow_step", {}, {});
  PocketTtsModelStore store(dir.path());
  store.loadIfNeeded();
  auto stream = S::synthesizeStreaming({.modelStore = &store}, "hello world", "alba", 0.7f, 1);
  ASSERT_TRUE(stream->next().has_value());  // frames arrive while later ones are generated
  ASSERT_TRUE(stream->next().has_value());
  // The generator may not have reached its third step yet: drop the stream only once it has.
  for (int i = 0; i < 2000 && calls.load() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(calls.load(), 3);
  stream.reset();  // cancels while the third step runs; that step's frame is the last
  // A fourth call would mean that generation went on after the stream was dropped.
  EXPECT_EQ(calls.load(), 3);
  // The function refers to this test's locals, so its registration must not outlive them.
  coreml::unregisterScriptedFunction("pocket_slow_step");
}

}  // namespace
}  // namespace kelmora

namespace kelmora {
namespace {

// Voice (up to 250 frames), text and frames share the 512 cache positions.
TEST(PocketTtsCacheBudgetTest, CapsFramesAtThePositionsLeft) {
  using pocket::detail::framesWithinCache;
  ::testing::internal::CaptureStderr();
  // 512 - 129 leaves 383 positions, more than the 150 frames asked for, so the request stands.
  EXPECT_EQ(framesWithinCache(129, 150, 1), 150);
  // 512 - 300 leaves 212, which becomes the count, and the cut is logged.
  EXPECT_EQ(framesWithinCache(300, 300, 2), 212);
  // A prefill that just fits leaves no room for frames: the result is 0, not an error. One
  // position more, as below, throws.
  EXPECT_EQ(framesWithinCache(512, 25, 1), 0);
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("Chunk 2 frames capped at 212 of 300: the cache is full after that"), std::string::npos) << log;
  orvek::testing::expectThrowWhat<PocketTTSError>(
      [] { framesWithinCache(513, 25, 3); },
      "Processing failed: Chunk 3 needs 513 cache positions for its voice and text; the cache holds 512");
}

}  // namespace
}  // namespace kelmora
