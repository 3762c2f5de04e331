// asr-pipeline as a user runs it: recordings written as WAV files, models from folders the test
// writes or from a model hub on 127.0.0.1, JSON lines read from standard output.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/testing/TempDir.h"
#include "speech/pipelines/tests/PipelineTestSupport.h"
#include "tools/coreml/Npy.h"
#include "tools/pipeline-models/PipelineModelSets.h"

namespace kelmora {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using orvek::testing::TempDir;
using pipelinetests::runTool;
using pipelinetests::writeWav;

// The start shared by the Cohere transcripts below; the euro sign is spelled as its three UTF-8
// bytes, and the trailing space separates the last word.
const std::string hello = "Hello world price\xE2\x82\xAC ";

// Both decoder variants must give the same text and ids with the penalty and the n-gram ban
// switched on. The expected ids never repeat, so neither option has a reason to change them.
TEST(AsrPipelineToolTest, CohereWithBothDecoders) {
  TempDir dir;
  tools::CohereFixture::write(dir / "models");
  writeWav(dir / "burst.wav", tools::CohereFixture::burst(5, 6, 48000));
  for (const char* decoder : {"v1", "v2"}) {
    const auto run = runTool({"cohere", "--encoder-dir", (dir / "models").string(), "--decoder-dir", (dir / "models").string(),
                              "--vocab-dir", (dir / "models").string(), "--decoder", decoder, "--language", "fr",
                              "--repetition-penalty", "1.2", "--no-repeat-ngram", "3", (dir / "burst.wav").string()});
    ASSERT_EQ(run.status, 0) << run.standardError;
    // Must stop the test on failure, because the next statement indexes lines[0].
    ASSERT_EQ(run.lines.size(), 1u);
    const auto line = json::parse(run.lines[0]);
    EXPECT_EQ(line["text"], hello + "six");
    // The last id follows the second argument of burst: 6 gives 1046 and "six" here, as 3 gives
    // 1043 and "three" in the pipeline's own tests.
    EXPECT_EQ(line["tokenIds"], json({1000, 1001, 1002, 1003, 1004, 1005, 1006, 1046}));
    for (const char* key : {"encoderSeconds", "decoderSeconds", "totalSeconds"}) EXPECT_TRUE(line[key].is_number()) << key;
  }
  // Leaves out --decoder and --language, so this run also covers their defaults. A budget of 2
  // keeps just the first two ids of the sequence above.
  const auto capped = runTool({"cohere", "--encoder-dir", (dir / "models").string(), "--decoder-dir", (dir / "models").string(),
                               "--vocab-dir", (dir / "models").string(), "--max-new-tokens", "2", (dir / "burst.wav").string()});
  ASSERT_EQ(capped.status, 0) << capped.standardError;
  EXPECT_EQ(json::parse(capped.lines.at(0))["tokenIds"], json({1000, 1001}));
}

// Separates two exit codes: 1 when the arguments are accepted but the work fails, 2 when the
// command line itself is refused.
TEST(AsrPipelineToolTest, FailuresExitNonZeroWithTheReasonOnStandardError) {
  TempDir dir;
  tools::CohereFixture::write(dir / "models");
  // 36 s is one second over the 35 s limit, and the content does not matter because the length
  // alone is refused.
  writeWav(dir / "long.wav", std::vector<float>(36 * 16000, 0.0f));
  const std::vector<std::string> folders{"--encoder-dir", (dir / "models").string(), "--decoder-dir", (dir / "models").string(),
                                         "--vocab-dir", (dir / "models").string()};
  // Puts the subcommand and the three model folders in front, so each call below spells out only
  // what it varies.
  auto args = [&](std::vector<std::string> extra) {
    std::vector<std::string> a{"cohere"};
    a.insert(a.end(), folders.begin(), folders.end());
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  };
  auto tooLong = runTool(args({(dir / "long.wav").string()}));
  EXPECT_EQ(tooLong.status, 1);
  EXPECT_TRUE(tooLong.lines.empty());
  EXPECT_NE(tooLong.standardError.find("Invalid input: Audio longer than 35 s"), std::string::npos) << tooLong.standardError;
  // The default decoder is v2, so removing its folder breaks a run without --decoder. The
  // recording is still too long, yet the missing model is the error expected: models are loaded
  // before the audio length is judged.
  fs::remove_all(dir / "models/cohere_decoder_cache_external_v2.mlmodelc");
  auto missing = runTool(args({(dir / "long.wav").string()}));
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.standardError.find("Model not found: Decoder not found at"), std::string::npos);
  // The decoder is still missing here, so status 2 rather than 1 shows that the language is
  // checked before any model is loaded. The next two lines give --chunk-seconds without --stream,
  // and a subcommand the tool does not have.
  EXPECT_EQ(runTool(args({"--language", "xx", (dir / "long.wav").string()})).status, 2);
  EXPECT_EQ(runTool({"qwen3", "--chunk-seconds", "1", (dir / "long.wav").string()}).status, 2);
  EXPECT_EQ(runTool({"transcribe"}).status, 2);
}

