// The synthetic recognition set with its prediction network (decoder and joint) served as
// packages: each bundle is written as a package, compiled back with compileModel and put in
// the set's folder; the recognizer then transcribes exactly as with the original bundles.

#include <gtest/gtest.h>

#include "platform/coreml/MLModel.h"
#include "platform/testing/TempDir.h"
#include "speech/recognition/AsrManager.h"
#include "tools/asr-models/SyntheticAsrModelSet.h"
#include "tools/coreml/PackageWriter.h"

namespace {

namespace fs = std::filesystem;
using kelmora::tools::SyntheticAsrModelSet;

// Loads the models and creates a decoder state afresh for each call, so nothing carries over from
// one transcription to the next.
kelmora::ASRResult transcribe(const fs::path& folder, const std::vector<float>& audio) {
  auto models = kelmora::AsrModels::load(folder, std::nullopt, kelmora::AsrModelVersion::v3);
  kelmora::AsrManager asr(kelmora::ASRConfig::defaultConfig(), models);
  kelmora::TdtDecoderState state(2);
  return asr.transcribe(audio, state, std::nullopt);
}

}  // namespace

// Copies the model set, sends two of its bundles through package and compiler, and expects
// identical text, timings and confidence. The other models stay plain copies, so a difference
// points to the conversion.
TEST(PackagedRecognitionTest, APredictionNetworkServedAsPackagesTranscribesAsBefore) {
  orvek::testing::TempDir dir;
  const fs::path original = dir / "original" / "parakeet-tdt-0.6b-v3";
  const fs::path packaged = dir / "packaged" / "parakeet-tdt-0.6b-v3";
  SyntheticAsrModelSet::write(original);
  // The copy creates only the last folder of its target, so the parent must exist.
  fs::create_directories(packaged.parent_path());
  fs::copy(original, packaged, fs::copy_options::recursive);
  for (const char* model : {"Decoder", "JointDecisionv3"}) {
    const fs::path bundle = packaged / (std::string(model) + ".mlmodelc");
    const fs::path package = dir / (std::string(model) + ".mlpackage");
    coreml::tools::packageFromBundle(bundle, package);
    const fs::path compiled = coreml::MLModel::compileModel(package);
    // Remove the old bundle first: copying onto existing files without an overwrite option is an
    // error.
    fs::remove_all(bundle);
    fs::copy(compiled, bundle, fs::copy_options::recursive);
    // The compiled bundle sits inside a folder of its own, so remove that parent as well.
    fs::remove_all(compiled.parent_path());
  }

  std::vector<std::pair<std::int64_t, int>> bursts;
  // Frames 2, 7, ... 57 give 12 bursts with the values 1 to 12.
  for (std::int64_t f = 2, i = 0; f < 60; f += 5, ++i) bursts.push_back({f, int(i % 12) + 1});
  const auto audio = SyntheticAsrModelSet::toneBursts(bursts, 5 * 16000);
  const auto want = transcribe(original, audio);
  const auto got = transcribe(packaged, audio);
  // Checks the baseline against the known transcript, so two equally wrong results cannot pass.
  EXPECT_EQ(want.text(), SyntheticAsrModelSet::transcript(bursts));
  EXPECT_EQ(got.text(), want.text());
  // These assertions end the test before an empty optional is dereferenced or an index runs out of
  // range.
  ASSERT_TRUE(got.tokenTimings() && want.tokenTimings());
  ASSERT_EQ(got.tokenTimings()->size(), want.tokenTimings()->size());
  for (std::size_t k = 0; k < want.tokenTimings()->size(); ++k) {
    EXPECT_EQ((*got.tokenTimings())[k].tokenId, (*want.tokenTimings())[k].tokenId) << k;
    EXPECT_EQ((*got.tokenTimings())[k].startTime, (*want.tokenTimings())[k].startTime) << k;
  }
  EXPECT_EQ(got.confidence(), want.confidence());
}
