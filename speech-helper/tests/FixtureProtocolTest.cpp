// The program over scripted engines (tests/fixture/FixtureMain.cpp): progress events,
// cancellation, the transcription path and the installed cleanup model, as the host sees them.

#include <thread>

#include "speech-helper/tests/HelperProcess.h"

namespace orvek::testing {
namespace {

using nlohmann::json;

// Sends JSON request lines to the fixture program and checks the lines that come back, where
// progress events and final answers are mixed and told apart by the "event" field. Some tests hand
// over the whole input through run(); those about cancellation and threads drive a Subprocess by
// hand and slow the scripted engine with environment variables, so that a cancel meets work in
// progress. Audio files and model folders live in a scratch folder that belongs to one test,
// though several runs within that test share it.
class FixtureProtocolTest : public ::testing::Test {
 protected:
  Subprocess::Environment environment(Subprocess::Environment extra = {}) {
    auto env = isolatedEnvironment(scratch_);
    // Assigned after the isolated defaults, so a test's own value wins over a default of the same
    // name.
    for (auto& [key, value] : extra) env[key] = value;
    return env;
  }
  std::vector<std::string> run(const std::vector<std::string>& lines,
                               Subprocess::Environment extra = {}) {
    return runLines(kFixtureHelper, lines, environment(std::move(extra)));
  }
  // The size is in bytes, not samples: two bytes make one sample, so 8000 bytes are reported as
  // "4000 samples". Asking for the same name and size again rewrites the file with the same
  // content.
  std::string pcm(const std::string& name, std::size_t bytes) {
    auto path = scratch_.path() / name;
    writeFile(path, std::string(bytes, '\x01'));
    return path.string();
  }
  // Returns the parent of the model folder, because that is what ORVEK_CLEANUP_MODEL_DIR names;
  // the program finds "orvek-format-v4-mlx" below it.
  std::string installModel() {
    writeFixtureModel(scratch_.path() / "cleanup" / "orvek-format-v4-mlx");
    return (scratch_.path() / "cleanup").string();
  }
  TempDir scratch_;
};

TEST_F(FixtureProtocolTest, PreloadReportsProgressOnceAndLoadsOnce) {
  auto out = run({R"({"id":"p","type":"preload"})", R"({"id":"q","type":"preload"})"});
  std::vector<std::string> expected{
      R"({"id":"p","event":"progress","phase":"downloading","percentage":0})",
      R"({"id":"p","event":"progress","phase":"downloading","percentage":20})",
      R"({"id":"p","event":"progress","phase":"downloading","percentage":40})",
      R"({"id":"p","event":"progress","phase":"downloading","percentage":60})",
      R"({"id":"p","event":"progress","phase":"downloading","percentage":80})",
      R"({"id":"p","event":"progress","phase":"downloading","percentage":100})",
      R"({"id":"p","event":"progress","phase":"preparing","percentage":100})"};
  // Seven events and two answers make nine lines. This count is what shows that "q" added nothing
  // but its answer.
  ASSERT_EQ(out.size(), expected.size() + 2);
  EXPECT_EQ(std::vector<std::string>(out.begin(), out.begin() + 7), expected);
  auto answer = parseObject(out[7]);
  EXPECT_EQ(answer["id"], "p");
  EXPECT_EQ(answer["ok"], true);
  EXPECT_EQ(answer["model"], "parakeet-tdt-0.6b-v3");
  EXPECT_EQ(answer["cleanupAvailable"], false);
  EXPECT_EQ(answer["cleanupProvider"], "local-rules");
  EXPECT_EQ(answer["cleanupMessage"],
            "Install the Orvek Smart Formatting model to enable Local dictation.");
  EXPECT_EQ(answer["cleanupAppleState"], "unsupported");
  EXPECT_EQ(answer["cleanupFallbackDownloaded"], false);
  EXPECT_EQ(answer["cleanupModel"], "orvek/format-v4-mlx");
  EXPECT_EQ(answer["cleanupModelSizeBytes"], 349188496);
  EXPECT_TRUE(answer["durationMs"].is_number_integer());
  // The ten fields compared by value above and durationMs, which varies between runs and is
  // checked by type only. A field added to the answer fails here.
  EXPECT_EQ(answer.size(), 11u);
  EXPECT_EQ(parseObject(out[8])["id"], "q");  // already loaded: no events
}

TEST_F(FixtureProtocolTest, TranscriptionLimitsOfTheSpeechEngine) {
  // The cases sit on both sides of each limit. At 16000 Hz, 4000 samples pass and 3999 are too
  // short; an odd byte count is a format error, while an empty file counts as too short. Rates
  // 8000 and 96000 pass, 7999 and 96001 do not. The length is judged after conversion to 16000 Hz:
  // 3000 samples at 8000 Hz become 6000 and pass, although 3000 alone would be under the minimum.
  struct Case {
    std::string path;
    int rate;
    std::string expected;  // text, or "!" + message
  } cases[] = {
      {pcm("ok.pcm", 8000), 16000, "4000 samples"},
      {pcm("short.pcm", 7998), 16000, "!The recording was too short to transcribe locally."},
      {pcm("empty.pcm", 0), 16000, "!The recording was too short to transcribe locally."},
      {pcm("odd.pcm", 8001), 16000, "!The local audio format is invalid."},
      {pcm("ok.pcm", 8000), 7999, "!The local audio format is invalid."},
      {pcm("ok.pcm", 8000), 96001, "!The local audio format is invalid."},
      {pcm("ok.pcm", 8000), 8000, "8000 samples"},
      {pcm("big.pcm", 96000 * 2), 96000, "16000 samples"},
      {pcm("low.pcm", 3000 * 2), 8000, "6000 samples"},
  };
  std::vector<std::string> lines;
  for (const auto& c : cases) {
    json request{{"id", "t"}, {"type", "transcribe"}, {"path", c.path}, {"sampleRate", c.rate}};
    lines.push_back(request.dump());
  }
  lines.push_back(json{{"id", "missing"}, {"type", "transcribe"},
                       {"path", (scratch_.path() / "nope.pcm").string()}, {"sampleRate", 16000}}
                      .dump());
  // A NUL inside the path must not open the file named by the part before it.
  lines.push_back(json{{"id", "nul"}, {"type", "transcribe"},
                       {"path", cases[0].path + std::string(1, '\0') + "x"}, {"sampleRate", 16000}}
                      .dump());
  auto out = run(lines);
  ASSERT_EQ(out.size(), lines.size());  // a transcription reports no progress
  // The last answer belongs to the path with the NUL. Removing it leaves the answer for the
  // missing file at the back, where it is read after the loop.
  EXPECT_EQ(parseObject(out.back())["ok"], false);
  out.pop_back();
  // Answers come in the order of the requests, so index i pairs an answer with its case.
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    auto j = parseObject(out[i]);
    if (cases[i].expected[0] == '!') {
      EXPECT_EQ(j["ok"], false) << i;
      EXPECT_EQ(j["message"], cases[i].expected.substr(1)) << i;
    } else {
      EXPECT_EQ(j["ok"], true) << i;
      EXPECT_EQ(j["text"], cases[i].expected) << i;
      EXPECT_EQ(j["model"], "parakeet-tdt-0.6b-v3");
      EXPECT_EQ(j.size(), 5u);
    }
  }
  auto missing = parseObject(out.back());
  EXPECT_EQ(missing["ok"], false);
  // Only the file name is looked for, so the rest of the message may change freely.
  EXPECT_NE(missing["message"].get<std::string>().find("nope.pcm"), std::string::npos);
}

TEST_F(FixtureProtocolTest, BlankTranscriptIsAnError) {
  // The recording is long enough to pass the length check, so the error can only come from the
  // transcript, which holds nothing but whitespace.
  auto path = pcm("ok.pcm", 8000);
  auto out = run({json{{"id", "t"}, {"type", "transcribe"}, {"path", path}, {"sampleRate", 16000}}.dump()},
                 {{"ORVEK_FIXTURE_TRANSCRIPT", " \n "}});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(parseObject(out[0])["message"], "The local transcription was empty.");
}

TEST_F(FixtureProtocolTest, TranscribeAfterUnloadLoadsAgainSilently) {
  auto path = pcm("ok.pcm", 8000);
  std::string transcribe =
      json{{"id", "t"}, {"type", "transcribe"}, {"path", path}, {"sampleRate", 16000}}.dump();
  auto out = run({R"({"id":"p","type":"preload"})", R"({"id":"u","type":"unload"})",
                  R"({"id":"u2","type":"unload"})", transcribe});
  // The number of preload lines does not matter here, only the last three. If the reload had
  // reported progress, its events would stand before the last answer and push "u" out of this
  // tail. The second unload finds nothing loaded and still succeeds.
  auto tail = std::vector<std::string>(out.end() - 3, out.end());
  EXPECT_EQ(tail[0], R"({"id":"u","ok":true})");
  EXPECT_EQ(tail[1], R"({"id":"u2","ok":true})");
  EXPECT_EQ(parseObject(tail[2])["text"], "4000 samples");
}

TEST_F(FixtureProtocolTest, CancelOfAWaitingRequestSkipsItWithoutAnAnswer) {
  // The delay keeps "long" running while the other lines are read. Without it "w" could run before
  // its cancel arrives, and would then be answered.
  Subprocess helper(kFixtureHelper, {}, environment({{"ORVEK_FIXTURE_STEP_MS", "150"}}));
  helper.writeLine(R"({"id":"long","type":"preload"})");
  helper.writeLine(R"({"id":"w","type":"unload"})");
  helper.writeLine(R"({"id":"after","type":"cleanup-status"})");
  helper.writeLine(R"({"id":"c","type":"cancel","targetId":"w"})");
  helper.closeInput();
  auto out = helper.readAllLines();
  EXPECT_EQ(helper.wait(), 0);
  std::vector<std::string> answers;
  for (const auto& line : out)
    if (!parseObject(line).contains("event")) answers.push_back(parseObject(line)["id"]);
  // The cancel is answered by the reader while "long" still runs.
  EXPECT_EQ(answers, (std::vector<std::string>{"c", "long", "after"}));
}

TEST_F(FixtureProtocolTest, CancelOfARunningRequestEndsItAtItsNextCancellationPoint) {
  Subprocess helper(kFixtureHelper, {}, environment({{"ORVEK_FIXTURE_STEP_MS", "100"}}));
  helper.writeLine(R"({"id":"p","type":"preload"})");
  // Waiting for an event proves that "p" has left the queue. A cancel that met it still waiting
  // would drop it without an answer, and the check for the error below would fail.
  auto first = helper.readLine();  // the first progress event: "p" is running
  ASSERT_TRUE(first);
  EXPECT_EQ(parseObject(*first)["event"], "progress");
  helper.writeLine(R"({"id":"c","type":"cancel","targetId":"p"})");
  helper.writeLine(R"({"id":"p2","type":"preload"})");
  // Closing the input does not abandon queued work: "p2" still runs to its end before the program
  // exits.
  helper.closeInput();
  auto out = helper.readAllLines();
  EXPECT_EQ(helper.wait(), 0);
  auto p = linesFor(out, "p");
  ASSERT_FALSE(p.empty());
  // More progress events may come between the cancel and the point where the engine notices it, so
  // only the last line of "p" is compared.
  EXPECT_EQ(p.back(), (json{{"id", "p"}, {"ok", false}, {"message", "The operation was cancelled."}}));
  EXPECT_EQ(linesFor(out, "c").front(), (json{{"id", "c"}, {"ok", true}}));
  // The engine stays usable: the next preload loads from the start.
  auto p2 = linesFor(out, "p2");
  // Seven progress events and the answer, as for a first preload: nothing of the cancelled load is
  // taken over.
  ASSERT_EQ(p2.size(), 8u);
  EXPECT_EQ(p2.back()["ok"], true);
}

TEST_F(FixtureProtocolTest, TwoRequestsWithOneIdBothRunAndCancelReachesTheLater) {
  // When the cancel is read, the preload is running and the status request waits under the same
  // id. The later one now owns the id, so it is dropped and the preload goes on.
  Subprocess helper(kFixtureHelper, {}, environment({{"ORVEK_FIXTURE_STEP_MS", "100"}}));
  helper.writeLine(R"({"id":"x","type":"preload"})");
  helper.writeLine(R"({"id":"x","type":"cleanup-status"})");
  helper.writeLine(R"({"id":"c","type":"cancel","targetId":"x"})");
  // A cancel acts on a request already read, not on the id itself, so this later use of "x" is
  // untouched.
  helper.writeLine(R"({"id":"x","type":"unload"})");
  helper.closeInput();
  auto out = helper.readAllLines();
  EXPECT_EQ(helper.wait(), 0);
  std::vector<json> answers;
  for (auto& j : linesFor(out, "x"))
    if (!j.contains("event")) answers.push_back(j);
  // The preload (not reachable any more) and the unload queued after the cancel answer; the
  // status request that the cancel reached does not.
  ASSERT_EQ(answers.size(), 2u);
  // The "model" field marks this as the preload's answer, which the shared id alone could not
  // tell.
  EXPECT_EQ(answers[0]["model"], "parakeet-tdt-0.6b-v3");
  EXPECT_EQ(answers[1], (json{{"id", "x"}, {"ok", true}}));
}

TEST_F(FixtureProtocolTest, ProgressAndCancelAnswersFromTwoThreadsNeverShareALine) {
  // A short step spreads the progress events out, so that they overlap with the cancel answers
  // written by the reading thread.
  Subprocess helper(kFixtureHelper, {}, environment({{"ORVEK_FIXTURE_STEP_MS", "2"}}));
  std::string lines;
  for (int i = 0; i < 200; ++i) {
    lines += R"({"id":"p)" + std::to_string(i) + R"(","type":"preload"})" "\n";
    // The unload makes the next preload load from the start and report again. Without it only the
    // first round would give events, 7 instead of 1400.
    lines += R"({"id":"u)" + std::to_string(i) + R"(","type":"unload"})" "\n";
    // No request is called "none", yet a cancel for it is answered too, which gives 200 times 20
    // answers to count.
    for (int k = 0; k < 20; ++k)
      lines += R"({"id":"c)" + std::to_string(i) + "-" + std::to_string(k) +
               R"(","type":"cancel","targetId":"none"})" "\n";
  }
  helper.write(lines);
  helper.closeInput();
  auto out = helper.readAllLines();
  EXPECT_EQ(helper.wait(), 0);
  std::size_t events = 0, cancels = 0;
  for (const auto& line : out) {
    // Parsing without exceptions turns a torn or merged line into a value that is not an object,
    // so the check below can print the line itself.
    auto j = json::parse(line, nullptr, false);
    ASSERT_TRUE(j.is_object()) << line;
    if (j.contains("event")) ++events;
    // The ids start with "p", "u" or "c", so the first letter is enough to pick out the cancels.
    if (j["id"].get<std::string>()[0] == 'c') ++cancels;
  }
  EXPECT_EQ(cancels, 4000u);
  EXPECT_EQ(events, 200u * 7u);
}

