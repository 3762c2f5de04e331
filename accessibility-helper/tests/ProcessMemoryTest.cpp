// "elementAtPoint" through the built helper: the control under a click, its redacted labels,
// the focused-field preference, exclusions, and the editable frames of the window.
#include "accessibility-helper/ProcessMemory.h"
#include "accessibility-helper/tests/HelperProcess.h"

namespace orvek::testing {
namespace {

using nlohmann::json;

json frame(double x, double y, double w, double h) {
  return {{"AXPosition", {{"point", {x, y}}}}, {"AXSize", {{"size", {w, h}}}}};
}
json element(json attributes, const json& at, const json& children = json::array()) {
  for (const auto& [k, v] : at.items()) attributes[k] = v;
  json e = {{"attributes", attributes}};
  if (!children.empty()) e["children"] = children;
  return e;
}

// Window "win" titled "Inbox - jo@example.com": a button with text inside, a group holding the
// focused text field, and a background text over everything.
json clickScene() {
  json s = oneAppScene(
      {"btn", "grp", "bg"},
      {{"btn", element({{"AXRole", "AXButton"}, {"AXTitle", "Send to  jo@example.com"},
                        {"AXIdentifier", "send-button"}},
                       frame(10, 10, 100, 30), {"txt"})},
       {"txt", element({{"AXRole", "AXStaticText"}, {"AXValue", "Send"}}, frame(20, 15, 50, 20))},
       {"grp", element({{"AXRole", "AXGroup"}, {"AXTitle", "Compose"}}, json::object(), {"field", "save"})},
       {"field", element({{"AXRole", "AXTextField"}, {"AXValue", "typed words"}}, frame(200, 100, 200, 30))},
       {"save", element({{"AXRole", "AXButton"}, {"AXTitle", "COMPOSE"}, {"AXIdentifier", "phone-5551234567"}},
                        frame(500, 100, 60, 30))},
       {"bg", element({{"AXRole", "AXStaticText"}, {"AXValue", "background"}}, frame(0, 0, 800, 600))}});
  s["elements"]["win"]["attributes"]["AXTitle"] = "Inbox - jo@example.com";
  s["elements"]["app"]["attributes"]["AXFocusedUIElement"] = {{"element", "field"}};
  return s;
}

class ProcessMemoryTest : public HelperTest {
 protected:
  json click(const json& x, const json& y, bool prefer = false) {
    json r = {{"id", "1"}, {"command", "elementAtPoint"}, {"preferFocusedEditable", prefer}};
    if (!x.is_null()) r["x"] = x;
    if (!y.is_null()) r["y"] = y;
    return ask(r);
  }
};

TEST_F(ProcessMemoryTest, TextInsideAButtonFindsTheButton) {
  scene(clickScene());
  auto a = click(30, 20);
  json expected = {
      {"found", true},
      {"applicationPid", 101},
      {"application", {{"name", "Editor"}, {"bundleIdentifier", "org.example.Editor"}}},
      {"control",
       {{"role", "AXButton"},
        {"label", "Send to [Email address]"},
        {"ancestorLabels", {"Inbox - [Email address]"}},
        {"editable", false},
        {"secure", false},
        {"enabled", true},
        {"identifier", "send-button"},
        {"bounds", {{"x", 10}, {"y", 10}, {"width", 100}, {"height", 30}}}}},
      {"windowTitle", "Inbox - [Email address]"},
      {"editableBounds", {{{"x", 200}, {"y", 100}, {"width", 200}, {"height", 30}}}},
      {"redactionComplete", true}};
  EXPECT_EQ(a["data"], expected);
  EXPECT_TRUE(a["timings"].contains("elementAtPointMs"));
}

TEST_F(ProcessMemoryTest, ClickTable) {
  struct Case {
    std::string what;
    json x, y;
    bool prefer;
    json expectRole;  // the control's role, or the reason of a "found": false answer
  };
  std::vector<Case> cases = {
      {"4 points left of the focused field", 196, 110, true, "AXTextField"},
      {"7 points left of the focused field", 193, 110, true, "The clicked item was not an actionable control."},
      {"4 points outside without the preference", 196, 110, false, "The clicked item was not an actionable control."},
      {"inside the field", 250, 110, false, "AXTextField"},
  };
  for (const auto& c : cases) {
    scene(clickScene());
    auto d = click(c.x, c.y, c.prefer)["data"];
    if (d["found"] == true) EXPECT_EQ(d["control"]["role"], c.expectRole) << c.what;
    else EXPECT_EQ(d["reason"], c.expectRole) << c.what;
  }
}

TEST_F(ProcessMemoryTest, FallbackLabelIdentifierAndCaseEqualAncestors) {
  scene(clickScene());
  auto field = click(250, 110)["data"]["control"];
  EXPECT_EQ(field["label"], "field");  // its only text is its value (the name)
  EXPECT_EQ(field["editable"], true);
  EXPECT_EQ(field["ancestorLabels"], json({"Compose", "Inbox - [Email address]"}));
  auto save = click(520, 110)["data"]["control"];
  EXPECT_EQ(save["label"], "COMPOSE");
  EXPECT_EQ(save["ancestorLabels"], json({"Inbox - [Email address]"}));
  EXPECT_FALSE(save.contains("identifier"));  // holds a phone number
}

TEST_F(ProcessMemoryTest, FailuresAndExclusions) {
  scene(clickScene());
  json invalid = {{"code", "invalid_request"}, {"message", "elementAtPoint requires finite x and y coordinates."}};
  EXPECT_EQ(click("30", 20)["error"], invalid);
  EXPECT_EQ(click(30, nullptr)["error"], invalid);
  EXPECT_EQ(click(900, 900)["error"],
            json({{"code", "element_unavailable"},
                  {"message", "macOS could not identify the control at that click position."},
                  {"details", {{"axError", "no_value"}}}}));
  json own = clickScene();
  own["applications"][0]["bundleIdentifier"] = "com.pallandrix.orvek";
  scene(own);
  EXPECT_EQ(click(30, 20)["data"],
            json({{"found", false}, {"reason", "Orvek's own controls are excluded from Process Memory."}}));
  json unlabelled = clickScene();
  unlabelled["elements"]["btn"]["attributes"] = frame(10, 10, 100, 30);
  unlabelled["elements"]["btn"]["attributes"]["AXRole"] = "AXButton";
  unlabelled["elements"]["txt"]["attributes"].erase("AXValue");
  scene(unlabelled);
  EXPECT_EQ(click(30, 20)["data"],
            json({{"found", false}, {"reason", "The clicked control did not expose a safe label."}}));
}

TEST_F(ProcessMemoryTest, ControlSearchLooksAtTwelveElements) {
  // A button with a chain of static texts inside; the deepest text lies under the point.
  for (int depth : {11, 12}) {
    json elements = {{"btn", element({{"AXRole", "AXButton"}, {"AXTitle", "Deep"}}, frame(0, 0, 100, 100), {"t1"})}};
    for (int i = 1; i <= depth; ++i) {
      json kids = i < depth ? json::array({"t" + std::to_string(i + 1)}) : json::array();
      elements["t" + std::to_string(i)] = element({{"AXRole", "AXStaticText"}}, frame(0, 0, 100, 100), kids);
    }
    scene(oneAppScene({"btn"}, elements));
    auto d = click(50, 50)["data"];
    if (depth == 11) EXPECT_EQ(d["control"]["label"], "Deep");  // the twelfth element
    else EXPECT_EQ(d["reason"], "The clicked item was not an actionable control.");
  }
}

TEST_F(ProcessMemoryTest, LargeWindowIsNotCompletelyRedacted) {
  json groups = json::array(), elements = json::object();
  for (int g = 0; g < 31; ++g) {
    json kids = json::array();
    for (int i = 0; i < 200; ++i) {
      std::string id = "f" + std::to_string(g) + "_" + std::to_string(i);
      kids.push_back(id);
      elements[id] = element({{"AXRole", "AXTextField"}}, frame(g, i, 1, 1));
    }
    std::string gid = "g" + std::to_string(g);
    groups.push_back(gid);
    elements[gid] = element({{"AXRole", "AXGroup"}}, json::object(), kids);
  }
  groups.push_back("b");
  elements["b"] = element({{"AXRole", "AXButton"}, {"AXTitle", "Go"}}, frame(700, 500, 50, 20));
  scene(oneAppScene(groups, elements));
  auto d = click(710, 510)["data"];
  EXPECT_EQ(d["control"]["label"], "Go");
  EXPECT_EQ(d["redactionComplete"], false);
  EXPECT_EQ(d["editableBounds"].size(), 6000u - 32u);  // the window's 32 children counted first
}

TEST_F(ProcessMemoryTest, BrowserSafeUrlDropsQueryAndFragment) {
  json s = clickScene();
  s["applications"][0]["bundleIdentifier"] = "org.mozilla.firefox";
  s["elements"]["win"]["attributes"]["AXDocument"] = "https://mail.example.com/inbox/u?token=abc&to=jo@example.com#msg";
  scene(s);
  EXPECT_EQ(click(30, 20)["data"]["safeUrl"], "https://mail.example.com/inbox/u");
}

TEST(ProcessMemoryLabelTest, LongTitlesAreCutBeforeAndAfterRedaction) {
  ElementMetadata m;
  m.role = "AXButton";
  m.title = std::string(20000, 'x') + " jo@example.com";
  EXPECT_EQ(processControlLabel(m), std::string(240, 'x'));
  m.title = "  a \n\t b  ";
  EXPECT_EQ(processControlLabel(m), "a b");
}

}  // namespace
}  // namespace orvek::testing
