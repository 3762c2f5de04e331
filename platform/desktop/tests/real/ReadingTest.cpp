// Reading a real GTK application through the built helper: trust, inspect, --inspect, the
// applications and the workspace, and a stopped application.
#include <signal.h>

#include <chrono>

#include "platform/desktop/tests/real/RealDesktop.h"
#include "platform/testing/TempDir.h"

namespace orvek::testing {
namespace {

using nlohmann::json;

auto byTitle(const std::string& title) {
  return [title](const json& n) { return n.value("title", "") == title; };
}

TEST(RealDesktopReading, PermissionIsGrantedOnTheSessionDesktop) {
  auto answers = ask({{{"id", "1"}, {"command", "permission"}},
                      {{"id", "2"}, {"command", "permission"}, {"prompt", true}}});
  for (const auto& a : answers) {
    EXPECT_EQ(a["ok"], true);
    EXPECT_EQ(a["data"]["trusted"], true);
  }
  // The prompt turned the session's accessibility switch on.
  Subprocess status("/usr/bin/dbus-send",
                    {"--session", "--print-reply", "--dest=org.a11y.Bus", "/org/a11y/bus",
                     "org.freedesktop.DBus.Properties.Get", "string:org.a11y.Status",
                     "string:IsEnabled"});
  std::string reply;
  for (const auto& line : status.readAllLines()) reply += line;
  EXPECT_EQ(status.wait(), 0);
  EXPECT_NE(reply.find("boolean true"), std::string::npos) << reply;
}

TEST(RealDesktopReading, InspectReadsTheProbesElements) {
  Probe probe;
  ASSERT_GT(probe.pid(), 0);
  json button = probe.geometry()["button"];
  auto answers = ask({{{"id", "i"}, {"command", "inspect"}, {"applicationPid", probe.pid()}}});
  ASSERT_EQ(answers.size(), 1u);
  const json& data = answers[0]["data"];
  ASSERT_EQ(answers[0]["ok"], true) << answers[0].dump();
  EXPECT_EQ(data["application"]["pid"], probe.pid());
  EXPECT_EQ(data["application"]["bundleIdentifier"], "org.orvek.Probe");
  EXPECT_EQ(data["scope"], "window");
  EXPECT_EQ(data["tree"]["role"], "AXWindow");
  EXPECT_EQ(data["tree"]["title"], "Orvek Probe");

  auto pressed = findNode(data["tree"], byTitle("Pressed 0"));
  ASSERT_TRUE(pressed);
  EXPECT_EQ((*pressed)["role"], "AXButton");
  EXPECT_EQ((*pressed)["actions"], json::array({"AXPress"}));
  EXPECT_EQ((*pressed)["bounds"], json({{"x", button["x"]}, {"y", button["y"]},
                                        {"width", button["width"]}, {"height", button["height"]}}));

  struct Case {
    const char* title;
    const char* role;
    const char* subrole;  // nullptr: none
    bool enabled, valueSettable;
  };
  const Case cases[] = {
      {"Entry", "AXTextField", nullptr, true, true},
      {"Password", "AXTextField", "AXSecureTextField", true, true},
      {"Disabled", "AXButton", nullptr, false, false},
      {"Mute microphone", "AXCheckBox", "AXToggle", true, false},
      {"Read-only field", "AXTextArea", nullptr, true, false},
      {"Notes", "AXTextArea", nullptr, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    auto node = findNode(data["tree"], byTitle(c.title));
    ASSERT_TRUE(node);
    EXPECT_EQ((*node)["role"], c.role);
    if (c.subrole) EXPECT_EQ((*node)["subrole"], c.subrole);
    else EXPECT_FALSE(node->contains("subrole"));
    EXPECT_EQ((*node)["enabled"], c.enabled);
    EXPECT_EQ((*node)["settable"]["value"], c.valueSettable);
  }
  auto notes = findNode(data["tree"], byTitle("Notes"));
  EXPECT_EQ((*notes)["value"], "The quick brown fox");
  EXPECT_EQ((*notes)["selectedText"], "quick");
  EXPECT_EQ(data["focusedElement"]["title"], "Pressed 0");
}

TEST(RealDesktopReading, InspectOnTheCommandLineReadsTheActiveApplication) {
  Probe probe({"--title", "Command line"});
  ASSERT_GT(probe.pid(), 0);
  ProgramRun run = runProgram(ORVEK_ACCESSIBILITY_PATH, {"--inspect", "--max-depth", "3"}, {});
  EXPECT_EQ(run.status, 0) << run.standardError;
  json answer = json::parse(run.output, nullptr, false);
  ASSERT_FALSE(answer.is_discarded()) << run.output;
  EXPECT_EQ(answer["ok"], true);
  EXPECT_EQ(answer["data"]["application"]["pid"], probe.pid());
  EXPECT_EQ(answer["data"]["tree"]["title"], "Command line");
  EXPECT_TRUE(findNode(answer["data"]["tree"], byTitle("Pressed 0")));
}

TEST(RealDesktopReading, ApplicationsAndWorkspaceNameTheProbeAndItsWindows) {
  Probe probe({"--app-id", "org.orvek.ProbeTwo", "--title", "First", "--window", "Second"});
  ASSERT_GT(probe.pid(), 0);
  json frame = probe.geometry()["window"];
  auto answers = ask({{{"id", "a"}, {"command", "applications"}},
                      {{"id", "w"}, {"command", "workspaceSnapshot"}}});
  ASSERT_EQ(answers.size(), 2u);
  json apps = answers[0]["data"]["applications"];
  ASSERT_EQ(apps.size(), 1u) << apps.dump();
  EXPECT_EQ(apps[0]["pid"], probe.pid());
  EXPECT_EQ(apps[0]["bundleIdentifier"], "org.orvek.ProbeTwo");
  EXPECT_EQ(apps[0]["name"], "desktop-probe");

  const json& snapshot = answers[1]["data"];
  EXPECT_EQ(snapshot["activeApplicationPid"], probe.pid());
  ASSERT_EQ(snapshot["applications"].size(), 1u);
  const json& app = snapshot["applications"][0];
  EXPECT_EQ(app["applicationPath"], DESKTOP_PROBE);
  EXPECT_EQ(app["bundleIdentifier"], "org.orvek.ProbeTwo");
  std::vector<std::string> titles;
  for (const auto& w : app["windows"]) {
    titles.push_back(w["title"]);
    EXPECT_EQ(w["role"], "AXWindow");
    if (w["title"] == "First") {
      EXPECT_EQ(rectOf(w["bounds"]).x, frame["x"].get<double>());
      EXPECT_EQ(rectOf(w["bounds"]).y, frame["y"].get<double>());
      EXPECT_EQ(rectOf(w["bounds"]).width, frame["width"].get<double>());
      EXPECT_EQ(rectOf(w["bounds"]).height, frame["height"].get<double>());
    }
  }
  std::sort(titles.begin(), titles.end());
  EXPECT_EQ(titles, (std::vector<std::string>{"First", "Second"}));
}

// Long child lists come whole (every row), and link rows carry their addresses.
TEST(RealDesktopReading, InspectReadsLongListsAndLinks) {
  TempDir files;
  writeFile(files / "notes.txt", "n");
  Probe probe({"--rows", "400", "--files", files.path().string()});
  ASSERT_GT(probe.pid(), 0);
  auto named = [](const json& tree, const char* key, const std::string& value) {
    return findNode(tree, [&](const json& n) { return n.value(key, "") == value; });
  };
  // The helper gives the probe 1.5 s per call; on a heavily loaded machine one call among the
  // many for 400 rows can take longer, and the rest of that answer is then refused (a stopped
  // application costs one time-out per answer). The next answer asks afresh, so the test asks
  // again until the whole list has come.
  json tree;
  auto deadline = std::chrono::steady_clock::now() + kSettleDeadline;
  do {
    auto answers = ask({{{"id", "i"}, {"command", "inspect"}, {"applicationPid", probe.pid()},
                         {"maxNodes", 5000}, {"maxDepth", 40}}});
    ASSERT_EQ(answers.size(), 1u);
    tree = answers[0]["data"]["tree"];
  } while ((!named(tree, "name", "Row 399") || !named(tree, "title", "notes.txt")) &&
           std::chrono::steady_clock::now() < deadline);
  for (const char* row : {"Row 0", "Row 199", "Row 399"})
    EXPECT_TRUE(named(tree, "name", row)) << row;
  auto link = named(tree, "title", "notes.txt");
  ASSERT_TRUE(link);
  // Rows scrolled out of view have no place on the screen.
  EXPECT_FALSE(link->contains("bounds")) << link->dump();
  EXPECT_EQ((*link)["title"], "notes.txt");
  EXPECT_EQ((*link)["url"], "file://" + (files / "notes.txt").string());
}

// Without a display or without the session bus the helper has no desktop: it is not trusted and
// gated commands are refused.
TEST(RealDesktopReading, NoDisplayOrNoBusIsUntrusted) {
  const Subprocess::Environment cases[] = {
      {{"DISPLAY", std::nullopt}},
      {{"DBUS_SESSION_BUS_ADDRESS", std::nullopt}},
      {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/orvek-bus"}},
  };
  for (const auto& env : cases) {
    SCOPED_TRACE(env.begin()->first);
    auto answers = ask({{{"id", "p"}, {"command", "permission"}},
                        {{"id", "i"}, {"command", "inspect"}}},
                       env);
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0]["data"]["trusted"], false);
    EXPECT_EQ(answers[1]["ok"], false);
    EXPECT_EQ(answers[1]["error"]["code"], "permission_denied");
  }
}

// True once the application answers a read of its window's role (desktop-ctl asks with the
// default time-out).
bool answersAgain(pid_t pid) {
  auto deadline = std::chrono::steady_clock::now() + kSettleDeadline;
  while (std::chrono::steady_clock::now() < deadline) {
    ProgramRun read = runProgram(DESKTOP_CTL, {"read", std::to_string(pid), "0", "AXRole"}, {});
    if (read.status == 0 && !read.answers.empty() && read.answers[0].value("value", json()) == "AXWindow")
      return true;
  }
  return false;
}

// A stopped application costs the messaging time-outs, not the bus's default of 25 seconds.
TEST(RealDesktopReading, AStoppedApplicationCostsItsTimeOuts) {
  Probe probe;
  ASSERT_GT(probe.pid(), 0);
  ASSERT_EQ(::kill(probe.pid(), SIGSTOP), 0);
  Subprocess helper(ORVEK_ACCESSIBILITY_PATH, {}, desktopEnvironment());
  helper.writeLine(json({{"id", "i"}, {"command", "inspect"}, {"applicationPid", probe.pid()}}).dump());
  auto line = helper.readLine(std::chrono::seconds(15));
  ::kill(probe.pid(), SIGCONT);
  ASSERT_TRUE(line) << "no answer while the application was stopped";
  json answer = json::parse(*line);
  EXPECT_EQ(answer["id"], "i");
  // Resumed, the probe first works off the calls it received while stopped; on a loaded machine
  // that can outlast the helper's messaging time-out, so the next answer waits until it answers
  // another client again.
  ASSERT_TRUE(answersAgain(probe.pid())) << "the probe did not answer after it was resumed";
  helper.writeLine(json({{"id", "i2"}, {"command", "inspect"}, {"applicationPid", probe.pid()}}).dump());
  auto again = helper.readLine(std::chrono::seconds(15));
  ASSERT_TRUE(again);
  json second = json::parse(*again);
  EXPECT_EQ(second["ok"], true) << second.dump();
  EXPECT_TRUE(findNode(second["data"]["tree"], byTitle("Pressed 0")));
  helper.closeInput();
  EXPECT_EQ(helper.wait(), 0);
}

}  // namespace
}  // namespace orvek::testing

int main(int argc, char** argv) { return orvek::testing::runInDesktopSession(argc, argv); }
