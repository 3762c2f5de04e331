// The protocol envelope, "ping", "permission" and the permission gate, through the binary.
#include "accessibility-helper/tests/HelperProcess.h"

namespace orvek::testing {
namespace {

using nlohmann::json;

class AccessibilityProtocolTest : public HelperTest {};

TEST_F(AccessibilityProtocolTest, EnvelopeTable) {
  scene(oneAppScene());
  const std::string unsupported =
      R"("error":{"code":"unsupported_command","details":{"command":"%C"},"message":"Expected a supported Orvek accessibility command."})";
  auto unsupportedLine = [&](const std::string& id, const std::string& command) {
    std::string e = unsupported;
    e.replace(e.find("%C"), 2, command);
    return R"({"command":")" + command + "\"," + e + R"(,"id":)" + id +
           R"(,"ok":false,"protocolVersion":1,"timings":{"totalMs":0.0}})";
  };
  const std::string notObject =
      R"({"command":null,"error":{"code":"invalid_json","message":"Each input line must be one JSON object."},"id":null,"ok":false,"protocolVersion":1})";
  struct Case {
    std::string line;
    std::string answer;  // "" for no answer; "PARSE" for the not-valid-JSON shape
  };
  std::vector<Case> cases = {
      {"", ""},
      {"   \t ", ""},
      {"[1,2]", notObject},
      {"not json", "PARSE"},
      {"42", "PARSE"},
      {"\"x\"", "PARSE"},
      {"null", "PARSE"},
      {R"({"id":1})", unsupportedLine("1", "")},
      {R"({"id":7,"command":"ping"})",
       R"({"command":"ping","data":{"protocolVersion":1,"status":"ready"},"id":7,"ok":true,"protocolVersion":1,"timings":{"totalMs":0.0}})"},
      {R"({"command":"ping"})",
       R"({"command":"ping","data":{"protocolVersion":1,"status":"ready"},"id":null,"ok":true,"protocolVersion":1,"timings":{"totalMs":0.0}})"},
      {R"({"id":"a/b","command":"ping"})",
       R"({"command":"ping","data":{"protocolVersion":1,"status":"ready"},"id":"a/b","ok":true,"protocolVersion":1,"timings":{"totalMs":0.0}})"},
      {R"({"id":[1,{"b":2,"a":1}],"command":"ping"})",
       R"({"command":"ping","data":{"protocolVersion":1,"status":"ready"},"id":[1,{"a":1,"b":2}],"ok":true,"protocolVersion":1,"timings":{"totalMs":0.0}})"},
      {R"({"id":{"k":null},"command":"ping"})",
       R"({"command":"ping","data":{"protocolVersion":1,"status":"ready"},"id":{"k":null},"ok":true,"protocolVersion":1,"timings":{"totalMs":0.0}})"},
      {R"({"id":true,"command":"ping"})",
       R"({"command":"ping","data":{"protocolVersion":1,"status":"ready"},"id":true,"ok":true,"protocolVersion":1,"timings":{"totalMs":0.0}})"},
      {R"({"id":2.5,"command":"Ping"})", unsupportedLine("2.5", "Ping")},
      {R"({"id":3,"command":42})", unsupportedLine("3", "")},
      {R"({"id":4,"command":"privateInsert"})", unsupportedLine("4", "privateInsert")},
  };
  std::vector<std::string> lines;
  for (const auto& c : cases) lines.push_back(c.line);
  auto r = run(lines);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.standardError, "");
  std::size_t k = 0;
  for (const auto& c : cases) {
    if (c.answer.empty()) continue;
    ASSERT_LT(k, r.lines.size());
    const std::string& got = r.lines[k++];
    if (c.answer == "PARSE") {
      auto j = json::parse(got);
      EXPECT_EQ(j["error"]["message"], "Each input line must be one valid JSON object.") << c.line;
      EXPECT_TRUE(j["error"]["details"]["parserError"].is_string()) << c.line;
      j["error"].erase("details");
      EXPECT_EQ(j.dump(), R"({"command":null,"error":{"code":"invalid_json","message":"Each input line must be one valid JSON object."},"id":null,"ok":false,"protocolVersion":1})");
    } else {
      EXPECT_EQ(got, c.answer) << c.line;
    }
  }
  EXPECT_EQ(k, r.lines.size());
}

