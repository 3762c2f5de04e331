// The model set's cache handling: vocabulary formats, presence checks, forced downloads and
// the optional CTC head, with a model hub on 127.0.0.1.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "platform/testing/ExpectThrow.h"
#include "platform/testing/TempDir.h"
#include "speech/infrastructure/tests/FakeHub.h"
#include "speech/recognition/AsrModels.h"
#include "tools/asr-models/SyntheticAsrModelSet.h"

namespace kelmora {
namespace {

namespace fs = std::filesystem;
using orvek::testing::expectThrowWhat;
using orvek::testing::TempDir;

// No test of this library may reach beyond the loopback interface.
class HubIsolation : public ::testing::Environment {
 public:
  // Points the registry at a loopback port and clears the access tokens and proxy settings, so a
  // request can neither carry a real token nor leave through a proxy. Tests that need a hub set
  // REGISTRY_URL to their FakeHub and put this address back at the end.
  void SetUp() override {
    setenv("REGISTRY_URL", "http://127.0.0.1:9", 1);
    for (const char* name : {"MODEL_REGISTRY_URL", "HF_TOKEN", "HUGGING_FACE_HUB_TOKEN", "HUGGINGFACEHUB_API_TOKEN",
                             "https_proxy", "http_proxy", "HTTPS_PROXY", "HTTP_PROXY", "ALL_PROXY", "all_proxy"})
      unsetenv(name);
  }
};
// Registered during static initialization, so it is in place before the tests run. GoogleTest
// takes ownership of the environment, which is why nothing here deletes it.
[[maybe_unused]] auto* const hubIsolation = ::testing::AddGlobalTestEnvironment(new HubIsolation);

// Creates missing parent folders and replaces existing content, which lets one test rewrite the
// same vocabulary file several times.
void writeFile(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// Offers a folder's files on the hub under their paths relative to that folder, with forward
// slashes on each platform. Directories are skipped, since they show up in the file paths.
void publish(testing::FakeHub& hub, const std::string& repo, const fs::path& folder) {
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    hub.addFile(repo, fs::relative(entry.path(), folder).generic_string(),
                std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
  }
}

TEST(AsrModelsTest, VocabularyFormats) {
  TempDir dir;
  // This folder is never created. The loader takes its parent and looks there for the folder
  // belonging to the version, so the last path component does not matter.
  const auto from = dir.path() / "models" / "anything";
  const auto file = dir.path() / "models" / "parakeet-tdt-0.6b-v3" / "parakeet_vocab.json";
  writeFile(file, R"(["a", "b"])");
  auto array = AsrModels::loadVocabulary(from, AsrModelVersion::v3);
  EXPECT_EQ(array, (Vocabulary{{0, "a"}, {1, "b"}}));
  // Object keys are parsed as signed integers: "+2" gives 2 and "-3" gives -3. The key "x" and the
  // twenty-digit key, too large for 64 bits, are dropped without failing the load.
  writeFile(file, R"({"0": "a", "x": "b", "+2": "c", "-3": "d", "99999999999999999999": "e"})");
  EXPECT_EQ(AsrModels::loadVocabulary(from, AsrModelVersion::v3), (Vocabulary{{0, "a"}, {2, "c"}, {-3, "d"}}));
  // Valid JSON, but neither an array nor an object.
  writeFile(file, "17");
  expectThrowWhat<AsrModelsError>([&] { AsrModels::loadVocabulary(from, AsrModelVersion::v3); },
                                  "Failed to load ASR models: Vocabulary file has unexpected format");
  // One element that is not a string refuses the whole array, unlike a bad key in the object form,
  // which costs just its own entry.
  writeFile(file, R"(["a", 2])");
  expectThrowWhat<AsrModelsError>([&] { AsrModels::loadVocabulary(from, AsrModelVersion::v3); },
                                  "Failed to load ASR models: Vocabulary file has unexpected format");
  // Text that is not JSON has its own message, distinct from JSON of the wrong shape.
  writeFile(file, "{nope");
  expectThrowWhat<AsrModelsError>([&] { AsrModels::loadVocabulary(from, AsrModelVersion::v3); },
                                  "Failed to load ASR models: Vocabulary parsing failed");
  fs::remove(file);
  // The error names the path that was tried, in the version's folder, and not the path the caller
  // passed.
  expectThrowWhat<AsrModelsError>([&] { AsrModels::loadVocabulary(from, AsrModelVersion::v3); },
                                  "ASR model 'parakeet_vocab.json' not found at: " + file.string());
}

TEST(AsrModelsTest, PresenceChecksAndRefusedVersion) {
  TempDir dir;
  const auto folder = dir.path() / "models" / "parakeet-tdt-0.6b-v3";
  EXPECT_FALSE(AsrModels::modelsExist(folder, AsrModelVersion::v3));
  // Empty directories are enough here: the check looks for the bundles by name and does not open
  // them. Without the vocabulary file the set still counts as absent.
  for (const char* name : {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecisionv3.mlmodelc"})
    fs::create_directories(folder / name);
  EXPECT_FALSE(AsrModels::modelsExist(folder, AsrModelVersion::v3));
  writeFile(folder / "parakeet_vocab.json", "[]");
  // "other" does not exist; as in loadVocabulary, the version's folder beside it is the one
  // examined.
  EXPECT_TRUE(AsrModels::modelsExist(dir.path() / "models" / "other", AsrModelVersion::v3));
  EXPECT_TRUE(AsrModels::modelsExist(folder));
  // A path naming the 110M folder is checked for that version's files.
  EXPECT_FALSE(AsrModels::modelsExist(dir.path() / "models" / "parakeet-tdt-ctc-110m" / "parakeet-tdt-0.6b-v3"));
  // Present files: returned at once, nothing fetched (the hub is unreachable).
  EXPECT_EQ(AsrModels::download(folder, false, AsrModelVersion::v3), folder);
  // This version is refused by download and by load, each with its own message naming a different
  // class to use.
  expectThrowWhat<AsrModelsError>([] { AsrModels::download(std::nullopt, false, AsrModelVersion::ctcZhCn); },
                                  "Failed to download ASR models: CTC-only model ctcZhCn must be downloaded via its "
                                  "dedicated model class (e.g., CtcZhCnModels)");
  expectThrowWhat<AsrModelsError>([&] { AsrModels::load(folder, std::nullopt, AsrModelVersion::ctcZhCn); },
                                  "Failed to load ASR models: CTC-only model ctcZhCn must be loaded via its dedicated "
                                  "manager class (e.g., CtcZhCnManager)");
  // With CI set, the configuration falls back to the CPU. The variable belongs to the whole
  // process, so it is removed again before later tests, which expect cpuAndNeuralEngine.
  setenv("CI", "", 1);
  EXPECT_EQ(AsrModels::optimizedConfiguration(false).computeUnits, coreml::MLComputeUnits::cpuOnly);
  EXPECT_FALSE(AsrModels::optimizedConfiguration(false).allowLowPrecisionAccumulationOnGPU);
  unsetenv("CI");
}

TEST(AsrModelsTest, ForcedDownloadReplacesTheModelFolderAndKeepsTheTarget) {
  TempDir set, cache;
  tools::SyntheticAsrModelSet::write(set.path());
  testing::FakeHub hub;
  publish(hub, "Tavrenic/parakeet-tdt-0.6b-v3-coreml", set.path());
  setenv("REGISTRY_URL", hub.baseUrl().c_str(), 1);
  // The caller's own folder, beside the model folder.
  const auto target = cache.path() / "models" / "speech";
  // Two marker files tell the folders apart: a forced download may clear the model folder, so
  // stale.txt must go, but keep.txt in the caller's folder must survive.
  writeFile(target / "keep.txt", "mine");
  const auto modelFolder = cache.path() / "models" / "parakeet-tdt-0.6b-v3";
  writeFile(modelFolder / "stale.txt", "old");
  // Returns the path it was given, although the files land in the version's folder beside it. The
  // calls below pass the same target and find them there.
  EXPECT_EQ(AsrModels::download(target, true, AsrModelVersion::v3), target);
  EXPECT_TRUE(fs::exists(target / "keep.txt"));
  EXPECT_FALSE(fs::exists(modelFolder / "stale.txt"));
  EXPECT_TRUE(AsrModels::modelsExist(target, AsrModelVersion::v3));
  // Shows that the files came from the hub and that the model folder was not filled some other
  // way.
  EXPECT_GT(hub.fileRequestCount(), 0u);
  auto models = AsrModels::load(target, std::nullopt, AsrModelVersion::v3);
  EXPECT_EQ(models.vocabulary->size(), 8192u);
  EXPECT_EQ(models.configuration.computeUnits, coreml::MLComputeUnits::cpuAndNeuralEngine);
  // The hub ends with this test while the environment variable lives on, so later tests need the
  // unreachable address back.
  setenv("REGISTRY_URL", "http://127.0.0.1:9", 1);
}

TEST(AsrModelsTest, MissingCtcHeadIsLookedForOnceWithoutDeletingAnything) {
  TempDir set, cache;
  tools::SyntheticAsrModelSet::write(set.path());
  // Any loadable bundles stand in for the 110M model's files.
  const auto folder = cache.path() / "models" / "parakeet-tdt-ctc-110m";
  // Needed before the copies: a recursive fs::copy creates the bundle directory itself but not its
  // missing parents.
  fs::create_directories(folder);
  fs::copy(set.path() / "Preprocessor.mlmodelc", folder / "Preprocessor.mlmodelc", fs::copy_options::recursive);
  fs::copy(set.path() / "Decoder.mlmodelc", folder / "Decoder.mlmodelc", fs::copy_options::recursive);
  // Renamed on the way, because this version looks for the joint model without the v3 suffix.
  fs::copy(set.path() / "JointDecisionv3.mlmodelc", folder / "JointDecision.mlmodelc", fs::copy_options::recursive);
  fs::copy(set.path() / "parakeet_vocab.json", folder / "parakeet_vocab.json");
  // The CTC repository exists on the hub but ships no head.
  testing::FakeHub hub;
  // The repository answers with these two files, so the search for the head reaches the hub and
  // comes back empty, which is a different case from a failed connection.
  hub.addFile("Tavrenic/parakeet-ctc-110m-coreml", "MelSpectrogram.mlmodelc/coremldata.bin", "x");
  hub.addFile("Tavrenic/parakeet-ctc-110m-coreml", "AudioEncoder.mlmodelc/coremldata.bin", "x");
  setenv("REGISTRY_URL", hub.baseUrl().c_str(), 1);
  auto first = AsrModels::load(folder, std::nullopt, AsrModelVersion::tdtCtc110m);
  // No encoder bundle was copied into the folder, and the load still succeeds: for this version a
  // missing separate encoder is no error, and neither is a missing head.
  EXPECT_EQ(first.encoder, nullptr);
  EXPECT_EQ(first.ctcHead, nullptr);
  EXPECT_EQ(first.configuration.computeUnits, coreml::MLComputeUnits::cpuAndNeuralEngine);
  EXPECT_GT(hub.fileRequestCount(), 0u);
  // Forgets the first load's traffic, so the check below counts requests of the second load alone.
  // That load must send none, not even a listing.
  hub.clearRequests();
  auto second = AsrModels::load(folder, std::nullopt, AsrModelVersion::tdtCtc110m);
  EXPECT_EQ(second.ctcHead, nullptr);
  EXPECT_TRUE(hub.requests().empty());
  // What the first search fetched stays in the repository's own folder, even though it contained
  // no head.
  EXPECT_TRUE(fs::exists(cache.path() / "models" / "parakeet-ctc-110m-coreml" / "AudioEncoder.mlmodelc"));
  setenv("REGISTRY_URL", "http://127.0.0.1:9", 1);
}

}  // namespace
}  // namespace kelmora
