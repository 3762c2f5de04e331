// "privateInsert" through the built helper into a real GTK application: the entry takes the text
// as its selected text, the text-role field without editable text is typed into, and the paste
// area is pasted into with the earlier clipboard put back afterwards; typing stops when another
// application becomes active or the focus moves to another field.

#include "platform/desktop/Desktop.h"
#include "platform/desktop/tests/real/RealDesktop.h"
// Last: the X headers define macros (None, Bool) that clash with the test headers.
#include "platform/desktop/tests/real/ClipboardOwner.h"
#include <X11/XKBlib.h>

namespace orvek::testing {
namespace {

using nlohmann::json;

auto textOf(const std::string& widget) {
  return [widget](const json& e) { return e["event"] == "text" && e["widget"] == widget; };
}

json insert(Helper& helper, const std::string& text) {
  return helper.ask({{"command", "privateInsert"}, {"text", text}});
}

TEST(RealDesktopTextInsertion, TheEntryTakesTheTextAsItsSelectedText) {
  Probe probe;
  ASSERT_GT(probe.pid(), 0);
  ASSERT_TRUE(focusOn(probe, "Entry", "entry"));
  Helper helper;
  const std::string text = "Gr\u00fc\u00dfe from the helper, more than twenty units long";
  json answer = insert(helper, text);
  EXPECT_EQ(answer["ok"], true) << answer.dump();
  EXPECT_EQ(answer["data"], json({{"inserted", true}}));
  // One change with the whole text: set, not typed key by key.
  auto changed = probe.waitFor(textOf("entry"));
  ASSERT_TRUE(changed);
  EXPECT_EQ((*changed)["text"], text);
}

// The Unicode keysyms (0x1000000 + code point) the keyboard mapping holds.
std::vector<KeySym> unicodeKeysyms() {
  Display* d = XOpenDisplay(nullptr);
  int minCode = 0, maxCode = 0, perCode = 0;
  XDisplayKeycodes(d, &minCode, &maxCode);
  KeySym* map = XGetKeyboardMapping(d, static_cast<KeyCode>(minCode), maxCode - minCode + 1, &perCode);
  std::vector<KeySym> out;
  for (int i = 0; i < (maxCode - minCode + 1) * perCode; ++i)
    if (map[i] >= 0x1000000 && map[i] <= 0x110ffff) out.push_back(map[i]);
  XFree(map);
  XCloseDisplay(d);
  return out;
}

bool capsLocked() {
  Display* d = XOpenDisplay(nullptr);
  XkbStateRec state{};
  XkbGetState(d, XkbUseCoreKbd, &state);
  XCloseDisplay(d);
  return state.locked_mods & LockMask;
}

void setCapsLock(bool on) {
  Display* d = XOpenDisplay(nullptr);
  XkbLockModifiers(d, XkbUseCoreKbd, LockMask, on ? LockMask : 0);
  XSync(d, False);
  XCloseDisplay(d);
}

TEST(RealDesktopTextInsertion, TheTextRoleFieldIsTypedIntoExactly) {
  // Accents (precomposed and combining), capitals, a non-BMP emoji at a chunk boundary, CJK;
  // once more with Caps Lock on, which must not change a character.
  const std::string text =
      "Café naïve Ångström été 😀 漢字 "
      "Résumé 👍 Done!";
  for (bool capsLock : {false, true}) {
    SCOPED_TRACE(capsLock ? "Caps Lock on" : "no modifier");
    Probe probe;
    ASSERT_GT(probe.pid(), 0);
    ASSERT_TRUE(focusOn(probe, "Typed field", "typed"));
    setCapsLock(capsLock);
    Helper helper;
    json answer = insert(helper, text);
    EXPECT_EQ(answer["ok"], true) << answer.dump();
    EXPECT_EQ(answer["data"], json({{"inserted", true}}));
    auto typed = probe.waitFor([&](const json& e) { return textOf("typed")(e) && e["text"] == text; });
    EXPECT_TRUE(typed) << "the field did not receive " << text << ", last text: " << probe.lastText("typed");
    EXPECT_EQ(capsLocked(), capsLock);
    setCapsLock(false);
    // After the answer the spare key codes are given back their empty mapping.
    EXPECT_TRUE(desktop::Clock::runUntil([] { return unicodeKeysyms().empty(); }, kSettleDeadline));
  }
}

// One helper types twice; between the two, another client locks Caps Lock (the helper follows
// the keyboard state through its change events and must have seen this one).
TEST(RealDesktopTextInsertion, ACapsLockSetBetweenTwoTextsChangesNoCharacter) {
  const std::string text = "Mixed Case words, caf\u00e9 ";
  Probe probe;
  ASSERT_GT(probe.pid(), 0);
  ASSERT_TRUE(focusOn(probe, "Typed field", "typed"));
  setCapsLock(false);
  Helper helper;
  EXPECT_EQ(insert(helper, text)["data"], json({{"inserted", true}}));
  ASSERT_TRUE(probe.waitFor([&](const json& e) { return textOf("typed")(e) && e["text"] == text; }))
      << "last text: " << probe.lastText("typed");
  setCapsLock(true);
  EXPECT_EQ(insert(helper, text)["data"], json({{"inserted", true}}));
  auto typed = probe.waitFor([&](const json& e) { return textOf("typed")(e) && e["text"] == text + text; });
  EXPECT_TRUE(typed) << "the field did not receive the text twice, last text: " << probe.lastText("typed");
  EXPECT_TRUE(capsLocked());
  setCapsLock(false);
}

TEST(RealDesktopTextInsertion, ThePasteAreaIsPastedIntoAndTheClipboardComesBack) {
  Probe probe;
  ASSERT_GT(probe.pid(), 0);
  const std::string image("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  ClipboardOwner earlier(
      {{"image/png", image}, {"UTF8_STRING", "earlier words"}, {"STRING", "earlier (Latin-1)"}});
  ASSERT_TRUE(earlier.owned());
  ASSERT_TRUE(focusOn(probe, "Paste area", "paste"));
  Helper helper;
  json answer = insert(helper, "pasted \u00e9 words");
  EXPECT_EQ(answer["ok"], true) << answer.dump();
  EXPECT_EQ(answer["data"], json({{"inserted", true}}));
  auto pasted = probe.waitFor([](const json& e) { return e["event"] == "paste"; });
  ASSERT_TRUE(pasted);
  EXPECT_EQ((*pasted)["text"], "pasted \u00e9 words");

  // The helper serves the earlier content now: every type of it, in its order, as it was (the
  // plain string also as text/plain;charset=utf-8, and STRING as the owner had it).
  auto items = desktop::NSPasteboard::general().pasteboardItems();
  ASSERT_EQ(items.size(), 1u);
  using Types = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(items[0].types, (Types{{"image/png", image},
                                   {desktop::NSPasteboardTypeString, "earlier words"},
                                   {"text/plain;charset=utf-8", "earlier words"},
                                   {"STRING", "earlier (Latin-1)"}}));
}

// While a long text is typed, another application becomes active, or the focus moves to another
// field of the same window: typing stops at the next chunk (the helper answers its foreground
// checks from the active-window changes it has seen within the answer, and asks the window it
// knows to be active for its focused element each time), and the typed field holds the first
// part of the text only.
TEST(RealDesktopTextInsertion, TypingStopsWhenTheTargetChanges) {
  for (bool otherApplication : {true, false}) {
    SCOPED_TRACE(otherApplication ? "another application" : "another field");
    Probe other({"--title", "Other"});
    Probe probe;
    ASSERT_GT(other.pid(), 0);
    ASSERT_GT(probe.pid(), 0);
    ctl({"activate", std::to_string(probe.pid())});
    ASSERT_TRUE(becomesActive(probe.pid()));
    std::string entry = pathOf(probe.pid(), "Entry");
    ASSERT_FALSE(entry.empty());
    ASSERT_TRUE(focusOn(probe, "Typed field", "typed"));
    std::string text;
    while (text.size() < 20000) text += "typing goes on and on ";  // 1,000 chunks: 4 s of waits
    Subprocess helper(ORVEK_ACCESSIBILITY_PATH, {}, desktopEnvironment());
    // Started first (on a loaded machine that alone may take a second), so that the time below
    // is spent typing.
    helper.writeLine(json({{"id", "0"}, {"command", "permission"}}).dump());
    ASSERT_TRUE(helper.readLine(std::chrono::seconds(30))) << helper.standardError();
    helper.writeLine(json({{"id", "1"}, {"command", "privateInsert"}, {"text", text}}).dump());
    // The target changes once the first key has reached the field, early in the 4 s of waits:
    // on a loaded machine the helper may take longer than any fixed delay to type its first
    // chunk. (The probe reports its text only when idle, which it is not while keys come.)
    ASSERT_TRUE(probe.waitFor([](const json& e) { return e["event"] == "keys"; }, std::chrono::seconds(30)))
        << helper.standardError();
    if (otherApplication) ctl({"activate", std::to_string(other.pid())});
    else ctl({"set", std::to_string(probe.pid()), entry, "AXFocused", "true"});
    auto line = helper.readLine(std::chrono::seconds(60));
    ASSERT_TRUE(line) << helper.standardError();
    EXPECT_EQ(activePid(), otherApplication ? other.pid() : probe.pid());
    json answer = json::parse(*line);
    EXPECT_EQ(answer["ok"], true) << answer.dump();
    EXPECT_EQ(answer["data"], json({{"inserted", false}}));
    // The probe handles the keys that reached it some time after they were sent (those it has
    // not handled when its focus moves go to the entry).
    // On a loaded machine the probe may take seconds to catch up with the keys it has received.
    std::string typed;
    for (auto wait = std::chrono::seconds(15); auto e = probe.waitFor(textOf("typed"), wait);
         wait = std::chrono::seconds(3))
      typed = (*e)["text"];
    if (otherApplication) {
      EXPECT_GT(typed.size(), 0u);
    }
    EXPECT_LT(typed.size(), text.size());
    EXPECT_EQ(text.compare(0, typed.size(), typed), 0) << typed;
    helper.closeInput();
    EXPECT_EQ(helper.wait(), 0);
  }
}

}  // namespace
}  // namespace orvek::testing

int main(int argc, char** argv) { return orvek::testing::runInDesktopSession(argc, argv); }
