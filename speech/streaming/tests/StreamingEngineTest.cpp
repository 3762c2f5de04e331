// The cache-aware streaming engines on the synthetic end-of-utterance and Nemotron sets:
// transcripts, partials, end-of-utterance debounce, finishing, failures part-way and the model
// cache; the chunk-size, variant and metadata tables.

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "platform/coreml/ScriptedModel.h"
#include "platform/testing/TempDir.h"
#include "speech/infrastructure/tests/FakeHub.h"
#include "speech/recognition/ASRError.h"
#include "speech/streaming/SlidingWindowAsrSession.h"
#include "speech/streaming/StreamingModelVariant.h"
#include "speech/streaming/StreamingNemotronAsrManager.h"
#include "speech/vocabulary/tests/VocabularyTestSupport.h"
#include "tools/asr-models/SyntheticAsrModelSet.h"
#include "tools/coreml/BundleWriter.h"
#include "tools/streaming-models/SyntheticStreamingModelSet.h"

namespace kelmora {
namespace {

namespace fs = std::filesystem;
using orvek::testing::TempDir;
using Asr = tools::SyntheticAsrModelSet;
using Set = tools::SyntheticStreamingModelSet;

AudioPcmBuffer bufferOf(const std::vector<float>& samples) {
  AudioPcmBuffer buffer(AudioConverter::defaultTargetFormat(), static_cast<std::uint32_t>(samples.size()));
  std::copy(samples.begin(), samples.end(), buffer.floatChannelData(0));
  buffer.setFrameLength(static_cast<std::uint32_t>(samples.size()));
  return buffer;
}

const std::vector<std::pair<std::int64_t, int>> bursts{{10, 1}, {30, 2}, {50, 3}, {70, 5}};

TEST(StreamingEouAsrManagerTest, EachChunkSizeTranscribesWithGrowingPartials) {
  TempDir dir;
  const auto samples = Asr::toneBursts(bursts, 120 * 1280);
  for (auto [size, ms] : std::vector<std::pair<StreamingChunkSize, int>>{
           {StreamingChunkSize::ms160, 160}, {StreamingChunkSize::ms320, 320}, {StreamingChunkSize::ms1280, 1280}}) {
    Set::writeEou(dir / std::to_string(ms), ms);
    StreamingEouAsrManager eou({}, size);
    eou.loadModelsFrom(dir / std::to_string(ms));
    std::vector<std::string> partials;
    eou.setPartialCallback([&](const std::string& text) { partials.push_back(text); });
    for (std::size_t at = 0; at < samples.size(); at += 1600)
      EXPECT_EQ(eou.process(bufferOf({samples.begin() + std::ptrdiff_t(at), samples.begin() + std::ptrdiff_t(std::min(at + 1600, samples.size()))})), "");
    const auto text = eou.finish();
    EXPECT_EQ(text, Asr::transcript(bursts)) << ms;
    ASSERT_EQ(partials.size(), 4u) << ms;
    EXPECT_EQ(partials[0], Asr::transcript({{10, 1}}));
    EXPECT_EQ(partials.back(), text);
    EXPECT_TRUE(eou.eouDetected());
  }
}

}  // namespace
}  // namespace kelmora
