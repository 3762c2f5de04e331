// desktop-ctl over scene files: the stand-in's scene desktop as a user of the tool sees it.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/testing/Subprocess.h"
#include "platform/testing/TempDir.h"

namespace {

using nlohmann::json;
using orvek::testing::Subprocess;
using orvek::testing::TempDir;

// Holds what one finished run left behind: lines is its standard output, err its whole standard
// error.
struct CtlResult {
  int status;
  std::vector<std::string> lines;
  std::string err;
};

// Each ctl() call starts a new process that reads scene.json again, so effects do not carry over
// between calls. state() shows what the latest call with a scene wrote, and needs such a call
// first.
class DesktopCtlTest : public ::testing::Test {
 protected:
  void scene(const json& j) { orvek::testing::writeFile(dir_ / "scene.json", j.dump()); }
  CtlResult ctl(const std::vector<std::string>& args, bool withScene = true) {
    // The scene variables start unset and get paths only when withScene is true, which gives the
    // no-desktop case its own environment.
    Subprocess::Environment env = {{"ORVEK_DESKTOP_SCENE", std::nullopt},
                                   {"ORVEK_DESKTOP_SCENE_STATE", std::nullopt},
                                   // never the machine's own desktop
                                   {"DISPLAY", std::nullopt},
                                   {"DBUS_SESSION_BUS_ADDRESS", std::nullopt}};
    if (withScene) {
      env["ORVEK_DESKTOP_SCENE"] = (dir_ / "scene.json").string();
      env["ORVEK_DESKTOP_SCENE_STATE"] = (dir_ / "state.json").string();
    }
    Subprocess p(DESKTOP_CTL, args, env);
    p.closeInput();
    CtlResult r;
    r.lines = p.readAllLines();
    r.status = p.wait();
    r.err = p.standardError();
    return r;
  }
  json state() { return json::parse(orvek::testing::readFile(dir_ / "state.json")); }
  TempDir dir_;
};

// The window is child 0 of the application, and its children are the field (0.0), the button (0.1)
// and the window itself (0.2), a deliberate cycle. The button covers x 10 to 90 and y 40 to 60, so
// the point 20, 45 hits it and misses the field above. The element "slow" hangs under no parent
// until a test attaches it.
json editorScene() {
  return json::parse(R"({
    "frontmost": 101,
    "applications": [
      {"pid": 101, "bundleIdentifier": "org.example.Editor", "name": "Editor", "element": "app",
       "path": "/usr/bin/editor"},
      {"pid": 202, "name": {"bytes": "4d61c3"}, "policy": "accessory", "activation": "fails"}
    ],
    "windows": [{"pid": 101, "bounds": {"x": 0, "y": 0, "width": 800, "height": 600}, "name": "Doc"}],
    "elements": {
      "app": {"attributes": {"AXRole": "AXApplication", "AXFocusedUIElement": {"element": "field"}},
              "children": ["win"]},
      "win": {"attributes": {"AXRole": "AXWindow", "AXTitle": "Doc"}, "children": ["field", "ok", "win"]},
      "field": {"attributes": {"AXRole": "AXTextField", "AXValue": "héllo",
                               "AXPosition": {"point": [10, 10]}, "AXSize": {"size": [200, 20]}},
                "settable": ["AXValue", "AXFocused", "AXSelectedTextRange"], "errors": {"AXHelp": -25204}},
      "ok": {"attributes": {"AXRole": "AXButton", "AXTitle": "OK",
                            "AXPosition": {"point": [10, 40]}, "AXSize": {"size": [80, 20]}},
             "actions": ["AXPress"],
             "onAction": {"AXPress": [{"set": {"element": "self", "attribute": "AXTitle", "value": "Pressed"}}]}},
      "slow": {"pid": 101, "attributes": {"AXRole": "AXGroup"}, "readDelayMs": 9000}
    },
    "schedule": [{"atMs": 1000, "do": [{"frontmost": 202}]}]
  })");
}

