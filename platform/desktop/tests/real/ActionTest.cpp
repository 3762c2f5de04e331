// The helper's "action" command on a real GTK application: a press by query and by the element
// id that "inspect" handed out, a value set into the entry, focus, and scrolling the row list
// through its scroll pane's bar; each effect is confirmed by the probe's own report.
#include "platform/desktop/tests/real/RealDesktop.h"

namespace orvek::testing {
namespace {

using nlohmann::json;

json action(const json& fields) {
  json r = {{"id", 1}, {"command", "action"}};
  r.update(fields);
  auto answers = ask({r});
  return answers.empty() ? json() : answers[0];
}

auto event(const std::string& name) {
  return [name](const json& e) { return e["event"] == name; };
}

TEST(RealDesktopAction, PressByQueryAndByInspectedElementId) {
  Probe probe;
  ASSERT_GT(probe.pid(), 0);
  auto a = action({{"operation", "press"}, {"query", {{"target", "Pressed 0"}, {"role", "button"}}}});
  ASSERT_EQ(a["ok"], true) << a;
  EXPECT_EQ(a["data"]["action"]["method"], "AXPress");
  EXPECT_EQ(a["data"]["action"]["native"], true);
  EXPECT_EQ(a["data"]["application"]["pid"], probe.pid());
  auto pressed = probe.waitFor(event("press"));
  ASSERT_TRUE(pressed);
  EXPECT_EQ((*pressed)["count"], 1);

  auto inspected = ask({{{"id", 0}, {"command", "inspect"}}});
  ASSERT_EQ(inspected.size(), 1u);
  auto node = findNode(inspected[0]["data"]["tree"],
                       [](const json& n) { return n.value("name", "") == "Pressed 1"; });
  ASSERT_TRUE(node) << inspected[0];
  a = action({{"operation", "press"}, {"query", {{"elementId", (*node)["elementId"]}}}});
  ASSERT_EQ(a["ok"], true) << a;
  EXPECT_EQ(a["data"]["target"]["matchedField"], "path");
  EXPECT_EQ(a["data"]["target"]["score"], 2000);
  pressed = probe.waitFor(event("press"));
  ASSERT_TRUE(pressed);
  EXPECT_EQ((*pressed)["count"], 2);
  // The label changed with the press, so the old identity is refused.
  a = action({{"operation", "press"}, {"query", {{"elementId", (*node)["elementId"]}}}});
  EXPECT_EQ(a["error"]["code"], "stale_reference") << a;
  EXPECT_FALSE(probe.waitFor(event("press"), std::chrono::milliseconds(500)));
}

TEST(RealDesktopAction, SetsTheEntryAndFocusesIt) {
  Probe probe;
  ASSERT_GT(probe.pid(), 0);
  auto a = action({{"operation", "focus"}, {"query", {{"target", "Entry"}}}});
  ASSERT_EQ(a["ok"], true) << a;
  EXPECT_EQ(a["data"]["action"]["method"], "AXFocused");
  // The focus state follows the window manager's focus change, which may come after the
  // immediate read of the verification.
  EXPECT_TRUE(a["data"]["verification"]["status"] == "verified" ||
              a["data"]["verification"]["status"] == "not_observed") << a;
  auto focus = probe.waitFor([](const json& e) { return e["event"] == "focus" && e["widget"] == "entry"; });
  EXPECT_TRUE(focus);

  a = action({{"operation", "setValue"}, {"value", "h\u00e9llo \u6f22\u5b57"},
              {"query", {{"target", "entry"}, {"role", "text field"}}}});
  ASSERT_EQ(a["ok"], true) << a;
  EXPECT_EQ(a["data"]["action"]["method"], "AXValue");
  EXPECT_EQ(a["data"]["verification"]["status"], "verified");
  EXPECT_EQ(a["data"]["verification"]["observedValue"], "h\u00e9llo \u6f22\u5b57");
  EXPECT_TRUE(probe.waitFor([](const json& e) {
    return e["event"] == "text" && e["widget"] == "entry" && e["text"] == "h\u00e9llo \u6f22\u5b57";
  }));
}

TEST(RealDesktopAction, ScrollsTheRowList) {
  Probe probe({"--rows", "60"});
  ASSERT_GT(probe.pid(), 0);
  auto a = action({{"operation", "scroll"}, {"direction", "down"}, {"amount", 3},
                   {"query", {{"target", "Rows"}, {"role", "list"}}}});
  ASSERT_EQ(a["ok"], true) << a;
  EXPECT_EQ(a["data"]["action"]["method"], "AXValue");
  EXPECT_EQ(a["data"]["action"]["native"], true);
  EXPECT_EQ(a["data"]["verification"]["status"], "verified");
  double moved = a["data"]["action"]["details"]["value"].get<double>();
  EXPECT_GT(moved, 0);
  auto scrolled = probe.waitFor(event("scroll"));
  ASSERT_TRUE(scrolled);
  EXPECT_GT((*scrolled)["value"].get<double>(), 0);

  a = action({{"operation", "scroll"}, {"direction", "up"}, {"amount", 10},
              {"query", {{"target", "Rows"}}}});
  ASSERT_EQ(a["ok"], true) << a;
  EXPECT_EQ(a["data"]["action"]["details"]["value"], 0.0);
  scrolled = probe.waitFor(event("scroll"));
  ASSERT_TRUE(scrolled);
  EXPECT_EQ((*scrolled)["value"], 0);
  // Already at the top: the value stays and the verification says so.
  a = action({{"operation", "scroll"}, {"direction", "up"}, {"query", {{"target", "Rows"}}}});
  EXPECT_EQ(a["data"]["verification"]["status"], "at_boundary") << a;
}

}  // namespace
}  // namespace orvek::testing

int main(int argc, char** argv) { return orvek::testing::runInDesktopSession(argc, argv); }
