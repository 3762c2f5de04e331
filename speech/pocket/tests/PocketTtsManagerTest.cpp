// The manager end to end on the synthetic repository, served by the loopback hub.

#include "speech/pocket/PocketTtsManager.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "platform/testing/ExpectThrow.h"
#include "platform/testing/TempDir.h"
#include "speech/infrastructure/ModelRegistry.h"
#include "speech/infrastructure/tests/FakeHub.h"
#include "speech/kokoro/tests/KokoroTestSupport.h"
#include "speech/pocket/PocketTtsVoiceCloner.h"
#include "tools/tts-models/pocket/PocketModels.h"

namespace kelmora {
namespace {

namespace fs = std::filesystem;
using orvek::testing::expectThrowWhat;
using orvek::testing::readFile;
using orvek::testing::writeFile;

const std::string kRepo = "Tavrenic/pocket-tts-coreml";
// The text is wrapped by modelNotFound as "Model ... not found", hence the double wording.
const std::string kNotInitialized = "Model PocketTTS model not initialized not found";

// Offers every regular file below `folder` to the hub under its path relative to that folder.
// generic_string gives forward slashes on any platform, as a URL path needs.
void serve(testing::FakeHub& hub, const fs::path& folder) {
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) hub.addFile(kRepo, fs::relative(entry.path(), folder).generic_string(), readFile(entry.path()));
  }
}

std::vector<PocketTtsSynthesizer::AudioFrame> drain(AudioFrameStream& stream) {
  std::vector<PocketTtsSynthesizer::AudioFrame> frames;
  while (auto frame = stream.next()) frames.push_back(std::move(*frame));
  return frames;
}

// Publishes a synthetic repository on a local hub and gives each test an empty models folder to
// download into. The base URL is set through a static call and so outlives the fixture; the
// destructor replaces it while the hub still exists, since members are destroyed after the
// destructor's body.
class PocketTtsManagerTest : public ::testing::Test {
 protected:
  PocketTtsManagerTest() {
    // The voices differ in length, 4 frames against 2, so the first sample at temperature 0 shows
    // which one was used.
    coreml::tools::writePocketRepository(source.path(), {.eosPosition = 0, .voices = {{"alba", 4}, {"marius", 2}}});
    serve(hub, source.path());
    ModelRegistry::setBaseURL(hub.baseUrl());
  }
  ~PocketTtsManagerTest() override { ModelRegistry::setBaseURL(""); }
  fs::path repo() const { return models.path() / "Models" / "pocket-tts"; }

  orvek::testing::TempDir source, models;
  testing::FakeHub hub;
  testing::CacheFolder cache;
};

TEST_F(PocketTtsManagerTest, RefusesWorkBeforeInitialisingWithoutDiskOrNetwork) {
  PocketTtsManager manager("alba", models.path());
  EXPECT_FALSE(manager.isAvailable());
  expectThrowWhat<PocketTTSError>([&] { manager.synthesize("hi"); }, kNotInitialized);
  expectThrowWhat<PocketTTSError>([&] { manager.synthesizeDetailed("hi"); }, kNotInitialized);
  expectThrowWhat<PocketTTSError>([&] { manager.synthesizeStreaming("hi"); }, kNotInitialized);
  expectThrowWhat<PocketTTSError>([&] { manager.makeSession(); }, kNotInitialized);
  const fs::path out = models.path() / "out.wav";
  // Old content is put there first, so that a file opened or emptied before the synthesis fails
  // would be noticed.
  writeFile(out, "old");
  expectThrowWhat<PocketTTSError>([&] { manager.synthesizeToFile("hi", out); }, kNotInitialized);
  EXPECT_EQ(readFile(out), "old");  // a failed synthesis leaves the file as it was
  EXPECT_FALSE(manager.isVoiceCloningAvailable());
  // Neither building the manager nor the refused calls may reach the network or create the models
  // folder.
  EXPECT_TRUE(hub.requests().empty());
  EXPECT_FALSE(fs::exists(models.path() / "Models"));
}

