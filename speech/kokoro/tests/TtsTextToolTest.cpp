// The tts-text tool run as a user runs it, against a loopback hub and G2P bundles in the cache.
#include <gtest/gtest.h>

#include "platform/testing/Subprocess.h"
#include "platform/testing/TempDir.h"
#include "platform/testing/ToolRun.h"
#include "speech/infrastructure/tests/FakeHub.h"
#include "tools/g2p-models/G2PModelWriter.h"

namespace kelmora {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using orvek::testing::runTool;
using orvek::testing::writeFile;

const std::string repo = "Tavrenic/kokoro-82m-coreml";

// The hub serves the vocabulary and the dictionary, while the G2P bundles are written straight
// into the cache folder. Each test gets a new hub and a new temporary folder, so no download or
// deletion carries over to another test.
class TtsTextToolTest : public ::testing::Test {
 protected:
  TtsTextToolTest() {
    json vocab = json::object();
    // Ids count up from 1 in the order of the list. Symbols left out of it, such as "-" and "é",
    // have no id, and later tests rely on that.
    int id = 1;
    for (const char* t : {" ", ",", ".", "!", "h", "ə", "l", "o", "w", "ɝ", "d", "k", "æ", "t", "s", "z", "i", "f", "ɔ",
                          "r", "u", "ɛ", "n", "a", "ɪ"})
      vocab[t] = id++;
    hub.addFile(repo, "vocab_index.json", json{{"vocab", vocab}}.dump());
    hub.addFile(repo, "us_lexicon_cache.json",
                R"({"lower": {"hello": ["h", "ə", "l", "o"], "world": ["w", "ɝ", "l", "d"], "cat": ["k", "æ", "t"],
                              "forty": ["f", "ɔ", "r", "t", "i"], "two": ["t", "u"], "five": ["f", "a", "ɪ", "v"]},
                    "caseSensitive": {"Hi": ["h", "a", "ɪ"]}})");
    g2p::writeEnglishCopyModels(kokoro(), 64);
    // "g" is mapped to "d" on purpose: "zog" then reads as z, o, d, which shows that the tokens
    // came through the model and its vocabulary rather than from the spelling.
    g2p::writeEnglishVocabulary(kokoro(), {{"z", "z"}, {"o", "o"}, {"g", "d"}});
    g2p::writeMultilingualCopyModels(kokoro());
  }
  fs::path kokoro() const { return temp.path() / "cache" / "kelmora" / "Models" / "kokoro"; }
  // The cache folder and hub address are assigned, so they replace whatever the caller passed. The
  // other two use emplace, which keeps a caller's value; that is how FailuresAndUsage can set
  // ORVEK_TTS_G2P_OPTIONAL to "1".
  orvek::testing::ToolRun run(const std::vector<std::string>& args, orvek::testing::Subprocess::Environment env = {}) {
    env["XDG_CACHE_HOME"] = (temp.path() / "cache").string();
    env["REGISTRY_URL"] = hub.baseUrl();
    env.emplace("CI", "true");  // must not relax anything
    env.emplace("ORVEK_TTS_G2P_OPTIONAL", std::nullopt);
    return runTool(TTS_TEXT_PATH, args, env);
  }
  testing::FakeHub hub;
  orvek::testing::TempDir temp;
};

