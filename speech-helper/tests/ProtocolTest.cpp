// The shipped program, driven over its standard input and output.

#include <random>

#include "speech-helper/tests/HelperProcess.h"

namespace orvek::testing {
namespace {

using nlohmann::json;

// Every test gets its own scratch_, since GoogleTest builds a new fixture object per TEST_F. The
// helper's environment is derived from that folder, so model files or state left by one test
// cannot change the answers another one sees.
class ProtocolTest : public ::testing::Test {
 protected:
  std::vector<std::string> run(const std::vector<std::string>& lines) {
    return runLines(kHelper, lines, isolatedEnvironment(scratch_));
  }
  TempDir scratch_;
};

TEST_F(ProtocolTest, LinesThatAreNotRequestsProduceNoOutput) {
  // A line counts as a request only if it is a JSON object whose id is a string. A numeric, null
  // or missing id is dropped silently, because there would be nothing to address the answer to.
  // The closing "end" request proves that the helper is still reading after all of these.
  auto out = run({"", "hello", "[1,2]", R"({"id":5,"type":"unload"})", R"({"type":"unload"})",
                  R"({"id":null})", "   ", R"("just a string")", R"({"id":"end","type":"unload"})"});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], R"({"id":"end","ok":true})");
}

TEST_F(ProtocolTest, InvalidUnknownAndCancelRequestsAnswerWithTheirTexts) {
  // Once the id is a string, a missing or non-string type is answered, but with an empty id. A
  // type that is a string yet not recognised echoes the id. Matching is case-sensitive, so
  // "Unload" is unknown, and a cancel whose targetId is absent or not a string falls into the same
  // unknown group.
  auto out = run({R"({"id":"1"})", R"({"id":"1b","type":7})", R"({"id":"2","type":"ping"})",
                  R"({"id":"3","type":"Unload"})", R"({"id":"c","type":"cancel"})",
                  R"({"id":"c2","type":"cancel","targetId":4})"});
  std::vector<std::string> expected{
      R"({"id":"","ok":false,"message":"Invalid helper request."})",
      R"({"id":"","ok":false,"message":"Invalid helper request."})",
      R"({"id":"2","ok":false,"message":"Unknown helper request."})",
      R"({"id":"3","ok":false,"message":"Unknown helper request."})",
      R"({"id":"c","ok":false,"message":"Unknown helper request."})",
      R"({"id":"c2","ok":false,"message":"Unknown helper request."})"};
  EXPECT_EQ(out, expected);
}

TEST_F(ProtocolTest, CancelOfAnUnknownTargetAnswersAtOnce) {
  // Cancelling something that is not queued still succeeds. A caller whose cancel crosses with the
  // end of its target therefore sees no error.
  auto out = run({R"({"id":"a","type":"cancel","targetId":"zzz"})"});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], R"({"id":"a","ok":true})");
}