// The Qwen3 repository on a hub, both variants, with the embedding tables already in the
// model cache (the hub does not serve them).
class Qwen3HubToolTest : public ::testing::Test {
 protected:
  // Publishes each variant under its own prefix ("f32/", "int8/") and places its embeddings where
  // the tool looks for its cached models. Without that second step a run would lack a file it
  // cannot download.
  void SetUp() override {
    for (const char* variant : {"f32", "int8"}) {
      const auto folder = source / variant;
      tools::Qwen3Fixture::write(folder, std::string(variant) == "int8");
      pipelinetests::publish(hub, "Tavrenic/qwen3-asr-0.6b-coreml", folder, std::string(variant) + "/", "qwen3_asr_embeddings.bin");
      tools::Qwen3Fixture::writeEmbeddings(home / "Kelmora/Models/qwen3-asr-0.6b" / variant / "qwen3_asr_embeddings.bin");
    }
  }
  // Points the tool at the local hub and at a temporary data folder, so a test neither reaches the
  // network hub nor touches the models of the user running it.
  pipelinetests::ToolRun run(std::vector<std::string> arguments) {
    return runTool(arguments, {{"REGISTRY_URL", hub.baseUrl()}, {"XDG_DATA_HOME", home.path().string()}});
  }
  // Members are destroyed in reverse order, so the hub goes before the folders it publishes from.
  TempDir home, source, recordings;
  testing::FakeHub hub;
};

TEST_F(Qwen3HubToolTest, TranscribesInAChosenOrDetectedLanguage) {
  // Each number stands for one word of the fixture: 7 is "golf", 8 is "hotel" and 12 is the two
  // Chinese characters in the expected texts.
  const std::vector<int> symbols{7, 8, 12};
  const auto wav = (recordings / "tones.wav").string();
  writeWav(wav, tools::Qwen3Fixture::tones(symbols));
  struct Case {
    std::vector<std::string> options;
    std::string text;
  };
  // The prefix of each text shows which language reached the model. An English name and a code
  // both work, while an unknown name falls back to detection, unlike the cohere command, which
  // exits with 2. With a budget of 4 tokens only "golf" still fits after the prefix.
  const Case cases[] = {
      {{}, "auto: golf hotel \xE4\xBD\xA0\xE5\xA5\xBD"},
      {{"--language", "Japanese"}, "ja: golf hotel \xE4\xBD\xA0\xE5\xA5\xBD"},
      {{"--language", "mk"}, "mk: golf hotel \xE4\xBD\xA0\xE5\xA5\xBD"},
      {{"--language", "Elvish"}, "auto: golf hotel \xE4\xBD\xA0\xE5\xA5\xBD"},
      {{"--variant", "int8", "--language", "en"}, "en: golf hotel \xE4\xBD\xA0\xE5\xA5\xBD"},
      {{"--max-new-tokens", "4"}, "auto: golf"},
  };
  for (const auto& c : cases) {
    auto arguments = std::vector<std::string>{"qwen3"};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    arguments.push_back(wav);
    const auto result = run(arguments);
    ASSERT_EQ(result.status, 0) << result.standardError;
    ASSERT_EQ(result.lines.size(), 1u);
    EXPECT_EQ(json::parse(result.lines[0]), json({{"text", c.text}}));
  }
  // The int8 case must have put its download under the temporary data folder, in a subfolder of
  // its own.
  EXPECT_TRUE(fs::exists(home / "Kelmora/Models/qwen3-asr-0.6b/int8/qwen3_asr_decoder_stateful.mlmodelc"));
}

