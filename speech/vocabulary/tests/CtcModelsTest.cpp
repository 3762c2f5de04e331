// The CTC model set: variants, the vocabulary file, presence checks, downloads from the
// loopback hub (with the two folder faults mended) and direct loading.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/testing/ExpectThrow.h"
#include "platform/testing/TempDir.h"
#include "speech/recognition/AsrModels.h"
#include "speech/vocabulary/CtcModels.h"
#include "speech/vocabulary/tests/VocabularyTestSupport.h"
#include "tools/ctc-models/SyntheticCtcModelSet.h"

namespace kelmora {
namespace {

namespace fs = std::filesystem;
using orvek::testing::expectThrowWhat;
using orvek::testing::TempDir;
using orvek::testing::writeFile;

// Static initialisation registers the environment before any test runs. GoogleTest owns the
// object, and the pointer exists only to make the call happen.
[[maybe_unused]] auto* const hubIsolation = ::testing::AddGlobalTestEnvironment(new testing::HubIsolation);

TEST(CtcModelsTest, Variants) {
  EXPECT_EQ(CtcModelVariantInfo::fromRawValue("ctc06b"), CtcModelVariant::ctc06b);
  // Raw values are matched with their case, so "CTC110m" yields no variant.
  EXPECT_FALSE(CtcModelVariantInfo::fromRawValue("CTC110m"));
  EXPECT_EQ(CtcModelVariantInfo::displayName(CtcModelVariant::ctc110m), "Parakeet CTC 110M (hybrid)");
  EXPECT_EQ(CtcModelVariantInfo::folderName(CtcModelVariant::ctc06b), "parakeet-ctc-0.6b-coreml");
  EXPECT_EQ(CtcModelVariantInfo::repo(CtcModelVariant::ctc110m), Repo::parakeetCtc110m);
}

TEST(CtcModelsTest, VocabularyFileAndPresence) {
  TempDir dir;
  const auto folder = dir / "parakeet-ctc-110m-coreml";
  const auto file = folder / "vocab.json";
  expectThrowWhat<AsrModelsError>([&] { CtcModels::loadVocabulary(folder); },
                                  "ASR model 'vocab.json' not found at: " + file.string());
  // A key counts only if the whole of it is an integer, with an optional sign and leading zeros:
  // "+12", "-3" and "07" load as 12, -3 and 7. The keys "12a", " 12" and "" are skipped without an
  // error.
  writeFile(file, R"({"+12": "a", "-3": "b", "12a": "c", " 12": "d", "": "e", "07": "f"})");
  EXPECT_EQ(CtcModels::loadVocabulary(folder), (std::unordered_map<std::int64_t, std::string>{{12, "a"}, {-3, "b"}, {7, "f"}}));
  // Valid JSON of the wrong shape gives an empty vocabulary. One value that is not a string is
  // enough, and the good entry "1" is lost with it.
  for (const char* other : {"[\"a\"]", R"({"1": "a", "2": 3})", "17"}) {
    writeFile(file, other);
    EXPECT_TRUE(CtcModels::loadVocabulary(folder).empty()) << other;
  }
  // Malformed JSON is not turned into an empty vocabulary; the parser's exception reaches the
  // caller.
  writeFile(file, "{nope");
  EXPECT_THROW(CtcModels::loadVocabulary(folder), nlohmann::json::parse_error);
  EXPECT_FALSE(CtcModels::modelsExist(folder));
  fs::create_directories(folder / "MelSpectrogram.mlmodelc");
  // An empty file passes for the encoder bundle, as modelsExist looks at presence and not at
  // content. Removing vocab.json below shows that the vocabulary is required too.
  writeFile(folder / "AudioEncoder.mlmodelc", "");
  EXPECT_TRUE(CtcModels::modelsExist(folder));
  fs::remove(file);
  EXPECT_FALSE(CtcModels::modelsExist(folder));
}

class CtcDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The set must be on disk before the folder is published.
    tools::SyntheticCtcModelSet::write(dir_ / "published");
    testing::publish(hub_, "Tavrenic/parakeet-ctc-110m-coreml", dir_ / "published");
    setenv("REGISTRY_URL", hub_.baseUrl().c_str(), 1);
  }
  // The variable belongs to the whole process and outlives the fixture, so it is pointed away from
  // a hub that is about to be destroyed.
  void TearDown() override { setenv("REGISTRY_URL", "http://127.0.0.1:9", 1); }
  // Members are destroyed in reverse order, so the hub goes before the folder it was given.
  TempDir dir_;
  testing::FakeHub hub_;
};

