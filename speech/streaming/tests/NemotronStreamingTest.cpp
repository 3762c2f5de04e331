// The Nemotron engine on the synthetic set served by the loopback hub, its metadata reader and
// mel cache, the ten-token cap and failures part-way (scripted joints), the model variants and
// the session's engines.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <nlohmann/json.hpp>

#include "platform/coreml/ScriptedModel.h"
#include "platform/testing/TempDir.h"
#include "speech/infrastructure/tests/FakeHub.h"
#include "speech/recognition/ASRError.h"
#include "speech/streaming/SlidingWindowAsrSession.h"
#include "speech/streaming/StreamingModelVariant.h"
#include "speech/streaming/StreamingNemotronAsrManager.h"
#include "speech/streaming/tests/StreamingTestSupport.h"
#include "speech/vocabulary/tests/VocabularyTestSupport.h"
#include "tools/asr-models/SyntheticAsrModelSet.h"
#include "tools/coreml/BundleWriter.h"
#include "tools/streaming-models/SyntheticStreamingModelSet.h"

namespace kelmora {
namespace {

namespace fs = std::filesystem;
using coreml::MLFeatureValue;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using kelmora::testing::bufferOf;
using orvek::testing::TempDir;
using orvek::testing::writeFile;
using Asr = tools::SyntheticAsrModelSet;
using Set = tools::SyntheticStreamingModelSet;

// The hub serves the synthetic repositories; REGISTRY_URL points at it while the test runs.
class HubTest : public ::testing::Test {
 protected:
  // Hub content first, then the environment: XDG_DATA_HOME moves the default model cache under
  // `dir_`, so loads without a folder argument leave the user's own cache alone.
  void SetUp() override {
    Set::writeNemotronRepository(dir_ / "nemotron");
    Set::writeEouRepository(dir_ / "eou");
    testing::publish(hub_, repoRemotePath(Repo::nemotronStreaming560), dir_ / "nemotron");
    testing::publish(hub_, repoRemotePath(Repo::parakeetEou160), dir_ / "eou");
    ::setenv("REGISTRY_URL", hub_.baseUrl().c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
  }
  // REGISTRY_URL is set to an unserved loopback port, not unset; the same value makes a load fail
  // at the end of SessionKeepsOneEnginePerSource.
  void TearDown() override {
    ::setenv("REGISTRY_URL", "http://127.0.0.1:9", 1);
    ::unsetenv("XDG_DATA_HOME");
  }
  TempDir dir_;
  testing::FakeHub hub_;
};

TEST_F(HubTest, NemotronLoadsIntoAnEmptyCacheAndTranscribes) {
  StreamingNemotronAsrManager nemotron({}, NemotronChunkSize::ms560);
  // The name follows the loaded metadata, not the requested size: before loading it shows the
  // default geometry of 1120 ms even though 560 ms was asked for.
  EXPECT_EQ(nemotron.displayName(), "Nemotron 0.6B (1120ms)");
  std::vector<double> progress;
  nemotron.loadModels(dir_ / "models", std::nullopt, [&](DownloadUtils::DownloadProgress p) { progress.push_back(p.fractionCompleted); });
  EXPECT_FALSE(progress.empty());
  EXPECT_EQ(nemotron.displayName(), "Nemotron 0.6B (560ms)");
  EXPECT_EQ(nemotron.config().chunkSamples(), 8960);

  // Pairs of frame and symbol, with 1280 samples to a frame and 7 frames to a chunk. Frames 3 and
  // 4 fall in chunk 0, frame 20 is the last of chunk 2, and frame 23 lies in the incomplete chunk
  // 3, which is decoded by `finish`.
  const std::vector<std::pair<std::int64_t, int>> bursts{{3, 1}, {4, 2}, {20, 3}, {23, 6}};
  const auto samples = Asr::toneBursts(bursts, 26 * 1280);  // 3.7 chunks: finish() pads the rest
  std::vector<std::string> partials;
  nemotron.setPartialTranscriptCallback([&](const std::string& text) { partials.push_back(text); });
  // 3000 does not divide 8960, so chunk borders fall inside the buffers and the engine has to
  // carry the remainder from call to call.
  for (std::size_t at = 0; at < samples.size(); at += 3000) {
    const auto end = std::min(at + 3000, samples.size());
    EXPECT_EQ(nemotron.process(bufferOf({samples.begin() + std::ptrdiff_t(at), samples.begin() + std::ptrdiff_t(end)})), "");
  }
  EXPECT_EQ(nemotron.getPartialTranscript(), Asr::transcript({{3, 1}, {4, 2}, {20, 3}}));
  EXPECT_EQ(nemotron.getPartialTranscript(), nemotron.getPartialTranscript());
  EXPECT_EQ(nemotron.finish(), Asr::transcript(bursts));
  // Chunk 1 has no burst and causes no callback, so four decoded chunks give three partials, each
  // holding the whole text so far.
  EXPECT_EQ(partials, (std::vector<std::string>{Asr::transcript({{3, 1}, {4, 2}}), Asr::transcript({{3, 1}, {4, 2}, {20, 3}}),
                                                Asr::transcript(bursts)}));
  // The first `finish` has cleared the transcript, so a second call finds nothing to return.
  EXPECT_EQ(nemotron.finish(), "");

  // All six files present: nothing is fetched. Only the encoder present: the rest is fetched.
  hub_.clearRequests();
  StreamingNemotronAsrManager again({}, NemotronChunkSize::ms560);
  again.loadModels(dir_ / "models");
  EXPECT_EQ(hub_.fileRequestCount(), 0u);
  const auto folder = dir_ / "models" / "nemotron-streaming" / "560ms";
  fs::remove(folder / "tokenizer.json");
  fs::remove_all(folder / "joint.mlmodelc");
  again.loadModels(dir_ / "models");
  EXPECT_GT(hub_.fileRequestCount(), 0u);
  EXPECT_TRUE(fs::exists(folder / "tokenizer.json"));

  // The default location is the catalogue folder in the model cache.
  StreamingNemotronAsrManager defaults;
  defaults.loadModels();
  EXPECT_TRUE(fs::exists(dir_ / "data" / "Kelmora" / "Models" / "nemotron-streaming" / "1120ms" / "metadata.json"));
  EXPECT_EQ(defaults.displayName(), "Nemotron 0.6B (1120ms)");
  StreamingEouAsrManager eou;
  eou.loadModels();
  EXPECT_TRUE(fs::exists(dir_ / "data" / "Kelmora" / "Models" / "parakeet-eou-streaming" / "160ms" / "vocab.json"));
}

TEST_F(HubTest, SessionKeepsOneEnginePerSource) {
  SlidingWindowAsrSession session(std::nullopt, dir_ / "models");
  auto mic = session.createEngine(StreamingModelVariant::nemotron560ms, AudioSource::microphone);
  EXPECT_EQ(mic->displayName(), "Nemotron 0.6B (560ms)");
  const auto downloads = hub_.fileRequestCount();
  // The source alone is the key: asking for another variant on a source that has an engine returns
  // the existing one, and nothing is downloaded.
  EXPECT_EQ(session.createEngine(StreamingModelVariant::parakeetEou160ms, AudioSource::microphone), mic);
  EXPECT_EQ(hub_.fileRequestCount(), downloads);
  auto system = session.createEngine(StreamingModelVariant::parakeetEou160ms, AudioSource::system);
  EXPECT_EQ(system->displayName(), "Parakeet EOU 120M (160ms)");
  EXPECT_EQ(session.getEngine(AudioSource::system), system);
  system->appendAudio(bufferOf(Asr::toneBursts({{0, 2}}, 2560)));
  system->processBufferedAudio();
  EXPECT_EQ(system->getPartialTranscript(), Asr::transcript({{0, 2}}));
  session.removeEngine(AudioSource::microphone);
  EXPECT_FALSE(session.getEngine(AudioSource::microphone));
  session.cleanup();  // resets the engines it held
  // The test still holds the engine through its own pointer, which lets it see that `cleanup`
  // emptied the transcript and did not just drop the entry.
  EXPECT_EQ(system->getPartialTranscript(), "");
  EXPECT_FALSE(session.getEngine(AudioSource::system));
  // A failed load registers nothing.
  ::setenv("REGISTRY_URL", "http://127.0.0.1:9", 1);
  SlidingWindowAsrSession empty(std::nullopt, dir_ / "nothing");
  EXPECT_ANY_THROW(empty.createEngine(StreamingModelVariant::nemotron1120ms, AudioSource::microphone));
  EXPECT_FALSE(empty.getEngine(AudioSource::microphone));
}

// A scripted joint over the synthetic Nemotron folder: `tokenFor` picks the logits' winner
// from the call count; `failAt` makes one call throw.
class ScriptedJointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Set::writeNemotron(dir_.path(), 560);
    // The callback captures `this`, so TearDown has to unregister it before the fixture goes away;
    // the registry would otherwise keep a dangling pointer.
    coreml::registerScriptedFunction("nemotron_joint", [this](const coreml::MLFeatureProvider& in, coreml::MLState*) {
      // Counted before the comparison, so the first run is call 1 and a failure hits once: a retry
      // goes on with higher numbers.
      ++calls;
      if (calls == failAt) throw std::runtime_error("joint failed");
      // Element 0 is all the script needs: the tone level of the frame from the encoder, the last
      // token from the decoder.
      const double level = in.featureValue("encoder")->multiArrayValue()->valueAt(0);
      const double previous = in.featureValue("decoder")->multiArrayValue()->valueAt(0);
      auto logits = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, 1, 1025}, MLMultiArrayDataType::float32);
      logits->setValue(1.0, tokenFor(level, previous));
      return std::map<std::string, MLFeatureValue>{{"logits", MLFeatureValue(logits)}};
    });
    fs::remove_all(dir_ / "joint.mlmodelc");
    coreml::tools::writeScriptedBundle(dir_ / "joint.mlmodelc", "nemotron_joint",
                                       {{"encoder", "Float32", {1, 16, 1}}, {"decoder", "Float32", {1, 640, 1}}},
                                       {{"logits", "Float32", {1, 1, 1025}}});
  }
  void TearDown() override { coreml::unregisterScriptedFunction("nemotron_joint"); }
  TempDir dir_;
  int calls = 0, failAt = -1;
  std::function<std::int64_t(double, double)> tokenFor;
};

