// The manager end to end on the synthetic Kokoro repository, downloaded from a loopback hub.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <numeric>
#include <thread>

#include "platform/coreml/ScriptedModel.h"
#include "platform/testing/ExpectThrow.h"
#include "speech/kokoro/KokoroTtsManager.h"
#include "speech/kokoro/TTSError.h"
#include "speech/kokoro/tests/KokoroSynthesisTestSupport.h"
#include "tools/coreml/BundleWriter.h"

namespace kelmora {
namespace {

namespace fs = std::filesystem;
using orvek::testing::expectThrowWhat;
using orvek::testing::readFile;
using orvek::testing::writeFile;
using testing::decodeWav;
using testing::expectNear;
using Variant = ModelNames::TTS::Variant;

// Four sentences of the lexicon's words: one 15 s chunk and a short last one.
const std::string paragraph =
    "The morning was cold and the wind came down from the hills. We walk to the river, then over the old "
    "road to the town. People were out in the street; some of them said that rain would come soon, and the "
    "water would be high. Then the sun came out.";

// Gives the manager's tests their own suite name. The inherited constructor builds a new hub and a
// new cache folder for each test, and resets the voice embeddings that KokoroSynthesizer keeps
// outside any manager, so the downloads seen in one test do not depend on another.
class KokoroTtsManagerTest : public testing::KokoroHubFixture {};

TEST_F(KokoroTtsManagerTest, FirstInitializationDownloadsWithProgressLaterOnesNothing) {
  std::vector<DownloadUtils::DownloadProgress> reports;
  KokoroTtsManager first;
  EXPECT_FALSE(first.isAvailable());
  first.initialize(std::nullopt, [&](DownloadUtils::DownloadProgress p) { reports.push_back(p); });
  EXPECT_TRUE(first.isAvailable());
  EXPECT_GT(hub.fileRequestCount(), 0u);
  ASSERT_FALSE(reports.empty());
  EXPECT_DOUBLE_EQ(reports.back().fractionCompleted, 1.0);
  for (const char* file : {"kokoro_21_5s.mlmodelc/model.mil", "kokoro_21_15s.mlmodelc/weights/weight.bin",
                           "G2PEncoder.mlmodelc/model.mil", "vocab_index.json", "us_lexicon_cache.json", "voices/af_heart.json"})
    EXPECT_TRUE(fs::exists(cache.kokoro() / file)) << file;
  EXPECT_EQ(first.modelCache().tokenLength(Variant::fiveSecond), 124);
  EXPECT_EQ(first.modelCache().tokenLength(Variant::fifteenSecond), 249);
  EXPECT_EQ(first.modelCache().referenceEmbeddingDimension(), 256);

  // From here the request list covers only the second manager: two initializations and two
  // syntheses, with a cleanup between them, must all run from the files on disk.
  hub.clearRequests();
  KokoroTtsManager second;
  second.initialize();
  (void)second.synthesize({.text = "The sun came out."});
  second.cleanup();
  EXPECT_FALSE(second.isAvailable());
  expectThrowWhat<TTSError>([&] { second.synthesize({.text = "The sun came out."}); },
                            "Model Kokoro model not initialized not found");
  second.initialize();
  (void)second.synthesize({.text = "The sun came out."});
  EXPECT_TRUE(hub.requests().empty());
}

TEST_F(KokoroTtsManagerTest, ParagraphGivesTheReferenceChunksAndAudio) {
  KokoroTtsManager tts;
  tts.initialize();
  for (bool deEss : {false, true}) {
    const auto result = tts.synthesizeDetailed({.text = paragraph, .deEss = deEss});
    const auto ids = testing::referenceIds(paragraph, 249);
    ASSERT_EQ(result.chunks.size(), ids.size());
    ASSERT_GE(ids.size(), 2u);
    std::vector<std::vector<float>> raw;
    std::vector<std::int64_t> pauses;
    bool sawFive = false, sawFifteen = false;
    for (std::size_t i = 0; i < ids.size(); ++i) {
      const auto& chunk = result.chunks[i];
      // 71 ids, counting the 0 at both ends, is the most that goes to the 5 s model when no
      // variant is asked for.
      const bool five = ids[i].size() <= 71;
      (five ? sawFive : sawFifteen) = true;
      EXPECT_EQ(chunk.index, static_cast<std::int64_t>(i));
      EXPECT_EQ(chunk.variant, five ? Variant::fiveSecond : Variant::fifteenSecond) << i;
      EXPECT_EQ(chunk.tokenCount, static_cast<std::int64_t>(ids[i].size()));
      // The level 0.5 has no effect on the outcome: it scales every raw chunk alike and is divided
      // out with the peak, both in referenceJoin and in the loop over scaled.
      raw.push_back(testing::referenceChunk(ids[i], 0.5f, five));
      // Entry i is the gap after chunk i. referenceJoin reads entry k - 1 before it appends chunk
      // k, so the last entry goes unused.
      pauses.push_back(chunk.pauseAfterMs);
    }
    EXPECT_TRUE(sawFive && sawFifteen);
    std::vector<float> joined = testing::referenceJoin(raw, pauses);
    float peak = 0;
    for (const auto& c : raw)
      for (float v : c) peak = std::max(peak, std::fabs(v));
    // The chunks' own copies carry the joined signal's scale.
    std::vector<std::vector<float>> scaled = raw;
    for (auto& c : scaled)
      for (float& v : c) v /= peak;
    if (deEss) {
      // Rumble high-pass at 80 Hz, then the -3 dB shelf with the coefficients as published,
      // each list on its own from rest.
      auto filter = [](std::vector<float>& s) {
        // One-pole high-pass: rc is about 0.001989 s and dt about 0.0000417 s, so a is about
        // 0.9795.
        const double rc = 1.0 / (6.283185 * 80), dt = 1.0 / 24000, a = rc / (rc + dt);
        // Starting from the first sample leaves s[0] as it is, since the loop begins at 1. A
        // constant input c therefore comes out as c followed by zeros.
        double px = s.empty() ? 0 : s[0], py = 0;
        for (std::size_t i = 1; i < s.size(); ++i) {
          const double x = s[i], y = a * (py + x - px);
          s[i] = static_cast<float>(y), px = x, py = y;
        }
        // The numerator and the denominator both sum to 1.072246, so the lowest frequencies pass
        // at gain 1. With alternating signs they give 0.902182 / 1.274366, about 0.708 at half the
        // sample rate, which is the -3 dB.
        const double b0 = 0.841395, b1 = 0.085032, b2 = 0.145819, a1 = -0.101060, a2 = 0.173306;
        double z1 = 0, z2 = 0;
        for (float& v : s) {
          const double x = v, y = b0 * x + z1;
          // The comma operator runs left to right, so z1 takes the old z2 before z2 is replaced;
          // in the other order that delay would be one sample short.
          z1 = b1 * x - a1 * y + z2, z2 = b2 * x - a2 * y, v = static_cast<float>(y);
        }
      };
      filter(joined);
      for (auto& c : scaled) filter(c);
    }
    for (std::size_t i = 0; i < ids.size(); ++i) expectNear(result.chunks[i].samples, scaled[i], 2e-4f, "chunk");

    const auto wav = decodeWav(result.audio);
    EXPECT_EQ(wav.format, 1);
    EXPECT_EQ(wav.channels, 1);
    EXPECT_EQ(wav.rate, 24000u);
    EXPECT_EQ(wav.bits, 16);
    ASSERT_EQ(wav.samples.size(), joined.size());
    // Measured again because the filters run after referenceJoin has scaled the peak to 1, and the
    // WAV is scaled so that its own peak reaches 32767. Without de-essing the value is 1 and
    // changes nothing.
    float wavPeak = 0;
    for (float v : joined) wavPeak = std::max(wavPeak, std::fabs(v));
    std::vector<float> decoded(wav.samples.begin(), wav.samples.end()), expected;
    for (float v : joined) expected.push_back(std::round(v / wavPeak * 32767.0f));
    expectNear(decoded, expected, 8.0f, deEss ? "de-essed wav" : "wav");
    ASSERT_TRUE(result.diagnostics);
    EXPECT_EQ(result.diagnostics->audioSampleBytes, static_cast<std::int64_t>(4 * joined.size()));
    EXPECT_EQ(result.diagnostics->outputWavBytes, static_cast<std::int64_t>(result.audio.size()));
    EXPECT_EQ(result.diagnostics->variantFootprints.size(), 2u);
    EXPECT_GT(result.diagnostics->variantFootprints.at(Variant::fiveSecond), 0);
  }
  // A fixed preference gives the chunker that model's length, so every chunk fits it.
  const auto five = tts.synthesizeDetailed({.text = paragraph, .variantPreference = Variant::fiveSecond});
  EXPECT_EQ(five.chunks.size(), testing::referenceIds(paragraph, 124).size());
  for (const auto& chunk : five.chunks) EXPECT_EQ(chunk.variant, Variant::fiveSecond);
}

TEST(KokoroVariantTest, SelectionByTokenCount) {
  using K = KokoroSynthesizer;
  // Capacities are the 5 s length, then the 15 s one. In small the short capacity is below 71 and
  // becomes the limit itself: 60 still fits, 61 goes to the longer model.
  const K::TokenCapacities usual{124, 249}, small{60, 249};
  EXPECT_EQ(K::selectVariant(71, std::nullopt, usual), Variant::fiveSecond);
  EXPECT_EQ(K::selectVariant(72, std::nullopt, usual), Variant::fifteenSecond);
  EXPECT_EQ(K::selectVariant(249, std::nullopt, usual), Variant::fifteenSecond);
  EXPECT_EQ(K::selectVariant(60, std::nullopt, small), Variant::fiveSecond);
  EXPECT_EQ(K::selectVariant(61, std::nullopt, small), Variant::fifteenSecond);
  // A stated preference overrides the 71 limit, so 124 ids stay in the 5 s model and a single id
  // goes to the 15 s one.
  EXPECT_EQ(K::selectVariant(124, Variant::fiveSecond, usual), Variant::fiveSecond);
  EXPECT_EQ(K::selectVariant(1, Variant::fifteenSecond, usual), Variant::fifteenSecond);
  expectThrowWhat<TTSError>([&] { K::selectVariant(250, std::nullopt, usual); },
                            "Processing failed: Chunk token count 250 exceeds supported capacities (short=124, long=249)");
  // A preferred model that is too small is an error: 125 ids would fit the 15 s model, but there
  // is no silent switch. The message names the preferred capacity alone.
  expectThrowWhat<TTSError>([&] { K::selectVariant(125, Variant::fiveSecond, usual); },
                            "Processing failed: Chunk token count 125 exceeds 5s capacity 124");
  expectThrowWhat<TTSError>([&] { K::selectVariant(250, Variant::fifteenSecond, usual); },
                            "Processing failed: Chunk token count 250 exceeds 15s capacity 249");
}

TEST_F(KokoroTtsManagerTest, VoiceChoice) {
  KokoroTtsManager blank({.defaultVoice = " \n "});
  EXPECT_EQ(blank.defaultVoice(), "af_heart");
  KokoroTtsManager tts({.defaultVoice = " af_bella\n", .defaultSpeakerId = 0});
  EXPECT_EQ(tts.defaultVoice(), "af_bella");
  struct Case {
    std::optional<std::string> voice;
    std::int64_t speaker;
    const char* expected;
  };
  // A voice that is not blank wins over the speaker number and is trimmed. Speaker 0 equals
  // defaultSpeakerId and gives the default voice. The other results fit an index into a voice
  // list, the magnitude taken modulo 54: 57 and -3 both give 3, 54 gives 0, and the smallest
  // 64-bit value, whose magnitude 2^63 does not fit the signed type, gives 26.
  const Case cases[] = {{"  bf_emma ", 7, "bf_emma"}, {std::nullopt, 0, "af_bella"}, {" \t", 0, "af_bella"},
                        {std::nullopt, 3, "af_heart"}, {std::nullopt, 57, "af_heart"}, {std::nullopt, -3, "af_heart"},
                        {std::nullopt, 54, "af_alloy"}, {std::nullopt, std::numeric_limits<std::int64_t>::min(), "bm_george"}};
  for (const Case& c : cases) EXPECT_EQ(tts.chooseVoice(c.voice, c.speaker), c.expected) << c.speaker;

  tts.initialize();
  // Initialization ensures only the default voice; the others join the set when a request first
  // uses them, under their trimmed names.
  EXPECT_EQ(tts.ensuredVoices(), (std::set<std::string>{"af_bella"}));
  (void)tts.synthesize({.text = "The sun came out.", .voice = " bf_emma "});
  (void)tts.synthesize({.text = "The sun came out.", .speakerId = 54});
  EXPECT_EQ(tts.ensuredVoices(), (std::set<std::string>{"af_bella", "bf_emma", "af_alloy"}));
  // A voice of the wrong width fails; one the hub lacks cannot be ensured.
  expectThrowWhat<TTSError>([&] { tts.synthesize({.text = "The sun came out.", .voice = "am_echo"}); },
                            "Model Voice embedding for am_echo has unexpected length (expected 256, got 128) not found");
  // A failed change must be all or nothing: neither the new name nor speaker number 5 may stick,
  // since the two decide together which voice a request gets.
  EXPECT_THROW(tts.setDefaultVoice("zm_yunxi", 5), TTSError);
  EXPECT_EQ(tts.defaultVoice(), "af_bella");
  EXPECT_EQ(tts.defaultSpeakerId(), 0);
}

TEST_F(KokoroTtsManagerTest, UninitialisedAndRefusedRequestsTouchNothing) {
  const fs::path out = cache.root() / "out.wav";
  writeFile(out, "old");
  KokoroTtsManager idle;
  expectThrowWhat<TTSError>([&] { idle.synthesizeToFile({.text = "The sun came out."}, out); },
                            "Model Kokoro model not initialized not found");
  EXPECT_EQ(readFile(out), "old");
  EXPECT_TRUE(hub.requests().empty());
  EXPECT_FALSE(fs::exists(cache.kokoro()));

  KokoroTtsManager tts;
  tts.initialize();
  hub.clearRequests();
  // Separators of either kind and the dot names are refused, because the identifier becomes part
  // of a file name such as voices/af_heart.json.
  for (const char* voice : {"../x", "a/b", "..", ".", "x\\y"}) {
    expectThrowWhat<TTSError>([&] { tts.synthesizeToFile({.text = "The sun came out.", .voice = voice}, out); },
                              "Processing failed: Invalid voice identifier: it must be a plain file name");
    KokoroModelCache& modelCache = tts.modelCache();
    LexiconAssetManager assets;
    expectThrowWhat<TTSError>(
        [&] {
          // The synthesizer can also be called without the manager, so it has to refuse the name
          // by itself; a check in the manager alone would not cover this route.
          KokoroSynthesizer::synthesizeDetailed({.lexiconAssets = &assets, .modelCache = &modelCache},
                                                {.text = "The sun came out.", .voice = voice});
        },
        "Processing failed: Invalid voice identifier: it must be a plain file name");
  }
  EXPECT_TRUE(hub.requests().empty());
  EXPECT_FALSE(fs::exists(cache.root() / "x.json"));
  EXPECT_EQ(readFile(out), "old");
  // The synthesizer needs its context values.
  expectThrowWhat<TTSError>([] { KokoroSynthesizer::synthesizeDetailed({}, {.text = "The sun.", .voice = "af_heart"}); },
                            "Processing failed: KokoroSynthesizer requires lexicon assets context. Use KokoroTtsManager or "
                            "withLexiconAssets(_:operation:).");
  expectThrowWhat<TTSError>([] { KokoroSynthesizer::loadModel({}, std::nullopt); },
                            "Processing failed: KokoroSynthesizer requires a model cache context. Use KokoroTtsManager or "
                            "withModelCache(_:operation:).");
}

TEST_F(KokoroTtsManagerTest, FileIsReplacedOnlyBySuccess) {
  KokoroTtsManager tts;
  tts.initialize();
  const fs::path out = cache.root() / "out.wav";
  writeFile(out, "old");
  for (const char* text : {"  ", " ( ) "})
    EXPECT_THROW(tts.synthesizeToFile({.text = text}, out), TTSError) << text;
  // This text is accepted and the request fails later, at a voice embedding of length 128, which
  // must still leave the old file in place.
  EXPECT_THROW(tts.synthesizeToFile({.text = "The sun.", .voice = "am_echo"}, out), TTSError);
  EXPECT_EQ(readFile(out), "old");
  const auto result = tts.synthesizeToFile({.text = "The sun came out."}, out);
  const std::string written = readFile(out);
  EXPECT_EQ(std::vector<std::uint8_t>(written.begin(), written.end()), result.audio);
  // Two entries also prove that no temporary file stays beside the output, neither from the failed
  // requests nor from the successful one.
  EXPECT_EQ(std::distance(fs::directory_iterator(cache.root()), fs::directory_iterator()), 2);  // out.wav and cache/
  EXPECT_THROW(tts.synthesizeToFile({.text = "The sun came out."}, cache.root() / "missing" / "out.wav"), std::exception);
}

TEST_F(KokoroTtsManagerTest, SpeedAppliesToTheAssembledSignal) {
  KokoroTtsManager tts;
  tts.initialize();
  const auto normal = tts.synthesizeDetailed({.text = paragraph});
  // None of these speeds changes a sample. 1.9 shows that the factor is not rounded to the nearest
  // whole number, which would be 2 and halve the audio.
  for (float speed : {1.2f, 0.995f, 1.9f}) {
    const auto same = tts.synthesizeDetailed({.text = paragraph, .voiceSpeed = speed});
    EXPECT_EQ(same.audio, normal.audio) << speed;
    ASSERT_EQ(same.chunks.size(), normal.chunks.size());
    for (std::size_t i = 0; i < same.chunks.size(); ++i) EXPECT_EQ(same.chunks[i].samples, normal.chunks[i].samples);
  }
  const auto normalWav = decodeWav(normal.audio);
  const auto slow = tts.synthesizeDetailed({.text = paragraph, .voiceSpeed = 0.5f});
  const auto slowWav = decodeWav(slow.audio);
  ASSERT_EQ(slowWav.samples.size(), 2 * normalWav.samples.size());
  for (std::size_t i = 0; i < normalWav.samples.size(); ++i) {
    // Half speed plays each sample twice at an unchanged rate: input i lands at 2i and 2i + 1. The
    // peak stays the same, so the 16-bit values match exactly.
    ASSERT_EQ(slowWav.samples[2 * i], normalWav.samples[i]) << i;
    ASSERT_EQ(slowWav.samples[2 * i + 1], normalWav.samples[i]) << i;
  }
  const auto fast = tts.synthesizeDetailed({.text = paragraph, .voiceSpeed = 2.5f});
  // 2.5 acts as a step of 2. Keeping samples 0, 2 and 4 of five gives three, which is (5 + 1) / 2.
  EXPECT_EQ(decodeWav(fast.audio).samples.size(), (normalWav.samples.size() + 1) / 2);
  EXPECT_EQ(fast.chunks[0].samples, KokoroSynthesizer::adjustSamples(normal.chunks[0].samples, 2.5f));
  EXPECT_EQ(fast.diagnostics->audioSampleBytes, static_cast<std::int64_t>(4 * ((normalWav.samples.size() + 1) / 2)));
  EXPECT_EQ(fast.diagnostics->outputWavBytes, static_cast<std::int64_t>(fast.audio.size()));
  EXPECT_EQ(fast.diagnostics->lexiconEntryCount, normal.diagnostics->lexiconEntryCount);
}

// A scripted Kokoro model: half-precision "audio" of the chunk's first phoneme id, finishing in
// reverse order of starting, and, when told, failing on its third call.
struct ScriptedRun {
  std::atomic<int> active{0}, maxActive{0}, calls{0}, finished{0};
  std::mutex mutex;
  std::vector<int> finishOrder;
  bool fail = false;
};

TEST_F(KokoroTtsManagerTest, ChunksRunBoundedAndComeBackInOrder) {
  auto run = std::make_shared<ScriptedRun>();
  coreml::registerScriptedFunction("kokoro_scripted", [run](const coreml::MLFeatureProvider& in, coreml::MLState*) {
    const int call = run->calls.fetch_add(1);
    const int now = run->active.fetch_add(1) + 1;
    // Raises maxActive to now. A failed exchange loads the current maximum into seen, so the loop
    // retries only while now is still larger.
    for (int seen = run->maxActive.load(); now > seen && !run->maxActive.compare_exchange_weak(seen, now);) {
    }
    const auto ids = in.featureValue("input_ids")->multiArrayValue();
    const auto mask = in.featureValue("attention_mask")->multiArrayValue();
    // Call 0 sleeps 80 ms, call 1 68 ms, call 2 56 ms, down to 5 ms from call 7 on, so calls that
    // overlap tend to finish in reverse.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::max(5, 80 - 12 * call)));
    std::int64_t count = 0;
    // The mask is 1 for real ids and 0 for padding, so its sum is the chunk's id count.
    for (std::int64_t i = 0; i < mask->count(); ++i) count += static_cast<std::int64_t>(mask->valueAt(i));
    const int first = static_cast<int>(ids->valueAt(1));
    const bool fail = run->fail && call == 2;
    {
      std::lock_guard lock(run->mutex);
      run->finishOrder.push_back(call);
    }
    // Lowered before the throw, so a failing call is not left counted as active when the test
    // looks for 0.
    run->active.fetch_sub(1);
    if (fail) throw std::runtime_error("scripted failure");
    auto audio = std::make_shared<coreml::MLMultiArray>(std::vector<std::int64_t>{1, count * 1200},
                                                        coreml::MLMultiArrayDataType::float16);
    // A constant signal marks the chunk: its value identifies the first phoneme at any sample. Ids
    // up to 2,048 divided by 64 are exact in half precision.
    for (std::int64_t i = 0; i < count * 1200; ++i) audio->setValue(first / 64.0, i);
    auto dur = std::make_shared<coreml::MLMultiArray>(std::vector<std::int64_t>{1, mask->count()},
                                                      coreml::MLMultiArrayDataType::float32);
    for (std::int64_t i = 0; i < mask->count(); ++i) dur->setValue(2.0 * mask->valueAt(i), i);
    return std::map<std::string, coreml::MLFeatureValue>{{"audio", coreml::MLFeatureValue(audio)},
                                                         {"pred_dur", coreml::MLFeatureValue(dur)}};
  });
  orvek::testing::TempDir bundles;
  TtsModels::ModelMap models;
  for (auto [variant, tokens] : {std::pair{Variant::fiveSecond, 124}, std::pair{Variant::fifteenSecond, 249}}) {
    const fs::path bundle = bundles.path() / ModelNames::TTS::fileName(variant);
    coreml::tools::writeScriptedBundle(bundle, "kokoro_scripted",
                                       {{"input_ids", "Int32", {1, tokens}}, {"attention_mask", "Int32", {1, tokens}},
                                        {"ref_s", "Float32", {1, 256}}, {"random_phases", "Float32", {1, 9}}},
                                       {{"audio", "Float16", {1, tokens * 1200}}, {"pred_dur", "Float32", {1, tokens}}});
    models[variant] = coreml::MLModel::load(bundle);
  }
  KokoroTtsManager tts;
  tts.initialize(TtsModels(models));
  for (const auto& request : hub.requests()) EXPECT_EQ(request.target.find(".mlmodelc"), std::string::npos) << request.target;

  const std::string text = paragraph + " " + paragraph + " " + paragraph;
  const auto result = tts.synthesizeDetailed({.text = text, .variantPreference = Variant::fiveSecond});
  const auto ids = testing::referenceIds(text, 124);
  ASSERT_EQ(result.chunks.size(), ids.size());
  ASSERT_GT(ids.size(), KokoroSynthesizer::maxConcurrentChunks);
  EXPECT_LE(run->maxActive.load(), static_cast<int>(KokoroSynthesizer::maxConcurrentChunks));
  EXPECT_GE(run->maxActive.load(), 2);
  std::vector<int> started(run->finishOrder.size());
  // If calls finished in the order they started, correct chunk order would need no work; this
  // makes sure they did not.
  std::iota(started.begin(), started.end(), 0);
  EXPECT_NE(run->finishOrder, started);
  // Recovers the unknown final scale. If the first phoneme is 16, the raw value is 0.25; a result
  // of 0.5 gives base 2, and a chunk starting with 32 must then read 2 * 32 / 64 = 1.
  const float base = result.chunks[0].samples[0] / (static_cast<float>(ids[0][1]) / 64.0f);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const auto length = static_cast<std::int64_t>(ids[i].size()) * 1200;
    // 90 ids give 108,000 samples, 4.5 s at 24 kHz, and stay whole; 89 ids give 106,800 and lose
    // 2,400, leaving 104,400.
    ASSERT_EQ(static_cast<std::int64_t>(result.chunks[i].samples.size()), length < 108000 ? length - 2400 : length) << i;
    EXPECT_NEAR(result.chunks[i].samples[0], base * static_cast<float>(ids[i][1]) / 64.0f, 2e-3f) << i;
  }

