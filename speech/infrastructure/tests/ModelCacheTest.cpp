/*
 * Takes DownloadUtils::loadModels through its whole path: listing the hub, downloading, loading
 * bundles, and recovering when a cached bundle is broken. The fixture writes one small real
 * program, keeps its files in memory and publishes them on a FakeHub under the names the
 * repository requires. The model folder is a fresh temporary directory for each test, and the
 * hub's request record shows how often a download was started. A last test covers the default
 * folders and clearing the cache.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <thread>

#include "FakeHub.h"
#include "platform/coreml/CoreML.h"
#include "platform/tasks/Cancellation.h"
#include "platform/testing/ExpectThrow.h"
#include "platform/testing/TempDir.h"
#include "speech/infrastructure/DownloadUtils.h"
#include "speech/infrastructure/MLModelConfigurationUtils.h"
#include "tools/coreml/BundleWriter.h"

namespace kelmora {
namespace {

namespace fs = std::filesystem;
using orvek::testing::expectThrowWhat;
using orvek::testing::readFile;
using orvek::testing::writeFile;
using testing::FakeHub;
using Phase = DownloadUtils::DownloadPhase;

const std::string v3Repo = "Tavrenic/parakeet-tdt-0.6b-v3-coreml";
// All four are published or cached together even when a test loads fewer, because the download and
// the cache check cover the repository's required set and not just the requested names.
const std::vector<std::string> v3Bundles{"Preprocessor.mlmodelc", "Encoder.mlmodelc",
                                         "Decoder.mlmodelc", "JointDecisionv3.mlmodelc"};

// Variables from the developer's shell could change the registry, token or proxy, so they are
// removed before each fixture test and again after it.
void clearEnvironment() {
  for (const char* name : {"REGISTRY_URL", "MODEL_REGISTRY_URL", "HF_TOKEN", "HUGGING_FACE_HUB_TOKEN",
                           "HUGGINGFACEHUB_API_TOKEN", "https_proxy", "http_proxy"})
    unsetenv(name);
}

// Collects progress reports in order. The handler captures this, so the recorder must outlive the
// load; the mutex covers calls from other threads. Tests read reports without the lock, once
// loadModels has returned.
struct Recorder {
  std::mutex mutex;
  std::vector<DownloadUtils::DownloadProgress> reports;
  DownloadUtils::ProgressHandler handler() {
    return [this](DownloadUtils::DownloadProgress p) {
      std::lock_guard lock(mutex);
      reports.push_back(p);
    };
  }
  // The reports from the first loading (non-download) report on.
  std::vector<std::pair<double, Phase>> loading() {
    // Picks by phase: compiling reports, plus downloading(0, 0), which marks the start of loading
    // from a full cache.
    std::vector<std::pair<double, Phase>> out;
    for (const auto& r : reports)
      if (r.phase.kind == Phase::Kind::compiling || r.phase == Phase::downloading(0, 0))
        out.emplace_back(r.fractionCompleted, r.phase);
    return out;
  }
};

// Gives each test its own hub, temporary folder and in-memory copy of a working bundle. The
// leading :: is needed because inside kelmora the name testing finds kelmora::testing.
class ModelCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    clearEnvironment();
    // Must follow clearEnvironment(), which would unset it again.
    setenv("REGISTRY_URL", hub.baseUrl().c_str(), 1);
    // y = relu(x): a real program bundle, written with the bundle writer.
    coreml::tools::MilBuilder b;
    b.input("x", "fp32", {1, 4});
    b.op("relu", {{"fp32", {1, 4}, "y"}}, {{"x", "x"}});
    b.output("y");
    b.save(temp / "relu.mlmodelc");
    // Keys are paths relative to the bundle, such as "coremldata.bin", so the same files can be
    // published under any bundle name.
    for (const auto& entry : fs::recursive_directory_iterator(temp / "relu.mlmodelc"))
      if (entry.is_regular_file())
        bundleFiles[fs::relative(entry.path(), temp / "relu.mlmodelc").string()] = readFile(entry.path());
  }
  void TearDown() override { clearEnvironment(); }

  // Passing false leaves out coremldata.bin, which gives a bundle that downloads normally but
  // fails to load.
  void publish(const std::string& bundle, bool withCompiledData = true) {
    for (const auto& [path, content] : bundleFiles)
      if (withCompiledData || path != "coremldata.bin") hub.addFile(v3Repo, bundle + "/" + path, content);
  }
  void publishAll() {
    for (const auto& b : v3Bundles) publish(b);
  }
  std::size_t listingRequests() const {
    std::size_t n = 0;
    // Exact comparison counts the top folder's listing alone; listings of subfolders have a longer
    // target. Each download run asks for it once, so the result is the number of runs.
    for (const auto& r : hub.requests()) n += r.target == "/api/models/" + v3Repo + "/tree/main";
    return n;
  }

  FakeHub hub;
  orvek::testing::TempDir temp;
  fs::path models = temp.path() / "Models";
  std::map<std::string, std::string> bundleFiles;
};

TEST_F(ModelCacheTest, DownloadsThenLoadsWithProgressAndUsesTheCacheNextTime) {
  publishAll();
  Recorder first;
  // Two of the four bundles are requested; the second load below relies on the others having been
  // downloaded too.
  auto loaded = DownloadUtils::loadModels(Repo::parakeetV3, {"Preprocessor.mlmodelc", "Encoder.mlmodelc"},
                                          models, coreml::MLComputeUnits::cpuOnly, std::nullopt,
                                          first.handler());
  ASSERT_EQ(loaded.size(), 2u);
  const auto& encoder = loaded.at("Encoder.mlmodelc");
  EXPECT_EQ(encoder->configuration().computeUnits, coreml::MLComputeUnits::cpuOnly);
  EXPECT_TRUE(encoder->configuration().allowLowPrecisionAccumulationOnGPU);
  auto x = std::make_shared<coreml::MLMultiArray>(std::vector<std::int64_t>{1, 4},
                                                  coreml::MLMultiArrayDataType::float32);
  // One negative and one positive input tell relu apart from a plain copy: -2 becomes 0 and 3
  // stays 3.
  x->setValue(-2.0, 0);
  x->setValue(3.0, 1);
  auto out = compatPrediction(*encoder, std::make_shared<coreml::MLDictionaryFeatureProvider>(
                                            std::map<std::string, coreml::MLFeatureValue>{
                                                {"x", coreml::MLFeatureValue(x)}}));
  EXPECT_EQ(out->featureValue("y")->multiArrayValue()->valueAt(0), 0.0);
  EXPECT_EQ(out->featureValue("y")->multiArrayValue()->valueAt(1), 3.0);

  // Download first (listing, then up to 0.5), then loading from 0.5, without the 0.5 report.
  ASSERT_FALSE(first.reports.empty());
  EXPECT_EQ(first.reports.front().phase, Phase::listing());
  const auto loading = first.loading();
  ASSERT_EQ(loading.size(), 3u);
  // Loading fills the upper half of the range: bundle i of n is reported at 0.5 + 0.5 * i / n
  // before it loads. For n = 2 that is 0.5 and 0.75, and a last report with an empty name gives
  // 1.0.
  EXPECT_EQ(loading[0], std::make_pair(0.5, Phase::compiling("Preprocessor.mlmodelc")));
  EXPECT_EQ(loading[1], std::make_pair(0.75, Phase::compiling("Encoder.mlmodelc")));
  EXPECT_EQ(loading[2], std::make_pair(1.0, Phase::compiling("")));

  // Second load: no network at all (the hub address now points nowhere).
  setenv("REGISTRY_URL", "http://127.0.0.1:1", 1);
  Recorder second;
  // Decoder and JointDecisionv3 were not named in the first load, so finding them offline proves
  // that the whole required set was cached.
  auto again = DownloadUtils::loadModels(
      Repo::parakeetV3, {"Preprocessor.mlmodelc", "Decoder.mlmodelc", "JointDecisionv3.mlmodelc"}, models,
      coreml::MLComputeUnits::all, std::nullopt, second.handler());
  EXPECT_EQ(again.at("Decoder.mlmodelc")->configuration().computeUnits, coreml::MLComputeUnits::all);
  // One downloading(0, 0) report, three bundles and the final one make five.
  ASSERT_EQ(second.reports.size(), 5u);
  EXPECT_EQ(second.reports[0].fractionCompleted, 0.5);
  EXPECT_EQ(second.reports[0].phase, Phase::downloading(0, 0));
  // With n = 3 the steps are about 0.667 and 0.833, which are not exact in binary, hence the
  // tolerance; 0.5 and 0.75 above are exact.
  EXPECT_NEAR(second.reports[2].fractionCompleted, 0.5 + 0.5 / 3, 1e-12);
  EXPECT_NEAR(second.reports[3].fractionCompleted, 0.5 + 1.0 / 3, 1e-12);
  EXPECT_EQ(second.reports[4].phase, Phase::compiling(""));

  Recorder none;
  // An empty request returns an empty map and still ends its progress at 1.0.
  EXPECT_TRUE(DownloadUtils::loadModels(Repo::parakeetV3, {}, models, coreml::MLComputeUnits::all,
                                        std::nullopt, none.handler())
                  .empty());
  EXPECT_EQ(none.reports.back().fractionCompleted, 1.0);
}

TEST_F(ModelCacheTest, BrokenBundleIsDeletedAndDownloadedOnce) {
  publishAll();
  // Everything required is in the cache, but one bundle lost its coremldata.bin.
  const fs::path folder = models / "parakeet-tdt-0.6b-v3";
  // The bundle folder itself exists, so the cache looks complete and the fault shows up only when
  // the bundle is loaded.
  for (const auto& b : v3Bundles)
    for (const auto& [path, content] : bundleFiles)
      if (!(b == "Encoder.mlmodelc" && path == "coremldata.bin")) writeFile(folder / b / path, content);
  writeFile(folder / "stale.txt", "left from before");
  writeFile(models / "silero-vad/keep.txt", "another repository");
  ::testing::internal::CaptureStderr();
  auto loaded = DownloadUtils::loadModels(Repo::parakeetV3, {"Encoder.mlmodelc"}, models,
                                          coreml::MLComputeUnits::cpuOnly, std::nullopt, {});
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(loaded.size(), 1u);
  // Proves that the recovery began with a failed load and not with a cache check that found files
  // missing.
  EXPECT_NE(log.find("First load failed: Missing coremldata.bin in model: Encoder.mlmodelc"),
            std::string::npos)
      << log;
  EXPECT_FALSE(fs::exists(folder / "stale.txt"));                      // the whole folder went
  EXPECT_EQ(readFile(models / "silero-vad/keep.txt"), "another repository");  // others stay
  // The cache was used first without asking the hub, so the single listing belongs to the download
  // after the deletion.
  EXPECT_EQ(listingRequests(), 1u);
}

TEST_F(ModelCacheTest, FailuresAfterTheRetryReachTheCaller) {
  publish("Preprocessor.mlmodelc");
  // The hub's copy is broken too, so downloading again cannot repair it.
  publish("Encoder.mlmodelc", /*withCompiledData=*/false);
  publish("Decoder.mlmodelc");
  // Having this file gets the bundle past the check for missing data, so the failure must come
  // from the unreadable program in model.mil.
  hub.addFile(v3Repo, "JointDecisionv3.mlmodelc/coremldata.bin", "x");
  hub.addFile(v3Repo, "JointDecisionv3.mlmodelc/model.mil", "this is not a program");
  hub.addFile(v3Repo, "parakeet_vocab.json", "{}");
  ::testing::internal::CaptureStderr();
  expectThrowWhat<CocoaError>(
      [&] {
        DownloadUtils::loadModels(Repo::parakeetV3, {"Encoder.mlmodelc"}, models,
                                  coreml::MLComputeUnits::cpuOnly, std::nullopt, {});
      },
      "Missing coremldata.bin in model: Encoder.mlmodelc");
  // The cache starts empty: the first listing fills it, and the second follows the deletion of the
  // broken copy.
  EXPECT_EQ(listingRequests(), 2u);  // one delete-and-retry, no third attempt
  expectThrowWhat<CocoaError>(
      [&] {
        DownloadUtils::loadModels(Repo::parakeetV3, {"parakeet_vocab.json"}, models,
                                  coreml::MLComputeUnits::cpuOnly, std::nullopt, {});
      },
      "Model path is not a directory: parakeet_vocab.json");
  // Written out by hand because the code and the path are checked as well as the message.
  try {
    DownloadUtils::loadModels(Repo::parakeetV3, {"Absent.mlmodelc"}, models,
                              coreml::MLComputeUnits::cpuOnly, std::nullopt, {});
    ADD_FAILURE() << "loaded a missing bundle";
  } catch (const CocoaError& e) {
    EXPECT_EQ(std::string(e.what()), "Model file not found: Absent.mlmodelc");
    EXPECT_EQ(e.code(), CocoaError::Code::fileNoSuchFile);
    EXPECT_EQ(e.filePath(), models / "parakeet-tdt-0.6b-v3/Absent.mlmodelc");
  }
  // An error from the model loader itself keeps its type instead of being turned into a
  // CocoaError.
  EXPECT_THROW(DownloadUtils::loadModels(Repo::parakeetV3, {"JointDecisionv3.mlmodelc"}, models,
                                         coreml::MLComputeUnits::cpuOnly, std::nullopt, {}),
               coreml::MLModelError);
  ::testing::internal::GetCapturedStderr();
}

