// The "action" command through the built helper against scenes: the search and its limits,
// targets by path, focus and query, each operation natively and by fallback with its
// verification, the scroll bar search and stepping, failures and timing keys.
#include "accessibility-helper/tests/HelperProcess.h"

namespace orvek::testing {
namespace {

using nlohmann::json;

json button(const std::string& title, json extra = json::object()) {
  json e = {{"attributes", {{"AXRole", "AXButton"}, {"AXTitle", title}}}, {"actions", {"AXPress"}}};
  e.merge_patch(extra);
  return e;
}

json frame(double x, double y, double w, double h) {
  return {{"AXPosition", {{"point", {x, y}}}}, {"AXSize", {{"size", {w, h}}}}};
}

class ActionTest : public HelperTest {
 protected:
  json act(const json& request) {
    json r = {{"id", 1}, {"command", "action"}};
    for (const auto& [k, v] : request.items()) r[k] = v;
    return ask(r);
  }
  // The posted events and performed actions and sets of the last run, without their times.
  json log() {
    json out = json::array();
    json st = state();
    for (auto e : st["log"]) {
      e.erase("atMs");
      out.push_back(e);
    }
    return out;
  }
  json element(const std::string& id) { return state()["elements"][id]; }
};

// ---- search ----

TEST_F(ActionTest, SearchLimitsAndTruncation) {
  json elements = {{"c0", {{"attributes", {{"AXRole", "AXCell"}}}}},
                   {"c1", {{"attributes", {{"AXRole", "AXCell"}}}}}};
  scene(oneAppScene({"c0", "c1"}, elements));
  struct Case {
    json maxDepth, maxNodes;
    int visited;
    bool truncated;
  };
  // 0: only the root, which has children; 3: exactly the tree, yet the last one entered has no
  // budget left for children; 4: the whole tree with room to spare.
  std::vector<Case> cases = {{0, nullptr, 1, true}, {nullptr, 3, 3, true}, {nullptr, 4, 3, false},
                             {nullptr, 1, 1, true}, {1, nullptr, 3, false}, {-5, 1e300, 1, true}};
  for (const auto& c : cases) {
    json r = {{"operation", "press"}, {"query", {{"role", "button"}}}};
    if (!c.maxDepth.is_null()) r["maxDepth"] = c.maxDepth;
    if (!c.maxNodes.is_null()) r["maxNodes"] = c.maxNodes;
    auto a = act(r);
    ASSERT_EQ(a["error"]["code"], "element_not_found") << a;
    EXPECT_EQ(a["error"]["message"],
              "No accessible element matched the requested target with enough confidence.");
    EXPECT_EQ(a["error"]["details"]["visitedNodes"], c.visited) << r;
    EXPECT_EQ(a["error"]["details"]["truncated"], c.truncated) << r;
    EXPECT_EQ(a["error"]["details"]["candidates"], json::array());
    EXPECT_EQ(a["error"]["details"]["minimumScore"], 430);
  }
  // maxNodes 1 on a root without children still reports truncated.
  scene(oneAppScene());
  auto a = act({{"operation", "press"}, {"maxNodes", 1}, {"query", {{"role", "button"}}}});
  EXPECT_EQ(a["error"]["details"]["visitedNodes"], 1);
  EXPECT_EQ(a["error"]["details"]["truncated"], true);
}

TEST_F(ActionTest, ASharedChildIsScoredOnceButCountedTwice) {
  json elements = {{"g1", {{"attributes", {{"AXRole", "AXGroup"}}}, {"children", {"ok"}}}},
                   {"g2", {{"attributes", {{"AXRole", "AXGroup"}}}, {"children", {"ok"}}}},
                   {"ok", button("OK")}};
  scene(oneAppScene({"g1", "g2"}, elements));
  auto a = act({{"operation", "press"}, {"query", {{"target", "OK"}}}});
  ASSERT_TRUE(a["ok"]) << a;
  EXPECT_EQ(a["data"]["candidates"].size(), 1u);
  EXPECT_EQ(a["data"]["resolution"], json({{"visitedNodes", 5}, {"truncated", false}}));
  EXPECT_EQ(a["data"]["target"]["path"], json({0, 0}));
}

TEST_F(ActionTest, AmbiguityAndTheFirstMatchOrder) {
  json elements = {{"g", {{"attributes", {{"AXRole", "AXGroup"}}}, {"children", {"deep"}}}},
                   {"deep", button("OK")},
                   {"b1", button("OK")},
                   {"b2", button("OK")}};
  scene(oneAppScene({"g", "b1", "b2"}, elements));
  auto a = act({{"operation", "press"}, {"query", {{"target", "OK"}}}});
  ASSERT_EQ(a["error"]["code"], "ambiguous_target") << a;
  EXPECT_EQ(a["error"]["message"], "Multiple accessibility elements matched with the same confidence.");
  EXPECT_EQ(a["error"]["details"]["hint"],
            "Add a role, identifier, title, or more specific alias; or set allowAmbiguous when "
            "deterministic first-match behavior is acceptable.");
  EXPECT_EQ(a["error"]["details"]["candidates"].size(), 3u);
  // Shallower first, then the smaller path.
  a = act({{"operation", "press"}, {"allowAmbiguous", true}, {"candidateLimit", 2},
           {"query", {{"target", "OK"}}}});
  ASSERT_TRUE(a["ok"]) << a;
  EXPECT_EQ(a["data"]["target"]["path"], json({1}));
  EXPECT_EQ(a["data"]["candidates"].size(), 2u);
  EXPECT_EQ(a["data"]["candidates"][1]["path"], json({2}));
  EXPECT_EQ(log(), json::parse(R"([{"event":"action","element":"b1","action":"AXPress"}])"));
  // A more specific description settles it.
  a = act({{"operation", "press"}, {"maxDepth", 1}, {"query", {{"target", "OK"}, {"role", "button"}}},
           {"allowAmbiguous", false}});
  EXPECT_EQ(a["error"]["code"], "ambiguous_target");
}

TEST_F(ActionTest, NotFoundListsTheCandidatesBelowTheMinimum) {
  json elements = {{"b", button("Settings")}};
  scene(oneAppScene({"b"}, elements));
  auto a = act({{"operation", "press"}, {"query", {{"target", "setings"}, {"minimumScore", 700}}}});
  ASSERT_EQ(a["error"]["code"], "element_not_found") << a;
  const json& d = a["error"]["details"];
  EXPECT_EQ(d["minimumScore"], 700);
  ASSERT_EQ(d["candidates"].size(), 1u);
  EXPECT_EQ(d["candidates"][0]["score"], 32 + 561 + 55);
  EXPECT_EQ(d["candidates"][0]["matchKind"], "fuzzy");
  EXPECT_EQ(d["candidates"][0]["matchedText"], "Settings");
  EXPECT_TRUE(act({{"operation", "press"}, {"query", {{"target", "setings"}}}})["ok"]);
}

// ---- targets by path and by focus ----

TEST_F(ActionTest, PathTargetsAndStaleReferences) {
  json elements = {{"b", button("OK", {{"attributes", frame(10, 10, 80, 20)}})}};
  scene(oneAppScene({"b"}, elements));
  auto inspected = ask({{"id", 0}, {"command", "inspect"}});
  std::string rootId = inspected["data"]["tree"]["elementId"];
  std::string buttonId = inspected["data"]["tree"]["children"][0]["elementId"];

  auto a = act({{"operation", "press"}, {"query", {{"elementId", buttonId}}}});
  ASSERT_TRUE(a["ok"]) << a;
  EXPECT_EQ(a["data"]["target"]["score"], 2000);
  EXPECT_EQ(a["data"]["target"]["matchKind"], "field_constraint");
  EXPECT_EQ(a["data"]["target"]["matchedField"], "path");
  EXPECT_EQ(a["data"]["target"]["matchedText"], "0");
  EXPECT_EQ(a["data"]["resolution"], json({{"visitedNodes", 2}, {"truncated", false}}));

  // The root by "path:root#..." with its fingerprint; a press it cannot take falls back to a
  // click that needs a frame, which the window lacks.
  a = act({{"operation", "focus"}, {"query", {{"elementId", rootId}}}});
  EXPECT_EQ(a["error"]["code"], "action_failed") << a;
  EXPECT_EQ(a["error"]["details"]["native"]["code"], "native_action_failed");

  struct Case {
    json query;
    const char* message;
  };
  const char* missing = "The accessibility element path no longer exists in the active UI tree.";
  const char* identity = "The element at this path no longer has the identity captured during inspection.";
  const char* attributes = "The element at this path no longer matches its identifying attributes.";
  std::vector<Case> cases = {
      {{{"path", {3}}}, missing},
      {{{"path", {0, 0}}}, missing},
      {{{"path", {1e300}}}, missing},
      {{{"elementId", "path:9223372036854775807"}}, missing},
      {{{"elementId", "path:0#ab12"}}, identity},
      {{{"path", {0}}, {"target", "Cancel"}}, attributes},
      {{{"path", {0}}, {"role", "textfield"}}, attributes},
  };
  for (const auto& c : cases) {
    a = act({{"operation", "press"}, {"query", c.query}});
    EXPECT_EQ(a["error"]["code"], "stale_reference") << c.query;
    EXPECT_EQ(a["error"]["message"], c.message) << c.query;
  }
  a = act({{"operation", "press"}, {"query", {{"path", {1e300}}}}});
  EXPECT_EQ(a["error"]["details"], json::parse(R"({"path":[9223372036854775807],
      "elementId":"path:9223372036854775807"})"));
  a = act({{"operation", "press"}, {"query", {{"elementId", "path:0#ab12"}}}});
  EXPECT_EQ(a["error"]["details"]["expectedFingerprint"], "ab12");
  EXPECT_EQ(a["error"]["details"]["observedFingerprint"], buttonId.substr(buttonId.find('#') + 1));
  EXPECT_EQ(a["error"]["details"]["observed"]["depth"], 1);
  // A path that still matches its description scores normally.
  a = act({{"operation", "press"}, {"query", {{"path", {0}}, {"target", "ok"}}}});
  EXPECT_EQ(a["data"]["target"]["score"], 32 + 960 + 55);
}

TEST_F(ActionTest, ScrollWithoutQueryActsNearTheFocusedElement) {
  json elements = {{"f", {{"attributes", {{"AXRole", "AXTextArea"}, {"AXTitle", "Notes"}}}}}};
  json s = oneAppScene({"f"}, elements);
  s["elements"]["app"]["attributes"]["AXFocusedUIElement"] = {{"element", "f"}};
  scene(s);
  auto a = act({{"operation", "scroll"}, {"direction", "UP"}, {"amount", 2.4}});
  ASSERT_TRUE(a["ok"]) << a;
  EXPECT_EQ(a["data"]["target"]["matchedField"], "focused");
  EXPECT_EQ(a["data"]["target"]["matchedText"], "Notes");
  EXPECT_EQ(a["data"]["resolution"], json({{"visitedNodes", 1}, {"truncated", false}}));
  EXPECT_EQ(a["data"]["action"]["method"], "CGEventScrollWheel");
  EXPECT_EQ(a["data"]["action"]["details"], json({{"direction", "up"}, {"amount", 2.4}}));
  EXPECT_EQ(a["data"]["action"]["nativeFailure"]["code"], "native_action_unavailable");
  EXPECT_EQ(a["data"]["verification"]["reason"],
            "CGEvent scrolling does not expose a synchronous postcondition.");
  EXPECT_EQ(log(), json::parse(R"([{"event":"input","type":22,"kind":"scroll","wheel1":2,
      "wheel2":0,"units":"line"}])"));
  // The clamp of the request's amount reaches the fallback: 250 is 100 lines.
  a = act({{"operation", "scroll"}, {"direction", "right"}, {"amount", 250}});
  EXPECT_EQ(a["data"]["action"]["details"]["amount"], 100);
  EXPECT_EQ(log()[0]["wheel2"], -100);
  // Without a focused element there is nothing to act on.
  scene(oneAppScene({"f"}, elements));
  EXPECT_EQ(act({{"operation", "scroll"}})["error"]["message"],
            "action.query must include target, alias, role, or a named field.");
}

// ---- the request and its failures ----

TEST_F(ActionTest, RequestChecksAndTimingKeys) {
  json elements = {{"b", button("OK")}, {"off", button("Off", {{"attributes", {{"AXEnabled", false}}}})}};
  scene(oneAppScene({"b", "off"}, elements));
  const std::vector<std::string> all = {"actionMs", "contextMs", "operationMs", "resolveMs",
                                        "totalMs", "verifyMs"};
  auto keys = [](const json& a) {
    std::vector<std::string> k;
    for (const auto& [key, value] : a["timings"].items()) k.push_back(key);
    return k;
  };
  struct Case {
    json request;
    const char* code;
    const char* message;
    std::vector<std::string> timings;
  };
  const json ok = {{"target", "OK"}};
  std::vector<Case> cases = {
      {{{"operation", "Press"}}, "unsupported_operation",
       "Expected operation to be focus, press, setValue, or scroll.", {"totalMs"}},
      {json::object(), "unsupported_operation",
       "Expected operation to be focus, press, setValue, or scroll.", {"totalMs"}},
      {{{"operation", "press"}}, "invalid_request",
       "action.query must include target, alias, role, or a named field.", {"contextMs", "totalMs"}},
      {{{"operation", "press"}, {"query", "OK"}}, "invalid_request",
       "action.query must include target, alias, role, or a named field.", {"contextMs", "totalMs"}},
      {{{"operation", "setValue"}, {"query", {{"target", "Off"}}}}, "action_failed",
       "The matched accessibility element is disabled.", {"contextMs", "resolveMs", "totalMs"}},
      {{{"operation", "setValue"}, {"value", 42}, {"query", ok}}, "invalid_request",
       "setValue requires request.value to be a string.", {"contextMs", "resolveMs", "totalMs"}},
      {{{"operation", "scroll"}, {"direction", "sideways"}, {"query", ok}}, "invalid_request",
       "scroll direction must be up, down, left, or right.", {"contextMs", "resolveMs", "totalMs"}},
      {{{"operation", "press"}, {"applicationPid", 1e300}, {"query", ok}}, "application_unavailable",
       nullptr, {"totalMs"}},
      {{{"operation", "press"}, {"applicationPid", 999}, {"query", ok}}, "application_unavailable",
       nullptr, {"totalMs"}},
      {{{"operation", "press"}, {"direction", "sideways"}, {"query", ok}}, nullptr, nullptr, all},
      {{{"operation", "press"}, {"applicationPid", 101.7}, {"query", ok}}, nullptr, nullptr, all},
  };
  for (const auto& c : cases) {
    auto a = act(c.request);
    if (c.code) {
      EXPECT_EQ(a["error"]["code"], c.code) << c.request << a;
      if (c.message) {
        EXPECT_EQ(a["error"]["message"], c.message) << c.request;
      }
    } else {
      EXPECT_TRUE(a["ok"]) << c.request << a;
    }
    EXPECT_EQ(keys(a), c.timings) << c.request;
  }
  auto a = act({{"operation", "press"}, {"applicationPid", 1e300}, {"query", ok}});
  EXPECT_EQ(a["error"]["details"]["requestedPid"], INT64_MAX);
  // The disabled target is reported with its candidate JSON.
  a = act({{"operation", "press"}, {"query", {{"target", "Off"}}}, {"minimumScore", 0}});
  EXPECT_EQ(a["error"]["details"]["target"]["title"], "Off");
  // Permission comes first.
  json s = oneAppScene({"b"}, elements);
  s["trusted"] = false;
  scene(s);
  a = act({{"operation", "Press"}});
  EXPECT_EQ(a["error"]["code"], "permission_denied");
  EXPECT_EQ(keys(a), std::vector<std::string>{"totalMs"});
}

// ---- operations ----

TEST_F(ActionTest, PressNativelyByFallbackAndNeither) {
  json elements = {
      {"counter", button("Count", {{"attributes", {{"AXValue", "0"}}},
                                   {"onAction", {{"AXPress", {{{"set", {{"element", "self"},
                                       {"attribute", "AXValue"}, {"value", "1"}}}}}}}}})},
      {"still", button("Still")},
      {"flat", {{"attributes", frame(10, 40, 80, 20)}}},
      {"ghost", {{"attributes", {{"AXRole", "AXButton"}, {"AXTitle", "Ghost"}}}}}};
  elements["flat"]["attributes"]["AXRole"] = "AXButton";
  elements["flat"]["attributes"]["AXTitle"] = "Flat";
  scene(oneAppScene({"counter", "still", "flat", "ghost"}, elements));

  auto a = act({{"operation", "press"}, {"query", {{"target", "Count"}}}});
  EXPECT_EQ(a["data"]["action"], json::parse(R"({"operation":"press","method":"AXPress",
      "native":true,"details":{}})"));
  EXPECT_EQ(a["data"]["verification"], json::parse(R"({"attempted":true,"verified":true,
      "status":"verified_state_change","reason":"An accessibility property changed."})"));

  a = act({{"operation", "press"}, {"query", {{"target", "Still"}}}});
  EXPECT_EQ(a["data"]["verification"]["status"], "accepted_unobservable");
  EXPECT_EQ(a["data"]["verification"]["verified"], false);
  EXPECT_EQ(a["data"]["verification"]["reason"],
            "AXPress succeeded but this control exposes no synchronous postcondition.");

  a = act({{"operation", "press"}, {"query", {{"target", "Flat"}}}});
  ASSERT_TRUE(a["ok"]) << a;
  EXPECT_EQ(a["data"]["action"]["method"], "CGEventMouseClick");
  EXPECT_EQ(a["data"]["action"]["native"], false);
  EXPECT_EQ(a["data"]["action"]["details"], json({{"x", 50}, {"y", 50}}));
  EXPECT_EQ(a["data"]["action"]["nativeFailure"], json::parse(R"({"code":"native_action_failed",
      "message":"macOS could not press the selected accessibility element.",
      "details":{"axError":"action_unsupported","action":"AXPress"}})"));
  EXPECT_EQ(log(), json::parse(R"([
      {"event":"input","type":1,"kind":"mouse","x":50.0,"y":50.0,"button":0},
      {"event":"input","type":2,"kind":"mouse","x":50.0,"y":50.0,"button":0}])"));

  a = act({{"operation", "press"}, {"allowFallback", false}, {"query", {{"target", "Flat"}}}});
  EXPECT_EQ(a["error"], json::parse(R"({"code":"native_action_failed",
      "message":"macOS could not press the selected accessibility element.",
      "details":{"axError":"action_unsupported","action":"AXPress"}})"));
  EXPECT_EQ(log(), json::array());

  a = act({{"operation", "press"}, {"query", {{"target", "Ghost"}}}});
  EXPECT_EQ(a["error"]["code"], "action_failed");
  EXPECT_EQ(a["error"]["message"], "Both native accessibility and input fallback failed.");
  EXPECT_EQ(a["error"]["details"]["fallback"], json::parse(R"({"code":"fallback_unavailable",
      "message":"The selected element has no clickable bounds for mouse fallback."})"));
  EXPECT_EQ(a["error"]["details"]["native"]["code"], "native_action_failed");

  a = act({{"operation", "press"}, {"verify", false}, {"query", {{"target", "Count"}}}});
  EXPECT_EQ(a["data"]["verification"], json::parse(R"({"attempted":false,"verified":false,
      "status":"disabled"})"));
}

TEST_F(ActionTest, FocusNativelyAndByFallback) {
  json elements = {
      {"field", {{"attributes", {{"AXRole", "AXTextField"}, {"AXTitle", "Name"}, {"AXFocused", false}}},
                 {"settable", {"AXFocused"}}}},
      {"label", {{"attributes", frame(10, 40, 80, 20)}}}};
  elements["label"]["attributes"]["AXRole"] = "AXStaticText";
  elements["label"]["attributes"]["AXTitle"] = "Caption";
  scene(oneAppScene({"field", "label"}, elements));
  auto a = act({{"operation", "focus"}, {"query", {{"target", "Name"}}}});
  EXPECT_EQ(a["data"]["target"]["score"], 32 + 1000 + 45);
  EXPECT_EQ(a["data"]["action"]["method"], "AXFocused");
  EXPECT_EQ(a["data"]["verification"], json::parse(R"({"attempted":true,"verified":true,
      "status":"verified","focused":true})"));
  a = act({{"operation", "focus"}, {"query", {{"target", "Caption"}}}});
  EXPECT_EQ(a["data"]["action"]["method"], "CGEventMouseClick");
  EXPECT_EQ(a["data"]["action"]["nativeFailure"]["details"],
            json({{"axError", "attribute_unsupported"}, {"attribute", "AXFocused"}}));
  EXPECT_EQ(a["data"]["verification"], json::parse(R"({"attempted":true,"verified":false,
      "status":"not_observed"})"));
}

TEST_F(ActionTest, SetValueNativelyAndByKeyboard) {
  json elements = {
      {"name", {{"attributes", {{"AXRole", "AXTextField"}, {"AXTitle", "Name"}, {"AXValue", "old"}}},
                {"settable", {"AXValue", "AXFocused"}}}},
      {"locked", {{"attributes", frame(10, 40, 200, 20)}, {"settable", {"AXFocused"}}}},
      {"bare", {{"attributes", {{"AXRole", "AXTextField"}, {"AXTitle", "Bare"}, {"AXValue", "v"},
                                {"AXFocused", false}}}}},
      {"typed", {{"attributes", {{"AXRole", "AXTextField"}, {"AXTitle", "Typed"}, {"AXValue", "v"},
                                 {"AXFocused", true}}}}}};
  elements["locked"]["attributes"].merge_patch({{"AXRole", "AXTextField"}, {"AXTitle", "Locked"},
                                                {"AXValue", "v"}});
  json s = oneAppScene({"name", "locked", "bare", "typed"}, elements);
  scene(s);

  auto a = act({{"operation", "setValue"}, {"value", "Ada"}, {"query", {{"target", "Name"}}}});
  EXPECT_EQ(a["data"]["action"], json::parse(R"({"operation":"setValue","method":"AXValue",
      "native":true,"details":{"focusAxError":"success"}})"));
  EXPECT_EQ(a["data"]["verification"], json::parse(R"({"attempted":true,"verified":true,
      "status":"verified","observedValue":"Ada"})"));
  EXPECT_EQ(element("name")["attributes"]["AXValue"], "Ada");

  // Not settable: a click on the frame focuses it, then select-all and typing replace the text.
  a = act({{"operation", "setValue"}, {"value", "Grace"}, {"query", {{"target", "Locked"}}}});
  ASSERT_TRUE(a["ok"]) << a;
  EXPECT_EQ(a["data"]["action"]["method"], "CGEventKeyboardText");
  EXPECT_EQ(a["data"]["action"]["nativeFailure"]["details"]["attribute"], "AXValue");
  EXPECT_EQ(a["data"]["verification"]["status"], "verified");
  EXPECT_EQ(element("locked")["attributes"]["AXValue"], "Grace");
  json events = json::array();
  for (const auto& e : log())
    if (e["event"] == "input") events.push_back(e.value("kind", "") + ":" + std::to_string(e.value("flags", 0)) +
                                                ":" + e.value("text", ""));
  EXPECT_EQ(events, json({"mouse:0:", "mouse:0:", "keyDown:1048576:", "keyUp:1048576:",
                          "keyDown:0:Grace", "keyUp:0:Grace"}));

  // Without a frame and without the focus, nothing is typed anywhere.
  a = act({{"operation", "setValue"}, {"value", "x"}, {"query", {{"target", "Bare"}}}});
  EXPECT_EQ(a["error"]["code"], "action_failed");
  EXPECT_EQ(a["error"]["details"]["fallback"]["code"], "fallback_unavailable");
  EXPECT_EQ(a["error"]["details"]["fallback"]["message"],
            "The selected element has no clickable bounds for mouse fallback.");
  for (const auto& e : log()) EXPECT_NE(e["event"], "input") << e;

  // Without a frame but with the focus, the keyboard goes to it; the empty text only selects all.
  s["elements"]["app"]["attributes"]["AXFocusedUIElement"] = {{"element", "typed"}};
  scene(s);
  a = act({{"operation", "setValue"}, {"value", ""}, {"query", {{"target", "Typed"}}}});
  ASSERT_TRUE(a["ok"]) << a;
  EXPECT_EQ(a["data"]["action"]["method"], "CGEventKeyboardText");
  EXPECT_EQ(a["data"]["verification"]["status"], "not_observed");
  EXPECT_EQ(a["data"]["verification"]["observedValue"], "v");
  int keys = 0;
  for (const auto& e : log()) keys += e.value("kind", "") == "keyDown" || e.value("kind", "") == "keyUp";
  EXPECT_EQ(keys, 2);
}

// ---- scrolling ----

json scrollScene(const json& bar, const json& extra = json::object()) {
  json elements = {{"area", {{"attributes", {{"AXRole", "AXScrollArea"}, {"AXTitle", "Area"},
                                              {"AXVerticalScrollBar", {{"element", "vbar"}}}}},
                             {"children", {"list"}}}},
                   {"list", {{"attributes", {{"AXRole", "AXList"}, {"AXTitle", "Rows"}}}}},
                   {"vbar", bar}};
  elements.merge_patch(extra);
  return oneAppScene({"area"}, elements);
}

TEST_F(ActionTest, ScrollActionRepetitions) {
  json bar = {{"attributes", {{"AXRole", "AXScrollBar"}, {"AXValue", 0.5}}},
              {"actions", {"AXIncrement", "AXDecrement"}}};
  scene(scrollScene(bar));
  struct Case {
    double amount;
    const char* direction;
    int repetitions;
  };
  const Case cases[] = {{0.1, "down", 1}, {2.5, "down", 3}, {100, "up", 20}, {1.49, "right", 1}};
  for (const auto& c : cases) {
    auto a = act({{"operation", "scroll"}, {"amount", c.amount}, {"direction", c.direction},
                  {"query", {{"target", "Rows"}}}});
    ASSERT_TRUE(a["ok"]) << a;
    std::string action = std::string(c.direction) == "up" ? "AXDecrement" : "AXIncrement";
    if (std::string(c.direction) == "right") {
      // The walk asks for the horizontal bar; the list has no scroll-bar child.
      EXPECT_EQ(a["data"]["action"]["method"], "CGEventScrollWheel");
      continue;
    }
    EXPECT_EQ(a["data"]["action"]["method"], action);
    EXPECT_EQ(a["data"]["action"]["details"],
              json({{"repetitions", c.repetitions}, {"previousValue", 0.5}, {"value", 0.5}}));
    // The value does not move, so the verification reports the boundary.
    EXPECT_EQ(a["data"]["verification"]["status"], "at_boundary");
    int performed = 0;
    for (const auto& e : log()) performed += e["event"] == "action" && e["action"] == action;
    EXPECT_EQ(performed, c.repetitions);
  }
  // A rejected repetition ends the scroll.
  bar["errors"] = {{"AXValue", -25212}};
  bar["actions"] = {"AXIncrement"};
  scene(scrollScene(bar));
  auto a = act({{"operation", "scroll"}, {"query", {{"target", "Rows"}}}});
  EXPECT_EQ(a["data"]["action"]["details"], json({{"repetitions", 3}}));
  EXPECT_EQ(a["data"]["verification"]["reason"],
            "The native scroll action was accepted but exposed no synchronous value change.");
}

TEST_F(ActionTest, ScrollValueSteppingTable) {
  struct Case {
    double value, minimum, maximum, amount;
    const char* direction;
    double expected;
    const char* status;
  };
  const Case cases[] = {
      {0.5, 0, 1, 3, "down", 0.74, "verified"},
      {0.1, 0, 1, 3, "up", 0, "verified"},            // clamped at the minimum
      {1, 0, 1, 3, "down", 1, "at_boundary"},
      {0.5, 0, 1, 0.5, "down", 0.58, "verified"},     // a fraction of 0.08 up to an amount of 1
      {0, 0, 200, 10, "down", 160, "verified"},       // at most 80 %
      {5, 5, 5, 3, "up", 5, "at_boundary"},           // no span: the floor
  };
  for (const auto& c : cases) {
    json bar = {{"attributes", {{"AXRole", "AXScrollBar"}, {"AXValue", c.value},
                                {"AXMinValue", c.minimum}, {"AXMaxValue", c.maximum}}},
                {"settable", {"AXValue"}}};
    scene(scrollScene(bar));
    auto a = act({{"operation", "scroll"}, {"amount", c.amount}, {"direction", c.direction},
                  {"query", {{"target", "Rows"}}}});
    ASSERT_TRUE(a["ok"]) << a;
    EXPECT_EQ(a["data"]["action"]["method"], "AXValue");
    EXPECT_DOUBLE_EQ(a["data"]["action"]["details"]["previousValue"].get<double>(), c.value);
    EXPECT_NEAR(a["data"]["action"]["details"]["value"].get<double>(), c.expected, 1e-9) << c.value;
    EXPECT_EQ(a["data"]["verification"]["status"], c.status) << c.value;
  }
  // A bar that cannot be set is not adjustable, and says so without a fallback.
  json fixed = {{"attributes", {{"AXRole", "AXScrollBar"}, {"AXValue", 0.5}}}};
  scene(scrollScene(fixed));
  auto a = act({{"operation", "scroll"}, {"allowFallback", false}, {"query", {{"target", "Rows"}}}});
  EXPECT_EQ(a["error"], json({{"code", "native_action_unavailable"},
                              {"message", "The accessible scrollbar is not adjustable."}}));
}

TEST_F(ActionTest, ScrollBarSearchOrientation) {
  json bar = {{"attributes", {{"AXRole", "AXScrollBar"}, {"AXValue", 0.5}}},
              {"settable", {"AXValue"}}};
  json hbar = {{"hbar", {{"attributes", {{"AXRole", "AXScrollBar"}, {"AXValue", 0.2}}},
                         {"settable", {"AXValue"}}}}};
  scene(scrollScene(bar));
  // From the list: its ancestor offers only the vertical bar.
  auto a = act({{"operation", "scroll"}, {"direction", "left"}, {"allowFallback", false},
                {"query", {{"target", "Rows"}}}});
  EXPECT_EQ(a["error"], json({{"code", "native_action_unavailable"},
                              {"message", "No accessible scrollbar was exposed for the selected element."}}));
  a = act({{"operation", "scroll"}, {"direction", "down"}, {"query", {{"target", "Rows"}}}});
  EXPECT_EQ(a["data"]["action"]["details"]["previousValue"], 0.5);
  // The child search takes a scroll bar of either orientation.
  json s = scrollScene(bar, hbar);
  s["elements"]["area"]["children"] = {"list", "hbar"};
  s["elements"]["area"]["attributes"].erase("AXVerticalScrollBar");
  scene(s);
  a = act({{"operation", "scroll"}, {"direction", "down"}, {"query", {{"target", "Area"}}}});
  EXPECT_EQ(a["data"]["action"]["details"]["previousValue"], 0.2);
  EXPECT_EQ(a["data"]["target"]["score"], 32 + 1000 + 45);
}

}  // namespace
}  // namespace orvek::testing
