// The helper's window and meeting commands on a real desktop: "setWindowFrame" read back,
// "activateApplication" of a second probe, "raiseUrlHandlerWindow" with a test mimeapps.list
// naming the probe, and the meeting commands with the probe posing as Teams (its mute toggle is
// the microphone control).
#include <thread>

#include "platform/desktop/tests/real/RealDesktop.h"
#include "platform/testing/TempDir.h"

namespace orvek::testing {
namespace {

using nlohmann::json;

// The title of the application's frontmost window.
std::string frontWindowTitle(pid_t pid) {
  // The first match is returned, so the answer is the frontmost window only as long as the list
  // runs from front to back. A window without a name gives an empty string, the same answer as a
  // process with no window.
  for (const auto& w : ctl({"windows"}))
    if (w.value("kCGWindowOwnerPID", json()) == pid) return w.value("kCGWindowName", json("")).get<std::string>();
  return "";
}

TEST(RealDesktopWindows, SetWindowFrameReadsBackAsSet) {
  Probe probe;
  ASSERT_GT(probe.pid(), 0);
  // The title is sent with a space on each side, and the request must still find the window.
  auto answers = ask({{{"id", 1}, {"command", "setWindowFrame"}, {"applicationPid", probe.pid()},
                       {"windowTitle", " Orvek Probe "}, {"x", 130}, {"y", 150}, {"width", 600}, {"height", 700}}});
  ASSERT_EQ(answers.size(), 1u);
  ASSERT_EQ(answers[0]["ok"], true) << answers[0].dump();
  // The whole object is compared, so a missing or extra member fails as well as a wrong number.
  EXPECT_EQ(answers[0]["data"]["bounds"], json({{"x", 130.0}, {"y", 150.0}, {"width", 600.0}, {"height", 700.0}}));
  // The helper's answer alone could merely echo the request; the probe's own geometry event shows
  // that the window really moved and changed size.
  EXPECT_TRUE(probe.waitFor([](const json& e) {
    return e["event"] == "geometry" && e["window"]["x"] == 130 && e["window"]["width"] == 600;
  }));
}

TEST(RealDesktopWindows, ActivatesASecondProbe) {
  Probe first({"--title", "First"});
  Probe second({"--title", "Second"});
  ASSERT_GT(first.pid(), 0);
  ASSERT_GT(second.pid(), 0);
  // The second probe is put in front first, so that finding the first one active at the end proves
  // a change.
  ctl({"activate", std::to_string(second.pid())});
  ASSERT_TRUE(becomesActive(second.pid()));
  auto answers = ask({{{"id", 1}, {"command", "activateApplication"}, {"applicationPid", first.pid()}}});
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["ok"], true) << answers[0].dump();
  EXPECT_EQ(answers[0]["data"]["activated"], true);
  // The active process is read once, without waiting, so the helper may answer only after the
  // activation has taken effect.
  EXPECT_EQ(activePid(), first.pid());
}

TEST(RealDesktopWindows, RaisesTheDraftOfTheMailtoHandler) {
  TempDir home;
  // The mailto line names missing.desktop first, which has no entry file in the data folder, so
  // the lookup has to go on to the second name in the list.
  writeFile(home / "config" / "mimeapps.list",
            "[Default Applications]\nx-scheme-handler/https=other.desktop\n"
            "x-scheme-handler/mailto=missing.desktop;org.orvek.Draft.desktop;\n");
  // Launching this entry would only run /bin/false, which exits at once, so a raised window has to
  // belong to the probe that is already running.
  writeFile(home / "data" / "applications" / "org.orvek.Draft.desktop",
            "[Desktop Entry]\nType=Application\nName=Draft probe\nExec=/bin/false\n");
  Probe mail({"--app-id", "org.orvek.Draft", "--window", "Budget \u2014 Message"});
  Probe other({"--title", "Other"});
  ASSERT_GT(mail.pid(), 0);
  ASSERT_GT(other.pid(), 0);
  ctl({"activate", std::to_string(other.pid())});
  ASSERT_TRUE(becomesActive(other.pid()));

  // Both search-path variables point at a folder that is not created here, which keeps the
  // machine's own handler lists and desktop entries out of the result.
  Subprocess::Environment xdg = {{"XDG_CONFIG_HOME", (home / "config").string()},
                                 {"XDG_CONFIG_DIRS", (home / "none").string()},
                                 {"XDG_DATA_HOME", (home / "data").string()},
                                 {"XDG_DATA_DIRS", (home / "none").string()}};
  // The expected title is lower case and only a part of the window's title, so a match has to
  // ignore case and accept a substring. Both requests go to the helper together, under the same
  // environment.
  auto answers = ask({{{"id", 1}, {"command", "raiseUrlHandlerWindow"},
                       {"externalUrl", "mailto:ann@example.com?subject=Budget"}, {"expectedTitle", "budget"}},
                      {{"id", 2}, {"command", "raiseUrlHandlerWindow"},
                       {"externalUrl", "https://example.com/"}, {"expectedTitle", "budget"}}},
                     xdg);
  ASSERT_EQ(answers.size(), 2u);
  ASSERT_EQ(answers[0]["ok"], true) << answers[0].dump();
  EXPECT_EQ(answers[0]["data"]["bundleIdentifier"], "org.orvek.Draft");
  EXPECT_EQ(answers[0]["data"]["raised"], true);
  EXPECT_TRUE(becomesActive(mail.pid()));
  std::string front;
  auto deadline = std::chrono::steady_clock::now() + kSettleDeadline;
  // The window list may lag behind the change of active application, so the title is polled every
  // 20 ms until it fits or the deadline passes. The check after the loop then reports the last
  // title read.
  while ((front = frontWindowTitle(mail.pid())) != "Budget \u2014 Message" &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(front, "Budget \u2014 Message");
  EXPECT_EQ(answers[1]["error"]["message"], "The default email application could not be identified.");
}

// The probe as Teams behind another probe: its toggle ("Mute microphone") is the control.
class RealDesktopMeetings : public ::testing::Test {
 protected:
  // The user's probe has to be in front before a test starts, since the tests check that it comes
  // back. A failed assertion here makes GoogleTest skip the test body.
  void SetUp() override {
    ASSERT_GT(teams.pid(), 0);
    ASSERT_GT(user.pid(), 0);
    ctl({"activate", std::to_string(user.pid())});
    ASSERT_TRUE(becomesActive(user.pid()));
  }
  // GoogleTest builds a new fixture object for each test, so a toggle flipped in one test cannot
  // affect the next. Members are built in this order, before SetUp runs.
  Probe teams{{"--app-id", "com.microsoft.teams", "--title", "Meeting"}};
  Probe user{{"--title", "Notes"}};
};

TEST_F(RealDesktopMeetings, ShortcutTogglesTheControlAndPutsTheUserBack) {
  auto answers = ask({{{"id", 1}, {"command", "meetingShortcut"}, {"applicationPid", teams.pid()}, {"shortcut", "teams-mute"}}});
  ASSERT_EQ(answers.size(), 1u);
  ASSERT_EQ(answers[0]["ok"], true) << answers[0].dump();
  EXPECT_EQ(answers[0]["data"]["delivery"], "focused-control-isolated-space");
  // The label names what the next press would do: it starts as "Mute microphone", so "Unmute
  // microphone" means the control was toggled from its starting state.
  EXPECT_TRUE(teams.waitFor([](const json& e) { return e["event"] == "toggle" && e["label"] == "Unmute microphone"; }));
  EXPECT_TRUE(becomesActive(user.pid()));
}

TEST_F(RealDesktopMeetings, FocusThenRestore) {
  // One helper process is kept open for the whole test, because the restore request needs the
  // session id from the first answer and a key press has to happen in between.
  Subprocess helper(ORVEK_ACCESSIBILITY_PATH, {}, desktopEnvironment());
  helper.writeLine(json{{"id", 1}, {"command", "meetingFocus"}, {"applicationPid", teams.pid()}}.dump());
  auto line = helper.readLine(std::chrono::seconds(20));
  ASSERT_TRUE(line);
  json focus = json::parse(*line);
  ASSERT_EQ(focus["ok"], true) << focus.dump();
  EXPECT_EQ(activePid(), teams.pid());
  // Keyboard focus is on the toggle: Space flips it.
  ctl({"key", "49"});
  EXPECT_TRUE(teams.waitFor([](const json& e) { return e["event"] == "toggle" && e["label"] == "Unmute microphone"; }));

  json restore = {{"id", 2}, {"command", "meetingRestore"}, {"sessionId", focus["data"]["sessionId"]}};
  // The same restore is sent twice on purpose. The first one uses up the session, so the second
  // must be refused as a stale reference instead of moving the focus again.
  helper.writeLine(restore.dump());
  helper.writeLine(restore.dump());
  // End of input lets the helper finish, so that the remaining lines can be read to their end and
  // the exit status checked.
  helper.closeInput();
  auto lines = helper.readAllLines(std::chrono::seconds(20));
  EXPECT_EQ(helper.wait(), 0);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(json::parse(lines[0])["data"]["restored"], true);
  EXPECT_EQ(json::parse(lines[1])["error"]["code"], "stale_reference");
  EXPECT_TRUE(becomesActive(user.pid()));
}

// The pointer starts outside the meeting's window and is put back there after the click.
TEST(RealDesktopMeetingClick, ClicksThePointAndPutsTheUserBack) {
  Probe browser({"--app-id", "org.mozilla.firefox", "--title", "Meet"});
  Probe user({"--title", "Notes"});
  ASSERT_GT(browser.pid(), 0);
  ASSERT_GT(user.pid(), 0);
  json button = browser.geometry()["button"];
  // The host clicks a control it sees on screen: the user's window lies beside the meeting.
  ctl({"set", std::to_string(user.pid()), "0", "AXPosition", R"({"point":[700,40]})"});
  ctl({"activate", std::to_string(user.pid())});
  ASSERT_TRUE(becomesActive(user.pid()));
  // The position is taken before the click, as the reference for the last check of the test.
  json pointer = ctl({"pointer"}).at(0);
  // The click goes to the middle of the button: one at x 100 with width 80 is clicked at x 140.
  double x = button["x"].get<double>() + button["width"].get<double>() / 2;
  double y = button["y"].get<double>() + button["height"].get<double>() / 2;
  auto answers = ask({{{"id", 1}, {"command", "meetingClick"}, {"applicationPid", browser.pid()}, {"x", x}, {"y", y}}});
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0]["ok"], true) << answers[0].dump();
  EXPECT_TRUE(browser.waitFor([](const json& e) { return e["event"] == "press"; }));
  EXPECT_TRUE(becomesActive(user.pid()));
  EXPECT_EQ(ctl({"pointer"}).at(0), pointer);
}

}  // namespace
}  // namespace orvek::testing

// The desktop session runner takes the place of the usual GoogleTest main, and its result becomes
// the exit status.
int main(int argc, char** argv) { return orvek::testing::runInDesktopSession(argc, argv); }
