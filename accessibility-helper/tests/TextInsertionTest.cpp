// "privateInsert" through the built helper against scenes: failures, the three methods, chunks,
// focus changes and the pasteboard's save and restore.
#include "accessibility-helper/tests/HelperProcess.h"

namespace orvek::testing {
namespace {

using nlohmann::json;

// Editor (pid 101) in front with the focused field "f" in its window; Other (pid 202) runs too.
json insertScene(const json& fieldAttributes, const json& fieldExtra = json::object()) {
  json field = {{"attributes", fieldAttributes}};
  for (const auto& [k, v] : fieldExtra.items()) field[k] = v;
  json s = oneAppScene({"f"}, {{"f", field}, {"g", {{"attributes", {{"AXRole", "AXTextField"}}}}}});
  s["elements"]["app"]["attributes"]["AXFocusedUIElement"] = {{"element", "f"}};
  s["applications"].push_back({{"pid", 202}, {"bundleIdentifier", "org.example.Other"}, {"name", "Other"}, {"element", "other"}});
  s["elements"]["other"] = {{"attributes", {{"AXRole", "AXApplication"}}}, {"children", {"g"}}};
  s["elements"]["g"]["pid"] = 202;
  return s;
}

json textField() { return {{"AXRole", "AXTextField"}, {"AXValue", ""}}; }

class TextInsertionTest : public HelperTest {
 protected:
  json insert(const json& text) {
    json request = {{"id", "1"}, {"command", "privateInsert"}};
    if (!text.is_null()) request["text"] = text;
    return ask(request);
  }
  // Texts of the key-down events posted, in order.
  std::vector<std::string> typed() {
    std::vector<std::string> out;
    json st = state();
    for (const auto& e : st["log"])
      if (e.value("kind", std::string()) == "keyDown" && e.value("keyCode", -1) == 0) out.push_back(e.value("text", std::string()));
    return out;
  }
  int pastes() {
    int n = 0;
    json st = state();
    for (const auto& e : st["log"])
      if (e.value("kind", std::string()) == "keyDown" && e.value("keyCode", -1) == 9 && e.value("flags", 0) == 0x100000) ++n;
    return n;
  }
  json fieldValue(const std::string& id = "f") { return state()["elements"][id]["attributes"]["AXValue"]; }
};

TEST_F(TextInsertionTest, FailuresTable) {
  struct Case {
    std::string what;
    json scene;
    json text;
    std::string code, message;
  };
  json verification = insertScene({{"AXRole", "AXButton"}, {"AXDescription", "Enter Verification Code"}});
  json disabled = insertScene({{"AXRole", "AXTextField"}, {"AXEnabled", false}});
  json secure = insertScene(textField());
  secure["secureInput"] = true;
  json nobody = insertScene(textField());
  nobody["frontmost"] = nullptr;
  nobody["focusedApplication"] = nullptr;
  json changes = insertScene(textField());
  changes["elements"]["app"]["attributes"].erase("AXFocusedUIElement");
  changes["schedule"] = {{{"atMs", 10}, {"do", {{{"frontmost", 202}}}}}};
  std::string invalid = "No text to insert.";
  std::vector<Case> cases = {
      {"empty", insertScene(textField()), "", "invalid_text", invalid},
      {"missing", insertScene(textField()), nullptr, "invalid_text", invalid},
      {"not a string", insertScene(textField()), 5, "invalid_text", invalid},
      {"50,001 units", insertScene(textField()), std::string(50001, 'a'), "invalid_text", invalid},
      {"25,001 two-unit scalars", insertScene(textField()), [] { std::string s; for (int i = 0; i < 25001; ++i) s += "\U0001F600"; return s; }(), "invalid_text", invalid},
      {"secure input", secure, "hi", "secure_input", "macOS Secure Input is active. Click a non-password field and try again."},
      {"no application", nobody, "hi", "no_application", "Activate the destination app and try again."},
      {"target changes during retries", changes, "hi", "target_changed", "The destination app changed."},
      {"protected keyword", verification, "hi", "secure_field", "Protected field."},
      {"disabled", disabled, "hi", "not_editable", "Disabled field."},
  };
  for (const auto& c : cases) {
    scene(c.scene);
    auto a = insert(c.text);
    EXPECT_EQ(a["error"], json({{"code", c.code}, {"message", c.message}})) << c.what;
    EXPECT_TRUE(typed().empty()) << c.what;
    EXPECT_EQ(pastes(), 0) << c.what;
  }
}

TEST_F(TextInsertionTest, SelectedTextSetTakesFiftyThousandUnits) {
  json f = textField();
  scene(insertScene(f, {{"settable", {"AXSelectedText"}}}));
  std::string text(50000, 'a');
  EXPECT_EQ(insert(text)["data"], json({{"inserted", true}}));
  EXPECT_EQ(state()["elements"]["f"]["attributes"]["AXSelectedText"], text);
  EXPECT_TRUE(typed().empty());
  EXPECT_EQ(pastes(), 0);
}

TEST_F(TextInsertionTest, OwnApplicationInFrontFallsBackToTheFocusedApplication) {
  json s = insertScene(textField());
  s["applications"].push_back({{"pid", 900}, {"bundleIdentifier", "com.pallandrix.orvek"}, {"name", "Orvek"}});
  s["frontmost"] = 900;
  s["focusedApplication"] = 101;
  scene(s);
  // The still-in-front checks of typing ask the foreground process, which is 101 through the
  // system-wide element.
  EXPECT_EQ(insert("hello")["data"]["inserted"], true);
  EXPECT_EQ(typed(), std::vector<std::string>{"hello"});
  EXPECT_EQ(fieldValue(), "hello");
}

TEST_F(TextInsertionTest, ChunksNeverSplitAScalar) {
  struct Case {
    std::string text;
    std::vector<std::string> chunks;
  };
  std::string emoji = "\U0001F600";
  std::vector<Case> cases = {
      {std::string(21, 'a'), {std::string(20, 'a'), "a"}},
      {std::string(19, 'b') + emoji, {std::string(19, 'b'), emoji}},
      {std::string(18, 'c') + emoji + "d", {std::string(18, 'c') + emoji, "d"}},
      {"caf\u00e9 \u00fcber", {"caf\u00e9 \u00fcber"}},
  };
  for (const auto& c : cases) {
    scene(insertScene(textField()));
    EXPECT_EQ(insert(c.text)["data"]["inserted"], true) << c.text;
    EXPECT_EQ(typed(), c.chunks) << c.text;
    EXPECT_EQ(fieldValue(), c.text);
  }
}

TEST_F(TextInsertionTest, MethodChoice) {
  struct Case {
    std::string what;
    json scene;
    bool typedIn, pasted;
  };
  json codex = insertScene(textField(), {{"settable", {"AXSelectedText"}}});
  codex["applications"][0]["bundleIdentifier"] = "com.OpenAI.Codex";
  json noField = insertScene(textField());
  noField["elements"]["app"]["attributes"].erase("AXFocusedUIElement");
  std::vector<Case> cases = {
      {"set unsupported, text area", insertScene({{"AXRole", "AXTextArea"}}, {{"errors", {{"AXSelectedText", -25205}}}}), true, false},
      {"editable group", insertScene({{"AXRole", "AXGroup"}, {"AXEditable", true}}), true, false},
      {"not settable, no typing role", insertScene({{"AXRole", "AXWebArea"}}), false, true},
      {"always-pasted application", codex, false, true},
      {"no focused field after three retries", noField, false, true},
  };
  for (const auto& c : cases) {
    scene(c.scene);
    EXPECT_EQ(insert("hi")["data"]["inserted"], true) << c.what;
    EXPECT_EQ(!typed().empty(), c.typedIn) << c.what;
    EXPECT_EQ(pastes(), c.pasted ? 1 : 0) << c.what;
    json st = state();
    for (const auto& e : st["log"]) EXPECT_NE(e["event"], "set") << c.what;
  }
}

TEST_F(TextInsertionTest, FocusMovingStopsTypingAtTheNextChunk) {
  json s = insertScene(textField());
  // Settles at 4 ms, then one before each chunk: chunks go out at 8 and 12 ms.
  s["schedule"] = {{{"atMs", 14}, {"do", {{{"focus", "g"}}, {{"frontmost", 202}}}}}};
  scene(s);
  EXPECT_EQ(insert(std::string(60, 'x'))["data"]["inserted"], false);
  EXPECT_EQ(typed().size(), 2u);
  EXPECT_EQ(fieldValue(), std::string(40, 'x'));
}

TEST_F(TextInsertionTest, PasteRestoresEveryTypeOfTheClipboard) {
  json s = insertScene({{"AXRole", "AXWebArea"}});
  json before = json::parse(R"({"changeCount": 7, "items": [
      [["public.png", "PNG image bytes"], ["public.utf8-plain-text", "old"]], [["public.html", "<b>x</b>"]]]})");
  s["pasteboard"] = before;
  scene(s);
  EXPECT_EQ(insert("dictated")["data"]["inserted"], true);
  EXPECT_EQ(pastes(), 1);
  auto st = state();
  EXPECT_EQ(st["pasteboard"]["items"], before["items"]);
  EXPECT_GE(st["uptimeMs"].get<double>(), 400.0);
}

