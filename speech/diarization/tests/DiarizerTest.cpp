// The segmentation processor, the embedding extractor, the models from the loopback hub and
// the diarizer manager: scripted models where exact scores matter, the synthetic tone models
// (tools/diarizer-models) end to end.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>

#include "platform/coreml/ScriptedModel.h"
#include "platform/testing/ExpectThrow.h"
#include "platform/testing/TempDir.h"
#include "speech/diarization/DiarizerManager.h"
#include "speech/diarization/SpeakerUtilities.h"
#include "speech/infrastructure/DiarizerError.h"
#include "speech/infrastructure/tests/FakeHub.h"
#include "tools/coreml/BundleWriter.h"
#include "tools/diarizer-models/SyntheticDiarizerModelSet.h"

namespace kelmora {
namespace {

namespace fs = std::filesystem;
using coreml::MLFeatureValue;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using orvek::testing::expectThrowWhat;
using orvek::testing::TempDir;
using tools::SyntheticDiarizerModelSet;
// Frames per 160000-sample window. With 991-sample frames every 270 samples, the last one starts
// at 588 * 270 = 158760 and ends at 159751, still inside the window.
constexpr std::int64_t F = 589;

// No test of this library may reach beyond the loopback interface.
class HubIsolation : public ::testing::Environment {
 public:
  // Runs once before the tests. A forgotten download then goes to a loopback address, and with the
  // proxy and token variables gone the host's settings can neither redirect a request nor add
  // credentials to it.
  void SetUp() override {
    setenv("REGISTRY_URL", "http://127.0.0.1:9", 1);
    for (const char* name : {"MODEL_REGISTRY_URL", "HF_TOKEN", "HUGGING_FACE_HUB_TOKEN", "HUGGINGFACEHUB_API_TOKEN",
                             "https_proxy", "http_proxy", "HTTPS_PROXY", "HTTP_PROXY", "ALL_PROXY", "all_proxy"})
      unsetenv(name);
  }
};
// Registration has to happen before the tests run, which a namespace-scope initialiser ensures.
// The framework takes ownership of the object and deletes it.
[[maybe_unused]] auto* const hubIsolation = ::testing::AddGlobalTestEnvironment(new HubIsolation);

// Takes the values out of the array, so a recorded input stays readable after the model call that
// supplied it has returned.
std::vector<float> copyOf(const MLMultiArray& a) {
  std::vector<float> v(static_cast<std::size_t>(a.count()));
  a.copyTo(v.data());
  return v;
}

// Scripted stand-ins for the two models: what they saw, and what they answer.
struct Script {
  // One entry per segmentation call, so the size also tells how often that model ran.
  std::vector<std::vector<float>> chunks;  // every "audio" input
  // Both are flattened three-row inputs: 480000 values per waveform entry and 1767 per mask entry.
  // Row 0 comes first, so index 160000 of a waveform is the start of row 1.
  std::vector<std::vector<float>> waveforms, masks;
  // Class scores [589, 7] for a chunk; default: class 0 everywhere.
  std::function<std::vector<float>(const std::vector<float>&)> scores;
  // Row 0 of the embedding for a mask row; default: e_k at the mask's first non-zero frame.
  std::function<std::vector<float>(const std::vector<float>&)> embedding;
  // Makes the embedding model answer with no outputs at all. It is checked before the shape is
  // used, so it wins over embeddingShape.
  bool omitEmbedding = false;
  // Shape of the array returned, independent of the one the bundle declares, which lets a test
  // produce an output that breaks the declaration.
  std::vector<std::int64_t> embeddingShape = {3, 256};
};
// Shared by the capture-less model functions and the test bodies, since a registered function has
// no other way to reach the running test.
Script script;

class DiarizerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The script outlives each fixture, so without this reset one test's recordings and overrides
    // would show up in the next.
    script = Script{};
    coreml::registerScriptedFunction("diarizer-test-segmentation", [](const coreml::MLFeatureProvider& in, coreml::MLState*) {
      script.chunks.push_back(copyOf(*in.featureValue("audio")->multiArrayValue()));
      std::vector<float> scores(F * 7, 0.0f);
      if (script.scores) scores = script.scores(script.chunks.back());
      else for (std::int64_t f = 0; f < F; ++f) scores[static_cast<std::size_t>(f * 7)] = 1.0f;
      auto out = std::make_shared<MLMultiArray>(std::vector<std::int64_t>{1, F, 7}, MLMultiArrayDataType::float32);
      out->copyFrom(scores.data());
      return std::map<std::string, MLFeatureValue>{{"segments", MLFeatureValue(out)}};
    });
    coreml::registerScriptedFunction("diarizer-test-embedding", [](const coreml::MLFeatureProvider& in, coreml::MLState*) {
      script.waveforms.push_back(copyOf(*in.featureValue("waveform")->multiArrayValue()));
      script.masks.push_back(copyOf(*in.featureValue("mask")->multiArrayValue()));
      if (script.omitEmbedding) return std::map<std::string, MLFeatureValue>{};
      const auto& mask = script.masks.back();
      // The mask arrives as three rows of equal length, so a third of it, 1767 / 3 = 589 values,
      // is row 0.
      const std::vector<float> row0(mask.begin(), mask.begin() + static_cast<std::ptrdiff_t>(mask.size() / 3));
      std::vector<float> row(256, 0.0f);
      if (script.embedding) row = script.embedding(row0);
      else for (std::size_t j = 0; j < row0.size(); ++j)
        if (row0[j] != 0) { row[j % 256] = 5.0f; break; }
      auto out = std::make_shared<MLMultiArray>(script.embeddingShape, MLMultiArrayDataType::float32);
      // Fills row 0 only. The count check keeps the writes inside the array when a test picks a
      // shape with fewer than 256 elements.
      for (std::size_t j = 0; j < 256 && std::int64_t(j) < out->count(); ++j) out->setValue(row[j], std::int64_t(j));
      return std::map<std::string, MLFeatureValue>{{"embedding", MLFeatureValue(out)}};
    });
    // A bundle ties a registered function name to declared shapes. The declared segments shape
    // matters by itself, because the diarizer takes the frame count for a single-utterance
    // embedding from it.
    coreml::tools::writeScriptedBundle(dir_.path() / "scripted" / "segmentation.mlmodelc", "diarizer-test-segmentation",
                                       {{"audio", "Float32", {1, 1, 160000}}}, {{"segments", "Float32", {1, F, 7}}});
    coreml::tools::writeScriptedBundle(dir_.path() / "scripted" / "embedding.mlmodelc", "diarizer-test-embedding",
                                       {{"waveform", "Float32", {3, 160000}}, {"mask", "Float32", {3, F}}},
                                       {{"embedding", "Float32", {3, 256}}});
  }