TEST_F(FixtureProtocolTest, InstalledCleanupModelIsVerifiedPreparedOnceAndUsed) {
  auto dir = installModel();
  auto out = run({R"({"id":"s","type":"cleanup-status"})", R"({"id":"pc","type":"prepare-cleanup"})",
                  R"({"id":"pc2","type":"prepare-cleanup"})",
                  R"({"id":"k","type":"cleanup","text":"hello there"})"},
                 {{"ORVEK_CLEANUP_MODEL_DIR", dir}});
  // One line for the status, two for "pc" and one each for "pc2" and the cleanup. The status
  // already says available before anything has been prepared.
  ASSERT_EQ(out.size(), 5u);
  auto status = parseObject(out[0]);
  EXPECT_EQ(status["available"], true);
  EXPECT_EQ(status["provider"], "orvek-mlx");
  EXPECT_EQ(status["message"], "Orvek On-device Smart Formatting is ready.");
  EXPECT_EQ(status["fallbackDownloaded"], true);
  EXPECT_EQ(out[1],
            R"({"id":"pc","event":"progress","component":"cleanup","phase":"preparing","percentage":100})");
  EXPECT_EQ(parseObject(out[2])["available"], true);
  EXPECT_EQ(parseObject(out[3])["id"], "pc2");  // already loaded: no event
  auto cleaned = parseObject(out[4]);
  // The scripted model echoes its context and the text with " | " between them, which lets tests
  // see what reached it. A request without a category gets "other", and one without terms an empty
  // list.
  EXPECT_EQ(cleaned["text"], R"({"applicationCategory":"other","dictionaryTerms":[]} | hello there)");
  EXPECT_EQ(cleaned["provider"], "orvek-mlx");
}