  // A failure stops the chunks not yet started and waits for the running ones.
  run->fail = true;
  run->calls = 0;
  expectThrowWhat<std::runtime_error>([&] { tts.synthesize({.text = text, .variantPreference = Variant::fiveSecond}); },
                                      "scripted failure");
  // synthesize() may rethrow only after the running calls have returned; otherwise they would go
  // on using the models and counters after the caller has moved on.
  EXPECT_EQ(run->active.load(), 0);
  EXPECT_LT(run->calls.load(), static_cast<int>(ids.size()));
  coreml::unregisterScriptedFunction("kokoro_scripted");
}

// Model outputs are checked before use: "audio" must be a non-empty fp32 or fp16 array.
TEST_F(KokoroTtsManagerTest, UnusableAudioOutputsAreErrors) {
  std::atomic<int> mode{0};
  // Captures mode by reference, so it has to be unregistered before the test returns.
  coreml::registerScriptedFunction("kokoro_outputs", [&](const coreml::MLFeatureProvider&, coreml::MLState*) {
    std::map<std::string, coreml::MLFeatureValue> out;
    auto array = [](std::int64_t n, coreml::MLMultiArrayDataType type) {
      auto a = std::make_shared<coreml::MLMultiArray>(std::vector<std::int64_t>{1, n}, type);
      for (std::int64_t i = 0; i < n; ++i) a->setValue(0.25, i);
      return coreml::MLFeatureValue(a);
    };
    // Modes 0 to 2 each break one condition: the name, the length, the element type.
    if (mode == 0) out["other"] = array(4, coreml::MLMultiArrayDataType::float32);
    if (mode == 1) out["audio"] = array(0, coreml::MLMultiArrayDataType::float32);
    if (mode == 2) out["audio"] = array(4000, coreml::MLMultiArrayDataType::int32);
    if (mode == 3) out["audio"] = array(4000, coreml::MLMultiArrayDataType::float16);
    return out;
  });
  orvek::testing::TempDir bundles;
  TtsModels::ModelMap models;
  for (auto [variant, tokens] : {std::pair{Variant::fiveSecond, 124}, std::pair{Variant::fifteenSecond, 249}}) {
    const fs::path bundle = bundles.path() / ModelNames::TTS::fileName(variant);
    // The description is the same for all modes and announces a 4,000-sample float array, so only
    // a check of the returned value can find the bad outputs.
    coreml::tools::writeScriptedBundle(bundle, "kokoro_outputs",
                                       {{"input_ids", "Int32", {1, tokens}}, {"attention_mask", "Int32", {1, tokens}},
                                        {"ref_s", "Float32", {1, 256}}, {"random_phases", "Float32", {1, 9}}},
                                       {{"audio", "Float32", {1, 4000}}});
    models[variant] = coreml::MLModel::load(bundle);
  }
  KokoroTtsManager tts;
  tts.initialize(TtsModels(models));
  // The message lists the names that were returned, so audio shows up there when the feature
  // exists but cannot be used.
  const std::pair<int, std::string> cases[] = {
      {0, "Processing failed: Failed to extract 'audio' output. Features: [\"other\"]"},
      {1, "Processing failed: Failed to extract 'audio' output. Features: [\"audio\"]"},
      {2, "Processing failed: Failed to extract 'audio' output. Features: [\"audio\"]"},
  };
  for (const auto& [m, text] : cases) {
    mode = m;
    expectThrowWhat<TTSError>([&] { tts.synthesize({.text = "The sun came out."}); }, text);
  }
  mode = 3;  // half-precision audio is read value by value; 4,000 samples less the 5 s guard
  const auto result = tts.synthesizeDetailed({.text = "The sun came out."});
  // 4,000 less 2,400 leaves 1,600 samples, and the constant 0.25 divided by its own peak gives 1.
  EXPECT_EQ(result.chunks.at(0).samples, std::vector<float>(1600, 1.0f));
  coreml::unregisterScriptedFunction("kokoro_outputs");
}

}  // namespace
}  // namespace kelmora
