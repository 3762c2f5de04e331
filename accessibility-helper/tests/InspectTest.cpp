// The inspect command: limits and budgets, cycles, wide and slow elements, the active context.
#include "accessibility-helper/tests/HelperProcess.h"

namespace orvek::testing {
namespace {

using nlohmann::json;

class InspectTest : public HelperTest {
 protected:
  json inspect(const json& request = json::object()) {
    json r = {{"id", 1}, {"command", "inspect"}};
    for (const auto& [k, v] : request.items()) r[k] = v;
    return ask(r);
  }
};

// `n` leaf elements named prefix0..prefixN-1 and their ids.
json leaves(const std::string& prefix, int n, json& elements) {
  json ids = json::array();
  for (int i = 0; i < n; ++i) {
    std::string id = prefix + std::to_string(i);
    elements[id] = {{"attributes", {{"AXRole", "AXCell"}, {"AXTitle", id}}}};
    ids.push_back(id);
  }
  return ids;
}

TEST_F(InspectTest, BudgetsAreSharedAmongTheTopLevels) {
  json elements;
  elements["c1"] = {{"attributes", {{"AXRole", "AXGroup"}}}};
  elements["c2"] = {{"attributes", {{"AXRole", "AXGroup"}}}, {"children", leaves("x", 10, elements)}};
  elements["c3"] = {{"attributes", {{"AXRole", "AXGroup"}}}, {"children", leaves("y", 10, elements)}};
  scene(oneAppScene({"c1", "c2", "c3"}, elements));
  auto a = inspect({{"maxNodes", 10}});
  const json& tree = a["data"]["tree"];
  // Budgets: 9 / 3 = 3 for c1 (a single node), (9 - 1) / 2 = 4 for c2, the rest (4) for c3.
  EXPECT_FALSE(tree["children"][0].contains("children"));
  EXPECT_EQ(tree["children"][1]["children"].size(), 3u);
  EXPECT_EQ(tree["children"][1]["childrenTruncated"], true);
  EXPECT_EQ(tree["children"][2]["children"].size(), 3u);
  EXPECT_EQ(tree["children"][2]["childrenTruncated"], true);
  EXPECT_EQ(tree["children"][2]["children"][2]["path"], json({2, 2}));
  EXPECT_EQ(a["data"]["nodeCount"], 10);
  EXPECT_EQ(a["data"]["truncated"], true);
  EXPECT_FALSE(tree.contains("childrenTruncated"));
}

TEST_F(InspectTest, DepthAndNodeLimitsAndTheirClamps) {
  json elements;
  scene(oneAppScene(leaves("c", 2, elements), elements));
  struct Case {
    json maxDepth, maxNodes;
    int depthUsed, nodesUsed, nodeCount;
    bool truncated;
  };
  std::vector<Case> cases = {{0, nullptr, 0, 1500, 1, true},  {nullptr, 1, 12, 1, 1, true},
                             {-3, 1e300, 0, 20000, 1, true},  {1e300, -3, 40, 1, 1, true},
                             {"2", "3", 2, 3, 3, false},      {nullptr, nullptr, 12, 1500, 3, false}};
  for (const auto& c : cases) {
    json request;
    if (!c.maxDepth.is_null()) request["maxDepth"] = c.maxDepth;
    if (!c.maxNodes.is_null()) request["maxNodes"] = c.maxNodes;
    auto a = inspect(request);
    EXPECT_EQ(a["data"]["limits"], json({{"maxDepth", c.depthUsed}, {"maxNodes", c.nodesUsed}})) << request;
    EXPECT_EQ(a["data"]["nodeCount"], c.nodeCount) << request;
    EXPECT_EQ(a["data"]["truncated"], c.truncated) << request;
    EXPECT_EQ(a["data"]["tree"].value("childrenTruncated", false), c.nodeCount == 1) << request;
  }
  // A leaf root with maxNodes 1 is not truncated.
  scene(oneAppScene());
  EXPECT_EQ(inspect({{"maxNodes", 1}})["data"]["truncated"], false);
  EXPECT_EQ(inspect({{"maxDepth", 0}})["data"]["tree"].contains("childrenTruncated"), false);
}

TEST_F(InspectTest, CyclesSharedChildrenAndHashCollisionsAreVisitedOnce) {
  json elements = json::parse(R"({
      "a": {"attributes": {"AXRole": "AXGroup"}, "children": ["s", "win"]},
      "b": {"attributes": {"AXRole": "AXGroup"}, "children": ["s"]},
      "s": {"attributes": {"AXRole": "AXCell"}, "children": ["t"]},
      "t": {"attributes": {"AXRole": "AXCell"}},
      "p": {"attributes": {"AXRole": "AXCell", "AXTitle": "P"}, "hash": 77},
      "q": {"attributes": {"AXRole": "AXCell", "AXTitle": "Q"}, "hash": 77}})");
  scene(oneAppScene({"a", "b", "p", "q"}, elements));
  auto a = inspect();
  const json& kids = a["data"]["tree"]["children"];
  ASSERT_EQ(kids.size(), 4u) << a.dump();
  EXPECT_EQ(kids[0]["children"][0]["children"][0]["role"], "AXCell");  // s, then t
  EXPECT_EQ(kids[0]["children"][1]["cycle"], true);                    // the window again
  EXPECT_FALSE(kids[0]["children"][1].contains("children"));
  EXPECT_EQ(kids[1]["children"][0]["cycle"], true);  // s, shared
  EXPECT_FALSE(kids[1]["children"][0].contains("children"));
  EXPECT_FALSE(kids[2].contains("cycle"));
  EXPECT_EQ(kids[3]["cycle"], true);  // another element with the same hash
  EXPECT_EQ(kids[3]["title"], "Q");
  EXPECT_EQ(a["data"]["nodeCount"], 9);
}

TEST_F(InspectTest, TenThousandChildrenCopyOnlyTheLimitPlusOne) {
  json elements;
  json ids = leaves("c", 10000, elements);
  json s = oneAppScene(ids, elements);
  scene(s);
  auto a = inspect({{"maxNodes", 50}});
  EXPECT_EQ(a["data"]["tree"]["children"].size(), 49u);
  EXPECT_EQ(a["data"]["tree"]["childrenTruncated"], true);
  EXPECT_EQ(state()["counters"]["win"]["copiedChildren"], 50);
  // When the count fails the whole list is read instead.
  s["elements"]["win"]["countFails"] = true;
  scene(s);
  a = inspect({{"maxNodes", 50}});
  EXPECT_EQ(a["data"]["tree"]["children"].size(), 49u);
  EXPECT_EQ(state()["counters"]["win"]["copiedChildren"], 10000);
}

TEST_F(InspectTest, SlowElementTimesOutAtTheApplicationsLimitAndIsSparse) {
  json elements = {
      {"slow", {{"attributes", {{"AXRole", "AXGroup"}, {"AXTitle", "Slow"}, {"AXValue", "v"}}},
                {"readDelayMs", 30000}, {"slowAttributes", {"AXTitle", "AXValue"}}}},
      {"fast", {{"attributes", {{"AXRole", "AXButton"}, {"AXTitle", "Fast"}}}}}};
  scene(oneAppScene({"slow", "fast"}, elements));
  auto a = inspect();
  const json& kids = a["data"]["tree"]["children"];
  EXPECT_EQ(kids[0]["role"], "AXGroup");
  EXPECT_FALSE(kids[0].contains("title"));
  EXPECT_FALSE(kids[0].contains("value"));
  EXPECT_EQ(kids[1]["title"], "Fast");
  // The batched read, the single reads of the title and the value, and the settable test of the
  // value, each cut at the application's 1.5 s.
  EXPECT_EQ(a["timings"]["inspectMs"], 6000.0);
}

TEST_F(InspectTest, ScopesAndFocusedElement) {
  json elements = {{"f", {{"attributes", {{"AXRole", "AXTextField"}, {"AXValue", "x"}}}}}};
  json s = oneAppScene({"f"}, elements);
  s["elements"]["app"]["attributes"]["AXFocusedUIElement"] = {{"element", "f"}};
  scene(s);
  auto a = inspect({{"scope", "Application"}, {"includeValues", "no"}});
  EXPECT_EQ(a["data"]["scope"], "application");
  EXPECT_EQ(a["data"]["tree"]["role"], "AXApplication");
  const json& f = a["data"]["focusedElement"];
  EXPECT_EQ(f["path"], json({-1}));
  EXPECT_EQ(f["focused"], true);
  EXPECT_EQ(f["elementId"].get<std::string>().rfind("path:-1#", 0), 0u);
  EXPECT_FALSE(f.contains("value"));
  EXPECT_EQ(inspect({{"scope", "tab"}})["data"]["scope"], "window");
  EXPECT_EQ(a["data"]["application"],
            json({{"pid", 101}, {"name", "Editor"}, {"bundleIdentifier", "org.example.Editor"},
                  {"hasFocusedWindow", true}}));
  // Without any window: the application's element, as a fallback.
  s["elements"]["app"]["attributes"].erase("AXFocusedWindow");
  s["elements"]["app"]["children"] = json::array();
  scene(s);
  a = inspect();
  EXPECT_EQ(a["data"]["scope"], "application_fallback");
  EXPECT_EQ(a["data"]["application"]["hasFocusedWindow"], false);
}

TEST_F(InspectTest, WindowFoundAmongTheFirstChildrenWhenNoneIsFocused) {
  json s = oneAppScene();
  s["elements"]["app"]["attributes"].erase("AXFocusedWindow");
  s["elements"]["app"]["children"] = {"menu", "win"};
  s["elements"]["menu"] = {{"attributes", {{"AXRole", "AXMenuBar"}}}};
  scene(s);
  auto a = inspect();
  EXPECT_EQ(a["data"]["scope"], "window");
  EXPECT_EQ(a["data"]["tree"]["title"], "Doc");
}

// Two applications: the own host application (pid 1) and the editor (pid 101), plus a small
// palette application (pid 303).
json contextScene() {
  json s = oneAppScene();
  s["applications"].push_back({{"pid", 1}, {"bundleIdentifier", "com.pallandrix.orvek"}, {"name", "Orvek"}, {"element", "own"}});
  s["applications"].push_back({{"pid", 303}, {"bundleIdentifier", "org.example.Palette"}, {"name", "Palette"}});
  s["elements"]["own"] = {{"attributes", {{"AXRole", "AXApplication"}}}};
  return s;
}

TEST_F(InspectTest, ActiveContextChoice) {
  struct Case {
    std::string what;
    json windows;
    json frontmost, focused;
    json expected;  // a pid, or an error code
  };
  json big = {{"x", 0}, {"y", 0}, {"width", 800}, {"height", 600}};
  json small = {{"x", 0}, {"y", 0}, {"width", 40}, {"height", 40}};
  std::vector<Case> cases = {
      {"own application in front", {{{"pid", 1}, {"bounds", big}}, {{"pid", 101}, {"bounds", big}}}, 1, 1, 101},
      {"40x40 window skipped", {{{"pid", 303}, {"bounds", small}}, {{"pid", 101}, {"bounds", big}}}, 303, 303, 101},
      {"missing bounds pass", {{{"pid", 303}}, {{"pid", 101}, {"bounds", big}}}, 101, 101, 303},
      {"unreadable bounds pass", {{{"pid", 303}, {"bounds", "x"}}, {{"pid", 101}, {"bounds", big}}}, 101, 101, 303},
      {"layer above 0 skipped", {{{"pid", 303}, {"layer", 3}, {"bounds", big}}, {{"pid", 101}, {"bounds", big}}}, 303, 303, 101},
      {"no window: frontmost", json::array(), 303, nullptr, 303},
      {"no window: own in front, focused used", json::array(), 1, 101, 101},
      {"no window: focused only", json::array(), nullptr, 101, 101},
      {"nothing at all", json::array(), nullptr, nullptr, "no_active_application"},
  };
  for (const auto& c : cases) {
    json s = contextScene();
    s["windows"] = c.windows;
    s["frontmost"] = c.frontmost;
    s["focusedApplication"] = c.focused;
    scene(s);
    auto a = inspect();
    if (c.expected.is_string()) {
      EXPECT_EQ(a["error"]["code"], c.expected) << c.what;
    } else {
      EXPECT_EQ(a["data"]["application"]["pid"], c.expected) << c.what;
    }
  }
}

TEST_F(InspectTest, ProcessIdentifierErrorsAndRequestedApplications) {
  json s = contextScene();
  s["windows"] = json::array();
  s["frontmost"] = 1;
  s["focusedApplication"] = 101;
  s["elements"]["app"]["dead"] = true;
  scene(s);
  auto a = inspect();
  EXPECT_EQ(a["error"], json::parse(R"({"code":"active_application_unavailable","details":{"axError":"invalid_ui_element"},"message":"The focused application's process identifier could not be read."})"));

  s = contextScene();
  s["applications"].push_back({{"pid", 404}, {"name", "Gone"}, {"terminated", true}});
  scene(s);
  struct Case {
    json pid;
    json expected;  // a pid, or the requestedPid of the failure
    bool fails;
  };
  std::vector<Case> cases = {{303, 303, false},           {303.9, 303, false},
                             {"303", 101, false},          {404, 404, true},
                             {999, 999, true},             {4294967397.0, 4294967397LL, true},
                             {1e300, INT64_MAX, true},     {-1e300, INT64_MIN, true}};
  for (const auto& c : cases) {
    a = inspect({{"applicationPid", c.pid}});
    if (c.fails) {
      EXPECT_EQ(a["error"]["code"], "application_unavailable") << c.pid;
      EXPECT_EQ(a["error"]["message"], "The requested application is no longer running.");
      EXPECT_EQ(a["error"]["details"], json({{"requestedPid", c.expected}})) << c.pid;
    } else {
      EXPECT_EQ(a["data"]["application"]["pid"], c.expected) << c.pid;
    }
  }
}

}  // namespace
}  // namespace orvek::testing