TEST_F(Qwen3HubToolTest, StreamsARunningTranscriptTrimmedToThirtySeconds) {
  std::vector<int> symbols;
  // The words cycle through 1 to 12, one second each, which makes 40 s of audio: longer than the
  // 30 s the stream keeps.
  for (int i = 0; i < 40; ++i) symbols.push_back(i % 12 + 1);
  const auto wav = (recordings / "long.wav").string();
  writeWav(wav, tools::Qwen3Fixture::tones(symbols));
  const auto result = run({"qwen3", "--stream", wav});
  ASSERT_EQ(result.status, 0) << result.standardError;
  // 40 s in chunks of 2 s give 20 updates, and finishing adds one more line.
  ASSERT_EQ(result.lines.size(), 21u);
  for (std::size_t i = 0; i < 20; ++i) {
    const auto line = json::parse(result.lines[i]);
    // The duration grows 2, 4, 6 and so on, reaches 30 at i = 14, and stays there for the last
    // five updates as old audio is dropped.
    EXPECT_EQ(line["audioDuration"], std::min(2.0 * double(i + 1), 30.0)) << i;
    EXPECT_EQ(line["isFinal"], false);
  }
  const auto first = json::parse(result.lines[0]);
  EXPECT_EQ(first["transcript"], tools::Qwen3Fixture::transcript("", {1, 2}));
  const auto final = json::parse(result.lines[20]);
  // Skips the first 10 of the 40 one-second words, leaving the 30 s still in the buffer at the
  // end.
  const std::vector<int> lastThirty(symbols.begin() + 10, symbols.end());
  EXPECT_EQ(final, json({{"transcript", tools::Qwen3Fixture::transcript("", lastThirty)}, {"audioDuration", 30.0}, {"isFinal", true}}));

  // 0.5 + 0.5 + 1 s: the update comes with the third piece.
  const auto shortWav = (recordings / "short.wav").string();
  writeWav(shortWav, tools::Qwen3Fixture::tones({3, 4, 5}));
  const auto schedule = run({"qwen3", "--stream", "--language", "de", "--buffer-ms", "500", "--chunk-seconds", "2",
                             "--min-seconds", "1", "--max-seconds", "30", shortWav});
  ASSERT_EQ(schedule.status, 0) << schedule.standardError;
  // The third second never fills another 2 s chunk, so "echo" appears only in the final line.
  ASSERT_EQ(schedule.lines.size(), 2u);
  EXPECT_EQ(json::parse(schedule.lines[0]), json({{"transcript", "de: charlie delta"}, {"audioDuration", 2.0}, {"isFinal", false}}));
  EXPECT_EQ(json::parse(schedule.lines[1]),
            json({{"transcript", "de: charlie delta echo"}, {"audioDuration", 3.0}, {"isFinal", true}}));
}

TEST(AsrPipelineToolTest, MandarinWithEitherEncoderAndVocabularyForm) {
  TempDir home, source, recordings;
  testing::FakeHub hub;
  tools::ZhCtcFixture::write(source.path());
  pipelinetests::publish(hub, "Tavrenic/parakeet-ctc-0.6b-zh-cn-coreml", source.path());
  const auto wav = (recordings / "zh.wav").string();
  writeWav(wav, tools::ZhCtcFixture::bursts({{10, 5}, {11, 6}, {20, 11}, {21, 12}}, 48000));
  const orvek::testing::Subprocess::Environment env{{"REGISTRY_URL", hub.baseUrl()}, {"XDG_DATA_HOME", home.path().string()}};
  const std::string expected = "\xE4\xB8\xAD\xE6\x96\x87 \xE8\xB0\xA2\xE8\xB0\xA2";  // 中文 谢谢
  // The default encoder and the --fp32 one must agree on the text. These runs also fill the model
  // cache that the second half of the test copies.
  for (const bool fp32 : {false, true}) {
    auto result = runTool(fp32 ? std::vector<std::string>{"zh-ctc", "--fp32", wav} : std::vector<std::string>{"zh-ctc", wav}, env);
    ASSERT_EQ(result.status, 0) << result.standardError;
    EXPECT_EQ(json::parse(result.lines.at(0)), json({{"text", expected}}));
  }
  // The vocabulary as an object of ids, in a folder the user names.
  const auto folder = home / "mine/parakeet-ctc-zh-cn";
  // The parent has to exist first, because fs::copy creates only the last folder of the target
  // path.
  fs::create_directories(folder.parent_path());
  fs::copy(home / "Kelmora/Models/parakeet-ctc-zh-cn", folder, fs::copy_options::recursive);
  const auto array = json::parse(orvek::testing::readFile(folder / "vocab.json"));
  json object = json::object();
  // Turns the array into the other accepted form: entry i moves to the key that spells i, so the
  // ids stay the same and the transcript must too.
  for (std::size_t i = 0; i < array.size(); ++i) object[std::to_string(i)] = array[i];
  orvek::testing::writeFile(folder / "vocab.json", object.dump());
  auto named = runTool({"zh-ctc", "--models-dir", folder.string(), wav}, env);
  ASSERT_EQ(named.status, 0) << named.standardError;
  EXPECT_EQ(json::parse(named.lines.at(0)), json({{"text", expected}}));
  // The same models are reachable one level down, but the folder given is "mine", and the tool
  // insists on the expected folder name.
  auto refused = runTool({"zh-ctc", "--models-dir", (home / "mine").string(), wav}, env);
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.standardError.find("must be named parakeet-ctc-zh-cn"), std::string::npos);
}