TEST_F(CtcDownloadTest, DownloadLoadAndRepair) {
  const auto folder = dir_ / "models" / "parakeet-ctc-110m-coreml";
  EXPECT_EQ(CtcModels::download(folder, CtcModelVariant::ctc110m, false), folder);
  EXPECT_TRUE(fs::exists(folder / "tokenizer.json"));
  EXPECT_GT(hub_.fileRequestCount(), 0u);
  // With the log cleared, an empty request list afterwards proves that a complete folder loads
  // without contacting the hub.
  hub_.clearRequests();
  const auto models = CtcModels::downloadAndLoad(folder, CtcModelVariant::ctc110m);
  EXPECT_TRUE(hub_.requests().empty());
  EXPECT_EQ(models.vocabulary->size(), 1024u);
  EXPECT_EQ(models.configuration.computeUnits, coreml::MLComputeUnits::cpuAndNeuralEngine);
  EXPECT_TRUE(models.configuration.allowLowPrecisionAccumulationOnGPU);

  // Both models but neither vocabulary nor tokenizer: the download completes the folder.
  fs::remove(folder / "vocab.json");
  fs::remove(folder / "tokenizer.json");
  // The download is not forced, so it is the missing files that trigger it.
  CtcModels::download(folder, CtcModelVariant::ctc110m, false);
  EXPECT_TRUE(fs::exists(folder / "vocab.json"));
  EXPECT_TRUE(fs::exists(folder / "tokenizer.json"));
  EXPECT_EQ(CtcModels::load(folder, CtcModelVariant::ctc110m).vocabulary->size(), 1024u);

  // Forced, into a folder that does not exist yet.
  const auto fresh = dir_ / "other" / "parakeet-ctc-110m-coreml";
  CtcModels::download(fresh, CtcModelVariant::ctc110m, true);
  EXPECT_TRUE(CtcModels::modelsExist(fresh));
}

TEST_F(CtcDownloadTest, FoldersNotNamedForTheVariantAreRefused) {
  const auto folder = dir_ / "models" / "my-ctc";
  hub_.clearRequests();
  // The unary plus turns each lambda into a plain function pointer; two lambdas have different
  // types and could not share one list otherwise.
  for (auto call : {+[](const fs::path& f) { CtcModels::download(f, CtcModelVariant::ctc110m, false); },
                    +[](const fs::path& f) { CtcModels::load(f, CtcModelVariant::ctc110m); }}) {
    try {
      call(folder);
      ADD_FAILURE() << "accepted " << folder;
    } catch (const AsrModelsError& error) {
      EXPECT_NE(std::string(error.what()).find("must be named 'parakeet-ctc-110m-coreml'"), std::string::npos);
    }
  }
  // The refusal must come before any request, and nothing may be written to a correctly named
  // folder beside the given one.
  EXPECT_TRUE(hub_.requests().empty());
  EXPECT_FALSE(fs::exists(dir_ / "models" / "parakeet-ctc-110m-coreml"));
}

TEST(CtcModelsTest, LoadDirect) {
  TempDir dir;
  const auto folder = dir / "anywhere";
  tools::SyntheticCtcModelSet::write(folder);
  // loadDirect accepts any folder name and records the variant it is told, without deriving it
  // from the folder.
  EXPECT_EQ(CtcModels::loadDirect(folder, CtcModelVariant::ctc06b).variant, CtcModelVariant::ctc06b);
  fs::remove(folder / "vocab.json");
  EXPECT_THROW(CtcModels::loadDirect(folder, CtcModelVariant::ctc110m), AsrModelsError);
  // The removals build on each other. vocab.json is already gone, yet the error must name the
  // encoder, so the models are looked up before the vocabulary.
  fs::remove_all(folder / "AudioEncoder.mlmodelc");
  expectThrowWhat<AsrModelsError>([&] { CtcModels::loadDirect(folder, CtcModelVariant::ctc110m); },
                                  "ASR model 'AudioEncoder' not found at: " + (folder / "AudioEncoder.mlmodelc").string());
  // A bundle that does not load goes to the compiler, whose failure is passed on.
  writeFile(folder / "MelSpectrogram.mlmodelc" / "model.mil", "not a program");
  EXPECT_THROW(CtcModels::loadDirect(folder, CtcModelVariant::ctc110m), coreml::MLModelError);
}

}  // namespace
}  // namespace kelmora
