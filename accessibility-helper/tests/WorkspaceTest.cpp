// "applications", "workspaceSnapshot", the safe web address test and the address search.
#include "accessibility-helper/Workspace.h"
#include "accessibility-helper/tests/HelperProcess.h"

namespace orvek::testing {
namespace {

using nlohmann::json;

TEST(SafeWebURLTest, Table) {
  // This prefix is 20 characters long, so the long rows append 8172 and 8173 letters to reach
  // exactly 8192 and 8193. The 8192 row is also wrapped in two spaces, 8194 characters in all, and
  // must still pass: the limit applies after trimming.
  std::string host = "https://example.com/";
  struct Case {
    std::optional<std::string> in;
    std::optional<std::string> out;
  };
  std::vector<Case> cases = {
      {std::nullopt, std::nullopt},
      {"https://example.com/a?b=1#c", "https://example.com/a?b=1#c"},
      {"  http://example.com\n", "http://example.com"},
      {"HTTPS://Example.com/x", "HTTPS://Example.com/x"},
      {"https://user@example.com/", std::nullopt},
      {"https://user:@example.com/", std::nullopt},
      {"https://:pw@example.com/", std::nullopt},
      {"https://@example.com/", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
      {"mailto:someone@example.com", std::nullopt},
      {"ftp://example.com/", std::nullopt},
      {"www.example.com", std::nullopt},
      {"https://exa mple.com/", std::nullopt},
      {"", std::nullopt},
      {" " + host + std::string(8192 - host.size(), 'a') + " ", host + std::string(8192 - host.size(), 'a')},
      {host + std::string(8193 - host.size(), 'a'), std::nullopt},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a failure. The label names the row
  // by its input, cut to 60 characters for the two long ones.
  for (const auto& c : cases) EXPECT_EQ(safeWebURL(c.in), c.out) << c.in.value_or("(none)").substr(0, 60);
}

class WorkspaceTest : public HelperTest {};

// A browser (pid 101) whose window "win" holds the given elements, plus a plain editor.
json browserScene(const json& windowChildren, const json& elements) {
  json s = oneAppScene(windowChildren, elements);
  s["applications"][0]["bundleIdentifier"] = "org.mozilla.firefox";
  s["applications"][0]["name"] = "Firefox";
  // The window is listed by reference: an array with one object naming the key "win", whose own
  // attributes stand under "elements".
  s["elements"]["app"]["attributes"]["AXWindows"] = json::array({{{"element", "win"}}});
  return s;
}

json tab(const std::string& url, const json& extra = json::object()) {
  json attrs = {{"AXRole", "AXRadioButton"}, {"AXURL", {{"url", url}}}};
  // Applied after the defaults, so a key in extra replaces a default of the same name instead of
  // being added beside it.
  for (const auto& [k, v] : extra.items()) attrs[k] = v;
  return {{"attributes", attrs}};
}

// In the cases with an expected address, the weaker candidate is element "a" and the winner is
// "b", so a search that took the first address it met would fail. In the last case both the
// selected and the focused tab carry refused addresses, and neither may be reported.
TEST_F(WorkspaceTest, AddressSearchPrefersSelectedThenFocusedThenAddressFields) {
  struct Case {
    std::string what;
    json elements;
    std::optional<std::string> expected;
  };
  std::vector<Case> cases = {
      {"selected beats focused",
       {{"a", tab("https://focused.example/", {{"AXFocused", true}})},
        {"b", tab("https://selected.example/", {{"AXSelected", true}})}},
       "https://selected.example/"},
      {"tab group counts as selected",
       {{"a", tab("https://field.example/", {{"AXDescription", "Address and search bar"}})},
        {"b", {{"attributes", {{"AXRole", "AXTabGroup"}, {"AXValue", "https://group.example/"}}}}}},
       "https://group.example/"},
      {"focused beats address field",
       {{"a", tab("https://field.example/", {{"AXIdentifier", "urlAddressBar"}})},
        {"b", tab("https://focused.example/", {{"AXFocused", 1}})}},
       "https://focused.example/"},
      {"location description",
       {{"a", tab("https://other.example/")},
        {"b", tab("https://loc.example/", {{"AXDescription", "Location"}})}},
       "https://loc.example/"},
      {"unsafe candidates are dropped",
       {{"a", tab("https://u:p@bad.example/", {{"AXSelected", true}})}, {"b", tab("file:///x", {{"AXFocused", true}})}},
       std::nullopt},
  };
  for (const auto& c : cases) {
    json ids = json::array();
    // The default json object keeps its keys sorted, so "a" becomes the first child and "b" the
    // second.
    for (const auto& [id, _] : c.elements.items()) ids.push_back(id);
    scene(browserScene(ids, c.elements));
    auto a = ask({{"id", 1}, {"command", "workspaceSnapshot"}});
    const json& w = a["data"]["applications"][0]["windows"][0];
    if (c.expected) {
      EXPECT_EQ(w["activeTabUrl"], *c.expected) << c.what;
    } else {
      // With no acceptable candidate the key must be missing altogether, not null or an empty
      // string.
      EXPECT_FALSE(w.contains("activeTabUrl")) << c.what;
    }
  }
}

TEST_F(WorkspaceTest, AddressSearchLimits) {
  // 1,500 elements are taken at most: a selected tab after 1,499 others (the 1,500th) is found,
  // after 1,500 it is not. Children beyond the first 120 of an element are never visited.
  for (int filler : {1499, 1500}) {
    json elements, groups = json::array();
    int made = 0;
    for (int g = 0; made < filler; ++g) {
      json kids = json::array();
      // Stopping at filler - 1 leaves room for the group itself, which counts as an element too.
      // For 1499, fourteen groups of 100 cells take 14 * 101 = 1414, and the fifteenth takes 84
      // cells plus itself. Groups of 100 and a window of 16 children stay below the 120-child
      // limit, so only the element limit is tested here.
      for (int k = 0; k < 100 && made < filler - 1; ++k, ++made) {
        std::string id = "f" + std::to_string(made);
        elements[id] = {{"attributes", {{"AXRole", "AXCell"}}}};
        kids.push_back(id);
      }
      std::string gid = "g" + std::to_string(g);
      elements[gid] = {{"attributes", {{"AXRole", "AXGroup"}}}, {"children", kids}};
      groups.push_back(gid);
      ++made;
    }
    elements["zz_tab"] = tab("https://late.example/", {{"AXSelected", true}});
    // The tab must be the window's last child. Its rank as 1,500th or 1,501st also depends on the
    // search visiting a group's cells before the group's next sibling; a level-by-level walk would
    // meet the tab 16th.
    groups.push_back("zz_tab");
    scene(browserScene(groups, elements));
    auto w = ask({{"id", 1}, {"command", "workspaceSnapshot"}})["data"]["applications"][0]["windows"][0];
    EXPECT_EQ(w.contains("activeTabUrl"), filler == 1499) << filler;
  }
  json elements, kids = json::array();
  // The children c1000 to c1120 are far fewer than 1,500, so only the limit per element can hide
  // the tab, which is the 121st child.
  for (int i = 0; i < 121; ++i) {
    std::string id = "c" + std::to_string(1000 + i);
    elements[id] = i == 120 ? tab("https://hidden.example/", {{"AXSelected", true}})
                            : json{{"attributes", {{"AXRole", "AXCell"}}}};
    kids.push_back(id);
  }
  scene(browserScene(kids, elements));
  auto w = ask({{"id", 1}, {"command", "workspaceSnapshot"}})["data"]["applications"][0]["windows"][0];
  EXPECT_FALSE(w.contains("activeTabUrl"));
}

// A web address in the window's AXDocument fills both activeTabUrl and documentUrl, and wins even
// over a selected tab.
TEST_F(WorkspaceTest, WebDocumentAnswersWithoutSearching) {
  json elements = {{"a", tab("https://tab.example/", {{"AXSelected", true}})}};
  json s = browserScene({"a"}, elements);
  s["elements"]["win"]["attributes"]["AXDocument"] = "https://doc.example/page";
  scene(s);
  auto w = ask({{"id", 1}, {"command", "workspaceSnapshot"}})["data"]["applications"][0]["windows"][0];
  EXPECT_EQ(w["activeTabUrl"], "https://doc.example/page");
  EXPECT_EQ(w["documentUrl"], "https://doc.example/page");
  // The addresses above show only which candidate won. The missing counter for "a" shows that the
  // tab was not even consulted.
  EXPECT_FALSE(state()["counters"].contains("a"));
}

TEST_F(WorkspaceTest, SnapshotAndApplicationsWholeLines) {
  json s = oneAppScene();
  // Fixes the clock so that capturedAt in the second expected line can be compared as text.
  s["wallTime"] = 1800000000;
  s["elements"]["app"]["attributes"]["AXWindows"] = {{{"element", "win"}}, {{"element", "win2"}}};
  s["elements"]["win"]["attributes"]["AXPosition"] = {{"point", {10, 20}}};
  s["elements"]["win"]["attributes"]["AXSize"] = {{"size", {800, 600}}};
  // An empty string is a value: the expected window has "subrole":"", while win2, which lacks the
  // attribute, has no subrole key. The same holds for bounds, which win2 omits for want of a
  // position and size.
  s["elements"]["win"]["attributes"]["AXSubrole"] = "";
  // A file address is reported as documentUrl but does not become activeTabUrl.
  s["elements"]["win"]["attributes"]["AXDocument"] = "file:///home/u/a.txt";
  // The title bytes end in c3, a UTF-8 lead byte without its continuation, so the expected title
  // ends in the replacement character. AXFullScreen given as the number 1 counts as true, and an
  // AXRole that is not a string is left out.
  s["elements"]["win2"] = {{"attributes", {{"AXTitle", {{"bytes", "4e6f74c3"}}}, {"AXMinimized", true},
                                           {"AXFullScreen", 1}, {"AXRole", 5}}}};
  // Pids 202 and 203, with a missing and an empty name and no element, appear in "applications"
  // but not in the snapshot. The accessory 204 and the terminated 205 appear in neither.
  s["applications"].push_back({{"pid", 202}, {"bundleIdentifier", "org.example.Helper"}});
  s["applications"].push_back({{"pid", 203}, {"name", ""}});
  s["applications"].push_back({{"pid", 204}, {"name", "Agent"}, {"policy", "accessory"}});
  s["applications"].push_back({{"pid", 205}, {"name", "Ended"}, {"terminated", true}});
  // This application has no bundle identifier, yet its window is expected to get an activeTabUrl
  // from the selected tab below it.
  s["applications"].push_back({{"pid", 206}, {"name", "Research"}, {"element", "r"}});
  s["elements"]["r"] = {{"attributes", {{"AXWindows", {{{"element", "rw"}}}}}}};
  s["elements"]["rw"] = {{"attributes", {{"AXRole", "AXWindow"}}}, {"children", {"rt"}}};
  s["elements"]["rt"] = tab("https://research.example/", {{"AXSelected", true}});
  scene(s);
  auto r = run({R"({"id":1,"command":"applications"})", R"({"id":2,"command":"workspaceSnapshot"})"});
  // ASSERT stops the test here if a reply is missing, since the checks below index both lines.
  ASSERT_EQ(r.lines.size(), 2u);
  EXPECT_EQ(r.lines[0],
            R"({"command":"applications","data":{"applications":[{"active":true,"bundleIdentifier":"org.example.Editor","hidden":false,"name":"Editor","pid":101},{"active":false,"bundleIdentifier":"org.example.Helper","hidden":false,"pid":202},{"active":false,"hidden":false,"name":"","pid":203},{"active":false,"hidden":false,"name":"Research","pid":206}]},"id":1,"ok":true,"protocolVersion":1,"timings":{"applicationsMs":0.0,"totalMs":0.0}})");
  // Comparing text also pins key order, number format (600.0, not 600) and omitted keys. Raw
  // strings do not process escapes, so the replacement character's three bytes sit in an ordinary
  // literal between two raw ones.
  EXPECT_EQ(r.lines[1],
            R"({"command":"workspaceSnapshot","data":{"activeApplicationPid":101,"applications":[{"active":true,"applicationPath":"/usr/bin/editor","bundleIdentifier":"org.example.Editor","hidden":false,"name":"Editor","pid":101,"windows":[{"bounds":{"height":600.0,"width":800.0,"x":10.0,"y":20.0},"documentUrl":"file:///home/u/a.txt","focused":true,"fullscreen":false,"index":0,"minimized":false,"role":"AXWindow","subrole":"","title":"Doc"},{"focused":false,"fullscreen":true,"index":1,"minimized":true,"title":"Not)" "\xEF\xBF\xBD" R"("}]},{"active":false,"hidden":false,"name":"Research","pid":206,"windows":[{"activeTabUrl":"https://research.example/","focused":false,"fullscreen":false,"index":0,"minimized":false,"role":"AXWindow"}]}],"capturedAt":"2027-01-15T08:00:00Z"},"id":2,"ok":true,"protocolVersion":1,"timings":{"totalMs":0.0,"workspaceSnapshotMs":0.0}})");
}

TEST_F(WorkspaceTest, HungApplicationsCostAQuarterSecondPerCall) {
  json s = oneAppScene();
  s["elements"]["app"]["attributes"]["AXWindows"] = {{{"element", "win"}}};
  // Only the window is slow. AXWindows belongs to "app", so the window is still listed and just
  // the reads on it run out of time.
  s["elements"]["win"]["readDelayMs"] = 10000;
  s["frontmost"] = nullptr;
  scene(s);
  auto a = ask({{"id", 1}, {"command", "workspaceSnapshot"}});
  EXPECT_FALSE(a["data"].contains("activeApplicationPid"));
  const json& w = a["data"]["applications"][0]["windows"][0];
  // Failed reads leave minimized and fullscreen at false and drop the text and bounds keys. The
  // focus and index do not depend on reading the window, so they are still right.
  EXPECT_EQ(w, json::parse(R"({"focused":true,"fullscreen":false,"index":0,"minimized":false})"));
  // AXMinimized, AXFullScreen, AXTitle, AXRole, AXSubrole, AXPosition, AXDocument: 7 × 0.25 s.
  EXPECT_EQ(a["timings"]["workspaceSnapshotMs"], 1750.0);
}

}  // namespace
}  // namespace orvek::testing
