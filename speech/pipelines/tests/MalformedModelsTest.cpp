// Models that break their interface (outputs missing, too short or of the wrong rank) end in
// the pipeline's own error, never in a read past an array. Scripted models give the outputs.

#include <gtest/gtest.h>

#include "platform/coreml/ScriptedModel.h"
#include "platform/testing/ExpectThrow.h"
#include "platform/testing/TempDir.h"
#include "speech/pipelines/CoherePipeline.h"
#include "speech/pipelines/CtcZhCnManager.h"
#include "speech/pipelines/Qwen3AsrManager.h"
#include "speech/recognition/ASRError.h"
#include "tools/coreml/BundleWriter.h"
#include "tools/pipeline-models/PipelineModelSets.h"

namespace kelmora {
namespace {

namespace fs = std::filesystem;
using coreml::MLFeatureValue;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using orvek::testing::expectThrowWhat;
using orvek::testing::TempDir;
using Outputs = std::map<std::string, MLFeatureValue>;

// Wraps a newly allocated array of the given shape as a feature value. The cases below turn on
// output names, ranks and element counts, so a shape is all they give. The type is float32 unless
// stated, as for the int32 mel_length.
MLFeatureValue zeros(std::vector<std::int64_t> shape, MLMultiArrayDataType type = MLMultiArrayDataType::float32) {
  return MLFeatureValue(std::make_shared<MLMultiArray>(std::move(shape), type));
}

// A bundle at `path` whose predictions return `outputs`.
std::shared_ptr<coreml::MLModel> scripted(const fs::path& path, const std::string& name, Outputs outputs,
                                          const std::vector<coreml::tools::ScriptedFeature>& inputs = {},
                                          const std::vector<coreml::tools::ScriptedFeature>& states = {}) {
  // The lambda holds its own copy of the map, because it runs at prediction time, after this
  // function has returned. It ignores the inputs and the state, so every prediction gives the same
  // outputs. The name ties the bundle to this function, which is why each case picks a name and a
  // path of its own.
  coreml::registerScriptedFunction(name, [outputs](const coreml::MLFeatureProvider&, coreml::MLState*) { return outputs; });
  coreml::tools::writeScriptedBundle(path, name, inputs, {}, states);
  return coreml::MLModel::load(path);
}

// At 16 kHz the window of 400 samples lasts 25 ms and the hop of 160 lasts 10 ms. 0x1p-24f is
// 2^-24, about 6e-8.
CohereMelSpectrogram::Config melConfig() {
  return {.sampleRate = 16000, .winLength = 400, .hopLength = 160, .nMels = 128, .fMin = 0, .fMax = 8000,
          .preemph = 0.97f, .magPower = 2, .logZeroGuard = 0x1p-24f, .cmvnEpsilon = 1e-5f};
}

TEST(MalformedModelsTest, Cohere) {
  TempDir dir;
  tools::CohereFixture::write(dir.path());
  // A complete working set comes first; each case then swaps one model, so the error can only come
  // from that one.
  auto models = CoherePipeline::loadModels(dir.path(), dir.path(), dir.path(), CoherePipeline::DecoderVariant::v2,
                                           coreml::MLComputeUnits::cpuOnly);
  CoherePipeline pipeline(std::make_shared<CohereMelSpectrogram>(melConfig()));
  const std::vector<float> audio(16000, 0.0f);
  // Captures by reference, so each call sees whichever model was put into `models` just before it.
  auto run = [&] { pipeline.transcribe(audio, models, CohereAsrConfig::Language::english, 8, 1.0f, 0); };
  // Has to be copied before the first replacement, since it is what brings the working encoder
  // back for the decoder cases.
  const auto good = models;
  models.encoder = scripted(dir / "E1.mlmodelc", "cohere-no-hidden", {{"other", zeros({1})}});
  expectThrowWhat<CohereAsrError>(run, "Encoding failed: Encoder output missing 'hidden_states'");
  // The name is right this time but the array has one dimension instead of three, so the frame
  // count and width cannot be read from it.
  models.encoder = scripted(dir / "E2.mlmodelc", "cohere-flat-hidden", {{"hidden_states", zeros({438})}});
  expectThrowWhat<CohereAsrError>(run, "Encoding failed: Encoder output 'hidden_states' needs [1, frames, width] with 1 to 1048576 frames");
  // With the broken encoder still in place, transcription would stop at encoding and no decoder
  // case would be reached.
  models = good;
  // The scripted decoders declare this one cache input, and the matching output is k_cache_0_out.
  // D1 returns that output without logits, and the later decoders return logits without it.
  const coreml::tools::ScriptedFeature cache{"k_cache_0", "Float16", {1, 8, 108, 128}};
  models.decoder = scripted(dir / "D1.mlmodelc", "cohere-no-logits", {{"k_cache_0_out", zeros({1})}}, {cache});
  expectThrowWhat<CohereAsrError>(run, "Decoding failed: Decoder output missing 'logits'");
  models.decoder = scripted(dir / "D2.mlmodelc", "cohere-no-caches", {{"logits", zeros({1, 16384})}}, {cache});
  expectThrowWhat<CohereAsrError>(run, "Decoding failed: Missing updated cache for layer 0");
  // Fewer scores than the vocabulary: the choice is made among those there are.
  models.decoder = scripted(dir / "D3.mlmodelc", "cohere-short-logits", {{"logits", zeros({1, 3})}}, {cache});
  // The complaint is about the cache, not the logits, which shows that three scores got through
  // the token choice.
  expectThrowWhat<CohereAsrError>(run, "Decoding failed: Missing updated cache for layer 0");
  // A width of 0 leaves no score to choose from, so unlike the three-score case this one has to
  // stop at the logits.
  models.decoder = scripted(dir / "D4.mlmodelc", "cohere-empty-logits", {{"logits", zeros({1, 0})}}, {cache});
  expectThrowWhat<CohereAsrError>(run, "Decoding failed: Decoder output 'logits' is empty");
}

TEST(MalformedModelsTest, Qwen3) {
  TempDir dir;
  tools::Qwen3Fixture::write(dir.path(), false);
  auto good = Qwen3AsrModels::load(dir.path(), coreml::MLComputeUnits::cpuOnly);
  Qwen3AsrManager asr;
  const std::vector<float> second(16000, 0.0f);
  // Takes the set by value: setModels consumes the copy, and the caller's `models` stays usable
  // for the next replacement. The one manager is reused, so each call also replaces the set of the
  // call before.
  auto run = [&](Qwen3AsrModels models) {
    asr.setModels(std::move(models));
    return asr.transcribe(second, std::optional<std::string>(), 8);
  };
  auto models = good;
  models.audioEncoder = scripted(dir / "E1.mlmodelc", "qwen-no-features", {{"x", zeros({1})}});
  expectThrowWhat<Qwen3AsrError>([&] { run(models); }, "Audio encoder failed: No audio_features output");
  // 1 x 2 x 1024 gives the 2048 values in the message. The 13312 needed for this second of audio
  // are 13 frames of 1024.
  models.audioEncoder = scripted(dir / "E2.mlmodelc", "qwen-short-features", {{"audio_features", zeros({1, 2, 1024})}});
  expectThrowWhat<Qwen3AsrError>([&] { run(models); }, "Audio encoder failed: audio_features holds 2048 values; 13312 are needed");
  // The working audio encoder has to return here, or the decoder would not be run.
  models = good;
  // The stateful decoder is scripted with a state feature instead of inputs, hence the empty input
  // list in the calls below.
  const std::vector<coreml::tools::ScriptedFeature> state{{"s", "Float16", {1}}};
  models.decoderStateful = scripted(dir / "D1.mlmodelc", "qwen-no-logits", {{"x", zeros({1})}}, {}, state);
  expectThrowWhat<Qwen3AsrError>([&] { run(models); }, "Decoder failed: Missing logits from stateful decoder");
  models.decoderStateful = scripted(dir / "D2.mlmodelc", "qwen-short-logits", {{"logits", zeros({1, 10})}}, {}, state);
  expectThrowWhat<Qwen3AsrError>([&] { run(models); }, "Decoder failed: logits hold 10 values; 151936 are needed");
}

TEST(MalformedModelsTest, MandarinCtc) {
  TempDir dir;
  // Filled by hand instead of from a fixture: each case sets just the models that run before its
  // expected error.
  ParakeetLanguageModels models;
  models.blankId = 7000;
  // Builds a new manager on each call, so it picks up the models as they stand then. 240000
  // samples at 16000 Hz are 15 s.
  auto run = [&] { return CtcZhCnManager(models, 240000, 16000).transcribe(std::vector<float>(16000, 0.0f)); };
  // Only half of the pair is given: mel is there and mel_length is not. The encoder set next comes
  // into play once P2 supplies both.
  models.preprocessor = scripted(dir / "P1.mlmodelc", "zh-no-mel", {{"mel", zeros({1, 1, 188})}});
  models.encoder = scripted(dir / "E1.mlmodelc", "zh-no-encoding", {{"x", zeros({1})}});
  expectThrowWhat<ASRError>(run, "ASR processing failed: Failed to extract mel or mel_length from preprocessor output");
  models.preprocessor = scripted(dir / "P2.mlmodelc", "zh-mel",
                                 {{"mel", zeros({1, 1, 188})}, {"mel_length", zeros({1}, MLMultiArrayDataType::int32)}});
  expectThrowWhat<ASRError>(run, "ASR processing failed: Failed to extract encoder_output from encoder");
  models.encoder = scripted(dir / "E2.mlmodelc", "zh-encoding", {{"encoder_output", zeros({1, 1, 188})}});
  models.decoder = scripted(dir / "D1.mlmodelc", "zh-no-logits", {{"x", zeros({1})}});
  expectThrowWhat<ASRError>(run, "ASR processing failed: Failed to extract ctc_logits from decoder");
  // 188 x 7001 is as many values as [1, 188, 7001] would hold, so a check on the element count
  // would let it through; the missing leading dimension is what gives it away.
  models.decoder = scripted(dir / "D2.mlmodelc", "zh-flat-logits", {{"ctc_logits", zeros({188, 7001})}});
  expectThrowWhat<ASRError>(run, "ASR processing failed: ctc_logits has 2 dimensions; [1, frames, vocabulary] was expected");
}

}  // namespace
}  // namespace kelmora