TEST_F(FixtureProtocolTest, OlderModelFolderGoesAfterALoadByPreloadOnly) {
  auto dir = installModel();
  auto legacy = scratch_.path() / "cleanup" / "qwen2.5-1.5b-instruct-4bit";
  writeFile(legacy / "model.safetensors", "old");
  // A separate program run that loads the cleanup model but must leave the older folder alone, so
  // the removal below can be put down to the preload.
  run({R"({"id":"pc","type":"prepare-cleanup"})"}, {{"ORVEK_CLEANUP_MODEL_DIR", dir}});
  EXPECT_TRUE(std::filesystem::exists(legacy));
  auto out = run({R"({"id":"p","type":"preload"})"}, {{"ORVEK_CLEANUP_MODEL_DIR", dir}});
  EXPECT_EQ(parseObject(out.back())["cleanupAvailable"], true);
  EXPECT_FALSE(std::filesystem::exists(legacy));
  // Both folders share a parent, so this guards against a removal that takes more than the older
  // one.
  EXPECT_TRUE(std::filesystem::exists(scratch_.path() / "cleanup" / "orvek-format-v4-mlx"));
}

TEST_F(FixtureProtocolTest, MissingArrayRuntimeFailsPrepareButNotStatus) {
  auto dir = installModel();
  auto out = run({R"({"id":"s","type":"cleanup-status","prewarm":true})",
                  R"({"id":"pc","type":"prepare-cleanup"})",
                  R"({"id":"k","type":"cleanup","text":"hello"})"},
                 {{"ORVEK_CLEANUP_MODEL_DIR", dir}, {"ORVEK_FIXTURE_MLX_BACKEND", "0"}});
  // The progress event of "pc" comes before its failure, so a host must expect an error after
  // progress. The cleanup then fails with the same message instead of falling back to another
  // provider.
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(parseObject(out[0])["available"], true);
  // The apostrophe is the typographic one in UTF-8; a plain ASCII quote would not compare equal.
  const std::string incomplete =
      "Orvek\xE2\x80\x99s local Smart Formatting runtime is incomplete. Rebuild or reinstall "
      "Orvek, then try again.";
  EXPECT_EQ(parseObject(out[1])["event"], "progress");
  EXPECT_EQ(parseObject(out[2]), (json{{"id", "pc"}, {"ok", false}, {"message", incomplete}}));
  EXPECT_EQ(parseObject(out[3]), (json{{"id", "k"}, {"ok", false}, {"message", incomplete}}));
}