TEST_F(TtsTextToolTest, NormalizePrintsTextAndOverrides) {
  const std::pair<const char*, const char*> cases[] = {
      {"Hello, world", "Hello, world"},
      {"13:05 and $5 million", "thirteen oh five and five million dollars"},
      {"3 ft, 5 lbs and 2.5\u00B0C.", "three feet, five pounds and two point five degrees Celsius."},
      {"<sub alias='World Health Organization'>WHO</sub>", "World Health Organization"},
  };
  for (const auto& [input, expected] : cases) {
    const auto r = run({"normalize", input});
    ASSERT_EQ(r.status, 0) << r.errors;
    ASSERT_EQ(r.lines.size(), 1u);
    EXPECT_EQ(r.lines[0]["text"], expected);
    EXPECT_EQ(r.lines[0]["overrides"], json::array());
  }
  // Keys in the documented order.
  orvek::testing::Subprocess p(TTS_TEXT_PATH, {"normalize", "Say <phoneme ph='t\u0259'>to</phoneme> [it](/\u026At/)"});
  // The line is compared as raw text, because a parsed json object sorts its keys and would lose
  // the order being checked.
  const auto line = p.readLine();
  EXPECT_EQ(p.wait(), 0);
  ASSERT_TRUE(line);
  // wordIndex counts from 0 over the spoken text: "Say" is 0, "to" 1 and "it" 2. With no blanks in
  // the phonemes, "tə" is one entry in tokens but two in scalarTokens.
  EXPECT_EQ(*line, R"({"text":"Say to it","overrides":[{"wordIndex":1,"tokens":["tə"],"scalarTokens":["t","ə"],"raw":"tə","word":"to"},{"wordIndex":2,"tokens":["ɪt"],"scalarTokens":["ɪ","t"],"raw":"ɪt","word":"it"}]})");
}

TEST_F(TtsTextToolTest, ChunkFetchesTheDictionaryAndResolvesEveryWord) {
  // The hub's dictionary has "cat" as k, æ, t, so the d, ɔ, t expected below shows that the custom
  // entry wins, and that it also matches "Cat".
  writeFile(temp.path() / "custom.txt", "# mine\ncat = d\u0254t\n");
  const auto r = run({"chunk", "Hello, world! Cat zog 42 x [hi](/h a\u026A/).", "--custom-lexicon",
                      (temp.path() / "custom.txt").string()});
  ASSERT_EQ(r.status, 0) << r.errors;
  ASSERT_EQ(r.lines.size(), 1u);
  const json& c = r.lines[0];
  EXPECT_EQ(c["index"], 0);
  EXPECT_EQ(c["text"], "Hello, world! Cat zog forty two x hi.");  // "-" is not in the vocabulary
  EXPECT_EQ(c["words"], json({"Hello", "world", "Cat", "zog", "forty", "two", "x", "hi"}));
  // "Cat" from the custom lexicon, "zog" through the G2P copy model, "x" by its letter name and
  // "hi" by its phonetic span (of whose tokens only "h" is in the vocabulary).
  EXPECT_EQ(c["phonemes"], json({"h", "ə", "l", "o", ",", "w", "ɝ", "l", "d", "!", "d", "ɔ", "t", " ", "z", "o", "d", " ",
                                 "f", "ɔ", "r", "t", "i", " ", "t", "u", " ", "ɛ", "k", "s", " ", "h", "."}));
  // The count is 33 here, since spaces between words and punctuation are tokens too. No space
  // token follows "," or "!".
  EXPECT_EQ(c["tokenCount"], c["phonemes"].size());
  // The fixture never puts these two files in the cache, so finding them shows that the run
  // downloaded them.
  EXPECT_TRUE(fs::exists(kokoro() / "vocab_index.json"));
  EXPECT_TRUE(fs::exists(kokoro() / "us_lexicon_cache.json"));

  // Small budgets cut after the comma; --raw skips normalising.
  const auto cut = run({"chunk", "Hello world, hello world, cat.", "--target-tokens", "24", "--raw"});
  ASSERT_EQ(cut.status, 0) << cut.errors;
  ASSERT_EQ(cut.lines.size(), 3u);
  EXPECT_EQ(cut.lines[0]["text"], "Hello world,");
  EXPECT_EQ(cut.lines[2]["text"], "cat.");
  const auto raw = run({"chunk", "--raw", "cat 42"});
  ASSERT_EQ(raw.status, 0) << raw.errors;
  // With --raw the digits stay as written, where the first run turned 42 into two words.
  EXPECT_EQ(raw.lines[0]["words"], json({"cat", "42"}));
}

