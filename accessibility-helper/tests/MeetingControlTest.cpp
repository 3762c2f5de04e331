// The meeting commands through the built helper against scenes: the microphone-control texts,
// each delivery of "meetingShortcut", focus sessions and "meetingClick", read back from the
// answers, the scene's state and its log of activations, sets and posted events.
#include <regex>

#include "accessibility-helper/tests/HelperProcess.h"

namespace orvek::testing {
namespace {

using nlohmann::json;

constexpr int kTeams = 401;
constexpr int kBrowser = 501;

class MeetingControlTest : public HelperTest {
 protected:
  // The log without reads: activations, sets, actions and input, as compact entries.
  json events() {
    json out = json::array(), st = state();
    for (const auto& e : st["log"]) {
      json entry = e;
      entry.erase("atMs");
      if (entry["event"] == "input") entry.erase("type");
      out.push_back(entry);
    }
    return out;
  }
  json inputs() {
    json out = json::array();
    for (const auto& e : events())
      if (e["event"] == "input") out.push_back(e);
    return out;
  }
};

// The editor (101, focus in its window) in front; Teams (401) with a window holding `controls`
// (element ids, in order) and a chat field that has Teams' focus; a browser (501).
json meetingScene(const json& controls, const json& elements) {
  json s = oneAppScene();
  s["applications"].push_back({{"pid", kTeams}, {"bundleIdentifier", "com.microsoft.teams2"},
                               {"name", "Microsoft Teams"}, {"element", "teams"}});
  s["applications"].push_back({{"pid", kBrowser}, {"bundleIdentifier", "org.mozilla.firefox"}, {"name", "Firefox"}});
  s["windows"].insert(s["windows"].begin(),
                      json{{"pid", kTeams}, {"bounds", {{"x", 0}, {"y", 0}, {"width", 1000}, {"height", 800}}}});
  json kids = json::array({"chat"});
  for (const auto& c : controls) kids.push_back(c);
  s["elements"]["teams"] = {{"attributes", {{"AXRole", "AXApplication"}, {"AXFocusedUIElement", {{"element", "chat"}}}}},
                            {"children", {"meeting"}}};
  s["elements"]["meeting"] = {{"attributes", {{"AXRole", "AXWindow"}, {"AXTitle", "Meeting"}}}, {"children", kids}};
  s["elements"]["chat"] = {{"attributes", {{"AXRole", "AXTextArea"}, {"AXFocused", true}}}, {"settable", {"AXFocused"}}};
  for (const auto& [id, e] : elements.items()) s["elements"][id] = e;
  return s;
}

// A microphone button titled `title`, which can take focus. `extra` adds keys (or attributes).
json button(const std::string& title, const json& extra = json::object()) {
  json b = {{"attributes", {{"AXRole", "AXButton"}, {"AXTitle", title}}}, {"settable", {"AXFocused"}}};
  for (const auto& [k, v] : extra.items()) {
    if (k == "attributes") {
      for (const auto& [a, value] : v.items()) b["attributes"][a] = value;
    } else {
      b[k] = v;
    }
  }
  return b;
}

json retitle(const std::string& title) {
  return json::array({{{"set", {{"element", "self"}, {"attribute", "AXTitle"}, {"value", title}}}}});
}
const json kFrame = {{"AXPosition", {{"point", {100, 200}}}}, {"AXSize", {{"size", {40, 20}}}}};

json shortcutRequest(const std::string& shortcut, int pid = kTeams) {
  return {{"id", 1}, {"command", "meetingShortcut"}, {"applicationPid", pid}, {"shortcut", shortcut}};
}

TEST_F(MeetingControlTest, ControlTextsAndTheSearch) {
  struct Case {
    std::string what;
    json controls;  // id -> element
    json children;  // the meeting window's controls, in order
    std::string found;  // the control meetingFocus focuses, or "" for element_not_found
  };
  std::vector<Case> cases = {
      {"Mute microphone", {{"m", button("Mute microphone")}}, {"m"}, "m"},
      {"Turn on microphone", {{"m", button("Turn on microphone")}}, {"m"}, "m"},
      {"Unmute, by its label", {{"m", button("", {{"attributes", {{"AXLabel", "  UNMUTE "}}}})}}, {"m"}, "m"},
      {"by its help text, width folded", {{"m", button("", {{"attributes", {{"AXHelp", "\uff2d\uff55\uff54\uff45"}}}})}}, {"m"}, "m"},
      {"Unmute (\u2318+Shift+M) is not recognised", {{"m", button("Unmute (\u2318+Shift+M)")}}, {"m"}, ""},
      {"Muted is not a control text", {{"m", button("Muted")}}, {"m"}, ""},
      {"a check box counts", {{"m", button("Mute microphone (Ctrl+Shift+M)", {{"attributes", {{"AXRole", "AXCheckBox"}}}})}}, {"m"}, "m"},
      {"static text does not", {{"m", button("Mute", {{"attributes", {{"AXRole", "AXStaticText"}}}})}}, {"m"}, ""},
      {"a disabled button is passed over for its child",
       {{"a", button("Mute", {{"attributes", {{"AXEnabled", false}}}, {"children", {"b"}}})}, {"b", button("Turn off microphone")}},
       {"a"}, "b"},
      {"the last child is examined first", {{"a", button("Mute")}, {"b", button("Unmute microphone")}}, {"a", "b"}, "b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    scene(meetingScene(c.children, c.controls));
    json a = ask({{"id", 1}, {"command", "meetingFocus"}, {"applicationPid", kTeams}});
    if (c.found.empty()) {
      EXPECT_EQ(a["error"], json({{"code", "element_not_found"}, {"message", "The live Teams microphone control was not found."}}));
    } else {
      ASSERT_EQ(a["ok"], true) << a.dump();
      EXPECT_EQ(state()["elements"]["teams"]["attributes"]["AXFocusedUIElement"], json({{"element", c.found}}));
    }
  }
}

TEST_F(MeetingControlTest, SearchLimitsAndSharedElements) {
  // 10,000 elements are examined at most; children beyond the first 250 are never read. A child
  // shared by many parents is examined once.
  for (int fillers : {9997, 9998}) {
    json elements, groups = json::array();
    int made = 0;
    for (int g = 0; made < fillers; ++g) {
      json kids = json::array();
      for (int k = 0; k < 99 && made < fillers - 1; ++k, ++made) {
        std::string id = "f" + std::to_string(made);
        elements[id] = {{"attributes", {{"AXRole", "AXGroup"}}}};
        kids.push_back(id);
      }
      std::string gid = "g" + std::to_string(g);
      elements[gid] = {{"attributes", {{"AXRole", "AXGroup"}}}, {"children", kids}};
      groups.push_back(gid);
      ++made;
    }
    // Taken in this order: teams, meeting, the groups with their members, the control, chat.
    elements["control"] = button("Mute");
    json order = json::array({"control"});
    for (const auto& g : groups) order.push_back(g);
    scene(meetingScene(order, elements));
    json a = ask({{"id", 1}, {"command", "meetingFocus"}, {"applicationPid", kTeams}});
    EXPECT_EQ(a["ok"], fillers == 9997) << fillers << a.dump();
  }
  json elements, kids = json::array();
  for (int i = 0; i < 251; ++i) {
    std::string id = "c" + std::to_string(1000 + i);
    elements[id] = i == 250 ? button("Mute") : json{{"attributes", {{"AXRole", "AXGroup"}}}};
    kids.push_back(id);
  }
  json s = meetingScene(json::array(), elements);
  s["elements"]["meeting"]["children"] = kids;
  scene(s);
  EXPECT_EQ(ask({{"id", 1}, {"command", "meetingFocus"}, {"applicationPid", kTeams}})["error"]["code"], "element_not_found");

  // A child shared by two groups is read as often as one with a single parent.
  std::vector<long> reads;
  for (json parents : {json{"g1"}, json{"g1", "g2"}}) {
    json shared = {{"shared", {{"attributes", {{"AXRole", "AXGroup"}}}}},
                   {"g1", {{"attributes", {{"AXRole", "AXGroup"}}}, {"children", {"shared"}}}},
                   {"g2", {{"attributes", {{"AXRole", "AXGroup"}}}, {"children", {"shared"}}}}};
    scene(meetingScene(parents, shared));
    EXPECT_EQ(ask({{"id", 1}, {"command", "meetingFocus"}, {"applicationPid", kTeams}})["error"]["code"], "element_not_found");
    reads.push_back(state()["counters"]["shared"]["reads"].get<long>());
  }
  EXPECT_GT(reads[0], 0);
  EXPECT_EQ(reads[0], reads[1]);
}

TEST_F(MeetingControlTest, EachDelivery) {
  struct Case {
    std::string what;
    json control;
    std::string delivery;
    bool clicked;
    json toggles;  // the control's title afterwards
  };
  std::vector<Case> cases = {
      {"Space toggles, states known and different", button("Mute microphone", {{"onKey", {{"49", retitle("Unmute microphone")}}}}),
       "focused-control-isolated-space", false, "Unmute microphone"},
      {"Turn on becomes Turn off", button("Turn on microphone", {{"onKey", {{"49", retitle("Turn off microphone")}}}}),
       "focused-control-isolated-space", false, "Turn off microphone"},
      {"Space does nothing, the control is clicked",
       button("Mute", {{"attributes", kFrame}, {"actions", {"AXPress"}}, {"onAction", {{"AXPress", retitle("Unmute")}}}}),
       "isolated-control-click", true, "Unmute"},
      {"state unreadable afterwards, clicked",
       button("Mute", {{"attributes", kFrame}, {"onKey", {{"49", retitle("Microphone")}}}}), "isolated-control-click", true,
       "Microphone"},
      {"state unreadable afterwards, nothing to click", button("Mute", {{"onKey", {{"49", retitle("Microphone")}}}}),
       "focused-control-isolated-space", false, "Microphone"},
      {"unchanged and nothing to click: the shortcut", button("Mute"), "activate-shortcut-restore", false, "Mute"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    scene(meetingScene({"ctrl"}, {{"ctrl", c.control}}));
    json a = ask(shortcutRequest("teams-mute"));
    ASSERT_EQ(a["ok"], true) << a.dump();
    EXPECT_EQ(a["data"], json({{"accepted", true}, {"applicationPid", kTeams}, {"shortcut", "teams-mute"}, {"delivery", c.delivery}}));
    auto st = state();
    EXPECT_EQ(st["elements"]["ctrl"]["attributes"]["AXTitle"], c.toggles);
    // Teams' own focus and the editor in front are put back.
    EXPECT_EQ(st["elements"]["teams"]["attributes"]["AXFocusedUIElement"], json({{"element", "chat"}}));
    EXPECT_EQ(st["frontmost"], 101);

    json in = inputs();
    ASSERT_GE(in.size(), 2u);
    EXPECT_EQ(in[0], json({{"event", "input"}, {"kind", "keyDown"}, {"keyCode", 49}, {"flags", 0}}));
    EXPECT_EQ(in[1], json({{"event", "input"}, {"kind", "keyUp"}, {"keyCode", 49}, {"flags", 0}}));
    if (c.clicked) {
      // At the centre of the control's frame, then the pointer back where it was.
      ASSERT_EQ(in.size(), 5u);
      for (int i : {2, 3}) {
        EXPECT_EQ(in[i]["x"], 120.0);
        EXPECT_EQ(in[i]["y"], 210.0);
      }
      EXPECT_EQ(in[4]["x"], 0.0);
      EXPECT_EQ(a["timings"]["shortcutMs"], 440.0);
    } else if (c.delivery == "activate-shortcut-restore") {
      ASSERT_EQ(in.size(), 4u);
      EXPECT_EQ(in[2], json({{"event", "input"}, {"kind", "keyDown"}, {"keyCode", 46}, {"flags", 0x120000}}));
      EXPECT_EQ(in[3], json({{"event", "input"}, {"kind", "keyUp"}, {"keyCode", 46}, {"flags", 0x120000}}));
      EXPECT_EQ(a["timings"]["shortcutMs"], 420.0);
    } else {
      EXPECT_EQ(in.size(), 2u);
      EXPECT_EQ(a["timings"]["shortcutMs"], 280.0);
    }
  }
}

TEST_F(MeetingControlTest, ShortcutWay) {
  // Teams without a control, and a browser: the shortcut while the target is in front, then the
  // editor back in front.
  for (auto [shortcut, pid, key, flags] : {std::tuple{"teams-mute", kTeams, 46, 0x120000},
                                           std::tuple{"meet-mute", kBrowser, 2, 0x100000}}) {
    SCOPED_TRACE(shortcut);
    scene(meetingScene(json::array(), json::object()));
    json a = ask(shortcutRequest(shortcut, pid));
    EXPECT_EQ(a["data"]["delivery"], "activate-shortcut-restore") << a.dump();
    json expected = json::array({{{"event", "activate"}, {"pid", pid}, {"options", 2}},
                                 {{"event", "input"}, {"kind", "keyDown"}, {"keyCode", key}, {"flags", flags}},
                                 {{"event", "input"}, {"kind", "keyUp"}, {"keyCode", key}, {"flags", flags}},
                                 {{"event", "activate"}, {"pid", 101}, {"options", 2}}});
    EXPECT_EQ(events(), expected);
    EXPECT_EQ(a["timings"]["shortcutMs"], 140.0);
  }
  // Already in front: the keys without any activation.
  json s = meetingScene(json::array(), json::object());
  s["frontmost"] = kBrowser;
  scene(s);
  EXPECT_EQ(ask(shortcutRequest("meet-mute", kBrowser))["data"]["delivery"], "activate-shortcut-restore");
  json kinds = json::array();
  for (const auto& e : events()) kinds.push_back(e["event"]);
  EXPECT_EQ(kinds, json({"input", "input"}));
}

TEST_F(MeetingControlTest, IdentifierTables) {
  // The macOS bundle identifiers and the Linux application ids of the same applications, exactly.
  struct Case {
    std::string identifier, shortcut;
    bool accepted;
  };
  std::vector<Case> cases = {
      {"com.microsoft.teams", "teams-mute", true}, {"teams", "teams-mute", true},
      {"com.microsoft.Teams2", "teams-mute", false}, {"com.apple.Safari", "meet-mute", true},
      {"firefox", "meet-mute", true}, {"google-chrome", "meet-mute", true},
      {"microsoft-edge", "meet-mute", true}, {"chromium", "meet-mute", false},
      {"org.example.Editor", "meet-mute", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.identifier);
    json s = meetingScene(json::array(), json::object());
    s["applications"][2]["bundleIdentifier"] = c.identifier;
    scene(s);
    json a = ask(shortcutRequest(c.shortcut, kBrowser));
    EXPECT_EQ(a["ok"], c.accepted) << a.dump();
    json click = {{"id", 1}, {"command", "meetingClick"}, {"applicationPid", kBrowser}, {"x", 1}, {"y", 1}};
    EXPECT_EQ(ask(click)["ok"], c.accepted);
  }
}

TEST_F(MeetingControlTest, ShortcutFailures) {
  struct Case {
    std::string what;
    json request;
    json appChanges;  // keys for the browser (index 2) or Teams (index 1)
    int appIndex;
    json error;
  };
  auto invalid = [](const char* message) { return json{{"code", "invalid_request"}, {"message", message}}; };
  std::vector<Case> cases = {
      {"names are case-sensitive", shortcutRequest("Teams-Mute"), {}, 1, invalid("Unsupported meeting shortcut.")},
      {"missing shortcut", {{"id", 1}, {"command", "meetingShortcut"}, {"applicationPid", kTeams}}, {}, 1,
       invalid("meetingShortcut.shortcut is required.")},
      {"meet-mute to Teams", shortcutRequest("meet-mute"), {}, 1,
       invalid("The Google Meet shortcut can only be sent to a supported browser.")},
      {"teams-mute to a browser", shortcutRequest("teams-mute", kBrowser), {}, 2,
       invalid("The Teams shortcut can only be sent to Microsoft Teams.")},
      {"not running", shortcutRequest("teams-mute", 999), {}, 1,
       {{"code", "application_unavailable"}, {"message", "The meeting application is no longer running."}}},
      {"pid saturates", shortcutRequest("meet-mute", 0), {}, 2,
       {{"code", "application_unavailable"}, {"message", "The meeting application is no longer running."}}},
      {"browser refuses to activate", shortcutRequest("meet-mute", kBrowser), {{"activation", "fails"}}, 2,
       {{"code", "action_failed"}, {"message", "The meeting application could not be activated to receive its mute shortcut."}}},
      {"browser too late", shortcutRequest("meet-mute", kBrowser), {{"activation", 900}}, 2,
       {{"code", "action_failed"}, {"message", "Teams did not become active in time to receive its mute shortcut."}}},
      {"Teams refuses for the direct way", shortcutRequest("teams-mute"), {{"activation", "fails"}}, 1,
       {{"code", "action_failed"}, {"message", "Teams could not be activated to toggle its microphone."}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    json s = meetingScene({"ctrl"}, {{"ctrl", button("Mute")}});
    for (const auto& [k, v] : c.appChanges.items()) s["applications"][c.appIndex][k] = v;
    scene(s);
    json request = c.request;
    if (c.what == "pid saturates") request["applicationPid"] = 4294967296.0 + kBrowser;
    json a = ask(request);
    EXPECT_EQ(a["error"], c.error) << a.dump();
    EXPECT_EQ(inputs(), json::array());  // nothing was sent
  }
  // The control cannot take focus: Teams stays in front.
  json s = meetingScene({"ctrl"}, {{"ctrl", button("Mute", {{"settable", json::array()}})}});
  scene(s);
  json a = ask(shortcutRequest("teams-mute"));
  EXPECT_EQ(a["error"], json({{"code", "action_failed"},
                              {"message", "Teams' microphone control could not receive keyboard focus."},
                              {"details", {{"axError", "attribute_unsupported"}}}}));
  EXPECT_EQ(state()["frontmost"], kTeams);
}

TEST_F(MeetingControlTest, FocusSessionsRestoreOnce) {
  scene(meetingScene({"ctrl"}, {{"ctrl", button("Mute microphone")}}));
  auto r = run({json{{"id", 1}, {"command", "meetingFocus"}, {"applicationPid", kTeams}}.dump()});
  ASSERT_EQ(r.lines.size(), 1u);
  json focus = json::parse(r.lines[0]);
  ASSERT_EQ(focus["ok"], true) << focus.dump();
  std::string id = focus["data"]["sessionId"];
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}"))) << id;
  EXPECT_EQ(focus["data"], json({{"accepted", true}, {"sessionId", id}, {"applicationPid", kTeams}}));
  EXPECT_EQ(focus["timings"]["focusMs"], 120.0);

  // Sessions live as long as the helper: focus, then restore twice in the same run.
  Subprocess p(kAccessibilityHelper, {}, environment());
  p.writeLine(json{{"id", 1}, {"command", "meetingFocus"}, {"applicationPid", kTeams}}.dump());
  auto first = p.readLine(std::chrono::seconds(10));
  ASSERT_TRUE(first);
  std::string session = json::parse(*first)["data"]["sessionId"];
  EXPECT_NE(session, id);
  json restore = {{"id", 2}, {"command", "meetingRestore"}, {"sessionId", session}};
  p.writeLine(restore.dump());
  p.writeLine(restore.dump());
  p.writeLine(json{{"id", 3}, {"command", "meetingRestore"}, {"sessionId", 7}}.dump());
  p.closeInput();
  auto lines = p.readAllLines();
  EXPECT_EQ(p.wait(), 0);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(json::parse(lines[0])["data"], json({{"restored", true}, {"sessionId", session}}));
  const json stale = {{"code", "stale_reference"}, {"message", "The Teams focus session is no longer available."}};
  EXPECT_EQ(json::parse(lines[1])["error"], stale);
  EXPECT_EQ(json::parse(lines[2])["error"], stale);
  auto st = state();
  EXPECT_EQ(st["elements"]["teams"]["attributes"]["AXFocusedUIElement"], json({{"element", "chat"}}));
  EXPECT_EQ(st["frontmost"], 101);
}

TEST_F(MeetingControlTest, FocusFailures) {
  json s = meetingScene({"ctrl"}, {{"ctrl", button("Mute")}});
  scene(s);
  EXPECT_EQ(ask({{"id", 1}, {"command", "meetingFocus"}, {"applicationPid", kBrowser}})["error"],
            json({{"code", "application_unavailable"}, {"message", "Microsoft Teams is not available."}}));
  s["applications"][1]["activation"] = "fails";
  scene(s);
  EXPECT_EQ(ask({{"id", 1}, {"command", "meetingFocus"}, {"applicationPid", kTeams}})["error"],
            json({{"code", "action_failed"}, {"message", "Teams could not be activated."}}));
  s["applications"][1]["activation"] = 5000;  // late: carries on after 0.8 s
  s["elements"]["ctrl"]["errors"] = {{"AXFocused", -25204}};
  scene(s);
  json a = ask({{"id", 1}, {"command", "meetingFocus"}, {"applicationPid", kTeams}});
  EXPECT_EQ(a["error"], json({{"code", "action_failed"},
                              {"message", "Teams' microphone control could not receive keyboard focus."},
                              {"details", {{"axError", "cannot_complete"}}}}));
  EXPECT_EQ(a["timings"]["totalMs"], 800.0);
  s["trusted"] = false;
  scene(s);
  EXPECT_EQ(ask({{"id", 1}, {"command", "meetingFocus"}, {"applicationPid", kTeams}})["error"]["code"], "permission_denied");
  // Restoring has no gate: an unknown session is stale, not a permission failure.
  EXPECT_EQ(ask({{"id", 1}, {"command", "meetingRestore"}, {"sessionId", "X"}})["error"]["code"], "stale_reference");
}

TEST_F(MeetingControlTest, MeetingClick) {
  json s = meetingScene(json::array(), json::object());
  s["pointer"] = {{"x", 5}, {"y", 6}};
  scene(s);
  json a = ask({{"id", 1}, {"command", "meetingClick"}, {"applicationPid", kBrowser}, {"x", 300.5}, {"y", 40}});
  EXPECT_EQ(a["data"], json({{"accepted", true}, {"applicationPid", kBrowser}}));
  EXPECT_EQ(a["timings"]["clickMs"], 200.0);
  json expected = json::array({{{"event", "activate"}, {"pid", kBrowser}, {"options", 2}},
                               {{"event", "input"}, {"kind", "mouse"}, {"x", 300.5}, {"y", 40.0}, {"button", 0}},
                               {{"event", "input"}, {"kind", "mouse"}, {"x", 300.5}, {"y", 40.0}, {"button", 0}},
                               {{"event", "input"}, {"kind", "mouse"}, {"x", 5.0}, {"y", 6.0}, {"button", 0}},
                               {{"event", "activate"}, {"pid", 101}, {"options", 2}}});
  EXPECT_EQ(events(), expected);
  EXPECT_EQ(state()["pointer"], json({{"x", 5.0}, {"y", 6.0}}));

  const json coordinates = {{"code", "invalid_request"}, {"message", "meetingClick requires finite x and y coordinates."}};
  struct Case {
    json request;
    json error;
  };
  std::vector<Case> cases = {
      {{{"applicationPid", kBrowser}, {"x", "100"}, {"y", 40}}, coordinates},
      {{{"applicationPid", kBrowser}, {"x", 100}}, coordinates},
      {{{"applicationPid", 101}, {"x", 1}, {"y", 2}},
       {{"code", "invalid_request"}, {"message", "Meeting controls can only be clicked in a supported meeting application."}}},
      {{{"applicationPid", 999}, {"x", 1}, {"y", 2}},
       {{"code", "application_unavailable"}, {"message", "The meeting application is no longer running."}}},
  };
  for (auto c : cases) {
    SCOPED_TRACE(c.request.dump());
    scene(s);
    c.request["id"] = 1;
    c.request["command"] = "meetingClick";
    EXPECT_EQ(ask(c.request)["error"], c.error);
    EXPECT_EQ(events(), json::array());
  }
}

}  // namespace
}  // namespace orvek::testing