TEST_F(PocketTtsManagerTest, SynthesisesFromTheHubInTheDefaultVoice) {
  PocketTtsManager manager("alba", models.path());
  manager.initialize();
  EXPECT_TRUE(manager.isAvailable());
  // Without a voice argument the manager's default is used, alba here. Temperature 0 makes the
  // samples predictable.
  const auto result = manager.synthesizeDetailed("hello world", std::nullopt, 0.0f);
  EXPECT_EQ(result.frameCount, 5);  // end of speech at step 0 of a short text
  EXPECT_EQ(result.eosStep, 0);
  // Four voice frames and the text prefilled: the first frame holds that position / 1000.
  const auto ids = manager.withModelStore([](const PocketTtsSynthesizer::Context& c) {
    return c.modelStore->constants().tokenizer.encode(PocketTtsSynthesizer::normalizeText("hello world").text).size();
  });
  EXPECT_FLOAT_EQ(result.samples[0], static_cast<float>(4 + ids) / 1000.0f);

  // Takes effect on the next synthesis, with no new initialize(). The shorter voice puts the first
  // frame two positions earlier, 0.002 lower.
  manager.setDefaultVoice("marius");
  EXPECT_FLOAT_EQ(manager.synthesizeDetailed("hello world", std::nullopt, 0.0f).samples[0],
                  static_cast<float>(2 + ids) / 1000.0f);
  // An unknown voice is accepted here and fails when it is first needed for speech.
  manager.setDefaultVoice("nobody");
  EXPECT_THROW(manager.synthesize("hello world"), std::exception);  // 404 from the hub
  // A failed download must leave no file behind, or a later attempt would take it for the voice.
  EXPECT_FALSE(fs::exists(repo() / "constants_bin" / "nobody_audio_prompt.bin"));
  manager.setDefaultVoice("alba");

  const fs::path out = models.path() / "out.wav";
  writeFile(out, "old");
  manager.synthesizeToFile("one two three four five", out, "alba");
  const std::string wav = readFile(out);
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  // Five words with the end at step 0 give 3 frames: 44 + 3 × 1920 × 2 = 11564 bytes. The old
  // three bytes are replaced, not added to.
  EXPECT_EQ(wav.size(), 44u + 3 * 1920 * 2);

  auto stream = manager.synthesizeStreaming("hello world", std::string("alba"));
  EXPECT_EQ(drain(*stream).size(), 5u);

  // After this the manager refuses work again, but the files stay on disk.
  manager.cleanup();
  expectThrowWhat<PocketTTSError>([&] { manager.synthesize("hi"); }, kNotInitialized);
  // Forgets the earlier downloads, so the list shows just what the second initialize() asks for.
  hub.clearRequests();
  manager.initialize();  // nothing is fetched or loaded again
  EXPECT_TRUE(hub.requests().empty());
  EXPECT_EQ(manager.synthesizeDetailed("hello world").frameCount, 5);
}

