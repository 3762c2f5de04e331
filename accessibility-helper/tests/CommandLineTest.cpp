// Start-up modes, the usage text and the inspector's options, through the binary.
#include "accessibility-helper/tests/HelperProcess.h"

namespace orvek::testing {
namespace {

using nlohmann::json;

class CommandLineTest : public HelperTest {};

const std::string kUsage =
    "Orvek macOS Accessibility helper\n"
    "\n"
    "Persistent protocol (default): send one JSON request per stdin line and read one JSON "
    "response per stdout line.\n"
    "Commands: permission, inspect, action, ocr, ping.\n"
    "\n"
    "Inspector:\n"
    "  orvek-accessibility --inspect [--prompt] [--scope window|application]\n"
    "                        [--max-depth N] [--max-nodes N] [--no-values]\n";

// The whole of standard output as one string.
std::string joined(const HelperRun& r) {
  std::string out;
  for (const auto& l : r.lines) out += l + "\n";
  return out;
}

TEST_F(CommandLineTest, ModeTable) {
  scene(oneAppScene());
  const std::string ping = R"({"id":1,"command":"ping"})";
  struct Case {
    std::vector<std::string> args;
    std::string mode;  // "help", "protocol", "inspect", "compose"
    int status;
  };
  std::vector<Case> cases = {
      {{}, "protocol", 0},
      {{"--help"}, "help", 0},
      {{"-h"}, "help", 0},
      {{"--unknown", "-h"}, "help", 0},
      {{"x", "--compose-video", "--help"}, "help", 0},
      {{"x", "--compose-video", "out.mov"}, "protocol", 0},
      {{"--compose-video", "--inspect"}, "inspect", 0},
      {{"--help", "--inspect"}, "inspect", 0},
      {{"--compose-video", "out.mov"}, "compose", 2},
      {{"--compose-video", "--help"}, "compose", 2},
      {{"--whatever"}, "protocol", 0},
  };
  for (const auto& c : cases) {
    auto r = run({ping}, c.args);
    std::string what = c.args.empty() ? "(none)" : c.args[0] + " ...";
    EXPECT_EQ(r.status, c.status) << what;
    if (c.mode == "help") {
      EXPECT_EQ(joined(r), kUsage) << what;
    } else if (c.mode == "protocol") {
      ASSERT_EQ(r.lines.size(), 1u) << what;
      EXPECT_EQ(json::parse(r.lines[0])["command"], "ping");
    } else if (c.mode == "inspect") {
      EXPECT_EQ(json::parse(joined(r))["id"], "cli-inspect") << what;
    } else {
      EXPECT_TRUE(r.lines.empty());
      EXPECT_EQ(r.standardError, "Usage: --compose-video OUTPUT INPUT...\n");
    }
    if (c.mode != "compose") {
      EXPECT_EQ(r.standardError, "") << what;
    }
  }
}

TEST_F(CommandLineTest, HelpIsTheUsageTextByteForByte) {
  noDesktop();
  auto r = run({}, {"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(joined(r), kUsage);
}

TEST_F(CommandLineTest, InspectorOptions) {
  json s = oneAppScene({"b"}, {{"b", {{"attributes", {{"AXRole", "AXButton"}, {"AXValue", "v"}}}}}});
  scene(s);
  struct Case {
    std::vector<std::string> args;
    int maxDepth, maxNodes;
    std::string scope;
    bool values;
  };
  std::vector<Case> cases = {
      {{"--inspect"}, 12, 1500, "window", true},
      {{"--inspect", "--max-depth", "-3"}, 0, 1500, "window", true},
      {{"--inspect", "--max-depth"}, 12, 1500, "window", true},
      {{"--inspect", "--max-depth", "two"}, 12, 1500, "window", true},
      {{"--inspect", "--max-depth", "99", "--max-nodes", "+7"}, 40, 7, "window", true},
      {{"--inspect", "--max-nodes", "99999999999999999999"}, 12, 1500, "window", true},
      {{"--inspect", "--max-nodes", "-9223372036854775808"}, 12, 1, "window", true},
      {{"--inspect", "--scope", "--no-values"}, 12, 1500, "window", false},
      {{"--inspect", "--scope", "APPLICATION"}, 12, 1500, "application", true},
  };
  for (const auto& c : cases) {
    auto r = run({}, c.args);
    EXPECT_EQ(r.status, 0);
    json a = json::parse(joined(r));
    EXPECT_GT(r.lines.size(), 1u);  // the indented form
    EXPECT_EQ(a["data"]["limits"], json({{"maxDepth", c.maxDepth}, {"maxNodes", c.maxNodes}}))
        << c.args.back();
    EXPECT_EQ(a["data"]["scope"], c.scope);
    if (c.scope == "window" && c.maxDepth > 0 && c.maxNodes > 1) {
      EXPECT_EQ(a["data"]["tree"]["children"][0].contains("value"), c.values) << c.args.back();
    }
  }
}

TEST_F(CommandLineTest, DeniedInspectorPrintsTheErrorAndExitsTwo) {
  json s = oneAppScene();
  s["trusted"] = false;
  scene(s);
  for (bool prompt : {false, true}) {
    std::vector<std::string> args = {"--inspect"};
    if (prompt) args.push_back("--prompt");
    auto r = run({}, args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.standardError, "");
    json a = json::parse(joined(r));
    EXPECT_EQ(a["ok"], false);
    EXPECT_EQ(a["error"]["code"], "permission_denied");
    EXPECT_EQ(a["error"]["details"]["promptRequested"], prompt);
    EXPECT_EQ(state()["log"].size(), prompt ? 1u : 0u);
  }
  noDesktop();
  EXPECT_EQ(run({}, {"--inspect"}).status, 2);
}

}  // namespace
}  // namespace orvek::testing