  // Each call loads the models anew, but all of them run the same registered functions and record
  // into the same script.
  DiarizerModels scripted() const {
    return DiarizerModels::load(dir_.path() / "scripted" / "segmentation.mlmodelc",
                                dir_.path() / "scripted" / "embedding.mlmodelc");
  }
  // The bundles are written on demand, so only tests that need the tone models pay for them.
  DiarizerModels synthetic() const {
    SyntheticDiarizerModelSet::write(dir_.path() / "synthetic");
    return DiarizerModels::load(dir_.path() / "synthetic" / "pyannote_segmentation.mlmodelc",
                                dir_.path() / "synthetic" / "wespeaker_v2.mlmodelc");
  }

  // Fresh for each test, because the framework builds a new fixture object every time; bundles and
  // caches are therefore not shared between tests.
  TempDir dir_;
};

// Scores for frames: the class of each frame given as ranges [from, to) -> class.
std::vector<float> classes(const std::vector<std::tuple<std::int64_t, std::int64_t, int>>& ranges) {
  std::vector<float> scores(F * 7, 0.0f);
  for (std::int64_t f = 0; f < F; ++f) scores[static_cast<std::size_t>(f * 7)] = 1.0f;
  for (auto [from, to, k] : ranges)
    for (std::int64_t f = from; f < to; ++f) {
      // Cleared before the next line sets class k, so that a range with k = 0 still ends up with a
      // score of 1.
      scores[static_cast<std::size_t>(f * 7)] = 0.0f;
      scores[static_cast<std::size_t>(f * 7 + k)] = 1.0f;
    }
  return scores;
}

