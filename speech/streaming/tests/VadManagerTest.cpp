// The voice activity detector on the synthetic model (probability = mean chunk level, hidden
// + 1, cell = context mean) and on scripted models with broken outputs.

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "platform/coreml/ScriptedModel.h"
#include "platform/testing/TempDir.h"
#include "speech/infrastructure/tests/FakeHub.h"
#include "speech/streaming/VadManager.h"
#include "tools/coreml/BundleWriter.h"
#include "tools/streaming-models/SyntheticStreamingModelSet.h"

namespace kelmora {
namespace {

namespace fs = std::filesystem;
using orvek::testing::TempDir;

// Checks VadManager's handling of chunks, recurrent state, bad model outputs and model download.
// Most tests hand the manager a model loaded from a bundle in a temporary directory, while the
// last lets it fetch its own from a fake hub. The synthetic model makes every result computable by
// hand: the probability shows which samples were used, the hidden state counts runs, and the cell
// state reveals the context passed in. Each result carries an outputState that the caller gives to
// the next processChunk, whereas process() threads it through a whole recording. Scripted models
// replace the synthetic one where outputs have to be missing, too short or of the wrong type.
std::shared_ptr<coreml::MLModel> syntheticModel(const TempDir& dir, bool suffix = false) {
  tools::SyntheticStreamingModelSet::writeVad(dir.path(), suffix);
  return coreml::MLModel::load(dir / "silero-vad-unified-256ms-v6.0.0.mlmodelc");
}

// Every sample differs from its neighbours, so a chunk padded or cut at the wrong place shows up
// in the mean or in the context.
std::vector<float> ramp(std::size_t n, float from, float step) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = from + step * float(i);
  return v;
}

// Averages absolute values over the half-open range [from, to), summing in double so that 4,096
// additions do not gather float rounding error. The range must not be empty, since its length is
// the divisor.
float mean(const std::vector<float>& v, std::size_t from, std::size_t to) {
  double s = 0;
  for (std::size_t i = from; i < to; ++i) s += std::fabs(v[i]);
  return float(s / double(to - from));
}

TEST(VadManagerTest, ChunksAreFittedAndStateThreads) {
  TempDir dir;
  VadManager vad(VadConfig{}, syntheticModel(dir));
  ASSERT_TRUE(vad.isAvailable());

  // Empty chunk: 4,096 zeros after the context, next context 64 zeros.
  const auto empty = vad.processChunk({});
  EXPECT_FLOAT_EQ(empty.probability, 0.0f);
  EXPECT_EQ(empty.outputState.context, std::vector<float>(64, 0.0f));
  // The initial hidden state is zero and the model adds 1 per run, so 1 means one run and the 2
  // expected further down proves that this state was passed on.
  EXPECT_EQ(empty.outputState.hiddenState, std::vector<float>(128, 1.0f));

  // 100 samples: padded with copies of the last one.
  const auto shortChunk = ramp(100, 0.01f, 0.001f);
  const auto padded = vad.processChunk(shortChunk, empty.outputState);
  std::vector<float> full(shortChunk);
  full.resize(4096, shortChunk.back());
  // The ramp ends at 0.109, so the model should see 100 ramp samples followed by 3,996 copies of
  // 0.109.
  EXPECT_NEAR(padded.probability, mean(full, 0, 4096), 1e-5);
  // The context is taken after padding, so its 64 values are all copies of the last sample rather
  // than the end of the ramp.
  EXPECT_EQ(padded.outputState.context, std::vector<float>(64, shortChunk.back()));
  EXPECT_EQ(padded.outputState.hiddenState, std::vector<float>(128, 2.0f));

  // 5,000 samples: cut to 4,096; the rest changes neither probability nor context.
  auto longChunk = ramp(5000, 0.0f, 0.0001f);
  const auto cut = vad.processChunk(longChunk, padded.outputState);
  // The discarded tail is made loud and the chunk is run again from the same state; if any of it
  // leaked in, the probability would rise.
  for (std::size_t i = 4096; i < 5000; ++i) longChunk[i] = 1.0f;
  const auto cutAgain = vad.processChunk(longChunk, padded.outputState);
  EXPECT_NEAR(cut.probability, mean(longChunk, 0, 4096), 1e-5);
  EXPECT_EQ(cut.probability, cutAgain.probability);
  // The next context is the last 64 samples of the part that was kept, 4,096 - 64 = 4,032 onwards,
  // not the end of the 5,000 given.
  EXPECT_EQ(cut.outputState.context, std::vector<float>(longChunk.begin() + 4032, longChunk.begin() + 4096));
  // The cell state is the mean of the context fed in: the padded chunk's last sample.
  EXPECT_NEAR(cut.outputState.cellState[127], shortChunk.back(), 1e-6);

  // Short or long states are copied up to their lengths, the rest zero.
  const auto odd = vad.processChunk(std::vector<float>(4096, 0.5f), VadState{{3.0f}, {}, std::vector<float>(200, 0.5f)});
  // The single hidden value 3 becomes 4, while index 1 was not supplied, counts as 0 and becomes
  // 1. The 200-value context is cut to 64, and its mean of 0.5 appears as the cell state.
  EXPECT_EQ(odd.outputState.hiddenState[0], 4.0f);
  EXPECT_EQ(odd.outputState.hiddenState[1], 1.0f);
  EXPECT_NEAR(odd.outputState.cellState[0], 0.5f, 1e-6);

  // No state behaves as the initial one.
  EXPECT_EQ(vad.processChunk(shortChunk).probability, vad.processChunk(shortChunk, VadState::initial()).probability);
}

TEST(VadManagerTest, WholeAudioRunsOneResultPerChunk) {
  TempDir dir;
  VadManager vad(VadConfig{}, syntheticModel(dir, true));  // outputs named like "VAD_OUTPUT_0"
  // 10,000 samples make two full chunks and a remainder of 1,808, hence three results. The
  // remainder is padded with its own last sample, so its mean stays 0.2 instead of sinking towards
  // zero.
  std::vector<float> samples(10000, 0.2f);
  std::fill(samples.begin() + 4096, samples.begin() + 8192, 0.9f);
  const auto results = vad.process(samples);
  ASSERT_EQ(results.size(), 3u);
  EXPECT_NEAR(results[0].probability, 0.2f, 1e-5);
  EXPECT_NEAR(results[1].probability, 0.9f, 1e-5);
  EXPECT_TRUE(results[1].isVoiceActive);
  EXPECT_FALSE(results[0].isVoiceActive);
  EXPECT_NEAR(results[2].probability, 0.2f, 1e-5);
  // A hidden value of 3 on the third result shows that process() hands each chunk the state of the
  // one before.
  EXPECT_EQ(results[2].outputState.hiddenState[0], 3.0f);
  // The third chunk's context is the tail of the second, so its cell state is 0.9 although its own
  // level is 0.2.
  EXPECT_NEAR(results[2].outputState.cellState[0], 0.9f, 1e-6);
  EXPECT_TRUE(vad.process(std::vector<float>{}).empty());
}

// A scripted model answering with the given outputs.
std::shared_ptr<coreml::MLModel> scripted(const TempDir& dir, const std::string& name,
                                          std::map<std::string, coreml::MLFeatureValue> outputs) {
  // The outputs are captured by copy because the registered function outlives this call. It stays
  // registered under its name until the caller unregisters it.
  coreml::registerScriptedFunction(name, [outputs](const coreml::MLFeatureProvider&, coreml::MLState*) { return outputs; });
  std::vector<coreml::tools::ScriptedFeature> declared;
  // Types and shapes are read from the arrays themselves, so the bundle declares exactly what the
  // function returns and a faulty output gets as far as VadManager's own checks.
  for (const auto& [n, v] : outputs)
    declared.push_back({n, v.multiArrayValue()->dataType() == coreml::MLMultiArrayDataType::float32 ? "Float32" : "Int32",
                        v.multiArrayValue()->shape()});
  // The audio input has 4,160 values: 64 of context followed by the 4,096-sample chunk.
  coreml::tools::writeScriptedBundle(dir / (name + ".mlmodelc"), name,
                                     {{"audio_input", "Float32", {1, 4160}}, {"hidden_state", "Float32", {1, 128}},
                                      {"cell_state", "Float32", {1, 128}}},
                                     declared);
  return coreml::MLModel::load(dir / (name + ".mlmodelc"));
}

// Builds a 1 × n array filled with one value; the type can be changed to produce an output of the
// wrong kind.
coreml::MLFeatureValue floats(std::int64_t n, float value = 0.9f,
                              coreml::MLMultiArrayDataType type = coreml::MLMultiArrayDataType::float32) {
  auto a = std::make_shared<coreml::MLMultiArray>(std::vector<std::int64_t>{1, n}, type);
  for (std::int64_t i = 0; i < n; ++i) a->setValue(value, i);
  return coreml::MLFeatureValue(a);
}

TEST(VadManagerTest, BrokenOutputsAreRefused) {
  TempDir dir;
  struct Case {
    std::string name;
    std::map<std::string, coreml::MLFeatureValue> outputs;
    std::string message;
  };
  // Each case spoils one output and keeps the other two valid, so the message must name that
  // output. The expected texts carry the "Model processing failed" prefix twice.
  const std::vector<Case> cases = {
      {"vad_missing_probability", {{"new_hidden_state", floats(128)}, {"new_cell_state", floats(128)}},
       "Model processing failed: Model processing failed: No VAD output"},
      {"vad_missing_hidden", {{"vad_output", floats(1)}, {"new_cell_state", floats(128)}},
       "Model processing failed: Model processing failed: No new hidden state output"},
      {"vad_missing_cell", {{"vad_output", floats(1)}, {"new_hidden_state", floats(128)}},
       "Model processing failed: Model processing failed: No new cell state output"},
      {"vad_short_state", {{"vad_output", floats(1)}, {"new_hidden_state", floats(64)}, {"new_cell_state", floats(128)}},
       "Model processing failed: Model processing failed: New hidden state holds 64 values, expected 128"},
      {"vad_int_probability",
       {{"vad_output", floats(1, 1, coreml::MLMultiArrayDataType::int32)},
        {"new_hidden_state", floats(128)},
        {"new_cell_state", floats(128)}},
       "Model processing failed: Model processing failed: VAD output is not a 32-bit float array"},
  };
  for (const auto& c : cases) {
    VadManager vad(VadConfig{}, scripted(dir, c.name, c.outputs));
    try {
      vad.processChunk(std::vector<float>(4096, 0.5f));
      // ADD_FAILURE records the failure and carries on, whereas FAIL would return from the test,
      // skipping the remaining cases and the unregistering below.
      ADD_FAILURE() << c.name << " did not fail";
    } catch (const VadError& e) {
      EXPECT_EQ(e.kind(), VadError::Kind::modelProcessingFailed) << c.name;
      EXPECT_EQ(std::string(e.what()), c.message) << c.name;
    }
    coreml::unregisterScriptedFunction(c.name);
  }
  // A null model is accepted at construction; it shows in isAvailable() and as an error on the
  // first chunk.
  VadManager none(VadConfig{}, nullptr);
  EXPECT_FALSE(none.isAvailable());
  EXPECT_THROW(
      {
        try {
          // The inner catch checks the message and rethrows, so that EXPECT_THROW can still check
          // the type.
          none.processChunk({});
        } catch (const VadError& e) {
          EXPECT_STREQ(e.what(), "VAD system not initialized");
          throw;
        }
      },
      VadError);
}

TEST(VadManagerTest, ModelIsFetchedIntoModelsSileroVad) {
  TempDir dir;
  tools::SyntheticStreamingModelSet::writeVad(dir / "published");
  testing::FakeHub hub;
  const fs::path bundle = dir / "published" / "silero-vad-unified-256ms-v6.0.0.mlmodelc";
  for (const auto& entry : fs::recursive_directory_iterator(bundle)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    // Paths are relative to the published directory, so the bundle's own folder name stays at the
    // front of each file's path in the repository.
    hub.addFile("Tavrenic/silero-vad-coreml", fs::relative(entry.path(), dir / "published").generic_string(),
                std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
  }
  ::setenv("REGISTRY_URL", hub.baseUrl().c_str(), 1);
  // The constructor does the whole download: REGISTRY_URL points at the fake hub while it runs and
  // is unset straight afterwards, before any chunk is processed.
  VadManager vad(VadConfig{}, dir / "base");
  ::unsetenv("REGISTRY_URL");
  EXPECT_TRUE(fs::exists(dir / "base" / "Models" / "silero-vad" / "silero-vad-unified-256ms-v6.0.0.mlmodelc" / "coremldata.bin"));
  // Running a chunk shows that the fetched bundle is complete enough to load and predict, beyond
  // the one file checked above.
  EXPECT_NEAR(vad.processChunk(std::vector<float>(4096, 0.5f)).probability, 0.5f, 1e-6);
}

}  // namespace
}  // namespace kelmora
