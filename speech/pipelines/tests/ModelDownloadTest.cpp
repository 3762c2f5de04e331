// Fetching the Qwen3-ASR and Mandarin CTC sets from a model hub on 127.0.0.1 into a model
// cache below a private Application Support folder; the Mandarin recognizer on the set.

#include <gtest/gtest.h>

#include "platform/testing/ExpectThrow.h"
#include "platform/testing/TempDir.h"
#include "speech/pipelines/CtcZhCnManager.h"
#include "speech/pipelines/Qwen3AsrModels.h"
#include "speech/pipelines/tests/PipelineTestSupport.h"
#include "speech/recognition/ASRError.h"
#include "speech/recognition/AsrModels.h"
#include "tools/pipeline-models/PipelineModelSets.h"

namespace kelmora {
namespace {

namespace fs = std::filesystem;
using orvek::testing::expectThrowWhat;
using orvek::testing::TempDir;
using orvek::testing::writeFile;

// The initialiser runs before main, so the environment is registered in time for GoogleTest to set
// it up ahead of the first test. GoogleTest owns the object, so it must not be deleted here. Only
// the registration matters, hence the unused variable.
[[maybe_unused]] auto* const hubIsolation = ::testing::AddGlobalTestEnvironment(new pipelinetests::HubIsolation);

// These names must match the repositories the download code asks for, or the hub has nothing to
// serve under them.
const std::string qwenRepo = "Tavrenic/qwen3-asr-0.6b-coreml";
const std::string zhRepo = "Tavrenic/parakeet-ctc-0.6b-zh-cn-coreml";

// A hub and an Application Support folder of the test's own.
class HubTest : public ::testing::Test {
 protected:
  // Both variables have to be set before a test calls the download code: one moves the model cache
  // into `home`, the other sends requests to this test's hub.
  void SetUp() override {
    setenv("XDG_DATA_HOME", home.path().c_str(), 1);
    setenv("REGISTRY_URL", hub.baseUrl().c_str(), 1);
  }
  void TearDown() override {
    unsetenv("XDG_DATA_HOME");
    // Put back to the loopback address that HubIsolation sets, not removed, so later tests still
    // have no way to a public hub.
    setenv("REGISTRY_URL", "http://127.0.0.1:9", 1);
  }
  // The place where downloads without a caller's folder end up once XDG_DATA_HOME points to
  // `home`.
  fs::path models() const { return home / "Kelmora/Models"; }
  TempDir home, source;
  testing::FakeHub hub;
};

TEST_F(HubTest, Qwen3SetIsFetchedBesideAnEmbeddingTableAlreadyCached) {
  tools::Qwen3Fixture::write(source.path(), false);
  // The embedding table is held back from the hub, so the set can only become complete through the
  // copy written into the cache next.
  pipelinetests::publish(hub, qwenRepo, source.path(), "f32/", "qwen3_asr_embeddings.bin");
  const auto folder = models() / "qwen3-asr-0.6b/f32";
  tools::Qwen3Fixture::writeEmbeddings(folder / "qwen3_asr_embeddings.bin");
  EXPECT_EQ(Qwen3AsrModels::download(Qwen3AsrVariant::f32), folder);
  EXPECT_TRUE(Qwen3AsrModels::modelsExist(folder));
  EXPECT_GT(hub.fileRequestCount(), 0u);
  // Goes through all requests, not only successful ones: the table already in the cache must not
  // even be asked for.
  for (const auto& r : hub.requests()) EXPECT_EQ(r.target.find("embeddings"), std::string::npos) << r.target;
  // Complete: no further requests.
  hub.clearRequests();
  auto loaded = Qwen3AsrModels::downloadAndLoad(Qwen3AsrVariant::f32, std::nullopt, coreml::MLComputeUnits::cpuOnly);
  EXPECT_TRUE(hub.requests().empty());
  // The hub had no table to serve up to this point, so this size is read from the cached one.
  EXPECT_EQ(loaded.embeddingWeights->vocabSize(), 151936);
  // With force everything is fetched again (the hub has a stand-in table this time).
  hub.addFile(qwenRepo, "f32/qwen3_asr_embeddings.bin", std::string(8, '\0'));
  Qwen3AsrModels::download(Qwen3AsrVariant::f32, std::nullopt, true);
  EXPECT_GT(hub.fileRequestCount(), 3u);
}

TEST_F(HubTest, Qwen3CallerFoldersMustBeTheRepositoryFolder) {
  tools::Qwen3Fixture::write(source.path(), true);
  pipelinetests::publish(hub, qwenRepo, source.path(), "int8/", "qwen3_asr_embeddings.bin");
  const auto mine = home / "mine";
  // The last parts of the path must be the repository folder. The refusal comes before any
  // traffic, as the count of 0 below confirms.
  expectThrowWhat<Qwen3AsrError>([&] { Qwen3AsrModels::download(Qwen3AsrVariant::int8, mine); },
                                 "Qwen3-ASR model not found: cannot download into " + mine.string() +
                                     ": the folder must be named qwen3-asr-0.6b/int8");
  EXPECT_EQ(hub.fileRequestCount(), 0u);
  // Only the end of the path has to match, so a parent of any name is accepted.
  const auto named = home / "elsewhere/qwen3-asr-0.6b/int8";
  tools::Qwen3Fixture::writeEmbeddings(named / "qwen3_asr_embeddings.bin");
  EXPECT_EQ(Qwen3AsrModels::download(Qwen3AsrVariant::int8, named), named);
  EXPECT_TRUE(Qwen3AsrModels::modelsExist(named));
  // A complete folder of any name is taken as it is.
  fs::rename(named, mine);
  // Forgets the requests of the download above, so the check after the next call covers that call
  // alone.
  hub.clearRequests();
  EXPECT_EQ(Qwen3AsrModels::download(Qwen3AsrVariant::int8, mine), mine);
  EXPECT_TRUE(hub.requests().empty());
}

TEST(CtcZhCnTest, GreedyDecoding) {
  // The bytes are U+2581, the mark for the start of a word. The literal is split because the
  // letter a is a hex digit and would otherwise be read as part of the \x81 escape.
  const std::map<std::int64_t, std::string> v{{5, "\xE2\x96\x81" "a"}, {8, "b"}, {2, "c"}};
  auto logits = [](const std::vector<int>& best, int width = 10) {
    auto a = std::make_shared<coreml::MLMultiArray>(std::vector<std::int64_t>{1, std::int64_t(best.size()), width},
                                                    coreml::MLMultiArrayDataType::float16);
    // Gives the wanted token of each frame the score 1, which makes it the highest in that frame.
    // The width of 10 covers ids 0 to 9, with 9 as the blank.
    for (std::size_t t = 0; t < best.size(); ++t) a->setValue(1.0, {0, std::int64_t(t), best[t]});
    return a;
  };
  struct Case {
    std::vector<int> frames;
    std::string text;
  };
  // In the first case the two 5s merge, the blank lets 5 count again, and 8 follows: the word
  // marks become spaces and the leading one goes, giving "a ab". Token 3 in the fourth case has no
  // vocabulary entry and adds nothing. The last case has no frames at all.
  const Case cases[] = {{{5, 5, 9, 5, 8}, "a ab"}, {{5, 5, 5}, "a"}, {{9, 9}, ""}, {{8, 3, 2}, "bc"}, {{}, ""}};
  for (const auto& c : cases) EXPECT_EQ(CtcZhCnManager::decodeGreedy(*logits(c.frames), 9, v), c.text);
  // All equal: the first index (0) wins in every frame.
  coreml::MLMultiArray flat({1, 3, 4}, coreml::MLMultiArrayDataType::float32);
  // The blank is 1 here, so index 0 is a real token, and its three equal frames merge into a
  // single "z".
  EXPECT_EQ(CtcZhCnManager::decodeGreedy(flat, 1, {{0, "z"}}), "z");
  coreml::MLMultiArray rank2({3, 4}, coreml::MLMultiArrayDataType::float32);
  expectThrowWhat<ASRError>([&] { CtcZhCnManager::decodeGreedy(rank2, 1, v); },
                            "ASR processing failed: ctc_logits has 2 dimensions; [1, frames, vocabulary] was expected");
}

TEST(CtcZhCnTest, VocabularyFormatsAndFolders) {
  TempDir dir;
  const auto& config = CtcZhCnConfig::description();
  const auto folder = dir / "parakeet-ctc-zh-cn";
  expectThrowWhat<AsrModelsError>([&] { ParakeetLanguageModels::loadVocabulary(config, folder); },
                                  "ASR model 'vocab.json' not found at: " + (folder / "vocab.json").string());
  // Keys are read as integers, so "+13" becomes 13, while "blank" is not a number and is left out
  // without an error.
  writeFile(folder / "vocab.json", R"({"12": "x", "+13": "y", "blank": "z"})");
  EXPECT_EQ(ParakeetLanguageModels::loadVocabulary(config, folder), (std::map<std::int64_t, std::string>{{12, "x"}, {13, "y"}}));
  // All three are valid JSON of the wrong kind: a bare number, a list of numbers, and a dictionary
  // whose value is not a string.
  for (const char* bad : {"7", "[1, 2]", R"({"1": 2})"}) {
    writeFile(folder / "vocab.json", bad);
    expectThrowWhat<AsrModelsError>([&] { ParakeetLanguageModels::loadVocabulary(config, folder); },
                                    "Failed to load ASR models: Failed to parse vocab.json - expected array or dictionary format");
  }
  // Complete with only the 32-bit encoder: no download even when the 8-bit one is asked for.
  writeFile(folder / "vocab.json", "[]");
  // Empty folders are enough, because the check for a complete set looks at which names are
  // present.
  for (const char* name : {"Preprocessor.mlmodelc", "Decoder.mlmodelc", "Encoder-v1-fp32.mlmodelc"}) fs::create_directories(folder / name);
  EXPECT_TRUE(ParakeetLanguageModels::modelsExist(config, folder));
  // This test has no hub, and the registry address is the one HubIsolation set, so an attempted
  // download would have nothing to fetch from.
  EXPECT_EQ(ParakeetLanguageModels::download(config, folder, true), folder);
  EXPECT_EQ(ParakeetLanguageModels::encoderFile(config, false), "Encoder-v1-fp32.mlmodelc");
  // This folder is not complete, so a download would be needed, and for that its name has to be
  // right.
  expectThrowWhat<AsrModelsError>([&] { ParakeetLanguageModels::download(config, dir / "other", true); },
                                  "Failed to load ASR models: the model folder " + (dir / "other").string() +
                                      " must be named parakeet-ctc-zh-cn");
}

TEST_F(HubTest, MandarinRecognizerFromTheHub) {
  tools::ZhCtcFixture::write(source.path());
  pipelinetests::publish(hub, zhRepo, source.path());
  using tools::ZhCtcFixture;
  // The first number places a burst in time, in frames of about 80 ms, and the second selects the
  // token. The gap at 5 separates the two 2s, so the character appears twice, while 6 and 7 touch
  // and merge into one.
  const auto audio = ZhCtcFixture::bursts({{3, 1}, {4, 2}, {6, 2}, {7, 2}, {100, 5}}, 160000);
  // Both encoder precisions have to give the same texts.
  for (bool int8 : {true, false}) {
    auto asr = CtcZhCnManager::load(int8, ParakeetLanguageModels::defaultConfiguration());
    EXPECT_EQ(asr.transcribe(audio), "\xE4\xBD\xA0\xE5\xA5\xBD\xE5\xA5\xBD \xE4\xB8\xAD");  // 你好好 中
    EXPECT_EQ(asr.transcribe(audio, 1000000), "\xE4\xBD\xA0\xE5\xA5\xBD\xE5\xA5\xBD \xE4\xB8\xAD");  // length capped
    EXPECT_EQ(asr.transcribe(std::vector<float>()), "");
    // Fills the window of 240000 samples exactly, with a burst close to its end, so the last
    // frames must be decoded too.
    EXPECT_EQ(asr.transcribe(ZhCtcFixture::bursts({{186, 3}}, 240000)), "\xE4\xB8\x96");
    // One sample over the 15 s limit is refused, not cut off.
    expectThrowWhat<ASRError>([&] { asr.transcribe(std::vector<float>(240001)); },
                              "ASR processing failed: Audio longer than 15 s (240000 samples) is not supported");
  }
  // Confirms that the set landed in the private cache, under the folder name the recognizer
  // expects.
  EXPECT_TRUE(ParakeetLanguageModels::modelsExist(CtcZhCnConfig::description(), models() / "parakeet-ctc-zh-cn"));
}

}  // namespace
}  // namespace kelmora