TEST_F(DiarizerTest, PowersetDecoding) {
  struct Case {
    std::vector<float> scores;
    std::vector<float> slots;
  };
  // Class 0 means nobody speaks, class 2 is slot 1 alone, and classes 4 and 5 are the pairs of
  // slots 0 and 1, and 0 and 2. On a tie the lowest class wins: 0.5 in classes 2 and 6 decodes as
  // class 2, and seven equal scores decode as silence.
  for (const Case& c : std::vector<Case>{{{0.1f, 0.1f, 0.1f, 0.1f, 0.9f, 0.1f, 0.1f}, {1, 1, 0}},
                                         {{0.9f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f}, {0, 0, 0}},
                                         {{0.1f, 0.1f, 0.5f, 0.1f, 0.1f, 0.1f, 0.5f}, {0, 1, 0}},
                                         {{0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.2f, 0.1f}, {1, 0, 1}},
                                         {{0.3f, 0.3f, 0.3f, 0.3f, 0.3f, 0.3f, 0.3f}, {0, 0, 0}}}) {
    // Padded rows: the decoder reads through the strides.
    MLMultiArray scores({1, 1, 7}, MLMultiArrayDataType::float32, {16, 16, 1});
    for (int k = 0; k < 7; ++k) scores.setValue(c.scores[static_cast<std::size_t>(k)], k);
    EXPECT_EQ(SegmentationProcessor::powersetDecode(scores)[0][0], c.slots);
  }
  // In turn: six classes instead of seven, an empty batch, and a missing batch dimension. All
  // three get the same message.
  for (const auto& shape : std::vector<std::vector<std::int64_t>>{{1, 5, 6}, {0, 5, 7}, {5, 7}})
    expectThrowWhat<DiarizerError>([&] { SegmentationProcessor::powersetDecode(MLMultiArray(shape, MLMultiArrayDataType::float32)); },
                                   "Processing failed: Segmentation output must have shape [batch, frames, 7]");
  // Here the rank and class count are right and only the frames are missing, which is reported
  // separately.
  expectThrowWhat<DiarizerError>([&] { SegmentationProcessor::powersetDecode(MLMultiArray({1, 0, 7}, MLMultiArrayDataType::float32)); },
                                 "Processing failed: Segmentation output has no frames");
}

TEST_F(DiarizerTest, SegmentationPadsAndCutsTheChunk) {
  const auto models = scripted();
  SegmentationProcessor processor;
  // Index 99999 holds the last real sample and 100000 the first padded one, so these two positions
  // pin the boundary exactly.
  processor.getSegments(std::vector<float>(100000, 1.0f), *models.segmentationModel, 160000);
  const auto& padded = script.chunks.back();
  EXPECT_EQ(padded[99999], 1.0f);
  EXPECT_EQ(padded[100000], 0.0f);
  EXPECT_EQ(padded[159999], 0.0f);
  std::vector<float> longer(200000);
  // Each sample holds its own index, so finding 159999 in the last place shows that the first
  // 160000 samples were kept. A float holds whole numbers of this size exactly.
  for (std::size_t i = 0; i < longer.size(); ++i) longer[i] = float(i);
  const auto out = processor.getSegments(longer, *models.segmentationModel, 160000);
  EXPECT_EQ(script.chunks.back()[159999], 159999.0f);
  EXPECT_EQ(out.segments[0].size(), std::size_t(F));
}

TEST_F(DiarizerTest, WaveformAndMaskRepetition) {
  struct Case {
    std::int64_t samples;
    std::int64_t covered;  // V
  };
  const auto models = scripted();
  EmbeddingExtractor extractor(models.embeddingModel);
  std::vector<float> mask(F);
  // A ramp from 1 makes each mask value name the frame it came from, and keeps zero for padding.
  for (std::int64_t j = 0; j < F; ++j) mask[static_cast<std::size_t>(j)] = float(j + 1);
  // The window's 589 frames are scaled by the share of it that has audio: 60000 samples give
  // 220.875 and count as 221, 1000 give 3.68 and count as 4. From 160000 samples on the count
  // stays at 589.
  for (const Case& c : std::vector<Case>{{60000, 221}, {160000, F}, {200000, F}, {1000, 4}}) {
    std::vector<float> audio(static_cast<std::size_t>(c.samples));
    for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = float(i + 1);
    EXPECT_EQ(EmbeddingExtractor::coveredFrames(F, c.samples), c.covered);
    extractor.getEmbeddings(audio, {mask}, 10.0f);
    const auto& wave = script.waveforms.back();
    const auto& m = script.masks.back();
    // Short audio is repeated until row 0 is full: with 60000 samples, position 60000 holds sample
    // 0 again, whose value is 1.
    for (std::int64_t i = 0; i < 160000; ++i)
      ASSERT_EQ(wave[static_cast<std::size_t>(i)], float(c.samples >= 160000 ? i + 1 : i % c.samples + 1))
          << c.samples << " at " << i;
    // Audio longer than the window is not cut at the end of row 0: 200000 samples run on for 40000
    // values into row 1. Everything after the audio is zero.
    for (std::int64_t i = 160000; i < 480000; ++i)
      ASSERT_EQ(wave[static_cast<std::size_t>(i)], i < c.samples ? float(i + 1) : 0.0f) << c.samples << " at " << i;
    // The mask repeats over the covered frames to stay in step with the repeated audio. For 221
    // covered frames, frame 221 holds value 1 again.
    for (std::int64_t j = 0; j < F; ++j) ASSERT_EQ(m[static_cast<std::size_t>(j)], float(j % c.covered + 1)) << c.samples;
    for (std::int64_t j = F; j < 3 * F; ++j) ASSERT_EQ(m[static_cast<std::size_t>(j)], 0.0f);
  }
}