TEST_F(PocketTtsManagerTest, SessionsNumberTheirTextsAndStopWhenAsked) {
  PocketTtsManager manager("alba", models.path());
  manager.initialize();
  auto session = manager.makeSession(std::nullopt, 0.7f, 5);
  // Blank text takes no utterance number: "hello world" is still utterance 0 below.
  session->enqueue("  \n ");
  session->enqueue("hello world");
  session->enqueue("one two three four five");
  session->finish();
  // Text added after finish() is ignored without an error, and no frame of it appears.
  session->enqueue("dropped");
  std::vector<std::pair<std::int64_t, std::int64_t>> seen;  // (utterance, frame)
  std::vector<float> joined;
  // finish() is what lets this loop end: once the two queued texts are spoken, next() gives no
  // value. The frames are 5 for the short text and 3 for the five words.
  while (auto frame = session->frames().next()) {
    seen.emplace_back(*frame->utteranceIndex, frame->frameIndex);
    EXPECT_EQ(frame->chunkIndex, 0);
    EXPECT_EQ(frame->chunkCount, 1);
    joined.insert(joined.end(), frame->samples.begin(), frame->samples.end());
  }
  EXPECT_EQ(seen, (std::vector<std::pair<std::int64_t, std::int64_t>>{
                      {0, 0}, {0, 1}, {0, 2}, {0, 3}, {0, 4}, {1, 0}, {1, 1}, {1, 2}}));

  // The same seed and texts draw the same noise.
  auto again = manager.makeSession(std::string("alba"), 0.7f, 5);
  // This session leaves out the blank text and names alba outright. Equal samples therefore also
  // show that blank text draws no noise and that no voice means the default one.
  again->enqueue("hello world");
  again->enqueue("one two three four five");
  again->finish();
  std::vector<float> repeated;
  while (auto frame = again->frames().next()) repeated.insert(repeated.end(), frame->samples.begin(), frame->samples.end());
  EXPECT_EQ(repeated, joined);

  // Cancelled mid-text: the stream ends normally, early.
  auto cancelled = manager.makeSession(std::nullopt, 0.7f, 5);
  cancelled->enqueue("hello world");
  ASSERT_TRUE(cancelled->frames().next().has_value());
  cancelled->cancel();
  std::size_t rest = 0;
  while (cancelled->frames().next()) ++rest;
  // One of the five frames has been read, so at most four can remain. How many do depends on how
  // far generation got before the cancel.
  EXPECT_LE(rest, 4u);
  cancelled->enqueue("after cancel");  // dropped

  // Dropped without finish or cancel: the destructor ends it.
  auto dropped = manager.makeSession();
  dropped->enqueue("hello world");
  dropped.reset();
}

TEST_F(PocketTtsManagerTest, ClonesVoicesWithoutInitialising) {
  PocketTtsManager manager("alba", models.path());
  // One sample short of a second at 24000 a second. The message rounds 0.99996 to 1.0s, so both
  // figures in it look alike.
  expectThrowWhat<PocketTTSError>([&] { manager.cloneVoice(std::vector<float>(23999, 0.1f)); },
                                  "Processing failed: Audio too short for voice cloning: 1.0s (minimum 1.0s required)");
  expectThrowWhat<PocketTTSError>([&] { manager.cloneVoice(std::vector<float>(720001, 0.1f)); },
                                  "Processing failed: Audio too long for voice cloning: 30.0s (maximum 30.0s allowed)");
  // 24000 / 1920 is 12.5, so 960 zero samples fill up the thirteenth frame. Its value is therefore
  // 0.25 × 960 / 1920 = 0.125.
  const auto voice = manager.cloneVoice(std::vector<float>(24000, 0.25f));
  EXPECT_EQ(voice.promptLength, 13);  // padded to 13 × 1920
  EXPECT_FLOAT_EQ(voice.audioPrompt[0], 0.25f);
  EXPECT_FLOAT_EQ(voice.audioPrompt.back(), 0.25f * 960 / 1920);  // the last frame is half padding
  // 720000 samples is the longest audio accepted, exactly 30 seconds.
  EXPECT_EQ(manager.cloneVoice(std::vector<float>(720000, 0.5f)).promptLength, 250);  // 375 frames, capped
  // Cloning has readied its own model; speech stays unavailable until initialize().
  EXPECT_TRUE(manager.isVoiceCloningAvailable());
  EXPECT_FALSE(manager.isAvailable());

  const fs::path file = models.path() / "me.bin";
  // Something to overwrite: what is loaded back must be the new voice alone.
  writeFile(file, "old voice");
  manager.saveClonedVoice(voice, file);
  const auto loaded = manager.loadClonedVoice(file);
  EXPECT_EQ(loaded.audioPrompt, voice.audioPrompt);
  EXPECT_EQ(loaded.promptLength, 13);
  // One float more than a row: 4100 = 1024 × 4 + 4.
  writeFile(file, std::string(4100, '\0'));
  expectThrowWhat<PocketTTSError>([&] { manager.loadClonedVoice(file); },
                                  "Processing failed: Invalid voice file size: 4100 bytes (not divisible by embedding dim 1024)");
  // The size divides evenly into rows of 4096 bytes, so this file passes the first check and fails
  // on the frame limit.
  writeFile(file, std::string(251 * 4096, '\0'));
  expectThrowWhat<PocketTTSError>([&] { manager.loadClonedVoice(file); },
                                  "Processing failed: Voice file too large: 251 frames (max 250)");

  manager.initialize();
  // This overload takes the voice's data in place of a name, so a cloned voice needs no file in
  // the repository.
  const auto result = manager.withModelStore([&](const PocketTtsSynthesizer::Context& c) {
    return PocketTtsSynthesizer::synthesize(c, "hello world", voice, 0.0f, 1, false);
  });
  EXPECT_EQ(result.frameCount, 5);
}