TEST(AsrPipelineToolTest, WritesMelFeatures) {
  TempDir dir;
  writeWav(dir / "quiet.wav", std::vector<float>(16000, 0.0f));
  for (const std::string kind : {"whisper", "cohere"}) {
    const auto out = dir / (kind + ".npy");
    const auto result = runTool({"mel", kind, (dir / "quiet.wav").string(), "--out", out.string()});
    ASSERT_EQ(result.status, 0) << result.standardError;
    EXPECT_TRUE(result.lines.empty());
    const auto array = coreml::tools::readNpy(out);
    EXPECT_EQ(array.descr, "<f4");
    // 16000 samples at a hop of 160 give 100 whisper frames; the cohere front end gives one more.
    EXPECT_EQ(array.shape, (std::vector<std::int64_t>{128, kind == "whisper" ? 100 : 101}));
    float first = 0;
    std::memcpy(&first, array.data.data(), 4);
    // Silence sits at the 1e-10 clamp in the whisper front end, so log10 is -10 and the scaled
    // value (-10 + 4) / 4 = -1.5.
    EXPECT_EQ(first, kind == "whisper" ? -1.5f : 0.0f);
  }
}

}  // namespace
}  // namespace kelmora

namespace kelmora {
namespace {

// Model packages: compiled on first use into ".mlmodelc" copies beside them, which later runs
// load; a damaged copy is compiled again.
TEST(AsrPipelineToolTest, PackagesCompileOnceThenLoadTheCompiledCopies) {
  TempDir dir;
  const auto folder = dir / "packages";
  // The last argument makes the fixture write packages instead of compiled models; the two
  // assertions below pin that starting state, without which the test would prove nothing about
  // compiling.
  tools::Qwen3Fixture::write(folder, false, true);
  ASSERT_TRUE(fs::exists(folder / "qwen3_asr_decoder_stateful.mlpackage"));
  ASSERT_FALSE(fs::exists(folder / "qwen3_asr_decoder_stateful.mlmodelc"));
  const auto wav = (dir / "tones.wav").string();
  writeWav(wav, tools::Qwen3Fixture::tones({9, 10}));
  // Uses EXPECT because a fatal ASSERT returns void and cannot stand in a lambda that returns a
  // value. With no output it returns a null JSON value, so the caller's comparison fails instead
  // of indexing an empty list.
  auto transcribe = [&] {
    auto result = runTool({"qwen3", "--models-dir", folder.string(), "--language", "it", wav});
    EXPECT_EQ(result.status, 0) << result.standardError;
    return result.lines.empty() ? json() : json::parse(result.lines[0]);
  };
  EXPECT_EQ(transcribe(), json({{"text", "it: india juliet"}}));
  const auto compiled = folder / "qwen3_asr_decoder_stateful.mlmodelc";
  ASSERT_TRUE(fs::exists(compiled / "model.mil"));
  ASSERT_TRUE(fs::exists(folder / "qwen3_asr_audio_encoder_v2.mlmodelc/model.mil"));
  // Taken between the first and second run: an unchanged time afterwards means the second run
  // loaded the copy without rewriting it.
  const auto stamp = fs::last_write_time(compiled / "model.mil");
  EXPECT_EQ(transcribe(), json({{"text", "it: india juliet"}}));
  EXPECT_EQ(fs::last_write_time(compiled / "model.mil"), stamp);  // not compiled again
  // A damaged compiled copy is replaced from its package; nothing half-written stays behind.
  orvek::testing::writeFile(compiled / "model.mil", "not a program");
  EXPECT_EQ(transcribe(), json({{"text", "it: india juliet"}}));
  for (const auto& entry : fs::directory_iterator(folder))
    EXPECT_EQ(entry.path().filename().string().find(".partial-"), std::string::npos) << entry.path();
  // A correct transcript alone could come from the package directly, so this checks that the
  // damaged file itself was rewritten.
  EXPECT_NE(orvek::testing::readFile(compiled / "model.mil"), "not a program");
}

}  // namespace
}  // namespace kelmora
