// "selection" through the built helper: the guarded copy, trimming and the cut, a stale pid, the
// clipboard put back exactly, unreadable types, and terminals read through PRIMARY.
#include "accessibility-helper/tests/HelperProcess.h"

namespace orvek::testing {
namespace {

using nlohmann::json;

// Editor (pid 101) in front; its focused field "f" holds `selected` as its selected text.
json selectionScene(const std::optional<std::string>& selected, const json& pasteboard = json()) {
  json f = {{"attributes", {{"AXRole", "AXTextArea"}, {"AXValue", selected.value_or("")}}}};
  if (selected) f["attributes"]["AXSelectedText"] = *selected;
  json s = oneAppScene({"f"}, {{"f", f}});
  s["elements"]["app"]["attributes"]["AXFocusedUIElement"] = {{"element", "f"}};
  if (!pasteboard.is_null()) s["pasteboard"] = pasteboard;
  return s;
}

const json kOldPasteboard = json::parse(
    R"({"changeCount": 4, "items": [[["public.png", "image bytes"], ["public.utf8-plain-text", "old"]], [["public.html", "<i>o</i>"]]]})");

class SelectedTextTest : public HelperTest {
 protected:
  json select(const json& extra = json::object()) {
    json r = {{"id", "1"}, {"command", "selection"}};
    for (const auto& [k, v] : extra.items()) r[k] = v;
    return ask(r);
  }
  int copies() {
    json st = state();
    int n = 0;
    for (const auto& e : st["log"])
      if (e.value("kind", std::string()) == "keyDown" && e.value("keyCode", -1) == 8 && e.value("flags", 0) == 0x100000) ++n;
    return n;
  }
};

TEST_F(SelectedTextTest, AnswersTable) {
  std::string big;
  for (int i = 0; i < 30000; ++i) big += "e\u0301b";  // 60,000 characters, 90,000 scalars
  std::string first;
  for (int i = 0; i < 25000; ++i) first += "e\u0301b";
  struct Case {
    std::string what;
    std::optional<std::string> selected;
    json expected;
  };
  std::vector<Case> cases = {
      {"trimmed", "  hello\n", {{"found", true}, {"text", "hello"}, {"applicationPid", 101}}},
      {"only spaces", " \n\t ", {{"found", false}, {"applicationPid", 101}}},
      {"nothing selected", std::nullopt, {{"found", false}, {"applicationPid", 101}}},
      {"60,000 characters", big, {{"found", true}, {"text", first}, {"applicationPid", 101}}},
  };
  for (const auto& c : cases) {
    scene(selectionScene(c.selected, kOldPasteboard));
    auto a = select();
    EXPECT_EQ(a["data"], c.expected) << c.what;
    EXPECT_TRUE(a["timings"].contains("selectionMs"));
    EXPECT_EQ(copies(), 1) << c.what;
    EXPECT_EQ(state()["pasteboard"]["items"], kOldPasteboard["items"]) << c.what;
  }
}

TEST_F(SelectedTextTest, EmptyClipboardStaysEmpty) {
  scene(selectionScene("word"));
  EXPECT_EQ(select()["data"]["text"], "word");
  EXPECT_EQ(state()["pasteboard"]["items"], json::array());
}

TEST_F(SelectedTextTest, StalePidLeavesTheClipboardUntouched) {
  scene(selectionScene("word", kOldPasteboard));
  auto a = select({{"applicationPid", 202}});
  EXPECT_EQ(a["error"], json({{"code", "stale_reference"},
                              {"message", "The active application changed before the selected text could be read."},
                              {"details", {{"requestedPid", 202}, {"activePid", 101}}}}));
  EXPECT_EQ(copies(), 0);
  EXPECT_EQ(state()["pasteboard"], kOldPasteboard);
  // The matching pid, or one that is not a number, is no obstacle.
  EXPECT_EQ(select({{"applicationPid", 101}})["data"]["found"], true);
  EXPECT_EQ(select({{"applicationPid", "202"}})["data"]["found"], true);
}

TEST_F(SelectedTextTest, UnreadableTypeFailsBeforeTheClipboardIsTouched) {
  json pb = json::parse(R"({"changeCount": 9, "items": [[["public.utf8-plain-text", "old"], ["public.png", null]]]})");
  scene(selectionScene("word", pb));
  EXPECT_EQ(select()["error"],
            json({{"code", "selection_unavailable"}, {"message", "Cannot preserve the current clipboard."}}));
  EXPECT_EQ(copies(), 0);
  EXPECT_EQ(state()["pasteboard"], pb);
}

TEST_F(SelectedTextTest, TerminalIsReadThroughPrimaryWithoutAKeystroke) {
  struct Case {
    json primary;
    json expected;
  };
  std::vector<Case> cases = {
      {"  ls -la\n", {{"found", true}, {"text", "ls -la"}, {"applicationPid", 101}}},
      {"   ", {{"found", false}, {"applicationPid", 101}}},
      {nullptr, {{"found", false}, {"applicationPid", 101}}},
  };
  for (const auto& c : cases) {
    json s = selectionScene("word", kOldPasteboard);
    s["applications"][0]["bundleIdentifier"] = "org.gnome.Terminal";
    if (!c.primary.is_null()) s["primarySelection"] = c.primary;
    scene(s);
    EXPECT_EQ(select()["data"], c.expected);
    EXPECT_EQ(copies(), 0);
    EXPECT_EQ(state()["pasteboard"], kOldPasteboard);
  }
  json s = selectionScene("word");
  s["applications"][0]["bundleIdentifier"] = "org.gnome.Terminal";
  scene(s);
  EXPECT_EQ(select({{"applicationPid", 7}})["error"]["code"], "stale_reference");
}

}  // namespace
}  // namespace orvek::testing