TEST_F(FixtureProtocolTest, CleanupFieldsReachTheModelCutAndFiltered) {
  auto dir = installModel();
  json manyTerms = json::array();
  for (int i = 0; i < 150; ++i) manyTerms.push_back({{"term", "t" + std::to_string(i)}});
  // Terms are trimmed, and those that are blank or not strings are dropped. Blank aliases go too,
  // but " cube " keeps its spaces. One alias that is not a string empties the whole alias list, so
  // "Solo" stays with none.
  json terms = json::array({{{"term", "  Kubernetes  "}, {"spokenAliases", {" cube ", "  ", "k8s"}}},
                            {{"term", "   "}},
                            {{"term", 5}},
                            {{"term", "Solo"}, {"spokenAliases", {"a", 5}}}});
  // A blank category stays empty, while one of the wrong type becomes "other". The slash reaches
  // the model escaped. An element that is not an object, such as the 7, discards the whole term
  // list, even the valid term before it. Tone names are case-sensitive, so "Professional" is
  // ignored.
  struct Case {
    json fields;
    std::string context;  // the reply up to " | "
  } cases[] = {
      {{{"applicationCategory", std::string(45, 'e')}},
       R"({"applicationCategory":")" + std::string(40, 'e') + R"(","dictionaryTerms":[]})"},
      {{{"applicationCategory", "   "}}, R"({"applicationCategory":"","dictionaryTerms":[]})"},
      {{{"applicationCategory", 3}}, R"({"applicationCategory":"other","dictionaryTerms":[]})"},
      {{{"applicationCategory", " e\xCC\x81mail/x "}},
       "{\"applicationCategory\":\"e\xCC\x81mail\\/x\",\"dictionaryTerms\":[]}"},
      {{{"dictionaryTerms", terms}},
       R"({"applicationCategory":"other","dictionaryTerms":[{"spokenAliases":[" cube ","k8s"],)"
       R"("term":"Kubernetes"},{"spokenAliases":[],"term":"Solo"}]})"},
      {{{"dictionaryTerms", json::array({{{"term", "a"}}, 7})}},
       R"({"applicationCategory":"other","dictionaryTerms":[]})"},
      {{{"writingTone", "Professional"}}, R"({"applicationCategory":"other","dictionaryTerms":[]})"},
  };
  std::vector<std::string> lines;
  for (const auto& c : cases) {
    json request = c.fields;
    request["id"] = "k";
    request["type"] = "cleanup";
    request["text"] = "hi";
    lines.push_back(request.dump());
  }
  json many{{"id", "many"}, {"type", "cleanup"}, {"text", "hi"}, {"dictionaryTerms", manyTerms}};
  // Dropped elements still count towards the 100; each term and alias is cut to 100
  // characters (a letter with a combining accent is one), and at most 10 aliases are read.
  std::string accented;
  // A letter and its accent take three bytes, so 101 of them are 303 bytes. Cutting by bytes or
  // code points would give another result than the 300 bytes expected below.
  for (int i = 0; i < 101; ++i) accented += "e\xCC\x81";
  json aliases = json::array();
  for (int i = 0; i < 11; ++i) aliases.push_back("a" + std::to_string(i));
  aliases[0] = std::string(101, 'z');
  json cut = json::array({{{"term", "  "}}});
  cut.push_back({{"term", accented}, {"spokenAliases", aliases}});
  for (int i = 0; i < 120; ++i) cut.push_back({{"term", "c" + std::to_string(i)}});
  lines.push_back(json{{"id", "cut"}, {"type", "cleanup"}, {"text", "hi"}, {"dictionaryTerms", cut},
                       {"applicationCategory", accented}}
                      .dump());
  json casual{{"id", "casual"}, {"type", "cleanup"}, {"text", "hi"}, {"writingTone", "casual"}};
  // Goes in before "cut", so the replies are the cases, then "many", then "cut", with "casual"
  // last. The indexes below depend on this order.
  lines.insert(lines.begin() + std::size(cases), many.dump());
  lines.push_back(casual.dump());
  auto out = run(lines, {{"ORVEK_CLEANUP_MODEL_DIR", dir}});
  ASSERT_EQ(out.size(), lines.size());
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(parseObject(out[i])["text"], cases[i].context + " | hi") << i;
  std::string manyReply = parseObject(out[std::size(cases)])["text"];
  // The terms t0 to t99 are the first hundred; t100 is the first one past the limit.
  EXPECT_NE(manyReply.find(R"("term":"t99")"), std::string::npos);
  EXPECT_EQ(manyReply.find(R"("term":"t100")"), std::string::npos);
  // Cuts off the echoed text at the last separator, which leaves the context alone to be parsed as
  // JSON.
  auto cutReply = json::parse(parseObject(out[std::size(cases) + 1])["text"].get<std::string>().substr(
      0, parseObject(out[std::size(cases) + 1])["text"].get<std::string>().rfind(" | ")));
  std::string hundred;
  for (int i = 0; i < 100; ++i) hundred += "e\xCC\x81";
  // The category has a limit of 40 characters, here 120 bytes, against 100 for terms and aliases.
  EXPECT_EQ(cutReply["applicationCategory"], hundred.substr(0, 40 * 3));
  // The first hundred elements are the blank one, the accented one and c0 to c97. The blank one is
  // dropped after counting, which leaves 99 with c97 at index 98.
  ASSERT_EQ(cutReply["dictionaryTerms"].size(), 99u);
  EXPECT_EQ(cutReply["dictionaryTerms"][0]["term"], hundred);
  json expectedAliases = json::array({std::string(100, 'z')});
  // Of eleven aliases the first ten are read: the cut run of "z" and a1 to a9. The last, a10, is
  // left out.
  for (int i = 1; i < 10; ++i) expectedAliases.push_back("a" + std::to_string(i));
  EXPECT_EQ(cutReply["dictionaryTerms"][0]["spokenAliases"], expectedAliases);
  EXPECT_EQ(cutReply["dictionaryTerms"][98]["term"], "c97");
  std::string casualReply = parseObject(out.back())["text"];
  // Searching backwards from position 0 can match only at the start, so this is a prefix check.
  // With a tone set, the context is followed by a blank line and the tone's own instructions.
  EXPECT_EQ(casualReply.rfind(R"({"applicationCategory":"other","dictionaryTerms":[],"writingTone":"casual"})"
                              "\n\nSelected writing tone: CASUAL.",
                              0),
            0u);
}