TEST_F(DiarizerTest, ExtractorThresholdAndFailures) {
  const auto models = scripted();
  EmbeddingExtractor extractor(models.embeddingModel);
  const std::vector<float> audio(16000, 0.5f);
  // Without masks there is nothing to embed, and the model isn't called.
  EXPECT_TRUE(extractor.getEmbeddings(audio, {}, 10.0f).empty());
  EXPECT_TRUE(script.masks.empty());
  std::vector<float> nine(F, 0.0f), ten(F, 0.0f);
  for (int j = 0; j < 9; ++j) nine[static_cast<std::size_t>(j)] = 1;
  for (int j = 0; j < 10; ++j) ten[static_cast<std::size_t>(j)] = 1;
  // The threshold is inclusive: ten active frames reach 10 and nine don't. The skipped mask still
  // gets an all-zero embedding, so results keep the order and number of the masks, while the model
  // runs just once.
  const auto out = extractor.getEmbeddings(audio, {nine, ten}, 10.0f);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], std::vector<float>(256, 0.0f));
  EXPECT_EQ(out[1][0], 5.0f);
  EXPECT_EQ(script.masks.size(), 1u);

  // The threshold of 0 lets both masks qualify, so the failure comes from the second mask's length
  // and not from too little activity.
  expectThrowWhat<DiarizerError>([&] { extractor.getEmbeddings(audio, {ten, std::vector<float>(F - 1, 1.0f)}, 0.0f); },
                                 "Processing failed: Speaker mask shorter than the first mask");
  script.embeddingShape = {3, 128};
  expectThrowWhat<DiarizerError>([&] { extractor.getEmbeddings(audio, {ten}, 0.0f); },
                                 "Processing failed: Embedding output must have shape [rows, 256]");
  script.omitEmbedding = true;
  expectThrowWhat<DiarizerError>([&] { extractor.getEmbeddings(audio, {ten}, 0.0f); },
                                 "Failed to extract speaker embedding from audio.");
}

