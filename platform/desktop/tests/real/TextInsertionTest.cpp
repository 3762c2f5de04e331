// "privateInsert" through the built helper into a real GTK application: the entry takes the text
// as its selected text, the text-role field without editable text is typed into, and the paste
// area is pasted into with the earlier clipboard put back afterwards.
#include "platform/desktop/Desktop.h"
#include "platform/desktop/tests/real/RealDesktop.h"
// Last: the X headers define macros (None, Bool) that clash with the test headers.
#include "platform/desktop/tests/real/ClipboardOwner.h"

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

TEST(RealDesktopTextInsertion, TheTextRoleFieldIsTypedIntoExactly) {
  Probe probe;
  ASSERT_GT(probe.pid(), 0);
  ASSERT_TRUE(focusOn(probe, "Typed field", "typed"));
  Helper helper;
  // Accents (precomposed and combining), a non-BMP emoji at a chunk boundary, CJK.
  const std::string text =
      "Caf\u00e9 na\u00efve \u00c5ngstr\u00f6m e\u0301t\u00e9 \U0001F600 \u6f22\u5b57 "
      "r\u00e9sum\u00e9 \U0001F44D done";
  json answer = insert(helper, text);
  EXPECT_EQ(answer["ok"], true) << answer.dump();
  EXPECT_EQ(answer["data"], json({{"inserted", true}}));
  auto typed = probe.waitFor([&](const json& e) { return textOf("typed")(e) && e["text"] == text; });
  EXPECT_TRUE(typed) << "the field did not receive " << text;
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

}  // namespace
}  // namespace orvek::testing

int main(int argc, char** argv) { return orvek::testing::runInDesktopSession(argc, argv); }
