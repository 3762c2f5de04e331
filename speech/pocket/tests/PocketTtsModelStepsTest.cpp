/*
 * Takes the synthesizer apart and runs its model steps one at a time: prefilling the cache with
 * voice and text, the transformer step, the flow decoder and the Mimi decoder. The synthetic
 * models write their inputs where a test can find them, so cache cells and positions show what was
 * fed in and in which order. Steps take the running state by reference and update it, whereas the
 * prefill functions return a new one, and the tests watch that difference closely. The rest covers
 * damaged Mimi state files and model answers with outputs left out.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <nlohmann/json.hpp>

#include "platform/coreml/ScriptedModel.h"
#include "platform/testing/ExpectThrow.h"
#include "platform/testing/TempDir.h"
#include "speech/pocket/PocketTtsSynthesizer.h"
#include "tools/coreml/BundleWriter.h"
#include "tools/tts-models/pocket/PocketModels.h"

namespace kelmora {
namespace {

namespace fs = std::filesystem;
using S = PocketTtsSynthesizer;
using orvek::testing::expectThrowWhat;
using orvek::testing::writeFile;

// Reads by flat index whatever the array's shape, as a float so that it compares directly with
// float literals.
float at(const S::Array& a, std::int64_t i) { return static_cast<float>(a->valueAt(i)); }
// Element (kv, 0, position, 0, 0) of a cache.
float cacheAt(const S::Array& cache, int kv, int position) { return static_cast<float>(cache->valueAt({kv, 0, position, 0, 0})); }

// Writes one repository for the whole suite, with the end of speech at position 7. The tests take
// models, the voice and the Mimi state from it and write nothing to it; load() gives a newly
// loaded model at each call.
class PocketTtsModelStepsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new orvek::testing::TempDir;
    coreml::tools::writePocketRepository(dir_->path(), {.eosPosition = 7, .voices = {{"alba", 4}}, .mimiEncoder = false});
  }
  static void TearDownTestSuite() { delete dir_; }
  static S::Model load(const std::string& name) { return coreml::MLModel::load(dir_->path() / (name + ".mlmodelc")); }
  static const fs::path& repo() { return dir_->path(); }
  static orvek::testing::TempDir* dir_;
};
orvek::testing::TempDir* PocketTtsModelStepsTest::dir_ = nullptr;

TEST_F(PocketTtsModelStepsTest, PrefillWritesVoiceThenTextAndLeavesItsInputsAlone) {
  const auto cond = load("cond_step");
  // The four frames of this voice begin with 1, 2, 3 and 4, the values found later in cache
  // positions 0 to 3.
  const PocketTtsVoiceData voice = PocketTtsConstantsLoader::loadVoice("alba", repo());
  const S::KVCacheState empty = S::emptyKVCacheState();
  ASSERT_EQ(empty.caches.size(), 6u);
  EXPECT_EQ(empty.caches[5]->shape(), (std::vector<std::int64_t>{2, 1, 512, 16, 64}));

  auto voiced = S::prefillKVCacheVoice(empty, voice, *cond);
  EXPECT_EQ(at(voiced.positions[0], 0), 4.0f);
  EXPECT_EQ(at(empty.positions[0], 0), 0.0f);       // the given tensors are never written
  EXPECT_EQ(cacheAt(empty.caches[0], 0, 0), 0.0f);
  const auto snapshot = S::cloneKVCacheState(voiced);
  // Two text embeddings follow the four voice frames, filling positions 4 and 5 and moving the
  // position to 6.
  const auto state = S::prefillKVCacheText(voiced, {std::vector<float>(1024, 0.5f), std::vector<float>(1024, -2.0f)}, *cond);
  EXPECT_EQ(at(voiced.positions[0], 0), 4.0f);  // nor are those of a state shared with a copy
  // Position 4 is where the text went in the new state; a nonzero value here would mean that the
  // caller's cache was written.
  EXPECT_EQ(cacheAt(voiced.caches[0], 0, 4), 0.0f);
  // The first and the last layer stand for all six; a loop that stops short would miss layer 5.
  for (int layer : {0, 5}) {
    EXPECT_EQ(at(state.positions[layer], 0), 6.0f);
    // Voice, then text, then the first cell still unused. A leading 0 or a shift would betray a
    // wrong starting position.
    const float expected[] = {1, 2, 3, 4, 0.5f, -2.0f, 0};
    for (int p = 0; p < 7; ++p) {
      EXPECT_EQ(cacheAt(state.caches[layer], 0, p), expected[p]) << layer << " " << p;
      EXPECT_EQ(cacheAt(state.caches[layer], 1, p), expected[p]) << layer << " " << p;
    }
  }
  // The clone does not share storage with what it was taken from.
  EXPECT_NE(snapshot.caches[0]->dataPointer(), voiced.caches[0]->dataPointer());
  EXPECT_EQ(at(snapshot.positions[0], 0), 4.0f);
  EXPECT_EQ(cacheAt(snapshot.caches[0], 0, 4), 0.0f);
  // With no text embeddings the combined call stops after the voice, at position 4.
  EXPECT_EQ(at(S::prefillKVCache(voice, {}, *cond).positions[3], 0), 4.0f);

  // A cache that only the state holds is updated where it lies and stays the state's entry.
  auto own = S::cloneKVCacheState(state);
  // Kept as a bare pointer, so that it doesn't count as a second owner. A further shared reference
  // could itself stop the update in place.
  const auto* cache0 = own.caches[0].get();
  S::runCondStep(S::createConditioningToken(std::vector<float>(1024, 7.0f), 0, 1024), own, *cond);
  // The same object as before: a copy of the whole cache at each step would break this.
  EXPECT_EQ(own.caches[0].get(), cache0);
  EXPECT_EQ(at(own.positions[0], 0), 7.0f);
  EXPECT_EQ(cacheAt(own.caches[0], 1, 6), 7.0f);
  EXPECT_EQ(cacheAt(own.caches[0], 1, 5), -2.0f);
  // `state` has a clone's worth of distance from `own`, so writing in place must not reach it.
  EXPECT_EQ(cacheAt(state.caches[0], 1, 6), 0.0f);
}

TEST_F(PocketTtsModelStepsTest, StepsThroughTheTransformerFlowAndMimiModels) {
  const auto step = load("flowlm_step"), flow = load("flow_decoder"), mimi = load("mimi_decoder_v2");
  // Just the voice is prefilled, so the first transformer step runs at position 4.
  auto state = S::prefillKVCache(PocketTtsConstantsLoader::loadVoice("alba", repo()), {}, *load("cond_step"));
  const auto bos = S::createBosEmbedding(std::vector<float>(32, 0.25f));

  std::vector<float> eos;
  S::FlowLMStepResult result;
  // A sequence of NaN stands in for the frame before the first one. From the second step on, the
  // sequence carries a latent.
  auto sequence = S::createNaNSequence();
  for (int i = 0; i < 4; ++i) {
    result = S::runFlowLMStep(sequence, bos, state, *step);
    eos.push_back(result.eosLogit);
    sequence = S::createSequenceFromLatent(std::vector<float>(32, 3.0f));
  }
  // The logit is position - 7 - 3.5: at position 4 that is -6.5, and at the end-of-speech position
  // it is -3.5.
  EXPECT_EQ(eos, (std::vector<float>{-6.5f, -5.5f, -4.5f, -3.5f}));  // position 4...7, end of speech at 7
  EXPECT_EQ(at(state.positions[0], 0), 8.0f);
  EXPECT_EQ(cacheAt(state.caches[2], 0, 4), 0.0f);  // the NaN sequence is read as 0
  // The second step's input, 3.0, lies one position further on.
  EXPECT_EQ(cacheAt(state.caches[2], 0, 5), 3.0f);
  // The last step ran at position 7, and the output holds position / 1000. Its last element shows
  // that all 1024 were filled.
  EXPECT_FLOAT_EQ(at(result.transformerOut, 1023), 0.007f);

  // The flow decoder takes two dimensions, so the leading {1, 1, 1024} becomes {1, 1024} with the
  // same number of values.
  const auto flat = S::reshapeToFlat(*result.transformerOut, 1024);
  EXPECT_EQ(flat->shape(), (std::vector<std::int64_t>{1, 1024}));
  const auto velocity = S::runFlowDecoderStep(flat, std::vector<float>(32, 9.0f), 0.0f, 0.125f, *flow);
  // The velocity follows the transformer output alone; the latent of 9.0 leaves no trace in this
  // model.
  EXPECT_EQ(velocity, std::vector<float>(32, at(result.transformerOut, 0)));

  auto mimiState = S::loadMimiInitialState(repo());
  EXPECT_EQ(mimiState.tensors.size(), 26u);
  std::vector<float> latent(32);
  for (int i = 0; i < 32; ++i) latent[i] = static_cast<float>(i) * 0.5f;
  std::vector<float> samples;
  // `mimiState` is updated by each call and passed to the next, as the decoder's streaming needs;
  // each call replaces the samples.
  for (int call = 0; call < 3; ++call) samples = S::runMimiDecoder(latent, mimiState, *mimi);
  ASSERT_EQ(samples.size(), 1920u);
  // The decoder repeats the 32 latent values over the frame: sample 1919 is latent[31], since 1919
  // = 59 × 32 + 31.
  for (int k : {0, 31, 32, 1919}) EXPECT_EQ(samples[k], latent[k % 32]) << k;
  EXPECT_EQ(at(mimiState.tensors.at("attn0_offset"), 0), 3.0f);  // carried from call to call
  // The outputs replaced existing entries; a state output stored under a new name would raise the
  // count.
  EXPECT_EQ(mimiState.tensors.size(), 26u);
}

TEST_F(PocketTtsModelStepsTest, ReadsTheMimiInitialStateSafely) {
  orvek::testing::TempDir dir;
  const fs::path folder = dir.path() / "constants_bin";
  const float values[] = {1, 2, 3, 4, 5, 6};
  writeFile(folder / "mimi_init_state/a.bin", std::string(reinterpret_cast<const char*>(values), sizeof values));
  writeFile(folder / "mimi_init_state/empty.bin", "");
  // Each entry sets shape, byte count and file at odds in its own way. The shape decides the size
  // of the tensor; the file merely fills it as far as it goes.
  writeFile(folder / "manifest.json", R"({"mimi_init_state": {
      "a": {"shape": [1, 4], "bytes": 24},
      "short": {"shape": [2, 2], "bytes": 8},
      "empty": {"shape": [3], "bytes": 12},
      "zero": {"shape": [0, 5], "bytes": 40},
      "attn1_offset": {"shape": [1], "bytes": 0},
      "skipped": {"shape": [1.5], "bytes": 4}, "noBytes": {"shape": [1]}, "list": [1]}})");
  writeFile(folder / "mimi_init_state/short.bin", std::string(reinterpret_cast<const char*>(values), 4));  // 1 of 2
  const auto state = S::loadMimiInitialState(dir.path());
  std::vector<std::string> names;
  for (const auto& [name, tensor] : state.tensors) names.push_back(name);
  // Entries with a fractional shape, without a byte count or that aren't objects are passed over
  // silently. The attention offsets are there even when the manifest doesn't name them, and "zero"
  // is kept with no elements and no file.
  EXPECT_EQ(names, (std::vector<std::string>{"a", "attn0_end_offset", "attn0_offset", "attn1_end_offset", "attn1_offset",
                                             "empty", "short", "zero"}));
  const auto& a = state.tensors.at("a");
  EXPECT_EQ(a->count(), 4);  // six floats in the file, four in the tensor
  EXPECT_EQ(at(a, 3), 4.0f);
  EXPECT_EQ(at(state.tensors.at("short"), 0), 1.0f);  // the file ends first: the rest is zero
  EXPECT_EQ(at(state.tensors.at("short"), 1), 0.0f);
  EXPECT_EQ(at(state.tensors.at("empty"), 2), 0.0f);

  // The expected text is a std::string because one name contains a NUL, which would cut off a
  // plain C string. The names tried contain a path separator, are a parent folder or hold a NUL.
  // The large shape would be 65536^3 = 2^48 elements and must be refused before memory is reserved
  // for it.
  const struct {
    const char* manifest;
    std::string error;
  } bad[] = {
      {"[1]", "Processing failed: Failed to parse mimi_init_state from manifest.json"},
      {R"({"mimi_init_state": []})", "Processing failed: Failed to parse mimi_init_state from manifest.json"},
      {R"({"mimi_init_state": {"../escape": {"shape": [1], "bytes": 4}}})",
       "Processing failed: Invalid Mimi state name in manifest.json: ../escape"},
      {R"({"mimi_init_state": {"a/b": {"shape": [1], "bytes": 4}}})",
       "Processing failed: Invalid Mimi state name in manifest.json: a/b"},
      {R"({"mimi_init_state": {"..": {"shape": [1], "bytes": 4}}})",
       "Processing failed: Invalid Mimi state name in manifest.json: .."},
      {R"({"mimi_init_state": {"a\u0000b": {"shape": [1], "bytes": 4}}})",
       std::string("Processing failed: Invalid Mimi state name in manifest.json: a") + '\0' + "b"},
      {R"({"mimi_init_state": {"big": {"shape": [65536, 65536, 65536], "bytes": 4}}})",
       "Processing failed: Invalid shape of Mimi state big in manifest.json"},
      {R"({"mimi_init_state": {"neg": {"shape": [-1], "bytes": 4}}})",
       "Processing failed: Invalid shape of Mimi state neg in manifest.json"},
  };
  for (const auto& c : bad) {
    writeFile(folder / "manifest.json", c.manifest);
    try {
      S::loadMimiInitialState(dir.path());
      ADD_FAILURE() << "no error for " << c.manifest;
    } catch (const PocketTTSError& e) {
      EXPECT_EQ("Processing failed: " + e.payload(), c.error) << c.manifest;  // what() stops at a NUL
    }
  }
  // Text that isn't JSON at all keeps the parser's own exception type and isn't turned into a
  // PocketTTSError, unlike valid JSON of the wrong form.
  writeFile(folder / "manifest.json", "{not json");
  EXPECT_THROW(S::loadMimiInitialState(dir.path()), nlohmann::json::parse_error);
}

// Scripted models answer with chosen outputs, to reach every missing-output error.
TEST_F(PocketTtsModelStepsTest, NamesTheMissingOutput) {
  orvek::testing::TempDir dir;
  std::map<std::string, coreml::MLFeatureValue> answer;
  // The function captures `answer` by reference and returns a copy, so the outputs added below
  // show up in the next call without loading the model again.
  coreml::registerScriptedFunction("pocket_partial", [&](const coreml::MLFeatureProvider&, coreml::MLState*) { return answer; });
  coreml::tools::writeScriptedBundle(dir / "partial.mlmodelc", "pocket_partial", {}, {});
  const auto model = coreml::MLModel::load(dir / "partial.mlmodelc");
  auto array = [](std::vector<std::int64_t> shape) {
    return coreml::MLFeatureValue(std::make_shared<coreml::MLMultiArray>(shape, coreml::MLMultiArrayDataType::float32));
  };
  auto state = S::emptyKVCacheState();
  const auto token = S::createConditioningToken({}, 0, 1024);
  const auto sequence = S::createNaNSequence();

  expectThrowWhat<PocketTTSError>([&] { S::runCondStep(token, state, *model); },
                                  "Processing failed: Missing cond_step cache output: new_cache_1_internal_tensor_assign_2");
  // One output is added at a time, so each call gets exactly one check further than the last.
  // Their order is therefore also the order in which the step reads them.
  answer["new_cache_1_internal_tensor_assign_2"] = array({1});
  expectThrowWhat<PocketTTSError>([&] { S::runCondStep(token, state, *model); },
                                  "Processing failed: Missing cond_step position output: var_445");
  // The one-element array has replaced the full cache. A step that throws isn't rolled back, so
  // its state can't be used for further generation.
  EXPECT_EQ(state.caches[0]->count(), 1);  // layers before the failing read stay updated
  expectThrowWhat<PocketTTSError>([&] { S::runFlowLMStep(sequence, sequence, state, *model); },
                                  "Processing failed: Missing flowlm_step transformer output");
  answer["input"] = array({1, 1, 1024});
  expectThrowWhat<PocketTTSError>([&] { S::runFlowLMStep(sequence, sequence, state, *model); },
                                  "Processing failed: Missing flowlm_step EOS logit");
  // The output exists but is empty; its size must be checked before the first value is read.
  answer["var_2582"] = array({0});
  expectThrowWhat<PocketTTSError>([&] { S::runFlowLMStep(sequence, sequence, state, *model); },
                                  "Processing failed: Model output holds 0 values, 1 needed");
  answer["var_2582"] = array({1});
  // The cache output added for cond_step serves this step too, as both use the same cache names.
  // The position names differ: var_458 here, var_445 there.
  expectThrowWhat<PocketTTSError>([&] { S::runFlowLMStep(sequence, sequence, state, *model); },
                                  "Processing failed: Missing flowlm_step position output: var_458");
  answer["var_821"] = array({1, 1000});
  auto mimi = S::MimiState{};
  // The samples are checked before the state, so the empty `mimi` isn't yet a problem.
  expectThrowWhat<PocketTTSError>([&] { S::runMimiDecoder(std::vector<float>(32), mimi, *model); },
                                  "Processing failed: Model output holds 1000 values, 1920 needed");
  answer["var_821"] = array({1, 1920});
  expectThrowWhat<PocketTTSError>([&] { S::runMimiDecoder(std::vector<float>(32), mimi, *model); },
                                  "Processing failed: Missing Mimi state output: var_82 (for upsample_partial)");
  // Starts afresh for the flow decoder: with no outputs at all there is nothing to take as the
  // velocity.
  answer.clear();
  expectThrowWhat<PocketTTSError>([&] { S::runFlowDecoderStep(token, std::vector<float>(32), 0, 1, *model); },
                                  "Processing failed: Missing flow decoder velocity output");
  answer["a_velocity"] = array({1, 16});
  expectThrowWhat<PocketTTSError>([&] { S::runFlowDecoderStep(token, std::vector<float>(32), 0, 1, *model); },
                                  "Processing failed: Model output holds 16 values, 32 needed");
  // Must come before `answer` goes out of scope, since the registered function refers to it.
  coreml::unregisterScriptedFunction("pocket_partial");
}

}  // namespace
}  // namespace kelmora
