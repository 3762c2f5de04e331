// "setWindowFrame", "raiseUrlHandlerWindow" and "activateApplication" through the built helper
// against scenes: answers, the scene's state and its log of sets, actions and activations.
#include "accessibility-helper/tests/HelperProcess.h"

namespace orvek::testing {
namespace {

using nlohmann::json;

// Tests here follow one pattern: load a scene, send a request, then compare both the answer and
// the scene's state afterwards. The state shows what was really changed, which the answer alone
// cannot prove.
class WindowCommandsTest : public HelperTest {
 protected:
  // The log entries of one kind ("set", "action", "activate", "unhide", ...).
  json logOf(const std::string& event) {
    // Entries keep the order in which they were logged. With no match the result is an empty
    // array, not null, so tests compare it with json::array().
    json out = json::array(), st = state();
    for (const auto& e : st["log"])
      if (e["event"] == event) out.push_back(e);
    return out;
  }
};

// Application 101 with windows w0, w1, ... titled as given; each can be moved, sized and
// minimised. `extra` adds attributes or keys to a window by id.
json frameScene(const std::vector<std::string>& titles, const json& extra = json::object()) {
  json s = oneAppScene();
  json windows = json::array();
  for (std::size_t i = 0; i < titles.size(); ++i) {
    std::string id = "w" + std::to_string(i);
    // Windows start at 0,0 with a size of 400x300. The default request asks for 10,20 and 640x480,
    // so a window that was not touched cannot pass for a moved one.
    json w = {{"attributes",
               {{"AXRole", "AXWindow"}, {"AXTitle", titles[i]}, {"AXPosition", {{"point", {0, 0}}}},
                {"AXSize", {{"size", {400, 300}}}}, {"AXMinimized", false}, {"AXFullScreen", false}}},
              {"settable", {"AXPosition", "AXSize", "AXMinimized"}}};
    if (extra.contains(id)) {
      for (const auto& [k, v] : extra[id].items()) {
        // Attributes are merged one by one, so a test can change AXMinimized and keep the title
        // and frame. Other keys are replaced whole: a "settable" holding AXPosition alone takes
        // away the right to set the size and AXMinimized.
        if (k == "attributes") {
          for (const auto& [a, value] : v.items()) w["attributes"][a] = value;
        } else {
          w[k] = v;
        }
      }
    }
    s["elements"][id] = w;
    windows.push_back({{"element", id}});
  }
  // The order of this list is what a request's windowIndex counts, so w0 is index 0.
  s["elements"]["app"]["attributes"]["AXWindows"] = windows;
  return s;
}

// A complete, valid request with changes laid over it. The text "<absent>" removes a key, which
// lets a table row test a missing field without writing out the whole request.
json frameRequest(const json& extra) {
  json r = {{"id", 1}, {"command", "setWindowFrame"}, {"applicationPid", 101},
            {"x", 10}, {"y", 20}, {"width", 640}, {"height", 480}};
  for (const auto& [k, v] : extra.items()) {
    if (v.is_string() && v == "<absent>") r.erase(k);
    else r[k] = v;
  }
  return r;
}

TEST_F(WindowCommandsTest, SetWindowFrameTable) {
  // One request against a fresh scene. An empty `moved` makes the row a failure and `expected` is
  // then compared with the error; otherwise it is compared with the data.
  struct Case {
    std::string what;
    std::vector<std::string> titles;
    // Rows pass {} here, which becomes a JSON null. That is harmless because contains() is false
    // for null and items() has nothing to walk, so the default scene and request are used.
    json extraWindows, request;
    std::string moved;  // window id expected to carry the new frame, or "" for a failure
    json expected;      // the answer's data (success) or error (failure)
  };
  const json bounds10 = {{"x", 10.0}, {"y", 20.0}, {"width", 640.0}, {"height", 480.0}};
  const std::vector<std::string> three = {"Main", "Second", "Third"};
  // Sizes are held between 100 and 100000, and an index past the end selects the last window. A
  // title outranks the index, and the answer repeats the index asked for: "Second" moves w1 but
  // reports 2. Two windows with one title are an error, which the index does not settle. When the
  // position is refused the size is still tried, so the details report both results. A process
  // identifier has to be a number: 4294967397 is 2^32 + 101, and cutting it to 32 bits would hit
  // application 101.
  std::vector<Case> cases = {
      {"plain", three, {}, {}, "w0", {{"applicationPid", 101}, {"windowIndex", 0}, {"bounds", bounds10}}},
      {"width 50 becomes 100, height 1e9 the upper bound", three, {}, {{"width", 50}, {"height", 1e9}}, "w0",
       {{"applicationPid", 101}, {"windowIndex", 0},
        {"bounds", {{"x", 10.0}, {"y", 20.0}, {"width", 100.0}, {"height", 100000.0}}}}},
      {"x as the string 12.5", three, {}, {{"x", "12.5"}}, "w0",
       {{"applicationPid", 101}, {"windowIndex", 0},
        {"bounds", {{"x", 12.5}, {"y", 20.0}, {"width", 640.0}, {"height", 480.0}}}}},
      {"missing y", three, {}, {{"y", "<absent>"}}, "",
       {{"code", "invalid_request"}, {"message", "A finite window position and size are required."}}},
      {"y not a number", three, {}, {{"y", "twenty"}}, "",
       {{"code", "invalid_request"}, {"message", "A finite window position and size are required."}}},
      {"index 9 of 3 is the third", three, {}, {{"windowIndex", 9}}, "w2",
       {{"applicationPid", 101}, {"windowIndex", 2}, {"bounds", bounds10}}},
      {"title beats index", three, {}, {{"windowTitle", "Second"}, {"windowIndex", 2}}, "w1",
       {{"applicationPid", 101}, {"windowIndex", 2}, {"bounds", bounds10}}},
      {"a title matching two", {"Twin", "Twin", "Other"}, {}, {{"windowTitle", "Twin"}, {"windowIndex", 1}}, "",
       {{"code", "window_unavailable"}, {"message", "The saved workflow window could not be found."}}},
      {"request title trimmed", {"Main", "Spaced"}, {}, {{"windowTitle", "  Spaced\n"}}, "w1",
       {{"applicationPid", 101}, {"windowIndex", 0}, {"bounds", bounds10}}},
      {"window titles are not trimmed", {"Main", " Spaced "}, {}, {{"windowTitle", "Spaced"}}, "",
       {{"code", "window_unavailable"}, {"message", "The saved workflow window could not be found."}}},
      {"spaces only select the one empty title", {"Main", ""}, {}, {{"windowTitle", "   "}}, "w1",
       {{"applicationPid", 101}, {"windowIndex", 0}, {"bounds", bounds10}}},
      {"spaces only without an empty title", three, {}, {{"windowTitle", "   "}}, "",
       {{"code", "window_unavailable"}, {"message", "The saved workflow window could not be found."}}},
      {"no windows", {}, {}, {}, "",
       {{"code", "window_unavailable"}, {"message", "The saved workflow window could not be found."}}},
      {"full screen", three, {{"w0", {{"attributes", {{"AXFullScreen", true}}}}}}, {}, "",
       {{"code", "window_fullscreen"}, {"message", "Full-screen windows cannot be positioned reliably."}}},
      {"position refused", three, {{"w0", {{"errors", {{"AXPosition", -25204}}}}}}, {}, "",
       {{"code", "action_failed"}, {"message", "macOS did not allow this window to be moved or resized."},
        {"details", {{"positionError", "cannot_complete"}, {"sizeError", "success"}}}}},
      {"size not settable", three, {{"w0", {{"settable", {"AXPosition"}}}}}, {}, "",
       {{"code", "action_failed"}, {"message", "macOS did not allow this window to be moved or resized."},
        {"details", {{"positionError", "success"}, {"sizeError", "attribute_unsupported"}}}}},
      {"frame unreadable afterwards", three,
       {{"w0", {{"onSet", {{"AXSize", {{{"set", {{"element", "self"}, {"attribute", "AXSize"}, {"value", "?"}}}}}}}}}}},
       {}, "",
       {{"code", "verification_failed"}, {"message", "The restored window frame could not be verified."}}},
      {"not running", three, {}, {{"applicationPid", 999}}, "",
       {{"code", "application_unavailable"}, {"message", "The workflow application is no longer running."}}},
      {"2^32 + 101 saturates, never wraps to 101", three, {}, {{"applicationPid", 4294967397.0}}, "",
       {{"code", "application_unavailable"}, {"message", "The workflow application is no longer running."}}},
      {"a string is not a process identifier", three, {}, {{"applicationPid", "101"}}, "",
       {{"code", "application_unavailable"}, {"message", "The workflow application is no longer running."}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The scene is loaded again for every row, so a frame set by one row cannot help the next.
    scene(frameScene(c.titles, c.extraWindows));
    json a = ask(frameRequest(c.request));
    if (c.moved.empty()) {
      EXPECT_EQ(a["ok"], false);
      EXPECT_EQ(a["error"], c.expected);
      // The command's own timing key belongs to success, so its absence is part of the failure
      // answer.
      EXPECT_FALSE(a["timings"].contains("setWindowFrameMs"));
    } else {
      EXPECT_EQ(a["ok"], true) << a.dump();
      EXPECT_EQ(a["data"], c.expected);
      EXPECT_TRUE(a["timings"].contains("setWindowFrameMs"));
      json b = c.expected["bounds"];
      // The frame is read from the scene itself. For the row asking for width 50 this shows that
      // the window was given 100, and not just that the answer says so.
      auto attrs = state()["elements"][c.moved]["attributes"];
      EXPECT_EQ(attrs["AXPosition"], json({{"point", {b["x"], b["y"]}}}));
      EXPECT_EQ(attrs["AXSize"], json({{"size", {b["width"], b["height"]}}}));
    }
    // A failure before the window is chosen touches no window.
    if (c.expected.value("message", "") == "A finite window position and size are required.") {
      // The log would show a write even if the value had been put back later, so an empty one
      // proves that the window was left alone.
      EXPECT_EQ(logOf("set"), json::array());
    }
  }
}

TEST_F(WindowCommandsTest, MinimisedWindowRoundTrip) {
  scene(frameScene({"Main"}, {{"w0", {{"attributes", {{"AXMinimized", true}}}}}}));
  json a = ask(frameRequest({{"minimized", true}}));
  ASSERT_EQ(a["ok"], true) << a.dump();
  // Keeps just the attribute and value of each write, so the comparison is about which writes were
  // made and in what order.
  json sets = json::array();
  for (const auto& e : logOf("set")) sets.push_back({e["attribute"], e["value"]});
  // The window is first restored, then sized, then positioned, and minimised again at the end. The
  // order is part of the expectation.
  EXPECT_EQ(sets, json::parse(R"([["AXMinimized",false],["AXSize",{"size":[640.0,480.0]}],
                                  ["AXPosition",{"point":[10.0,20.0]}],["AXMinimized",true]])"));
  EXPECT_EQ(state()["elements"]["w0"]["attributes"]["AXMinimized"], true);

  // Without "minimized" the restored window stays restored, also when a later step fails.
  scene(frameScene({"Main"}, {{"w0", {{"attributes", {{"AXMinimized", true}}}, {"errors", {{"AXSize", -25200}}}}}}));
  a = ask(frameRequest({{"minimized", true}}));
  EXPECT_EQ(a["error"]["code"], "action_failed");
  // The request still asks for a minimised window, but the refused size ends the command before
  // that last step. The window therefore stays restored.
  EXPECT_EQ(state()["elements"]["w0"]["attributes"]["AXMinimized"], false);
}

TEST_F(WindowCommandsTest, GatedCommandsNeedPermissionAndActivationDoesNot) {
  json s = frameScene({"Main"});
  // Without trust, the two commands that work on windows must be refused, while activating an
  // application still succeeds.
  s["trusted"] = false;
  scene(s);
  EXPECT_EQ(ask(frameRequest({}))["error"]["code"], "permission_denied");
  EXPECT_EQ(ask({{"id", 1}, {"command", "raiseUrlHandlerWindow"}, {"externalUrl", "mailto:a@b.example"},
                 {"expectedTitle", "x"}})["error"]["code"],
            "permission_denied");
  EXPECT_EQ(ask({{"id", 1}, {"command", "activateApplication"}, {"applicationPid", 101}})["ok"], true);
}

// ---- the e-mail draft ----

// The editor (101) in front; the mail application 201 opens mailto addresses and has the windows
// given (element ids with titles); `later` windows join its window list after 600 ms.
json mailScene(const json& windows, const json& later = json::array()) {
  json s = oneAppScene();
  // The mail application is appended behind the editor, so later tests reach it as
  // s["applications"][1].
  s["applications"].push_back({{"pid", 201}, {"bundleIdentifier", "org.example.Mail"}, {"name", "Mail"},
                               {"path", "/usr/share/applications/org.example.Mail.desktop"},
                               {"schemes", {"mailto"}}, {"element", "mail"}});
  json list = json::array(), all = json::array();
  // Creates the window's element and adds it to the given list. A JSON object is walked in the
  // order of its keys, so the ids decide the window order: "a" comes before "b" however a test
  // writes them.
  auto add = [&](const json& w, json& into) {
    for (const auto& [id, title] : w.items()) {
      s["elements"][id] = {{"pid", 201},
                           {"attributes", {{"AXRole", "AXWindow"}, {"AXTitle", title}, {"AXMinimized", false}}},
                           {"settable", {"AXMinimized", "AXFocused"}},
                           {"actions", {"AXRaise"}}};
      into.push_back({{"element", id}});
    }
  };
  add(windows, list);
  // The second list starts with the early windows, since the scheduled change replaces AXWindows
  // as a whole. With the later ones alone, the inbox would vanish at 600 ms.
  all = list;
  add(later, all);
  // At the start the application lists just the early windows. The elements of the later ones
  // exist already but are not reachable from it.
  s["elements"]["mail"] = {{"attributes", {{"AXRole", "AXApplication"}, {"AXWindows", list}}},
                           {"settable", {"AXFocusedWindow"}}};
  if (!later.empty()) {
    json set = {{"set", {{"element", "mail"}, {"attribute", "AXWindows"}, {"value", all}}}};
    s["schedule"] = json::array({{{"atMs", 600}, {"do", json::array({set})}}});
  }
  return s;
}

// The address carries subject=x, which differs from the expected titles used in the tests. A match
// therefore has to come from expectedTitle and not from the address.
json raiseRequest(const std::string& subject, const std::string& url = "mailto:ann@example.com?subject=x") {
  return {{"id", 1}, {"command", "raiseUrlHandlerWindow"}, {"externalUrl", url}, {"expectedTitle", subject}};
}

TEST_F(WindowCommandsTest, RaisesTheDraftThatAppearsAfter600VirtualMs) {
  scene(mailScene({{"inbox", "Inbox"}}, {{"draft", "Quarterly plan"}}));
  // The spaces around the subject have to be trimmed, or no title would equal it.
  json a = ask(raiseRequest("  Quarterly plan "));
  ASSERT_EQ(a["ok"], true) << a.dump();
  EXPECT_EQ(a["data"], json({{"raised", true}, {"application", "Mail"}, {"bundleIdentifier", "org.example.Mail"}}));
  double ms = a["timings"]["raiseWindowMs"];
  // The draft joins the list at 600 ms and the helper looks again every 50 ms, so it must be found
  // by 650. These are virtual milliseconds and do not depend on the machine's speed.
  EXPECT_GE(ms, 600.0);
  EXPECT_LE(ms, 650.0);
  json actions = logOf("action");
  // A single action means that the inbox, which was there from the start, was not raised while the
  // helper waited.
  ASSERT_EQ(actions.size(), 1u);
  EXPECT_EQ(actions[0]["element"], "draft");
  EXPECT_EQ(actions[0]["action"], "AXRaise");
  EXPECT_EQ(logOf("activate")[0]["pid"], 201);
  EXPECT_EQ(logOf("activate")[0]["options"], 2);
  auto st = state();
  // Raising the window is not enough: the mail application must also end up in front, with the
  // draft as its focused window and element.
  EXPECT_EQ(st["frontmost"], 201);
  EXPECT_EQ(st["elements"]["mail"]["attributes"]["AXFocusedWindow"], json({{"element", "draft"}}));
  EXPECT_EQ(st["elements"]["mail"]["attributes"]["AXFocusedUIElement"], json({{"element", "draft"}}));
}

TEST_F(WindowCommandsTest, DraftTitleMatching) {
  struct Case {
    std::string what;
    json windows;
    std::string subject;
    std::string raised;  // "" when no draft is found
  };
  // The kind of match counts before the window order: "Quarterly plan" is last in its row and
  // still beats a window whose title merely begins with the subject and one whose title lies
  // inside it. Order decides between windows of the same kind. An empty title lies inside any
  // subject, so it has to be ruled out separately. In the accents row, one side writes é as a
  // single character and the other partly as e plus a combining accent; both must compare equal.
  std::vector<Case> cases = {
      {"accents and case folded", {{"a", "Inbox"}, {"b", "R\u00c9SUM\u00c9 for Ann"}}, "r\u00e9sume\u0301 FOR ann", "b"},
      {"subject then dash and Message", {{"a", "Inbox"}, {"b", "Budget \u2014 Message"}}, "Budget", "b"},
      {"the title inside the subject", {{"a", "Inbox"}, {"b", "Budget"}}, "Budget for March", "b"},
      {"a main window inside the subject loses to the equal draft",
       {{"a", "Quarterly"}, {"b", "Quarterly plan — Message"}, {"c", "Quarterly plan"}}, "Quarterly plan", "c"},
      {"first of one class wins", {{"a", "Budget - Message"}, {"b", "Budget (draft)"}}, "Budget", "a"},
      {"an empty title never matches", {{"a", ""}}, "Budget", ""},
      {"no matching window", {{"a", "Inbox"}}, "Budget", ""},
      {"160 characters", {{"a", std::string(160, 'q')}}, std::string(160, 'q'), "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    scene(mailScene(c.windows));
    json a = ask(raiseRequest(c.subject));
    if (c.raised.empty()) {
      EXPECT_EQ(a["error"], json({{"code", "window_unavailable"},
                                  {"message", "The new email draft opened, but its window could not be focused."}}));
      // The whole wait, in rounds of 50 ms, then one last round.
      EXPECT_EQ(a["timings"]["totalMs"], 1500.0);
      // A search that finds no draft must not bring the mail application forward.
      EXPECT_EQ(logOf("activate"), json::array());
    } else {
      EXPECT_EQ(a["ok"], true) << a.dump();
      // The draft is there in the first round, so no virtual time passes.
      EXPECT_EQ(a["timings"]["raiseWindowMs"], 0.0);
      // at() throws on an empty log, so a missing action fails the test instead of being read as
      // null.
      EXPECT_EQ(logOf("action").at(0)["element"], c.raised);
    }
  }
}

TEST_F(WindowCommandsTest, DraftRequestsRefusedAtOnce) {
  // The same answer serves for an address that is not mail and, at the end of this test, for a
  // mail address that no application opens.
  const json unknown = {{"code", "invalid_request"}, {"message", "The default email application could not be identified."}};
  const json subject = {{"code", "invalid_request"}, {"message", "A valid email subject is required to focus the draft."}};
  struct Case {
    std::string what;
    json request;
    json error;
  };
  // The address is checked before the subject. The upper-case row shows this: its 161-character
  // subject is the complaint, so "MAILTO:" had been accepted. The long address has 7 + 11994 =
  // 12001 characters, one over the limit. A subject of 160 characters passes in the matching test,
  // so 161 is the first refused length.
  std::vector<Case> cases = {
      {"a web address", raiseRequest("Budget", "https://example.com/compose"), unknown},
      {"upper-case scheme is still mail", raiseRequest(std::string(161, 'x'), "MAILTO:ann@example.com"), subject},
      {"not a string", {{"id", 1}, {"command", "raiseUrlHandlerWindow"}, {"externalUrl", 5}, {"expectedTitle", "B"}}, unknown},
      {"longer than 12,000 characters", raiseRequest("Budget", "mailto:" + std::string(11994, 'a')), unknown},
      {"161 characters", raiseRequest(std::string(161, 'x')), subject},
      {"only spaces", raiseRequest(" \n "), subject},
      {"missing subject", {{"id", 1}, {"command", "raiseUrlHandlerWindow"}, {"externalUrl", "mailto:a@b.example"}}, subject},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A window titled "Budget" is waiting, so a request for that subject which slipped past the
    // address check would succeed and fail the row.
    scene(mailScene({{"draft", "Budget"}}));
    json a = ask(c.request);
    EXPECT_EQ(a["error"], c.error);
    EXPECT_EQ(a["timings"]["totalMs"], 0.0);  // no waiting
    // The whole log must be empty: a refused request leaves no set, action or activation behind.
    EXPECT_EQ(state()["log"], json::array());
  }
  // No application opens mailto addresses.
  json s = mailScene({{"draft", "Budget"}});
  // Entry 1 is the mail application. Without its schemes nothing in the scene opens mailto, though
  // the draft window is still there.
  s["applications"][1].erase("schemes");
  scene(s);
  EXPECT_EQ(ask(raiseRequest("Budget"))["error"], unknown);
}

TEST_F(WindowCommandsTest, OnlyTheFirstInstanceIsSearched) {
  json s = mailScene({{"inbox", "Inbox"}});
  // A second running copy with the same bundle identifier. It alone owns the draft, so the result
  // shows which copy was searched.
  s["applications"].push_back({{"pid", 202}, {"bundleIdentifier", "org.example.Mail"}, {"name", "Mail"},
                               {"path", "/opt/mail2"}, {"element", "mail2"}});
  s["elements"]["mail2"] = {{"attributes", {{"AXWindows", {{{"element", "draft"}}}}}}};
  s["elements"]["draft"] = {{"pid", 202},
                            {"attributes", {{"AXRole", "AXWindow"}, {"AXTitle", "Budget"}}},
                            {"actions", {"AXRaise"}}};
  scene(s);
  // The helper does not go on to the second copy when the first one lacks the draft.
  EXPECT_EQ(ask(raiseRequest("Budget"))["error"]["code"], "window_unavailable");
  // A terminated first instance is passed over.
  s["applications"][1]["terminated"] = true;
  scene(s);
  json a = ask(raiseRequest("Budget"));
  EXPECT_EQ(a["ok"], true) << a.dump();
  EXPECT_EQ(logOf("activate").at(0)["pid"], 202);
}

TEST_F(WindowCommandsTest, DraftForwardingFailures) {
  json s = mailScene({{"draft", "Budget"}});
  // The draft is minimised and the activation is set to fail, so the state afterwards shows which
  // of the two steps came first.
  s["elements"]["draft"]["attributes"]["AXMinimized"] = true;
  s["applications"][1]["activation"] = "fails";
  scene(s);
  json a = ask(raiseRequest("Budget"));
  EXPECT_EQ(a["error"], json({{"code", "action_failed"},
                              {"message", "The default email application could not be brought forward."}}));
  // The draft was restored from the Dock before the activation was refused.
  EXPECT_EQ(state()["elements"]["draft"]["attributes"]["AXMinimized"], false);

  s = mailScene({{"draft", "Budget"}});
  // A window without actions cannot be raised. The activation works in this scene, so the message
  // and the details concern the raise alone.
  s["elements"]["draft"]["actions"] = json::array();
  // The name is removed for the last check in this test, where the answer falls back to the bundle
  // identifier.
  s["applications"][1].erase("name");
  scene(s);
  a = ask(raiseRequest("Budget"));
  EXPECT_EQ(a["error"], json({{"code", "action_failed"},
                              {"message", "The email draft opened, but macOS did not bring it forward."},
                              {"details", {{"axError", "action_unsupported"}}}}));

  s["elements"]["draft"]["actions"] = {"AXRaise"};
  scene(s);
  EXPECT_EQ(ask(raiseRequest("Budget"))["data"]["application"], "org.example.Mail");
}

// ---- activation ----

TEST_F(WindowCommandsTest, ActivateApplication) {
  // One application 301 beside the editor, and one request. The sign of activationMs decides
  // whether `expected` is compared with the data or with the error.
  struct Case {
    std::string what;
    json app;  // keys of application 301
    json request;
    json expected;  // data or error
    double activationMs;  // the wait, in virtual ms (-1: no timing key)
  };
  const json base = {{"pid", 301}, {"name", "Mail"}};
  // Works on a copy of the base application, so changes made for one row do not reach the next.
  // "<absent>" removes a key, as in frameRequest.
  auto with = [&](const json& extra) {
    json a = base;
    for (const auto& [k, v] : extra.items()) {
      if (v.is_string() && v == "<absent>") a.erase(k);
      else a[k] = v;
    }
    return a;
  };
  // A numeric "activation" is the delay in milliseconds before the application comes to the front.
  // 300 is within the wait and is reported as such; 5000 is beyond it and ends in
  // verification_failed. The identifier 301.9 is cut to 301 and not rounded to 302, while the
  // string "301" is refused. An application without a name is answered as "Email application".
  std::vector<Case> cases = {
      {"hidden, unhidden first", with({{"hidden", true}}), {{"applicationPid", 301}},
       {{"activated", true}, {"application", "Mail"}}, 0},
      {"comes forward after 300 ms", with({{"activation", 300}}), {{"applicationPid", 301.9}},
       {{"activated", true}, {"application", "Mail"}}, 300},
      {"without a name", with({{"name", "<absent>"}}), {{"applicationPid", 301}},
       {{"activated", true}, {"application", "Email application"}}, 0},
      {"refuses", with({{"activation", "fails"}}), {{"applicationPid", 301}},
       {{"code", "action_failed"}, {"message", "The email application could not be brought forward."}}, -1},
      {"never becomes active", with({{"activation", 5000}}), {{"applicationPid", 301}},
       {{"code", "verification_failed"}, {"message", "The email application did not become active."}}, -1},
      {"terminated", with({{"terminated", true}}), {{"applicationPid", 301}},
       {{"code", "application_unavailable"}, {"message", "The email application is no longer running."}}, -1},
      {"not a number", base, {{"applicationPid", "301"}},
       {{"code", "application_unavailable"}, {"message", "The email application is no longer running."}}, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    json s = oneAppScene();
    s["applications"].push_back(c.app);
    scene(s);
    // The rows give just the identifier, so the id and command shared by them are added to a copy.
    json request = c.request;
    request["id"] = 1;
    request["command"] = "activateApplication";
    json a = ask(request);
    if (c.activationMs >= 0) {
      EXPECT_EQ(a["data"], c.expected) << a.dump();
      // An exact comparison works because the clock is virtual: the wait is 0 or 300 and has no
      // jitter.
      EXPECT_EQ(a["timings"]["activationMs"], c.activationMs);
      EXPECT_EQ(state()["frontmost"], 301);
    } else {
      EXPECT_EQ(a["error"], c.expected) << a.dump();
    }
  }
  // The hidden application is unhidden before it is asked to activate; a never-active one is
  // polled for 0.8 s.
  json s = oneAppScene();
  s["applications"].push_back(with({{"hidden", true}}));
  scene(s);
  // The answer was checked in the table, so this run is made for its log.
  ask({{"id", 1}, {"command", "activateApplication"}, {"applicationPid", 301}});
  json events = json::array(), st = state();
  for (const auto& e : st["log"]) events.push_back(e["event"]);
  // Just these two events may appear, in this order. An activation logged first would fail the
  // comparison.
  EXPECT_EQ(events, json({"unhide", "activate"}));
  s["applications"][1] = with({{"activation", 5000}});
  scene(s);
  // The activation would need 5000 ms, so the command stops at its own limit. The total of 800
  // covers nothing but the polling.
  EXPECT_EQ(ask({{"id", 1}, {"command", "activateApplication"}, {"applicationPid", 301}})["timings"]["totalMs"], 800.0);
}

}  // namespace
}  // namespace orvek::testing