TEST_F(PocketTtsManagerTest, RecoversFromABrokenModelAndRetriesTheConstants) {
  // A model folder present by name but not loadable: purged, fetched again and loaded.
  coreml::tools::writePocketRepository(repo(), {.eosPosition = 0, .mimiEncoder = false});
  // The folder keeps its name, so checking that it exists isn't enough; the damage shows when the
  // model is loaded. The hub still serves the intact file.
  writeFile(repo() / "flow_decoder.mlmodelc" / "model.mil", "not a program");
  {
    PocketTtsManager manager("alba", models.path());
    manager.initialize();
    EXPECT_EQ(manager.synthesizeDetailed("hello world").frameCount, 5);
  }
  // A constants failure after the models loaded is retried by the next initialise.
  writeFile(repo() / "constants_bin" / "bos_emb.bin", "short");
  PocketTtsManager manager("alba", models.path());
  EXPECT_THROW(manager.initialize(), PocketTtsConstantsLoader::LoadError);
  EXPECT_FALSE(manager.isAvailable());
  // 32 floats of 4 bytes, the size the loader wants. The same manager must now get through
  // initialize() despite its earlier failure.
  writeFile(repo() / "constants_bin" / "bos_emb.bin", std::string(128, '\0'));
  manager.initialize();
  EXPECT_EQ(manager.synthesizeDetailed("hello world").frameCount, 5);
}

TEST_F(PocketTtsManagerTest, TwoStoresOnOneFolderDownloadItOnce) {
  // The counts below must cover just the stores' own downloads.
  hub.clearRequests();
  // Two separate stores, so what keeps them from downloading twice has to work across objects, by
  // folder.
  PocketTtsModelStore first(models.path()), second(models.path());
  std::thread a([&] { first.loadIfNeeded(); });
  std::thread b([&] { second.loadIfNeeded(); });
  a.join();
  b.join();
  // The sum for both stores, read after both threads have joined.
  const auto onceAlone = hub.fileRequestCount();
  EXPECT_GT(onceAlone, 0u);
  PocketTtsModelStore third(models.path());
  third.loadIfNeeded();
  EXPECT_EQ(hub.fileRequestCount(), onceAlone);  // present now: nothing fetched
  // Every file of the required set was fetched once, by one of the two.
  std::size_t required = 0;
  for (const auto& entry : fs::recursive_directory_iterator(repo())) required += entry.is_regular_file() ? 1 : 0;
  // Equal counts mean that no file was requested twice, and that nothing extra, such as a partial
  // download, is left in the folder. voiceData is called afterwards, so a fetch of its own
  // couldn't disturb the count.
  EXPECT_EQ(onceAlone, required);
  EXPECT_EQ(first.voiceData("alba").promptLength, 4);
}

}  // namespace
}  // namespace kelmora