// The message shows how far each request got: the connection error means validation passed, the
// other text means it was rejected. Paths are limited by UTF-8 bytes, not characters: 4095 letters
// plus one two-byte accent make 4097 bytes and fail, though that is only 4096 characters. The rate
// must be a number with a whole value that fits a signed 64-bit integer, so 1.6e4 passes while
// 16000.5 and 9223372036854775808 (2 to the 63rd) do not. Its range is not judged at this stage,
// which is why -5 passes.
TEST_F(ProtocolTest, TranscriptionRequestLimits) {
  // Valid requests get as far as the model download, which cannot reach the hub.
  const std::string unavailable = "Could not connect to the server.";
  const std::string invalid = "Invalid transcription request.";
  // Both arguments are spliced in as raw JSON text. The path must bring its own quotes and the
  // rate its own leading comma, which lets cases send an unquoted 42 or leave the rate out.
  auto request = [](const std::string& path, const std::string& rate) {
    return R"({"id":"t","type":"transcribe","path":)" + path + rate + "}";
  };
  auto quoted = [](const std::string& s) { return "\"" + s + "\""; };
  std::string accents;  // 2048 x U+00E9 is 4096 UTF-8 bytes
  for (int i = 0; i < 2048; ++i) accents += "\xC3\xA9";
  struct Case {
    std::string line;
    std::string message;
  } cases[] = {
      {request(quoted(std::string(4096, 'a')), R"(,"sampleRate":16000)"), unavailable},
      {request(quoted(std::string(4097, 'a')), R"(,"sampleRate":16000)"), invalid},
      {request(quoted(accents), R"(,"sampleRate":16000)"), unavailable},
      {request(quoted(std::string(4095, 'a') + "\xC3\xA9"), R"(,"sampleRate":16000)"), invalid},
      {request(quoted("/x.pcm"), R"(,"sampleRate":16000.0)"), unavailable},
      {request(quoted("/x.pcm"), R"(,"sampleRate":1.6e4)"), unavailable},
      {request(quoted("/x.pcm"), R"(,"sampleRate":-5)"), unavailable},
      {request(quoted("/x.pcm"), R"(,"sampleRate":"16000")"), invalid},
      {request(quoted("/x.pcm"), R"(,"sampleRate":16000.5)"), invalid},
      {request(quoted("/x.pcm"), R"(,"sampleRate":1e300)"), invalid},
      {request(quoted("/x.pcm"), R"(,"sampleRate":9223372036854775808)"), invalid},
      {request(quoted("/x.pcm"), R"(,"sampleRate":9.3e18)"), invalid},
      {request(quoted("/x.pcm"), R"(,"sampleRate":true)"), invalid},
      {request(quoted("/x.pcm"), R"(,"sampleRate":null)"), invalid},
      {request(quoted("/x.pcm"), ""), invalid},
      {request("42", R"(,"sampleRate":16000)"), invalid},
      {R"({"id":"t","type":"transcribe","sampleRate":16000})", invalid},
  };
  std::vector<std::string> lines;
  for (const auto& c : cases) lines.push_back(c.line);
  auto out = run(lines);
  // This has to be an ASSERT, because the loop below indexes cases by the position of the output
  // line.
  ASSERT_EQ(out.size(), std::size(cases));
  for (std::size_t i = 0; i < out.size(); ++i) {
    auto j = parseObject(out[i]);
    EXPECT_EQ(j["ok"], false) << i;
    EXPECT_EQ(j["message"], cases[i].message) << "case " << i << ": " << cases[i].line.substr(0, 80);
    EXPECT_EQ(j["id"], "t");
    // Exactly id, ok and message: a failed request carries no further fields.
    EXPECT_EQ(j.size(), 3u);
  }
}

TEST_F(ProtocolTest, CleanupRequestLimitsWithoutAnInstalledModel) {
  const std::string invalid = "Invalid local cleanup request.";
  auto cleanup = [](const std::string& text) {
    return R"({"id":"k","type":"cleanup","text":)" + text + "}";
  };
  std::string accents;  // 10000 x U+00E9 is 20000 UTF-8 bytes
  for (int i = 0; i < 10000; ++i) accents += "\xC3\xA9";
  // The first six entries must be refused and the rest accepted; the loops below split at index 6,
  // so a new case has to go on the right side of it. Text that is blank after trimming is refused,
  // and the ideographic space counts as blank. Exactly 20000 bytes is accepted, 20001 is not.
  std::vector<std::string> lines{
      cleanup("\"   \""), cleanup(R"("\n\t \r\n")"), cleanup("\"\xE3\x80\x80\""),  // U+3000
      cleanup("17"), R"({"id":"k","type":"cleanup"})",
      cleanup("\"" + std::string(20001, 'x') + "\""),
      cleanup("\"" + std::string(20000, 'x') + "\""), cleanup("\"" + accents + "\""),
      cleanup("\"  hello  \"")};
  auto out = run(lines);
  ASSERT_EQ(out.size(), lines.size());
  for (std::size_t i = 0; i < 6; ++i)
    EXPECT_EQ(out[i], R"({"id":"k","ok":false,"message":"Invalid local cleanup request."})") << i;
  // A valid request without a model is still ok:true. The caller learns from available:false and
  // the empty text that nothing was cleaned up, and so must not take ok alone as a result.
  for (std::size_t i = 6; i < out.size(); ++i) {
    auto j = parseObject(out[i]);
    EXPECT_EQ(j["ok"], true) << out[i];
    EXPECT_EQ(j["available"], false);
    EXPECT_EQ(j["provider"], "local-rules");
    EXPECT_EQ(j["text"], "");
    EXPECT_EQ(j["appleState"], "unsupported");
    EXPECT_EQ(j["fallbackDownloaded"], false);
    EXPECT_TRUE(j["durationMs"].is_number_integer());
    // The eight fields are the seven read above plus the id.
    EXPECT_EQ(j.size(), 8u);
  }
}