TEST_F(ScriptedJointTest, TenTokensEndAFrame) {
  // Every joint run answers token 200: each of the chunk's 7 frames yields 10 tokens.
  tokenFor = [](double, double) { return 200; };
  // Built for 1120 ms by default, yet the folder's metadata sets the chunk to 8960 samples, so the
  // buffer below is one whole chunk.
  StreamingNemotronAsrManager nemotron;
  nemotron.loadModelsFrom(dir_.path());
  nemotron.appendAudio(bufferOf(std::vector<float>(8960, 0.0f)));
  nemotron.processBufferedAudio();
  // No blank ever arrives, so the cap alone ends a frame: 7 frames * 10 runs = 70.
  EXPECT_EQ(calls, 70);
  std::string expected = "t200";  // the vocabulary's text of token 200 is "▁t200"
  for (int i = 1; i < 70; ++i) expected += " t200";
  // The buffer is empty by now. Had `finish` decoded another padded chunk, the text would hold 140
  // words.
  EXPECT_EQ(nemotron.finish(), expected);
}

TEST_F(ScriptedJointTest, AChunkFailingPartWayCommitsNothing) {
  // The nearest level's token, blank on silence and on a repeat (as the synthetic joint).
  tokenFor = [](double level, double previous) -> std::int64_t {
    int best = 0;
    for (int k = 1; k <= Asr::symbolCount; ++k)
      if (std::abs(level - Asr::level(k)) < std::abs(level - Asr::level(best))) best = k;
    const std::int64_t token = best == 0 ? 1024 : Set::tokenId(best);
    // A frame's second run sees the token just emitted and answers blank, so a steady tone gives
    // one token and the frame ends.
    return token == static_cast<std::int64_t>(previous) ? 1024 : token;
  };
  StreamingNemotronAsrManager nemotron;
  nemotron.loadModelsFrom(dir_.path());
  nemotron.appendAudio(bufferOf(Asr::toneBursts({{1, 1}, {5, 4}}, 8960)));
  failAt = 5;  // frame 0: blank (1), frame 1: token, blank (3), frame 2: blank (4), frame 3 fails
  EXPECT_THROW(nemotron.processBufferedAudio(), std::runtime_error);
  EXPECT_EQ(nemotron.getPartialTranscript(), "");
  // The failed chunk is still buffered and runs again from its start, now as calls 6 onward. Had
  // the decoder kept the token from the failed attempt, frame 1 would count as a repeat and turn
  // blank, and symbol 1 would be missing from the text.
  nemotron.processBufferedAudio();
  EXPECT_EQ(nemotron.finish(), Asr::transcript({{1, 1}, {5, 4}}));
}

