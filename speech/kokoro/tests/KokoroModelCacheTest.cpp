// The model set download with its warm-up, the per-manager model cache and its probes.
#include <gtest/gtest.h>

#include <thread>

#include "platform/coreml/ScriptedModel.h"
#include "platform/testing/ExpectThrow.h"
#include "speech/kokoro/KokoroModelCache.h"
#include "speech/kokoro/tests/KokoroSynthesisTestSupport.h"
#include "tools/coreml/BundleWriter.h"
#include "tools/g2p-models/G2PModelWriter.h"

namespace kelmora {
namespace {

namespace fs = std::filesystem;
using Variant = ModelNames::TTS::Variant;

class KokoroModelCacheTest : public testing::KokoroHubFixture {
 protected:
  // Counts by substring, so a bundle name matches a request for any file inside that bundle, while
  // a longer path such as one ending in model.mil singles out one file. Each comparison adds 0 or
  // 1.
  std::size_t requestsFor(const std::string& file) {
    std::size_t n = 0;
    for (const auto& r : hub.requests()) n += r.target.find(file) != std::string::npos;
    return n;
  }
};

TEST_F(KokoroModelCacheTest, DownloadFetchesOnlyTheRequestedModelAndWhatIsMissing) {
  // A set with one variant limits the synthesis models only: the other bundle stays off the disk,
  // while the G2P decoder is fetched all the same.
  const auto fifteen = TtsModels::download(std::set<Variant>{Variant::fifteenSecond});
  EXPECT_EQ(fifteen.availableVariants(), std::set<Variant>{Variant::fifteenSecond});
  EXPECT_FALSE(fifteen.model(Variant::fiveSecond));
  EXPECT_FALSE(fs::exists(cache.kokoro() / "kokoro_21_5s.mlmodelc"));
  EXPECT_TRUE(fs::exists(cache.kokoro() / "MultilingualG2PDecoder.mlmodelc"));
  // The next call names another repository and still sends nothing, because whatever it needs is
  // found on disk first.
  hub.clearRequests();
  (void)TtsModels::download(std::set<Variant>{Variant::fifteenSecond}, "any/repository");
  EXPECT_TRUE(hub.requests().empty());
  // An empty set stands for both variants, not for none. Only the 5 s bundle is missing by now, so
  // no file of the 15 s bundle may be requested again.
  const auto both = TtsModels::download(std::set<Variant>{});
  EXPECT_EQ(both.availableVariants(), (std::set<Variant>{Variant::fiveSecond, Variant::fifteenSecond}));
  EXPECT_GT(requestsFor("kokoro_21_5s.mlmodelc"), 0u);
  EXPECT_EQ(requestsFor("resolve/main/kokoro_21_15s.mlmodelc/"), 0u);
}

TEST_F(KokoroModelCacheTest, CacheLoadsOnDemandOnceAndOverlappingLoadsDownloadOnce) {
  // Two separate caches with different compute units load the same variant at once. A single
  // request for model.mil then shows that downloads are held apart across instances, not just
  // within one cache.
  KokoroModelCache first(std::nullopt, coreml::MLComputeUnits::cpuOnly), second(std::nullopt, coreml::MLComputeUnits::all);
  std::thread a([&] { first.loadModelsIfNeeded(std::set<Variant>{Variant::fiveSecond}); });
  std::thread b([&] { second.loadModelsIfNeeded(std::set<Variant>{Variant::fiveSecond}); });
  a.join();
  b.join();
  EXPECT_EQ(requestsFor("kokoro_21_5s.mlmodelc/model.mil"), 1u);
  EXPECT_EQ(first.tokenLength(Variant::fiveSecond), 124);
  EXPECT_EQ(first.referenceEmbeddingDimension(), 256);

  // The reference width of an empty cache loads the 15 s model only.
  hub.clearRequests();
  KokoroModelCache fresh(std::nullopt, coreml::MLComputeUnits::all);
  EXPECT_EQ(fresh.referenceEmbeddingDimension(), 256);
  EXPECT_EQ(requestsFor("kokoro_21_15s.mlmodelc/model.mil"), 1u);
  hub.clearRequests();
  // The 15 s model is in memory from the width query. Calling without an argument or with an empty
  // set asks for both variants, so the 5 s model is now loaded from disk.
  fresh.loadModelsIfNeeded();
  fresh.loadModelsIfNeeded(std::set<Variant>{});
  EXPECT_TRUE(hub.requests().empty());  // the 5 s files were on disk already
  EXPECT_EQ(fresh.tokenLength(Variant::fifteenSecond), 249);

  // Registering an empty set leaves the width unknown; a registered set is never downloaded.
  KokoroModelCache preloaded(std::nullopt, coreml::MLComputeUnits::all);
  preloaded.registerPreloadedModels(TtsModels());
  // A later registration replaces the empty one, and the width can then be read from the 5 s model
  // handed over from the other cache.
  preloaded.registerPreloadedModels(TtsModels({{Variant::fiveSecond, fresh.model(Variant::fiveSecond)}}));
  hub.clearRequests();
  EXPECT_EQ(preloaded.referenceEmbeddingDimension(), 256);
  preloaded.loadModelsIfNeeded(std::set<Variant>{Variant::fiveSecond});
  EXPECT_TRUE(hub.requests().empty());
}

TEST_F(KokoroModelCacheTest, WarmUpFeedsEveryDeclaredInputAndNeverFails) {
  std::mutex mutex;
  std::map<std::string, std::set<std::string>> seen;
  coreml::registerScriptedFunction("kokoro_warm", [&](const coreml::MLFeatureProvider& in, coreml::MLState*) {
    std::lock_guard lock(mutex);
    const auto ids = in.featureValue("input_ids")->multiArrayValue();
    seen[std::to_string(ids->shape().back())] = in.featureNames();
    // The 5 s model fails its warm-up here, yet the download below must still return both
    // variants.
    if (ids->shape().back() == 124) throw std::runtime_error("rejected");
    return std::map<std::string, coreml::MLFeatureValue>{};
  });
  // When download is given a base folder, it looks for its files in Models/kokoro below it.
  // Everything it needs is written there beforehand, the G2P models included, so that no request
  // is sent.
  const fs::path base = cache.root() / "base";
  const fs::path folder = base / "Models" / "kokoro";
  g2p::writeEnglishCopyModels(folder, 64);
  g2p::writeEnglishVocabulary(folder, {{"a", "a"}});
  g2p::writeMultilingualCopyModels(folder);
  // The odd length 7 shows that the token count comes from the declared input shape: a built-in
  // 249 would fail the checks below.
  for (auto [variant, tokens] : {std::pair{Variant::fiveSecond, 124}, std::pair{Variant::fifteenSecond, 7}}) {
    std::vector<coreml::tools::ScriptedFeature> inputs = {{"input_ids", "Int32", {1, tokens}},
                                                          {"attention_mask", "Int32", {1, tokens}},
                                                          {"ref_s", "Float32", {1, 256}},
                                                          {"random_phases", "Float32", {1, 9}}};
    // Only one variant declares this input, so the recorded names differ between the two and prove
    // that the warm-up follows each model's own description.
    if (variant == Variant::fifteenSecond) inputs.push_back({"source_noise", "Float16", {1, 360000, 9}});
    coreml::tools::writeScriptedBundle(folder / ModelNames::TTS::fileName(variant), "kokoro_warm", inputs,
                                       {{"audio", "Float32", {1, 10}}});
  }
  const auto models = TtsModels::download(std::nullopt, TtsConstants::defaultRepository, base);
  EXPECT_EQ(models.availableVariants().size(), 2u);
  EXPECT_EQ(seen["124"], (std::set<std::string>{"input_ids", "attention_mask", "ref_s", "random_phases"}));
  EXPECT_EQ(seen["7"], (std::set<std::string>{"input_ids", "attention_mask", "ref_s", "random_phases", "source_noise"}));
  EXPECT_TRUE(hub.requests().empty());
  EXPECT_EQ(KokoroSynthesizer::inferTokenLength(*models.model(Variant::fifteenSecond)), 7);

  // Probes fall back when an input is missing or not two-dimensional.
  coreml::tools::writeScriptedBundle(cache.root() / "probe.mlmodelc", "kokoro_warm", {{"input_ids", "Int32", {249}}},
                                     {{"audio", "Float32", {1, 10}}});
  // The one-dimensional input_ids must not yield its 249, so the length falls back to 124. The
  // bundle has no ref_s at all, which gives the fallback width 256.
  const auto probe = coreml::MLModel::load(cache.root() / "probe.mlmodelc");
  EXPECT_EQ(KokoroSynthesizer::inferTokenLength(*probe), 124);
  EXPECT_EQ(KokoroSynthesizer::refDim(*probe), 256);
  // A missing folder counts as 0 bytes and does not throw. For an existing one, the expected size
  // is summed separately over the regular files at every depth.
  EXPECT_EQ(KokoroSynthesizer::directorySize(cache.root() / "missing"), 0);
  EXPECT_EQ(KokoroSynthesizer::directorySize(cache.root() / "probe.mlmodelc"),
            [&] {
              std::int64_t total = 0;
              for (const auto& e : fs::recursive_directory_iterator(cache.root() / "probe.mlmodelc"))
                if (e.is_regular_file()) total += static_cast<std::int64_t>(e.file_size());
              return total;
            }());
  // The registered lambda holds references to the local mutex and map, so it must be removed
  // before they go out of scope.
  coreml::unregisterScriptedFunction("kokoro_warm");
}

}  // namespace
}  // namespace kelmora