TEST_F(ProtocolTest, StatusAnswersWithoutModels) {
  auto out = run({R"({"id":"s","type":"cleanup-status","prewarm":true})",
                  R"({"id":"p","type":"preload","cleanupProvider":"x"})",
                  R"({"id":"pc","type":"prepare-cleanup"})", R"({"id":"u","type":"unload"})",
                  R"({"id":"t","type":"transcribe","path":"/nonexistent.pcm","sampleRate":16000})"});
  // Five requests give six lines, because preload writes a progress event before its failure. The
  // transcribe request at the end downloads too but writes only its answer, and it reports the
  // connection rather than the absent recording, so the model is obtained before the file is
  // opened.
  ASSERT_EQ(out.size(), 6u);
  // Compared as text rather than as parsed JSON, so the order of the fields and the escaped slash
  // in the model name are part of what is checked.
  EXPECT_EQ(out[0],
            R"({"id":"s","ok":true,"available":false,"provider":"local-rules","message":)"
            R"("Install the Orvek Smart Formatting model to enable Local dictation.",)"
            R"("appleState":"unsupported","fallbackDownloaded":false,"model":"orvek\/format-v4-mlx",)"
            R"("modelSizeBytes":349188496})");
  // The download starts by listing the repository, which is reported before it fails.
  EXPECT_EQ(parseObject(out[1]), json::parse(R"({"id":"p","event":"progress","phase":"downloading","percentage":0})"));
  EXPECT_EQ(out[2], R"({"id":"p","ok":false,"message":"Could not connect to the server."})");
  EXPECT_EQ(out[3],
            R"({"id":"pc","ok":false,"message":"The trained Orvek V4 model is missing, )"
            R"(incomplete or failed verification. Reinstall it from Orvek Settings."})");
  EXPECT_EQ(out[4], R"({"id":"u","ok":true})");
  EXPECT_EQ(out[5], R"({"id":"t","ok":false,"message":"Could not connect to the server."})");
  // The speech model folder's parent is made ready even though no model can be loaded.
  EXPECT_TRUE(std::filesystem::is_directory(scratch_.path() / "models"));
}

TEST_F(ProtocolTest, EndOfInputAnswersEveryQueuedRequestInOrder) {
  // Cheap requests of two kinds alternate, so an order kept only within one kind would show up.
  // The input ends while many may still be waiting, and the helper has to finish them all before
  // it exits.
  std::vector<std::string> lines;
  for (int i = 0; i < 200; ++i)
    lines.push_back(i % 2 ? R"({"id":")" + std::to_string(i) + R"(","type":"unload"})"
                          : R"({"id":")" + std::to_string(i) + R"(","type":"cleanup-status"})");
  auto out = run(lines);
  ASSERT_EQ(out.size(), lines.size());
  for (int i = 0; i < 200; ++i) EXPECT_EQ(parseObject(out[i])["id"], std::to_string(i));
}

TEST_F(ProtocolTest, AnswersEscapeSlashesAndKeepUnicode) {
  auto out = run({"{\"id\":\"a/b \xE2\x82\xAC \\u0001\",\"type\":\"unload\"}",
                  "{\"id\":\"bad\xFF\xFE\",\"type\":\"unload\"}"});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], "{\"id\":\"a\\/b \xE2\x82\xAC \\u0001\",\"ok\":true}");
  // Invalid UTF-8 is repaired with U+FFFD instead of losing the request.
  EXPECT_EQ(out[1], "{\"id\":\"bad\xEF\xBF\xBD\xEF\xBF\xBD\",\"ok\":true}");
}