// The cases run from text that is not JSON and a top level that is not an object to a non-numeric
// error code, a reference to an undefined element, and numbers that are out of range or not
// numbers. 1e19, for instance, is above the signed 64-bit maximum of about 9.22e18.
TEST_F(DesktopCtlTest, BadSceneIsOneStandardErrorLineAndStatusTwo) {
  for (const std::string& bad : {std::string("{not json"), std::string("[1]"),
                                  std::string(R"({"elements": {"a": {"errors": {"AXTitle": "x"}}}})"),
                                  std::string(R"({"applications": [{"pid": 1, "element": "nope"}]})"),
                                  std::string(R"({"elements": {"a": {"attributes": {"AXSelectedTextRange": {"range": [0, 1e19]}}}}})"),
                                  std::string(R"({"elements": {"a": {"attributes": {"AXSelectedTextRange": {"range": [{"number": "nan"}, 1]}}}}})"),
                                  std::string(R"({"pasteboard": {"changeCount": 9223372036854775807}})"),
                                  std::string(R"({"schedule": [{"atMs": 1, "do": [{"terminate": 1e300}]}]})")}) {
    // Written directly rather than through scene(), which takes parsed JSON and could not hold the
    // malformed case.
    orvek::testing::writeFile(dir_ / "scene.json", bad);
    auto r = ctl({"apps"});
    EXPECT_EQ(r.status, 2) << bad;
    EXPECT_TRUE(r.lines.empty());
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
}

TEST_F(DesktopCtlTest, NoDesktopIsUntrustedWithNothingRunning) {
  auto r = ctl({"trusted"}, false);
  EXPECT_EQ(r.status, 0);
  ASSERT_EQ(r.lines.size(), 1u);
  EXPECT_EQ(json::parse(r.lines[0]), json::parse(R"({"trusted":false,"promptRequested":false})"));
  EXPECT_TRUE(ctl({"apps"}, false).lines.empty());
  // With no desktop, listing applications succeeds with no lines, while reading from a process is
  // an error with status 1.
  EXPECT_EQ(ctl({"read", "1", "root", "AXRole"}, false).status, 1);
}

TEST_F(DesktopCtlTest, ApplicationsWindowsAndRepairedNames) {
  scene(editorScene());
  auto apps = ctl({"apps"});
  ASSERT_EQ(apps.lines.size(), 2u);
  EXPECT_EQ(json::parse(apps.lines[0])["active"], true);
  // The name's bytes are 4d 61 c3: "Ma" and then a lead byte with no continuation, which is the
  // part that gets replaced.
  EXPECT_EQ(json::parse(apps.lines[1])["name"], "Ma\xEF\xBF\xBD");  // ill-formed byte -> U+FFFD
  auto windows = ctl({"windows"});
  ASSERT_EQ(windows.lines.size(), 1u);
  EXPECT_EQ(json::parse(windows.lines[0])["kCGWindowBounds"]["dictionary"]["Width"], 800);
  // Application 202 is set up to refuse activation, and the refusal arrives as a value in the
  // answer.
  EXPECT_EQ(json::parse(ctl({"activate", "202"}).lines[0])["activated"], false);
}

TEST_F(DesktopCtlTest, ReadsErrorsTreeWithCycleAndElementAtPoint) {
  scene(editorScene());
  // Path 0.0 is the window's first child, the field.
  EXPECT_EQ(json::parse(ctl({"read", "101", "0.0", "AXValue"}).lines[0])["value"], "héllo");
  auto help = ctl({"read", "101", "0.0", "AXHelp"});
  EXPECT_EQ(help.status, 1);
  EXPECT_EQ(json::parse(help.lines[0])["error"], "AX error -25204");
  auto tree = ctl({"tree", "101"});
  ASSERT_EQ(tree.lines.size(), 5u);  // app, win, field, ok, win again (seen)
  EXPECT_EQ(json::parse(tree.lines[4])["seen"], true);
  EXPECT_EQ(json::parse(ctl({"at", "20", "45"}).lines[0])["element"], "ok");
  // The point lies outside the 800 by 600 window, so there is no element to hit.
  EXPECT_EQ(ctl({"at", "900", "900"}).status, 1);
}

TEST_F(DesktopCtlTest, ClickPressesAndTypingEditsTheFocusedField) {
  scene(editorScene());
  ctl({"click", "20", "45"});
  EXPECT_EQ(state()["elements"]["ok"]["attributes"]["AXTitle"], "Pressed");
  orvek::testing::writeFile(dir_ / "scene.json", editorScene().dump());
  // One process per command, so each starts from the scene file; within one the effects chain.
  ctl({"type", "!"});
  // The new text lands at the end of the old value, so with no selection set in the scene the
  // insertion point is after the last character.
  EXPECT_EQ(state()["elements"]["field"]["attributes"]["AXValue"], "héllo!");
  auto s = state();
  EXPECT_EQ(s["log"][0]["kind"], "keyDown");
  EXPECT_EQ(s["log"][0]["text"], "!");
  // desktop-ctl reads decimal numbers only, hence std::to_string for the flag value. The expected
  // effect is that the whole text becomes selected.
  ctl({"key", "0", std::to_string(0x100000)});
  EXPECT_EQ(state()["elements"]["field"]["attributes"]["AXSelectedText"], "héllo");
  // The range is a start and a length in characters, not bytes: from 1, two characters are "él".
  // Counted in UTF-8 bytes, the same range would cover "é" alone.
  ctl({"set", "101", "0.0", "AXSelectedTextRange", R"({"range":[1,2]})"});
  EXPECT_EQ(state()["elements"]["field"]["attributes"]["AXSelectedText"], "él");
  EXPECT_EQ(ctl({"set", "101", "0.1", "AXTitle", "\"x\""}).status, 1);  // not settable
}

TEST_F(DesktopCtlTest, SlowElementSpendsVirtualTimeAndFiresTheSchedule) {
  json withSlow = editorScene();
  // Appended as the window's fourth child, which makes its path 0.3.
  withSlow["elements"]["win"]["children"].push_back("slow");
  scene(withSlow);
  auto timedOut = ctl({"read", "101", "0.3", "AXRole"});
  EXPECT_EQ(json::parse(timedOut.lines[0])["error"], "AX error -25204");
  auto s = state();
  // The element needs 9,000 ms to answer, so the read gives up at 6,000 and the clock stops there.
  // That is past the 1,000 ms of the schedule entry, so the frontmost application has changed as
  // well.
  EXPECT_EQ(s["uptimeMs"], 6000.0);  // the default messaging time-out
  EXPECT_EQ(s["frontmost"], 202);    // scheduled at 1 s, fired on the way
  // Walking the path reads the children of the application and the window but nothing of "slow"
  // itself, so the timed-out read is the single one counted. It shows that state is published
  // after a failed command too.
  EXPECT_EQ(s["counters"]["slow"]["reads"], 1);
}

TEST_F(DesktopCtlTest, PasteboardWriteAndPasteIntoTheField) {
  scene(editorScene());
  auto w = ctl({"pasteboard-write", "abc"});
  EXPECT_EQ(json::parse(w.lines[0])["changeCount"], 2);
  // A fresh scene with its own pasteboard is needed, because the "abc" written above ended with
  // its process.
  json sc = editorScene();
  sc["pasteboard"] = json::parse(R"({"changeCount": 5, "items": [[["public.utf8-plain-text", "XY"]]]})");
  scene(sc);
  ctl({"key", "9", std::to_string(0x100000)});
  EXPECT_EQ(state()["elements"]["field"]["attributes"]["AXValue"], "hélloXY");
  // The indexes pick the first item, its first [type, data] pair, and the data of that pair.
  EXPECT_EQ(json::parse(ctl({"pasteboard"}).lines[0])["items"][0][0][1], "XY");
}

}  // namespace