TEST_F(DiarizerTest, ModelsComeFromTheHub) {
  SyntheticDiarizerModelSet::write(dir_.path() / "published");
  testing::FakeHub hub;
  for (const auto& entry : fs::recursive_directory_iterator(dir_.path() / "published")) {
    // The recursive walk also yields directories, and only file contents can be published.
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    // Paths are published relative to the root and with forward slashes, so they form the same
    // tree in the repository.
    hub.addFile("Tavrenic/speaker-diarization-coreml", fs::relative(entry.path(), dir_.path() / "published").generic_string(),
                std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
  }
  setenv("REGISTRY_URL", hub.baseUrl().c_str(), 1);
  // The last path component isn't used as given: the models land in its sibling
  // "speaker-diarization", as the next check shows.
  const auto models = DiarizerModels::download(dir_.path() / "cache" / "elsewhere");
  // Restored before the second load, so that a request made there would go to the dead loopback
  // address and not to the hub.
  setenv("REGISTRY_URL", "http://127.0.0.1:9", 1);
  EXPECT_TRUE(fs::exists(dir_.path() / "cache" / "speaker-diarization" / "wespeaker_v2.mlmodelc" / "coremldata.bin"));
  EXPECT_GT(models.compilationDuration, 0.0);
  EXPECT_GT(hub.fileRequestCount(), 0u);
  // Present now: loaded without the hub.
  hub.clearRequests();
  // Names the directory the first call filled, so the files are found in place.
  DiarizerModels::download(dir_.path() / "cache" / "speaker-diarization");
  EXPECT_EQ(hub.fileRequestCount(), 0u);
  EXPECT_EQ(DiarizerModels::requiredModelNames(),
            (std::set<std::string>{"pyannote_segmentation.mlmodelc", "wespeaker_v2.mlmodelc"}));
}

// A, B, A, A with B, B alone, silence: 25 s through the tone models.
std::vector<float> conversation() {
  return SyntheticDiarizerModelSet::render({{0.5, 4.5, true, false},
                                            {5.0, 9.5, false, true},
                                            {10.5, 13.5, true, false},
                                            {14.0, 16.5, true, true},
                                            {16.5, 18.5, false, true}},
                                           25.0);
}

TEST_F(DiarizerTest, ToneConversationEndToEnd) {
  DiarizerManager diarizer;
  diarizer.initialize(synthetic());
  const auto result = diarizer.performCompleteDiarization(conversation(), 16000);
  // The models' frame j covers samples [270 j, 270 j + 991) and is on when the tone covers
  // its centre, so a tone from t starts at about t - 495 / 16000 s; within one frame.
  struct Expected {
    const char* speaker;
    double start, end;
  };
  // Frame centres lie about 495 samples, or 0.031 s, after the frame start, and frames are 270 /
  // 16000 = 0.016875 s apart. The tone at 0.5 s is thus expected at about 0.469 s, give or take
  // one frame.
  const double shift = 495.0 / 16000.0, frame = 0.016875;
  // B sounds without a break through the last two rendered pieces, so it yields one segment from
  // 14.0 to 18.5 that overlaps A's.
  const std::vector<Expected> expected = {{"1", 0.5, 4.5},  {"2", 5.0, 9.5},   {"1", 10.5, 13.5},
                                          {"1", 14.0, 16.5}, {"2", 14.0, 18.5}};
  ASSERT_EQ(result.segments.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(result.segments[i].speakerId, expected[i].speaker) << i;
    EXPECT_NEAR(result.segments[i].startTimeSeconds, expected[i].start - shift, frame) << i;
    EXPECT_NEAR(result.segments[i].endTimeSeconds, expected[i].end - shift, frame) << i;
  }
  // Both are filled in only when debugMode is set, which SegmentRules does.
  EXPECT_FALSE(result.timings);
  EXPECT_FALSE(result.speakerDatabase);

  // The database lives across calls: B first in a new recording is still speaker 2.
  const auto again = diarizer.performCompleteDiarization(
      SyntheticDiarizerModelSet::render({{1.0, 4.0, false, true}, {5.0, 8.0, true, false}}, 10.0), 16000, 100.0);
  ASSERT_EQ(again.segments.size(), 2u);
  EXPECT_EQ(again.segments[0].speakerId, "2");
  EXPECT_EQ(again.segments[1].speakerId, "1");
  // The third argument, 100 s, is added to the segment times, so a tone at 1.0 s is reported near
  // 101 s.
  EXPECT_NEAR(again.segments[0].startTimeSeconds, 101.0 - shift, frame);
  EXPECT_EQ(diarizer.speakerManager().speakerCount(), 2);

  const auto a = diarizer.extractSpeakerEmbedding(SyntheticDiarizerModelSet::render({{0, 3, true, false}}, 3));
  const auto b = diarizer.extractSpeakerEmbedding(SyntheticDiarizerModelSet::render({{0, 3, false, true}}, 3));
  // A distance of 1 means the two tones' embeddings are orthogonal, as far apart as unrelated
  // directions get.
  EXPECT_NEAR(SpeakerUtilities::cosineDistance(a, b), 1.0f, 1e-5);
}

TEST_F(DiarizerTest, ChunkPlanning) {
  struct Case {
    float chunk, overlap;
    std::int64_t samples, rate;
    std::vector<std::int64_t> starts;  // empty with an error text
    std::string error;
  };
  // Durations are rounded to whole seconds before they become samples: 10.4 s gives 160000, 10.5 s
  // gives 176000 and 0.4 s gives 0. A chunk starts at every step below the sample count, so with a
  // step of 128000 one still starts at 384000, although the chunk from 256000 already reaches the
  // end.
  const std::vector<Case> cases = {
      {10, 0, 400000, 16000, {0, 160000, 320000}, ""},
      {10, 2, 400000, 16000, {0, 128000, 256000, 384000}, ""},
      {10.4f, 0, 200000, 16000, {0, 160000}, ""},
      {10, 0, 0, 16000, {}, ""},
      {10.5f, 0, 200000, 16000, {}, "Processing failed: Chunk of 176000 samples is longer than the models' window of 160000 samples"},
      {0.4f, 0, 200000, 16000, {}, "Processing failed: Chunk step must be at least one sample (chunk 0, overlap 0)"},
      {5, 5, 200000, 16000, {}, "Processing failed: Chunk step must be at least one sample (chunk 80000, overlap 80000)"},
      {10, 0, 200000, 8000, {}, "Processing failed: Sample rate must be 16000 Hz, got 8000"},
      {1e30f, 0, 200000, 16000, {}, "Processing failed: Chunk length or overlap is out of range"},
  };
  const auto models = scripted();
  for (const auto& c : cases) {
    DiarizerConfig config;
    config.chunkDuration = c.chunk;
    config.chunkOverlap = c.overlap;
    DiarizerManager diarizer(config);
    diarizer.initialize(models);
    // The models are shared by all cases, so chunks recorded by the previous case have to go
    // first.
    script.chunks.clear();
    std::vector<float> ramp(static_cast<std::size_t>(c.samples));
    // Counting from 1 lets a chunk's first sample reveal its start, and tells real samples from
    // zero padding.
    for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = float(i + 1);
    if (!c.error.empty()) {
      expectThrowWhat<DiarizerError>([&] { diarizer.performCompleteDiarization(ramp, c.rate); }, c.error);
      // A bad configuration or sample rate is rejected before any model runs.
      EXPECT_TRUE(script.chunks.empty());
      continue;
    }
    diarizer.performCompleteDiarization(ramp, c.rate);
    std::vector<std::int64_t> starts;
    for (const auto& chunk : script.chunks) starts.push_back(std::int64_t(chunk[0]) - 1);
    EXPECT_EQ(starts, c.starts) << c.chunk << " " << c.overlap;
    // Empty audio is valid and produces no chunk, so there is no last one to look at.
    if (!script.chunks.empty()) {
      EXPECT_EQ(script.chunks.back().back(), 0.0f);  // the last chunk is zero-padded
    }
  }
}

TEST_F(DiarizerTest, SegmentRules) {
  // Slot 0: 60 frames (kept), 59 frames (dropped); slot 1: alone 100 frames then overlapping
  // slot 0 to the last frame; slot 2: exactly 10 active frames (not matched).
  script.scores = [](const std::vector<float>&) {
    // Class 4 makes slots 0 and 1 speak together from frame 300. The ranges are out of order but
    // disjoint, as classes() needs.
    return classes({{0, 60, 1}, {100, 159, 1}, {200, 300, 2}, {300, F, 4}, {160, 170, 3}});
  };
  DiarizerConfig config;
  config.debugMode = true;
  DiarizerManager diarizer(config);
  diarizer.initialize(scripted());
  const auto result = diarizer.performCompleteDiarization(std::vector<float>(160000, 0.1f), 16000, 2.0);
  struct Expected {
    std::string speaker;
    std::int64_t start, end;
  };
  // Sixty frames last 1.0125 s and 59 last 0.995625 s, on either side of one second. Slot 0's mask
  // starts at frame 0 and slot 1's at frame 200, so their scripted embeddings are orthogonal and
  // they become two speakers. Segments come out by start time, not by slot.
  const std::vector<Expected> expected = {{"1", 0, 60}, {"2", 200, F}, {"1", 300, F}};
  ASSERT_EQ(result.segments.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(result.segments[i].speakerId, expected[i].speaker) << i;
    EXPECT_FLOAT_EQ(result.segments[i].startTimeSeconds, float(2.0 + 0.016875 * double(expected[i].start))) << i;
    EXPECT_FLOAT_EQ(result.segments[i].endTimeSeconds, float(2.0 + 0.016875 * double(expected[i].end))) << i;
  }
  // Slot 0 is active in 60 + 59 + 289 frames; its mask left the overlap out.
  const float activity0 = 60 + 59 + float(F - 300);
  // That is 408 / 60 * 0.5 = 3.4, so the score isn't limited to 1. The activity includes the
  // dropped 59-frame run and the overlap.
  EXPECT_FLOAT_EQ(result.segments[0].qualityScore, activity0 / 60.0f * 0.5f);
  // The first embedding call is for slot 0. Frame 300 is zero although the slot speaks there,
  // because frames with two speakers are left out of its mask.
  const auto& mask0 = script.masks[0];
  EXPECT_EQ(mask0[0], 1.0f);
  EXPECT_EQ(mask0[300], 0.0f);
  ASSERT_TRUE(result.timings);
  EXPECT_GT(result.timings->segmentationSeconds, 0.0);
  ASSERT_TRUE(result.speakerDatabase);
  // Slot 2 adds no entry to the database.
  EXPECT_EQ(result.speakerDatabase->size(), 2u);
}

TEST_F(DiarizerTest, ConfigurationAndFrameCount) {
  unsetenv("CI");
  EXPECT_EQ(DiarizerModels::defaultConfiguration().computeUnits, coreml::MLComputeUnits::all);
  EXPECT_TRUE(DiarizerModels::defaultConfiguration().allowLowPrecisionAccumulationOnGPU);
  // The variable counts as set even when its value is empty.
  setenv("CI", "", 1);
  EXPECT_EQ(DiarizerModels::defaultConfiguration().computeUnits, coreml::MLComputeUnits::cpuAndNeuralEngine);
  unsetenv("CI");
  const char* before = std::getenv("XDG_DATA_HOME");
  // Copied into a string because the pointer from getenv may stop being valid once setenv changes
  // the variable. The optional keeps unset apart from empty when it is restored.
  const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
  setenv("XDG_DATA_HOME", dir_.path().c_str(), 1);
  EXPECT_EQ(DiarizerModels::defaultModelsDirectory(), dir_.path() / "Kelmora" / "Models" / "speaker-diarization");
  if (saved) setenv("XDG_DATA_HOME", saved->c_str(), 1);
  else unsetenv("XDG_DATA_HOME");

  // The utterance mask is as long as the segmentation model's declared frame count.
  DiarizerManager diarizer;
  diarizer.initialize(scripted());
  const auto e = diarizer.extractSpeakerEmbedding(std::vector<float>(16000, 0.1f));
  // The utterance mask is active from frame 0, for which the scripted model sets element 0.
  EXPECT_EQ(e[0], 5.0f);
  EXPECT_EQ(script.masks.back().size(), std::size_t(3 * F));
  // The same function under a one-dimensional declared output, which has no frame dimension to
  // read.
  coreml::tools::writeScriptedBundle(dir_.path() / "flat.mlmodelc", "diarizer-test-segmentation",
                                     {{"audio", "Float32", {1, 1, 160000}}}, {{"segments", "Float32", {4123}}});
  auto models = scripted();
  models.segmentationModel = coreml::MLModel::load(dir_.path() / "flat.mlmodelc");
  // Initialising again replaces the models the manager already held.
  diarizer.initialize(models);
  expectThrowWhat<DiarizerError>([&] { diarizer.extractSpeakerEmbedding(std::vector<float>(16000, 0.1f)); },
                                 "Processing failed: Cannot determine segmentation frame count from model output shape");
}

TEST_F(DiarizerTest, NotInitialized) {
  DiarizerManager diarizer;
  expectThrowWhat<DiarizerError>([&] { diarizer.performCompleteDiarization(std::vector<float>(16000, 0.1f)); },
                                 "Diarization system not initialized. Call initialize() first.");
  expectThrowWhat<DiarizerError>([&] { diarizer.extractSpeakerEmbedding(std::vector<float>(16000, 0.1f)); },
                                 "Diarization system not initialized. Call initialize() first.");
  diarizer.initialize(synthetic());
  EXPECT_TRUE(diarizer.isAvailable());
  // Cleanup returns the manager to its uninitialised state, so diarization throws again.
  diarizer.cleanup();
  EXPECT_FALSE(diarizer.isAvailable());
  EXPECT_THROW(diarizer.performCompleteDiarization(conversation()), DiarizerError);
  EXPECT_EQ(diarizer.speakerManager().speakerCount(), 0);
  // Known speakers can be loaded while no models are present, and they keep the ids they were
  // given.
  diarizer.initializeKnownSpeakers({Speaker("4", std::string("Known"), std::vector<float>(256, 1.0f))});
  EXPECT_EQ(diarizer.speakerManager().speakerIds(), (std::vector<std::string>{"4"}));
}

}  // namespace
}  // namespace kelmora