// A line of up to 16 MiB is a request; a longer one is ignored, however close to the limit
// it is and however the reads split it.
TEST_F(ProtocolTest, LinesOverSixteenMebibytesAreIgnored) {
  const std::size_t limit = 16u << 20;
  // The filler is sized so that the JSON text comes to exactly `bytes`, with the line break not
  // counted. For the limit that is 16777216 characters including the head and the closing quote
  // and brace.
  auto padded = [](const std::string& id, std::size_t bytes) {
    std::string head = R"({"id":")" + id + R"(","type":"unload","pad":")", tail = "\"}";
    return head + std::string(bytes - head.size() - tail.size(), 'x') + tail;
  };
  // The short request at the end shows that reading picks up again at the next line break after an
  // oversized line, without treating its tail as a line of its own.
  auto out = run({padded("at-limit", limit), padded("one-over", limit + 1),
                  padded("over", limit + 1000), R"({"id":"last","type":"unload"})"});
  EXPECT_EQ(out, (std::vector<std::string>{R"({"id":"at-limit","ok":true})",
                                           R"({"id":"last","ok":true})"}));
}

TEST_F(ProtocolTest, HostileInputNeverCrashesOrLeaksNonProtocolLines) {
  // The process is driven directly instead of through run(), because some of the lines below are
  // written in many pieces.
  Subprocess helper(kHelper, {}, isolatedEnvironment(scratch_));
  // A fixed seed makes the noise the same on every run and platform, so a failure can be repeated.
  std::mt19937 random(1234);
  std::string noise;
  for (int i = 0; i < 200000; ++i) noise += static_cast<char>(random() & 0xFF);
  helper.write(noise + "\n");
  helper.write(std::string(20 << 20, 'a') + "\n");                                // over the cap
  // Well-formed and with a usable id, but 17 MiB long, so the size limit alone keeps "huge" out of
  // the expected ids.
  helper.write(R"({"id":"huge","type":"unload","pad":")" + std::string(17 << 20, 'x') + "\"}\n");
  helper.write(std::string(1 << 20, '[') + "\n");                                 // deep array
  // Nesting inside a field the request does not use must not cost the answer. Code that took one
  // stack frame per level, while parsing or while freeing the value, could overflow the stack at
  // this depth.
  helper.write(R"({"id":"deep","type":"unload","x":)" + std::string(200000, '[') +
               std::string(200000, ']') + "}\n");
  helper.write(R"({"id":"deepobj","type":"unload","x":)");
  for (int i = 0; i < 100000; ++i) helper.write(R"({"a":)");
  helper.write("1" + std::string(100000, '}') + "}\n");
  // The bytes C0 AF are not valid UTF-8, yet the request is still answered under its id.
  helper.write("{\"id\":\"x\",\"type\":\"cleanup\",\"text\":\"\xC0\xAF ok\"}\n");
  helper.writeLine(R"({"id":"last","type":"unload"})");
  helper.closeInput();
  // The output is drained before waiting for the exit, since a child blocked on a full pipe would
  // never end.
  auto out = helper.readAllLines();
  EXPECT_EQ(helper.wait(), 0) << helper.standardError();
  std::vector<std::string> ids;
  for (const auto& line : out) {
    // With exceptions turned off, a line that is not JSON becomes a discarded value. It then fails
    // the check below with the line's text shown, instead of throwing out of the test.
    auto j = json::parse(line, nullptr, false);
    ASSERT_TRUE(j.is_object()) << line.substr(0, 200);
    ids.push_back(j["id"]);
  }
  // The noise may happen to hold newline-separated fragments, none of which is a request.
  EXPECT_EQ(ids, (std::vector<std::string>{"deep", "deepobj", "x", "last"}));
}

}  // namespace
}  // namespace orvek::testing