TEST_F(FixtureProtocolTest, CancelDuringGenerationEndsWithTheCancellationError) {
  auto dir = installModel();
  Subprocess helper(kFixtureHelper, {},
                    environment({{"ORVEK_CLEANUP_MODEL_DIR", dir}, {"ORVEK_FIXTURE_PIECE_MS", "100"}}));
  helper.writeLine(R"({"id":"pc","type":"prepare-cleanup"})");
  helper.writeLine(R"({"id":"k","type":"cleanup","text":")" + std::string(1000, 'w') + R"("})");
  // Takes both lines of "pc" off the output, so that only the answers to the cancel and the
  // cleanup remain to be counted.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(helper.readLine());  // event and answer of "pc"
  // Gives the cleanup time to start, while the long text at 100 ms a piece keeps it from
  // finishing. A cancel that came too early would drop the request unanswered and leave one line
  // instead of two.
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  helper.writeLine(R"({"id":"c","type":"cancel","targetId":"k"})");
  helper.closeInput();
  auto out = helper.readAllLines();
  EXPECT_EQ(helper.wait(), 0);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], R"({"id":"c","ok":true})");
  EXPECT_EQ(out[1], R"({"id":"k","ok":false,"message":"The operation was cancelled."})");
}

}  // namespace
}  // namespace orvek::testing