TEST_F(AccessibilityProtocolTest, TimingsComeFromTheDesktopClockInMilliseconds) {
  // The window's title read takes 1234.5675 ms of virtual time; inspect counts it.
  json s = oneAppScene();
  s["elements"]["win"]["readDelayMs"] = 1234.5675;
  s["elements"]["win"]["slowAttributes"] = {"AXTitle"};
  scene(s);
  auto answer = ask({{"id", 1}, {"command", "inspect"}, {"maxNodes", 1}});
  EXPECT_EQ(answer["timings"]["inspectMs"], 1234.568);
  EXPECT_EQ(answer["timings"]["totalMs"], 1234.568);
}

TEST_F(AccessibilityProtocolTest, BytesThatAreNotUtf8AreRepairedInTheRequest) {
  scene(oneAppScene());
  auto r = run({"{\"id\":\"a\xff\",\"command\":\"ping\"}"});
  ASSERT_EQ(r.lines.size(), 1u);
  EXPECT_EQ(json::parse(r.lines[0])["id"], "a\xEF\xBF\xBD");
}

TEST_F(AccessibilityProtocolTest, PermissionAnswersAndPromptTable) {
  struct Case {
    json prompt;
    bool requested;
  };
  std::vector<Case> cases = {{nullptr, false}, {"yes", true}, {1, true},     {"maybe", false},
                             {"NO", false},    {true, true},  {0.0, false}};
  for (bool trusted : {true, false}) {
    json s = oneAppScene();
    s["trusted"] = trusted;
    scene(s);
    for (const auto& c : cases) {
      json request = {{"id", "p"}, {"command", "permission"}};
      if (!c.prompt.is_null()) request["prompt"] = c.prompt;
      auto a = ask(request);
      json expected = {
          {"trusted", trusted},
          {"promptRequested", c.requested},
          {"instructions", trusted ? "Accessibility access is available."
                                   : "Enable Orvek Accessibility in System Settings → Privacy & "
                                     "Security → Accessibility, then retry."}};
      EXPECT_EQ(a["data"], expected) << c.prompt;
      EXPECT_TRUE(a["timings"].contains("permissionMs"));
      auto log = state()["log"];
      EXPECT_EQ(log.size(), c.requested ? 1u : 0u) << c.prompt;
      if (c.requested) {
        EXPECT_EQ(log[0]["event"], "trustPrompt");
      }
    }
  }
}

TEST_F(AccessibilityProtocolTest, GateRefusesUntrustedSceneAndNoDesktop) {
  const std::string denied =
      R"({"command":"%C","error":{"code":"permission_denied","details":{"instructions":"Enable Orvek Accessibility in System Settings → Privacy & Security → Accessibility.","promptRequested":%P},"message":"Accessibility permission is required before inspecting or controlling another application."},"id":9,"ok":false,"protocolVersion":1,"timings":{"totalMs":0.0}})";
  auto expected = [&](const std::string& command, bool prompt) {
    std::string e = denied;
    e.replace(e.find("%C"), 2, command);
    e.replace(e.find("%P"), 2, prompt ? "true" : "false");
    return e;
  };
  json s = oneAppScene();
  s["trusted"] = false;
  scene(s);
  for (const char* command : {"inspect", "applications", "workspaceSnapshot"}) {
    for (bool prompt : {false, true}) {
      json request = {{"id", 9}, {"command", command}, {"promptPermission", prompt}};
      auto r = run({request.dump()});
      ASSERT_EQ(r.lines.size(), 1u);
      json got = json::parse(r.lines[0]);
      // Only "totalMs" and the command's own key; the gate spends no virtual time.
      got["timings"].erase(std::string(command) + "Ms");
      EXPECT_EQ(got.dump(), expected(command, prompt));
      EXPECT_EQ(state()["log"].size(), prompt ? 1u : 0u);
    }
  }
  noDesktop();
  auto r = run({R"({"id":9,"command":"applications"})", R"({"id":9,"command":"permission"})"});
  ASSERT_EQ(r.lines.size(), 2u);
  EXPECT_EQ(json::parse(r.lines[0])["error"]["code"], "permission_denied");
  EXPECT_EQ(json::parse(r.lines[1])["data"]["trusted"], false);
}

TEST_F(AccessibilityProtocolTest, BadSceneIsOneStandardErrorLineAndStatusTwo) {
  writeFile(dir_ / "scene.json", R"({"windows": 3})");
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, std::vector<std::string>{"--inspect"}}) {
    auto r = run({R"({"id":1,"command":"ping"})"}, args);
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(r.lines.empty());
    EXPECT_EQ(std::count(r.standardError.begin(), r.standardError.end(), '\n'), 1)
        << r.standardError;
  }
}

}  // namespace
}  // namespace orvek::testing