TEST_F(TtsTextToolTest, WordAndItsFallbacks) {
  // The dictionary has "cat" but not "Cats", so the ending is added to the known word. "Hi" comes
  // from the case-sensitive part and "zog" from the model. A word with no result prints null and
  // still exits with 0.
  const std::pair<const char*, json> cases[] = {
      {"Cats", json({"k", "æ", "t", "s"})},
      {"Hi", json({"h", "a", "ɪ"})},
      {"zog", json({"z", "o", "d"})},
      {"qq", nullptr},  // the copy model reads back only ids it knows
  };
  for (const auto& [word, tokens] : cases) {
    const auto r = run({"word", word});
    ASSERT_EQ(r.status, 0) << r.errors;
    EXPECT_EQ(r.lines[0]["tokens"], tokens) << word;
    EXPECT_EQ(r.errors.find(word), std::string::npos) << "dictated words stay off standard error";
  }
  // A French voice sends the word to the multilingual copy model, which returns its prompt. "é" is
  // not in the vocabulary, so the tokens left come from the language tag and the final "t".
  const auto french = run({"word", "\u00E9t\u00E9", "--voice", "ff_siwis"});
  ASSERT_EQ(french.status, 0) << french.errors;
  EXPECT_EQ(french.lines[0]["normalized"], "\u00E9t\u00E9");
  EXPECT_EQ(french.lines[0]["tokens"], json({"f", "r", "a", "t"}));  // "<fra>: été" mapped to the vocabulary
}

TEST_F(TtsTextToolTest, FailuresAndUsage) {
  // "zog" is not in the dictionary, so it needs the model whose encoder is removed here.
  fs::remove_all(kokoro() / "G2PEncoder.mlmodelc");
  auto r = run({"chunk", "zog"});
  EXPECT_EQ(r.status, 1);
  // The message ends in a path inside the temporary folder, so the fixed part is searched for
  // instead of comparing the whole text.
  EXPECT_NE(r.errors.find("tts-text: Processing failed: G2P models unavailable but required for OOV words (zog): "
                          "Failed to load G2P CoreML model: G2PEncoder.mlmodelc not found at "),
            std::string::npos)
      << r.errors;
  // With the variable set, the same request succeeds but prints no chunk, and the word stays out
  // of standard error.
  r = run({"chunk", "zog"}, {{"ORVEK_TTS_G2P_OPTIONAL", "1"}});
  EXPECT_EQ(r.status, 0) << r.errors;
  EXPECT_TRUE(r.lines.empty());
  EXPECT_EQ(r.errors.find("zog"), std::string::npos) << r.errors;

  writeFile(temp.path() / "bad.txt", "cat\n");
  r = run({"chunk", "cat", "--custom-lexicon", (temp.path() / "bad.txt").string()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.errors, "tts-text: Processing failed: Invalid lexicon format at line 1: missing '=' separator\n");
  // Once the parentheses are removed only blanks remain, which counts as empty text.
  r = run({"chunk", " ( ) "});
  EXPECT_EQ(r.errors, "tts-text: Processing failed: Input text is empty after stripping parentheses\n");
  // Wrong usage exits with 2, unlike the 1 of a failed run: no command, an unknown command, a
  // missing text, a number that does not parse and an unknown option.
  for (const std::vector<std::string>& usage : std::vector<std::vector<std::string>>{
           {}, {"speak", "x"}, {"chunk"}, {"chunk", "a", "--target-tokens", "many"}, {"word", "a", "--bogus"}})
    EXPECT_EQ(run(usage).status, 2);
}

TEST_F(TtsTextToolTest, TextFromStandardInput) {
  // This starts the process directly because the text has to be written to its input; "-" takes
  // the place of the text argument.
  orvek::testing::Subprocess p(TTS_TEXT_PATH, {"normalize", "-"}, {});
  p.write("Dr. Smith paid $2.50");
  // Closing marks the end of the text. A tool that reads to the end of its input would otherwise
  // keep waiting, and readLine with it.
  p.closeInput();
  const auto line = p.readLine();
  ASSERT_TRUE(line);
  EXPECT_EQ(json::parse(*line)["text"], "Doctor Smith paid two dollars and fifty cents");
  EXPECT_EQ(p.wait(), 0);
}

}  // namespace
}  // namespace kelmora