TEST(NemotronStreamingConfigTest, MetadataTable) {
  TempDir dir;
  struct Case {
    std::string json;
    std::function<void(NemotronStreamingConfig&)> expect;  // edits the defaults into the expected value
  };
  // `from` takes each key on its own: a string where a number belongs, a fraction for an integer,
  // or an array with one non-number leaves just that field at its default, and unknown keys are
  // skipped. It accepts the two-element cache shape as read; judging the geometry is left to
  // `validate`.
  const std::vector<Case> cases = {
      {"{}", [](NemotronStreamingConfig&) {}},
      {R"({"chunk_mel_frames": 56, "chunk_ms": 560, "total_mel_frames": 65})",
       [](NemotronStreamingConfig& c) { c.chunkMelFrames = 56, c.chunkMs = 560, c.totalMelFrames = 65; }},
      {R"({"chunk_ms": "560", "cache_time_shape": [1, 24, 1024, "8"], "other": [1]})", [](NemotronStreamingConfig&) {}},
      {R"({"blank_idx": 3.5, "decoder_layers": 1, "cache_channel_shape": [2, 3]})",
       [](NemotronStreamingConfig& c) { c.decoderLayers = 1, c.cacheChannelShape = {2, 3}; }},
  };
  for (const auto& c : cases) {
    writeFile(dir / "metadata.json", c.json);
    NemotronStreamingConfig expected;
    c.expect(expected);
    EXPECT_EQ(NemotronStreamingConfig::from(dir / "metadata.json"), expected) << c.json;
  }
  // The file still holds the last case, which leaves the chunk length at its default: 1120 ms * 16
  // = 17920 samples.
  EXPECT_EQ(NemotronStreamingConfig::from(dir / "metadata.json").chunkSamples(), 17920);
  writeFile(dir / "metadata.json", "[1, 2]");
  try {
    NemotronStreamingConfig::from(dir / "metadata.json");
    FAIL();
  } catch (const ASRError& error) {
    EXPECT_STREQ(error.what(), "ASR processing failed: Invalid metadata.json format");
  }
  writeFile(dir / "metadata.json", "not json");
  EXPECT_THROW(NemotronStreamingConfig::from(dir / "metadata.json"), nlohmann::json::parse_error);
  EXPECT_THROW(NemotronStreamingConfig::from(dir / "missing.json"), std::runtime_error);

  // Geometry the engine cannot use is refused before anything is read or allocated.
  for (const std::string bad : {R"({"pre_encode_cache": 200})", R"({"total_mel_frames": 100})",
                                R"({"blank_idx": 4294967296})", R"({"mel_features": 0})",
                                R"({"cache_time_shape": [1, -24, 1024, 8]})", R"({"cache_channel_shape": [65536, 65536, 2]})",
                                R"({"chunk_mel_frames": 9223372036854775807})"}) {
    writeFile(dir / "metadata.json", bad);
    // Several values sit at overflow points: 4294967296 is 2^32 and would become 0 in 32 bits, the
    // channel shape multiplies to 2^33 values, and the last chunk length is the largest signed
    // 64-bit integer, so adding even 1 to it overflows.
    EXPECT_THROW(NemotronStreamingConfig::from(dir / "metadata.json").validate(), ASRError) << bad;
  }
  EXPECT_NO_THROW(NemotronStreamingConfig().validate());
  // A number beyond any integer keeps the default with a warning; it is never converted.
  writeFile(dir / "metadata.json", R"({"chunk_mel_frames": 9.2e25, "chunk_ms": -9.3e18})");
  const auto kept = NemotronStreamingConfig::from(dir / "metadata.json");
  EXPECT_EQ(kept.chunkMelFrames, NemotronStreamingConfig().chunkMelFrames);
  EXPECT_EQ(kept.chunkMs, NemotronStreamingConfig().chunkMs);
  EXPECT_FALSE(NemotronChunkSizes::fromRawValue(320));
  EXPECT_EQ(NemotronChunkSizes::fromRawValue(560), NemotronChunkSize::ms560);
  EXPECT_EQ(NemotronChunkSizes::subdirectory(NemotronChunkSize::ms80), "nemotron_coreml_80ms");
  EXPECT_EQ(NemotronChunkSizes::repo(NemotronChunkSize::ms160), Repo::nemotronStreaming160);
}