TEST_F(ModelCacheTest, CancelledDownloadIsNeitherDeletedNorRetried) {
  publishAll();
  hub.setFile(v3Repo, "JointDecisionv3.mlmodelc/coremldata.bin",
              {.body = std::string(8192, 'c'), .contentType = "application/octet-stream",
               .stall = std::chrono::milliseconds(30000)});  // stalls after the first 1 KiB
  tasks::CancellationSource source;
  // Waits for the request to appear in the hub's record instead of sleeping a fixed time, so the
  // cancel cannot come before the download has reached this bundle.
  std::thread canceller([&] {
    for (;;) {
      bool seen = false;
      for (const auto& r : hub.requests())
        seen |= r.target.find("resolve/main/JointDecisionv3") != std::string::npos;
      if (seen) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Gives the first 1 KiB time to arrive, so the cancel falls into the 30 s stall.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    source.cancel();
  });
  // Makes the token current for this scope; loadModels gets no token argument and has to pick it
  // up from here.
  tasks::CancellationScope scope(source.token());
  expectThrowWhat<tasks::CancellationError>(
      [&] {
        DownloadUtils::loadModels(Repo::parakeetV3, {"Encoder.mlmodelc"}, models,
                                  coreml::MLComputeUnits::cpuOnly, std::nullopt, {});
      },
      "The operation was cancelled.");
  // The thread uses source and hub by reference, so it must finish before either is destroyed.
  canceller.join();
  // A cancelled run counts as neither a broken cache nor a reason to retry: a second listing would
  // show a retry, and a missing Decoder file below would show a deletion.
  EXPECT_EQ(listingRequests(), 1u);
  EXPECT_TRUE(fs::exists(models / "parakeet-tdt-0.6b-v3/Decoder.mlmodelc/coremldata.bin"));
}

TEST(MLModelConfigurationUtilsTest, CacheFoldersFollowTheUsersDataFolder) {
  orvek::testing::TempDir temp;
  const char* saved = std::getenv("XDG_DATA_HOME");
  // Copied because the setenv below may invalidate the pointer from getenv. The pointer's null
  // state is still used at the end, to tell an unset variable from an empty one.
  const std::string savedValue = saved ? saved : "";
  setenv("XDG_DATA_HOME", temp.path().c_str(), 1);
  // Without a repository the result is the common root; with one, that repository's own folder
  // below it, which may be nested.
  EXPECT_EQ(MLModelConfigurationUtils::defaultModelsDirectory(std::nullopt), temp.path() / "Kelmora/Models");
  EXPECT_EQ(MLModelConfigurationUtils::defaultModelsDirectory(Repo::parakeetEou160),
            temp.path() / "Kelmora/Models/parakeet-eou-streaming/160ms");
  // Asking for the paths must not create them.
  EXPECT_FALSE(fs::exists(temp.path() / "Kelmora"));

  writeFile(temp.path() / "Kelmora/Models/silero-vad/a.bin", "a");
  writeFile(temp.path() / "Kelmora/Models/kokoro/b.bin", "b");
  // Takes the common root and removes just this repository's folder; the kokoro file next to it
  // has to survive.
  DownloadUtils::clearModelCache(Repo::vad, temp.path() / "Kelmora/Models");
  EXPECT_FALSE(fs::exists(temp.path() / "Kelmora/Models/silero-vad"));
  EXPECT_TRUE(fs::exists(temp.path() / "Kelmora/Models/kokoro/b.bin"));
  DownloadUtils::clearModelCache(Repo::vad, temp.path() / "Kelmora/Models");  // nothing there: fine
  if (saved) {
    setenv("XDG_DATA_HOME", savedValue.c_str(), 1);
  } else {
    unsetenv("XDG_DATA_HOME");
  }
  // The compute units come from the argument, while low-precision accumulation is on by default,
  // as it was for the encoder loaded above.
  const auto configuration = MLModelConfigurationUtils::defaultConfiguration(coreml::MLComputeUnits::cpuAndNeuralEngine);
  EXPECT_EQ(configuration.computeUnits, coreml::MLComputeUnits::cpuAndNeuralEngine);
  EXPECT_TRUE(configuration.allowLowPrecisionAccumulationOnGPU);
}

}  // namespace
}  // namespace kelmora
