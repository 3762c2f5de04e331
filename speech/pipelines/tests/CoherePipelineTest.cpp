// The Cohere pipeline: its fixed facts, vocabulary and token-to-text rules, the decoding
// penalties, and transcription on the tiny model set (tools/pipeline-models).

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "platform/testing/ExpectThrow.h"
#include "platform/testing/TempDir.h"
#include "speech/pipelines/CoherePipeline.h"
#include "tools/pipeline-models/PipelineModelSets.h"

namespace kelmora {
namespace {

namespace fs = std::filesystem;
using orvek::testing::expectThrowWhat;
using orvek::testing::TempDir;
using orvek::testing::writeFile;
using Language = CohereAsrConfig::Language;

// The band count is the one setting a test varies: 128 is what the encoder takes, and 80 serves to
// provoke the refusal in LoadingChecks.
CohereMelSpectrogram::Config melConfig(int mels = 128) {
  return {.sampleRate = 16000, .winLength = 400, .hopLength = 160, .nMels = mels, .fMin = 0, .fMax = 8000,
          .preemph = 0.97f, .magPower = 2, .logZeroGuard = 0x1p-24f, .cmvnEpsilon = 1e-5f};
}

TEST(CohereConfigTest, LanguagesPromptsAndErrors) {
  ASSERT_EQ(CohereAsrConfig::allLanguages().size(), 14u);
  EXPECT_EQ(CohereAsrConfig::allLanguages().front(), Language::english);
  EXPECT_EQ(CohereAsrConfig::allLanguages().back(), Language::korean);
  EXPECT_EQ(CohereAsrConfig::languageFromRawValue("es"), Language::spanish);
  // Codes match exactly: no upper case, no English names, no trimming of a trailing space.
  for (const char* text : {"EN", "english", "", "en "}) EXPECT_FALSE(CohereAsrConfig::languageFromRawValue(text)) << text;
  EXPECT_EQ(CohereAsrConfig::englishName(Language::vietnamese), "Vietnamese");
  // Ten ids, with the language id (62 for English) at positions 4 and 5. The loop below checks
  // that both slots follow the language and that each code converts back to the language it came
  // from.
  EXPECT_EQ(CohereAsrConfig::promptSequence(Language::english),
            (std::vector<std::int32_t>{13764, 7, 4, 16, 62, 62, 5, 9, 11, 13}));
  for (auto l : CohereAsrConfig::allLanguages()) {
    const auto p = CohereAsrConfig::promptSequence(l);
    ASSERT_EQ(p.size(), 10u);
    EXPECT_EQ(p[4], CohereAsrConfig::tokenId(l));
    EXPECT_EQ(p[5], CohereAsrConfig::tokenId(l));
    EXPECT_EQ(CohereAsrConfig::languageFromRawValue(CohereAsrConfig::rawValue(l)), l);
  }
  EXPECT_STREQ(CohereAsrError::modelNotFound("x").what(), "Model not found: x");
  EXPECT_STREQ(CohereAsrError::encodingFailed("x").what(), "Encoding failed: x");
  EXPECT_STREQ(CohereAsrError::decodingFailed("x").what(), "Decoding failed: x");
  EXPECT_STREQ(CohereAsrError::invalidInput("x").what(), "Invalid input: x");
  EXPECT_STREQ(CohereAsrError::generationFailed("").what(), "Generation failed: ");
}

TEST(CoherePipelineTest, TokensToText) {
  // Chosen to reach each rule: 20 to 22 are the three bytes of the euro sign, 23 is a continuation
  // byte with no lead, 24 is the letter A, 25 and 26 only look like byte pieces, and 27 is empty.
  // Ids 1, 2, 4 and 99 are absent.
  const CoherePipeline::Vocabulary v{{0, "<unk>"}, {3, "<|endoftext|>"}, {5, "<|pnc|>"}, {10, "\xE2\x96\x81Hel"},
                                     {11, "lo"},   {12, "\xE2\x96\x81world"}, {20, "<0xE2>"}, {21, "<0x82>"},
                                     {22, "<0xAC>"}, {23, "<0x80>"}, {24, "<0x41>"}, {25, "<0x4>"}, {26, "<0xZZ>"},
                                     {27, ""}, {28, "\t"}};
  struct Case {
    std::vector<std::int32_t> ids;
    std::string text;
  };
  // Byte pieces are collected until something else arrives and then decoded together, which is why
  // three ids can make one character. A word-boundary mark becomes a space, and the one at the
  // very start is trimmed away.
  const Case cases[] = {
      {{}, ""},
      {{10, 11, 12}, "Hello world"},
      {{20, 21, 22}, "\xE2\x82\xAC"},                 // €
      {{11, 23, 11}, "lo\xEF\xBF\xBDlo"},             // a lone 0x80 is U+FFFD
      {{24, 5}, "A"},                                 // bytes before a control piece are flushed at the end
      {{24, 11}, "Alo"},                              // and before ordinary text
      {{25, 26}, "<0x4><0xZZ>"},                      // not byte pieces
      {{0, 1, 2, 3, 4}, ""},                          // special ids
      {{99, 27, 10, 28}, "Hel"},                      // unknown and empty ids skipped; tab trimmed
  };
  for (const auto& c : cases) EXPECT_EQ(CoherePipeline::convertTokensToText(c.ids, v), c.text);
  // Hex digits may be lower case, but there must be two of them, followed by a closing ">".
  EXPECT_EQ(CoherePipeline::parseByteFallback("<0xab>"), 0xAB);
  EXPECT_FALSE(CoherePipeline::parseByteFallback("<0x4>"));
  EXPECT_FALSE(CoherePipeline::parseByteFallback("<0xG0>"));
  EXPECT_FALSE(CoherePipeline::parseByteFallback("<0x41]"));
}

TEST(CoherePipelineTest, VocabularyFile) {
  TempDir dir;
  // Keys with a sign are read as numbers. "blank" is no integer and the 20-digit key does not fit
  // in 64 bits, so both entries are left out without failing the load.
  writeFile(dir / "vocab.json", R"({"0": "<unk>", "+5": "a", "-2": "b", "blank": "c", "99999999999999999999": "d"})");
  EXPECT_EQ(CoherePipeline::loadVocabulary(dir.path()), (CoherePipeline::Vocabulary{{0, "<unk>"}, {5, "a"}, {-2, "b"}}));
  // Well-formed JSON of the wrong shape: a value that is not a string, an array, a bare number.
  // All three give the pipeline's own error.
  for (const char* bad : {R"({"0": 1})", R"(["a"])", "7"}) {
    writeFile(dir / "vocab.json", bad);
    expectThrowWhat<CohereAsrError>([&] { CoherePipeline::loadVocabulary(dir.path()); }, "Model not found: Invalid vocab.json format");
  }
  writeFile(dir / "vocab.json", "{nope");
  // Broken syntax is different: the JSON library's exception passes through unchanged, so callers
  // can meet two kinds of error.
  EXPECT_THROW(CoherePipeline::loadVocabulary(dir.path()), nlohmann::json::parse_error);
}

TEST(CoherePipelineTest, PenaltiesAndNgramBans) {
  struct Case {
    std::vector<float> scores;
    std::vector<std::int32_t> history;
    float penalty;
    int n;
    std::vector<float> expected;
  };
  // Each case switches off at least one of the two rules, with penalty 1 or n = 0, so a wrong
  // result points to a single function. In the first, penalty 2 halves the positive score 2 to 1
  // but doubles the negative -2 to -4, since dividing that would make the id more likely.
  const Case cases[] = {
      {{2, -2, 0, 4}, {0, 1, 2, 0, 9}, 2.0f, 0, {1, -4, 0, 4}},        // once per id; 0 stays 0; 9 is no index
      {{2, -2, 0, 4}, {0, 1}, 1.0f, 0, {2, -2, 0, 4}},                 // penalty 1 is off
      {{1, 1, 1, 1}, {3, 1}, 1.0f, 1, {1, -1e9f, 1, -1e9f}},           // n = 1 bans every seen id
      {{1, 1, 1, 1}, {0, 1, 2, 0, 3, 0}, 1.0f, 2, {1, -1e9f, 1, -1e9f}},  // after 0 came 1 and 3
      {{1, 1, 1, 1}, {0, 1, 2, 0, 1}, 1.0f, 3, {1, 1, -1e9f, 1}},      // (0, 1) was followed by 2; the last pair is not counted
      {{1, 1, 1, 1}, {0, 1}, 1.0f, 3, {1, 1, 1, 1}},                   // no complete 3-gram yet
      {{1, 1, 1, 1}, {0, 1}, 1.0f, 0, {1, 1, 1, 1}},
  };
  for (const auto& c : cases) {
    auto scores = c.scores;
    CoherePipeline::applyRepetitionPenalty(scores, c.history, c.penalty);
    CoherePipeline::applyNoRepeatNgram(scores, c.history, c.n);
    EXPECT_EQ(scores, c.expected);
  }
}

TEST(CoherePipelineTest, MasksAndValidFrames) {
  using coreml::MLMultiArrayDataType;
  // At step 3 the positions 0 to 3 are open (0.0) and later ones are blocked. The v2 mask has a
  // fixed width of 108, whereas the v1 mask grows with the step and is 4 wide here.
  auto v2 = CoherePipeline::buildSelfAttentionMask(3, true, MLMultiArrayDataType::float16);
  EXPECT_EQ(v2->shape(), (std::vector<std::int64_t>{1, 1, 1, 108}));
  EXPECT_EQ(v2->valueAt(3), 0.0);
  // The blocking value has to fit float16, whose largest magnitude is 65504; the -1e9 used for
  // banned scores would not.
  EXPECT_EQ(v2->valueAt(4), -10000.0);
  auto v1 = CoherePipeline::buildSelfAttentionMask(3, false, MLMultiArrayDataType::float32);
  EXPECT_EQ(v1->shape(), (std::vector<std::int64_t>{1, 1, 1, 4}));
  // Of 438 encoder frames only the first 2 hold audio, so index 2 is the first one blocked.
  auto cross = CoherePipeline::buildCrossAttentionMask(438, 2, MLMultiArrayDataType::float16);
  EXPECT_EQ(cross->valueAt(1), 0.0);
  EXPECT_EQ(cross->valueAt(2), -10000.0);
  EXPECT_EQ(CoherePipeline::encoderValidFrames(1, 438, 3500, 438), 1);
  // Scales the length by 438 / 3500 and rounds up: 100 gives 12.51, so 13, and 1 gives 0.125, so
  // 1. In the next line the full length would give 438 but is held to the 400 frames there are.
  EXPECT_EQ(CoherePipeline::encoderValidFrames(100, 438, 3500, 438), 13);
  EXPECT_EQ(CoherePipeline::encoderValidFrames(3500, 400, 3500, 438), 400);
  // zeroFill clears contiguous and padded arrays alike, and only the logical elements.
  coreml::MLMultiArray padded({2, 3}, MLMultiArrayDataType::float32, {4, 1});
  for (std::int64_t i = 0; i < 8; ++i) static_cast<float*>(padded.dataPointer())[i] = 5.0f;
  CoherePipeline::zeroFill(padded);
  EXPECT_EQ(padded.valueAt(5), 0.0);
  EXPECT_EQ(static_cast<float*>(padded.dataPointer())[3], 5.0f);
  CoherePipeline::zeroFill(*v2);
  EXPECT_EQ(v2->valueAt(100), 0.0);
}

// Writes a fresh model set for each test, so a test may delete or replace models without affecting
// the next.
class CohereModelsTest : public ::testing::Test {
 protected:
  void SetUp() override { tools::CohereFixture::write(dir.path()); }
  // The encoder, decoder and vocabulary all live in the one fixture folder, hence the same path
  // three times.
  CoherePipeline::LoadedModels load(CoherePipeline::DecoderVariant v) {
    return CoherePipeline::loadModels(dir.path(), dir.path(), dir.path(), v, coreml::MLComputeUnits::cpuOnly);
  }
  TempDir dir;
  CoherePipeline pipeline{std::make_shared<CohereMelSpectrogram>(melConfig())};
};

// Runs with penalty 1 and n = 0, so both rules are off and the ids are the model's own. Both
// decoder variants must produce the same ones.
TEST_F(CohereModelsTest, TranscribesWithBothDecoders) {
  const auto audio = tools::CohereFixture::burst(10, 3, 32000);
  for (auto variant : {CoherePipeline::DecoderVariant::v2, CoherePipeline::DecoderVariant::v1}) {
    const auto models = load(variant);
    const auto result = pipeline.transcribe(audio, models, Language::english, 96, 1.0f, 0);
    EXPECT_EQ(result.text, "Hello world price\xE2\x82\xAC three");
    EXPECT_EQ(result.tokenIds, (std::vector<std::int32_t>{1000, 1001, 1002, 1003, 1004, 1005, 1006, 1043}));
    // Not an equality, because the total may also cover work outside the encoder and the decoder.
    EXPECT_GE(result.totalSeconds, result.encoderSeconds + result.decoderSeconds);
  }
}

TEST_F(CohereModelsTest, TokenBudgetAndAudioLimits) {
  const auto models = load(CoherePipeline::DecoderVariant::v2);
  const auto audio = tools::CohereFixture::burst(2, 5, 16000);
  // The budget counts generated tokens only: the ten prompt ids neither use it up nor appear in
  // the result. A budget of zero or less yields no tokens and no error.
  EXPECT_EQ(pipeline.transcribe(audio, models, Language::german, 3, 1.0f, 0).tokenIds,
            (std::vector<std::int32_t>{1000, 1001, 1002}));
  EXPECT_TRUE(pipeline.transcribe(audio, models, Language::german, 0, 1.0f, 0).tokenIds.empty());
  EXPECT_TRUE(pipeline.transcribe(audio, models, Language::german, -10, 1.0f, 0).tokenIds.empty());
  // Silence ends at the first generated step: an empty transcript.
  EXPECT_EQ(pipeline.transcribe(std::vector<float>(160, 0.0f), models, Language::english, 96, 1.0f, 0).text, "");
  // One sample under a 160-sample hop gives no mel frame at all, while the 160 samples just above
  // were enough for one.
  expectThrowWhat<CohereAsrError>([&] { pipeline.transcribe(std::vector<float>(159, 0.0f), models, Language::english, 96, 1.0f, 0); },
                                  "Invalid input: Audio too short to extract mel features");
  // 35 s at 16 kHz is 560000 samples. One more is refused, and the last check shows that exactly
  // 560000 are still accepted.
  expectThrowWhat<CohereAsrError>(
      [&] { pipeline.transcribe(std::vector<float>(560001, 0.0f), models, Language::english, 96, 1.0f, 0); },
      "Invalid input: Audio longer than 35 s (560000 samples at 16 kHz) is not supported");
  EXPECT_EQ(pipeline.transcribe(tools::CohereFixture::burst(400, 2, 560000), models, Language::english, 96, 1.0f, 0).text,
            "Hello world price\xE2\x82\xAC two");
}

TEST_F(CohereModelsTest, LoadingChecks) {
  // Removes only the v1 decoder, and the message has to name both the path tried and the variant
  // asked for.
  fs::remove_all(dir / "cohere_decoder_cache_external.mlmodelc");
  expectThrowWhat<CohereAsrError>([&] { load(CoherePipeline::DecoderVariant::v1); },
                                  "Model not found: Decoder not found at " + (dir / "cohere_decoder_cache_external.mlmodelc").string() +
                                      " (variant: v1).");
  // A decoder without external caches: the encoder stands in for one.
  fs::copy(dir / "cohere_encoder.mlmodelc", dir / "cohere_decoder_cache_external.mlmodelc", fs::copy_options::recursive);
  expectThrowWhat<CohereAsrError>([&] { load(CoherePipeline::DecoderVariant::v1); },
                                  "Decoding failed: Decoder at " + (dir / "cohere_decoder_cache_external.mlmodelc").string() +
                                      " is not cache-external (missing k_cache_0).");
  // The band count is checked in the constructor, so a wrong front end is refused before any model
  // or audio is involved.
  expectThrowWhat<CohereAsrError>([&] { CoherePipeline p(std::make_shared<CohereMelSpectrogram>(melConfig(80))); },
                                  "Invalid input: the mel front end gives 80 bands; the encoder needs 128");
}

}  // namespace
}  // namespace kelmora