TEST(NemotronStreamingConfigTest, BadMetadataFailsTheLoadAndChangesNothing) {
  TempDir dir;
  Set::writeNemotron(dir.path(), 560);
  // Each number is readable, but they do not fit together: a 56-frame chunk goes with 65 total
  // frames in the table above, not 70.
  writeFile(dir / "metadata.json", R"({"chunk_mel_frames": 56, "chunk_ms": 560, "total_mel_frames": 70})");
  StreamingNemotronAsrManager nemotron;
  EXPECT_THROW(nemotron.loadModelsFrom(dir.path()), ASRError);
  // Still the default name: the 560 ms in the rejected file was not taken over.
  EXPECT_EQ(nemotron.displayName(), "Nemotron 0.6B (1120ms)");
  EXPECT_THROW(nemotron.processBufferedAudio(), ASRError);
  nemotron.reset();  // creates the initial state from the defaults
  EXPECT_THROW(nemotron.finish(), ASRError);
}

// Frames 0 ... P − 1 from the cache (zeros where it is shorter), then the chunk's frames.
TEST(NemotronMelCacheTest, PrependTable) {
  NemotronStreamingConfig config;
  // Output frames are cached plus chunk frames, 3 + 4 = 7. Two bins are configured while `mel`
  // makes three, so the third must be dropped.
  config.melFeatures = 2, config.preEncodeCache = 3, config.chunkMelFrames = 4, config.totalMelFrames = 7;
  auto mel = [](std::int64_t frames, double base) {
    auto a = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, 3, frames}, MLMultiArrayDataType::float32);
    // Each value tells where it came from, as base + 10 * bin + frame: 112 is chunk, bin 1, frame
    // 2, and 210 is cache, bin 1, frame 0.
    for (std::int64_t b = 0; b < 3; ++b)
      for (std::int64_t t = 0; t < frames; ++t) a->setValue(base + 10 * b + t, {0, b, t});
    return a;
  };
  auto row = [](const MLMultiArray& a, std::int64_t bin) {
    std::vector<double> v;
    for (std::int64_t t = 0; t < a.shape()[2]; ++t) v.push_back(a.valueAt({0, bin, t}));
    return v;
  };
  struct Case {
    std::int64_t chunkFrames;
    std::optional<std::int64_t> cacheFrames;
    std::vector<double> bin1;
  };
  // A cache of one frame sits at the start with zeros after it, not before. From a cache longer
  // than 3 frames the first 3 are taken, from a chunk longer than 4 the first 4; a short chunk is
  // filled with zeros at the end.
  for (const auto& c : std::vector<Case>{{4, std::nullopt, {0, 0, 0, 110, 111, 112, 113}},
                                         {4, 3, {210, 211, 212, 110, 111, 112, 113}},
                                         {4, 1, {210, 0, 0, 110, 111, 112, 113}},
                                         {6, 5, {210, 211, 212, 110, 111, 112, 113}},
                                         {2, 3, {210, 211, 212, 110, 111, 0, 0}}}) {
    const auto chunk = mel(c.chunkFrames, 100);
    const auto cache = c.cacheFrames ? mel(*c.cacheFrames, 200) : nullptr;
    const auto out = StreamingNemotronAsrManager::prependMelCache(*chunk, cache.get(), config);
    EXPECT_EQ(out->shape(), (std::vector<std::int64_t>{1, 2, 7}));
    EXPECT_EQ(row(*out, 1), c.bin1) << c.chunkFrames;
  }
  // The cache for the next chunk is the tail, frames 2 to 4 of 5. A mel shorter than the cache is
  // kept whole, here 2 frames without padding, as `prependMelCache` fills the gap.
  const auto tail = StreamingNemotronAsrManager::extractMelCache(*mel(5, 100), config);
  EXPECT_EQ(tail->shape(), (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_EQ(row(*tail, 0), (std::vector<double>{102, 103, 104}));
  EXPECT_EQ(StreamingNemotronAsrManager::extractMelCache(*mel(2, 100), config)->shape()[2], 2);
  // A mel with fewer bins than the geometry is refused, not read past its end.
  config.melFeatures = 4;
  EXPECT_THROW(StreamingNemotronAsrManager::prependMelCache(*mel(4, 0), nullptr, config), ASRError);
}

TEST(StreamingModelVariantTest, Table) {
  // `display` is the variant's own name, `engineName` what a manager reports before a model is
  // loaded. They differ for the 320 ms EOU variant (630 ms) and for nemotron560ms, whose manager
  // shows 1120 ms until metadata is read.
  struct Row {
    StreamingModelVariant variant;
    std::string raw, display;
    StreamingEngineFamily family;
    Repo repo;
    std::string engineName;
  };
  const std::vector<Row> rows = {
      {StreamingModelVariant::parakeetEou160ms, "parakeet-eou-160ms", "Parakeet EOU 120M (160ms)", StreamingEngineFamily::parakeetEou,
       Repo::parakeetEou160, "Parakeet EOU 120M (160ms)"},
      {StreamingModelVariant::parakeetEou320ms, "parakeet-eou-320ms", "Parakeet EOU 120M (320ms)", StreamingEngineFamily::parakeetEou,
       Repo::parakeetEou320, "Parakeet EOU 120M (630ms)"},
      {StreamingModelVariant::parakeetEou1280ms, "parakeet-eou-1280ms", "Parakeet EOU 120M (1280ms)",
       StreamingEngineFamily::parakeetEou, Repo::parakeetEou1280, "Parakeet EOU 120M (1280ms)"},
      {StreamingModelVariant::nemotron560ms, "nemotron-560ms", "Nemotron 0.6B (560ms)", StreamingEngineFamily::nemotron,
       Repo::nemotronStreaming560, "Nemotron 0.6B (1120ms)"},
      {StreamingModelVariant::nemotron1120ms, "nemotron-1120ms", "Nemotron 0.6B (1120ms)", StreamingEngineFamily::nemotron,
       Repo::nemotronStreaming1120, "Nemotron 0.6B (1120ms)"},
  };
  // An ASSERT, since the loop indexes `allCases` by row and must not run on a length mismatch.
  ASSERT_EQ(std::size(StreamingModelVariants::allCases), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& r = rows[i];
    EXPECT_EQ(StreamingModelVariants::allCases[i], r.variant);
    EXPECT_EQ(StreamingModelVariants::rawValue(r.variant), r.raw);
    EXPECT_EQ(StreamingModelVariants::fromRawValue(r.raw), r.variant);
    EXPECT_EQ(StreamingModelVariants::displayName(r.variant), r.display);
    EXPECT_EQ(StreamingModelVariants::engineFamily(r.variant), r.family);
    EXPECT_EQ(StreamingModelVariants::repo(r.variant), r.repo);
    EXPECT_EQ(StreamingModelVariants::eouChunkSize(r.variant).has_value(), r.family == StreamingEngineFamily::parakeetEou);
    EXPECT_EQ(StreamingModelVariants::nemotronChunkSize(r.variant).has_value(), r.family == StreamingEngineFamily::nemotron);
    const auto engine = StreamingModelVariants::createManager(r.variant);
    EXPECT_EQ(engine->displayName(), r.engineName);
  }
  // Raw values match exactly: letter case counts, the ms suffix is required, and an empty name
  // matches nothing.
  for (const char* bad : {"Nemotron-560ms", "nemotron-560", ""}) EXPECT_FALSE(StreamingModelVariants::fromRawValue(bad));
  EXPECT_EQ(StreamingEngineFamilies::fromRawValue("parakeet-eou"), StreamingEngineFamily::parakeetEou);
  EXPECT_EQ(StreamingEngineFamilies::rawValue(StreamingEngineFamily::nemotron), "nemotron");
  EXPECT_FALSE(StreamingEngineFamilies::fromRawValue("Nemotron"));
  // The cast gives null if the wrong kind of engine was built, and the ASSERT then stops the test
  // before the pointer is used.
  auto eou = std::dynamic_pointer_cast<StreamingEouAsrManager>(StreamingModelVariants::createManager(StreamingModelVariant::parakeetEou320ms));
  ASSERT_TRUE(eou);
  EXPECT_EQ(eou->chunkSize(), StreamingChunkSize::ms320);
  EXPECT_EQ(eou->eouDebounceMs(), 1280);
  EXPECT_FALSE(eou->debugFeatures());
  auto nemotron = std::dynamic_pointer_cast<StreamingNemotronAsrManager>(
      StreamingModelVariants::createManager(StreamingModelVariant::nemotron1120ms));
  ASSERT_TRUE(nemotron);
  EXPECT_EQ(nemotron->requestedChunkSize(), NemotronChunkSize::ms1120);
}

}  // namespace
}  // namespace kelmora