TEST_F(TextInsertionTest, AnotherWriterDuringTheWaitKeepsItsContent) {
  json s = insertScene({{"AXRole", "AXWebArea"}});
  s["pasteboard"] = json::parse(R"({"items": [[["public.utf8-plain-text", "old"]]]})");
  s["schedule"] = {{{"atMs", 200}, {"do", {{{"pasteboard", "theirs"}}}}}};
  scene(s);
  EXPECT_EQ(insert("dictated")["data"]["inserted"], true);
  EXPECT_EQ(state()["pasteboard"]["items"], json::parse(R"([[["public.utf8-plain-text","theirs"]]])"));
}

TEST_F(TextInsertionTest, UnreadableOrHugeClipboardIsBusyAndUntouched) {
  std::vector<json> pasteboards = {
      json::parse(R"({"changeCount": 3, "items": [[["public.utf8-plain-text", "old"], ["public.png", null]]]})"),
      json::parse(R"({"changeCount": 3, "items": [[["public.utf8-plain-text", "old"]]]})"),
  };
  pasteboards[1]["items"][0][0][1] = std::string((64u << 20) + 1, 'z');
  for (const auto& pb : pasteboards) {
    json s = insertScene({{"AXRole", "AXWebArea"}});
    s["pasteboard"] = pb;
    scene(s);
    EXPECT_EQ(insert("dictated")["error"],
              json({{"code", "clipboard_busy"}, {"message", "Cannot preserve the current clipboard."}}));
    auto st = state();
    EXPECT_EQ(st["pasteboard"]["changeCount"], 3);
    EXPECT_EQ(st["pasteboard"]["items"].size(), 1u);
    EXPECT_EQ(pastes(), 0);
  }
}

}  // namespace
}  // namespace orvek::testing
